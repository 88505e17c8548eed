#pragma once

// The CPU side of a draw's bindings, free of any device: the float constants a shader uses packed
// into its constant buffer, the keys of the texture set cache, the reuse rings that hand out a
// texture set written earlier in the same submission for identical image infos, and the checks
// that keep memory-export ranges inside guest physical memory.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "graphics/util/draw.h"

namespace qov::graphics::vulkan {

// Float constants: 256 per stage, four 32-bit words each.
inline constexpr uint32_t kFloatConstantsPerStage = 256;

// The number of float constants set in a used-constant map (four words, word w covering
// constants 64w to 64w + 63).
uint32_t CountUsedFloatConstants(const uint64_t (&used)[4]);

// Copies the used constants of `source` (256 constants of 16 bytes) to `dest` back to back in
// increasing order, one block per run of consecutive used constants: constant k of `dest` is the
// k-th used constant. Returns the count copied.
uint32_t PackFloatConstants(const uint64_t (&used)[4], const uint32_t* source, uint8_t* dest);

// The size of a float constant buffer: 16 bytes per used constant, and one constant's worth for
// a shader that uses none (a binding never has an empty range).
constexpr uint64_t FloatConstantBufferSize(uint32_t used_count) {
  return uint64_t{16} * (used_count ? used_count : 1);
}

// The texture set cache's key: bit 31 the vertex stage, bits 16-30 the sampler count, bits 0-15
// the texture count.
constexpr uint32_t TextureSetKey(bool is_vertex, uint32_t texture_count, uint32_t sampler_count) {
  return (is_vertex ? 0x80000000u : 0) | ((sampler_count & 0x7FFF) << 16) |
         (texture_count & 0xFFFF);
}

// The reuse ring's hash of a stage's image infos (wrapping 64-bit arithmetic): the FNV-1a offset
// basis with the count mixed in, then for every info its sampler, view and sign-extended layout,
// each XORed in, multiplied by the FNV prime and folded with itself shifted right by 29.
uint64_t HashDescriptorImageInfos(std::span<const VkDescriptorImageInfo> infos);

// The last 16 texture sets written for one stage. An entry serves only the descriptor set layout,
// frame, submission and descriptor generation it was written in, for exactly the same infos.
class DescriptorReuseRing {
 public:
  static constexpr uint32_t kEntryCount = 16;

  // Where a set may be reused: a set from another submission may be in use by the GPU with other
  // contents, and a generation change means the sets themselves were freed.
  struct Scope {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    uint64_t frame = 0;
    uint64_t submission = 0;
    uint64_t generation = 0;
  };

  // The set of the first matching entry from entry 0 on, or null (always for no infos).
  VkDescriptorSet Find(const Scope& scope, uint64_t hash,
                       std::span<const VkDescriptorImageInfo> infos) const;
  // Stores `set` at the next index, overwriting the oldest entry once the ring is full.
  void Store(const Scope& scope, uint64_t hash, std::span<const VkDescriptorImageInfo> infos,
             VkDescriptorSet set);
  // Every entry invalid, the next index back at 0.
  void Clear();

  uint32_t next_index() const { return next_index_; }

 private:
  struct Entry {
    Scope scope;
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint64_t hash = 0;
    std::vector<VkDescriptorImageInfo> infos;
    bool valid = false;
  };

  std::array<Entry, kEntryCount> entries_;
  uint32_t next_index_ = 0;
};

// Guest physical memory, which the shared memory buffer and the host view both cover.
inline constexpr uint64_t kMemExportPhysicalSize = 0x20000000;

// A memory-export range as both sides of its copies use it: the dword address masked into guest
// physical memory, the length cut where physical memory ends. False when nothing is left (a zero
// length, or a start at the very end), in which case the range is neither made resident, copied
// nor read back.
bool ClipMemExportRange(const draw_util::MemExportRange& range, uint32_t& byte_offset_out,
                        uint32_t& length_out);

// The ranges of a draw after ClipMemExportRange, empty ones dropped, with their total in bytes
// (at most 4 GiB - 4 for 0xFFFFFFFF ranges of 0x20000000 bytes: kept in 64 bits).
struct ClippedMemExportRange {
  uint32_t byte_offset;
  uint32_t length;
};
uint64_t ClipMemExportRanges(std::span<const draw_util::MemExportRange> ranges,
                             std::vector<ClippedMemExportRange>& out);

}  // namespace qov::graphics::vulkan
