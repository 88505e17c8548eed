#pragma once

// What the content units share: the calling thread's kernel state, the widening of a guest
// content record and the guest-range checks of the buffers they copy.

#include <cstdint>

#include "system/kernel_state.h"
#include "system/thread_state.h"
#include "system/xam/content_manager.h"

namespace qov::kernel::xam {

inline constexpr X_RESULT kErrorPathNotFound = 3;
inline constexpr X_RESULT kErrorInvalidParameter = 87;
inline constexpr X_RESULT kErrorInsufficientBuffer = 122;
inline constexpr X_RESULT kErrorAlreadyExists = 183;
inline constexpr X_RESULT kErrorIoPending = 997;
inline constexpr X_RESULT kErrorNotFound = 1168;
// The HRESULT an enumerator export answers for a bad argument (E_INVALIDARG).
inline constexpr uint32_t kHresultInvalidArg = 0x80070057;

// The calling guest thread's kernel state (the shared one on a thread without a guest context).
inline system::KernelState* CallingKernelState() {
  runtime::ThreadState* state = runtime::ThreadState::Get();
  PPCContext* ctx = state ? state->context() : nullptr;
  return ctx && ctx->kernel_state ? ctx->kernel_state : system::KernelState::shared();
}

// The 328-byte record an export addresses a package by, made from the guest's 308-byte record:
// device and type as they are, the display name cut to 127 units and terminated, the file name
// up to its first zero byte, owner 0 and the running title (0xFFFFFFFF).
system::xam::XCONTENT_AGGREGATE_DATA WidenContentData(const system::xam::XCONTENT_DATA& data);

// Copies a guest content record of `size` bytes (308: widened; 328: as it is) into `out`. False
// when the record is not readable guest memory.
bool ReadGuestContentRecord(uint32_t guest_address, uint32_t size,
                            system::xam::XCONTENT_AGGREGATE_DATA* out);

}  // namespace qov::kernel::xam
