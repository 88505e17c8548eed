#pragma once

// The GPU's view of the guest's 512 MiB of physical memory. The host GPU back end keeps one buffer
// of 0x20000000 bytes that mirrors guest physical memory byte for byte at the same offsets; this
// class decides which pages of that buffer are current:
//   - per host page, whether the GPU copy is valid and whether the GPU itself wrote it;
//   - making ranges resident before a draw, a copy or a texture load reads them, uploading only
//     the stale pages through the back end;
//   - CPU writes reach it through the guest memory's physical write watches and invalidate the
//     pages written;
//   - the caches (above all the texture cache) watch guest ranges through it and hear when the
//     memory under them changes, by the CPU or the GPU;
//   - sparse binding of the host buffer, for back ends whose buffer is sparse.
//
// Locking: every bitmap, list and watch is changed under the global critical region, and watch
// callbacks run with it held, on the thread that changed the memory (a guest thread inside its
// write fault, or the GPU command thread). The one unlocked reader is the fast check of
// MakeRangesResident, which reads the valid bitmap's words atomically. MakeRangesResident, the
// sparse state, the trace lists and the lifecycle belong to the GPU command thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qov/ppc/critical_region.h"
#include "system/memory.h"

namespace qov::graphics {

class SharedMemory {
 public:
  // The mirrored physical memory: addresses 0 to 0x1FFFFFFF.
  static constexpr uint32_t kBufferSizeLog2 = 29;
  static constexpr uint32_t kBufferSize = uint32_t{1} << kBufferSizeLog2;
  // Range watches are found through buckets of 4 MiB of addresses.
  static constexpr uint32_t kWatchBucketSizeLog2 = 22;
  static constexpr uint32_t kWatchBucketCount = uint32_t{1}
                                                << (kBufferSizeLog2 - kWatchBucketSizeLog2);
  // Watch records and bucket nodes are pooled in blocks of this many.
  static constexpr uint32_t kWatchPoolBlockSize = 8192;
  // A group is 64 bitmap words; the changed-group mask has one bit per group.
  static constexpr uint32_t kWordsPerGroupLog2 = 6;
  static constexpr uint32_t kWordsPerGroup = uint32_t{1} << kWordsPerGroupLog2;
  // A refresh copies only the changed groups while at most this many changed.
  static constexpr uint32_t kMaxGroupsCopiedSeparately = 16;

  // A (start, length) pair: bytes for address ranges, pages for the upload list.
  using Range = std::pair<uint32_t, uint32_t>;

  // Told of every change of the memory, on the changing thread, with the region held. `first`
  // and `last` are byte addresses of whole pages (`last` is the last byte of the last page).
  using GlobalWatchCallback = void (*)(GlobalCriticalRegion::Lock& lock, void* context,
                                       uint32_t first, uint32_t last, bool invalidated_by_gpu);
  // Told once of the first change of the memory under a range watch, which is gone afterwards.
  using WatchCallback = void (*)(GlobalCriticalRegion::Lock& lock, void* context, void* data,
                                 uint64_t argument, bool invalidated_by_gpu);
  struct GlobalWatch;
  struct RangeWatch;
  using GlobalWatchHandle = GlobalWatch*;
  using WatchHandle = RangeWatch*;

  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  // Runs ShutdownPageTracking and frees the global watches still registered.
  virtual ~SharedMemory();

  // Tells every watch that the whole memory changed (as by the GPU), drops every range watch and
  // then refreshes the valid bitmap from the GPU-written one.
  virtual void ClearCache();

  // Global watches, called in registration order. A callback must not register or unregister
  // global watches.
  GlobalWatchHandle RegisterGlobalWatch(GlobalWatchCallback callback, void* context);
  void UnregisterGlobalWatch(GlobalWatchHandle handle);

  // A one-shot watch over [start, start + length), clamped to the memory; null when the range is
  // empty or starts at or above 0x20000000 (or when no memory is left for the watch). The handle
  // may be unwatched until the watch fires and never after. A callback must not arm or unwatch
  // range watches.
  WatchHandle WatchMemoryRange(uint32_t start, uint32_t length, WatchCallback callback,
                               void* context, void* data, uint64_t argument);
  void UnwatchMemoryRange(WatchHandle handle);

