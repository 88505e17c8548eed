// The wait exports on real guest threads: single, multiple and signal-and-wait, their timeouts,
// alerts and status codes, and what they report to the freeze logger.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/freeze_logger.h"
#include "sync_fixture.h"
#include "system/xobject.h"

namespace qov::test {
namespace {

namespace freeze = diagnostics::freeze_logger;

class WaitExportsTest : public SyncTest {
 protected:
  // `handles` as a be32 array in guest memory.
  uint32_t Array(std::initializer_list<uint32_t> handles) {
    const uint32_t array = Cells(4 * static_cast<uint32_t>(handles.size()) + 4);
    uint32_t at = array;
    for (uint32_t handle : handles) {
      StoreBE32(at, handle);
      at += 4;
    }
    return array;
  }
  uint32_t WaitMany(uint32_t count, uint32_t array, uint32_t wait_type, uint32_t timeout_cell) {
    return static_cast<uint32_t>(CallExport("__imp__NtWaitForMultipleObjectsEx",
                                            {count, array, wait_type, 1, 0, timeout_cell}));
  }
  // A mutant bound from a guest header, taken once by the calling thread (its owner).
  uint32_t HeaderMutant() {
    const uint32_t header = Cells(16);
    std::memset(Host(header), 0, 16);
    Store8(header, 2);
    EXPECT_EQ(CallExport("__imp__KeWaitForSingleObject", {header, 0, 0, 0, Time(0)}), 0u);
    return LoadBE32(header + 12);
  }
};

TEST_F(WaitExportsTest, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 10000;
  const uint32_t ping = NewEvent(false);
  const uint32_t pong = NewEvent(false);
  std::atomic<int> wrong{0};
  auto player = StartOnGuestThread([&](PPCContext&) {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitHandle(ping) != 0)
        wrong.fetch_add(1);
      CallExport("__imp__NtSetEvent", {pong, 0});
    }
  });
  ASSERT_TRUE(player);
  for (int i = 0; i < kRounds; ++i) {
    CallExport("__imp__NtSetEvent", {ping, 0});
    ASSERT_EQ(WaitHandle(pong), 0u) << i;
  }
  ASSERT_TRUE(WaitForExit(player.get(), 60000));
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WaitExportsTest, TimeoutsPollOrWait) {
  const uint32_t set = NewEvent(true, true);
  const uint32_t unset = NewEvent(true);
  struct Case {
    int64_t timeout;
    uint32_t handle;
    uint32_t status;
  };
  // Zero, a positive (absolute) time and anything shorter than 1 ms poll once.
  const Case cases[] = {{0, set, 0},     {0, unset, 0x102},         {-5000, unset, 0x102},
                        {-5000, set, 0}, {123456789, unset, 0x102}, {-10000, unset, 0x102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitHandle(c.handle, Time(c.timeout)), c.status);
    if (c.timeout == -10000)
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1));
  }
}

TEST_F(WaitExportsTest, WaitAnyAnswersTheSignalledIndexAndTakesOnlyIt) {
  const uint32_t first = NewEvent(false);
  const uint32_t second = NewEvent(false, true);
  EXPECT_EQ(WaitMany(2, Array({first, second}), 1, Time(0)), 1u);
  // Both set: the lowest index is answered and only that auto-reset event is consumed.
  CallExport("__imp__NtSetEvent", {first, 0});
  CallExport("__imp__NtSetEvent", {second, 0});
  EXPECT_EQ(WaitMany(2, Array({first, second}), 1, Time(0)), 0u);
  EXPECT_EQ(Poll(first), 0x102u);
  EXPECT_EQ(Poll(second), 0u);
  // Wait-all takes every object, or none.
  CallExport("__imp__NtSetEvent", {first, 0});
  EXPECT_EQ(WaitMany(2, Array({first, second}), 0, Time(0)), 0x102u);
  EXPECT_EQ(Poll(first), 0u);
  CallExport("__imp__NtSetEvent", {first, 0});
  CallExport("__imp__NtSetEvent", {second, 0});
  EXPECT_EQ(WaitMany(2, Array({first, second}), 0, Time(0)), 0u);
  EXPECT_EQ(Poll(first), 0x102u);
  EXPECT_EQ(Poll(second), 0x102u);
}

