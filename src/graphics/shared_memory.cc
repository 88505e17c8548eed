/*
 * Tracks, page by page, which parts of the GPU's copy of guest memory are current and which of
 * them the GPU wrote itself. A residency request checks the current valid bitmap without a lock
 * and, on a miss, lists the invalid pages under the global critical region and passes them to the
 * upload. Guest writes arrive through the physical write callback, which clears the pages' bits
 * and fires the watches over them. The refresh rebuilds a second valid bitmap from the GPU-written
 * pages and swaps it in. InitializePageTracking must run before pages can be recorded as valid,
 * and ShutdownPageTracking undoes it.
 */
#include "graphics/shared_memory.h"

#include <algorithm>
#include <bit>
#include <new>

#include "core/bitmap.h"
#include "core/bits.h"
#include "core/memory.h"

namespace qov::graphics {
namespace {

constexpr uint64_t kAllBits = ~uint64_t{0};

// The bits of pages [first, last] that fall in word `w`.
uint64_t SpanMask(uint32_t w, uint32_t first, uint32_t last) {
  // For pages 60 to 70, word 0 keeps bits 60 to 63 and word 1 keeps bits 0 to 6 (0x7F). Both cuts
  // apply when the span starts and ends in the same word.
  uint64_t mask = kAllBits;
  if (w == first / 64)
    mask &= kAllBits << (first % 64);
  // A last page on bit 63 needs no cut, and the shift by 64 it would take is undefined.
  if (w == last / 64 && last % 64 != 63)
    mask &= (uint64_t{1} << (last % 64 + 1)) - 1;
  return mask;
}

// Calls f(word index, mask) for every word of pages [first, last].
template <typename F>
void ForEachSpanWord(uint32_t first, uint32_t last, F&& f) {
  for (uint32_t w = first / 64; w <= last / 64; ++w)
    f(w, SpanMask(w, first, last));
}

// Follows maximal runs of set bits across consecutive words; `emit(first bit, bit count)` gets
// each run as soon as its end is seen. Close() ends a run still open at `end`.
class RunTracker {
 public:
  // Words must come in ascending order without a gap, since an open run is taken to continue at
  // bit 0 of the next one. With bits 62 and 63 set in word 0 and bits 0 to 2 in word 1, the run
  // opens at 62, stays open over the boundary and is emitted once as (62, 5).
  template <typename Emit>
  void Word(uint32_t w, uint64_t bits, Emit&& emit) {
    uint32_t pos = 0;
    while (pos < 64) {
      const uint64_t rest = bits >> pos;
      if (open_ < 0) {
        if (rest == 0)
          return;
        pos += CountTrailingZeros64(rest);
        open_ = int64_t{w} * 64 + pos;
        continue;
      }
      // The right shift brings in zeros at the top, which the complement would turn into false
      // gaps; the mask drops them.
      const uint64_t gaps = ~rest & (kAllBits >> pos);
      if (gaps == 0)
        return;  // the run goes on into the next word
      pos += CountTrailingZeros64(gaps);
      const uint32_t start = static_cast<uint32_t>(open_);
      emit(start, w * 64 + pos - start);
      open_ = -1;
    }
  }
  // Here `end` is exclusive. Without this call a run that reaches the last bit of the last word
  // would never be emitted.
  template <typename Emit>
  void Close(uint32_t end, Emit&& emit) {
    if (open_ >= 0)
      emit(static_cast<uint32_t>(open_), end - static_cast<uint32_t>(open_));
    open_ = -1;
  }