  // Calls every global watch, and every range watch over pages [first_page, last_page], which
  // then goes. Takes only the (recursive) region and allocates nothing, so it is safe inside a
  // guest thread's write fault.
  void FireWatches(uint32_t first_page, uint32_t last_page, bool invalidated_by_gpu);

  // Makes every byte of the ranges valid in the host buffer, uploading the stale pages; true when
  // they all are on return. False for a range that starts above 0x20000000 or runs past it
  // (nothing uploaded then), or when backing or uploading fails (what was done before stays).
  // Ranges of length 0 are skipped. When everything is already valid it takes no lock and
  // allocates nothing. GPU command thread only.
  bool MakeRangesResident(const Range* ranges, uint32_t count);
  bool MakeRangeResident(uint32_t start, uint32_t length) {
    const Range range{start, length};
    return MakeRangesResident(&range, 1);
  }

  // Marks the pages of the range valid and sets (written by the GPU) or clears their GPU-written
  // bits, then arms the write watches over them. Back ends call it before copying guest bytes
  // into the buffer, so that a CPU write during the copy invalidates the pages again.
  void MarkRangeValid(uint32_t start, uint32_t length, bool written_by_gpu);
  // After the GPU wrote the range in the host buffer (a resolve, a memory export): fires the
  // watches over it as GPU writes, then marks it valid and GPU-written.
  void MarkRangeWrittenByGpu(uint32_t start, uint32_t length);

  // The physical write callback: invalidates the pages written and fires their watches. When the
  // range is not exact it widens the invalidation inside each end's 64-page block, up to the
  // nearest GPU-written page, and returns the range it invalidated (in bytes), so the guest memory
  // can stop watching all of it at once. An empty range or one starting at or above 0x20000000
  // changes nothing and returns (0, 0xFFFFFFFF). Takes only the region and allocates nothing.
  memory::PhysicalRange OnPhysicalMemoryInvalidated(uint32_t start, uint32_t length,
                                                    bool exact_range);
  // No page valid, none GPU-written; watches are not told, sparse bindings stay.
  void InvalidateAllPages();
  // At the end of a frame: the valid bitmap becomes the GPU-written one (only the changed groups
  // are copied while at most 16 changed, else the whole bitmap).
  void RefreshValidPagesFromGpuWritten();
  // Appends to `out` (without clearing it) one byte range for each maximal run of GPU-written
  // pages in the range's pages; runs are cut at the range's first and last page.
  void CollectGpuWrittenRanges(uint32_t start, uint32_t length, std::vector<Range>& out);
  // Binds host memory to every granule of the range that has none yet. True at once when the
  // buffer is not sparse; false for a range past the memory or when binding fails (granules bound
  // before stay bound). GPU command thread only.
  bool EnsureSparseMemoryForRange(uint32_t start, uint32_t length);

  // Frame traces: every page that is valid but not GPU-written becomes invalid (its watches are
  // told), so it is uploaded, and so recorded, again; the GPU-written runs go to the trace
  // download list for the back end to download into the trace.
  void CollectTraceDownloadRanges();
  void ClearTraceDownloadRanges();

  uint32_t page_size_log2() const { return page_size_log2_; }
  int32_t sparse_granularity_log2() const { return sparse_granularity_log2_; }
  uint32_t sparse_allocation_count() const { return sparse_allocation_count_; }
  uint32_t sparse_allocated_bytes() const { return sparse_allocated_bytes_; }
  // Byte ranges; the page total counts their pages.
  const std::vector<Range>& trace_download_ranges() const { return trace_download_ranges_; }
  uint32_t trace_download_page_count() const { return trace_download_page_count_; }

  struct GlobalWatch {
    GlobalWatchCallback callback;
    void* context;
  };
  struct WatchNode;
  struct RangeWatch {
    union {
      WatchCallback callback;
      RangeWatch* next_free;
    };
    void* context;
    void* data;
    uint64_t argument;
    WatchNode* first_node;
    uint32_t first_page;
    uint32_t last_page;  // inclusive
  };
  // A watch has one node in each bucket its pages touch, chained in bucket order.
  struct WatchNode {
    union {
      RangeWatch* watch;
      WatchNode* next_free;
    };
    WatchNode* next_of_watch;
    WatchNode* bucket_prev;
    WatchNode* bucket_next;
  };

