// Spin locks, the IRQL, critical regions, APCs and DPCs through the exports, on real guest
// threads.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/threading.h"
#include "system/guest_apc.h"
#include "system/kernel_state.h"
#include "threading_fixture.h"

namespace qov::test {
namespace {

using system::XThread;

// Reads and sets the IRQL byte directly in the test thread's control region, so a test can pick a
// starting level without going through the exports it is checking.
class SyncExportsTest : public ThreadingTest {
 protected:
  uint8_t Irql() const { return Host(test_thread()->pcr_ptr())[XThread::kPcrIrqlOffset]; }
  void SetIrql(uint8_t irql) { Host(test_thread()->pcr_ptr())[XThread::kPcrIrqlOffset] = irql; }
};

// ---- Spin locks and the IRQL -------------------------------------------------------------------

TEST_F(SyncExportsTest, ContendedLockKeepsTheCounterExact) {
  constexpr int kThreads = 4;
  constexpr uint32_t kIncrements = 100'000;
  // Two guest words: the lock at offset 0 and the counter it guards at offset 4.
  const uint32_t lock = Cells(8);
  StoreBE32(lock, 0);
  StoreBE32(lock + 4, 0);  // the counter, guarded by the lock
  uint32_t* const word = reinterpret_cast<uint32_t*>(Host(lock));
  std::atomic<bool> go{false};
  // The guest threads only count mismatches here; the expectation itself is checked on the test
  // thread once they have exited.
  std::atomic<int> wrong_owner{0};
  std::vector<system::object_ref<XThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(StartOnGuestThread([&](PPCContext& ctx) {
      const GuestExport acquire("__imp__KfAcquireSpinLock");
      const GuestExport release("__imp__KfReleaseSpinLock");
      // r13 holds the address of the running thread's control region, which is the value a held
      // lock word is expected to contain.
      const uint32_t pcr = ctx.r13.u32;
      // Each thread waits here until all four exist. Otherwise the first could finish its loop
      // before the last one starts, and the lock would see little contention.
      while (!go.load())
        thread::Yield();
      for (uint32_t i = 0; i < kIncrements; ++i) {
        const uint64_t irql = acquire({lock});
        // Held: the word names this thread's control region, big-endian (read atomically: the
        // other threads' attempts touch the word meanwhile).
        if (__builtin_bswap32(__atomic_load_n(word, __ATOMIC_RELAXED)) != pcr)
          wrong_owner.fetch_add(1);
        // This load, add and store is not atomic. Two threads inside the lock at once could both
        // read 7 and both write 8, losing an increment, and the final total would fall short of 4
        // * 100,000 = 400,000.
        StoreBE32(lock + 4, LoadBE32(lock + 4) + 1);
        // The level the acquire answered goes back to the release, so each round leaves the thread
        // at the IRQL it started with.
        release({lock, irql});
      }
    }));
    ASSERT_TRUE(threads.back());
  }
  go = true;
  for (auto& thread : threads)
    ASSERT_TRUE(WaitForExit(thread.get(), 120000));
  // Every thread has exited by now, so the counter and the lock word can be read without holding
  // the lock.
  EXPECT_EQ(LoadBE32(lock + 4), kThreads * kIncrements);
  EXPECT_EQ(wrong_owner.load(), 0);
  EXPECT_EQ(LoadBE32(lock), 0u);
}

TEST_F(SyncExportsTest, AcquireRaisesTheIrqlAndReleaseRestoresOnlyLowLevels) {
  struct Case {
    uint8_t irql;       // before the acquire
    uint32_t previous;  // handed to the release
    uint8_t after;      // after the release
  };
  // The acquire raises to 2 and answers the old level; the release writes the previous level
  // back only when it is 0 or 1 (the release's r4 counts by its low byte).
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 2, 2}, {5, 5, 2}, {0, 0x101, 1}};
  const uint32_t lock = Cells(4);
  StoreBE32(lock, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.irql) << " " << int(c.previous));
    // The starting level is set directly for each row, because a row may leave the IRQL at 2. For
    // {5, 5, 2} the acquire lowers 5 to 2 and answers 5; the release ignores 5, so 2 stays. For
    // {0, 0x101, 1} the low byte of 0x101 is 1, which is written back.
    SetIrql(c.irql);
    EXPECT_EQ(CallExport("__imp__KfAcquireSpinLock", {lock}), c.irql);
    EXPECT_EQ(Irql(), 2);
    EXPECT_EQ(LoadBE32(lock), test_thread()->pcr_ptr());
    CallExport("__imp__KfReleaseSpinLock", {lock, c.previous});
    EXPECT_EQ(Irql(), c.after);
    EXPECT_EQ(LoadBE32(lock), 0u);
  }
}