 private:
  int64_t open_ = -1;
};

uint32_t PageSizeLog2() {
  // For 4,096-byte pages, 4,095 has 20 leading zeros as a 32-bit value, which gives 12.
  const uint32_t page_size = static_cast<uint32_t>(memory::PageSize());
  return 32 - CountLeadingZeros32(page_size - 1);
}

}  // namespace

// Pools ----------------------------------------------------------------------------------------

template <typename T>
T* SharedMemory::Pool<T>::Take() {
  // Returned items go out first, then the unused ones of the newest block. A recycled item still
  // holds old field values, so the caller sets each field it relies on.
  if (free_list != nullptr) {
    T* item = free_list;
    free_list = item->next_free;
    return item;
  }
  if (blocks.empty() || used_in_newest >= kWatchPoolBlockSize) {
    T* block = new (std::nothrow) T[kWatchPoolBlockSize];
    if (block == nullptr)
      return nullptr;
    // The block has no owner until the vector takes it, so it must be freed here when the vector
    // cannot grow. Either allocation failure comes back as null.
    try {
      blocks.emplace_back(block);
    } catch (const std::bad_alloc&) {
      delete[] block;
      return nullptr;
    }
    used_in_newest = 0;
  }
  return &blocks.back()[used_in_newest++];
}

template <typename T>
void SharedMemory::Pool<T>::Put(T* item) {
  item->next_free = free_list;
  free_list = item;
}

// Frees the items themselves, so a pointer to one, whether in a bucket or held as a handle, is
// dead afterwards.
template <typename T>
void SharedMemory::Pool<T>::Release() {
  blocks.clear();
  used_in_newest = 0;
  free_list = nullptr;
}

// Lifecycle ------------------------------------------------------------------------------------

SharedMemory::SharedMemory(memory::Memory& memory)
    : memory_(memory), page_size_log2_(PageSizeLog2()) {}

// The shutdown still calls the global watches, so they can be deleted only after it.
SharedMemory::~SharedMemory() {
  ShutdownPageTracking();
  for (GlobalWatch* watch : global_watches_)
    delete watch;
}

// The bitmaps start at zero, so the first request for a page finds it invalid. The callback is
// registered after they exist, and only if there is none yet, so a repeated call resets the
// tracking without a second registration.
void SharedMemory::InitializePageTracking() {
  const uint32_t page_count = kBufferSize >> page_size_log2_;
  const uint32_t word_count = (page_count + 63) / 64;
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    word_count_ = word_count;
    valid_a_ = std::make_unique<std::atomic<uint64_t>[]>(word_count);
    valid_b_ = std::make_unique<std::atomic<uint64_t>[]>(word_count);
    gpu_written_.assign(word_count, 0);
    // Pairs with the acquire load in MakeRangesResident, which reads the words without the lock.
    valid_current_.store(valid_a_.get(), std::memory_order_release);
    valid_spare_ = valid_b_.get();
    refresh_needed_.store(false, std::memory_order_relaxed);
    changed_groups_.store(0, std::memory_order_relaxed);
  }
  if (physical_write_callback_ == nullptr) {
    physical_write_callback_ =
        memory_.RegisterPhysicalWriteCallback(&OnPhysicalMemoryInvalidatedThunk, this);
  }
}

void SharedMemory::EnableSparseAllocation(uint32_t granularity_log2) {
  // A granule is at least a page (the granule window is found from whole pages) and at most the
  // whole buffer.
  granularity_log2 = std::clamp(granularity_log2, page_size_log2_, kBufferSizeLog2);
  sparse_granularity_log2_ = static_cast<int32_t>(granularity_log2);
  // One bit per granule: 64 KB granules (log2 16) take 1 << 7 = 128 words for 8,192 granules. From
  // log2 23 up there are at most 64 granules, so one word is enough.
  const uint32_t words = granularity_log2 >= 23 ? 1 : uint32_t{1} << (23 - granularity_log2);
  sparse_allocated_.resize(words, 0);
}

// The watches fire first, while they still exist, then the write callback goes, and the bitmaps
// are freed last. Afterwards the null bitmap pointer disables the lock-free check, and a word
// count of 0 makes the marking and collecting methods return early.
void SharedMemory::ShutdownPageTracking() {
  ClearTraceDownloadRanges();
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    FireWatchesLocked(lock, 0, (kBufferSize >> page_size_log2_) - 1, false);
    ReleaseWatchPools();
  }
  // No write fault reaches the bitmaps once the callback is gone (a running one holds the region,
  // which the teardown below waits for).
  memory_.UnregisterPhysicalWriteCallback(physical_write_callback_);
  physical_write_callback_ = nullptr;

  sparse_allocation_count_ = 0;
  sparse_allocated_bytes_ = 0;
  sparse_allocated_.clear();
  sparse_granularity_log2_ = -1;

  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  valid_current_.store(nullptr, std::memory_order_release);
  valid_spare_ = nullptr;
  valid_a_.reset();
  valid_b_.reset();
  gpu_written_.clear();
  word_count_ = 0;
  refresh_needed_.store(false, std::memory_order_relaxed);
  changed_groups_.store(0, std::memory_order_relaxed);
}

// Binds nothing and reports failure, so where this body runs, EnsureSparseMemoryForRange gives up
// before it marks a granule as allocated.
bool SharedMemory::AllocateSparseHostGpuMemoryRange(uint32_t first_granule,
                                                    uint32_t granule_count) {
  return false;
}

