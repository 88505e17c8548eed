// The runtime's acquisition of the global critical region and its contention accounting.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/fresh_process.h"
#include "core/rate_census.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "sample_title.h"

namespace qov {
namespace {

// This thread's wait entry for the region (lock id 0): {count, total ns}.
std::pair<uint64_t, uint64_t> RegionWaitsOfThisThread() {
  const uint64_t tid = static_cast<uint64_t>(gettid());
  for (const auto& entry : diagnostics::rate_census::SnapshotLockWaits()) {
    if (entry.thread_id == tid && entry.lock_id == 0)
      return {entry.count, entry.total_ns};
  }
  return {0, 0};
}

// Holds the region on another thread until released.
class OtherHolder {
 public:
  OtherHolder() {
    thread_ = std::thread([this] {
      auto lock = GlobalCriticalRegion::Acquire();
      held_ = true;
      while (!release_)
        std::this_thread::yield();
    });
    while (!held_)
      std::this_thread::yield();
  }
  // Releases the region once another thread waits for it (or after 30 s, when none comes), so
  // that the waiter's acquisition really waits however slowly it arrives.
  void ReleaseOnceWaitedFor() {
    releaser_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!GlobalCriticalRegion::Mutex().contended() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      release_ = true;
    });
  }
  ~OtherHolder() {
    release_ = true;
    thread_.join();
    if (releaser_.joinable())
      releaser_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_, releaser_;
};

TEST(GlobalCriticalRegionTest, LocksAreMovableAndRecursive) {
  GlobalCriticalRegion::Lock outer = GlobalCriticalRegion::Acquire();
  GlobalCriticalRegion::Lock inner = GlobalCriticalRegion::AcquireProfiled();
  auto release_in_callee = [](GlobalCriticalRegion::Lock lock) { EXPECT_TRUE(lock.owns_lock()); };
  release_in_callee(std::move(inner));
  EXPECT_FALSE(inner.owns_lock());
  EXPECT_TRUE(outer.owns_lock());
  outer.unlock();
  std::thread other([] {
    EXPECT_TRUE(GlobalCriticalRegion::Mutex().try_lock());
    GlobalCriticalRegion::Mutex().unlock();
  });
  other.join();
}

TEST(GlobalCriticalRegionTest, ProfiledAcquisitionRecordsOnlyWaits) {
  const auto before = RegionWaitsOfThisThread();
  { auto lock = GlobalCriticalRegion::AcquireProfiled(); }  // free: no record
  EXPECT_EQ(RegionWaitsOfThisThread(), before);
  {
    OtherHolder holder;
    holder.ReleaseOnceWaitedFor();
    auto lock = GlobalCriticalRegion::AcquireProfiled();
    EXPECT_TRUE(lock.owns_lock());
  }
  const auto after = RegionWaitsOfThisThread();
  EXPECT_EQ(after.first, before.first + 1);
  EXPECT_GT(after.second, before.second);
}

TEST(GlobalCriticalRegionTest, AcquireIsProfiledOnceTheCensusStarts) {
  // The census starts once per process and its switch is read then: a fresh process. Its sampler
  // empties the lock-wait table every second, so it is stopped before the waits are counted;
  // profiling stays on after the stop.
  qov::testing::ExpectInFreshProcess([] {
    qov::testing::ChildChecks checks;
    setenv("BRENMOOR_RATE_CENSUS", "1", 1);
    diagnostics::rate_census::Start(1, 60.0);
    diagnostics::rate_census::Stop();
    checks.Check((GlobalCriticalRegion::ProfilingEnabled.load() & 1) == 1, "profiling on");
    const auto before = RegionWaitsOfThisThread();
    {
      OtherHolder holder;
      holder.ReleaseOnceWaitedFor();
      auto lock = GlobalCriticalRegion::Acquire();
    }
    checks.Check(RegionWaitsOfThisThread().first == before.first + 1, "the wait recorded");
    return checks.failures();
  });
}

TEST(GlobalCriticalRegionTest, OwnerIsTrackedAcrossThreadsAndRecursion) {
  RegionMutex& region = GlobalCriticalRegion::Mutex();
  EXPECT_EQ(region.owner(), 0);
  region.lock();
  region.lock();
  EXPECT_EQ(region.owner(), int32_t(gettid()));
  std::thread other([&] {
    EXPECT_FALSE(region.try_lock());
    EXPECT_FALSE(region.HeldByCurrentThread());
  });
  other.join();
  region.unlock();
  EXPECT_TRUE(region.HeldByCurrentThread());
  region.unlock();
  EXPECT_EQ(region.owner(), 0);
}

TEST(GlobalCriticalRegionTest, NoSuspensionInsideTheGuestCriticalRegion) {
  // Translated code enters and leaves the region around interrupt-disabled sections; a thread
  // suspended in there would block every other user of the region. The suspension waits for
  // the leave.
  std::atomic<bool> inside{false}, leaving{false}, stop{false};
  std::atomic<uint64_t> counter{0};
  auto target = thread::Thread::Create({}, [&] {
    PPCContext ctx{};
    sample::EnterCritical(ctx, 0);
    sample::EnterCritical(ctx, 0);  // nested
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sample::LeaveCritical(ctx, 0x8000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    leaving = true;
    sample::LeaveCritical(ctx, 0x8000);
    while (!stop.load()) {
      counter++;
      thread::Yield();
    }
  });
  while (!inside.load())
    std::this_thread::yield();
  EXPECT_TRUE(target->Suspend());
  EXPECT_TRUE(leaving.load());
  // Parked after the leave, not inside: the region is free.
  EXPECT_TRUE(GlobalCriticalRegion::Mutex().try_lock());
  GlobalCriticalRegion::Mutex().unlock();
  uint64_t frozen = counter.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counter.load(), frozen);
  EXPECT_TRUE(target->Resume());
  stop = true;
  EXPECT_EQ(thread::Wait(target.get(), false, 20000), thread::WaitResult::kSuccess);
}

}  // namespace
}  // namespace qov
