// Guest threads on real host threads: start-up, suspension, exit codes, APCs, timers and the
// cooperative end of threads and of the title.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../common/fault_probe.h"
#include "core/freeze_logger.h"
#include "core/threading.h"
#include "kernel_harness.h"
#include "qov/ppc/critical_region.h"
#include "sample_title.h"
#include "system/base_heap.h"
#include "system/guest_apc.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/thread_state.h"
#include "system/xevent.h"
#include "system/xtimer.h"

namespace qov::system {
namespace {

using test::KernelHarness;

// What the probes saw on their guest thread.
std::atomic<uint32_t> g_r1{0};
std::atomic<uint32_t> g_r13{0};
std::atomic<KernelState*> g_kernel_state{nullptr};
std::atomic<XThread*> g_current{nullptr};
std::atomic<X_HANDLE> g_self_lookup{0};
std::atomic<int> g_calls{0};
std::atomic<int> g_apc_calls{0};
std::atomic<XThread*> g_apc_thread{nullptr};
std::atomic<uint32_t> g_apc_args[3];
std::atomic<X_STATUS> g_status{0};
std::atomic<bool> g_waiting{false};

void ResetProbes() {
  g_r1 = g_r13 = 0;
  g_kernel_state = nullptr;
  g_current = nullptr;
  g_self_lookup = 0;
  g_calls = g_apc_calls = 0;
  g_apc_thread = nullptr;
  for (auto& arg : g_apc_args)
    arg = 0;
  g_status = 0xFFFFFFFF;
  g_waiting = false;
}

// r3 <- r3 * 2, recording the registers the thread started with.
void RecordingProbe(PPCContext& ctx, uint8_t*) {
  g_r1 = ctx.r1.u32;
  g_r13 = ctx.r13.u32;
  g_kernel_state = ctx.kernel_state;
  g_current = XThread::GetCurrentThread();
  if (auto self = ctx.kernel_state->object_table()->LookupObject(kCurrentThreadHandle)) {
    g_self_lookup = self->handle();
  }
  g_calls.fetch_add(1);
  ctx.r3.u64 = ctx.r3.u32 * 2;
}

// The normal routine of an APC: records its thread and (context, argument 1, argument 2).
void ApcProbe(PPCContext& ctx, uint8_t*) {
  g_apc_thread = XThread::GetCurrentThread();
  g_apc_args[0] = ctx.r3.u32;
  g_apc_args[1] = ctx.r4.u32;
  g_apc_args[2] = ctx.r5.u32;
  g_apc_calls.fetch_add(1);
}

// Waits on the object named by the handle in r3 as a kernel wait export would: alertable without
// a time-out; the status goes to g_status and r3.
void AlertableWaitProbe(PPCContext& ctx, uint8_t*) {
  auto object = ctx.kernel_state->object_table()->LookupObject(ctx.r3.u32);
  g_waiting = true;
  X_STATUS status = object->Wait(3, 1, true, nullptr);
  g_status = status;
  ctx.r3.u64 = status;
}

// Non-alertable wait without a time-out: ends only through termination.
void BlockingWaitProbe(PPCContext& ctx, uint8_t*) {
  auto object = ctx.kernel_state->object_table()->LookupObject(ctx.r3.u32);
  g_calls.fetch_add(1);
  object->Wait(3, 1, false, nullptr);
  ctx.r3.u64 = 0x5EEu;  // not reached
}

// Waits on two handles (r3, r4) for all, without a time-out.
void BlockingWaitAllProbe(PPCContext& ctx, uint8_t*) {
  auto a = ctx.kernel_state->object_table()->LookupObject(ctx.r3.u32);
  auto b = ctx.kernel_state->object_table()->LookupObject(ctx.r3.u32 + 4);
  XObject* objects[] = {a.get(), b.get()};
  g_calls.fetch_add(1);
  XObject::WaitMultiple(2, objects, 0, 3, 1, false, nullptr);
}

// Sleeps for a minute (relative interval), not alertable.
void LongDelayProbe(PPCContext& ctx, uint8_t*) {
  g_calls.fetch_add(1);
  XThread::GetCurrentThread()->Delay(1, 0, -600'000'000);
}

// Acquires the mutant named by r3 and returns holding it.
void AcquireMutantProbe(PPCContext& ctx, uint8_t*) {
  auto mutant = ctx.kernel_state->object_table()->LookupObject<XMutant>(ctx.r3.u32);
  g_status = mutant->Wait(3, 1, false, nullptr);
  g_current = mutant->owning_thread().get();
}

// Enters the guest critical region through translated code, then blocks on the event in r3.
void CriticalThenWaitProbe(PPCContext& ctx, uint8_t* base) {
  const uint32_t handle = ctx.r3.u32;
  ctx.r13.u64 = 0x8000;
  sample::sub_82250068(ctx, base);  // enter
  auto object = ctx.kernel_state->object_table()->LookupObject(handle);
  g_waiting = true;
  object->Wait(3, 1, false, nullptr);
}

// Sets a timer (type in r3) 10 ms ahead, period in r4 ms, whose routine is the APC probe with
// argument 0x7E; then sleeps alertably until the routine ran r5 times (at most 200 sleeps).
std::atomic<uint32_t> g_timer_routine{0};
void TimerProbe(PPCContext& ctx, uint8_t*) {
  // Volatile registers: the APC calls change them.
  const uint32_t type = ctx.r3.u32;
  const uint32_t period = ctx.r4.u32;
  const int wanted = static_cast<int>(ctx.r5.u32);
  object_ref<XTimer> timer(new XTimer(ctx.kernel_state));
  timer->Initialize(type);
  g_status = timer->SetTimer(-10 * 10000, period, g_timer_routine.load(), 0x7E, false);
  XThread* self = XThread::GetCurrentThread();
  uint32_t alerts = 0;
  for (int i = 0; i < 200 && g_apc_calls.load() < wanted; ++i) {
    alerts += self->Delay(1, 1, -1000 * 10000) == X_STATUS_USER_APC;
  }
  timer->Cancel();
  ctx.r3.u64 = alerts;
}

// Ends the title from a guest thread.
void TerminateTitleProbe(PPCContext& ctx, uint8_t*) {
  ctx.kernel_state->TerminateTitle();
  g_status = 0xBAD;  // not reached
}

class XThreadTest : public KernelHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    ResetProbes();
  }
  util::ObjectTable* table() { return kernel_state()->object_table(); }
};

