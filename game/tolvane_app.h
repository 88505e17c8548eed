#pragma once

// The game layer's application: the runtime's application made this title's. Through the shell's
// hooks it checks the game folder, keeps a second copy off the same user data folder, installs the
// crash report and writes the bug-report profile, forces a few settings from the environment,
// starts the freeze logger, keeps the display awake while the game runs, adds the F11 fullscreen
// key, names the window and shows this title's fatal message boxes (caption "Tolvane", exit 1).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "qovkit/qov_app.h"
#include "ui/windowed_app_context.h"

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
  static constexpr const char* kCaption = "Tolvane";
  static constexpr const char* kUnsupportedFilesText =
      "The selected files are not a supported Tolvane title update 2.0.1.0 set.\n\n"
      "Use your own matching default.xex and default.xexp files from the same game folder.";
  static constexpr const char* kSecondInstanceText =
      "Tolvane is already running. Close the other game window first.";
  static constexpr const char* kNoGraphicsText =
      "Tolvane couldn't find a graphics card it can use. Update your graphics driver, then try "
      "again.";

  explicit TolvaneApp(qov::ui::WindowedAppContext& app_context);
  ~TolvaneApp() override;

  // The settings this title forces from the environment, each through the registry's checks
  // (a refused text keeps the setting as it was, with the registry's warning):
  //   depth_float24_convert_in_pixel_shader  "false" when TOLVANE_DEPTH_F24_CONVERT is exactly
  //                                          "0", else "true"
  //   vsync_host_display                     the same from TOLVANE_HOST_VSYNC
  //   xmp_report_title_controller            "false", only when QOV_XMP_REPORT_TITLE_CONTROLLER
  //                                          is not set at all
  //   resolution_scale                       only when QOV_RESOLUTION_SCALE is not set at all:
  //                                          TOLVANE_RES_SCALE's text when it is set (even
  //                                          empty), else "3"
  // A setting not registered in this program is named in a warning and left.
  static void ForceSettingsFromEnvironment();

  const std::filesystem::path& game_folder() const { return game_folder_; }
  int32_t game_folder_status() const { return game_folder_status_; }

 protected:
  void OnPreSetup(qov::RuntimeSetup& setup) override;
  void OnPostSetup() override;
  void OnGraphicsSetupFailed(qov::X_STATUS status) override;
  std::string_view GetWindowTitle() override { return kCaption; }
  void OnShutdown() override;
  void OnConfigurePaths(qov::AppPaths& paths) override;
  // The single-instance guard, taken before the log file opens: a second copy started with the
  // running copy's log file must leave that log (and its bug-report profile) as it is, so it
  // reports its refusal on the console and in its box only, and exits.
  void OnPreLogging() override;
  // The launch: unsupported game files end the process here, after their box.
  void OnPreLaunch() override;

 private:
  // The second-copy and unsupported-files exits: the box, then the logs flushed and the process
  // ended at once, without the C library's exit (the GPU, audio, monitor and flusher threads still
  // run, and static destructors would race them).
  [[noreturn]] void ShowBoxAndExit(const char* text,
                                   qov::ui::WindowedAppContext::MessageBoxIcon icon);

  std::filesystem::path game_folder_;
  std::filesystem::path user_data_folder_;
  int32_t game_folder_status_ = 0;
  bool keep_awake_ = false;
};

}  // namespace tolvane
