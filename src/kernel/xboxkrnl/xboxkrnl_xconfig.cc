// The configuration value exports: ExGetXConfigSetting answers a fixed table, ExSetXConfigSetting
// is not supported.

#include "kernel/xboxkrnl/xboxkrnl_xconfig.h"

#include <cstring>
#include <optional>
#include <string>

#include "core/cvar.h"
#include "core/logging.h"
#include "kernel/export_unit.h"
#include "system/guest_range.h"

namespace qov::kernel::xboxkrnl {

namespace {

constexpr uint32_t kDefaultUserLanguage = 1;
constexpr uint32_t kDefaultUserCountry = 103;

// A 32-bit setting of another unit by name, or `fallback` while it is not registered (or its
// text is no number).
uint32_t Uint32Setting(std::string_view name, uint32_t fallback) {
  if (cvar::FindFlag(name) == nullptr)
    return fallback;
  return cvar::ParseUint32Text(cvar::GetFlagByName(name)).value_or(fallback);
}

struct XConfigValue {
  uint8_t bytes[4];  // as the guest receives them
  uint16_t size;
};

XConfigValue Word(uint32_t value) {
  return {{static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)},
          4};
}
XConfigValue Byte(uint8_t value) {
  return {{value, 0, 0, 0}, 1};
}

// The value of a supported setting; nothing (after the warning) for any other.
std::optional<XConfigValue> UserSetting(uint16_t setting) {
  switch (setting) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
      return Word(0);
    case 9:
      return Word(Uint32Setting("user_language", kDefaultUserLanguage));
    case 10:
      return Word(0x00040000);
    case 11:
      return Word(0x00010001);
    case 12:
      return Word(0x40);
    case 14:
      return Byte(static_cast<uint8_t>(Uint32Setting("user_country", kDefaultUserCountry)));
    case 25:
      return Byte(3);
    default:
      QOV_LOG_WARN(kLogKrnl, "Unimplemented XConfig USER setting 0x{:04X}", setting);
      return std::nullopt;
  }
}

std::optional<XConfigValue> SecuredSetting(uint16_t setting) {
  if (setting == 2)
    return Word(0x00001000);
  QOV_LOG_WARN(kLogKrnl, "Unimplemented XConfig SECURED setting 0x{:04X}", setting);
  return std::nullopt;
}

// The export's and the host callers' common path. With a guest buffer (`guest_buffer` not 0) the
// bytes the value takes must be writable guest memory: otherwise nothing is copied and the call
// fails as an access violation.
X_STATUS GetXConfigSetting(uint16_t category, uint16_t setting, void* buffer, uint16_t buffer_size,
                           uint16_t* required_size, uint32_t guest_buffer) {
  std::optional<XConfigValue> value;
  switch (category) {
    case kXConfigCategoryUser:
      value = UserSetting(setting);
      break;
    case kXConfigCategorySecured:
      value = SecuredSetting(setting);
      break;
    default:
      QOV_LOG_WARN(kLogKrnl, "Unimplemented XConfig category 0x{:04X}", category);
      return X_STATUS_INVALID_PARAMETER_1;
  }
  if (!value)
    return X_STATUS_INVALID_PARAMETER_2;
  if (buffer != nullptr) {
    if (buffer_size < value->size)
      return X_STATUS_BUFFER_TOO_SMALL;
    if (guest_buffer != 0 && !runtime::IsGuestRangeWritable(guest_buffer, value->size)) {
      QOV_LOG_WARN(kLogKrnl,
                   "ExGetXConfigSetting: {} bytes at {:08X} are not writable guest memory; "
                   "nothing written",
                   value->size, guest_buffer);
      return X_STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(buffer, value->bytes, value->size);
  } else if (buffer_size != 0) {
    return X_STATUS_INVALID_PARAMETER_3;
  }
  if (required_size != nullptr)
    *required_size = value->size;
  return X_STATUS_SUCCESS;
}

}  // namespace

X_STATUS qovExGetXConfigSetting(uint16_t category, uint16_t setting, void* buffer,
                                uint16_t buffer_size, uint16_t* required_size) {
  return GetXConfigSetting(category, setting, buffer, buffer_size, required_size, 0);
}

// The guest's required-size word receives the local one after every call, so a failure stores 0.
uint32_t ExGetXConfigSetting_entry(ppc_u16_t category, ppc_u16_t setting, ppc_ptr_t buffer,
                                   ppc_u16_t buffer_size, PPCPointer<be<uint16_t>> required_size) {
  uint16_t required = 0;
  const X_STATUS status = GetXConfigSetting(category, setting, buffer.get(), buffer_size, &required,
                                            buffer.guest_address());
  if (required_size)
    *required_size = required;
  return status;
}
QOV_EXPORT(ExGetXConfigSetting);

QOV_STUB(ExSetXConfigSetting);

QOV_EXPORT_UNIT(xboxkrnl_xconfig, "xboxkrnl.exe", QOV_IMPORT(ExGetXConfigSetting),
                QOV_IMPORT(ExSetXConfigSetting));

}  // namespace qov::kernel::xboxkrnl
