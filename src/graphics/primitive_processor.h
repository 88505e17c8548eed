#pragma once

// The bridge between the guest's draws and what a host GPU can draw. The guest draws primitive
// types a host may lack (triangle fans, line loops, quad lists, rectangle lists, point sprites,
// tessellated patches), reads big-endian 16- or 32-bit index buffers from guest physical memory in
// four byte-swap modes, restarts primitives at a programmable 24-bit reset index and draws
// auto-indexed without any buffer. For every draw, Process decides which host primitive type and
// vertex shader configuration draw it and which index data they use: none, the guest's own buffer,
// a built-in buffer made once at start-up (fan and quad lists, the point and rectangle expansion
// strips), or indices converted for this draw into memory that the back end hands out per frame.
//
// Converted indices are remembered for the rest of the frame in the converted-index cache, keyed
// by guest range and conversion; a CPU write into guest memory under a cached range drops the
// entry through guest memory's physical write watches, on the writing thread.
//
// Threads: everything but the invalidation entry runs on the GPU command thread. The cache has one
// mutex of its own, which the invalidation takes under the global critical region; so the GPU
// thread never registers the callback, arms watches or makes memory resident holding it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/cvar.h"
#include "graphics/host_vertex_shader_type.h"
#include "graphics/index_kernels.h"
#include "system/memory.h"

// Runtime settings of category "GPU"; the three switches take effect at InitializeCommon.
QOV_DECLARE_BOOL(force_convert_line_loops_to_strips);
QOV_DECLARE_BOOL(force_convert_quad_lists_to_triangle_lists);
QOV_DECLARE_BOOL(force_convert_triangle_fans_to_lists);
// Draws with fewer guest indices bypass the converted-index cache; a negative value (from a
// source that bypasses the range check, such as the command line) turns the cache off.
QOV_DECLARE_INT32(primitive_processor_cache_min_indices);

namespace qov::graphics {

class RegisterFile;
class SharedMemory;
class TraceWriter;

// Where the host's index data comes from.
enum class IndexSource : uint32_t {
  kNone = 0,             // no index buffer: host_draw_count vertices
  kGuest = 1,            // the guest's index data itself, in shared memory at guest_index_base
  kConverted = 2,        // indices written for this draw (or found in the converted-index cache)
  kBuiltinAuto = 3,      // the built-in index buffer; the guest draw is auto-indexed
  kBuiltinIndirect = 4,  // the built-in buffer; the vertex shader reads the guest's indices
};

struct PrimitiveProcessingResult {
  uint32_t guest_primitive_type = 0;  // VGT_DRAW_INITIATOR bits 0-5
  // In the guest's numbering (xenos::PrimitiveType).
  uint32_t host_primitive_type = 0;
  HostVertexShaderType host_vertex_shader_type = HostVertexShaderType::Vertex;
  uint32_t tessellation_mode = 0;  // VGT_HOS_CNTL bits 0-1
  uint32_t guest_index_count = 0;  // after the clamp to the DMA size
  // Host vertices (non-indexed) or host indices (indexed); 0 draws nothing.
  uint32_t host_draw_count = 0;
  // For an auto-indexed line loop drawn as a strip: the host vertex that stands for vertex 0.
  uint32_t line_loop_closing_index = 0;
  IndexSource index_source = IndexSource::kNone;
  // Guest physical address of the guest's index data, rounded down to the index size; else 0.
  uint32_t guest_index_base = 0;
  uint32_t host_index_format = 0;    // 0 16-bit, 1 32-bit
  uint32_t shader_index_endian = 0;  // the swap the vertex shader applies to each index, 0-3
  // Host primitive restart (with the all-ones index of the host format); never on for lists.
  bool host_primitive_reset = false;
  // A byte offset into the built-in buffer (kBuiltinAuto, kBuiltinIndirect), the back end's
  // handle of converted indices (kConverted), else all ones.
  uint64_t host_index_buffer_handle = UINT64_MAX;
};

class PrimitiveProcessor {
 public:
  static constexpr uint64_t kNoOffset = UINT64_MAX;
  // The built-in sections cover the largest guest count, 65535.
  static constexpr uint32_t kBuiltinFanIndexCount = 196599;  // a 65535-vertex fan
  static constexpr uint32_t kBuiltinQuadIndexCount = 98298;  // 16383 quads
  // Point or rectangle expansion: four strip vertices per primitive with restarts between.
  static constexpr uint32_t kExpansionPrimitivesAll = 65535;
  static constexpr uint32_t kExpansionPrimitivesRectangles = 21845;

