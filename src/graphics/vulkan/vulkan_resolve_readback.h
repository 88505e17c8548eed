#pragma once

// The copy operation of the Vulkan command processor: a guest resolve (the render target cache
// copies an EDRAM rectangle into the shared memory buffer) and, for games that read resolved
// images on the CPU, the read-back of the written range into guest memory. The read-back keeps
// a cache of host-visible buffers per (guest address, length), two per range so that the "fast"
// mode can hand the guest the previous resolve's data without waiting for the GPU.
//
// Everything here runs on the GPU command thread.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <unordered_map>

#include "graphics/command_processor.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_readback_buffer_cache.h"

namespace qov::graphics {
class RegisterFile;
}

namespace qov::graphics::vulkan {

class VulkanSharedMemory;

class VulkanResolveReadback {
 public:
  using ReadbackResolveMode = CommandProcessor::ReadbackResolveMode;

  // The resolve itself: records the copy (and clear) the copy registers describe into the open
  // submission, writing the shared memory buffer. The render target cache implements it.
  class Resolver {
   public:
    virtual ~Resolver() = default;
    // False when the resolve failed; the written guest range is empty when nothing was written.
    virtual bool Resolve(uint32_t& written_address_out, uint32_t& written_length_out) = 0;
  };

  // Guest physical memory ends here; a written range past it is refused.
  static constexpr uint64_t kGuestPhysicalSize = 0x20000000;
  static constexpr uint32_t kGuestPhysicalMask = 0x1FFFFFFF;
  // The GPU timing bucket of copies.
  static constexpr uint32_t kCopyTimingBucket = 4;
  // Eviction at frame start: entries beyond this count, and entries unused for more frames.
  static constexpr size_t kMaxCacheEntries = ReadbackBufferCache::kMaxEntries;
  static constexpr uint64_t kMaxUnusedFrames = ReadbackBufferCache::kMaxUnusedFrames;

  // `guest_membase`: the host view of guest physical memory (null: nothing is read back).
  VulkanResolveReadback(VulkanCommandProcessorServices& services, VulkanSharedMemory& shared_memory,
                        const RegisterFile& registers, uint8_t* guest_membase, Resolver& resolver);
  ~VulkanResolveReadback();
  VulkanResolveReadback(const VulkanResolveReadback&) = delete;
  VulkanResolveReadback& operator=(const VulkanResolveReadback&) = delete;

  // At a draw resolution scale above 1 the resolve writes the scaled resolve buffer, which the
  // read-back cannot read yet: it logs once and reads nothing back.
  void SetDrawResolutionScale(uint32_t x, uint32_t y) {
    resolution_scale_x_ = x;
    resolution_scale_y_ = y;
  }

  // The command processor's copy: opens a submission, resolves, and reads the written range back
  // as `mode` says. The result is the resolve's; a failed read-back only leaves guest memory
  // without the new data. A read-back that waits for its copy submits the open submission first
  // and leaves none open. "Fast" hands over the previous resolve of the range only once the GPU
  // completed its copy, and waits like "full" otherwise.
  bool IssueCopy(ReadbackResolveMode mode);

  // Frame start: releases entries unused for more than 60 frames and, beyond 256 entries, the
  // least recently used ones. An entry whose copies the GPU has not completed stays until a later
  // frame start finds them completed.
  void EvictReadbackBuffers();
  // Releases every buffer through the processor's deferred destruction.
  void Shutdown();

  // The one-line resolve log of BRENMOOR_RESOLVE_LOG for a non-empty written range.
  void LogResolveDiagnostic(uint32_t written_address, uint32_t written_length) const;

  // Buffer capacity for a read-back of `length` bytes: whole 256 KiB below 1 MiB, whole MiB below
  // 4 MiB, whole 16 MiB from there on.
  static uint64_t RoundReadbackBufferSize(uint32_t length) {
    return ReadbackBufferCache::RoundSize(length);
  }

  size_t cache_entry_count() const { return cache_.size(); }
  bool HasCacheEntry(uint32_t address, uint32_t length) const {
    return cache_.contains(CacheKey(address, length));
  }

 private:
  using Slot = ReadbackBufferCache::Slot;
  using Entry = ReadbackBufferCache::Entry;

  static uint64_t CacheKey(uint32_t address, uint32_t length) {
    return (uint64_t(address) << 32) | length;
  }

  bool IssueCopyReadbackResolvePath(ReadbackResolveMode mode);
  // Gives `slot` a mapped buffer of at least `size` bytes; false (logged) when it cannot be made.
  bool EnsureSlotBuffer(Slot& slot, uint64_t size);
  void ReadSlot(const Slot& slot, uint32_t guest_address, uint32_t length);

  VulkanCommandProcessorServices& services_;
  VulkanSharedMemory& shared_memory_;
  const RegisterFile& registers_;
  uint8_t* guest_membase_;
  Resolver& resolver_;
  uint32_t resolution_scale_x_ = 1;
  uint32_t resolution_scale_y_ = 1;

  ReadbackBufferCache cache_;
  bool scaled_readback_logged_ = false;
  bool out_of_range_logged_ = false;
};

}  // namespace qov::graphics::vulkan
