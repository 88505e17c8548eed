// The system library's information and loader exports: the console's fixed facts (system
// version, audio-video pack, game region, language, feature switches), the running title's IDs,
// the online schema block, date and time texts, resource locators, launch data, ending the title
// and the system library's heap.
//
// Guest buffers and sizes come from the title: every range is computed in 64-bit arithmetic and
// touched only when it lies in committed guest memory. A range that does not is answered as a
// null pointer of the same export.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/string_util.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "kernel/xam/xam_info.h"
#include "kernel/xam/xam_module.h"
#include "system/guest_range.h"
#include "system/guest_text.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/user_module.h"

namespace qov::kernel::xam {

namespace {

constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoSuchValue = 0xC00000EF;
constexpr uint32_t kExecutionInfoKey = 0x00040006;

// 100-ns intervals between 1 January 1601 and 1 January 1970.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

memory::Memory* CallingMemory() {
  system::KernelState* kernel_state = CallingKernelState();
  return kernel_state ? kernel_state->memory() : nullptr;
}

// The system library's module, retained, or null.
system::object_ref<XamModule> CallingXamModule() {
  system::KernelState* kernel_state = CallingKernelState();
  if (!kernel_state)
    return nullptr;
  system::object_ref<system::KernelModule> module =
      kernel_state->GetKernelModule(XamModule::kTableName);
  return system::object_ref<XamModule>(static_cast<XamModule*>(module.release()));
}

// Whether `count` UTF-16 units at the buffer may be written.
bool WideBufferWritable(const ppc_wstr_t& buffer, uint32_t count) {
  return buffer && runtime::IsGuestRangeWritable(buffer.guest_address(), uint64_t{count} * 2);
}

// Writes min(size - 1, text length) units of `text` and a zero unit; nothing for size 0. The
// caller has checked the buffer.
void WriteCut(const ppc_wstr_t& buffer, uint32_t size, std::u16string_view text) {
  if (size == 0)
    return;
  runtime::WriteGuestWideText(buffer.host_address(),
                              text.substr(0, std::min<size_t>(size - 1, text.size())));
}

// A guest name up to its zero unit, or up to the end of readable memory; empty for null.
std::u16string ReadName(const ppc_wstr_t& name) {
  std::u16string text;
  memory::Memory* memory = CallingMemory();
  if (name && memory)
    runtime::ReadGuestWideText(memory->virtual_membase(), name.guest_address(), &text);
  return text;
}

// The local calendar time of a file time, false when it cannot be converted.
bool LocalTimeOf(uint64_t file_time, struct tm* out) {
  // Seconds relative to 1970, without overflow for any 64-bit file time.
  const int64_t seconds = static_cast<int64_t>(file_time / 10000000) -
                          static_cast<int64_t>(kFileTimeUnixEpoch / 10000000);
  const auto unix_time = static_cast<time_t>(seconds);
  // localtime_r need not read TZ again; the host's current zone is what the guest asks for.
  tzset();
  return localtime_r(&unix_time, out) != nullptr;
}

// The date and time exports: the whole buffer zeroed, then the text cut to size.
template <typename Format>
void FormatLocalTime(uint64_t file_time, const ppc_wstr_t& buffer, uint32_t size, Format format) {
  if (size == 0 || !WideBufferWritable(buffer, size))
    return;
  std::memset(buffer.host_address(), 0, uint64_t{size} * 2);
  struct tm local {};
  if (!LocalTimeOf(file_time, &local))
    return;  // the zeroed buffer reads as an empty text
  const std::string text = format(local);
  WriteCut(buffer, size, std::u16string(text.begin(), text.end()));
}

uint32_t ShorthandLocator(const char* container, ppc_wstr_t name, ppc_wstr_t buffer,
                          ppc_u32_t size) {
  return keXamBuildResourceLocator(0, std::u16string(container, container + std::strlen(container)),
                                   ReadName(name), buffer, size);
}

// The online schema block's guest address once it exists (process-wide, never freed).
std::mutex schema_mutex;
uint32_t schema_address = 0;

constexpr uint8_t kSchemaBytes[44] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18};

}  // namespace

