// The app message exports: a title sends messages to the system apps (system/xam/app_manager.h)
// and completes, waits for and cancels the overlapped requests that carry them.
//
// Nothing here runs later: the app answers at once on the sending guest thread, and the request
// exports complete the title's X_OVERLAPPED before they return and then report the request as
// pending (997), so that the title's usual wait for completion finds it already complete. The
// result and cancel exports also serve records that other exports complete later (the system
// dialogs complete theirs on "Kernel Dispatch").
//
// X_OVERLAPPED (28 bytes, big-endian words): +0x00 result (997 while pending), +0x04 length,
// +0x08 context (the completing thread's handle), +0x0C event handle, +0x10 completion routine,
// +0x18 extended error.

#include "kernel/xam/xam_msg.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "kernel/xboxkrnl/xboxkrnl_rtl.h"
#include "system/guest_atomic.h"
#include "system/guest_range.h"
#include "system/object_table.h"
#include "system/xam/app_manager.h"
#include "system/xevent.h"
#include "system/xthread.h"

namespace qov::kernel::xam {

namespace {

static_assert(kHresultNotFound == system::xam::AppManager::kResultNotFound);
constexpr uint32_t kOverlappedResult = 0x00;
constexpr uint32_t kOverlappedLength = 0x04;
constexpr uint32_t kOverlappedEvent = 0x0C;

// Where the guest called from: the LR of the calling thread's bound guest context, when it has
// one.
struct CallerInfo {
  bool known = false;
  uint32_t lr = 0;
};

CallerInfo TakeCallerInfo() {
  const runtime::ThreadState* state = runtime::ThreadState::Get();
  const PPCContext* ctx = state ? state->context() : nullptr;
  return ctx ? CallerInfo{true, ctx->lr.u32} : CallerInfo{};
}

// The (app id, message) pairs dispatched so far. Never destroyed: guest threads may still send
// messages while the process exits, after the static destructors have run, and must then find
// the set (and its mutex) intact. Titles send the same few pairs over and over from several
// threads: a pair already recorded is found under the shared lock, and only a new one takes the
// lock exclusively for its insert.
struct DispatchedMessages {
  std::shared_mutex mutex;
  std::unordered_set<uint64_t> keys;
};

DispatchedMessages& Dispatched() {
  static DispatchedMessages* const dispatched = new DispatchedMessages();
  return *dispatched;
}

// One info line for the first dispatch of each (app id, message) pair in the process, through
// whichever dispatching export. The pair is recorded before the logger is asked, so a pair first
// sent while info is off is never logged later.
void LogAppMessageDispatchOnce(uint32_t app_id, uint32_t message, uint32_t buffer_length,
                               uint32_t result, CallerInfo caller) {
  const uint64_t key = (uint64_t{app_id} << 32) | message;
  DispatchedMessages& dispatched = Dispatched();
  {
    std::shared_lock lock(dispatched.mutex);
    if (dispatched.keys.count(key))
      return;
  }
  bool first;
  {
    std::unique_lock lock(dispatched.mutex);
    first = dispatched.keys.insert(key).second;
  }
  if (!first)
    return;
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger || !logger->should_log(spdlog::level::info))
    return;
  if (caller.known) {
    QOV_LOG_INFO(kLogKrnl,
                 "XAM message dispatch app={:08X}, message={:08X}, buffer_length={}, "
                 "result={:08X}, guest caller LR={:08X}",
                 app_id, message, buffer_length, result, caller.lr);
  } else {
    QOV_LOG_INFO(kLogKrnl,
                 "XAM message dispatch app={:08X}, message={:08X}, buffer_length={}, "
                 "result={:08X}, guest caller LR unavailable (no bound guest PPCContext)",
                 app_id, message, buffer_length, result);
  }
}

// A record the result and cancel exports read: null, or one that is not readable guest memory,
// is refused.
bool OverlappedReadable(const ppc_ptr_t& overlapped) {
  return runtime::IsGuestRangeReadable(overlapped, system::KernelState::kOverlappedSize);
}

uint32_t OverlappedWord(const ppc_ptr_t& overlapped, uint32_t offset) {
  return LoadBE32(static_cast<uint8_t*>(overlapped.get()) + offset);
}

}  // namespace