// Both returned pages are inclusive, and the length is cut at the buffer's end. The caller rules
// out a start beyond the buffer and a length of 0, for which the minus 1 would name the wrong last
// page. With 4 KB pages, start 0x1FFF and length 2 give pages 1 and 2.
std::pair<uint32_t, uint32_t> SharedMemory::PageSpan(uint32_t start, uint32_t length) const {
  length = std::min(length, kBufferSize - start);
  return {start >> page_size_log2_, (start + length - 1) >> page_size_log2_};
}

// Watches --------------------------------------------------------------------------------------

SharedMemory::GlobalWatchHandle SharedMemory::RegisterGlobalWatch(GlobalWatchCallback callback,
                                                                  void* context) {
  auto* watch = new GlobalWatch{callback, context};
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  global_watches_.push_back(watch);
  return watch;
}

// A null or unlisted handle is ignored. The watch is deleted only once it is off the list, and
// since firing walks that list under the region, no walk can still reach it.
void SharedMemory::UnregisterGlobalWatch(GlobalWatchHandle handle) {
  if (handle == nullptr)
    return;
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    auto it = std::find(global_watches_.begin(), global_watches_.end(), handle);
    if (it == global_watches_.end())
      return;
    global_watches_.erase(it);
  }
  delete handle;
}

// Registers a one-shot watch: it is freed right after its callback has run, and the handle is dead
// from then on. The range is widened to whole pages, so a write elsewhere in the first or last
// page fires it too. Null means an empty range, a start beyond the buffer or no memory for the
// watch.
SharedMemory::WatchHandle SharedMemory::WatchMemoryRange(uint32_t start, uint32_t length,
                                                         WatchCallback callback, void* context,
                                                         void* data, uint64_t argument) {
  if (start >= kBufferSize || length == 0)
    return nullptr;
  const auto [first_page, last_page] = PageSpan(start, length);
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  RangeWatch* watch = watch_pool_.Take();
  if (watch == nullptr)
    return nullptr;
  watch->callback = callback;
  watch->context = context;
  watch->data = data;
  watch->argument = argument;
  watch->first_node = nullptr;
  watch->first_page = first_page;
  watch->last_page = last_page;

  const uint32_t bucket_shift = kWatchBucketSizeLog2;
  WatchNode* previous = nullptr;
  // One node goes into each bucket the watch touches, so that firing needs to look only at the
  // buckets of the written range.
  for (uint32_t b = (first_page << page_size_log2_) >> bucket_shift;
       b <= (last_page << page_size_log2_) >> bucket_shift; ++b) {
    WatchNode* node = node_pool_.Take();
    if (node == nullptr) {
      // Takes back the nodes already linked. The chain is well formed at this point, because each
      // node gets a null next_of_watch before it is appended.
      FreeRangeWatchLocked(watch);
      return nullptr;
    }
    node->watch = watch;
    node->next_of_watch = nullptr;
    if (previous != nullptr) {
      previous->next_of_watch = node;
    } else {
      watch->first_node = node;
    }
    previous = node;
    node->bucket_prev = nullptr;
    node->bucket_next = watch_buckets_[b];
    if (node->bucket_next != nullptr)
      node->bucket_next->bucket_prev = node;
    watch_buckets_[b] = node;
  }
  return watch;
}

// Only for a watch that has not fired: a fired one is back in the pool and may already serve
// another range.
void SharedMemory::UnwatchMemoryRange(WatchHandle handle) {
  if (handle == nullptr)
    return;
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  FreeRangeWatchLocked(handle);
}

// The caller holds the region. Each node is unlinked from its bucket in constant time through its
// two neighbours, then the nodes and the watch return to their pools for reuse.
void SharedMemory::FreeRangeWatchLocked(RangeWatch* watch) {
  // The nodes sit in consecutive buckets from the watch's first one, so a node without a
  // predecessor is the head of the bucket its place in the chain names.
  uint32_t bucket = (watch->first_page << page_size_log2_) >> kWatchBucketSizeLog2;
  for (WatchNode* node = watch->first_node; node != nullptr; ++bucket) {
    WatchNode* next = node->next_of_watch;
    if (node->bucket_prev != nullptr) {
      node->bucket_prev->bucket_next = node->bucket_next;
    } else {
      watch_buckets_[bucket] = node->bucket_next;
    }
    if (node->bucket_next != nullptr)
      node->bucket_next->bucket_prev = node->bucket_prev;
    node_pool_.Put(node);
    node = next;
  }
  watch_pool_.Put(watch);
}

