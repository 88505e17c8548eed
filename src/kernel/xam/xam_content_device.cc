// The content device exports: a device's name, state and data record, and an enumerator over both
// devices.

#include "kernel/xam/xam_content_device.h"

#include <algorithm>
#include <cstring>

#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "system/guest_range.h"
#include "system/kernel_state.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam {
namespace {

// Two constant records answer the device exports, so no export here keeps state of its own between
// calls. The name, state and data exports look a device up by id before they examine guest output,
// so an unknown id is reported as not connected even when the buffer is bad too. The enumerator
// export walks the whole table instead, and shares with the data export the helper that turns a
// host record into the guest's big-endian one.
constexpr ContentDeviceInfo kDevices[] = {
    {1, kContentDeviceTypeHardDisk, 20ull * 1024 * 1024 * 1024, 3ull * 1024 * 1024 * 1024,
     u"Dummy HDD"},
    {2, kContentDeviceTypeOpticalDisc, 7ull * 1024 * 1024 * 1024, 0, u"Dummy ODD"},
};

// Fills a zeroed record from a device description.
void FillDeviceData(const ContentDeviceInfo& info, X_CONTENT_DEVICE_DATA* out) {
  out->device_id = info.device_id;
  out->device_type = info.device_type;
  out->total_bytes = info.total_bytes;
  out->free_bytes = info.free_bytes;
  // Leaves room for the terminator: "Dummy HDD" copies 9 units and puts the zero in name[9]. Units
  // after it are not touched, which is why the record has to arrive zeroed.
  const size_t units = std::min<size_t>(info.name.size(), std::size(out->name) - 1);
  for (size_t i = 0; i < units; ++i)
    out->name[i] = info.name[i];
  out->name[units] = u'\0';
}

}  // namespace

// The result points into constant static data, so callers may keep it and never release it.
const ContentDeviceInfo* GetContentDeviceInfo(uint32_t device_id) {
  for (const ContentDeviceInfo& info : kDevices) {
    if (info.device_id == device_id)
      return &info;
  }
  return nullptr;
}

uint32_t XamContentGetDeviceName_entry(ppc_u32_t device_id, ppc_wstr_t name_buffer,
                                       ppc_u32_t name_capacity) {
  const ContentDeviceInfo* info = GetContentDeviceInfo(device_id);
  if (!info)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  const uint32_t capacity = name_capacity;
  // Capacity counts UTF-16 units with the terminator: for "Dummy HDD" 9 is refused and 10 passes.
  // Zero is refused here as well, so the subtraction below cannot wrap.
  if (capacity < info->name.size() + 1)
    return kErrorInsufficientBuffer;
  const size_t units = std::min<size_t>(info->name.size(), capacity - 1);
  // What is written (the name and its terminator) must be guest memory the title may write.
  if (!runtime::IsGuestRangeWritable(name_buffer.guest_address(), (uint64_t{units} + 1) * 2))
    return X_ERROR_BAD_ARGUMENTS;
  for (size_t i = 0; i < units; ++i)
    name_buffer[i] = info->name[i];
  name_buffer[units] = u'\0';
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamContentGetDeviceName);

uint32_t XamContentGetDeviceState_entry(ppc_u32_t device_id, ppc_ptr_t overlapped) {
  const bool known = GetContentDeviceInfo(device_id) != nullptr;
  // Without an overlapped the answer is the return value itself. With one, the call returns
  // pending for known and unknown devices alike, and the outcome travels in the completion.
  if (!overlapped)
    return known ? X_ERROR_SUCCESS : X_ERROR_DEVICE_NOT_CONNECTED;
  system::KernelState* kernel_state = CallingKernelState();
  if (known)
    kernel_state->CompleteOverlappedImmediate(overlapped.guest_address(), X_ERROR_SUCCESS);
  else
    kernel_state->CompleteOverlappedImmediateEx(overlapped.guest_address(), X_ERROR_FUNCTION_FAILED,
                                                X_ERROR_DEVICE_NOT_CONNECTED, 0);
  return kErrorIoPending;
}
QOV_EXPORT(XamContentGetDeviceState);

uint32_t XamContentGetDeviceData_entry(ppc_u32_t device_id,
                                       PPCPointer<X_CONTENT_DEVICE_DATA> device_data) {
  const ContentDeviceInfo* info = GetContentDeviceInfo(device_id);
  if (!info)
    return X_ERROR_DEVICE_NOT_CONNECTED;
  if (!runtime::IsGuestRangeWritable(device_data.guest_address(), sizeof(X_CONTENT_DEVICE_DATA)))
    return X_ERROR_BAD_ARGUMENTS;
  // Clears the name units that the fill leaves alone, so no old bytes remain in the 80-byte
  // record.
  std::memset(device_data.get(), 0, sizeof(X_CONTENT_DEVICE_DATA));
  FillDeviceData(*info, device_data.get());
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamContentGetDeviceData);

uint32_t XamContentCreateDeviceEnumerator_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t items_per_enumerate,
                                                ppc_pu32_t buffer_size_out, ppc_pu32_t handle_out) {
  // Both pointers are checked before anything is created or written; the size is optional, the
  // handle is not.
  if (!OutputUsable(handle_out) || !OptionalOutputUsable(buffer_size_out))
    return X_ERROR_BAD_ARGUMENTS;
  // 80 is the size of one X_CONTENT_DEVICE_DATA, so 2 items give 160. The size is stored even if
  // initialization then fails.
  StoreGuestOut(buffer_size_out, static_cast<uint32_t>(uint64_t{items_per_enumerate} * 80));
  system::object_ref<system::XStaticEnumerator<X_CONTENT_DEVICE_DATA>> enumerator(
      new system::XStaticEnumerator<X_CONTENT_DEVICE_DATA>(CallingKernelState(),
                                                           items_per_enumerate));
  const X_STATUS status = enumerator->Initialize(0xFE, 0xFE, 0x2000A, 0x20009, 0);
  // A status with either of its top two bits set counts as failure.
  if (status > 0x3FFFFFFF)
    return status;  // the creator's reference goes with `enumerator`, and with it the object
  // Both devices are added whatever items_per_enumerate says, hard disk first, and the guest gets
  // the handle only once the list is complete.
  for (const ContentDeviceInfo& info : kDevices)
    FillDeviceData(info, enumerator->AppendItem());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamContentCreateDeviceEnumerator);

QOV_STUB(XamContentAddCacheDevice);
QOV_STUB(XamContentDeviceCheckUpdates);
QOV_STUB(XamContentGetDefaultDevice);
QOV_STUB(XamContentGetDeviceSerialNumber);
QOV_STUB(XamContentGetDeviceVolumePath);
QOV_STUB(XamContentGetLocalizedDeviceData);
QOV_STUB(XamContentRemoveCacheDevice);

// Lists the stubs along with the implemented exports.
QOV_EXPORT_UNIT(xam_content_device, "xam.xex", QOV_IMPORT(XamContentGetDeviceName),
                QOV_IMPORT(XamContentGetDeviceState), QOV_IMPORT(XamContentGetDeviceData),
                QOV_IMPORT(XamContentCreateDeviceEnumerator), QOV_IMPORT(XamContentAddCacheDevice),
                QOV_IMPORT(XamContentDeviceCheckUpdates), QOV_IMPORT(XamContentGetDefaultDevice),
                QOV_IMPORT(XamContentGetDeviceSerialNumber),
                QOV_IMPORT(XamContentGetDeviceVolumePath),
                QOV_IMPORT(XamContentGetLocalizedDeviceData),
                QOV_IMPORT(XamContentRemoveCacheDevice));

}  // namespace qov::kernel::xam
