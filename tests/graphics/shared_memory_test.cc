// The GPU's view of guest physical memory on real guest memory with its real write watches, with
// the CPU back end of cpu_shared_memory.h.

#include "graphics/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "cpu_shared_memory.h"
#include "system/memory.h"

namespace qov::graphics {
namespace {

using test::CpuSharedMemory;
using Range = SharedMemory::Range;
using Ranges = std::vector<Range>;

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kLastPage = (SharedMemory::kBufferSize >> 12) - 1;

// Records range-watch calls (data, argument, GPU flag, whether the lock was held).
struct WatchLog {
  struct Call {
    uintptr_t data;
    uint64_t argument;
    bool gpu;
    bool lock_held;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  static void Callback(GlobalCriticalRegion::Lock& lock, void* context, void* data,
                       uint64_t argument, bool gpu) {
    static_cast<WatchLog*>(context)->calls.push_back(
        {reinterpret_cast<uintptr_t>(data), argument, gpu, lock.owns_lock()});
  }
};

// Records global-watch calls; `id` tells two registrations apart in one shared list.
struct GlobalLog {
  struct Call {
    int id;
    uint32_t first;
    uint32_t last;
    bool gpu;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call>* calls;
  int id;
  static void Callback(GlobalCriticalRegion::Lock& lock, void* context, uint32_t first,
                       uint32_t last, bool gpu) {
    auto* self = static_cast<GlobalLog*>(context);
    EXPECT_TRUE(lock.owns_lock());
    self->calls->push_back({self->id, first, last, gpu});
  }
};

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memory_ = std::make_unique<memory::Memory>();
    ASSERT_TRUE(memory_->Initialize());
    shared_ = std::make_unique<CpuSharedMemory>(*memory_);
    ASSERT_EQ(shared_->page_size_log2(), 12u) << "the cases below assume 4 KiB host pages";
  }
  void TearDown() override {
    shared_.reset();
    memory_.reset();
  }