TEST_F(WaitExportsTest, MultiWaitRefusals) {
  const uint32_t event = NewEvent(true, true);
  // One element that names nothing: refused before any wait.
  EXPECT_EQ(WaitMany(3, Array({event, 0xF8FFFFFC, event}), 0, 0), 0xC000000Du);
  EXPECT_EQ(WaitMany(3, Array({event, event, 0}), 1, 0), 0xC000000Du);
  // Counts the host wait cannot take fail as it does, before an element is read (the array has
  // only one valid element, so reading more would answer 0xC000000D).
  const uint32_t array = Array({event, 0});
  for (uint32_t count : {0u, 65u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(WaitMany(count, array, 1, Time(0)), 0xC0000001u);
    EXPECT_EQ(WaitMany(count, array, 0, Time(0)), 0x80u);
  }
  // Headers: a timer header binds nothing.
  const uint32_t timer = Cells(16);
  std::memset(Host(timer), 0, 16);
  Store8(timer, 8);
  EXPECT_EQ(
      CallExport("__imp__KeWaitForMultipleObjects", {1, Array({timer}), 1, 0, 0, 0, Time(0), 0}),
      0xC000000Du);
}

TEST_F(WaitExportsTest, AbandonedMutant) {
  const Made mutant = Create("__imp__NtCreateMutant", 0, 0);
  const uint32_t unset = NewEvent(true);
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) { EXPECT_EQ(Poll(mutant.handle), 0u); }));
  EXPECT_EQ(WaitMany(2, Array({unset, mutant.handle}), 1, Time(0)), 0x81u);
}

TEST_F(WaitExportsTest, AHeaderBoundMutantIsSignalledForItsOwner) {
  const uint32_t mutant = HeaderMutant();
  ASSERT_NE(mutant, 0u);
  const uint32_t unset = NewEvent(true);
  EXPECT_EQ(Poll(mutant), 0u);
  // Wait-any: its index at once (the owner takes it again), beside an unsignalled event.
  EXPECT_EQ(WaitMany(2, Array({unset, mutant}), 1, 0), 1u);
  // ... but a signalled object before it is answered first.
  const uint32_t set = NewEvent(true, true);
  EXPECT_EQ(WaitMany(3, Array({set, mutant, unset}), 1, 0), 0u);
  // Wait-all: waits for the others.
  EXPECT_EQ(WaitMany(2, Array({mutant, unset}), 0, Time(0)), 0x102u);
  auto setter = StartOnGuestThread([&](PPCContext&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CallExport("__imp__NtSetEvent", {unset, 0});
  });
  EXPECT_EQ(WaitMany(2, Array({mutant, unset}), 0, 0), 0u);
  ASSERT_TRUE(WaitForExit(setter.get()));
  EXPECT_EQ(WaitMany(1, Array({mutant}), 0, 0), 0u);
}

