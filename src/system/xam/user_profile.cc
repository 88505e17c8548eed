/*
 * Keeps a profile's settings in settings_, keyed by ID, and stores the title-specific ones as one
 * file each in a folder of the running title. GetSetting reloads such a setting when title_at_load
 * differs from the running title, so the same ID can hold different data per title. AddSetting
 * writes the file first and changes the map only if that worked. For the guest, each setting type
 * writes its type byte and value into a fixed record, while text and binary data go to a
 * PayloadStream and are referred to by address.
 */
#include "system/xam/user_profile.h"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"
#include "system/xam/user_data_file.h"

namespace qov::system::xam {

namespace {

std::string Hex8(uint32_t value) {
  return fmt::format("{:08X}", value);
}

}  // namespace

// The ID itself encodes type and size: 0x63E83FFF has 6 in its top four bits and 0x3E8 in the next
// twelve, which reserves 1000 bytes if that type is text or binary. Other types need no payload
// and give 0.
uint32_t UserProfile::PayloadReserve(uint32_t setting_id) {
  const uint32_t type = setting_id >> 28;
  return type == kTypeUnicode || type == kTypeBinary ? (setting_id >> 16) & 0xFFF : 0;
}

uint32_t UserProfile::PayloadStream::Append(const void* data, uint64_t size) {
  // The offset is taken before the write, so the returned address is where this data begins. 0
  // stands for failure, and the setting writers test for it.
  const uint64_t at = bytes.offset;
  if (!bytes.Write(data, size))
    return 0;
  return guest_base + static_cast<uint32_t>(at);
}

// Only the type byte is written here and in the overrides' empty cases; the other bytes keep what
// the caller put there.
void UserProfile::Setting::WriteGuestValue(uint8_t* out, PayloadStream&) const {
  out[0] = static_cast<uint8_t>(type);
}

void UserProfile::Int32Setting::WriteGuestValue(uint8_t* out, PayloadStream&) const {
  out[0] = static_cast<uint8_t>(type);
  StoreBE32(out + 8, static_cast<uint32_t>(value));
}

void UserProfile::FloatSetting::WriteGuestValue(uint8_t* out, PayloadStream&) const {
  out[0] = static_cast<uint8_t>(type);
  // The float's bit pattern is stored, not a converted number: 1.0f becomes 3F 80 00 00.
  StoreBE32(out + 8, std::bit_cast<uint32_t>(value));
}

void UserProfile::UnicodeSetting::WriteGuestValue(uint8_t* out, PayloadStream& payload) const {
  out[0] = static_cast<uint8_t>(type);
  if (value.empty())
    return;
  std::vector<uint8_t> text;
  // Built as big-endian units with a zero terminator, so u"A" becomes 00 41 00 00 and the length
  // stored at offset 8 is 4, counting the terminator in bytes.
  text.reserve(payload_size());
  for (char16_t unit : value) {
    text.push_back(static_cast<uint8_t>(unit >> 8));
    text.push_back(static_cast<uint8_t>(unit));
  }
  text.push_back(0);
  text.push_back(0);
  const uint32_t address = payload.Append(text.data(), text.size());
  if (!address)
    return;  // no room: an empty value rather than a text past the caller's buffer
  StoreBE32(out + 8, static_cast<uint32_t>(text.size()));
  StoreBE32(out + 12, address);
}

void UserProfile::BinarySetting::WriteGuestValue(uint8_t* out, PayloadStream& payload) const {
  out[0] = static_cast<uint8_t>(type);
  if (value.empty())
    return;
  // Length and address are stored only once the data is in the stream, so a full buffer leaves no
  // length that points nowhere.
  const uint32_t address = payload.Append(value.data(), value.size());
  if (!address)
    return;
  StoreBE32(out + 8, static_cast<uint32_t>(value.size()));
  StoreBE32(out + 12, address);
}

UserProfile::UserProfile(std::filesystem::path content_root,
                         std::function<uint32_t()> running_title_id)
    : content_root_(std::move(content_root)), running_title_id_(std::move(running_title_id)) {
  // The ID is read before the move, as `setting` is empty afterwards. Adding an ID twice would
  // replace the earlier setting.
  auto add = [this](std::unique_ptr<Setting> setting) {
    const uint32_t id = setting->setting_id;
    settings_[id] = std::move(setting);
  };
  // Takes unsigned values so that constants such as 0xFFFF0000 can be written as they are; the
  // cast keeps the bits, and Int32Setting writes the same bits back.
  auto int32 = [&](uint32_t id, uint32_t value) {
    add(std::make_unique<Int32Setting>(id, static_cast<int32_t>(value)));
  };
  int32(0x10040002, 0);
  int32(0x10040003, 3);
  int32(0x10040004, 0);
  int32(0x10040005, 0);
  int32(0x10040006, 250);
  add(std::make_unique<FloatSetting>(0x5004000B, 0.0f));
  int32(0x1004000C, 0);
  int32(0x1004000D, 0);
  int32(0x1004000E, 100);
  add(std::make_unique<UnicodeSetting>(0x402C0011, u""));
  int32(0x10040012, 1);
  int32(0x10040013, 0);
  int32(0x10040015, 0);
  int32(0x10040018, 0);
  int32(0x1004001D, 0xFFFF0000);
  int32(0x1004001E, 0xFF00FF00);
  int32(0x10040022, 1);
  for (uint32_t id : {0x10040023u, 0x10040024u, 0x10040026u, 0x10040027u, 0x10040028u, 0x10040029u,
                      0x10040038u, 0x10040039u}) {
    int32(id, 0);
  }
  add(std::make_unique<UnicodeSetting>(0x4064000F, u"gamercard_picture_key"));
  for (uint32_t id : {0x63E83FFFu, 0x63E83FFEu, 0x63E83FFDu})
    add(std::make_unique<BinarySetting>(id));
}

// The running title is asked on each call, so the path follows a title change. For title 0x1234
// and setting 0x63E83FFF it ends in "00001234/profile/<name_>/63E83FFF".
std::filesystem::path UserProfile::SettingPath(uint32_t setting_id) const {
  return content_root_ / Hex8(running_title_id_ ? running_title_id_() : 0) / "profile" / name_ /
         Hex8(setting_id);
}

UserProfile::Setting* UserProfile::GetSetting(uint32_t setting_id) {
  auto it = settings_.find(setting_id);
  if (it == settings_.end())
    return nullptr;
  // settings_ keeps ownership; a later AddSetting with the same ID destroys the object this
  // pointer refers to.
  Setting* setting = it->second.get();
  const uint32_t title = running_title_id_ ? running_title_id_() : 0;
  if (IsTitleSpecific(setting_id) && setting->title_at_load != title)
    LoadSettingLocked(setting);
  return setting;
}

X_RESULT UserProfile::AddSetting(std::unique_ptr<Setting> setting) {
  std::lock_guard lock(mutex_);
  if (setting->has_value && IsTitleSpecific(setting->setting_id)) {
    // A title setting is its file: one that could not be written replaces nothing in memory
    // either, so what the title reads back (in this run and the next) is what the file holds.
    if (const X_RESULT saved = SaveSettingLocked(setting.get()); saved != 0)
      return saved;
    // Marks the value as belonging to this title, so the next GetSetting does not read back the
    // file just written.
    setting->title_at_load = running_title_id_ ? running_title_id_() : 0;
  }
  settings_[setting->setting_id] = std::move(setting);
  return 0;
}

// Takes the lock and forwards; AddSetting already holds mutex_ and so calls the Locked form
// directly.
X_RESULT UserProfile::SaveSetting(Setting* setting) {
  std::lock_guard lock(mutex_);
  return SaveSettingLocked(setting);
}

void UserProfile::LoadSetting(Setting* setting) {
  std::lock_guard lock(mutex_);
  LoadSettingLocked(setting);
}

X_RESULT UserProfile::SaveSettingLocked(Setting* setting) {
  // Settings that are not title-specific live in memory only, so they are refused before a path is
  // built.
  if (!IsTitleSpecific(setting->setting_id)) {
    QOV_LOG_WARN(kLogKrnl, "Attempting to save unsupported profile setting to disk");
    return kUserDataAccessDenied;
  }
  const std::filesystem::path path = SettingPath(setting->setting_id);
  const UserDataWrite written = WriteUserDataFile(path, setting->GetBytes());
  if (!written) {
    QOV_LOG_WARN(kLogKrnl, "UserProfile::SaveSetting: cannot write {}",
                 filesystem::PathToUtf8(path));
    QOV_LOG_WARN(kLogKrnl, "UserProfile::SaveSetting: {} (setting {:08X} keeps its stored value)",
                 written.reason, setting->setting_id);
  }
  return written.result;
}

void UserProfile::LoadSettingLocked(Setting* setting) {
  if (!IsTitleSpecific(setting->setting_id)) {
    QOV_LOG_WARN(kLogKrnl, "Attempting to load unsupported profile setting from disk");
    return;
  }
  const std::filesystem::path path = SettingPath(setting->setting_id);
  FILE* file = filesystem::OpenFile(path, "rb");
  if (!file)
    return;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  bool too_large = false;
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
    // Tested before the chunk is appended, so `bytes` never exceeds kMaxSettingBytes; a file of
    // exactly that size still loads.
    if (bytes.size() + n > kMaxSettingBytes) {
      too_large = true;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // fread answers 0 both at the end and on an error, so the stream must be asked which it was, and
  // before fclose ends its life.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (too_large || failed) {
    QOV_LOG_WARN(kLogKrnl, "UserProfile::LoadSetting: ignoring {} ({})",
                 filesystem::PathToUtf8(path), too_large ? "larger than 64 KiB" : "read error");
    return;
  }
  // The setting changes only after a complete read; a file that was too large or broke off never
  // reaches SetBytes.
  setting->SetBytes(std::move(bytes));
  setting->title_at_load = running_title_id_ ? running_title_id_() : 0;
}

}  // namespace qov::system::xam