  // A fresh view over the same guest memory.
  void Renew() { shared_ = std::make_unique<CpuSharedMemory>(*memory_); }
  // The runs that making the range resident uploads now.
  Ranges UploadsFor(uint32_t start, uint32_t length) {
    shared_->uploads.clear();
    EXPECT_TRUE(shared_->MakeRangeResident(start, length));
    return shared_->TakeUploads();
  }
  WatchLog::Call Fired(uintptr_t data, uint64_t argument, bool gpu) {
    return {data, argument, gpu, true};
  }

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<CpuSharedMemory> shared_;
};

// Range bounds, merging and the upload list: each case starts from a fresh view with `valid`
// already valid.
TEST_F(SharedMemoryTest, ResidencyRangesAndUploadRuns) {
  struct Case {
    const char* name;
    Ranges valid;
    Ranges request;
    bool result;
    Ranges uploads;
  };
  const Case cases[] = {
      {"last page of memory", {}, {{0x1FFFF000, 0x1000}}, true, {{0x1FFFF, 1}}},
      {"empty range at the end is skipped", {}, {{0x20000000, 0}}, true, {}},
      {"one byte past the end", {}, {{0x20000000, 1}}, false, {}},
      {"running one byte past the end", {}, {{0x1FFFF000, 0x1001}}, false, {}},
      {"start + length wraps", {}, {{0xFFFFF000, 0x2000}}, false, {}},
      {"a bad range refuses the whole list",
       {},
       {{0x1000, 0x1000}, {0x1FFFF000, 0x1001}},
       false,
       {}},
      {"touching ranges merge", {}, {{0x1000, 0x1000}, {0x2000, 0x1000}}, true, {{1, 2}}},
      // Unmerged, the second range's run (2, 1) would follow (1, 2) as a run of its own.
      {"overlapping ranges out of order merge",
       {},
       {{0x2000, 0x1000}, {0x1000, 0x2000}},
       true,
       {{1, 2}}},
      {"shared page uploaded twice",
       {{0x2000, 0x1000}},
       {{0x1000, 0x800}, {0x1C00, 0x800}},
       true,
       {{1, 1}, {1, 1}}},
      {"runs continue across words", {}, {{62 * kPage, 4 * kPage}}, true, {{62, 4}}},
      {"only the invalid pages",
       {{0x3000, 0x1000}, {0x41000, 0x1000}},
       {{0x1000, 0x40000 + 0x2000}},
       true,
       {{1, 2}, {4, 61}, {66, 1}}},
      {"a gap keeps ranges apart",
       {{0x5000, 0x1000}},
       {{0x1000, 0x3000}, {0x6000, 0x1000}, {0x4000, 0x800}},
       true,
       {{1, 4}, {6, 1}}},
      // Two merged ranges (a gap between 0x1800 and 0x2000) whose page runs touch.
      {"runs of separate ranges join", {}, {{0x1000, 0x800}, {0x2000, 0x1000}}, true, {{1, 2}}},
      {"all valid", {{0, 0x10000}}, {{0x1000, 0x2000}, {0x8000, 0x100}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    for (const auto& [start, length] : c.valid)
      shared_->MarkRangeValid(start, length, false);
    EXPECT_EQ(
        shared_->MakeRangesResident(c.request.data(), static_cast<uint32_t>(c.request.size())),
        c.result);
    EXPECT_EQ(shared_->uploads, c.uploads);
  }
  EXPECT_TRUE(shared_->MakeRangesResident(nullptr, 3));
  EXPECT_TRUE(shared_->uploads.empty());
}

// With every page valid nothing is uploaded and the global critical region is not taken: the call
// finishes while another thread holds it. One invalid page makes it wait for the region.
TEST_F(SharedMemoryTest, AllValidTakesNoLock) {
  shared_->MarkRangeValid(0, 0x10000, false);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto resident = [&](Ranges ranges) {
    return std::async(std::launch::async, [this, ranges] {
      return shared_->MakeRangesResident(ranges.data(), static_cast<uint32_t>(ranges.size()));
    });
  };
  std::future<bool> all_valid = resident({{0x1000, 0x2000}, {0x8000, 0x100}, {0x4000, 0}});
  const bool finished = all_valid.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::future<bool> one_invalid = resident({{0x1000, 0x2000}, {0x10000, 0x100}});
  const bool waited =
      one_invalid.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
  release.set_value();
  holder.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(all_valid.get());
  EXPECT_TRUE(waited);
  EXPECT_TRUE(one_invalid.get());
  EXPECT_EQ(shared_->uploads, (Ranges{{0x10, 1}}));
}

// The physical write callback's widening inside the 64-page blocks of the range's ends, and the
// range it returns. Pages 64 to 127 (or the given block) are valid before, `gpu` GPU-written.
TEST_F(SharedMemoryTest, InvalidationWidensBetweenGpuWrittenPages) {
  struct Case {
    const char* name;
    std::vector<uint32_t> gpu;
    uint32_t start;
    uint32_t length;
    bool exact;
    memory::PhysicalRange returned;
    uint32_t block;  // first page of the valid block
    Ranges uploads;  // uploaded when the block is made resident afterwards
  };
  const Case cases[] = {
      {"between two GPU-written pages",
       {66, 100},
       0x46000,
       0x1000,
       false,
       {0x43000, 0x21000},
       64,
       {{67, 33}}},
      {"exact", {66, 100}, 0x46000, 0x1000, true, {0x46000, 0x1000}, 64, {{70, 1}}},
      {"no GPU-written page: the whole block",
       {},
       0x46000,
       0x1000,
       false,
       {0x40000, 0x40000},
       64,
       {{64, 64}}},
      {"a GPU-written page itself",
       {66, 100},
       0x42000,
       0x1000,
       false,
       {0x40000, 0x24000},
       64,
       {{64, 36}}},
      {"two blocks: each end widens in its own",
       {70, 130},
       0x4A000,
       0x3E000,
       false,
       {0x47000, 0x79000},
       64,
       {{71, 57}}},
      {"last page of memory, length clamped",
       {},
       0x1FFFF800,
       0x1000,
       false,
       {0x1FFC0000, 0x40000},
       kLastPage - 63,
       {{kLastPage - 63, 64}}},
      {"length 0 changes nothing", {66}, 0x46000, 0, false, {0, 0xFFFFFFFF}, 64, {}},
      {"start at the end changes nothing", {}, 0x20000000, 0x1000, false, {0, 0xFFFFFFFF}, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    shared_->MarkRangeValid(c.block * kPage, 64 * kPage, false);
    for (uint32_t page : c.gpu)
      shared_->MarkRangeWrittenByGpu(page * kPage, kPage);
    const memory::PhysicalRange returned =
        shared_->OnPhysicalMemoryInvalidated(c.start, c.length, c.exact);
    EXPECT_EQ(returned.start, c.returned.start);
    EXPECT_EQ(returned.length, c.returned.length);
    EXPECT_EQ(UploadsFor(c.block * kPage, 64 * kPage), c.uploads);
  }
}

// A range watch fires once, whichever of its buckets changes, and the bucket lists stay whole
// around it.
TEST_F(SharedMemoryTest, RangeWatchOverTwoBucketsFiresOnce) {
  for (uint32_t changed : {0x3FF000u, 0x400000u}) {
    SCOPED_TRACE(changed);
    Renew();
    WatchLog log;
    // Neighbours in both buckets, armed before and after the two-bucket watch.
    ASSERT_NE(shared_->WatchMemoryRange(0x3FE000, 0x1000, WatchLog::Callback, &log,
                                        reinterpret_cast<void*>(1), 10),
              nullptr);
    ASSERT_NE(shared_->WatchMemoryRange(0x3FF000, 0x2000, WatchLog::Callback, &log,
                                        reinterpret_cast<void*>(2), 20),
              nullptr);
    ASSERT_NE(shared_->WatchMemoryRange(0x401000, 0x1000, WatchLog::Callback, &log,
                                        reinterpret_cast<void*>(3), 30),
              nullptr);
    shared_->OnPhysicalMemoryInvalidated(changed, 4, true);
    EXPECT_EQ(log.calls, (std::vector<WatchLog::Call>{Fired(2, 20, false)}));
    shared_->OnPhysicalMemoryInvalidated(0x3FF000, 0x2000, true);
    EXPECT_EQ(log.calls.size(), 1u) << "a fired watch is gone";
    shared_->OnPhysicalMemoryInvalidated(0x3FE000, 0x4000, true);
    EXPECT_EQ(log.calls, (std::vector<WatchLog::Call>{Fired(2, 20, false), Fired(1, 10, false),
                                                      Fired(3, 30, false)}));
  }
}

TEST_F(SharedMemoryTest, RangeWatchBounds) {
  WatchLog log;
  EXPECT_EQ(shared_->WatchMemoryRange(0x20000000, 1, WatchLog::Callback, &log, nullptr, 0),
            nullptr);
  EXPECT_EQ(shared_->WatchMemoryRange(0xFFFFF000, 0x2000, WatchLog::Callback, &log, nullptr, 0),
            nullptr);
  EXPECT_EQ(shared_->WatchMemoryRange(0x1000, 0, WatchLog::Callback, &log, nullptr, 0), nullptr);
  // Clamped to the last page.
  ASSERT_NE(shared_->WatchMemoryRange(0x1FFFFFFF, 0x100, WatchLog::Callback, &log, nullptr, 7),
            nullptr);
  shared_->FireWatches(kLastPage - 1, kLastPage - 1, false);
  EXPECT_TRUE(log.calls.empty());
  shared_->MarkRangeWrittenByGpu(0x1FFFF000, 0x10000);
  EXPECT_EQ(log.calls, (std::vector<WatchLog::Call>{Fired(0, 7, true)}));
}

// Many watches (more than one pool block) sharing buckets: unwatching some leaves every other one
// to fire exactly once; freed records and nodes are reused.
TEST_F(SharedMemoryTest, UnwatchAndPoolReuse) {
  constexpr uint32_t kWatches = SharedMemory::kWatchPoolBlockSize + 1000;
  std::vector<uint32_t> fired(kWatches);
  auto count = [](GlobalCriticalRegion::Lock&, void* context, void* data, uint64_t argument, bool) {
    ++static_cast<std::vector<uint32_t>*>(context)->at(argument);
  };
  std::vector<SharedMemory::WatchHandle> handles;
  for (uint32_t i = 0; i < kWatches; ++i) {
    // 12 KiB steps with 8 KiB watches: many per bucket, some spanning two buckets.
    handles.push_back(
        shared_->WatchMemoryRange(i * 0x3000 + 0x800, 0x2000, count, &fired, nullptr, i));
    ASSERT_NE(handles.back(), nullptr);
  }
  for (uint32_t i = 0; i < kWatches; i += 3)
    shared_->UnwatchMemoryRange(handles[i]);
  // Reuse the freed records for watches of their own.
  std::vector<uint32_t> refired(kWatches);
  for (uint32_t i = 0; i < kWatches; i += 3) {
    ASSERT_NE(shared_->WatchMemoryRange(i * 0x3000, 0x1000, count, &refired, nullptr, i), nullptr);
  }
  shared_->FireWatches(0, kLastPage, false);
  for (uint32_t i = 0; i < kWatches; ++i) {
    ASSERT_EQ(fired[i], i % 3 == 0 ? 0u : 1u) << i;
    ASSERT_EQ(refired[i], i % 3 == 0 ? 1u : 0u) << i;
  }
  shared_->FireWatches(0, kLastPage, false);
  EXPECT_EQ(std::count(fired.begin(), fired.end(), 1u), kWatches - (kWatches + 2) / 3);
}

// Global watches: told of every change with its whole-page bytes, in registration order; the
// cache clear tells them of the whole memory as a GPU change, the shutdown as a CPU change, and
// registrations outlive the shutdown.
TEST_F(SharedMemoryTest, GlobalWatchesAndWholeMemoryEvents) {
  std::vector<GlobalLog::Call> calls;
  GlobalLog first{&calls, 1};
  GlobalLog second{&calls, 2};
  SharedMemory::GlobalWatchHandle first_handle =
      shared_->RegisterGlobalWatch(GlobalLog::Callback, &first);
  shared_->RegisterGlobalWatch(GlobalLog::Callback, &second);
  WatchLog log;
  ASSERT_NE(shared_->WatchMemoryRange(0x10000000, 0x100, WatchLog::Callback, &log, nullptr, 1),
            nullptr);

  shared_->OnPhysicalMemoryInvalidated(0x5010, 0x1000, true);
  EXPECT_EQ(calls,
            (std::vector<GlobalLog::Call>{{1, 0x5000, 0x6FFF, false}, {2, 0x5000, 0x6FFF, false}}));
  calls.clear();
  shared_->ClearCache();
  EXPECT_EQ(calls,
            (std::vector<GlobalLog::Call>{{1, 0, 0x1FFFFFFF, true}, {2, 0, 0x1FFFFFFF, true}}));
  EXPECT_EQ(log.calls, (std::vector<WatchLog::Call>{Fired(0, 1, true)}));
  ASSERT_NE(shared_->WatchMemoryRange(0x10000000, 0x100, WatchLog::Callback, &log, nullptr, 2),
            nullptr);
  calls.clear();
  shared_->ShutdownPageTracking();
  EXPECT_EQ(calls,
            (std::vector<GlobalLog::Call>{{1, 0, 0x1FFFFFFF, false}, {2, 0, 0x1FFFFFFF, false}}));
  EXPECT_EQ(log.calls.back(), Fired(0, 2, false));

  shared_->InitializePageTracking();
  shared_->UnregisterGlobalWatch(first_handle);
  calls.clear();
  shared_->MarkRangeWrittenByGpu(0x7000, 1);
  EXPECT_EQ(calls, (std::vector<GlobalLog::Call>{{2, 0x7000, 0x7FFF, true}}));
  shared_.reset();  // its shutdown tells the watch, before the log goes
}

// The refresh copies only the changed groups while at most 16 changed. Visible through a page of
// group 31 made valid before two refreshes with 16 or 17 changed groups each: the second refresh
// brings back the bitmap that was current before the first, and with 16 groups that group of it
// is not overwritten, so the page is valid again.
TEST_F(SharedMemoryTest, RefreshCopiesChangedGroupsOrEverything) {
  constexpr uint32_t kGroupPages = 4096;
  const uint32_t stale = 31 * kGroupPages * kPage;
  for (uint32_t groups : {16u, 17u}) {
    SCOPED_TRACE(groups);
    Renew();
    shared_->MarkRangeValid(stale, kPage, false);
    for (uint32_t round = 0; round < 2; ++round) {
      for (uint32_t g = 0; g < groups; ++g)
        shared_->MarkRangeWrittenByGpu((g * kGroupPages + round) * kPage, kPage);
      shared_->RefreshValidPagesFromGpuWritten();
    }
    const Ranges expected = groups == 16 ? Ranges{} : Ranges{{31 * kGroupPages, 1}};
    EXPECT_EQ(UploadsFor(stale, kPage), expected);
    // GPU-written pages are valid, the others of their groups not.
    EXPECT_EQ(UploadsFor(0, 3 * kPage), (Ranges{{2, 1}}));
  }
}

TEST_F(SharedMemoryTest, RefreshMakesValidEqualGpuWritten) {
  shared_->MarkRangeValid(0, 0x10000, false);
  shared_->RefreshValidPagesFromGpuWritten();
  EXPECT_EQ(UploadsFor(0, 0x10000), Ranges{}) << "nothing changed: no refresh";

  shared_->MarkRangeWrittenByGpu(0x3000, 0x2000);
  shared_->RefreshValidPagesFromGpuWritten();
  EXPECT_EQ(UploadsFor(0, 0x10000), (Ranges{{0, 3}, {5, 11}}));

  // No page valid afterwards, none GPU-written.
  shared_->MarkRangeValid(0x10000000, 0x10000, false);
  shared_->MarkRangeWrittenByGpu(0x1FFF0000, 0x10000);
  shared_->InvalidateAllPages();
  shared_->RefreshValidPagesFromGpuWritten();
  EXPECT_EQ(UploadsFor(0x3000, 0x2000), (Ranges{{3, 2}}));
  EXPECT_EQ(UploadsFor(0x10000000, 0x10000), (Ranges{{0x10000, 16}}));
  EXPECT_EQ(UploadsFor(0x1FFF0000, 0x10000), (Ranges{{0x1FFF0, 16}}));
  Ranges written;
  shared_->CollectGpuWrittenRanges(0, SharedMemory::kBufferSize, written);
  EXPECT_TRUE(written.empty());
}

TEST_F(SharedMemoryTest, CollectGpuWrittenRangesAppendsAndCuts) {
  shared_->MarkRangeWrittenByGpu(10 * kPage, 11 * kPage);  // pages 10-20
  shared_->MarkRangeWrittenByGpu(60 * kPage, 11 * kPage);  // pages 60-70, across a word boundary
  shared_->MarkRangeWrittenByGpu(0x1FFFE000, 0x2000);      // the last two pages
  Ranges out = {{1, 2}};
  shared_->CollectGpuWrittenRanges(15 * kPage + 0x800, 50 * kPage, out);  // pages 15-65
  EXPECT_EQ(out, (Ranges{{1, 2}, {15 * kPage, 6 * kPage}, {60 * kPage, 6 * kPage}}));
  out.clear();
  shared_->CollectGpuWrittenRanges(0, 0xFFFFFFFF, out);
  EXPECT_EQ(out,
            (Ranges{{10 * kPage, 11 * kPage}, {60 * kPage, 11 * kPage}, {0x1FFFE000, 0x2000}}));
  out.clear();
  shared_->CollectGpuWrittenRanges(0x20000000, 0x1000, out);
  shared_->CollectGpuWrittenRanges(10 * kPage, 0, out);
  EXPECT_TRUE(out.empty());
}

// Sparse granules of 4 MiB: bound once, in runs; a failed binding fails the residency call and
// keeps what was bound before it.
TEST_F(SharedMemoryTest, SparseGranules) {
  shared_->EnableSparseAllocation(22);
  ASSERT_TRUE(shared_->MakeRangeResident(0x3FF000, 0x2000));
  EXPECT_EQ(shared_->granules, (Ranges{{0, 2}}));
  ASSERT_TRUE(shared_->MakeRangeResident(0x0, 0x800000));
  EXPECT_EQ(shared_->granules, (Ranges{{0, 2}}));
  ASSERT_TRUE(shared_->MakeRangeResident(0xC00000, 0x10));  // granule 3
  shared_->uploads.clear();

  shared_->fail_granules_from = 5;
  EXPECT_FALSE(shared_->MakeRangeResident(0x800000, 0x1000000));  // granules 2-5
  EXPECT_EQ(shared_->granules, (Ranges{{0, 2}, {3, 1}, {2, 1}}));
  EXPECT_TRUE(shared_->uploads.empty());
  EXPECT_EQ(shared_->sparse_allocation_count(), 3u);
  EXPECT_EQ(shared_->sparse_allocated_bytes(), 4u * 0x400000);

  shared_->fail_granules_from = UINT32_MAX;
  EXPECT_TRUE(shared_->EnsureSparseMemoryForRange(0x800000, 0x1000000));
  EXPECT_EQ(shared_->granules.back(), (Range{4, 2}));
  EXPECT_FALSE(shared_->EnsureSparseMemoryForRange(0x20000000, 1));
  EXPECT_FALSE(shared_->EnsureSparseMemoryForRange(0x1FFFF000, 0x1001));
  EXPECT_TRUE(shared_->EnsureSparseMemoryForRange(0x1FFFF000, 0));
  EXPECT_TRUE(shared_->EnsureSparseMemoryForRange(0x1FFFF000, 0x1000));
  EXPECT_EQ(shared_->granules.back(), (Range{127, 1}));

  // A failed upload fails the call.
  shared_->fail_uploads = true;
  EXPECT_FALSE(shared_->MakeRangeResident(0x1000000, 0x1000));
  shared_->ShutdownPageTracking();
  EXPECT_EQ(shared_->sparse_granularity_log2(), -1);
  EXPECT_EQ(shared_->sparse_allocation_count(), 0u);
}

// Frame traces: pages valid but not GPU-written become invalid and their watches are told; the
// GPU-written runs are listed for download.
TEST_F(SharedMemoryTest, TraceDownloadRanges) {
  shared_->MarkRangeValid(0, 10 * kPage, false);
  shared_->MarkRangeWrittenByGpu(5 * kPage, 2 * kPage);
  shared_->MarkRangeWrittenByGpu(63 * kPage, 2 * kPage);
  shared_->MarkRangeWrittenByGpu(0x1FFFF000, kPage);
  WatchLog log;
  ASSERT_NE(shared_->WatchMemoryRange(3 * kPage, 1, WatchLog::Callback, &log, nullptr, 3), nullptr);
  ASSERT_NE(shared_->WatchMemoryRange(6 * kPage, 1, WatchLog::Callback, &log, nullptr, 6), nullptr);
  shared_->CollectTraceDownloadRanges();
  EXPECT_EQ(log.calls, (std::vector<WatchLog::Call>{Fired(0, 3, false)}));
  EXPECT_EQ(shared_->trace_download_ranges(),
            (Ranges{{5 * kPage, 2 * kPage}, {63 * kPage, 2 * kPage}, {0x1FFFF000, kPage}}));
  EXPECT_EQ(shared_->trace_download_page_count(), 5u);
  EXPECT_EQ(UploadsFor(0, 10 * kPage), (Ranges{{0, 5}, {7, 3}}));
  shared_->ClearTraceDownloadRanges();
  EXPECT_TRUE(shared_->trace_download_ranges().empty());
  EXPECT_EQ(shared_->trace_download_page_count(), 0u);
  shared_.reset();  // the watch on page 6 is told at shutdown, before the log goes
}

// A page dropped for a trace stays dropped across a frame-end refresh that copies only the
// groups that changed: the drop counts as a change of its group.
TEST_F(SharedMemoryTest, TraceDropSurvivesAPartialRefresh) {
  constexpr uint32_t kCpuPage = 0x02000000 / kPage;  // a bitmap group of its own
  EXPECT_EQ(UploadsFor(kCpuPage * kPage, kPage), (Ranges{{kCpuPage, 1}}));
  shared_->MarkRangeWrittenByGpu(0, kPage);
  shared_->RefreshValidPagesFromGpuWritten();  // the other bitmap is current now
  EXPECT_EQ(UploadsFor(kCpuPage * kPage, kPage), (Ranges{{kCpuPage, 1}}));
  shared_->CollectTraceDownloadRanges();
  shared_->ClearTraceDownloadRanges();
  shared_->MarkRangeWrittenByGpu(kPage, kPage);
  shared_->RefreshValidPagesFromGpuWritten();
  EXPECT_EQ(UploadsFor(kCpuPage * kPage, kPage), (Ranges{{kCpuPage, 1}}));
}

// The write watches end to end on a bare guest memory: stores through the 0xA0000000 window
// and a host write (as a file read does) invalidate exactly the pages the widening allows.
TEST_F(SharedMemoryTest, GuestWritesThroughTheWatches) {
  constexpr uint32_t kBase = 0x01000000;  // a 64-page block of its own
  constexpr uint32_t kFirst = kBase / kPage;
  memory::PhysicalHeap* window = memory_->vA0000000();
  const uint32_t guest = window->FromPhysicalAddress(kBase);
  ASSERT_TRUE(window->AllocFixed(guest, 0x10000, 0, memory::kGuestAllocReserveCommit,
                                 memory::kGuestProtectRead | memory::kGuestProtectWrite));
  uint8_t* host = memory_->GuestToHost(guest);
  for (uint32_t i = 0; i < 0x10000; ++i)
    host[i] = static_cast<uint8_t>(i * 7);

  EXPECT_EQ(UploadsFor(kBase, 0x10000), (Ranges{{kFirst, 16}}));
  EXPECT_EQ(std::memcmp(shared_->buffer() + kBase, host, 0x10000), 0);
  // A resolve writes pages 3 and 5.
  std::memset(shared_->buffer() + kBase + 3 * kPage, 0xEE, kPage);
  std::memset(shared_->buffer() + kBase + 5 * kPage, 0xEE, kPage);
  shared_->MarkRangeWrittenByGpu(kBase + 3 * kPage, kPage);
  shared_->MarkRangeWrittenByGpu(kBase + 5 * kPage, kPage);

  host[4 * kPage + 8] = 0x55;  // faults once; the widening stops at the GPU-written neighbours
  host[4 * kPage + 9] = 0x56;
  EXPECT_EQ(UploadsFor(kBase, 0x10000), (Ranges{{kFirst + 4, 1}}));
  EXPECT_EQ(shared_->buffer()[kBase + 4 * kPage + 9], 0x56);

  host[8 * kPage] = 0x57;  // widens from just above page 5 to the block's end
  EXPECT_EQ(UploadsFor(kBase, 0x10000), (Ranges{{kFirst + 6, 10}}));

  const uint8_t data[16] = {1, 2, 3};
  size_t written = 0;
  ASSERT_TRUE(memory_->WriteFromHost(
      guest + 3 * kPage + 0x100, sizeof(data),
      [&](std::span<uint8_t> buffer, uint64_t offset, size_t* produced) {
        std::memcpy(buffer.data(), data + offset, buffer.size());
        *produced = buffer.size();
        return true;
      },
      &written));
  EXPECT_EQ(written, sizeof(data));
  // Page 3 was GPU-written: the CPU's write replaces it, and the widening stops at page 5.
  EXPECT_EQ(UploadsFor(kBase, 0x10000), (Ranges{{kFirst, 5}}));
  EXPECT_EQ(std::memcmp(shared_->buffer() + kBase, host, 5 * kPage), 0);
  Ranges gpu;
  shared_->CollectGpuWrittenRanges(kBase, 0x10000, gpu);
  EXPECT_EQ(gpu, (Ranges{{kBase + 5 * kPage, kPage}}));
}

}  // namespace
}  // namespace qov::graphics
