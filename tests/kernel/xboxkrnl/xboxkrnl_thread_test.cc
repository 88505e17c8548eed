// The guest thread exports: creation and its flags, suspension, placement, priorities, stacks,
// the process type, delays and the clock, on real guest threads.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/threading.h"
#include "system/base_heap.h"
#include "system/kernel_state.h"
#include "system/thread_state.h"
#include "threading_fixture.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::test {
namespace {

using system::XThread;

std::atomic<int> g_started{0};
std::atomic<bool> g_go{false};
std::atomic<uint32_t> g_seen_r3{0};
std::atomic<uint32_t> g_seen_r4{0};
std::atomic<uint64_t> g_spins{0};

// A start routine: counts its start, waits for g_go (yielding, so the thread can be ended), and
// returns its context as r3 (the exit code).
void WaitForGo(PPCContext& ctx, uint8_t*) {
  const uint32_t context = ctx.r3.u32;
  g_seen_r3 = ctx.r3.u32;
  g_seen_r4 = ctx.r4.u32;
  g_started.fetch_add(1);
  while (!g_go.load())
    thread::Yield();
  ctx.r3.u64 = context;
}

// An XAPI start-up routine: records what it was given, then waits like WaitForGo.
std::atomic<uint32_t> g_startup_r3{0};
std::atomic<uint32_t> g_startup_r4{0};
void XapiStartup(PPCContext& ctx, uint8_t* base) {
  g_startup_r3 = ctx.r3.u32;
  g_startup_r4 = ctx.r4.u32;
  WaitForGo(ctx, base);
}

// A start routine that counts as long as it runs, until g_go.
void Spin(PPCContext& ctx, uint8_t*) {
  g_started.fetch_add(1);
  while (!g_go.load()) {
    g_spins.fetch_add(1);
    thread::Yield();
  }
  ctx.r3.u64 = 0;
}

class ThreadExportsTest : public ThreadingTest {
 protected:
  void SetUp() override {
    ThreadingTest::SetUp();
    g_started = 0;
    g_go = false;
    g_seen_r3 = g_seen_r4 = 0;
    g_spins = 0;
  }
  void TearDown() override {
    g_go = true;
    ThreadingTest::TearDown();
  }
};

uint32_t RoundUp(uint32_t value, uint32_t to) {
  return (value + to - 1) / to * to;
}

TEST_F(ThreadExportsTest, StackSizes) {
  tools::XexWriteOptions options;
  options.entry_point = 0x82000100;
  options.default_stack_size = 0x30000;
  ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
  const uint32_t page = memory()->HeapForAddress(XThread::kStackLow)->page_size();
  struct Case {
    uint32_t requested, size;
  };
  // 0 takes the image's default; sizes go up to whole 4 KiB and at least 16 KiB, in 32 bits
  // (so a request near 4 GiB wraps to the minimum instead of failing).
  const Case cases[] = {{0, 0x30000}, {1, 0x4000}, {0x4001, 0x5000}, {0xFFFFFFFF, 0x4000}};
  const uint32_t start = BindFunction(&WaitForGo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    Created created = CreateGuestThread(start, 0, XThread::kCreateSuspended, c.requested);
    ASSERT_EQ(created.status, 0u);
    ASSERT_TRUE(created.thread);
    XThread* thread = created.thread.get();
    EXPECT_EQ(thread->stack_size(), c.size);
    // The stack top (where r1 starts and what X_KTHREAD +92 names) lies the whole stack above
    // its limit.
    EXPECT_EQ(thread->thread_state()->context()->r1.u32, thread->stack_base());
    EXPECT_EQ(LoadBE32(thread->guest_object() + XThread::kStackBaseOffset), thread->stack_base());
    EXPECT_EQ(thread->stack_base() - thread->stack_limit(), RoundUp(c.size, page));
  }
}

TEST_F(ThreadExportsTest, FailedCreationWritesNothingAndLeavesNoHandle) {
  // A TLS slot count whose slot area cannot be had (the loader refuses such an image; the kernel
  // state takes it as given): every thread creation fails.
  system::TitleImageInfo info;
  info.tls_slot_count = 0x40000001;
  info.tls_data_size = 0x100;
  kernel_state()->SetExecutableModule(nullptr, info);
  const size_t handles = kernel_state()->object_table()->handle_count();
  const uint32_t cells = Cells(8);
  EXPECT_EQ(
      CallExport("__imp__ExCreateThread", {cells, 0, cells + 4, 0, BindFunction(&WaitForGo), 0, 0}),
      X_STATUS_NO_MEMORY);
  EXPECT_TRUE(log().Has("Thread creation failed: C0000017"));
  EXPECT_EQ(LoadBE32(cells), kFill);
  EXPECT_EQ(LoadBE32(cells + 4), kFill);
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
}

TEST_F(ThreadExportsTest, CreationFlags) {
  const uint32_t start = BindFunction(&WaitForGo);

  // 0x80: the handle cell gets the thread block's address.
  Created block = CreateGuestThread(start, 1, XThread::kCreateReturnThreadBlock);
  ASSERT_EQ(block.status, 0u);
  ASSERT_TRUE(block.thread);
  EXPECT_EQ(block.handle, block.thread->guest_object());

  // 0x1: suspended until NtResumeThread, which reports 1.
  Created suspended = CreateGuestThread(start, 2, XThread::kCreateSuspended);
  ASSERT_EQ(suspended.status, 0u);
  ASSERT_TRUE(Eventually([] { return g_started.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_started.load(), 1);
  EXPECT_EQ(Host(suspended.thread->guest_object())[XThread::kSuspendCountOffset], 1);
  const uint32_t previous = Cells(4);
  EXPECT_EQ(CallExport("__imp__NtResumeThread", {suspended.handle, previous}), 0u);
  EXPECT_EQ(LoadBE32(previous), 1u);
  EXPECT_TRUE(Eventually([] { return g_started.load() == 2; }));
  EXPECT_EQ(g_seen_r3.load(), 2u);  // a plain start routine gets the context in r3

  // The top byte picks the processor by its highest bit; without one the threads take the
  // processors in turn, modulo 6. X_KTHREAD +191 and X_KPCR +268 both hold it.
  struct Placement {
    uint32_t flags;
    uint8_t processor;
  };
  for (const Placement& p :
       {Placement{0x04000000, 2}, Placement{0x80000000, 7}, Placement{0x0C000000, 3}}) {
    Created created = CreateGuestThread(start, 0, XThread::kCreateSuspended | p.flags);
    ASSERT_TRUE(created.thread);
    EXPECT_EQ(Host(created.thread->guest_object())[XThread::kProcessorOffset], p.processor);
    EXPECT_EQ(Host(created.thread->pcr_ptr())[XThread::kPcrProcessorOffset], p.processor);
  }
  std::vector<uint8_t> turns;
  for (int i = 0; i < 7; ++i) {
    Created created = CreateGuestThread(start, 0, XThread::kCreateSuspended);
    ASSERT_TRUE(created.thread);
    turns.push_back(Host(created.thread->guest_object())[XThread::kProcessorOffset]);
  }
  for (size_t i = 1; i < turns.size(); ++i)
    EXPECT_EQ(turns[i], (turns[i - 1] + 1) % 6) << i;
}

// The host thread behind a guest thread: its name and, when the game's placement is honoured,
// its processor.
TEST_F(ThreadExportsTest, HostThreadNameAndAffinity) {
  ScopedBoolSetting honour(cvars::ignore_thread_affinities, false);
  const uint32_t start = BindFunction(&WaitForGo);
  Created created = CreateGuestThread(start, 0, 0x04000000);
  ASSERT_TRUE(created.thread);
  ASSERT_TRUE(Eventually([] { return g_started.load() == 1; }));
  const uint32_t tid = created.thread->thread()->ThreadId();

  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, fmt::format("XThread{:04X}", tid).substr(0, 15));

  cpu_set_t process_set;
  ASSERT_EQ(sched_getaffinity(getpid(), sizeof(process_set), &process_set), 0);
  cpu_set_t thread_set;
  ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(tid), sizeof(thread_set), &thread_set), 0);
  if (std::thread::hardware_concurrency() < 6) {
    EXPECT_TRUE(log().Has("Too few processor cores - scheduling will be wonky"));
  } else if (CPU_ISSET(2, &process_set)) {
    EXPECT_EQ(CPU_COUNT(&thread_set), 1);
    EXPECT_TRUE(CPU_ISSET(2, &thread_set));
  } else {
    // The host would refuse the processor: the thread keeps the process's set, with a warning.
    EXPECT_TRUE(CPU_EQUAL(&thread_set, &process_set));
    EXPECT_TRUE(log().Has("processor 2 is outside the process's CPU set"));
  }
}

