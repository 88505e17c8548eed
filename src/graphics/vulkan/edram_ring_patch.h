#pragma once

// The 4096-tile variant of a prebuilt EDRAM shader. The resolve copy and clear shaders are
// compiled for 2048 tiles and keep the size of the EDRAM ring as one 32-bit constant (2048 tiles
// in the shaders for scaled EDRAM, 0x280000 dwords in the others); with 4096 tiles that constant
// is replaced in a copy of the module's words. A module where the constant is not found exactly
// once is refused rather than guessed at: a second match could be any other number of the same
// value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qov::graphics::vulkan {

enum class EdramRingPatchResult {
  kPatched,
  // The byte size is not a whole number of words.
  kInvalidSize,
  // No SPIR-V header, or an instruction whose word count is 0 or runs past the end.
  kMalformed,
  kNotFound,
  kSeveral,
};

// Copies the module of `size_bytes` at `words` into `patched_out` with the one 4-word OpConstant
// of value `ring_constant` given `replacement` instead. `patched_out` is only meaningful with
// kPatched.
EdramRingPatchResult PatchEdramRingConstant(const uint32_t* words, size_t size_bytes,
                                            uint32_t ring_constant, uint32_t replacement,
                                            std::vector<uint32_t>& patched_out);

}  // namespace qov::graphics::vulkan