// Drops the watches without calling them, so both callers fire the whole buffer first. The bucket
// heads are cleared too, as they would otherwise point into freed blocks.
void SharedMemory::ReleaseWatchPools() {
  std::fill(std::begin(watch_buckets_), std::end(watch_buckets_), nullptr);
  watch_pool_.Release();
  node_pool_.Release();
}

void SharedMemory::FireWatches(uint32_t first_page, uint32_t last_page, bool invalidated_by_gpu) {
  const uint32_t page_count = kBufferSize >> page_size_log2_;
  if (first_page >= page_count)
    return;
  // A last page beyond the buffer is clamped, since it would index past the bucket array.
  last_page = std::min(last_page, page_count - 1);
  if (first_page > last_page)
    return;
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  FireWatchesLocked(lock, first_page, last_page, invalidated_by_gpu);
}

void SharedMemory::FireWatchesLocked(GlobalCriticalRegion::Lock& lock, uint32_t first_page,
                                     uint32_t last_page, bool invalidated_by_gpu) {
  const uint32_t first = first_page << page_size_log2_;
  // The last byte is inclusive: with 4 KB pages, pages 2 to 3 become 0x2000 to 0x3FFF. An
  // exclusive end could name a bucket that the range does not touch.
  const uint32_t last = (last_page << page_size_log2_) + ((uint32_t{1} << page_size_log2_) - 1);
  // Global watches see each firing, whatever its range, and stay registered. Their callbacks must
  // not add or remove global watches, because this loop is walking that list.
  for (const GlobalWatch* watch : global_watches_)
    watch->callback(lock, watch->context, first, last, invalidated_by_gpu);

  for (uint32_t b = first >> kWatchBucketSizeLog2; b <= (last >> kWatchBucketSizeLog2); ++b) {
    WatchNode* node = watch_buckets_[b];
    while (node != nullptr) {
      // A watch has one node per bucket, so freeing it never frees the successor taken here.
      WatchNode* next = node->bucket_next;
      RangeWatch* watch = node->watch;
      // A bucket can span many pages, so a watch found in it may still miss the written ones. A
      // watch over several buckets fires just once, because freeing it also takes its nodes out of
      // the buckets still to come.
      if (watch->first_page <= last_page && watch->last_page >= first_page) {
        // The callback must not unwatch its own handle: the watch is freed on the next line, and a
        // second free would put it on the free list twice.
        watch->callback(lock, watch->context, watch->data, watch->argument, invalidated_by_gpu);
        FreeRangeWatchLocked(watch);
      }
      node = next;
    }
  }
}

// Residency ------------------------------------------------------------------------------------

