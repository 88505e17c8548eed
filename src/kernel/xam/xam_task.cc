// The task exports: every scheduled task runs once on a guest thread of its own. No task queue is
// kept; the title receives a placeholder task handle that names no object.

#include <algorithm>

#include "core/logging.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "system/kernel_state.h"
#include "system/user_module.h"
#include "system/xthread.h"

namespace qov::kernel::xam {

namespace {

// The handle every scheduled task receives. Object handles start at 0xF8000000, so waiting on
// this one or closing it through the kernel reaches no object.
constexpr uint32_t kTaskHandle = 12345;
// The stack of a task when there is no executable to take the default from.
constexpr uint32_t kStackSizeWithoutExecutable = 1024 * 1024;
constexpr uint64_t kStackGranularity = 4096;

// The executable's default stack size in whole 4 KiB pages, at least the smallest thread stack.
uint32_t TaskStackSize(system::KernelState* kernel_state) {
  uint64_t size = kStackSizeWithoutExecutable;
  if (system::object_ref<system::UserModule> module = kernel_state->GetExecutableModule())
    size = module->stack_size();
  size = (size + kStackGranularity - 1) & ~(kStackGranularity - 1);
  // A size that rounds past 32 bits cannot be had anyway; thread creation reports it.
  size = std::min<uint64_t>(size, 0x100000000ull - kStackGranularity);
  return std::max(static_cast<uint32_t>(size), system::XThread::kMinimumStackSize);
}

}  // namespace

uint32_t XamTaskSchedule_entry(ppc_u32_t function, ppc_u32_t context, ppc_u32_t,
                               ppc_pu32_t handle_out) {
  // The placeholder goes out first, whatever happens next. A title that passes no address still
  // gets its task run.
  StoreGuestOut(handle_out, kTaskHandle);
  system::KernelState* kernel_state = CallingKernelState();
  system::object_ref<system::XThread> thread(new system::XThread(
      kernel_state, TaskStackSize(kernel_state), 0, function, context, 0, true, false));
  const X_STATUS status = thread->Create();
  if (XFailed(status)) {
    QOV_LOG_ERROR(kLogKrnl, "XAM task creation failed: {:08X}", status);
    // The thread's own handle never reached anyone who could close it.
    thread->ReleaseHandle();
    return status;
  }
  QOV_LOG_DEBUG(kLogKrnl, "XAM task ({:08X}) scheduled asynchronously", uint32_t{function});
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamTaskSchedule);

uint32_t XamTaskShouldExit_entry() {
  return 0;
}
QOV_EXPORT(XamTaskShouldExit);

uint32_t XamTaskCloseHandle_entry(ppc_u32_t handle) {
  QOV_LOG_DEBUG(kLogKrnl, "XamTaskCloseHandle({:#x}) - stub", uint32_t{handle});
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamTaskCloseHandle);

QOV_STUB(XamTaskCreateQueue);
QOV_STUB(XamTaskReschedule);
QOV_STUB(XamTaskCancel);
QOV_STUB(XamTaskWaitOnCompletion);
QOV_STUB(XamTaskModify);
QOV_STUB(XamTaskGetCurrentTask);
QOV_STUB(XamTaskGetAttributes);
QOV_STUB(XamTaskGetStatus);
QOV_STUB(XamTaskQueryProperty);
QOV_STUB(XamTaskCreateQueueEx);
QOV_STUB(XamTaskSetCancelSubTasks);
QOV_STUB(XamTaskGetCompletionStatus);
QOV_STUB(XamTaskCancelWaitAndCloseWaitTask);

QOV_EXPORT_UNIT(xam_task, "xam.xex", QOV_IMPORT(XamTaskSchedule), QOV_IMPORT(XamTaskShouldExit),
                QOV_IMPORT(XamTaskCloseHandle), QOV_IMPORT(XamTaskCreateQueue),
                QOV_IMPORT(XamTaskReschedule), QOV_IMPORT(XamTaskCancel),
                QOV_IMPORT(XamTaskWaitOnCompletion), QOV_IMPORT(XamTaskModify),
                QOV_IMPORT(XamTaskGetCurrentTask), QOV_IMPORT(XamTaskGetAttributes),
                QOV_IMPORT(XamTaskGetStatus), QOV_IMPORT(XamTaskQueryProperty),
                QOV_IMPORT(XamTaskCreateQueueEx), QOV_IMPORT(XamTaskSetCancelSubTasks),
                QOV_IMPORT(XamTaskGetCompletionStatus),
                QOV_IMPORT(XamTaskCancelWaitAndCloseWaitTask));

}  // namespace qov::kernel::xam