 protected:
  explicit SharedMemory(memory::Memory& memory);

  // Back-end lifecycle: initialisation calls InitializePageTracking first (then
  // EnableSparseAllocation when its buffer is sparse); shutdown calls ShutdownPageTracking after
  // releasing its own resources, and may initialise again afterwards.
  void InitializePageTracking();
  // Granules of 2^granularity_log2 bytes, kept between a page and the whole buffer (2^29).
  void EnableSparseAllocation(uint32_t granularity_log2);
  void ShutdownPageTracking();

  // Binds host memory to granules [first, first + count) of the buffer. Called only once sparse
  // allocation is on, with or without the region held.
  virtual bool AllocateSparseHostGpuMemoryRange(uint32_t first_granule, uint32_t granule_count);
  // Copies each (first page, page count) run from guest physical memory into the buffer at the
  // same offsets, calling MarkRangeValid(address, length, false) for each part before copying it.
  // Called without the region held. The runs come in ascending order; two may name one page.
  virtual bool UploadRanges(const std::vector<Range>& upload_page_ranges) = 0;

  memory::Memory& memory() const { return memory_; }

 private:
  static memory::PhysicalRange OnPhysicalMemoryInvalidatedThunk(void* context, uint32_t start,
                                                                uint32_t length, bool exact_range);
  void FireWatchesLocked(GlobalCriticalRegion::Lock& lock, uint32_t first_page, uint32_t last_page,
                         bool invalidated_by_gpu);
  void ReleaseWatchPools();
  // Steps of the refresh, with the region held.
  void RefreshValidPagesLocked();
  // Every page of a range (inside the memory, not empty) valid in `valid`; no lock.
  bool RangeValid(const std::atomic<uint64_t>* valid, uint32_t start, uint32_t length) const;
  // Unlinks every node of `watch` and returns nodes and record to their free lists.
  void FreeRangeWatchLocked(RangeWatch* watch);
  // Pages of a range clamped to the memory; the range must start below 0x20000000 and be
  // non-empty.
  std::pair<uint32_t, uint32_t> PageSpan(uint32_t start, uint32_t length) const;

  template <typename T>
  struct Pool {
    std::vector<std::unique_ptr<T[]>> blocks;
    uint32_t used_in_newest = 0;
    T* free_list = nullptr;
    T* Take();
    void Put(T* item);
    void Release();
  };

  memory::Memory& memory_;
  uint32_t page_size_log2_;
  int32_t sparse_granularity_log2_ = -1;
  std::vector<uint64_t> sparse_allocated_;
  uint32_t sparse_allocation_count_ = 0;
  uint32_t sparse_allocated_bytes_ = 0;
  memory::PhysicalWriteCallbackEntry* physical_write_callback_ = nullptr;

  std::vector<Range> upload_ranges_;
  std::vector<Range> merged_ranges_;
  std::vector<Range> trace_download_ranges_;
  uint32_t trace_download_page_count_ = 0;

  // The valid bitmaps: their words are read without the lock by the fast check, so every access
  // is atomic (relaxed; writers hold the region).
  std::unique_ptr<std::atomic<uint64_t>[]> valid_a_;
  std::unique_ptr<std::atomic<uint64_t>[]> valid_b_;
  std::atomic<std::atomic<uint64_t>*> valid_current_{nullptr};
  std::atomic<uint64_t>* valid_spare_ = nullptr;
  std::vector<uint64_t> gpu_written_;
  std::atomic<bool> refresh_needed_{false};
  std::atomic<uint32_t> changed_groups_{0};
  uint32_t word_count_ = 0;

  std::vector<GlobalWatch*> global_watches_;
  WatchNode* watch_buckets_[kWatchBucketCount] = {};
  Pool<RangeWatch> watch_pool_;
  Pool<WatchNode> node_pool_;
};

}  // namespace qov::graphics