// These forms neither raise nor restore the IRQL, so the test sets a level before the calls and
// expects the same level after them. The lock word still names the holder's control region, as
// with the Kf forms.
TEST_F(SyncExportsTest, RaisedIrqlFormsLeaveTheIrqlAlone) {
  const uint32_t lock = Cells(4);
  StoreBE32(lock, 0);
  SetIrql(0);
  EXPECT_EQ(CallExport("__imp__KeAcquireSpinLockAtRaisedIrql", {lock}), lock);  // r3 unchanged
  EXPECT_EQ(LoadBE32(lock), test_thread()->pcr_ptr());
  EXPECT_EQ(Irql(), 0);
  // One attempt on a held lock: 0 at once, the word as it was.
  EXPECT_EQ(CallExport("__imp__KeTryToAcquireSpinLockAtRaisedIrql", {lock}), 0u);
  EXPECT_EQ(LoadBE32(lock), test_thread()->pcr_ptr());
  // Another thread frees it: nobody checks the owner.
  ASSERT_TRUE(RunOnGuestThread(
      [&](PPCContext&) { CallExport("__imp__KeReleaseSpinLockFromRaisedIrql", {lock}); }));
  EXPECT_EQ(LoadBE32(lock), 0u);
  // The lock is free again, so the single attempt takes it and answers 1.
  EXPECT_EQ(CallExport("__imp__KeTryToAcquireSpinLockAtRaisedIrql", {lock}), 1u);
  EXPECT_EQ(LoadBE32(lock), test_thread()->pcr_ptr());
  // Level 1 differs both from the 0 used at the acquire and from the 2 of a normal acquire, so a
  // release that wrote either of them would show up below.
  SetIrql(1);
  CallExport("__imp__KeReleaseSpinLockFromRaisedIrql", {lock});
  EXPECT_EQ(LoadBE32(lock), 0u);
  EXPECT_EQ(Irql(), 1);

  // The IRQL exports store the low byte whatever the old level.
  SetIrql(2);
  // 0x301 is cut to its low byte, 1. The level therefore drops from 2 to 1 although the export is
  // called a raise, and the answer is the old level, 2.
  EXPECT_EQ(CallExport("__imp__KfRaiseIrql", {0x301}), 2u);
  EXPECT_EQ(Irql(), 1);
  EXPECT_EQ(CallExport("__imp__KeRaiseIrqlToDpcLevel"), 1u);
  EXPECT_EQ(Irql(), 2);
  // The reverse case: the lowering export accepts 5 while the level is 2. It produces no result of
  // its own, so r3 still holds the argument.
  EXPECT_EQ(CallExport("__imp__KfLowerIrql", {5}), 5u);  // r3 unchanged
  EXPECT_EQ(Irql(), 5);
  SetIrql(0);

  // A lock export given no lock refuses instead of touching guest address 0.
  EXPECT_EQ(CallExport("__imp__KfAcquireSpinLock", {0}), 0u);
  EXPECT_TRUE(log().Has("[KfAcquireSpinLock] no spin lock given"));
}

// ---- APCs ------------------------------------------------------------------------------------