void ResetAppMessageLogForTesting() {
  DispatchedMessages& dispatched = Dispatched();
  std::unique_lock lock(dispatched.mutex);
  dispatched.keys.clear();
}

// The two process calls behave alike: both run the app at once and pass its answer on,
// leaving the last error alone.
template <uint32_t (system::xam::AppManager::*Dispatch)(uint32_t, uint32_t, uint32_t, uint32_t)>
uint32_t ProcessCall(const char* export_name, uint32_t app_id, uint32_t message,
                     uint32_t buffer_ptr, uint32_t buffer_length) {
  const CallerInfo caller = TakeCallerInfo();
  const uint32_t result =
      (CallingKernelState()->app_manager()->*Dispatch)(app_id, message, buffer_ptr, buffer_length);
  if (result == kHresultNotFound)
    QOV_LOG_ERROR(kLogKrnl, "{}: app {:08X} undefined", export_name, app_id);
  LogAppMessageDispatchOnce(app_id, message, buffer_length, result, caller);
  return result;
}

uint32_t XMsgInProcessCall_entry(ppc_u32_t app_id, ppc_u32_t message, ppc_u32_t buffer_ptr,
                                 ppc_u32_t buffer_length) {
  return ProcessCall<&system::xam::AppManager::DispatchMessageSync>(
      "XMsgInProcessCall", app_id, message, buffer_ptr, buffer_length);
}
QOV_EXPORT(XMsgInProcessCall);

uint32_t XMsgSystemProcessCall_entry(ppc_u32_t app_id, ppc_u32_t message, ppc_u32_t buffer_ptr,
                                     ppc_u32_t buffer_length) {
  return ProcessCall<&system::xam::AppManager::DispatchMessageAsync>(
      "XMsgSystemProcessCall", app_id, message, buffer_ptr, buffer_length);
}
QOV_EXPORT(XMsgSystemProcessCall);

uint32_t qovXMsgStartIORequestEx(uint32_t app_id, uint32_t message, uint32_t overlapped_ptr,
                                 uint32_t buffer_ptr, uint32_t buffer_length) {
  const CallerInfo caller = TakeCallerInfo();
  system::KernelState* kernel_state = CallingKernelState();
  uint32_t result =
      kernel_state->app_manager()->DispatchMessageAsync(app_id, message, buffer_ptr, buffer_length);
  if (result == kHresultNotFound) {
    QOV_LOG_ERROR(kLogKrnl, "XMsgStartIORequestEx: app {:08X} undefined", app_id);
    SetCallerLastError(kErrorNotFound);
    result = kHresultInvalidArg;
  }
  if (overlapped_ptr) {
    kernel_state->CompleteOverlappedImmediate(overlapped_ptr, result);
    result = kErrorIoPending;
    SetCallerLastError(0);
  } else if (result == 0 || result == kErrorIoPending) {
    SetCallerLastError(0);
  }
  LogAppMessageDispatchOnce(app_id, message, buffer_length, result, caller);
  return result;
}

uint32_t XMsgStartIORequest_entry(ppc_u32_t app_id, ppc_u32_t message, ppc_u32_t overlapped_ptr,
                                  ppc_u32_t buffer_ptr, ppc_u32_t buffer_length) {
  return qovXMsgStartIORequestEx(app_id, message, overlapped_ptr, buffer_ptr, buffer_length);
}
QOV_EXPORT(XMsgStartIORequest);

// The sixth argument is not read.
uint32_t XMsgStartIORequestEx_entry(ppc_u32_t app_id, ppc_u32_t message, ppc_u32_t overlapped_ptr,
                                    ppc_u32_t buffer_ptr, ppc_u32_t buffer_length) {
  return qovXMsgStartIORequestEx(app_id, message, overlapped_ptr, buffer_ptr, buffer_length);
}
QOV_EXPORT(XMsgStartIORequestEx);