bool SharedMemory::MakeRangesResident(const Range* ranges, uint32_t count) {
  // Returns true once the ranges are usable: already valid, or uploaded successfully. Empty ranges
  // are skipped, and a range that leaves the buffer fails the whole call before memory is bound or
  // pages are uploaded.
  if (ranges == nullptr || count == 0)
    return true;
  if (count == 1 && sparse_granularity_log2_ < 0) {
    // One range on a buffer that is not sparse: nothing to merge or bind before the fast check.
    const auto [start, length] = ranges[0];
    if (length == 0)
      return true;
    if (start > kBufferSize || length > kBufferSize - start)
      return false;
    const std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_acquire);
    if (valid != nullptr && RangeValid(valid, start, length)) [[likely]]
      return true;
  }
  // The merged and upload lists are members, which keeps their storage between calls. They are
  // filled without the region for the most part, so only one thread at a time may be in this
  // method.
  merged_ranges_.clear();
  for (uint32_t i = 0; i < count; ++i) {
    const auto [start, length] = ranges[i];
    if (length == 0)
      continue;
    // The start is tested first, so that the subtraction cannot wrap.
    if (start > kBufferSize || length > kBufferSize - start)
      return false;
    merged_ranges_.push_back(ranges[i]);
  }
  if (merged_ranges_.empty())
    return true;

  if (merged_ranges_.size() >= 2) {
    std::sort(merged_ranges_.begin(), merged_ranges_.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    size_t out = 0;
    Range current = merged_ranges_[0];
    for (size_t i = 1; i < merged_ranges_.size(); ++i) {
      const Range& next = merged_ranges_[i];
      const uint64_t current_end = uint64_t{current.first} + current.second;
      // Ranges that merely touch are merged as well: (0x1000, 0x1000) and (0x2000, 0x800) become
      // (0x1000, 0x1800). The result is built in place, which works because `out` stays below `i`
      // and so never overwrites a range not yet read.
      if (current_end < next.first) {
        merged_ranges_[out++] = current;
        current = next;
        continue;
      }
      const uint64_t next_end = uint64_t{next.first} + next.second;
      if (next_end > current_end)
        current.second = static_cast<uint32_t>(next_end - current.first);
    }
    merged_ranges_[out++] = current;
    merged_ranges_.resize(out);
  }

  // Backing memory comes before the validity check, since the upload needs it to be there.
  for (const auto& [start, length] : merged_ranges_) {
    if (!EnsureSparseMemoryForRange(start, length))
      return false;
  }

  // The fast check, without the lock.
  if (const std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_acquire);
      valid != nullptr) {
    bool all_valid = true;
    for (const auto& [start, length] : merged_ranges_) {
      if (!RangeValid(valid, start, length)) {
        all_valid = false;
        break;
      }
    }
    if (all_valid) [[likely]]
      return true;
  }

  upload_ranges_.clear();
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    // The bits are read again under the region, as they may have changed since the fast check. A
    // relaxed load of the pointer is enough here, because the refresh swaps the bitmaps under the
    // same region.
    const std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_relaxed);
    for (const auto& [start, length] : merged_ranges_) {
      const auto [first_page, last_page] = PageSpan(start, length);
      ForEachSpanWord(first_page, last_page, [&](uint32_t w, uint64_t mask) {
        uint64_t invalid = mask;
        if (valid != nullptr)
          invalid &= ~valid[w].load(std::memory_order_relaxed);
        // Peels off one run of invalid pages at a time: for 0x38, bit is 3 and run is 3, and the
        // mask then clears everything below bit 6. A full word relies on CountTrailingZeros64(0)
        // being 64, and the test at the end avoids a shift by 64.
        while (invalid != 0) {
          const uint32_t bit = CountTrailingZeros64(invalid);
          const uint32_t run = CountTrailingZeros64(~(invalid >> bit));
          const uint32_t page = w * 64 + bit;
          // A run that starts where the previous one ended extends it, so an invalid stretch
          // across a word boundary is uploaded as one. These ranges count pages, while the merged
          // ones count bytes.
          if (!upload_ranges_.empty() &&
              upload_ranges_.back().first + upload_ranges_.back().second == page) {
            upload_ranges_.back().second += run;
          } else {
            upload_ranges_.emplace_back(page, run);
          }
          invalid = bit + run >= 64 ? 0 : invalid & (kAllBits << (bit + run));
        }
      });
    }
  }
  if (upload_ranges_.empty())
    return true;
  return UploadRanges(upload_ranges_);
}

// Expects a non-empty range that starts inside the buffer, as PageSpan does. The partial words at
// both ends are checked first, which also settles a range within a single word; both loops below
// then do nothing.
bool SharedMemory::RangeValid(const std::atomic<uint64_t>* valid, uint32_t start,
                              uint32_t length) const {
  // Plain variables, not a structured binding: the lambda below captures them (clang 14, which
  // builds the fuzz targets, cannot capture bindings).
  const auto span = PageSpan(start, length);
  const uint32_t first_page = span.first;
  const uint32_t last_page = span.second;
  const uint32_t first_word = first_page / 64;
  const uint32_t last_word = last_page / 64;
  auto word_valid = [&](uint32_t w) {
    // Bits outside the span are forced to 1, so the word compares equal exactly when its pages
    // within the span are valid.
    return (valid[w].load(std::memory_order_relaxed) | ~SpanMask(w, first_page, last_page)) ==
           kAllBits;
  };
  if (!word_valid(first_word) || !word_valid(last_word))
    return false;
  // The words between are whole: AND them in blocks, so the loop has no mask work and few
  // branches (a scan of the whole bitmap is 2,048 words).
  uint32_t w = first_word + 1;
  // The bound keeps each block below last_word, which is already checked. With first_word 0 and
  // last_word 12, one block takes words 1 to 8 and the loop after it takes 9 to 11.
  for (; w + 8 <= last_word; w += 8) {
    uint64_t all = kAllBits;
    for (uint32_t i = 0; i < 8; ++i)
      all &= valid[w + i].load(std::memory_order_relaxed);
    if (all != kAllBits)
      return false;
  }
  for (; w < last_word; ++w) {
    if (valid[w].load(std::memory_order_relaxed) != kAllBits)
      return false;
  }
  return true;
}

