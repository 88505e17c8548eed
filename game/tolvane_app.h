#pragma once

// The game layer's application: the runtime's application with this program's name, usage text
// and the image record of the linked translation. Its hooks stay empty until the game layer's
// checks (game folder, single instance, crash reports) arrive.

#include "qovkit/qov_app.h"

namespace tolvane {

class TolvaneApp final : public qov::QovApp {
 public:
  static constexpr std::string_view kName = "tolvane";
  // The command line's positional value, as the help shows it.
  static constexpr std::string_view kUsage =
      "[game_directory]\n"
      "  game_directory: the folder holding the title's default.xex (and its update "
      "default.xexp);\n"
      "                  default: the folder assets next to the program";

  explicit TolvaneApp(qov::ui::WindowedAppContext& app_context);

 protected:
  void OnPreSetup(qov::RuntimeSetup& setup) override {}
  void OnPostSetup() override {}
  void OnGraphicsSetupFailed(qov::X_STATUS status) override {}
  std::string_view GetWindowTitle() override { return QovApp::GetWindowTitle(); }
  void OnShutdown() override {}
  void OnConfigurePaths(qov::AppPaths& paths) override {}
  void OnPreLaunch() override {}
};

}  // namespace tolvane
