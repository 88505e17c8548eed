// The GPU's view of guest memory against guest threads: translated stores fault into the write
// watches while the test thread plays the GPU command thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cpu_shared_memory.h"
#include "graphics/shared_memory.h"
#include "kernel_harness.h"
#include "sample_title.h"
#include "system/memory.h"

namespace qov::graphics {
namespace {

using test::CpuSharedMemory;
using Range = SharedMemory::Range;
using Ranges = std::vector<Range>;

constexpr uint32_t kPage = 0x1000;

class SharedMemoryGuestTest : public qov::test::KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    if (HasFatalFailure())
      return;
    shared_ = std::make_unique<CpuSharedMemory>(*memory());
    ASSERT_EQ(shared_->page_size_log2(), 12u);
  }
  void TearDown() override {
    shared_.reset();
    KernelHarness::TearDown();
  }

  // Read-write physical memory from the 0xA0000000 window, aligned to 64 pages (the widening's
  // block); its guest address, and its physical address in `physical`.
  uint32_t AllocPhysical(uint32_t size, uint32_t* physical) {
    const uint32_t address = test::AllocPhysical(*memory(), size, physical);
    EXPECT_NE(address, 0u);
    return address;
  }
  std::unique_ptr<CpuSharedMemory> shared_;
};

// A translated store on a guest thread into a resident page: the write watch invalidates the page
// and the next residency call uploads exactly it (its neighbours are GPU-written, which stops
// the widening), with the stored word.
TEST_F(SharedMemoryGuestTest, SampleStoreInvalidatesThroughTheWatch) {
  uint32_t physical = 0;
  const uint32_t guest = AllocPhysical(0x10000, &physical);
  const uint32_t first = physical / kPage;
  EXPECT_TRUE(shared_->MakeRangeResident(physical, 0x10000));
  EXPECT_EQ(shared_->TakeUploads(), (Ranges{{first, 16}}));
  shared_->MarkRangeWrittenByGpu(physical + 3 * kPage, kPage);
  shared_->MarkRangeWrittenByGpu(physical + 5 * kPage, kPage);

  // The sample title's store-word function on a guest thread.
  auto store_word = [this](uint32_t address, uint32_t value) {
    return RunOnGuestThread([base = memory()->virtual_membase(), address, value](PPCContext& ctx) {
      ctx.r3.u64 = address;
      ctx.r4.u64 = value;
      sample::sub_82250600(ctx, base);
    });
  };
  ASSERT_TRUE(store_word(guest + 4 * kPage + 0x10, 0x12345678));
  EXPECT_TRUE(shared_->MakeRangeResident(physical, 0x10000));
  EXPECT_EQ(shared_->TakeUploads(), (Ranges{{first + 4, 1}}));
  const uint8_t stored[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(std::memcmp(shared_->buffer() + physical + 4 * kPage + 0x10, stored, 4), 0);

  // The page is watched again: a second store is seen too.
  ASSERT_TRUE(store_word(guest + 4 * kPage + 0x14, 0x9ABCDEF0));
  EXPECT_TRUE(shared_->MakeRangeResident(physical, 0x10000));
  EXPECT_EQ(shared_->TakeUploads(), (Ranges{{first + 4, 1}}));
}

// Four guest threads store at random into a region while the test thread, as the GPU command
// thread, makes ranges resident, writes "resolves" (a marker pattern in the host buffer) and
// refreshes. Every store and every marking draws a number from one counter: the store after
// drawing, the marking once the pages are re-armed. So a page whose last store drew a later
// number than its last marking was stored into while watched and must be invalid at the end.
// After a last residency pass the host buffer equals guest memory on every page except those
// still GPU-written, which hold the marker.
struct Race {
  static constexpr uint32_t kPages = 256;
  static constexpr uint32_t kWriters = 4;
  uint32_t guest = 0;
  std::atomic<bool> stop{false};
  // After the GPU side's end the writers store only into even pages: the odd ones keep what a
  // lost store would have left behind, the even ones must all be invalid.
  std::atomic<bool> even_pages_only{false};
  std::atomic<uint64_t> counter{0};
  std::atomic<uint64_t> last_store[kPages] = {};
  std::atomic<uint64_t> stores{0};
  // The test thread's side: the number of each page's last marking, and fired range watches.
  uint64_t last_mark[kPages] = {};
  std::atomic<uint32_t> watches_fired{0};
};
Race* g_race = nullptr;

void RaceWriter(PPCContext& ctx, uint8_t* base) {
  Race& race = *g_race;
  const uint32_t index = ctx.r3.u32;
  std::minstd_rand random(index + 1);
  while (!race.stop.load(std::memory_order_relaxed)) {
    uint32_t page = random() % Race::kPages;
    if (race.even_pages_only.load(std::memory_order_relaxed))
      page &= ~1u;
    const uint64_t number = race.counter.fetch_add(1) + 1;
    uint64_t seen = race.last_store[page].load();
    while (seen < number && !race.last_store[page].compare_exchange_weak(seen, number)) {
    }
    // Each writer has a word of its own in every page.
    ctx.r3.u64 = race.guest + page * kPage + index * 4;
    ctx.r4.u64 = static_cast<uint32_t>(number);
    sample::sub_82250600(ctx, base);
    race.stores.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
  }
  ctx.r3.u64 = 0;
}

TEST_F(SharedMemoryGuestTest, GuestWritersRaceTheGpuThread) {
  constexpr uint32_t kMarker = 0xC3;
  auto race = std::make_unique<Race>();
  g_race = race.get();
  uint32_t physical = 0;
  race->guest = AllocPhysical(Race::kPages * kPage, &physical);
  const uint32_t first = physical / kPage;
  auto mark = [&race, first](uint32_t page, uint32_t count) {
    for (uint32_t p = page; p < page + count; ++p) {
      if (p >= first && p < first + Race::kPages)
        race->last_mark[p - first] = race->counter.fetch_add(1) + 1;
    }
  };
  shared_->on_marked = mark;
  auto count_watch = [](GlobalCriticalRegion::Lock&, void* context, void*, uint64_t, bool) {
    static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1, std::memory_order_relaxed);
  };

  const uint32_t writer = BindFunction(&RaceWriter);
  std::vector<system::object_ref<system::XThread>> threads;
  // On every way out: the writers stop before the race goes, the view before the test's state.
  struct Stop {
    std::unique_ptr<CpuSharedMemory>* shared;
    Race* race;
    std::vector<system::object_ref<system::XThread>>* threads;
    ~Stop() {
      race->stop.store(true);
      for (auto& thread : *threads)
        EXPECT_TRUE(WaitForExit(thread.get()));
      threads->clear();
      shared->reset();
      g_race = nullptr;
    }
  } stop{&shared_, race.get(), &threads};
  for (uint32_t i = 0; i < Race::kWriters; ++i) {
    threads.push_back(CreateThread(writer, i));
    ASSERT_TRUE(threads.back());
  }

  // The writers share the machine with whatever else runs: the GPU side goes on until they have
  // stored a few thousand times during it, and they go on for a while after it.
  ASSERT_TRUE(Eventually([&] { return race->stores.load() > 0; }));
  const uint64_t stores_before = race->stores.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::minstd_rand random(7);
  for (int step = 0; step < 3000 || (race->stores.load() < stores_before + 3000 &&
                                     std::chrono::steady_clock::now() < deadline);
       ++step) {
    const uint32_t page = random() % Race::kPages;
    const uint32_t count = 1 + random() % std::min<uint32_t>(40, Race::kPages - page);
    switch (random() % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        ASSERT_TRUE(shared_->MakeRangeResident(physical + page * kPage, count * kPage));
        break;
      case 4:
      case 5: {
        const uint32_t run = std::min(count, 3u);
        std::memset(shared_->buffer() + physical + page * kPage, kMarker, run * kPage);
        shared_->MarkRangeWrittenByGpu(physical + page * kPage, run * kPage);
        mark(first + page, run);
        break;
      }
      case 6:
        shared_->RefreshValidPagesFromGpuWritten();
        break;
      case 7:
        shared_->WatchMemoryRange(physical + page * kPage, count * kPage, count_watch,
                                  &race->watches_fired, nullptr, 0);
        break;
    }
  }
  race->even_pages_only.store(true);
  const uint64_t stores_after = race->stores.load();
  Eventually([&] { return race->stores.load() >= stores_after + 1000; });
  race->stop.store(true);
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_GT(race->stores.load(), 0u);
  EXPECT_GT(race->watches_fired.load(), 0u);

  // The last pass: what it uploads must include every page stored into after its last marking.
  shared_->on_marked = nullptr;
  shared_->uploads.clear();
  ASSERT_TRUE(shared_->MakeRangeResident(physical, Race::kPages * kPage));
  std::vector<bool> uploaded(Race::kPages, false);
  for (const auto& [page, count] : shared_->uploads) {
    for (uint32_t p = page; p < page + count; ++p)
      uploaded[p - first] = true;
  }
  Ranges written;
  shared_->CollectGpuWrittenRanges(physical, Race::kPages * kPage, written);
  std::vector<bool> gpu_written(Race::kPages, false);
  for (const auto& [address, length] : written) {
    for (uint32_t a = address; a < address + length; a += kPage)
      gpu_written[a / kPage - first] = true;
  }
  std::vector<uint8_t> marker(kPage, kMarker);
  const uint8_t* guest_bytes = memory()->PhysicalToHost(physical);
  const uint8_t* host_bytes = shared_->buffer() + physical;
  for (uint32_t p = 0; p < Race::kPages; ++p) {
    SCOPED_TRACE(testing::Message() << "page " << p);
    if (race->last_store[p].load() > race->last_mark[p]) {
      EXPECT_TRUE(uploaded[p]) << "stored into after its last marking, yet valid";
      EXPECT_FALSE(gpu_written[p]);
    }
    const uint8_t* expected = gpu_written[p] ? marker.data() : guest_bytes + p * kPage;
    EXPECT_EQ(std::memcmp(host_bytes + p * kPage, expected, kPage), 0)
        << (gpu_written[p] ? "GPU-written page lost its marker" : "host copy differs");
  }
}

}  // namespace
}  // namespace qov::graphics