// Binds the granules under the range that have no memory yet, one clear run at a time. With 64 KB
// granules, start 0x1F000 and length 0x2000 cover granules 1 and 2.
bool SharedMemory::EnsureSparseMemoryForRange(uint32_t start, uint32_t length) {
  if (sparse_granularity_log2_ < 0 || length == 0)
    return true;
  if (start > kBufferSize || length > kBufferSize - start)
    return false;
  const uint32_t shift = static_cast<uint32_t>(sparse_granularity_log2_);
  const uint32_t page_mask = ~((uint32_t{1} << page_size_log2_) - 1);
  const uint32_t first = (start & page_mask) >> shift;
  const uint32_t end = (((start + length - 1) & page_mask) >> shift) + 1;
  uint32_t at = first;
  while (at < end) {
    const auto [run_start, run_length] =
        bitmap::FindFirstClearRun(sparse_allocated_.data(), at, end - at);
    if (run_length == 0)
      return true;
    if (!AllocateSparseHostGpuMemoryRange(run_start, run_length))
      return false;
    // Marked only after the allocation succeeded. If a later run fails, the earlier ones stay
    // marked, and another try asks only for what is still clear.
    for (uint32_t i = run_start; i < run_start + run_length; ++i)
      sparse_allocated_[i / 64] |= uint64_t{1} << (i % 64);
    ++sparse_allocation_count_;
    sparse_allocated_bytes_ += run_length << shift;
    at = run_start + run_length;
  }
  return true;
}

// Records pages as current after an upload or a GPU write. The flag decides whether they also
// count as GPU-written, and passing false takes that mark away. Whole pages are marked, even where
// the range covers only part of one.
void SharedMemory::MarkRangeValid(uint32_t start, uint32_t length, bool written_by_gpu) {
  if (length == 0 || start >= kBufferSize)
    return;
  const auto [first_page, last_page] = PageSpan(start, length);
  {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    if (word_count_ == 0)
      return;
    std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_relaxed);
    uint32_t groups = 0;
    ForEachSpanWord(first_page, last_page, [&](uint32_t w, uint64_t mask) {
      // A separate load and store loses no update, because the writers of these words hold the
      // region; the atomics are for the lock-free readers.
      if (valid != nullptr)
        valid[w].store(valid[w].load(std::memory_order_relaxed) | mask, std::memory_order_relaxed);
      const uint64_t old_bits = gpu_written_[w];
      const uint64_t new_bits = written_by_gpu ? old_bits | mask : old_bits & ~mask;
      // The refresh copies only GPU-written bits, so a group is flagged only when those change. An
      // upload that leaves them alone does not trigger a refresh.
      if (new_bits != old_bits) {
        gpu_written_[w] = new_bits;
        groups |= uint32_t{1} << (w >> kWordsPerGroupLog2);
      }
    });
    if (groups != 0) {
      refresh_needed_.store(true, std::memory_order_relaxed);
      changed_groups_.fetch_or(groups, std::memory_order_relaxed);
    }
  }
  // Without this watch a later guest write to these pages would not come back through the
  // callback, and they would stay valid with old contents.
  if (physical_write_callback_ != nullptr) {
    memory_.WatchPhysicalRange(first_page << page_size_log2_,
                               (last_page - first_page + 1) << page_size_log2_, true, false);
  }
}

// The watches fire before the pages are marked. The region is taken separately for each of the two
// steps, so it is free for a moment between them.
void SharedMemory::MarkRangeWrittenByGpu(uint32_t start, uint32_t length) {
  if (start >= kBufferSize || length == 0)
    return;
  length = std::min(length, kBufferSize - start);
  const auto [first_page, last_page] = PageSpan(start, length);
  FireWatches(first_page, last_page, true);
  MarkRangeValid(start, length, true);
}

// Invalidation ---------------------------------------------------------------------------------

memory::PhysicalRange SharedMemory::OnPhysicalMemoryInvalidatedThunk(void* context, uint32_t start,
                                                                     uint32_t length,
                                                                     bool exact_range) {
  return static_cast<SharedMemory*>(context)->OnPhysicalMemoryInvalidated(start, length,
                                                                          exact_range);
}