std::atomic<int> g_apc_runs{0};
std::atomic<uint32_t> g_apc_args[3];
std::atomic<XThread*> g_apc_thread{nullptr};
// A guest routine is a plain function without captures, so it reports through globals. The run
// count is raised last: whoever sees the new count also sees the arguments and the thread stored
// before it.
void ApcRoutine(PPCContext& ctx, uint8_t*) {
  g_apc_args[0] = ctx.r3.u32;
  g_apc_args[1] = ctx.r4.u32;
  g_apc_args[2] = ctx.r5.u32;
  g_apc_thread = XThread::GetCurrentThread();
  g_apc_runs.fetch_add(1);
}

// The globals that ApcRoutine writes outlive a test, so they are reset before each one; a count of
// 1 then means one run within this test.
class ApcExportsTest : public SyncExportsTest {
 protected:
  void SetUp() override {
    SyncExportsTest::SetUp();
    g_apc_runs = 0;
    for (auto& arg : g_apc_args)
      arg = 0;
    g_apc_thread = nullptr;
  }
  // The records on the thread's kernel-mode list, first to last.
  std::vector<uint32_t> KernelList(const XThread* thread) const {
    std::vector<uint32_t> records;
    const uint32_t head = thread->guest_object() + XThread::kKernelApcListOffset;
    // The list is a ring through the thread's head, so an empty list is a head that points at
    // itself. Links point at the entry inside a record, not at its start, hence the subtraction.
    // The limit of 16 ends the walk if a damaged ring never returns to the head.
    for (uint32_t at = LoadBE32(head); at != head && records.size() < 16; at = LoadBE32(at))
      records.push_back(at - system::apc::kListEntryOffset);
    return records;
  }
};

