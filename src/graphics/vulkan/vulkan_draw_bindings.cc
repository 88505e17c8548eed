/*
 * Packs shader constants, recognises texture sets already written, and bounds memory-export
 * ranges, touching nothing but its arguments and the reuse ring's own entries. For textures, the
 * hash of the image infos goes to Find, and after a miss the newly written set goes to Store with
 * the same scope, hash and infos. The ring takes no lock, so its calls must not overlap across
 * threads. The constant and range functions keep no state between calls.
 */
#include "graphics/vulkan/vulkan_draw_bindings.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qov::graphics::vulkan {

uint32_t CountUsedFloatConstants(const uint64_t (&used)[4]) {
  uint32_t count = 0;
  for (uint64_t word : used) {
    count += uint32_t(std::popcount(word));
  }
  return count;
}

// `dest` needs 16 bytes for each bit counted by CountUsedFloatConstants, as nothing here checks
// its size. With used[0] = 0x36, constants 1-2 land at byte 0 and constants 4-5 at byte 32, and 4
// is returned.
uint32_t PackFloatConstants(const uint64_t (&used)[4], const uint32_t* source, uint8_t* dest) {
  uint32_t packed = 0;
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t bits = used[w];
    while (bits) {
      const uint32_t first = uint32_t(std::countr_zero(bits));
      // The run of set bits from `first` up: shifting it down leaves the run at bit 0.
      const uint32_t run = uint32_t(std::countr_one(bits >> first));
      // `source` advances in 32-bit words, four per constant, while `dest` advances in bytes. A
      // run crossing a word of the map is copied in two pieces that still adjoin in `dest`.
      std::memcpy(dest + size_t(packed) * 16, source + (size_t(w) * 64 + first) * 4,
                  size_t(run) * 16);
      packed += run;
      // A run ending at bit 63 would need a shift by 64, which is undefined, so that case ends the
      // word directly.
      bits = first + run >= 64 ? 0 : bits & (~uint64_t{0} << (first + run));
    }
  }
  return packed;
}

namespace {

// The layout's 32 bits as they are stored: an info holds whatever its writer put there, which
// need not be one of the enumeration's values, so it is never read as the enumeration.
uint32_t LayoutBits(const VkDescriptorImageInfo& info) {
  uint32_t bits;
  static_assert(sizeof(info.imageLayout) == sizeof(bits));
  std::memcpy(&bits, &info.imageLayout, sizeof(bits));
  return bits;
}

}  // namespace

uint64_t HashDescriptorImageInfos(std::span<const VkDescriptorImageInfo> infos) {
  uint64_t hash = 0xCBF29CE484222325ull ^ uint64_t(infos.size());
  auto mix = [&hash](uint64_t word) {
    hash ^= word;
    hash *= 0x100000001B3ull;
    hash ^= hash >> 29;
  };
  for (const VkDescriptorImageInfo& info : infos) {
    mix(uint64_t(info.sampler));
    mix(uint64_t(info.imageView));
    mix(uint64_t(int64_t(int32_t(LayoutBits(info)))));
  }
  return hash;
}

namespace {

bool SameImageInfos(std::span<const VkDescriptorImageInfo> a,
                    std::span<const VkDescriptorImageInfo> b) {
  // Comparing field by field keeps structure padding out of the result, and spans of different
  // lengths compare unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const VkDescriptorImageInfo& x, const VkDescriptorImageInfo& y) {
                      return x.sampler == y.sampler && x.imageView == y.imageView &&
                             LayoutBits(x) == LayoutBits(y);
                    });
}

}  // namespace

VkDescriptorSet DescriptorReuseRing::Find(const Scope& scope, uint64_t hash,
                                          std::span<const VkDescriptorImageInfo> infos) const {
  if (infos.empty()) {
    return VK_NULL_HANDLE;
  }
  for (const Entry& entry : entries_) {
    // The hash only rejects quickly; the full comparison of infos decides, so a collision cannot
    // return a wrong set.
    if (entry.valid && entry.set != VK_NULL_HANDLE && entry.hash == hash &&
        entry.scope.layout == scope.layout && entry.scope.frame == scope.frame &&
        entry.scope.submission == scope.submission && entry.scope.generation == scope.generation &&
        SameImageInfos(entry.infos, infos)) {
      return entry.set;
    }
  }
  return VK_NULL_HANDLE;
}

void DescriptorReuseRing::Store(const Scope& scope, uint64_t hash,
                                std::span<const VkDescriptorImageInfo> infos, VkDescriptorSet set) {
  Entry& entry = entries_[next_index_];
  next_index_ = (next_index_ + 1) % kEntryCount;
  entry.scope = scope;
  entry.set = set;
  entry.hash = hash;
  // The infos are copied, so the caller's span may go away after the call.
  entry.infos.assign(infos.begin(), infos.end());
  entry.valid = true;
}

void DescriptorReuseRing::Clear() {
  for (Entry& entry : entries_) {
    entry.valid = false;
    entry.set = VK_NULL_HANDLE;
    entry.infos.clear();
  }
  next_index_ = 0;
}

bool ClipMemExportRange(const draw_util::MemExportRange& range, uint32_t& byte_offset_out,
                        uint32_t& length_out) {
  // The same mask as the copy into guest memory, in 64 bits so that no address or length wraps.
  const uint64_t offset = (uint64_t(range.base_dword) * 4) & (kMemExportPhysicalSize - 4);
  // For example, offset 0x1FFFFFF0 with 0x20 bytes ends at 0x20000000, leaving a length of 0x10.
  const uint64_t end = std::min(offset + range.size_bytes, kMemExportPhysicalSize);
  if (end <= offset) {
    return false;
  }
  byte_offset_out = uint32_t(offset);
  length_out = uint32_t(end - offset);
  return true;
}

uint64_t ClipMemExportRanges(std::span<const draw_util::MemExportRange> ranges,
                             std::vector<ClippedMemExportRange>& out) {
  out.clear();
  uint64_t total = 0;
  for (const draw_util::MemExportRange& range : ranges) {
    ClippedMemExportRange clipped;
    // `clipped` is uninitialised until this succeeds, so it is read only inside the branch.
    if (ClipMemExportRange(range, clipped.byte_offset, clipped.length)) {
      out.push_back(clipped);
      total += clipped.length;
    }
  }
  return total;
}

}  // namespace qov::graphics::vulkan