TEST_F(XThreadTest, SuspendedThreadRunsItsStartRoutineAfterResume) {
  const uint32_t probe = BindFunction(&RecordingProbe);
  // The start-up routine (the sample's indirect call) calls the start routine with the start
  // context and adds 1 to its result (21 * 2 + 1); a thread that began in a start-up routine
  // exits with 0 whatever that routine left in r3.
  auto thread = CreateThread(probe, 21, XThread::kCreateSuspended, sample::kCallIndirect);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->RetainHandle(), X_STATUS_SUCCESS);  // the creator's copy, as an export keeps
  const X_HANDLE handle = thread->handle();

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(thread->suspend_count(), 1);
  EXPECT_EQ(LoadBE32(thread->guest_object() + XThread::kCreationFlagsOffset), 1u);

  uint32_t previous = 99;
  ASSERT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  // A waiter on its handle sees the end.
  auto object = table()->LookupObject(handle);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->Wait(0, 0, false, nullptr), X_STATUS_SUCCESS);

  EXPECT_EQ(g_calls.load(), 1);
  EXPECT_EQ(g_kernel_state.load(), kernel_state());
  EXPECT_EQ(g_current.load(), thread.get());
  EXPECT_EQ(g_self_lookup.load(), handle);
  EXPECT_GT(g_r1.load(), thread->stack_limit());
  EXPECT_LT(g_r1.load(), thread->stack_base());
  EXPECT_GE(g_r1.load(), XThread::kStackLow);
  EXPECT_LE(thread->stack_base(), XThread::kStackHigh);
  EXPECT_EQ(g_r13.load(), thread->pcr_ptr());
  EXPECT_EQ(thread->exit_code(), 0u);
  EXPECT_EQ(LoadBE32(thread->guest_object() + XThread::kExitStatusOffset), 0u);
  EXPECT_EQ(Host(thread->guest_object())[XThread::kTerminatedOffset], 1);
  EXPECT_FALSE(thread->is_running());
  // The thread released its own handle at exit; the creator's copy remains.
  EXPECT_NE(table()->LookupObject(handle), nullptr);
}

TEST_F(XThreadTest, GuestRecordsDescribeStackTlsAndControlRegion) {
  auto thread = CreateThread(sample::kAdd, 0, XThread::kCreateSuspended | 0x04000000, 0, 0x5000);
  const uint32_t kthread = thread->guest_object();
  const uint32_t pcr = thread->pcr_ptr();
  memory::BaseHeap* heap = memory()->HeapForAddress(XThread::kStackLow);
  const uint32_t page = heap->page_size();

  EXPECT_EQ(LoadBE32(kthread + XThread::kStackBaseOffset), thread->stack_base());
  EXPECT_EQ(LoadBE32(kthread + XThread::kStackLimitOffset), thread->stack_limit());
  EXPECT_EQ(LoadBE32(kthread + XThread::kStackWordOffset), thread->stack_base());
  EXPECT_EQ(thread->stack_base() - thread->stack_limit(), page);  // 0x5000 rounded to one page
  EXPECT_EQ(Host(thread->stack_limit())[0], XThread::kStackFill);
  EXPECT_EQ(Host(thread->stack_base() - 1)[0], XThread::kStackFill);
  uint32_t protect = 1;
  ASSERT_TRUE(heap->QueryProtect(thread->stack_limit() - page, &protect));
  EXPECT_EQ(protect, 0u);  // guard pages
  ASSERT_TRUE(heap->QueryProtect(thread->stack_base(), &protect));
  EXPECT_EQ(protect, 0u);

  EXPECT_EQ(LoadBE32(pcr + XThread::kPcrThreadOffset), kthread);
  EXPECT_EQ(LoadBE32(pcr + XThread::kPcrStackBaseOffset), thread->stack_base());
  EXPECT_EQ(LoadBE32(kthread + XThread::kProcessOffset), kernel_state()->GetTitleProcess());
  EXPECT_EQ(Host(kthread)[114], 1);  // the title process's type
  // Creation flags with bit 26 in the top byte pick processor 2.
  EXPECT_EQ(thread->active_cpu(), 2);
  EXPECT_EQ(Host(pcr)[XThread::kPcrProcessorOffset], 2);

  // Without a TLS header: 1,024 slots.
  EXPECT_EQ(thread->tls_slot_count(), XThread::kDefaultTlsSlotCount);
  uint32_t value = 1;
  EXPECT_TRUE(thread->SetTlsValue(1023, 0xCAFEF00D));
  EXPECT_TRUE(thread->GetTlsValue(1023, &value));
  EXPECT_EQ(value, 0xCAFEF00Du);
  EXPECT_EQ(LoadBE32(thread->tls_ptr() + 1023 * 4), 0xCAFEF00Du);
  EXPECT_FALSE(thread->SetTlsValue(1024, 1));
  EXPECT_FALSE(thread->GetTlsValue(1024, &value));

  thread->SetPriority(40);
  EXPECT_EQ(Host(kthread)[XThread::kPriorityOffset], 31);
  thread->SetName("Worker");
  EXPECT_EQ(thread->thread_name(), fmt::format("Worker ({:08X})", thread->handle()));
}