TEST_F(ApcExportsTest, InitializeFillsTheRecordAndLeavesLinksAndArguments) {
  const uint32_t apc = Cells(40);
  const uint32_t thread = test_thread()->guest_object();
  const uint8_t t0 = thread >> 24, t1 = thread >> 16, t2 = thread >> 8, t3 = thread;
  // A special APC (no normal routine): mode and context are 0 whatever was passed.
  CallExport("__imp__KeInitializeApc", {apc, thread, 0x82001000, 0x82001004, 0, 1, 0x12345678});
  // 0xAA marks bytes the export must leave alone: the links at 8 to 15 and the two arguments at 32
  // to 39. The thread is at 4, the two routines passed are at 16 and 20, the normal routine at 24
  // and the context at 28. Mode 1 and context 0x12345678 were passed, yet byte 2 and the context
  // word are 0.
  const uint8_t special[40] = {18,   0,    0,    0,    t0,   t1,   t2,   t3,   0xAA, 0xAA,
                               0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0x00, 0x10, 0x00,
                               0x82, 0x00, 0x10, 0x04, 0,    0,    0,    0,    0,    0,
                               0,    0,    0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(std::memcmp(Host(apc), special, 40), 0);
  // With a normal routine: the mode's low byte and the context.
  CallExport("__imp__KeInitializeApc", {apc, thread, 0, 0, 0x82001008, 0x101, 0x12345678});
  // The mode 0x101 is stored as its low byte, 1. Byte 3, the queued flag, stays 0.
  EXPECT_EQ(Host(apc)[2], 1);
  EXPECT_EQ(Host(apc)[3], 0);
  EXPECT_EQ(LoadBE32(apc + 24), 0x82001008u);
  EXPECT_EQ(LoadBE32(apc + 28), 0x12345678u);
  EXPECT_EQ(LoadBE32(apc + 8), kFill);
  EXPECT_EQ(LoadBE32(apc + 32), kFill);
}

TEST_F(ApcExportsTest, InsertOnceRemoveOnce) {
  const uint32_t apc = Cells(40);
  const uint32_t thread = test_thread()->guest_object();
  CallExport("__imp__KeInitializeApc", {apc, thread, 0x82001000, 0, 0, 0, 0});
  EXPECT_EQ(CallExport("__imp__KeInsertQueueApc", {apc, 1, 2, 0}), 1u);
  EXPECT_EQ(CallExport("__imp__KeInsertQueueApc", {apc, 3, 4, 0}), 0u);
  EXPECT_EQ(LoadBE32(apc + 32), 1u);  // the second call's arguments are not stored
  EXPECT_EQ(LoadBE32(apc + 36), 2u);
  // Byte 3 is 1 while the record is on a list and goes back to 0 on removal.
  EXPECT_EQ(Host(apc)[3], 1);
  EXPECT_EQ(KernelList(test_thread()), std::vector<uint32_t>{apc});
  EXPECT_EQ(CallExport("__imp__KeRemoveQueueApc", {apc}), 1u);
  EXPECT_EQ(Host(apc)[3], 0);
  EXPECT_TRUE(KernelList(test_thread()).empty());
  // Idle now: nothing to remove, and the thread's lock is free again.
  EXPECT_EQ(CallExport("__imp__KeRemoveQueueApc", {apc}), 0u);
  EXPECT_EQ(LoadBE32(thread + XThread::kApcLockOffset), 0u);
  EXPECT_EQ(Irql(), 0);

  // No thread, or a thread that accepts no APCs: not queued, nothing stored.
  const uint32_t orphan = Cells(40);
  CallExport("__imp__KeInitializeApc", {orphan, 0, 0x82001000, 0, 0, 0, 0});
  EXPECT_EQ(CallExport("__imp__KeInsertQueueApc", {orphan, 5, 6, 0}), 0u);
  EXPECT_EQ(LoadBE32(orphan + 32), kFill);
  // With this byte cleared the thread refuses APCs. It is set again right after the call, since
  // the fixture's thread is still in use.
  Host(thread)[XThread::kApcAcceptedOffset] = 0;
  EXPECT_EQ(CallExport("__imp__KeInsertQueueApc", {apc, 5, 6, 0}), 0u);
  Host(thread)[XThread::kApcAcceptedOffset] = 1;
  // Still the argument of the first successful insert: neither the removal nor the refused insert
  // with 5 changed it.
  EXPECT_EQ(LoadBE32(apc + 32), 1u);
  EXPECT_EQ(CallExport("__imp__KeInsertQueueApc", {0, 5, 6, 0}), 0u);
}

TEST_F(ApcExportsTest, SpecialApcsStayAheadInArrivalOrder) {
  // 'S' special (no normal routine), 'N' with one; each row: the order of insertion and the
  // list order expected, as indexes into the row.
  struct Case {
    const char* kinds;
    std::vector<int> order;
  };
  // A special APC goes behind the last special one but ahead of every normal one; a normal one
  // goes to the end. For "NSNS" the list grows as 0, then 1 0, then 1 0 2, then 1 3 0 2.
  const Case cases[] = {
      {"SSSNS", {0, 1, 2, 4, 3}},
      {"NSNS", {1, 3, 0, 2}},
      {"NNN", {0, 1, 2}},
  };
  const uint32_t thread = test_thread()->guest_object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    const size_t n = std::strlen(c.kinds);
    const uint32_t records = Cells(40 * static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const uint32_t apc = records + 40 * static_cast<uint32_t>(i);
      const uint32_t normal = c.kinds[i] == 'N' ? 0x82001008 : 0;
      CallExport("__imp__KeInitializeApc", {apc, thread, 0x82001000, 0, normal, 0, 0});
      ASSERT_EQ(CallExport("__imp__KeInsertQueueApc", {apc, 0, 0, 0}), 1u);
    }
    std::vector<uint32_t> expected;
    for (int index : c.order)
      expected.push_back(records + 40 * static_cast<uint32_t>(index));
    EXPECT_EQ(KernelList(test_thread()), expected);
    // All rows share the test thread's list, so each row takes its records off again before the
    // next one compares the whole list.
    for (uint32_t apc : expected)
      EXPECT_EQ(CallExport("__imp__KeRemoveQueueApc", {apc}), 1u);
  }
}