TEST_F(WaitExportsTest, AWaitOnAThreadEndsWhenItEnds) {
  std::atomic<bool> go{false};
  auto worker = StartOnGuestThread([&](PPCContext&) {
    while (!go.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(worker);
  const uint32_t handle = worker->handle();
  // The thread handle is held by the lookup while the thread runs.
  EXPECT_EQ(Poll(handle), 0x102u);
  uint32_t status = 0;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go = true;
  });
  status = WaitHandle(handle);
  releaser.join();
  EXPECT_EQ(status, 0u);
}

// A start routine that ends at once with exit code 7.
void EndAtOnce(PPCContext& ctx, uint8_t*) {
  ctx.r3.u64 = 7;
}

TEST_F(WaitExportsTest, AThreadsHandleOutlivesTheThreadUntilItIsClosed) {
  const Created created = CreateGuestThread(BindFunction(&EndAtOnce), 0);
  ASSERT_EQ(created.status, 0u);
  ASSERT_TRUE(WaitForExit(created.thread.get()));
  // The wait begins after the end: the thread is signalled for good.
  EXPECT_EQ(WaitHandle(created.handle), 0u);
  // A new object gets a handle of its own, not the ended thread's.
  const uint32_t event = NewEvent(true);
  EXPECT_NE(event, created.handle);
  EXPECT_EQ(Poll(created.handle), 0u);
  EXPECT_EQ(CallExport("__imp__CloseHandle", {created.handle}), 1u);
  // Closing the thread's handle left the event alone.
  EXPECT_EQ(CallExport("__imp__NtSetEvent", {event, 0}), 0u);
  EXPECT_EQ(Poll(event), 0u);
  EXPECT_EQ(WaitHandle(created.handle, Time(0)), 0xC0000008u);
}

TEST_F(WaitExportsTest, ThreadsEndingWhileTheirCreatorMakesObjectsKeepTheirHandles) {
  const uint32_t start = BindFunction(&EndAtOnce);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const Created created = CreateGuestThread(start, 0);
    ASSERT_EQ(created.status, 0u);
    // Made while the thread may be ending: never its handle.
    const uint32_t event = NewEvent(false);
    ASSERT_NE(event, created.handle);
    EXPECT_EQ(WaitHandle(created.handle), 0u);
    EXPECT_EQ(CallExport("__imp__CloseHandle", {created.handle}), 1u);
    EXPECT_EQ(CallExport("__imp__NtSetEvent", {event, 0}), 0u);
    EXPECT_EQ(Poll(event), 0u);
    EXPECT_EQ(CallExport("__imp__CloseHandle", {event}), 1u);
  }
}

// Time-outs as the waits take them: zero, negative (relative) and positive (an absolute guest
// system time) 100-ns values. "Waits" is checked without a clock: the event is set from another
// thread 20 ms into the wait, which then answers 0 instead of timing out.
TEST_F(WaitExportsTest, TimeOutsOfEveryKindPollOrWaitAsTheyShould) {
  const int64_t now = Clock::QueryGuestSystemTime();
  struct Case {
    const char* what;
    int64_t timeout;
    bool waits;
  };
  const Case cases[] = {
      {"zero", 0, false},
      {"-1 (under a millisecond)", -1, false},
      {"-10000 << 32 (2^32 ms)", -(int64_t{10000} << 32), true},
      {"INT64_MIN", INT64_MIN, true},
      {"absolute, 500 ms ahead", now + 5'000'000, true},
      {"absolute, in the past", now - 10'000'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t event = NewEvent(true);
    const uint32_t timeout = Time(c.timeout);
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> status{0xFFFFFFFF};
    auto waiter = StartOnGuestThread([&](PPCContext&) {
      waiting = true;
      status = WaitHandle(event, timeout);
    });
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CallExport("__imp__NtSetEvent", {event, 0});
    ASSERT_TRUE(WaitForExit(waiter.get()));
    EXPECT_EQ(status.load(), c.waits ? 0u : 0x102u);
  }
  // An absolute time 50 ms ahead ends the wait there.
  const uint32_t unset = NewEvent(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitHandle(unset, Time(Clock::QueryGuestSystemTime() + 500'000)), 0x102u);
  if (kTimingChecks)
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
}

TEST_F(WaitExportsTest, AWaitAllNamingOneObjectTwiceIsRefused) {
  const uint32_t automatic = NewEvent(false, true);
  const uint32_t manual = NewEvent(true, true);
  const uint32_t other = NewEvent(true, true);
  EXPECT_EQ(WaitMany(2, Array({automatic, automatic}), 0, Time(0)), 0xC000000Du);
  EXPECT_EQ(WaitMany(3, Array({manual, other, manual}), 0, Time(0)), 0xC000000Du);
  // Nothing was taken; wait-any may name an object twice.
  EXPECT_EQ(WaitMany(2, Array({automatic, automatic}), 1, Time(0)), 0u);
  EXPECT_EQ(Poll(automatic), 0x102u);
  // Through headers too.
  const uint32_t header = Cells(16);
  std::memset(Host(header), 0, 16);
  Store8(header, 1);
  StoreBE32(header + 4, 1);
  const uint32_t headers = Array({header, header});
  EXPECT_EQ(CallExport("__imp__KeWaitForMultipleObjects", {2, headers, 0, 0, 0, 0, Time(0), 0}),
            0xC000000Du);
  EXPECT_EQ(CallExport("__imp__KeWaitForSingleObject", {header, 0, 0, 0, Time(0)}), 0u);
}

// An alertable wait or delay with a user APC already queued runs it and answers 0xC0 at once,
// without waiting, as the console's kernel family does.
TEST_F(WaitExportsTest, AnAlertableDelayWithAnApcPendingAnswersAtOnce) {
  static std::atomic<int> s_runs;
  s_runs = 0;
  const uint32_t routine = BindFunction([](PPCContext&, uint8_t*) { s_runs.fetch_add(1); });
  CallExport("__imp__NtQueueApcThread", {0xFFFFFFFE, routine, 0, 0, 0});
  const uint32_t ten_seconds = Time(-100'000'000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 1, ten_seconds}), 0xC0u);
  EXPECT_EQ(s_runs.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // With nothing pending any more, an alertable delay of 0 answers 0.
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 1, Time(0)}), 0u);
}