TEST_F(ThreadExportsTest, ExitCodes) {
  const uint32_t start = BindFunction(&WaitForGo);
  // A plain start routine's r3 is the exit code; after an XAPI start-up routine (which gets the
  // start routine and the context) it is 0.
  Created plain = CreateGuestThread(start, 0x1234);
  const uint32_t startup = BindFunction(&XapiStartup);
  Created via_startup = CreateGuestThread(0x82001000, 0x5678, 0, 0x10000, startup);
  ASSERT_TRUE(plain.thread);
  ASSERT_TRUE(via_startup.thread);
  ASSERT_TRUE(Eventually([] { return g_started.load() == 2; }));
  g_go = true;
  ASSERT_TRUE(WaitForExit(plain.thread.get()));
  ASSERT_TRUE(WaitForExit(via_startup.thread.get()));
  EXPECT_EQ(LoadBE32(plain.thread->guest_object() + XThread::kExitStatusOffset), 0x1234u);
  EXPECT_EQ(LoadBE32(via_startup.thread->guest_object() + XThread::kExitStatusOffset), 0u);
  EXPECT_EQ(g_startup_r3.load(), 0x82001000u);  // the start routine and its context
  EXPECT_EQ(g_startup_r4.load(), 0x5678u);
  // Ending a thread that has ended already leaves its status alone.
  plain.thread->Terminate(5);
  EXPECT_EQ(plain.thread->exit_code(), 0x1234u);

  // ExTerminateThread ends the caller with its status and never returns.
  std::atomic<bool> returned{false};
  auto ending = StartOnGuestThread([&](PPCContext&) {
    CallExport("__imp__ExTerminateThread", {0x77});
    returned = true;
  });
  ASSERT_TRUE(ending);
  ASSERT_TRUE(WaitForExit(ending.get()));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ending->exit_code(), 0x77u);
}

