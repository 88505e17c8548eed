/*
 * Keeps what an application is constructed with and pairs command-line values with declared option
 * names by position.
 */
#include "qovkit/windowed_app.h"

#include <algorithm>

namespace qov::ui {

WindowedApp::WindowedApp(WindowedAppContext& app_context, std::string_view name,
                         std::string_view usage)
    : app_context_(app_context), name_(name), usage_(usage) {}

std::map<std::string, std::string> MapPositionalOptions(const std::vector<std::string>& names,
                                                        const std::vector<std::string>& values) {
  std::map<std::string, std::string> options;
  const size_t count = std::min(names.size(), values.size());
  for (size_t i = 0; i < count; ++i) {
    // Assignment overwrites, so a name declared twice ends up with its later value.
    options[names[i]] = values[i];
  }
  return options;
}

}  // namespace qov::ui
