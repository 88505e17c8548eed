// The task exports: each scheduled task on a guest thread of its own, its stack from the
// executable, the placeholder handle, and the stubs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/cvar.h"
#include "log_levels.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system/object_table.h"
#include "system_modules_fixture.h"
#include "tools/xex_writer/xex_writer.h"

namespace qov::test {
namespace {

using system::XThread;

// Schedules a host function bound as guest code and observes it from the test thread. The task
// runs asynchronously and records its thread in the g_seen slot picked by its context, so a test
// resets the slots, schedules, waits until runs reaches 1 and only then reads the rest. Handle
// counts taken before and after show whether threads or failed creations leave objects behind.
constexpr uint32_t kTaskHandle = 12345;

// What each task saw, by the slot its context names (contexts 1 and 2).
struct TaskSeen {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> stack_size{0};
  // Kept for comparing addresses only; the thread may have ended by the time a test reads it, so
  // it must not be dereferenced.
  std::atomic<XThread*> thread{nullptr};
  std::atomic<uint32_t> thread_id{0};
  // This flag and the next start at the opposite of what the tests expect, so a task that recorded
  // nothing fails the checks.
  std::atomic<bool> main_thread{true};
  std::atomic<bool> guest_thread{false};
};
TaskSeen g_seen[3];

void Task(PPCContext& ctx, uint8_t*) {
  const uint32_t slot = ctx.r3.u32;
  // Keeps an unexpected context from indexing past the three slots; such a task leaves no trace
  // and the waiting test times out.
  if (slot >= 3)
    return;
  TaskSeen& seen = g_seen[slot];
  XThread* thread = XThread::GetCurrentThread();
  seen.thread = thread;
  seen.thread_id = thread ? thread->thread_id() : 0;
  seen.stack_size = thread ? thread->stack_size() : 0;
  seen.main_thread = thread && thread->main_thread();
  seen.guest_thread = thread && thread->is_guest_thread();
  // Counted last: the increment is sequentially consistent, so a test that sees it also sees the
  // stores above. Moving it up would let the test read half-filled slots.
  seen.runs.fetch_add(1);
  ctx.r3.u64 = 0;
}

// Call it only when no earlier task is still pending, since a late one would write into the fresh
// slots. It is needed per test because g_seen outlives the fixture.
void ResetSeen() {
  for (TaskSeen& seen : g_seen) {
    seen.runs = 0;
    seen.stack_size = 0;
    seen.thread = nullptr;
    seen.thread_id = 0;
    seen.main_thread = true;
    seen.guest_thread = false;
  }
}

class XamTaskTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    ResetSeen();
    task_ = BindFunction(&Task);
    cells_ = memory()->SystemHeapAlloc(16);
    ASSERT_NE(cells_, 0u);
    // The fill differs from the placeholder handle, so finding the placeholder in a cell proves
    // that the export stored it.
    std::memset(Host(cells_), 0xEE, 16);
  }
  uint32_t Schedule(uint32_t context, uint32_t handle_address) {
    return static_cast<uint32_t>(
        CallExport("__imp__XamTaskSchedule", {task_, context, 0x5555, handle_address}));
  }
  // Schedules the task with context 1 and answers the stack size it ran with (0 when it did not
  // run).
  uint32_t TaskStack() {
    ResetSeen();
    EXPECT_EQ(Schedule(1, cells_), 0u);
    // A timeout yields 0, which matches none of the expected stack sizes.
    if (!Eventually([] { return g_seen[1].runs.load() == 1; }))
      return 0;
    return g_seen[1].stack_size.load();
  }

  uint32_t task_ = 0;
  uint32_t cells_ = 0;
};

TEST_F(XamTaskTest, EachTaskRunsOnAGuestThreadOfItsOwn) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  log().Clear();
  // Taken before the first schedule, as the baseline the handle count must return to once the
  // threads have ended.
  const size_t handles = kernel_state()->object_table()->handle_count();
  EXPECT_EQ(Schedule(1, cells_), 0u);
  EXPECT_EQ(Schedule(2, cells_ + 4), 0u);
  EXPECT_EQ(LoadBE32(cells_), kTaskHandle);
  EXPECT_EQ(LoadBE32(cells_ + 4), kTaskHandle);
  ASSERT_TRUE(Eventually([] { return g_seen[1].runs == 1 && g_seen[2].runs == 1; }));
  // Different ids rule out one worker thread running both tasks in turn.
  EXPECT_NE(g_seen[1].thread_id.load(), g_seen[2].thread_id.load());
  for (const int slot : {1, 2}) {
    EXPECT_NE(g_seen[slot].thread.load(), nullptr);
    EXPECT_NE(g_seen[slot].thread.load(), test_thread());
    EXPECT_TRUE(g_seen[slot].guest_thread.load());
    EXPECT_FALSE(g_seen[slot].main_thread.load());
  }
  // Has to precede the third schedule below, which would add to the count.
  EXPECT_EQ(log().Count(fmt::format("XAM task ({:08X}) scheduled asynchronously", task_)), 2u);

  // Without a handle address the task still runs.
  ResetSeen();
  // Without the reset above, runs would still be 1 and the wait would succeed before this task had
  // run.
  EXPECT_EQ(Schedule(1, 0), 0u);
  EXPECT_TRUE(Eventually([] { return g_seen[1].runs.load() == 1; }));

  // The threads go with their handles once the tasks end.
  EXPECT_TRUE(
      Eventually([&] { return kernel_state()->object_table()->handle_count() == handles; }));
}