TEST_F(ThreadExportsTest, CreationIsTraced) {
  ScopedLogLevel trace(kLogKrnl, spdlog::level::trace);
  Created created =
      CreateGuestThread(BindFunction(&WaitForGo), 0x10, XThread::kCreateSuspended, 0x4001);
  ASSERT_EQ(created.status, 0u);
  EXPECT_TRUE(
      log().Has(fmt::format("[ExCreateThread] stack=0x4001 xapi_startup=0x0 start={:#x} "
                            "context=0x10 flags=0x1",
                            created.thread->start_address())));
  EXPECT_TRUE(log().Has(fmt::format("[ExCreateThread] -> 0x0 handle={:#x} tid={}", created.handle,
                                    created.thread_id)));
  log().Clear();
  // A system thread belongs to the system process, with a warning.
  Created system_thread = CreateGuestThread(
      BindFunction(&WaitForGo), 0, XThread::kCreateSuspended | XThread::kCreateSystemThread);
  ASSERT_TRUE(system_thread.thread);
  EXPECT_TRUE(log().Has("[ExCreateThread] Guest is creating a system thread!"));
  EXPECT_EQ(LoadBE32(system_thread.thread->guest_object() + XThread::kProcessOffset),
            kernel_state()->GetSystemProcess());
}