TEST_F(WaitExportsTest, AnAlertableWaitEndsWithTheQueuedApc) {
  static std::atomic<int> s_runs;
  s_runs = 0;
  const uint32_t routine = BindFunction([](PPCContext&, uint8_t*) { s_runs.fetch_add(1); });
  const uint32_t unset = NewEvent(true);
  std::atomic<uint32_t> alertable_status{0}, plain_status{0xFFFFFFFF};
  std::atomic<int> runs_at_return{-1};
  std::atomic<bool> waiting{false};
  auto waiter = StartOnGuestThread([&](PPCContext&) {
    waiting = true;
    alertable_status = WaitHandle(unset, 0, 1);
    runs_at_return = s_runs.load();
    plain_status = WaitHandle(unset, 0, 0);
  });
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CallExport("__imp__NtQueueApcThread", {waiter->handle(), routine, 0, 0, 0});
  ASSERT_TRUE(Eventually([&] { return runs_at_return.load() >= 0; }));
  EXPECT_EQ(alertable_status.load(), 0xC0u);
  EXPECT_EQ(runs_at_return.load(), 1);
  // Not alertable: a second APC is not run and the wait goes on until the event is set.
  CallExport("__imp__NtQueueApcThread", {waiter->handle(), routine, 0, 0, 0});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(plain_status.load(), 0xFFFFFFFFu);
  CallExport("__imp__NtSetEvent", {unset, 0});
  ASSERT_TRUE(WaitForExit(waiter.get()));
  EXPECT_EQ(plain_status.load(), 0u);
  EXPECT_EQ(s_runs.load(), 1);
}

TEST_F(WaitExportsTest, SignalAndWaitWakesAParkedWorker) {
  const uint32_t release = NewEvent(false);
  std::atomic<bool> parked{false};
  auto worker = StartOnGuestThread([&](PPCContext&) {
    parked = true;
    EXPECT_EQ(WaitHandle(release), 0u);
  });
  ASSERT_TRUE(Eventually([&] { return parked.load(); }));
  const uint32_t handle = worker->handle();
  EXPECT_EQ(CallExport("__imp__NtSignalAndWaitForSingleObjectEx", {release, handle, 0, 0, 0}), 0u);
  EXPECT_EQ(CallExport("__imp__NtSignalAndWaitForSingleObjectEx", {release, 0xF8FFFFFC, 0, 0, 0}),
            0xC0000008u);
  // A side without a host wait handle (a timer of a type with no host timer) is a host failure.
  const Made timer = Create("__imp__NtCreateTimer", 0, 2);
  EXPECT_EQ(
      CallExport("__imp__NtSignalAndWaitForSingleObjectEx", {timer.handle, release, 0, 0, Time(0)}),
      0x80u);
}

// ---- The freeze logger's records
// -----------------------------------------------------------------

// One entry as the hook sees it: the ring's payload and the guest LR of a wait-begin.
struct SyncRecord : freeze::SyncEvent {
  uint64_t guest_lr;
};

std::mutex g_records_mutex;
std::vector<SyncRecord> g_records;

