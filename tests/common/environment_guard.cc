#include "common/environment_guard.h"

#include <stdlib.h>

#include "core/cvar.h"

namespace qov::test {

EnvironmentGuard::~EnvironmentGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvironmentGuard::Keep(const std::string& name) {
  if (saved_.count(name) != 0) {
    return;
  }
  const char* value = ::getenv(name.c_str());
  saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void EnvironmentGuard::Set(const std::string& name, const std::string& value) {
  Keep(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvironmentGuard::Unset(const std::string& name) {
  Keep(name);
  ::unsetenv(name.c_str());
}

void EnvironmentGuard::UnsetSettingVariables() {
  for (const cvar::FlagInfo& flag : cvar::GetRegistry()) {
    Unset(cvar::EnvironmentVariableName(flag.name));
  }
  Unset("SPDLOG_LEVEL");
}

}  // namespace qov::test
