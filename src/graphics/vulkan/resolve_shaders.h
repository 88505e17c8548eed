#pragma once

// The prebuilt SPIR-V of the resolve copy shaders (one per row of the copy shader table, in its
// order) and of the two EDRAM buffer clears, each for unscaled and for resolution-scaled EDRAM.
// Every module keeps the EDRAM ring as a single 32-bit constant, 0x280000 dwords unscaled and
// 2048 tiles scaled, for the 4096-tile patch.

#include <cstddef>
#include <cstdint>

namespace qov::graphics::vulkan {

struct PrebuiltShader {
  const uint32_t* code;
  size_t size_bytes;
};

inline constexpr uint32_t kResolveShaderCopyCount = 9;

// `index` below kResolveShaderCopyCount.
PrebuiltShader GetResolveCopyShader(uint32_t index, bool scaled);
PrebuiltShader GetResolveClearShader(bool is_64bpp, bool scaled);

}  // namespace qov::graphics::vulkan