TEST_F(ThreadExportsTest, SuspendAndResumeAnswers) {
  Created spinner = CreateGuestThread(BindFunction(&Spin), 0);
  ASSERT_TRUE(spinner.thread);
  ASSERT_TRUE(Eventually([] { return g_spins.load() > 0; }));
  const uint32_t previous = Cells(4);

  // Resuming a running thread reports 0 and leaves the count at 0, so the next suspend does
  // suspend.
  EXPECT_EQ(CallExport("__imp__NtResumeThread", {spinner.handle, previous}), 0u);
  EXPECT_EQ(LoadBE32(previous), 0u);
  EXPECT_EQ(CallExport("__imp__NtSuspendThread", {spinner.handle, previous}), 0u);
  EXPECT_EQ(LoadBE32(previous), 0u);
  EXPECT_EQ(spinner.thread->suspend_count(), 1);
  const uint64_t spins = g_spins.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(g_spins.load(), spins);  // parked
  // By thread pointer: KeSuspendThread answers the count before, KeResumeThread a status.
  EXPECT_EQ(CallExport("__imp__KeSuspendThread", {spinner.thread->guest_object()}), 1u);
  EXPECT_EQ(spinner.thread->suspend_count(), 2);
  EXPECT_EQ(CallExport("__imp__KeResumeThread", {spinner.thread->guest_object()}), 0u);
  EXPECT_EQ(CallExport("__imp__NtResumeThread", {spinner.handle, 0}), 0u);
  EXPECT_TRUE(Eventually([&] { return g_spins.load() > spins; }));

  // Handles of other objects and pointers that name no thread.
  auto event = MakeEvent(true);
  StoreBE32(previous, kFill);
  EXPECT_EQ(CallExport("__imp__NtResumeThread", {event->handle(), previous}),
            X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(LoadBE32(previous), 0u);
  StoreBE32(previous, kFill);
  EXPECT_EQ(CallExport("__imp__NtSuspendThread", {0xF8FFFFF0, previous}), X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(LoadBE32(previous), 0u);
  EXPECT_TRUE(log().Has(fmt::format("[NtResumeThread] handle={:08X} NOT FOUND", event->handle())));
  EXPECT_TRUE(log().Has("[NtSuspendThread] handle=F8FFFFF0 NOT FOUND"));
  EXPECT_EQ(CallExport("__imp__KeResumeThread", {event->guest_object()}), X_STATUS_INVALID_HANDLE);
  EXPECT_TRUE(
      log().Has(fmt::format("[KeResumeThread] ptr={:08X} NOT FOUND", event->guest_object())));
  EXPECT_EQ(CallExport("__imp__KeSuspendThread", {0}), 0u);
}

// A rundown routine runs while its thread ends (its terminated flag set, its handle not yet
// released): there it asks to suspend its own thread.
std::atomic<uint32_t> g_suspend_status{0};
std::atomic<uint32_t> g_suspend_cell{0};
PPCFunc* g_suspend_export = nullptr;
void SuspendSelfRundown(PPCContext& ctx, uint8_t* base) {
  ctx.r3.u64 = 0xFFFFFFFE;
  ctx.r4.u64 = g_suspend_cell.load();
  g_suspend_export(ctx, base);
  g_suspend_status = ctx.r3.u32;
}

TEST_F(ThreadExportsTest, SuspendingAThreadThatEndsAnswersTerminating) {
  g_suspend_export = FindExport("__imp__NtSuspendThread");
  g_suspend_status = 0;
  g_suspend_cell = Cells(4);
  Created created = CreateGuestThread(BindFunction(&WaitForGo), 0);
  ASSERT_TRUE(created.thread);
  ASSERT_TRUE(Eventually([] { return g_started.load() == 1; }));
  const uint32_t apc = Cells(40);
  CallExport("__imp__KeInitializeApc", {apc, created.thread->guest_object(), 0x82001000,
                                        BindFunction(&SuspendSelfRundown), 0x82001004, 1, 0});
  ASSERT_EQ(CallExport("__imp__KeInsertQueueApc", {apc, 0, 0, 0}), 1u);
  g_go = true;
  ASSERT_TRUE(WaitForExit(created.thread.get()));
  EXPECT_EQ(g_suspend_status.load(), X_STATUS_THREAD_IS_TERMINATING);
  EXPECT_EQ(LoadBE32(g_suspend_cell.load()), kFill);  // nothing written
}

TEST_F(ThreadExportsTest, AffinityAndPriority) {
  const uint32_t start = BindFunction(&WaitForGo);
  Created created = CreateGuestThread(
      start, 0, XThread::kCreateSuspended | 0x01000000 | XThread::kCreatePriorityAboveNormal);
  ASSERT_TRUE(created.thread);
  const uint32_t block = created.thread->guest_object();
  const uint32_t previous = Cells(4);

  EXPECT_EQ(CallExport("__imp__KeSetAffinityThread", {block, 0, previous}),
            X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LoadBE32(previous), kFill);
  EXPECT_EQ(CallExport("__imp__KeSetAffinityThread", {block, 0x0C, previous}), 0u);
  EXPECT_EQ(LoadBE32(previous), 1u);  // processor 0, as a one-bit mask
  EXPECT_EQ(Host(block)[XThread::kProcessorOffset], 3);
  EXPECT_EQ(Host(created.thread->pcr_ptr())[XThread::kPcrProcessorOffset], 3);
  EXPECT_EQ(CallExport("__imp__KeSetAffinityThread", {block, 0x01, previous}), 0u);
  EXPECT_EQ(LoadBE32(previous), 8u);

  // Flag 0x20 gave the host thread priority 1; a later request is only recorded while the
  // game's priorities are ignored, so the answers stay 1.
  ASSERT_TRUE(cvars::ignore_thread_priorities);
  EXPECT_EQ(CallExport("__imp__KeSetBasePriorityThread", {block, 20}), 1u);
  EXPECT_EQ(Host(block)[XThread::kPriorityOffset], 20);
  EXPECT_EQ(CallExport("__imp__KeQueryBasePriorityThread", {block}), 1u);
  EXPECT_EQ(CallExport("__imp__KeSetBasePriorityThread", {block, 0xFFFFFFF0}), 1u);
  EXPECT_EQ(Host(block)[XThread::kPriorityOffset], 0);  // -16 clamped to 0-31
  // With both priority flags, 0x20 wins.
  Created both = CreateGuestThread(start, 0, XThread::kCreateSuspended | 0x60);
  ASSERT_TRUE(both.thread);
  EXPECT_EQ(CallExport("__imp__KeQueryBasePriorityThread", {both.thread->guest_object()}), 1u);

  // Pointers that name no thread: another object's bound header, and a copy of this thread's
  // header elsewhere (its handle names the thread, but the thread's block is not there).
  auto event = MakeEvent(false);
  const uint32_t copy = Cells(XThread::kKThreadSize);
  std::memcpy(Host(copy), Host(block), 16);
  for (uint32_t pointer : {uint32_t{0}, event->guest_object(), copy}) {
    SCOPED_TRACE(pointer);
    StoreBE32(previous, kFill);
    EXPECT_EQ(CallExport("__imp__KeSetAffinityThread", {pointer, 0x0C, previous}),
              X_STATUS_INVALID_HANDLE);
    EXPECT_EQ(LoadBE32(previous), kFill);
    EXPECT_EQ(CallExport("__imp__KeSetBasePriorityThread", {pointer, 20}), 0u);
    EXPECT_EQ(CallExport("__imp__KeQueryBasePriorityThread", {pointer}), 0u);
  }
  EXPECT_EQ(Host(copy)[XThread::kPriorityOffset], 0xAA);  // nothing written there
}

TEST_F(ThreadExportsTest, ProcessTypeIsCopiedAtCreation) {
  std::atomic<uint32_t> before{0xFF}, after{0xFF};
  auto earlier = StartOnGuestThread([&](PPCContext&) {
    while (!g_go.load())
      thread::Yield();
    before = static_cast<uint32_t>(CallExport("__imp__KeGetCurrentProcessType"));
  });
  ASSERT_TRUE(earlier);
  EXPECT_EQ(CallExport("__imp__KeGetCurrentProcessType"), 1u);
  CallExport("__imp__KeSetCurrentProcessType", {0x102});  // the low byte
  EXPECT_EQ(Host(kernel_state()->GetTitleProcess())[47], 2);
  EXPECT_EQ(CallExport("__imp__KeGetCurrentProcessType"), 1u);  // the caller keeps its copy
  ASSERT_TRUE(RunOnGuestThread([&](PPCContext&) {
    after = static_cast<uint32_t>(CallExport("__imp__KeGetCurrentProcessType"));
  }));
  g_go = true;
  ASSERT_TRUE(WaitForExit(earlier.get()));
  EXPECT_EQ(before.load(), 1u);
  EXPECT_EQ(after.load(), 2u);
}

TEST_F(ThreadExportsTest, ClockAndDelays) {
  EXPECT_EQ(CallExport("__imp__KeQueryPerformanceFrequency"), 50'000'000u);
  EXPECT_EQ(CallExport("__imp__KeQuerySystemTime", {0}), 0u);  // nothing to write to
  const uint32_t cell = Cells(8);
  const int64_t low = Clock::QueryGuestSystemTime();
  CallExport("__imp__KeQuerySystemTime", {cell});
  const int64_t high = Clock::QueryGuestSystemTime();
  const int64_t stored = static_cast<int64_t>(uint64_t{LoadBE32(cell)} << 32 | LoadBE32(cell + 4));
  EXPECT_GE(stored, low);
  EXPECT_LE(stored, high);

  // A positive (absolute) interval only yields; -10,000 (1 ms, relative) sleeps at least that.
  const uint32_t interval = Cells(8);
  StoreBE32(interval, 0);
  StoreBE32(interval + 4, 10'000'000);
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 0, interval}), 0u);
  StoreBE32(interval, 0xFFFFFFFF);
  StoreBE32(interval + 4, static_cast<uint32_t>(-10'000));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 0, interval}), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1));
  // Without an interval: a zero delay, with a warning.
  EXPECT_EQ(CallExport("__imp__KeDelayExecutionThread", {1, 1, 0}), 0u);
  EXPECT_TRUE(log().Has("[KeDelayExecutionThread] no interval given"));
  EXPECT_EQ(CallExport("__imp__NtYieldExecution", {0x55}), 0u);
}

TEST_F(ThreadExportsTest, StackPointersAndBoostByte) {
  Created created = CreateGuestThread(BindFunction(&WaitForGo), 0, XThread::kCreateSuspended);
  ASSERT_TRUE(created.thread);
  const uint32_t block = created.thread->guest_object();
  PPCContext& ctx = *test_thread_state()->context();
  const uint64_t r1 = ctx.r1.u64;
  CallExport("__imp__KeSetCurrentStackPointers",
             {0x1234567870100000ull, block, 0x70200000, 0x70300000, 0x70280000});
  EXPECT_EQ(LoadBE32(block + XThread::kStackWordOffset), 0x70200000u);
  EXPECT_EQ(LoadBE32(block + XThread::kStackBaseOffset), 0x70300000u);
  EXPECT_EQ(LoadBE32(block + XThread::kStackLimitOffset), 0x70280000u);
  // The caller's own control region and stack pointer (zero-extended).
  const uint32_t pcr = test_thread()->pcr_ptr();
  EXPECT_EQ(LoadBE32(pcr + XThread::kPcrStackBaseOffset), 0x70300000u);
  EXPECT_EQ(LoadBE32(pcr + XThread::kPcrStackLimitOffset), 0x70280000u);
  EXPECT_EQ(ctx.r1.u64, 0x70100000u);
  ctx.r1.u64 = r1;

  EXPECT_EQ(CallExport("__imp__KeSetDisableBoostThread", {block, 0x101}), 0u);
  EXPECT_EQ(CallExport("__imp__KeSetDisableBoostThread", {block, 0}), 1u);

  // A null thread block changes nothing and is named in a warning.
  const uint32_t pcr_base = LoadBE32(pcr + XThread::kPcrStackBaseOffset);
  CallExport("__imp__KeSetCurrentStackPointers", {0x70100000, 0, 1, 2, 3});
  EXPECT_EQ(ctx.r1.u64, r1);
  EXPECT_EQ(LoadBE32(pcr + XThread::kPcrStackBaseOffset), pcr_base);
  EXPECT_EQ(CallExport("__imp__KeSetDisableBoostThread", {0, 1}), 0u);
  EXPECT_TRUE(log().Has("[KeSetCurrentStackPointers] no thread block given"));
  EXPECT_TRUE(log().Has("[KeSetDisableBoostThread] no thread block given"));
}

}  // namespace
}  // namespace qov::test