  // The converted-index cache's address index: buckets of 256 KiB over 512 MiB. An entry covers
  // at most 65535 * 4 bytes, so it lies in at most two buckets.
  static constexpr uint32_t kCacheBucketSizeLog2 = 18;
  static constexpr uint32_t kCacheBucketCount = 2048;

  // What identifies a conversion: the low word holds the guest range and how it is converted
  // (bits 0-31 base, 32-47 count, 48 32-bit indices, 49-50 swap mode, 51 reset on, 52-57 the
  // converted primitive type or 0, 58 the 24-bit pre-masking), the high word the 24-bit reset
  // index, which the replacement and the split depend on.
  struct CacheKey {
    uint64_t low = 0;
    uint64_t high = 0;

    static CacheKey Make(uint32_t base, uint32_t count, bool is_32bit, uint32_t swap_mode,
                         bool reset, uint32_t reset_index, uint32_t converted_type, bool pre_mask) {
      CacheKey key;
      key.low = uint64_t{base} | (uint64_t{count & 0xFFFF} << 32) | (uint64_t{is_32bit} << 48) |
                (uint64_t{swap_mode & 3} << 49) | (uint64_t{reset} << 51) |
                (uint64_t{converted_type & 0x3F} << 52) | (uint64_t{pre_mask} << 58);
      key.high = reset ? (reset_index & 0xFFFFFF) : 0;
      return key;
    }
    uint32_t base() const { return static_cast<uint32_t>(low); }
    uint32_t count() const { return static_cast<uint32_t>(low >> 32) & 0xFFFF; }
    uint32_t byte_size() const { return count() << (((low >> 48) & 1) ? 2 : 1); }
    bool operator==(const CacheKey& other) const = default;
  };

  // The part of the result that a conversion decides.
  struct CachedResult {
    uint32_t host_draw_count = 0;
    IndexSource index_source = IndexSource::kNone;
    uint32_t host_index_format = 0;
    uint32_t shader_index_endian = 0;
    bool host_primitive_reset = false;
    uint64_t host_index_buffer_handle = UINT64_MAX;
  };

  PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                     TraceWriter& trace_writer, SharedMemory& shared_memory);
  PrimitiveProcessor(const PrimitiveProcessor&) = delete;
  PrimitiveProcessor& operator=(const PrimitiveProcessor&) = delete;
  // Unregisters the write callback when one is still registered.
  virtual ~PrimitiveProcessor();

  // Once, from the back end's initialisation: stores the capabilities (each conversion is on when
  // the host lacks the type or its setting forces it), lays out the built-in buffer and has the
  // back end create and fill it. False (after ShutdownCommon) when the back end could not.
  bool InitializeCommon(bool full_32bit_indices, bool triangle_fans_supported,
                        bool line_loops_supported, bool quad_lists_supported,
                        bool point_sprites_supported_without_vs_expansion,
                        bool rectangle_lists_supported_without_vs_expansion);
  // Empties the cache, releases the entry store and unregisters the write callback.
  void ShutdownCommon();

  // Decides how the current draw (the draw registers) is drawn. False skips the draw (logged,
  // except a failed allocation of converted indices); `result` is valid only after true. Reads
  // guest memory only inside the index buffer's bounds, after checking them.
  bool Process(PrimitiveProcessingResult& result);

  // At each frame end: converted indices live in per-frame memory, so every entry goes. The watches
  // stay armed; a later write only finds nothing to drop.
  void EndFrame();

  // Drops every cached conversion whose guest range overlaps the written range (rounded to 256 KiB
  // unless exact) and answers the range examined, within which no live entry remains, so that
  // guest memory may stop watching it. An empty range or one at or above 0x20000000 answers
  // (0, 0xFFFFFFFF). Any thread; the guest memory's callback runs it under the global critical
  // region. A conversion in flight over the range is not stored.
  memory::PhysicalRange OnPhysicalMemoryInvalidated(uint32_t start, uint32_t length, bool exact);

  bool full_32bit_indices() const { return full_32bit_indices_; }
  bool convert_triangle_fans() const { return convert_triangle_fans_; }
  bool convert_line_loops() const { return convert_line_loops_; }
  bool convert_quad_lists() const { return convert_quad_lists_; }
  bool expand_point_sprites() const { return expand_point_sprites_; }
  bool expand_rectangle_lists() const { return expand_rectangle_lists_; }
  uint64_t builtin_expansion_offset() const { return builtin_expansion_offset_; }
  uint64_t builtin_fan_offset() const { return builtin_fan_offset_; }
  uint64_t builtin_quad_offset() const { return builtin_quad_offset_; }

  // For tests and diagnostics: the entries cached now and the size of the entry store.
  size_t cached_entry_count() const;
  size_t cache_entry_store_size() const;