memory::PhysicalRange SharedMemory::OnPhysicalMemoryInvalidated(uint32_t start, uint32_t length,
                                                                bool exact_range) {
  // Nothing outside the buffer is tracked here, so the answer is the widest range and not an empty
  // one.
  if (length == 0 || start >= kBufferSize)
    return {0, 0xFFFFFFFF};
  auto [first_page, last_page] = PageSpan(start, length);
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (word_count_ != 0) {
    if (!exact_range) {
      // Widen over the pages that are not GPU-written, never past a 64-page block: the guest
      // memory then stops watching them in the same step instead of faulting once per page.
      if (first_page % 64 != 0) {
        const uint32_t w = first_page / 64;
        const uint64_t below = gpu_written_[w] & ((uint64_t{1} << (first_page % 64)) - 1);
        // If the write hits page 70 and page 66 is GPU-written, `below` is 4 with 61 leading
        // zeros, so the range starts at page 67. With no such page it starts at 64.
        first_page = w * 64 + (below != 0 ? 64 - CountLeadingZeros64(below) : 0);
      }
      if (last_page % 64 != 63) {
        const uint32_t w = last_page / 64;
        const uint64_t above = gpu_written_[w] & (kAllBits << (last_page % 64 + 1));
        // In the same case, with page 80 GPU-written, the lowest bit above is 16, so the range
        // ends at page 79. With none above, it ends at 127.
        last_page = w * 64 + (above != 0 ? CountTrailingZeros64(above) - 1 : 63);
        last_page = std::min(last_page, (kBufferSize >> page_size_log2_) - 1);
      }
    }
    std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_relaxed);
    uint32_t groups = 0;
    ForEachSpanWord(first_page, last_page, [&](uint32_t w, uint64_t mask) {
      if (valid != nullptr)
        valid[w].store(valid[w].load(std::memory_order_relaxed) & ~mask, std::memory_order_relaxed);
      // The guest's write replaces what the GPU wrote, so the page must not come back as valid in
      // the next refresh.
      gpu_written_[w] &= ~mask;
      // Flagged even if no GPU-written bit changed: the spare bitmap may still hold these pages as
      // valid from before the last swap, and the refresh must overwrite that.
      groups |= uint32_t{1} << (w >> kWordsPerGroupLog2);
    });
    refresh_needed_.store(true, std::memory_order_relaxed);
    changed_groups_.fetch_or(groups, std::memory_order_relaxed);
  }
  // Watches over the widened pages fire too, since those pages were dropped as well, and they fire
  // even without bitmaps. The range returned is the widened one, in bytes.
  FireWatchesLocked(lock, first_page, last_page, false);
  return {first_page << page_size_log2_, (last_page - first_page + 1) << page_size_log2_};
}

// Clears both bitmaps, so that no old bit can return with a swap. No watches fire here.
void SharedMemory::InvalidateAllPages() {
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (word_count_ == 0)
    return;
  for (uint32_t w = 0; w < word_count_; ++w) {
    valid_a_[w].store(0, std::memory_order_relaxed);
    valid_b_[w].store(0, std::memory_order_relaxed);
  }
  std::fill(gpu_written_.begin(), gpu_written_.end(), 0);
  changed_groups_.store(0xFFFFFFFF, std::memory_order_relaxed);
  refresh_needed_.store(true, std::memory_order_relaxed);
}

// After the swap, the changed groups keep only their GPU-written pages as valid, and other pages
// in them are uploaded again when next requested. The check before the lock keeps the call cheap
// when nothing changed.
void SharedMemory::RefreshValidPagesFromGpuWritten() {
  if (!refresh_needed_.load(std::memory_order_relaxed))
    return;
  // Held around the copy and the exchange, so an invalidation on a guest thread lands either
  // before the copy (and its group is copied) or in the new current bitmap.
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  RefreshValidPagesLocked();
}

void SharedMemory::RefreshValidPagesLocked() {
  if (!refresh_needed_.load(std::memory_order_relaxed))
    return;
  if (valid_spare_ == nullptr || word_count_ == 0) {
    refresh_needed_.store(false, std::memory_order_relaxed);
    changed_groups_.store(0, std::memory_order_relaxed);
    return;
  }
  // Takes the flags and clears them in one step, so each change is copied into the spare once.
  const uint32_t groups = changed_groups_.exchange(0, std::memory_order_relaxed);
  auto copy_words = [&](uint32_t from, uint32_t to) {
    for (uint32_t w = from; w < to; ++w)
      valid_spare_[w].store(gpu_written_[w], std::memory_order_relaxed);
  };
  const int group_count = std::popcount(groups);
  // Copies group by group only when few changed; a count of 0 or above the limit rewrites the
  // whole spare bitmap.
  if (group_count >= 1 && group_count <= static_cast<int>(kMaxGroupsCopiedSeparately)) {
    // Each step clears the lowest set bit: 5 yields group 0, then group 2. As groups come in
    // ascending order, the first one beyond the bitmap ends the loop.
    for (uint32_t rest = groups; rest != 0; rest &= rest - 1) {
      const uint32_t first = CountTrailingZeros32(rest) * kWordsPerGroup;
      if (first >= word_count_)
        break;
      copy_words(first, std::min(first + kWordsPerGroup, word_count_));
    }
  } else {
    copy_words(0, word_count_);
  }
  // The release half publishes the copied words to lock-free readers. The old bitmap becomes the
  // spare and stays allocated, so a reader that still holds its pointer can finish.
  valid_spare_ = valid_current_.exchange(valid_spare_, std::memory_order_acq_rel);
  refresh_needed_.store(false, std::memory_order_relaxed);
}

