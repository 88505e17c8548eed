// The generic enumerator exports.

#include "kernel/xam/xam_enum.h"

#include <atomic>

#include "core/logging.h"
#include "kernel/export_unit.h"
#include "kernel/xam/apps/xmp_app.h"
#include "kernel/xam/xam_common.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/object_table.h"
#include "system/xam/app_manager.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam {

using system::object_ref;
using system::XEnumerator;

namespace {

// Whether the unsupported-app-id warning has been written in this process.
std::atomic<bool> g_unsupported_app_warned{false};

// One batch into the guest buffer at `buffer` (guest address; `host` its host address), with the
// count in `out_count` (0 unless the answer is 0). The enumerator writes a whole batch whatever
// the guest says its buffer holds, so the buffer is checked first: 87 when it is missing or
// [buffer, buffer + batch) is not writable guest memory, 122 when the guest gave a length and it
// is shorter than a batch. A length of 0 is taken as "not given".
X_RESULT WriteBatch(memory::Memory* memory, XEnumerator* enumerator, uint32_t buffer, uint8_t* host,
                    uint32_t length, uint32_t* out_count) {
  *out_count = 0;
  if (!buffer)
    return kErrorInvalidParameter;
  const uint64_t batch = enumerator->buffer_size_needed();
  if (length != 0 && length < batch)
    return kErrorInsufficientBuffer;
  if (batch != 0 && !runtime::IsGuestRangeWritable(memory, buffer, batch))
    return kErrorInvalidParameter;
  uint32_t count = 0;
  const X_RESULT result = enumerator->WriteItems(host, &count);
  if (result == X_ERROR_SUCCESS)
    *out_count = count;
  return result;
}

}  // namespace

void ResetEnumeratorWarningForTesting() {
  g_unsupported_app_warned.store(false);
}

uint32_t XamEnumerate_entry(ppc_u32_t handle, ppc_u32_t, ppc_ptr_t buffer, ppc_u32_t length,
                            ppc_pu32_t item_count, ppc_u32_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  object_ref<XEnumerator> enumerator =
      kernel_state->object_table()->LookupObject<XEnumerator>(handle);
  if (!enumerator) {
    StoreGuestOut(item_count, 0u);
    return kErrorInvalidHandle;
  }
  // A count word that cannot be written fails the call before a batch is taken.
  if (!OptionalOutputUsable(item_count))
    return kErrorInvalidParameter;
  memory::Memory* memory = kernel_state->memory();
  const uint32_t buffer_address = buffer.guest_address();
  auto* host = static_cast<uint8_t*>(buffer.host_address());

  if (!overlapped) {
    uint32_t count = 0;
    const X_RESULT result =
        WriteBatch(memory, enumerator.get(), buffer_address, host, length, &count);
    StoreGuestOut(item_count, count);
    return result;
  }

  // The completion keeps its own reference: the guest may close the handle while the request
  // waits on "Kernel Dispatch".
  kernel_state->CompleteOverlappedDeferredEx(
      [enumerator, memory, buffer_address, host, length = uint32_t{length}](
          uint32_t* extended_error, uint32_t* out_length) {
        uint32_t count = 0;
        const X_RESULT result =
            WriteBatch(memory, enumerator.get(), buffer_address, host, length, &count);
        *out_length = count;
        *extended_error = HresultFromWin32(result);
        return result;
      },
      overlapped);
  return kErrorIoPending;
}
QOV_EXPORT(XamEnumerate);

uint32_t XamCreateEnumeratorHandle_entry(ppc_u32_t user_index, ppc_u32_t app_id,
                                         ppc_u32_t open_message, ppc_u32_t close_message,
                                         ppc_u32_t extra_size, ppc_u32_t items_per_enumerate,
                                         ppc_u32_t flags, ppc_pu32_t handle_out) {
  if (app_id != apps::XmpApp::kAppId) {
    if (!g_unsupported_app_warned.exchange(true)) {
      QOV_LOG_WARN(kLogKrnl, "XamCreateEnumeratorHandle: unsupported app id {:#x}",
                   uint32_t{app_id});
    }
    return kErrorInvalidParameter;
  }
  if (!OutputUsable(handle_out))
    return kErrorInvalidParameter;
  system::KernelState* kernel_state = CallingKernelState();
  auto* xmp = dynamic_cast<apps::XmpApp*>(kernel_state->app_manager()->GetApp(app_id));
  if (!xmp) {
    QOV_LOG_WARN(kLogKrnl, "XamCreateEnumeratorHandle: XMP app is not registered");
    return kErrorInvalidParameter;
  }

  object_ref<system::XStaticUntypedEnumerator> enumerator(new system::XStaticUntypedEnumerator(
      kernel_state, items_per_enumerate, apps::XmpApp::kSongRowSize));
  const X_STATUS status = enumerator->InitializeWithExtra(
      user_index, app_id, open_message, close_message, flags, extra_size, nullptr);
  if (XFailed(status))
    return status;
  xmp->EnumerateCustomSongs(enumerator.get());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamCreateEnumeratorHandle);

uint32_t XamGetPrivateEnumStructureFromHandle_entry(ppc_u32_t handle, ppc_pu32_t out_header) {
  object_ref<XEnumerator> enumerator =
      CallingKernelState()->object_table()->LookupObject<XEnumerator>(handle);
  if (!enumerator)
    return X_STATUS_INVALID_HANDLE;
  if (!OptionalOutputUsable(out_header))
    return X_STATUS_INVALID_PARAMETER;
  // The title now holds the header as well as the handle: the handle needs one more close.
  enumerator->RetainHandle();
  StoreGuestOut(out_header, enumerator->guest_object());
  return X_STATUS_SUCCESS;
}
QOV_EXPORT(XamGetPrivateEnumStructureFromHandle);

QOV_EXPORT_UNIT(xam_enum, "xam.xex", QOV_IMPORT(XamEnumerate),
                QOV_IMPORT(XamCreateEnumeratorHandle),
                QOV_IMPORT(XamGetPrivateEnumStructureFromHandle));

}  // namespace qov::kernel::xam