TEST_F(XamTaskTest, StackSizeFollowsTheExecutable) {
  EXPECT_EQ(TaskStack(), 0x100000u) << "no executable: 1 MiB";
  struct Case {
    uint32_t image_default, stack;
  };
  // The image's default is rounded up to a 4 KiB page and is at least 0x4000: 0x3000 is raised to
  // 0x4000, 0x41234 becomes 0x42000, and 0x4000 stays.
  for (const Case c : {Case{0x3000, 0x4000}, Case{0x41234, 0x42000}, Case{0x4000, 0x4000}}) {
    SCOPED_TRACE(c.image_default);
    Restart();
    // The function and the cells are set up again after the restart, because the addresses from
    // SetUp belong to the previous run.
    task_ = BindFunction(&Task);
    cells_ = memory()->SystemHeapAlloc(16);
    tools::XexWriteOptions options;
    options.default_stack_size = c.image_default;
    ASSERT_EQ(LoadTitleImage(options), X_STATUS_SUCCESS);
    EXPECT_EQ(TaskStack(), c.stack);
  }
}

TEST_F(XamTaskTest, FailedCreationKeepsThePlaceholderAndLeavesNoObject) {
  const size_t handles = kernel_state()->object_table()->handle_count();
  memory::ResetAllocFailureStateForTesting();
  // Makes the allocation at the thread stack's low address fail, which stops thread creation
  // partway through.
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", fmt::format("{:#x}", XThread::kStackLow)));
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_nth", "0"));
  const uint32_t status = Schedule(1, cells_);
  // Switched off straight after the one call so that later allocations are not affected.
  ASSERT_TRUE(cvar::SetFlagByName("debug_fail_alloc_at", "0"));
  memory::ResetAllocFailureStateForTesting();
  EXPECT_EQ(status, X_STATUS_NO_MEMORY);
  // The cell is filled even on failure, so the returned status, not the handle, tells a caller
  // whether the task was created.
  EXPECT_EQ(LoadBE32(cells_), kTaskHandle);
  EXPECT_TRUE(log().Has("XAM task creation failed: C0000017"));
  // Compared at once rather than through Eventually: the failed thread's handle must be gone when
  // the call returns.
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
  EXPECT_EQ(g_seen[1].runs.load(), 0);
}

TEST_F(XamTaskTest, CloseHandleAndShouldExitAnswerZero) {
  auto event = MakeEvent(true);
  const size_t handles = kernel_state()->object_table()->handle_count();
  // The event is a live handle: closing it through this export must answer 0 yet leave it in the
  // object table, as the checks below show.
  for (const uint32_t handle : {kTaskHandle, 0u, uint32_t{event->handle()}}) {
    EXPECT_EQ(CallExport("__imp__XamTaskCloseHandle", {handle}), 0u) << handle;
  }
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), handles);
  EXPECT_TRUE(kernel_state()->object_table()->LookupObject(event->handle()));
  EXPECT_EQ(CallExport("__imp__XamTaskShouldExit", {0x77}), 0u);
}

TEST_F(XamTaskTest, UnitRowsAndStubs) {
  ExpectUnitRows("xam_task", "xam.xex",
                 {{"XamTaskSchedule", 431},
                  {"XamTaskShouldExit", 435},
                  {"XamTaskCloseHandle", 433},
                  {"XamTaskCreateQueue", 430},
                  {"XamTaskReschedule", 432},
                  {"XamTaskCancel", 434},
                  {"XamTaskWaitOnCompletion", 436},
                  {"XamTaskModify", 437},
                  {"XamTaskGetCurrentTask", 438},
                  {"XamTaskGetAttributes", 439},
                  {"XamTaskGetStatus", 450},
                  {"XamTaskQueryProperty", 1192},
                  {"XamTaskCreateQueueEx", 2009},
                  {"XamTaskSetCancelSubTasks", 2850},
                  {"XamTaskGetCompletionStatus", 2851},
                  {"XamTaskCancelWaitAndCloseWaitTask", 2852}});
  // The same thirteen names, in the same order, as the rows above from the fourth on; the first
  // three exports give answers and are not stubs.
  ExpectStubs(
      {"__imp__XamTaskCreateQueue", "__imp__XamTaskReschedule", "__imp__XamTaskCancel",
       "__imp__XamTaskWaitOnCompletion", "__imp__XamTaskModify", "__imp__XamTaskGetCurrentTask",
       "__imp__XamTaskGetAttributes", "__imp__XamTaskGetStatus", "__imp__XamTaskQueryProperty",
       "__imp__XamTaskCreateQueueEx", "__imp__XamTaskSetCancelSubTasks",
       "__imp__XamTaskGetCompletionStatus", "__imp__XamTaskCancelWaitAndCloseWaitTask"},
      "src/kernel/xam/xam_task.cc");
}

}  // namespace
}  // namespace qov::test