// Completes the record with the values given (the calling thread as its context), sets its
// event and queues its completion routine. 87 for record address 0, which is left alone.
uint32_t XMsgCompleteIORequest_entry(ppc_u32_t overlapped_ptr, ppc_u32_t result,
                                     ppc_u32_t extended_error, ppc_u32_t length) {
  if (!overlapped_ptr)
    return kErrorInvalidParameter;
  CallingKernelState()->CompleteOverlappedImmediateEx(overlapped_ptr, result, extended_error,
                                                      length);
  return 0;
}
QOV_EXPORT(XMsgCompleteIORequest);

// Cancels nothing: with the wait flag, waits (alertably, without limit) for the record's event.
// 87 for a record that is not readable guest memory (address 0 included); else 0.
uint32_t XMsgCancelIORequest_entry(ppc_ptr_t overlapped, ppc_u32_t wait) {
  if (!OverlappedReadable(overlapped))
    return kErrorInvalidParameter;
  const X_HANDLE event_handle = OverlappedWord(overlapped, kOverlappedEvent);
  if (event_handle && wait) {
    if (auto event =
            CallingKernelState()->object_table()->LookupObject<system::XEvent>(event_handle)) {
      event->Wait(0, 0, true, nullptr);
    }
  }
  return 0;
}
QOV_EXPORT(XMsgCancelIORequest);

// The request's result: the stored one when it is no longer pending; 996 for a pending record
// without an event; else the result after a (non-alertable, unlimited) wait on its event. A
// pending record whose event word names no event answers 6: there is nothing to wait on. The
// length word is copied (as it is stored) for answers up to 0x3FFFFFFF. The third argument is
// not read: a pending record with an event is always waited for. 87 for a record that is not
// readable guest memory (address 0 included).
uint32_t XamGetOverlappedResult_entry(ppc_ptr_t overlapped, ppc_pu32_t length_out) {
  if (!OverlappedReadable(overlapped))
    return kErrorInvalidParameter;
  // Another thread may be completing the request now.
  uint32_t answer = LoadBE32Acquire(static_cast<uint8_t*>(overlapped.get()) + kOverlappedResult);
  if (answer == kErrorIoPending) {
    const X_HANDLE event_handle = OverlappedWord(overlapped, kOverlappedEvent);
    if (!event_handle) {
      answer = kErrorIoIncomplete;
    } else {
      auto event = CallingKernelState()->object_table()->LookupObject<system::XEvent>(event_handle);
      if (!event)
        return kErrorInvalidHandle;
      const X_STATUS status = event->Wait(3, 1, false, nullptr);
      answer = status > 0x3FFFFFFF ? xboxkrnl::qovRtlNtStatusToDosError(status)
                                   : OverlappedWord(overlapped, kOverlappedResult);
    }
  }
  if (answer <= 0x3FFFFFFF && length_out && runtime::IsGuestRangeWritable(length_out, 4))
    std::memcpy(length_out.get(), static_cast<uint8_t*>(overlapped.get()) + kOverlappedLength, 4);
  return answer;
}
QOV_EXPORT(XamGetOverlappedResult);

QOV_STUB(XMsgAcquireAsyncMessageFromOverlapped);
QOV_STUB(XMsgReleaseAsyncMessageToOverlapped);
QOV_STUB(XMsgProcessRequest);

QOV_EXPORT_UNIT(xam_msg, "xam.xex", QOV_IMPORT(XMsgInProcessCall),
                QOV_IMPORT(XMsgSystemProcessCall), QOV_IMPORT(XMsgStartIORequest),
                QOV_IMPORT(XMsgStartIORequestEx), QOV_IMPORT(XMsgCompleteIORequest),
                QOV_IMPORT(XMsgCancelIORequest), QOV_IMPORT(XamGetOverlappedResult),
                QOV_IMPORT(XMsgAcquireAsyncMessageFromOverlapped),
                QOV_IMPORT(XMsgReleaseAsyncMessageToOverlapped), QOV_IMPORT(XMsgProcessRequest));

}  // namespace qov::kernel::xam