void Record(const freeze::SyncEvent& event, uint64_t guest_lr) {
  std::lock_guard lock(g_records_mutex);
  g_records.push_back({event, guest_lr});
}

class FreezeRecordsTest : public WaitExportsTest {
 protected:
  void SetUp() override {
    WaitExportsTest::SetUp();
    g_records.clear();
    freeze::testing::SetSyncEventHook(&Record);
    freeze::testing::SetEnabled(true);
  }
  void TearDown() override {
    freeze::testing::SetEnabled(false);
    freeze::testing::SetSyncEventHook(nullptr);
    WaitExportsTest::TearDown();
  }
  std::vector<SyncRecord> Taken() {
    std::lock_guard lock(g_records_mutex);
    return std::exchange(g_records, {});
  }
};

TEST_F(FreezeRecordsTest, KindsAndWaitRecords) {
  const Made event = Create("__imp__NtCreateEvent", Attributes("frozen"), 0, 0);
  CallExport("__imp__NtSetEvent", {event.handle, 0});
  CallExport("__imp__NtClearEvent", {event.handle});
  CallExport("__imp__NtPulseEvent", {event.handle, 0});
  const Made semaphore = Create("__imp__NtCreateSemaphore", 0, 0, 4);
  CallExport("__imp__NtReleaseSemaphore", {semaphore.handle, 1, 0});
  std::vector<SyncRecord> records = Taken();
  ASSERT_EQ(records.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i].kind, i + 1);
    EXPECT_EQ(records[i].handle, i < 4 ? event.handle : semaphore.handle);
    EXPECT_EQ(records[i].type, i < 4 ? 2u : 8u);
    EXPECT_NE(records[i].host_thread_id, 0u);
  }
  EXPECT_STREQ(records[0].name, "frozen");
  // A release refused at the limit (1 + 4 > 4) released nothing and is not recorded as one.
  EXPECT_EQ(CallExport("__imp__NtReleaseSemaphore", {semaphore.handle, 4, 0}), 0xC000012Bu);
  EXPECT_TRUE(Taken().empty());

  // Waits: begin with the handle, type, name and the caller's LR; end with the handle.
  WaitHandle(semaphore.handle, Time(0));
  const uint32_t other = NewEvent(true, true);
  Taken();
  WaitMany(2, Array({other, semaphore.handle}), 1, Time(0));
  records = Taken();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, freeze::kSyncWaitBegin);
  EXPECT_EQ(records[0].handle, other);
  EXPECT_EQ(records[0].guest_lr, kCallerLr);
  EXPECT_EQ(records[1].kind, freeze::kSyncWaitEnd);
  EXPECT_EQ(records[1].handle, other);

  // Signal-and-wait: kind 2 for the signal half, then the wait records of the other handle.
  CallExport("__imp__NtSignalAndWaitForSingleObjectEx", {event.handle, other, 0, 0, Time(0)});
  records = Taken();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, 2u);
  EXPECT_EQ(records[0].handle, event.handle);
  EXPECT_EQ(records[1].handle, other);
  EXPECT_EQ(records[2].kind, freeze::kSyncWaitEnd);

  // A header that binds nothing: no wait records.
  const uint32_t timer = Cells(16);
  std::memset(Host(timer), 0, 16);
  Store8(timer, 8);
  EXPECT_EQ(CallExport("__imp__KeWaitForSingleObject", {timer, 0, 0, 0, 0}), 0x80u);
  EXPECT_TRUE(Taken().empty());
}

TEST_F(WaitExportsTest, NothingIsRecordedWhileTheFreezeLoggerIsOff) {
  g_records.clear();
  freeze::testing::SetSyncEventHook(&Record);
  const uint64_t before = freeze::GetSyncEventsWritten();
  const uint32_t event = NewEvent(true, true);
  CallExport("__imp__NtSetEvent", {event, 0});
  Poll(event);
  freeze::testing::SetSyncEventHook(nullptr);
  EXPECT_TRUE(g_records.empty());
  EXPECT_EQ(freeze::GetSyncEventsWritten(), before);
}

}  // namespace
}  // namespace qov::test