TEST_F(ApcExportsTest, QueueApcThreadChecksItsArguments) {
  // An event gives a handle that is valid but does not name a thread.
  auto event = MakeEvent(false);
  EXPECT_EQ(CallExport("__imp__NtQueueApcThread", {event->handle(), 0x82001000, 1, 2, 3}),
            event->handle());  // r3 keeps the handle
  EXPECT_TRUE(log().Has("NtQueueApcThread: Incorrect thread handle! Might cause crash"));
  // 0xFFFFFFFE is the pseudo handle of the current thread, so here it is the null routine that
  // gets reported.
  EXPECT_EQ(CallExport("__imp__NtQueueApcThread", {0xFFFFFFFE, 0, 1, 2, 3}), 0xFFFFFFFEu);
  EXPECT_TRUE(log().Has("NtQueueApcThread: Incorrect apc routine! Might cause crash"));
}

TEST_F(ApcExportsTest, QueuedApcEndsAnAlertableDelay) {
  const uint32_t routine = BindFunction(&ApcRoutine);
  const uint32_t interval = Cells(8);
  StoreBE32(interval, 0xFFFFFFFF);
  // A negative 64-bit count of 100 ns units is a relative time. The low word becomes 0xFA0A1F00,
  // and the all-ones high word above it completes the sign.
  StoreBE32(interval + 4, static_cast<uint32_t>(-100'000'000));  // 10 s, relative
  std::atomic<bool> delaying{false};
  std::atomic<uint32_t> status{0};
  std::atomic<int> runs_at_return{-1};
  auto sleeper = StartOnGuestThread([&](PPCContext&) {
    delaying = true;
    status = static_cast<uint32_t>(CallExport("__imp__KeDelayExecutionThread", {1, 1, interval}));
    runs_at_return = g_apc_runs.load();
  });
  ASSERT_TRUE(sleeper);
  ASSERT_TRUE(Eventually([&] { return delaying.load(); }));
  // The flag is set just before the delay is entered, so this pause gives the sleeper time to be
  // waiting. An APC queued earlier would still end the delay, because it would be pending when the
  // alertable wait begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto queued_at = std::chrono::steady_clock::now();
  CallExport("__imp__NtQueueApcThread", {sleeper->handle(), routine, 0x11, 0x22, 0x33});
  ASSERT_TRUE(WaitForExit(sleeper.get()));
  // Well under the 10 s interval, so the delay was cut short and did not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - queued_at, std::chrono::seconds(9));
  EXPECT_EQ(status.load(), X_STATUS_USER_APC);
  EXPECT_EQ(runs_at_return.load(), 1);  // ran before the export returned
  EXPECT_EQ(g_apc_thread.load(), sleeper.get());
  EXPECT_EQ(g_apc_args[0].load(), 0x11u);
  EXPECT_EQ(g_apc_args[1].load(), 0x22u);
  EXPECT_EQ(g_apc_args[2].load(), 0x33u);
}

// -1 means the thread's own routine never ran, which is distinct from 0, running before any APC.
std::atomic<int> g_apc_runs_at_start{-1};
void RecordApcRunsAtStart(PPCContext& ctx, uint8_t*) {
  g_apc_runs_at_start = g_apc_runs.load();
  ctx.r3.u64 = 0;
}

