/*
 * Copies a SPIR-V module and walks it instruction by instruction, replacing a matching constant
 * and counting the matches, so that the caller can tell a unique hit from none or several.
 */
#include "graphics/vulkan/edram_ring_patch.h"

namespace qov::graphics::vulkan {

EdramRingPatchResult PatchEdramRingConstant(const uint32_t* words, size_t size_bytes,
                                            uint32_t ring_constant, uint32_t replacement,
                                            std::vector<uint32_t>& patched_out) {
  constexpr uint32_t kMagic = 0x07230203;
  constexpr size_t kHeaderWords = 5;
  // OpConstant with one 32-bit value: word count 4, opcode 43.
  constexpr uint32_t kOpConstant32 = 0x0004002B;
  if (size_bytes % sizeof(uint32_t)) {
    return EdramRingPatchResult::kInvalidSize;
  }
  const size_t count = size_bytes / sizeof(uint32_t);
  if (count <= kHeaderWords || words[0] != kMagic) {
    return EdramRingPatchResult::kMalformed;
  }
  // Filled before the instructions are checked, so a failed result can leave a partly patched copy
  // here.
  patched_out.assign(words, words + count);
  uint32_t matches = 0;
  size_t i = kHeaderWords;
  while (i < count) {
    const uint32_t word_count = patched_out[i] >> 16;
    // A zero count would loop forever. Comparing with the words left also keeps the value read
    // below in bounds, because that opcode word itself declares four words.
    if (!word_count || word_count > count - i) {
      return EdramRingPatchResult::kMalformed;
    }
    // Word 3 of OpConstant (type, result id, value) is the value.
    if (patched_out[i] == kOpConstant32 && patched_out[i + 3] == ring_constant) {
      patched_out[i + 3] = replacement;
      ++matches;
    }
    // Stepping by whole instructions keeps an operand that happens to equal the opcode word from
    // being taken for an instruction.
    i += word_count;
  }
  if (!matches) {
    return EdramRingPatchResult::kNotFound;
  }
  return matches == 1 ? EdramRingPatchResult::kPatched : EdramRingPatchResult::kSeveral;
}

}  // namespace qov::graphics::vulkan