uint32_t keXamBuildResourceLocator(uint32_t module_handle, std::u16string_view container,
                                   std::u16string_view resource, ppc_wstr_t buffer, uint32_t size) {
  const std::string container8 = string::Utf16ToUtf8Replacing(container);
  const std::string resource8 = string::Utf16ToUtf8Replacing(resource);
  std::string text;
  if (module_handle != 0) {
    text = fmt::format("section://{:X},{}#{}", module_handle, container8, resource8);
  } else {
    text = fmt::format("file://media:/{}.xzp#{}", container8, resource8);
    QOV_LOG_DEBUG(kLogKrnl, "XamBuildResourceLocator({0}) returning locator to local file {0}.xzp",
                  container8);
  }
  if (size == 0)
    return 0;
  if (!WideBufferWritable(buffer, size))
    return kErrorInvalidParameter;
  WriteCut(buffer, size, string::Utf8ToUtf16Replacing(text));
  return 0;
}

uint32_t XamFeatureEnabled_entry() {
  return 0;
}
QOV_EXPORT(XamFeatureEnabled);

uint32_t XamGetOnlineSchema_entry() {
  std::lock_guard lock(schema_mutex);
  if (schema_address != 0)
    return schema_address;
  memory::Memory* memory = CallingMemory();
  const uint32_t address = memory ? memory->SystemHeapAlloc(52, 32, 1) : 0;
  if (address == 0)
    return 0;  // nothing cached: the next call tries again
  uint8_t* host = memory->GuestToHost(address);
  auto* words = reinterpret_cast<be<uint32_t>*>(host);
  words[0] = address + 8;
  words[1] = uint32_t{sizeof(kSchemaBytes)};
  std::memcpy(host + 8, kSchemaBytes, sizeof(kSchemaBytes));
  schema_address = address;
  return address;
}
QOV_EXPORT(XamGetOnlineSchema);

