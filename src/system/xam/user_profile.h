#pragma once

// The signed-in user as the system library reports it. One profile exists, owned by the kernel
// state; the exports that name a user work on it.
//
// The profile holds typed settings addressed by 32-bit ids:
//   bits 28-31  type code of the value: 1 int32, 4 UTF-16 string, 5 float, 6 byte string
//   bits 16-27  bytes a read reserves for the value's payload (types 4 and 6)
//   bits 0-15   setting number; bits 8-13 all set make a title-specific setting
// Title-specific settings persist as host files, one per id:
//   <content root>/<title ID, 8 upper-case hex digits>/profile/<profile name>/<id, 8 hex digits>
// holding the value's bytes. The path is built only from those two numbers and the profile's own
// name, never from guest text.
//
// Locking: one mutex covers the settings map, every setting in it and the files. AddSetting,
// SaveSetting and LoadSetting take it; GetSetting and every use of the setting it answers need it
// held (`Lock`), so a setting is never replaced while a reader still looks at it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/byte_stream.h"
#include "system/xtypes.h"

namespace qov::system::xam {

class UserProfile {
 public:
  static constexpr uint64_t kDefaultXuid = 0xB13EBABEBABEBABEull;
  static constexpr const char* kDefaultName = "User";
  // The largest value a setting file may hold; larger files are ignored. A write's size decides a
  // host allocation and a file, so writes above it are refused by the exports too.
  static constexpr uint32_t kMaxSettingBytes = 64 * 1024;

  static constexpr uint8_t kTypeInt32 = 1;
  static constexpr uint8_t kTypeUnicode = 4;
  static constexpr uint8_t kTypeFloat = 5;
  static constexpr uint8_t kTypeBinary = 6;

  static bool IsTitleSpecific(uint32_t setting_id) { return (setting_id & 0x3F00) == 0x3F00; }
  // The payload bytes a read reserves for the id (bits 16-27, for types 4 and 6), else 0.
  static uint32_t PayloadReserve(uint32_t setting_id);

  // Where a setting's payload goes during a read: a bounded cursor over the caller's result
  // buffer, with the guest address of the buffer's first byte.
  struct PayloadStream {
    stream::ByteStream bytes;
    uint32_t guest_base = 0;

    // Appends `size` bytes and answers their guest address; 0 (nothing written) when they do
    // not fit the buffer.
    uint32_t Append(const void* data, uint64_t size);
  };

  class Setting {
   public:
    Setting(uint32_t setting_id, uint8_t type, uint32_t value_size, bool has_value)
        : setting_id(setting_id), type(type), value_size(value_size), has_value(has_value) {}
    virtual ~Setting() = default;

    // Writes the 16-byte guest value record at `value` (zeroed by the caller): +0 type code,
    // +8 the 32-bit value or the payload size, +12 zero or the payload's guest address; the
    // payload (if any) is appended to `payload`.
    virtual void WriteGuestValue(uint8_t* value, PayloadStream& payload) const;
    // The value as stored bytes, and the value set from them.
    virtual std::vector<uint8_t> GetBytes() const { return {}; }
    virtual void SetBytes(std::vector<uint8_t> bytes) {}
    // The payload bytes WriteGuestValue appends (0 for 32-bit values).
    virtual uint64_t payload_size() const { return 0; }

    uint32_t setting_id;
    uint32_t type;
    uint32_t value_size;  // host size of the value: 4 for 32-bit values, 8 for (byte) strings
    bool has_value;
    uint32_t title_at_load = 0;  // title current when last loaded from its file; 0 = never
  };

  class Int32Setting : public Setting {
   public:
    Int32Setting(uint32_t setting_id, int32_t value)
        : Setting(setting_id, kTypeInt32, 4, true), value(value) {}
    void WriteGuestValue(uint8_t* out, PayloadStream& payload) const override;
    int32_t value;
  };

  class FloatSetting : public Setting {
   public:
    FloatSetting(uint32_t setting_id, float value)
        : Setting(setting_id, kTypeFloat, 4, true), value(value) {}
    void WriteGuestValue(uint8_t* out, PayloadStream& payload) const override;
    float value;
  };

  class UnicodeSetting : public Setting {
   public:
    UnicodeSetting(uint32_t setting_id, std::u16string value)
        : Setting(setting_id, kTypeUnicode, 8, true), value(std::move(value)) {}
    // A non-empty string: size (length + 1) x 2 and the big-endian text with its zero unit.
    void WriteGuestValue(uint8_t* out, PayloadStream& payload) const override;
    uint64_t payload_size() const override { return value.empty() ? 0 : (value.size() + 1) * 2; }
    std::u16string value;
  };

  class BinarySetting : public Setting {
   public:
    explicit BinarySetting(uint32_t setting_id) : Setting(setting_id, kTypeBinary, 8, false) {}
    BinarySetting(uint32_t setting_id, std::vector<uint8_t> value)
        : Setting(setting_id, kTypeBinary, 8, true), value(std::move(value)) {}
    void WriteGuestValue(uint8_t* out, PayloadStream& payload) const override;
    std::vector<uint8_t> GetBytes() const override { return value; }
    void SetBytes(std::vector<uint8_t> bytes) override {
      value = std::move(bytes);
      has_value = true;
    }
    uint64_t payload_size() const override { return value.size(); }
    std::vector<uint8_t> value;
  };

  // The profile with its default settings. Title-specific settings live below `content_root`,
  // under the title that `running_title_id` answers when they are saved or loaded.
  UserProfile(std::filesystem::path content_root, std::function<uint32_t()> running_title_id);
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // The user's 64-bit id (XUID): the owner of the user's content packages.
  uint64_t xuid() const { return xuid_; }
  // The UTF-8 name; fixed for the profile's life.
  const std::string& name() const { return name_; }

  // The profile's lock (see the header comment).
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  // The setting under `setting_id`, or null. A title-specific setting last loaded for another
  // title (or never) is loaded from its file first. Needs Lock() held; the answer is valid while
  // it is.
  Setting* GetSetting(uint32_t setting_id);
  // Stores the setting under its id, replacing (and destroying) any setting there; a
  // title-specific one with a value is saved to its file first, and when the file cannot be
  // written nothing is replaced. 0, or the save's Win32 code (see SaveSetting).
  X_RESULT AddSetting(std::unique_ptr<Setting> setting);
  // Writes the setting's bytes to its file (replacing it whole, so an interrupted or failed write
  // keeps the old value). 0; 112 when the device is full or the file too large, 5 for any other
  // failure and for a setting that is not title-specific, each with a warning that says why.
  X_RESULT SaveSetting(Setting* setting);
  // Loads the setting's bytes from its file, if there is one.
  void LoadSetting(Setting* setting);

  // The file of a title-specific setting under the running title.
  std::filesystem::path SettingPath(uint32_t setting_id) const;

 private:
  X_RESULT SaveSettingLocked(Setting* setting);
  void LoadSettingLocked(Setting* setting);

  std::filesystem::path content_root_;
  std::function<uint32_t()> running_title_id_;
  uint64_t xuid_ = kDefaultXuid;
  std::string name_ = kDefaultName;
  std::mutex mutex_;
  std::map<uint32_t, std::unique_ptr<Setting>> settings_;
};

}  // namespace qov::system::xam
