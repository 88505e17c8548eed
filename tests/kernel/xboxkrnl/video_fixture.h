#pragma once

// The video and configuration units' test fixture: settings of units the kernel tests do not link
// (the window's, the system library's user and locale settings) registered as those units define
// them, a guard that puts settings back after a test, and guest scratch blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {

// Registers a 32-bit setting of another unit under `name` (default `default_value`) when no unit
// linked here registers one; the kernel reads it by name either way.
template <typename T>
inline void EnsureForeignSetting(const char* name, T default_value) {
  if (cvar::FindFlag(name) != nullptr)
    return;
  static std::vector<T*> storage;  // kept for the process: the registry holds the pointer
  T* value = new T(default_value);
  storage.push_back(value);
  cvar::Register(cvar::MakeFlag(name, "Test", "registered by the kernel tests", value));
}

// The window's start-up size settings (signed, default 0) and the user's language and country
// (unsigned, defaults 1 and 103).
inline void EnsureForeignVideoAndLocaleSettings() {
  EnsureForeignSetting<int32_t>("window_width", 0);
  EnsureForeignSetting<int32_t>("window_height", 0);
  EnsureForeignSetting<uint32_t>("user_language", 1);
  EnsureForeignSetting<uint32_t>("user_country", 103);
}

// Takes the named settings' texts and gives them back through their setters when it goes, so a
// test may change them freely (the setters skip the range checks, as a reset does).
class SettingsGuard {
 public:
  explicit SettingsGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (cvar::FindFlag(name) != nullptr)
        saved_.emplace_back(name, cvar::GetFlagByName(name));
    }
  }
  ~SettingsGuard() {
    for (const auto& [name, text] : saved_)
      EXPECT_TRUE(cvar::FindFlag(name)->setter(text)) << name;
  }
  SettingsGuard(const SettingsGuard&) = delete;
  SettingsGuard& operator=(const SettingsGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Sets a setting through its setter, as a command-line or environment value reaches it (no range
// check): fails the test when the setter refuses the text.
inline void SetAsCommandLine(const char* name, const char* text) {
  cvar::FlagInfo* flag = cvar::FindFlag(name);
  ASSERT_NE(flag, nullptr) << name;
  ASSERT_TRUE(flag->setter(text)) << name << " <- " << text;
}

// The system modules registered as the program starts, with the foreign settings registered.
class VideoFixture : public SystemModulesTest {
 protected:
  void SetUp() override {
    EnsureForeignVideoAndLocaleSettings();
    SystemModulesTest::SetUp();
  }

  // A block of the system heap (virtual part) filled with `fill`.
  uint32_t Alloc(uint32_t size, uint8_t fill = 0xCD) {
    const uint32_t address = memory()->SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    if (address != 0)
      std::memset(Host(address), fill, size);
    return address;
  }
  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) const {
    return std::vector<uint8_t>(Host(address), Host(address) + size);
  }
};

}  // namespace qov::test