TEST_F(ApcExportsTest, StartingThreadRunsItsQueuedApcsFirst) {
  // Not among the globals the fixture's SetUp resets.
  g_apc_runs_at_start = -1;
  const uint32_t cells = Cells(8);
  // Created suspended so that the APC is queued before the thread can reach its start routine; a
  // running thread would race with the queueing.
  ASSERT_EQ(CallExport("__imp__ExCreateThread",
                       {cells, 0, cells + 4, 0, BindFunction(&RecordApcRunsAtStart), 0,
                        XThread::kCreateSuspended}),
            0u);
  const uint32_t handle = LoadBE32(cells);
  auto thread = ThreadOf(handle);
  ASSERT_TRUE(thread);
  CallExport("__imp__NtQueueApcThread", {handle, BindFunction(&ApcRoutine), 7, 8, 9});
  EXPECT_EQ(CallExport("__imp__NtResumeThread", {handle, 0}), 0u);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(g_apc_runs_at_start.load(), 1);
  EXPECT_EQ(g_apc_thread.load(), thread.get());
}

TEST_F(ApcExportsTest, CriticalRegionHoldsDeliveryBackUntilItsLastLeave) {
  const uint32_t interval = Cells(8);
  StoreBE32(interval, 0);
  StoreBE32(interval + 4, 0);
  CallExport("__imp__KeEnterCriticalRegion");
  CallExport("__imp__KeEnterCriticalRegion");
  // Two enters and one leave: the thread is still one level deep in the region when the APC is
  // queued.
  CallExport("__imp__KeLeaveCriticalRegion");
  ASSERT_TRUE(test_thread()->EnqueueApc(BindFunction(&ApcRoutine), 1, 2, 3));
  // A zero interval returns without a real wait. The status is 0, not X_STATUS_USER_APC, and the
  // APC stays pending.
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 1, interval}), 0u);
  EXPECT_EQ(g_apc_runs.load(), 0);
  CallExport("__imp__KeLeaveCriticalRegion");
  // The same call after the last leave now delivers the pending APC and reports it in its status.
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 1, interval}), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_runs.load(), 1);
}

// ---- DPCs ------------------------------------------------------------------------------------

TEST_F(ApcExportsTest, DpcsQueueOnceAndNeverRun) {
  const uint32_t dpc = Cells(28);
  const uint32_t routine = BindFunction(&ApcRoutine);
  CallExport("__imp__KeInitializeDpc", {dpc, routine, 0x55});
  EXPECT_EQ(LoadBE32(dpc), 0x00130000u);
  EXPECT_EQ(LoadBE32(dpc + 4), kFill);  // the list entry and the arguments are left as they are
  EXPECT_EQ(LoadBE32(dpc + 12), routine);
  EXPECT_EQ(LoadBE32(dpc + 16), 0x55u);
  EXPECT_EQ(LoadBE32(dpc + 20), kFill);
  // Initialization left the fill pattern in the two links, so the test clears them itself before
  // the first insert.
  StoreBE32(dpc + 4, 0);
  StoreBE32(dpc + 8, 0);

  EXPECT_EQ(CallExport("__imp__KeInsertQueueDpc", {dpc, 1, 2}), 1u);
  EXPECT_EQ(CallExport("__imp__KeInsertQueueDpc", {dpc, 3, 4}), 0u);
  EXPECT_EQ(LoadBE32(dpc + 20), 1u);  // not updated by the refused insert
  EXPECT_EQ(LoadBE32(dpc + 24), 2u);
  // The list names the entry inside the record, at offset 4, rather than the record's start.
  EXPECT_EQ(kernel_state()->dpc_list().head(), dpc + 4);
  EXPECT_EQ(CallExport("__imp__KeRemoveQueueDpc", {dpc}), 1u);
  EXPECT_EQ(CallExport("__imp__KeRemoveQueueDpc", {dpc}), 0u);
  // Once removed, the record can be queued again; it is on the list during the pause below, and
  // its routine still must not run.
  EXPECT_EQ(CallExport("__imp__KeInsertQueueDpc", {dpc, 5, 6}), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_apc_runs.load(), 0);
  // The argument does not come back in r3: the answer is 0.
  EXPECT_EQ(CallExport("__imp__KiApcNormalRoutineNop", {0x1234}), 0u);
}

}  // namespace
}  // namespace qov::test
