#pragma once

// What the system library's export units share: the Win32 and HRESULT answers they give, the
// kernel state they work on, the immediate completion of an overlapped request and the calling
// thread's last-error word.

#include <cstdint>

#include "system/guest_record.h"
#include "system/kernel_state.h"
#include "system/ppc_value.h"
#include "system/xthread.h"
#include "system/xtypes.h"

namespace qov::kernel::xam {

using system::CallingKernelState;
// Guest addresses the exports read or write go through the checked views.
using runtime::GuestRecord;
using runtime::OptionalOutputUsable;
using runtime::OutputUsable;
using runtime::StoreGuestOut;

// Win32 answers.
inline constexpr X_RESULT kErrorPathNotFound = 3;
inline constexpr X_RESULT kErrorAccessDenied = 5;
inline constexpr X_RESULT kErrorInvalidHandle = 6;
inline constexpr X_RESULT kErrorInvalidParameter = 87;
inline constexpr X_RESULT kErrorDiskFull = 112;
inline constexpr X_RESULT kErrorInsufficientBuffer = 122;
inline constexpr X_RESULT kErrorAlreadyExists = 183;
inline constexpr X_RESULT kErrorIoIncomplete = 996;
inline constexpr X_RESULT kErrorIoPending = 997;
inline constexpr X_RESULT kErrorNotFound = 1168;
inline constexpr X_RESULT kErrorCancelled = 1223;
inline constexpr X_RESULT kErrorNoSuchUser = 1317;
inline constexpr X_RESULT kErrorFunctionFailed = X_ERROR_FUNCTION_FAILED;

// HRESULT answers (E_INVALIDARG, and the Win32 codes 1168, 122, 1317 and 1167 in HRESULT form).
inline constexpr uint32_t kHresultInvalidArg = 0x80070057;
inline constexpr uint32_t kHresultNotFound = 0x80070490;
inline constexpr uint32_t kHresultInsufficientBuffer = 0x8007007A;
inline constexpr uint32_t kHresultNoSuchUser = 0x80070525;
inline constexpr uint32_t kHresultNotConnected = 0x8007048F;

// The HRESULT form of a Win32 code (0 stays 0): the extended error of a failed overlapped request.
constexpr uint32_t HresultFromWin32(X_RESULT result) {
  return result == 0 ? 0 : (0x80070000u | (result & 0xFFFF));
}

// The answer of an export that did its work at once: with an overlapped record (non-zero guest
// address) the record is completed now with `result` and the export answers 997; without one it
// answers `result`.
inline uint32_t AnswerImmediate(uint32_t overlapped, X_RESULT result) {
  if (!overlapped)
    return result;
  CallingKernelState()->CompleteOverlappedImmediate(overlapped, result);
  return kErrorIoPending;
}
template <typename T>
uint32_t AnswerImmediate(const PPCPointer<T>& overlapped, X_RESULT result) {
  return AnswerImmediate(overlapped.guest_address(), result);
}

// Stores `error` as the calling guest thread's last error; nothing on a thread that runs no guest
// thread.
inline void SetCallerLastError(uint32_t error) {
  if (system::XThread* thread = system::XThread::GetCurrentThread())
    thread->set_last_error(error);
}

}  // namespace qov::kernel::xam