 protected:
  // 1. Creates the built-in index buffer of `size_bytes` and calls `filler` with a writable pointer
  // to all of it. False when it cannot (the back end logs why).
  virtual bool InitializeBuiltinIndexBuffer(uint64_t size_bytes,
                                            const std::function<void(void*)>& filler) = 0;
  // 2. Space for `index_count` host indices of this frame, or null. With match_guest_alignment the
  // space starts at the guest address modulo 16, so vector loops see both sides equally aligned.
  // `handle` gets what the back end later binds for it.
  virtual void* AllocateConvertedIndices(bool is_32bit, uint32_t index_count,
                                         bool match_guest_alignment, uint32_t guest_address,
                                         uint64_t& handle) = 0;

 private:
  class CacheTransaction;
  class CacheKeyMap;
  struct CacheEntry {
    // Per spanned bucket (0 the first, 1 the next): list links, all ones at the ends. While the
    // entry is free, previous[0] links the free list.
    uint64_t previous[2];
    uint64_t next[2];
    CacheKey key;
    CachedResult result;
  };
  // The range of the conversion between its miss and its commit, so that a write in between
  // keeps its result from being stored.
  struct PendingConversion {
    bool active = false;
    bool invalidated = false;
    uint32_t start = 0;
    uint32_t end = 0;
  };

  static memory::PhysicalRange InvalidationCallback(void* context, uint32_t start, uint32_t length,
                                                    bool exact);

  // Steps of Process past the primitive type.
  bool ProcessAutoIndexed(PrimitiveProcessingResult& result, uint32_t n, bool tessellated);
  bool ProcessGuestIndices(PrimitiveProcessingResult& result, uint32_t n, bool tessellated,
                           uint32_t& guest_byte_size);
  // Fans, line loops and quad lists from guest indices.
  bool ConvertGuestPrimitives(PrimitiveProcessingResult& result, uint32_t n, bool is_32bit,
                              uint32_t swap_mode, bool reset, uint32_t reset_index, uint32_t mask);
  // The same primitive type with reset replacement, widening or pre-masking.
  bool RewriteGuestIndices(PrimitiveProcessingResult& result, uint32_t n, bool is_32bit,
                           uint32_t swap_mode, bool reset, uint32_t reset_index, uint32_t mask);
  // The guest index buffer's base (VGT_DMA_BASE) and byte size; false (logged) when it does not
  // lie inside physical memory.
  bool LocateGuestIndices(bool is_32bit, uint32_t n, uint32_t& base, uint32_t& byte_size) const;
  const uint8_t* GuestIndices(uint32_t base) const;

  // Cache internals; the ...Locked ones need the cache lock.
  void CommitLocked(const CacheKey& key, const CachedResult& result);
  void RemoveEntryLocked(uint64_t index);
  void SetBucketHeadLocked(uint32_t bucket, uint64_t index);
  void ClearCacheLocked();
  static uint32_t FirstBucket(const CacheKey& key) { return key.base() >> kCacheBucketSizeLog2; }
  static uint32_t LastBucket(const CacheKey& key) {
    return (key.base() + key.byte_size() - 1) >> kCacheBucketSizeLog2;
  }

  const RegisterFile& register_file_;
  memory::Memory& memory_;
  TraceWriter& trace_writer_;
  SharedMemory& shared_memory_;
  const index::Kernels& kernels_;

  bool full_32bit_indices_ = false;
  bool convert_triangle_fans_ = false;
  bool convert_line_loops_ = false;
  bool convert_quad_lists_ = false;
  bool expand_point_sprites_ = false;
  bool expand_rectangle_lists_ = false;
  uint64_t builtin_expansion_offset_ = kNoOffset;
  uint64_t builtin_fan_offset_ = kNoOffset;
  uint64_t builtin_quad_offset_ = kNoOffset;
  // Scratch list of reset-free runs, reused by every conversion that splits.
  std::vector<PrimitiveRange> ranges_;

  // The converted-index cache, all of it under cache_mutex_.
  mutable std::mutex cache_mutex_;
  std::unique_ptr<CacheKeyMap> cache_map_;
  std::vector<CacheEntry> cache_entries_;
  uint64_t cache_free_head_ = UINT64_MAX;
  uint64_t cache_bucket_heads_[kCacheBucketCount];
  uint64_t cache_occupancy_[kCacheBucketCount / 64] = {};
  uint64_t cache_occupancy_summary_ = 0;
  PendingConversion pending_;
  // Written on the GPU thread only (first miss, ShutdownCommon).
  memory::PhysicalWriteCallbackEntry* cache_callback_ = nullptr;
};

}  // namespace qov::graphics