void XamFormatDateString_entry(ppc_u32_t, ppc_u64_t file_time, ppc_wstr_t buffer, ppc_u32_t size) {
  FormatLocalTime(file_time, buffer, size, [](const struct tm& t) {
    return fmt::format("{:02d}/{:02d}/{}", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
  });
}
QOV_EXPORT(XamFormatDateString);

void XamFormatTimeString_entry(ppc_u32_t, ppc_u64_t file_time, ppc_wstr_t buffer, ppc_u32_t size) {
  FormatLocalTime(file_time, buffer, size, [](const struct tm& t) {
    return fmt::format("{:02d}:{:02d}", t.tm_hour, t.tm_min);
  });
}
QOV_EXPORT(XamFormatTimeString);

uint32_t XamBuildResourceLocator_entry(ppc_u32_t module_handle, ppc_wstr_t container,
                                       ppc_wstr_t resource, ppc_wstr_t buffer, ppc_u32_t size) {
  return keXamBuildResourceLocator(module_handle, ReadName(container), ReadName(resource), buffer,
                                   size);
}
QOV_EXPORT(XamBuildResourceLocator);

uint32_t XamBuildGamercardResourceLocator_entry(ppc_wstr_t name, ppc_wstr_t buffer,
                                                ppc_u32_t size) {
  return ShorthandLocator("gamercrd", name, buffer, size);
}
QOV_EXPORT(XamBuildGamercardResourceLocator);

uint32_t XamBuildSharedSystemResourceLocator_entry(ppc_wstr_t name, ppc_wstr_t buffer,
                                                   ppc_u32_t size) {
  return ShorthandLocator("shrdres", name, buffer, size);
}
QOV_EXPORT(XamBuildSharedSystemResourceLocator);

uint32_t XamBuildLegacySystemResourceLocator_entry(ppc_wstr_t name, ppc_wstr_t buffer,
                                                   ppc_u32_t size) {
  return ShorthandLocator("shrdres", name, buffer, size);
}
QOV_EXPORT(XamBuildLegacySystemResourceLocator);

uint32_t XamBuildXamResourceLocator_entry(ppc_wstr_t name, ppc_wstr_t buffer, ppc_u32_t size) {
  return ShorthandLocator("xam", name, buffer, size);
}
QOV_EXPORT(XamBuildXamResourceLocator);

uint32_t XamGetSystemVersion_entry() {
  return 0;
}
QOV_EXPORT(XamGetSystemVersion);

void XCustomRegisterDynamicActions_entry() {}
QOV_EXPORT(XCustomRegisterDynamicActions);

uint32_t XGetAVPack_entry() {
  QOV_LOG_TRACE(kLogKrnl, "[XGetAVPack] -> 6");
  return 6;
}
QOV_EXPORT(XGetAVPack);

uint32_t XGetGameRegion_entry() {
  return 0xFFFF;
}
QOV_EXPORT(XGetGameRegion);

// English, whatever the settings say.
uint32_t XGetLanguage_entry() {
  return 1;
}
QOV_EXPORT(XGetLanguage);

uint32_t XamGetCurrentTitleId_entry() {
  system::KernelState* kernel_state = CallingKernelState();
  if (!kernel_state)
    return 0;
  system::object_ref<system::UserModule> module = kernel_state->GetExecutableModule();
  return module ? module->title_id() : 0;
}
QOV_EXPORT(XamGetCurrentTitleId);

uint32_t XamGetExecutionId_entry(ppc_pu32_t out) {
  if (!out || !runtime::IsGuestRangeWritable(out.guest_address(), 4))
    return kStatusInvalidParameter;
  system::KernelState* kernel_state = CallingKernelState();
  system::object_ref<system::UserModule> module =
      kernel_state ? kernel_state->GetExecutableModule() : nullptr;
  if (!module)
    return kStatusUnsuccessful;
  uint32_t address = 0;
  const X_STATUS status = module->GetOptHeaderGuest(kExecutionInfoKey, &address);
  if (status != 0)
    return status;
  *out = address;
  return 0;
}
QOV_EXPORT(XamGetExecutionId);

uint32_t XamLoaderSetLaunchData_entry(ppc_ptr_t data, ppc_u32_t size) {
  if (size != 0 && (!data || !runtime::IsGuestRangeReadable(data.guest_address(), size)))
    return kErrorInvalidParameter;  // the stored data stays
  system::object_ref<XamModule> xam = CallingXamModule();
  if (!xam)
    return kErrorInvalidParameter;
  const auto* bytes = static_cast<const uint8_t*>(data.host_address());
  std::lock_guard lock(xam->loader_data_mutex());
  XamModule::LoaderData& loader = xam->loader_data();
  loader.has_launch_data = size != 0;
  loader.launch_data.assign(bytes, bytes + (size != 0 ? uint32_t{size} : 0));
  return 0;
}
QOV_EXPORT(XamLoaderSetLaunchData);

uint32_t XamLoaderGetLaunchDataSize_entry(ppc_pu32_t out) {
  if (!out || !runtime::IsGuestRangeWritable(out.guest_address(), 4))
    return kErrorInvalidParameter;
  system::object_ref<XamModule> xam = CallingXamModule();
  uint32_t size = 0;
  bool present = false;
  if (xam) {
    std::lock_guard lock(xam->loader_data_mutex());
    present = xam->loader_data().has_launch_data;
    size = static_cast<uint32_t>(xam->loader_data().launch_data.size());
  }
  *out = present ? size : 0;
  return present ? 0 : kErrorNotFound;
}
QOV_EXPORT(XamLoaderGetLaunchDataSize);

uint32_t XamLoaderGetLaunchData_entry(ppc_ptr_t buffer, ppc_u32_t size) {
  if (size != 0 && !buffer)
    return kErrorInvalidParameter;
  system::object_ref<XamModule> xam = CallingXamModule();
  if (!xam)
    return kErrorNotFound;
  std::lock_guard lock(xam->loader_data_mutex());
  const XamModule::LoaderData& loader = xam->loader_data();
  if (!loader.has_launch_data)
    return kErrorNotFound;
  const auto count = static_cast<uint32_t>(std::min<size_t>(size, loader.launch_data.size()));
  if (count == 0)
    return 0;
  if (!runtime::IsGuestRangeWritable(buffer.guest_address(), count))
    return kErrorInvalidParameter;
  std::memcpy(buffer.host_address(), loader.launch_data.data(), count);
  return 0;
}
QOV_EXPORT(XamLoaderGetLaunchData);

// The path and flags name a title to start next; this runtime runs one title, so both end it.
void XamLoaderLaunchTitle_entry(ppc_str_t, ppc_u32_t) {
  if (system::KernelState* kernel_state = CallingKernelState())
    kernel_state->TerminateTitle();
}
QOV_EXPORT_NORETURN(XamLoaderLaunchTitle);

void XamLoaderTerminateTitle_entry() {
  if (system::KernelState* kernel_state = CallingKernelState())
    kernel_state->TerminateTitle();
}
QOV_EXPORT_NORETURN(XamLoaderTerminateTitle);

// The system library's heap is blocks of the system heap that the module keeps a record of: XamFree
// frees only what XamAlloc handed out, once, and refuses anything else (87, with a warning)
// instead of releasing whatever region the address names.
uint32_t XamAlloc_entry(ppc_u32_t, ppc_u32_t size, ppc_pu32_t out) {
  if (!out || !runtime::IsGuestRangeWritable(out.guest_address(), 4))
    return kErrorInvalidParameter;  // nothing allocated
  memory::Memory* memory = CallingMemory();
  system::object_ref<XamModule> xam = CallingXamModule();
  *out = memory && xam ? xam->heap_blocks().Allocate(memory, size, 32, 1) : 0;
  return 0;
}
QOV_EXPORT(XamAlloc);

uint32_t XamFree_entry(ppc_u32_t address) {
  if (address == 0)
    return 0;
  memory::Memory* memory = CallingMemory();
  system::object_ref<XamModule> xam = CallingXamModule();
  if (!memory || !xam || !xam->heap_blocks().Release(memory, address)) {
    QOV_LOG_WARN(kLogKrnl, "XamFree({:08X}): no block XamAlloc handed out; refused",
                 uint32_t{address});
    return kErrorInvalidParameter;
  }
  return 0;
}
QOV_EXPORT(XamFree);

uint32_t XamQueryLiveHiveW_entry() {
  return kStatusNoSuchValue;
}
QOV_EXPORT(XamQueryLiveHiveW);

uint32_t XamLoaderGetDvdTrayState_entry(ppc_pu32_t out) {
  if (out && runtime::IsGuestRangeWritable(out.guest_address(), 4))
    *out = 1;
  return 0;
}
QOV_EXPORT(XamLoaderGetDvdTrayState);

uint32_t XamSwapDisc_entry(ppc_u32_t disc) {
  QOV_LOG_DEBUG(kLogKrnl, "XamSwapDisc({}) - stub, returning success", uint32_t{disc});
  return 0;
}
QOV_EXPORT(XamSwapDisc);

QOV_EXPORT_UNIT(xam_info, "xam.xex", QOV_IMPORT(XamFeatureEnabled), QOV_IMPORT(XamGetOnlineSchema),
                QOV_IMPORT(XamFormatDateString), QOV_IMPORT(XamFormatTimeString),
                QOV_IMPORT(XamBuildResourceLocator), QOV_IMPORT(XamBuildGamercardResourceLocator),
                QOV_IMPORT(XamBuildSharedSystemResourceLocator),
                QOV_IMPORT(XamBuildLegacySystemResourceLocator),
                QOV_IMPORT(XamBuildXamResourceLocator), QOV_IMPORT(XamGetSystemVersion),
                QOV_IMPORT(XCustomRegisterDynamicActions), QOV_IMPORT(XGetAVPack),
                QOV_IMPORT(XGetGameRegion), QOV_IMPORT(XGetLanguage),
                QOV_IMPORT(XamGetCurrentTitleId), QOV_IMPORT(XamGetExecutionId),
                QOV_IMPORT(XamLoaderSetLaunchData), QOV_IMPORT(XamLoaderGetLaunchDataSize),
                QOV_IMPORT(XamLoaderGetLaunchData), QOV_IMPORT(XamLoaderLaunchTitle),
                QOV_IMPORT(XamLoaderTerminateTitle), QOV_IMPORT(XamAlloc), QOV_IMPORT(XamFree),
                QOV_IMPORT(XamQueryLiveHiveW), QOV_IMPORT(XamLoaderGetDvdTrayState),
                QOV_IMPORT(XamSwapDisc));

}  // namespace qov::kernel::xam
