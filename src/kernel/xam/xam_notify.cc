// The notification listener exports: the title creates listeners over the areas it cares about
// and polls them (usually once a frame) for the notifications the system broadcast since. The
// listener objects, their queues and the broadcast belong to the kernel state; this unit turns
// the guest's arguments into listener calls and hands notifications back as big-endian words.
// The title cannot send notifications of its own: XNotifyBroadcast is a stub.

#include "kernel/xam/xam_notify.h"

#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "system/object_table.h"
#include "system/xnotify_listener.h"

namespace qov::kernel::xam {

X_HANDLE qovXamNotifyCreateListener(uint64_t mask, uint32_t is_system, uint32_t max_version) {
  if (max_version > kMaxNotificationVersion)
    max_version = kMaxNotificationVersion;
  system::object_ref<system::XNotifyListener> listener(
      new system::XNotifyListener(CallingKernelState()));
  listener->Initialize(mask, max_version);
  const X_HANDLE handle = listener->handle();
  QOV_LOG_DEBUG(kLogKrnl,
                "XamNotifyCreateListener(mask={:#018x}, is_system={}, max_version={}) -> "
                "handle={:08X}",
                mask, is_system, max_version, handle);
  // The handle and the kernel state's list keep the listener.
  return handle;
}

// Only the low 32 bits of the mask select areas: areas 32 to 63 cannot be asked for.
uint32_t XamNotifyCreateListener_entry(ppc_u64_t mask, ppc_u32_t max_version) {
  return qovXamNotifyCreateListener(static_cast<uint32_t>(uint64_t{mask}), 0, max_version);
}
QOV_EXPORT(XamNotifyCreateListener);

uint32_t XamNotifyCreateListenerInternal_entry(ppc_u64_t mask, ppc_u32_t is_system,
                                               ppc_u32_t max_version) {
  return qovXamNotifyCreateListener(static_cast<uint32_t>(uint64_t{mask}), is_system, max_version);
}
QOV_EXPORT(XamNotifyCreateListenerInternal);

// 1 when a notification was taken (its id and parameter written), else 0. The out-words are
// zeroed first, so a poll that finds nothing leaves 0 in both.
uint32_t XNotifyGetNext_entry(ppc_u32_t handle, ppc_u32_t match_id, ppc_pu32_t id_out,
                              ppc_pu32_t param_out) {
  StoreGuestOut(param_out, 0u);
  // Out-words that are not writable guest memory are treated as absent.
  if (!StoreGuestOut(id_out, 0u))
    return 0;

  system::KernelState* kernel_state = CallingKernelState();
  auto listener =
      kernel_state->object_table()->LookupObject<system::XNotifyListener>(uint32_t{handle});
  if (!listener)
    return 0;
  uint32_t id = match_id;
  uint32_t param = 0;
  const bool taken = id ? listener->DequeueNotificationById(id, &param)
                        : listener->DequeueNotification(&id, &param);
  if (!taken)
    return 0;
  *id_out = id;
  StoreGuestOut(param_out, param);
  QOV_LOG_DEBUG(kLogKrnl, "XNotifyGetNext({:08X}, {:08X}) -> id={:#x}, param={}", uint32_t{handle},
                uint32_t{match_id}, id, param);
  return 1;
}
QOV_EXPORT(XNotifyGetNext);

// Where the system's notification pop-ups appear: they are never drawn, so nothing changes.
void XNotifyPositionUI_entry() {}
QOV_EXPORT(XNotifyPositionUI);

uint32_t XNotifyDelayUI_entry() {
  return 0;
}
QOV_EXPORT(XNotifyDelayUI);

QOV_STUB(XNotifyBroadcast);
QOV_STUB(XNotifyRegisterArea);
QOV_STUB(XNotifyQueueUI);
QOV_STUB(XNotifyUISetOptions);
QOV_STUB(XNotifyUIGetOptions);
QOV_STUB(XamNotifyCreateListenerRangeInternal);
QOV_STUB(XNotifyQueueUIEx);
QOV_STUB(XamNotifyDelayUIInternal);

QOV_EXPORT_UNIT(xam_notify, "xam.xex", QOV_IMPORT(XamNotifyCreateListener),
                QOV_IMPORT(XamNotifyCreateListenerInternal), QOV_IMPORT(XNotifyGetNext),
                QOV_IMPORT(XNotifyPositionUI), QOV_IMPORT(XNotifyDelayUI),
                QOV_IMPORT(XNotifyBroadcast), QOV_IMPORT(XNotifyRegisterArea),
                QOV_IMPORT(XNotifyQueueUI), QOV_IMPORT(XNotifyUISetOptions),
                QOV_IMPORT(XNotifyUIGetOptions), QOV_IMPORT(XamNotifyCreateListenerRangeInternal),
                QOV_IMPORT(XNotifyQueueUIEx), QOV_IMPORT(XamNotifyDelayUIInternal));

}  // namespace qov::kernel::xam
