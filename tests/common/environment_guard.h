#pragma once

// Changes environment variables for one test and puts every one of them back as it was (set to
// its old text, or unset) when the guard goes. Not for use while other threads read the
// environment.

#include <map>
#include <optional>
#include <string>

namespace qov::test {

class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  ~EnvironmentGuard();
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);
  // Unsets the variable of every registered setting ("QOV_" and the name in capitals) and the
  // other variables that change logging (SPDLOG_LEVEL), so that the caller's environment cannot
  // change the test's settings.
  void UnsetSettingVariables();

 private:
  // Remembers a variable's value before the guard first changes it.
  void Keep(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qov::test