TEST_F(XThreadTest, SuspendCountDoesNotWrap) {
  auto thread = CreateThread(sample::kAdd, 5, XThread::kCreateSuspended);
  uint32_t previous = 99;
  EXPECT_EQ(thread->Suspend(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(thread->suspend_count(), 2);
  EXPECT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 1u);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(thread->exit_code(), 5u);
  // One resume too many: the count stays 0 and reports 0.
  previous = 99;
  EXPECT_EQ(thread->Resume(&previous), X_STATUS_SUCCESS);
  EXPECT_EQ(previous, 0u);
  EXPECT_EQ(thread->suspend_count(), 0);
}

// A suspension the host cannot deliver leaves the guest's count as it was, so the next call
// reports the right previous count: a thread that has ended, and (in a child process with no
// real-time signal queue) a running thread no signal can reach.
TEST_F(XThreadTest, RefusedSuspendLeavesTheGuestCount) {
  auto ended = CreateThread(sample::kAdd, 5);
  ASSERT_TRUE(WaitForExit(ended.get()));
  for (int i = 0; i < 2; ++i) {
    uint32_t previous = 99;
    EXPECT_EQ(ended->Suspend(&previous), X_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(previous, 0u);
    EXPECT_EQ(ended->suspend_count(), 0);
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit none{};  // no real-time signal may be queued
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
          std::_Exit(90);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> spins{0};
        auto spinner = StartOnGuestThread([&](PPCContext&) {
          while (!stop.load(std::memory_order_relaxed))
            spins.fetch_add(1);
        });
        if (!spinner || !Eventually([&] { return spins.load() > 0; }))
          std::_Exit(91);
        std::string seen;
        for (int i = 0; i < 2; ++i) {
          uint32_t previous = 99;
          const X_STATUS status = spinner->Suspend(&previous);
          seen += fmt::format("{:08X} (previous {}), count {}; ", status, previous,
                              spinner->suspend_count());
        }
        stop = true;
        const bool exited = WaitForExit(spinner.get());
        std::fprintf(stderr, "%sexited %d\n", seen.c_str(), int(exited));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "C0000001 \\(previous 0\\), count 0; C0000001 \\(previous 0\\), count 0; exited 1");
}

TEST_F(XThreadTest, UnboundStartAddressIsLoggedAndExitsWithZero) {
  auto thread = CreateThread(0x82FF0000, 9);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_TRUE(log().Has("XThread::Execute - No function registered at 82FF0000"));
  EXPECT_EQ(thread->exit_code(), 0u);
}

TEST_F(XThreadTest, AlertableWaitEndsWithUserApcAfterTheApcRanOnTheTarget) {
  auto event = MakeEvent(true);
  const uint32_t apc = BindFunction(&ApcProbe);
  auto thread = CreateThread(BindFunction(&AlertableWaitProbe), event->handle());
  ASSERT_TRUE(Eventually([] { return g_waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(thread->EnqueueApc(apc, 7, 8, 9));
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(g_status.load(), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_calls.load(), 1);
  EXPECT_EQ(g_apc_thread.load(), thread.get());
  EXPECT_EQ(g_apc_args[0].load(), 7u);
  EXPECT_EQ(g_apc_args[1].load(), 8u);
  EXPECT_EQ(g_apc_args[2].load(), 9u);
  EXPECT_EQ(thread->exit_code(), X_STATUS_USER_APC);
}

// A guest APC's kernel routine: gets pointers to copies of (normal routine, context, argument 1,
// argument 2) and changes argument 1 to 60.
std::atomic<uint32_t> g_kernel_routine_apc{0};
void KernelRoutineProbe(PPCContext& ctx, uint8_t* base) {
  g_kernel_routine_apc = ctx.r3.u32;
  PPCStoreU32(base, ctx.r6.u32, 60);
}

TEST_F(XThreadTest, GuestApcRecordsRunTheirKernelRoutineOnCopies) {
  auto event = MakeEvent(true);
  auto thread = CreateThread(BindFunction(&AlertableWaitProbe), event->handle());
  ASSERT_TRUE(Eventually([] { return g_waiting.load(); }));
  const uint32_t apc = memory()->SystemHeapAlloc(apc::kRecordSize);
  InitializeApc(memory(), apc, thread->guest_object(), BindFunction(&KernelRoutineProbe), 0,
                BindFunction(&ApcProbe), 1, 5);
  ASSERT_TRUE(InsertQueueApc(memory(), apc, 6, 7, 0));
  EXPECT_FALSE(InsertQueueApc(memory(), apc, 6, 7, 0));  // already queued
  EXPECT_EQ(Host(apc)[apc::kEnqueuedOffset], 1);
  thread->NotifyApcQueued();
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(g_status.load(), X_STATUS_USER_APC);
  EXPECT_EQ(g_kernel_routine_apc.load(), apc);
  EXPECT_EQ(g_apc_args[0].load(), 5u);
  EXPECT_EQ(g_apc_args[1].load(), 60u);
  EXPECT_EQ(g_apc_args[2].load(), 7u);
  EXPECT_EQ(Host(apc)[apc::kEnqueuedOffset], 0);
  EXPECT_EQ(LoadBE32(thread->guest_object() + XThread::kApcLockOffset), 0u);  // lock released
  // A record without a thread cannot be queued.
  InitializeApc(memory(), apc, 0, 0, 0, 0, 0, 0);
  EXPECT_FALSE(InsertQueueApc(memory(), apc, 0, 0, 0));
}

TEST_F(XThreadTest, AbandonedMutantAnswers0x80) {
  object_ref<XMutant> mutant(new XMutant(kernel_state()));
  mutant->Initialize(false);
  auto thread = CreateThread(BindFunction(&AcquireMutantProbe), mutant->handle());
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(g_status.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(g_current.load(), thread.get());  // the wait recorded the owner
  EXPECT_EQ(mutant->Wait(0, 0, false, nullptr), X_STATUS_ABANDONED_WAIT_0);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_SUCCESS);
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), X_STATUS_MUTANT_NOT_OWNED);
}

TEST_F(XThreadTest, TimerRoutineRunsAsApcOnTheSettingThread) {
  g_timer_routine = BindFunction(&ApcProbe);
  const uint32_t probe = BindFunction(&TimerProbe);
  // Once, 10 ms ahead; the thread waits for one run. The period (r4) and the wanted count (r5)
  // go into the context before the thread starts (the start routine gets r3 only).
  auto once = CreateThread(probe, 1, XThread::kCreateSuspended);
  once->thread_state()->context()->r5.u64 = 1;
  once->Resume();
  ASSERT_TRUE(WaitForExit(once.get()));
  EXPECT_EQ(g_status.load(), X_STATUS_SUCCESS);
  EXPECT_EQ(g_apc_calls.load(), 1);
  EXPECT_EQ(g_apc_thread.load(), once.get());
  EXPECT_EQ(g_apc_args[0].load(), 0x7Eu);
  EXPECT_GE(once->exit_code(), 1u);  // alertable sleeps ended by the routine

  // Periodic, every 5 ms: at least three runs.
  ResetProbes();
  auto periodic = CreateThread(probe, 1, XThread::kCreateSuspended);
  periodic->thread_state()->context()->r4.u64 = 5;
  periodic->thread_state()->context()->r5.u64 = 3;
  periodic->Resume();
  ASSERT_TRUE(WaitForExit(periodic.get()));
  EXPECT_GE(g_apc_calls.load(), 3);
  EXPECT_EQ(g_apc_thread.load(), periodic.get());
}

// A timer whose last handle goes as the thread that set it ends, as when the title's end empties
// the object table: the expiry queued to that thread (which never waited alertably) is dropped
// by the thread's end, while the test, seeing that end, frees the timer. Nothing may touch the
// freed timer (AddressSanitizer checks) and the routine never runs. A race, hence the rounds.
TEST_F(XThreadTest, TimerReleasedAsTheThreadThatSetItEnds) {
  const uint32_t routine = BindFunction(&ApcProbe);
  constexpr int kRounds = test::kTimingChecks ? 3000 : 1000;
  for (int round = 0; round < kRounds; ++round) {
    object_ref<XTimer> timer(new XTimer(kernel_state()));
    timer->Initialize(1);
    auto thread = StartOnGuestThread([&](PPCContext&) {
      EXPECT_EQ(timer->SetTimer(-1, 1000, routine, 0, false), X_STATUS_SUCCESS);
      // Not alertable: the expiry is queued to this thread and stays there.
      EXPECT_EQ(timer->Wait(3, 1, false, nullptr), X_STATUS_SUCCESS);
    });
    ASSERT_TRUE(thread);
    // Polled, not waited for: the release then follows the end's signal closely enough to meet
    // the dropped expiry while the end still finishes it.
    const int64_t poll = 0;
    while (thread->Wait(3, 1, false, &poll) != X_STATUS_SUCCESS) {
    }
    EXPECT_TRUE(timer->ReleaseHandle());
    timer.reset();
    ASSERT_TRUE(WaitForExit(thread.get())) << "round " << round;
  }
  EXPECT_EQ(g_apc_calls.load(), 0);
}

TEST_F(XThreadTest, TerminateTitleEndsBlockedThreadsAndEmptiesTheObjectTable) {
  auto a = MakeEvent(true);
  auto b = MakeEvent(false);
  ASSERT_EQ(b->handle(), a->handle() + 4);
  std::vector<object_ref<XThread>> threads;
  threads.push_back(CreateThread(BindFunction(&BlockingWaitProbe), a->handle()));
  threads.push_back(CreateThread(BindFunction(&BlockingWaitAllProbe), a->handle()));
  threads.push_back(CreateThread(BindFunction(&LongDelayProbe), 0));
  ASSERT_TRUE(Eventually([] { return g_calls.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(CatchThreadExit([&] { kernel_state()->TerminateTitle(); }), 0);
  for (auto& thread : threads) {
    EXPECT_TRUE(WaitForExit(thread.get(), 0)) << "TerminateTitle returned before the thread ended";
    EXPECT_EQ(Host(thread->guest_object())[XThread::kTerminatedOffset], 1);
  }
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), 0u);
  EXPECT_EQ(kernel_state()->process_info_block_address(), 0u);
  threads.clear();
  a.reset();
  b.reset();
  // Only the test's own thread remains (the harness holds it).
  ASSERT_EQ(kernel_state()->GetAllThreads().size(), 1u);
  EXPECT_EQ(kernel_state()->GetAllThreads()[0].get(), test_thread());
}

TEST_F(XThreadTest, TerminateTitleOnAGuestThreadEndsTheCallerToo) {
  auto event = MakeEvent(true);
  auto blocked = CreateThread(BindFunction(&BlockingWaitProbe), event->handle());
  ASSERT_TRUE(Eventually([] { return g_calls.load() == 1; }));
  auto caller = CreateThread(BindFunction(&TerminateTitleProbe), 0);
  ASSERT_TRUE(WaitForExit(caller.get()));
  ASSERT_TRUE(WaitForExit(blocked.get()));
  EXPECT_NE(g_status.load(), 0xBADu);
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), 0u);
}

TEST_F(XThreadTest, TerminatedThreadReleasesTheGuestCriticalRegionItHeld) {
  auto event = MakeEvent(true);
  auto thread = CreateThread(BindFunction(&CriticalThenWaitProbe), event->handle());
  ASSERT_TRUE(Eventually([] { return g_waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(GlobalCriticalRegion::GuestDepth.load(), 1);

  EXPECT_EQ(thread->Terminate(0x77), X_STATUS_SUCCESS);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(thread->exit_code(), 0x77u);
  EXPECT_EQ(GlobalCriticalRegion::GuestDepth.load(), 0);
  // Another thread can take the region again.
  bool locked = false;
  std::thread other([&] {
    locked = GlobalCriticalRegion::Mutex().try_lock();
    if (locked)
      GlobalCriticalRegion::Mutex().unlock();
  });
  other.join();
  EXPECT_TRUE(locked);
  EXPECT_TRUE(log().Has("guest critical section"));
}

TEST_F(XThreadTest, TerminatedThreadOutlivesItsLastOutsideReference) {
  auto event = MakeEvent(true);
  auto thread = CreateThread(BindFunction(&BlockingWaitProbe), event->handle());
  ASSERT_TRUE(Eventually([] { return g_calls.load() == 1; }));
  EXPECT_EQ(thread->Terminate(3), X_STATUS_SUCCESS);
  // The creator's reference goes while the thread may still run its exit steps: the object, its
  // stack and its host thread stay until the host thread has ended (AddressSanitizer checks).
  thread.reset();
  // Only the test's own thread remains.
  EXPECT_TRUE(Eventually([&] { return kernel_state()->GetAllThreads().size() == 1; }));
}

TEST_F(XThreadTest, StackGuardPagesFault) {
  // Guard pages must stay no-access: a committed page there would be taken for one whose host
  // protection went stale, repaired and written.
  auto thread = CreateThread(sample::kAdd, 0, XThread::kCreateSuspended);
  memory::BaseHeap* heap = memory()->HeapForAddress(XThread::kStackLow);
  const uint32_t page = heap->page_size();
  for (uint32_t guard : {thread->stack_limit() - 16, thread->stack_base() + page - 16}) {
    EXPECT_FALSE(test::ProbeWrite(Host(guard))) << std::hex << guard;
    EXPECT_FALSE(test::ProbeRead(Host(guard))) << std::hex << guard;
  }
  EXPECT_TRUE(test::ProbeWrite(Host(thread->stack_limit())));
  EXPECT_TRUE(test::ProbeWrite(Host(thread->stack_base() - 1)));
  EXPECT_FALSE(log().Has("Recovered stale guest-virtual page protection"));
}

struct SizeCase {
  const char* name;
  uint32_t stack_size;
  uint32_t tls_slot_count;
  const char* message;
};

class XThreadSizeTest : public XThreadTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(XThreadSizeTest, SizesThatCannotBeHadAllocateNothing) {
  const SizeCase& c = GetParam();
  if (c.tls_slot_count) {
    TitleImageInfo info;
    info.tls_slot_count = c.tls_slot_count;
    info.tls_data_size = 0x100;
    kernel_state()->SetExecutableModule(nullptr, info);
  }
  memory::BaseHeap* stacks = memory()->HeapForAddress(XThread::kStackLow);
  const uint32_t stack_free =
      stacks->GetRangeStats(XThread::kStackLow, XThread::kStackHigh).free_bytes;
  object_ref<XThread> thread(new XThread(kernel_state(), c.stack_size, 0, sample::kAdd, 0,
                                         XThread::kCreateSuspended, true));
  EXPECT_EQ(thread->Create(), X_STATUS_NO_MEMORY);
  EXPECT_TRUE(log().Has(c.message));
  EXPECT_EQ(thread->guest_object(), 0u);
  EXPECT_EQ(thread->thread(), nullptr);
  EXPECT_EQ(stacks->GetRangeStats(XThread::kStackLow, XThread::kStackHigh).free_bytes, stack_free);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XThreadSizeTest,
    ::testing::Values(SizeCase{"Stack4GiB", 0xFFFFFFFF, 0, "Unable to allocate thread stack"},
                      SizeCase{"StackJustBelow4GiB", 0xFFFFF000, 0,
                               "Unable to allocate thread stack"},
                      SizeCase{"TlsSlotsWrapTo4Bytes", 0x10000, 0x40000001,
                               "Unable to allocate thread local storage block"},
                      SizeCase{"TlsSlotsAll", 0x10000, 0xFFFFFFFF,
                               "Unable to allocate thread local storage block"}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The kernel routine of a guest APC record: leaves the arguments as they are.
void KeepArgumentsKernelRoutine(PPCContext&, uint8_t*) {}

std::vector<uint32_t> g_delivered_args;  // written by the target thread only

std::atomic<uint32_t> g_delivered_count{0};

void RecordArgumentApc(PPCContext& ctx, uint8_t*) {
  g_delivered_args.push_back(ctx.r4.u32);
  g_delivered_count.fetch_add(1);
}

TEST_F(XThreadTest, ReinsertedApcRecordRunsOnceWithEachArgument) {
  // The test re-inserts one record with a fresh argument whenever the insert accepts it, while
  // the target delivers: each argument runs once, none is lost or run twice.
  g_delivered_args.clear();
  g_delivered_args.reserve(1 << 22);
  g_delivered_count = 0;
  std::atomic<bool> stop{false};
  auto target = StartOnGuestThread([&](PPCContext&) {
    while (!stop.load())
      XThread::GetCurrentThread()->Delay(1, 1, -10000);
  });
  ASSERT_TRUE(target);
  const uint32_t apc = memory()->SystemHeapAlloc(apc::kRecordSize);
  InitializeApc(memory(), apc, target->guest_object(), BindFunction(&KeepArgumentsKernelRoutine), 0,
                BindFunction(&RecordArgumentApc), 1, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint32_t next = 1;
  while (std::chrono::steady_clock::now() < end && next < (1u << 22)) {
    if (InsertQueueApc(memory(), apc, next, 0, test_thread()->pcr_ptr())) {
      target->NotifyApcQueued();
      ++next;
    }
  }
  // Every accepted insert is delivered once; a lost one leaves the count short.
  EXPECT_TRUE(Eventually([&] { return g_delivered_count.load() >= next - 1; }, 3000));
  stop = true;
  ASSERT_TRUE(WaitForExit(target.get()));
  std::vector<uint32_t> expected(next - 1);
  for (uint32_t i = 0; i < next - 1; ++i)
    expected[i] = i + 1;
  EXPECT_EQ(g_delivered_args.size(), expected.size()) << next;
  EXPECT_TRUE(g_delivered_args == expected) << "arguments lost or delivered twice";
}

TEST_F(XThreadTest, ApcHeldWhileDeliveryIsDisabledRunsAtTheNextAlertableWait) {
  XThread* self = test_thread();
  const uint32_t routine = BindFunction(&ApcProbe);
  self->EnterCriticalRegion();
  ASSERT_TRUE(self->EnqueueApc(routine, 5, 6, 7));
  // Held back: the alertable delay is not ended for it.
  EXPECT_EQ(self->Delay(1, 1, -200'000), X_STATUS_SUCCESS);
  EXPECT_EQ(g_apc_calls.load(), 0);
  self->LeaveCriticalRegion();
  EXPECT_EQ(self->Delay(1, 1, -3'000'000), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_calls.load(), 1);
  EXPECT_EQ(g_apc_args[0].load(), 5u);

  // The object waits deliver the same way.
  auto event = MakeEvent(true);
  ASSERT_TRUE(self->EnqueueApc(routine, 8, 0, 0, false));
  const int64_t timeout = -3'000'000;
  EXPECT_EQ(event->Wait(3, 1, true, &timeout), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_calls.load(), 2);
}

// An alertable wait that finds an APC queued delivers it without waiting, so the wake queued
// with it stays pending on the host thread. An adopted host thread outlives its guest thread: the
// wake must not reach the ended one when it comes.
TEST_F(XThreadTest, WakeLeftPendingOnAnAdoptedHostThreadOutlivesItsGuestThread) {
  const uint32_t routine = BindFunction(&ApcProbe);
  X_STATUS later = 0xFFFFFFFF;
  std::thread host([&] {
    object_ref<XThread> first(new XThread(kernel_state(), 0x10000, 0, 0, 0, 0, true));
    ASSERT_EQ(first->AdoptCurrentThread(), X_STATUS_SUCCESS);
    ASSERT_TRUE(first->EnqueueApc(routine, 1, 2, 3));
    EXPECT_EQ(first->Delay(1, 1, 0), X_STATUS_USER_APC);
    first->ReleaseAdoptedThread();
    first.reset();  // gone, its wake still queued

    object_ref<XThread> second(new XThread(kernel_state(), 0x10000, 0, 0, 0, 0, true));
    ASSERT_EQ(second->AdoptCurrentThread(), X_STATUS_SUCCESS);
    later = second->Delay(1, 1, -20'000);  // the wake comes here and finds nothing to deliver
    second->ReleaseAdoptedThread();
  });
  host.join();
  EXPECT_EQ(g_apc_calls.load(), 1);
  EXPECT_EQ(later, X_STATUS_SUCCESS);
}

TEST_F(XThreadTest, ThreadEndedBeforeItRanRunsItsExitSteps) {
  auto thread = CreateThread(BindFunction(&RecordingProbe), 0, XThread::kCreateSuspended);
  ASSERT_TRUE(thread->EnqueueApc(BindFunction(&ApcProbe), 1, 2, 3, false));
  EXPECT_EQ(thread->Terminate(0x21), X_STATUS_SUCCESS);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(g_calls.load(), 0);
  EXPECT_EQ(Host(thread->guest_object())[XThread::kTerminatedOffset], 1);
  EXPECT_EQ(thread->exit_code(), 0x21u);
  EXPECT_FALSE(thread->HasPendingUserApcs());  // run down
  EXPECT_EQ(g_apc_calls.load(), 0);
}

TEST_F(XThreadTest, ApcToAnEndedThreadIsRefused) {
  auto thread = CreateThread(sample::kAdd, 1);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_FALSE(thread->EnqueueApc(BindFunction(&ApcProbe), 1, 2, 3));
  EXPECT_FALSE(thread->HasPendingUserApcs());
  const uint32_t apc = memory()->SystemHeapAlloc(apc::kRecordSize);
  InitializeApc(memory(), apc, thread->guest_object(), BindFunction(&KeepArgumentsKernelRoutine), 0,
                BindFunction(&ApcProbe), 1, 0);
  EXPECT_FALSE(InsertQueueApc(memory(), apc, 0, 0, test_thread()->pcr_ptr()));
  memory()->SystemHeapFree(apc);
}

TEST_F(XThreadTest, ExitOfAnotherThreadsObjectIsRefused) {
  auto thread = CreateThread(BindFunction(&RecordingProbe), 21, XThread::kCreateSuspended);
  EXPECT_EQ(CatchThreadExit([&] { thread->Exit(3); }), std::nullopt);
  EXPECT_TRUE(log().Has("called from another thread; refused"));
  EXPECT_EQ(thread->Resume(), X_STATUS_SUCCESS);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_EQ(thread->exit_code(), 42u);
}

// A thread that ends between a queueing and its wake: the wake refuses, and the record (freed by
// the thread's exit steps) is not taken back. Here its block is reused at once for an APC of the
// test thread, which must still run.
class EndsBeforeItsWake final : public XHostThread {
 public:
  EndsBeforeItsWake(KernelState* kernel_state, std::function<uint32_t()> on_end)
      : XHostThread(kernel_state, 0x20000, 0,
                    [this] {
                      while (!end_.load())
                        thread::Yield();
                      return 0;
                    }),
        on_end_(std::move(on_end)) {}
  bool NotifyApcQueued() override {
    const uint32_t head = guest_object() + kUserApcListOffset;
    queued_record_ = qov::LoadBE32(memory()->GuestToHost(head)) - apc::kListEntryOffset;
    end_ = true;
    thread::Wait(thread(), false);
    reused_record_ = on_end_();
    return XHostThread::NotifyApcQueued();
  }
  uint32_t queued_record_ = 0;
  uint32_t reused_record_ = 0;

 private:
  std::atomic<bool> end_{false};
  std::function<uint32_t()> on_end_;
};

TEST_F(XThreadTest, ApcWhoseWakeCameTooLateLeavesItsFreedRecordAlone) {
  const uint32_t probe = BindFunction(&ApcProbe);
  XThread* self = test_thread();
  object_ref<EndsBeforeItsWake> target(new EndsBeforeItsWake(kernel_state(), [&] {
    const uint32_t record = memory()->SystemHeapAlloc(apc::kRecordSize);
    InitializeApc(memory(), record, self->guest_object(), XThread::kRuntimeApcMarker, 0, probe, 1,
                  0x5A);
    EXPECT_TRUE(InsertQueueApc(memory(), record, 6, 7, self->pcr_ptr()));
    return record;
  }));
  ASSERT_EQ(target->Create(), X_STATUS_SUCCESS);
  EXPECT_FALSE(target->EnqueueApc(probe, 1, 2, 3, true));
  ASSERT_EQ(target->reused_record_, target->queued_record_) << "the block was not reused";
  EXPECT_EQ(Host(target->guest_object())[XThread::kTerminatedOffset], 1);
  EXPECT_EQ(self->Delay(1, 1, 0), X_STATUS_USER_APC);
  EXPECT_EQ(g_apc_calls.load(), 1);
  EXPECT_EQ(g_apc_thread.load(), self);
  EXPECT_EQ(g_apc_args[0].load(), 0x5Au);
}

TEST_F(XThreadTest, HostThreadRunsItsBodyWithAGuestContext) {
  std::atomic<bool> had_context{false};
  std::atomic<XThread*> self{nullptr};
  object_ref<XHostThread> thread(new XHostThread(kernel_state(), 0x20000, 0, [&] {
    had_context = runtime::ThreadState::Get() != nullptr &&
                  runtime::ThreadState::Get()->context()->kernel_state == kernel_state();
    self = XThread::GetCurrentThread();
    return 12;
  }));
  ASSERT_EQ(thread->Create(), X_STATUS_SUCCESS);
  ASSERT_TRUE(WaitForExit(thread.get()));
  EXPECT_TRUE(had_context.load());
  EXPECT_EQ(self.load(), thread.get());
  EXPECT_EQ(thread->exit_code(), 12u);
  EXPECT_FALSE(thread->is_guest_thread());
}

}  // namespace
}  // namespace qov::system

namespace qov::system {
namespace {

class GuestStackWalkTest : public test::KernelHarness {
 protected:
  void StoreBE32(uint32_t guest_address, uint32_t value) {
    value = __builtin_bswap32(value);
    std::memcpy(Host(guest_address), &value, 4);
  }
};

TEST_F(GuestStackWalkTest, WalksTheBackChainAndAppendsTheRegisterBlock) {
  PPCContext ctx = *test_thread_state()->context();
  const uint32_t sp0 = ctx.r1.u32 - 0x1000;
  const uint32_t sp1 = sp0 + 0x100;
  const uint32_t sp2 = sp1 + 0x200;
  StoreBE32(sp0, sp1);
  StoreBE32(sp1 - 8, 0x82250010);
  StoreBE32(sp1, sp2);
  StoreBE32(sp2 - 8, 0);             // a zero return address is skipped
  StoreBE32(sp2, sp2 + 0x00200000);  // too far above: the walk stops
  const uint32_t object = memory()->SystemHeapAlloc(32);
  for (uint32_t i = 0; i < 5; ++i)
    StoreBE32(object + 4 * i, 0xA0 + i);
  ctx.r1.u64 = sp0;
  ctx.lr.u64 = 0x82250054;
  ctx.r29.u64 = object;
  ctx.r30.u64 = 30;
  ctx.r31.u64 = 31;

  uint32_t words[64] = {};
  ASSERT_EQ(WalkGuestStack(&ctx, words, 64), 11u);
  EXPECT_EQ(words[0], 0x82250054u);
  EXPECT_EQ(words[1], 0x82250010u);
  EXPECT_EQ(words[2], 0xD3D00000u);
  EXPECT_EQ(words[3], object);
  EXPECT_EQ(words[4], 30u);
  EXPECT_EQ(words[5], 31u);
  EXPECT_EQ(words[6], 0xA0u);
  EXPECT_EQ(words[10], 0xA4u);

  // Too little room for the register block, and a capacity of one.
  uint32_t small[4] = {};
  EXPECT_EQ(WalkGuestStack(&ctx, small, 4), 2u);
  EXPECT_EQ(WalkGuestStack(&ctx, small, 1), 1u);
  // A stack pointer outside the stack range: only the link register and the block.
  ctx.r1.u64 = 0x40000000;
  ctx.r29.u64 = 0;
  EXPECT_EQ(WalkGuestStack(&ctx, words, 64), 10u);
  EXPECT_EQ(words[6], 0u);
  // r29 on a reserved page that holds no memory: its words read as 0, the walk does not fault.
  ctx.r29.u64 = 0x40000000;
  std::fill(std::begin(words), std::end(words), 0xFFFFFFFFu);
  EXPECT_EQ(WalkGuestStack(&ctx, words, 64), 10u);
  for (uint32_t i = 5; i < 10; ++i)
    EXPECT_EQ(words[i], 0u) << i;
}

std::atomic<bool> g_registered{false};
void RegistrationProbe(PPCContext& ctx, uint8_t*) {
  for (const auto& thread : diagnostics::freeze_logger::GetRegisteredThreads()) {
    if (thread.guest_thread_id == XThread::GetCurrentThreadId() && thread.context == &ctx) {
      g_registered = true;
    }
  }
}

TEST_F(GuestStackWalkTest, GuestThreadsRegisterWithTheFreezeLogger) {
  // Threads that start while the logger is off are never tracked.
  g_registered = false;
  auto untracked = CreateThread(BindFunction(&RegistrationProbe), 0);
  ASSERT_TRUE(WaitForExit(untracked.get()));
  EXPECT_FALSE(g_registered.load());

  diagnostics::freeze_logger::testing::SetEnabled(true);
  auto thread = CreateThread(BindFunction(&RegistrationProbe), 0);
  ASSERT_TRUE(WaitForExit(thread.get()));
  diagnostics::freeze_logger::testing::SetEnabled(false);
  EXPECT_TRUE(g_registered.load());
  EXPECT_EQ(diagnostics::freeze_logger::GetGuestStackWalker(), &WalkGuestStack);
  for (const auto& registered : diagnostics::freeze_logger::GetRegisteredThreads()) {
    EXPECT_NE(registered.guest_thread_id, thread->thread_id());
  }
}

}  // namespace
}  // namespace qov::system