// The region is held throughout, so no guest write can come between the firing, the release of the
// pools and the refresh. The watches are told that the GPU invalidated them.
void SharedMemory::ClearCache() {
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  FireWatchesLocked(lock, 0, (kBufferSize >> page_size_log2_) - 1, true);
  ReleaseWatchPools();
  RefreshValidPagesLocked();
}

// Appends to `out` without clearing it. The ranges cover whole pages and can reach beyond the
// request: with 4 KB pages, start 0x1800 and length 0x100 give (0x1000, 0x1000) if page 1 is
// GPU-written.
void SharedMemory::CollectGpuWrittenRanges(uint32_t start, uint32_t length,
                                           std::vector<Range>& out) {
  if (start >= kBufferSize || length == 0)
    return;
  const auto [first_page, last_page] = PageSpan(start, length);
  auto emit = [&](uint32_t page, uint32_t count) {
    out.emplace_back(page << page_size_log2_, count << page_size_log2_);
  };
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (word_count_ == 0)
    return;
  RunTracker runs;
  ForEachSpanWord(first_page, last_page,
                  [&](uint32_t w, uint64_t mask) { runs.Word(w, gpu_written_[w] & mask, emit); });
  runs.Close(last_page + 1, emit);
}

// Frame traces ---------------------------------------------------------------------------------

void SharedMemory::CollectTraceDownloadRanges() {
  ClearTraceDownloadRanges();
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  if (word_count_ == 0)
    return;
  std::atomic<uint64_t>* valid = valid_current_.load(std::memory_order_relaxed);
  auto fire = [&](uint32_t page, uint32_t count) {
    FireWatchesLocked(lock, page, page + count - 1, false);
  };
  auto download = [&](uint32_t page, uint32_t count) {
    // A range whose memory cannot be bound is left out of the list, and the others are still
    // collected.
    if (!EnsureSparseMemoryForRange(page << page_size_log2_, count << page_size_log2_))
      return;
    trace_download_ranges_.emplace_back(page << page_size_log2_, count << page_size_log2_);
    trace_download_page_count_ += count;
  };
  RunTracker dropped;
  RunTracker written;
  // The groups whose valid words changed: the next refresh must rewrite them in the spare bitmap
  // too, or it would bring the dropped pages back as valid without an upload.
  uint32_t groups = 0;
  // Reduces the valid bitmap to the GPU-written pages. With was_valid 0xE and GPU bits 0x4, pages
  // 1 and 3 are dropped and their watches fire, while page 2 is listed for download. A run is
  // reported only after its words are stored, so a callback sees them already updated.
  for (uint32_t w = 0; w < word_count_; ++w) {
    const uint64_t gpu = gpu_written_[w];
    uint64_t was_valid = 0;
    if (valid != nullptr) {
      was_valid = valid[w].load(std::memory_order_relaxed);
      valid[w].store(gpu, std::memory_order_relaxed);
    }
    if (was_valid & ~gpu)
      groups |= uint32_t{1} << (w >> kWordsPerGroupLog2);
    dropped.Word(w, was_valid & ~gpu, fire);
    written.Word(w, gpu, download);
  }
  const uint32_t end = kBufferSize >> page_size_log2_;
  // Ends the runs that reach the buffer's last page, which no following word can close.
  dropped.Close(end, fire);
  written.Close(end, download);
  if (groups != 0) {
    refresh_needed_.store(true, std::memory_order_relaxed);
    changed_groups_.fetch_or(groups, std::memory_order_relaxed);
  }
}

void SharedMemory::ClearTraceDownloadRanges() {
  trace_download_ranges_.clear();
  trace_download_page_count_ = 0;
}

}  // namespace qov::graphics
