#include "game/tolvane_app.h"

#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/freeze_logger.h"
#include "core/logging.h"
#include "game/game_folder.h"
#include "game/release_diagnostics.h"
#include "game/single_instance.h"
#include "qov/ppc/image.h"
#include "ui/hotkeys.h"
#include "ui/window.h"

// The image record of the linked translation: every translation folder defines it.
extern const GuestImageLayout kGuestImageLayout;

namespace tolvane {

namespace {

constexpr std::string_view kFullscreenBind = "bind_toggle_fullscreen";

bool IsExactly(const char* text, const char* expected) {
  return text != nullptr && std::strcmp(text, expected) == 0;
}

void ForceSetting(const char* name, const std::string& text) {
  if (qov::cvar::FindFlag(name) == nullptr) {
    QOV_LOG_WARN(qov::kLogCore, "Flag '{}': no such setting; '{}' not applied", name, text);
    return;
  }
  qov::cvar::SetFlagByName(name, text);
}

}  // namespace

TolvaneApp::TolvaneApp(qov::ui::WindowedAppContext& app_context)
    : qov::QovApp(app_context, kName, kGuestImageLayout, kUsage) {}

TolvaneApp::~TolvaneApp() = default;

void TolvaneApp::OnConfigurePaths(qov::AppPaths& paths) {
  // Logging has not started: nothing is logged here.
  game_folder_ = paths.game_data_root;
  user_data_folder_ = paths.user_data_root;
  game_folder_status_ = ValidateGameFolder(game_folder_);
}

void TolvaneApp::ForceSettingsFromEnvironment() {
  const char* depth = std::getenv("TOLVANE_DEPTH_F24_CONVERT");
  ForceSetting("depth_float24_convert_in_pixel_shader", IsExactly(depth, "0") ? "false" : "true");
  const char* vsync = std::getenv("TOLVANE_HOST_VSYNC");
  ForceSetting("vsync_host_display", IsExactly(vsync, "0") ? "false" : "true");
  // The two QOV_ variables are these settings' own environment overrides, applied already: a
  // value the user gave stays.
  if (std::getenv("QOV_XMP_REPORT_TITLE_CONTROLLER") == nullptr) {
    ForceSetting("xmp_report_title_controller", "false");
  }
  if (std::getenv("QOV_RESOLUTION_SCALE") == nullptr) {
    const char* scale = std::getenv("TOLVANE_RES_SCALE");
    ForceSetting("resolution_scale", scale != nullptr ? scale : "3");
  }
}

void TolvaneApp::OnPreLogging() {
  if (AcquireSingleInstance(user_data_folder_))
    return;
  // Logging has not started: this first log call starts it on the console alone, so the log file
  // is never opened (opening it truncates it).
  QOV_LOG_ERROR(qov::kLogCore, "[tolvane] another game instance is already using {}; exiting",
                qov::filesystem::PathToUtf8(user_data_folder_));
  qov::FlushLogs();
  ShowBoxAndExit(kSecondInstanceText, qov::ui::WindowedAppContext::MessageBoxIcon::kInformation);
}

void TolvaneApp::OnPreSetup(qov::RuntimeSetup& setup) {
  brenmoor::InstallPlatformCrashHandler(game_folder_, game_folder_status_);
  brenmoor::LogHeader(game_folder_, game_folder_status_);
  brenmoor::StartTestCrashIfRequested(game_folder_, game_folder_status_);
  if (game_folder_status_ == kGameFolderValid) {
    QOV_LOG_INFO(qov::kLogCore, "[tolvane] validated title ID 6E1F0C37 and title update 2.0.1.0");
  }
  // The console title: a Linux process has no console window of its own to name.
  ForceSettingsFromEnvironment();
}

void TolvaneApp::OnPostSetup() {
  qov::diagnostics::freeze_logger::Start();
  // Keeping the system and the display awake: SDL holds the screen saver off while the game runs.
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
    SDL_DisableScreenSaver();
    keep_awake_ = true;
    QOV_LOG_INFO(qov::kLogCore, "[tolvane] keep-awake on");
  }
  qov::ui::RegisterBind(kFullscreenBind, "F11", "Toggle fullscreen / windowed", [this] {
    if (qov::ui::Window* window = main_window()) {
      window->SetFullscreen(!window->IsFullscreen());
    }
  });
}

void TolvaneApp::OnGraphicsSetupFailed(qov::X_STATUS status) {
  QOV_LOG_ERROR(qov::kLogCore, "[tolvane] no usable graphics card at startup");
  qov::FlushLogs();
  app_context().ShowMessageBox(kCaption, kNoGraphicsText,
                               qov::ui::WindowedAppContext::MessageBoxIcon::kError);
}

void TolvaneApp::OnPreLaunch() {
  if (game_folder_status_ != kGameFolderValid) {
    ShowBoxAndExit(kUnsupportedFilesText, qov::ui::WindowedAppContext::MessageBoxIcon::kError);
  }
}

void TolvaneApp::OnShutdown() {
  if (keep_awake_) {
    SDL_EnableScreenSaver();
    keep_awake_ = false;
  }
  qov::ui::UnregisterBind(kFullscreenBind);
  qov::FlushLogs();
}

void TolvaneApp::ShowBoxAndExit(const char* text,
                                qov::ui::WindowedAppContext::MessageBoxIcon icon) {
  app_context().ShowMessageBox(kCaption, text, icon);
  qov::FlushLogs();
  _exit(1);
}

}  // namespace tolvane

namespace qov {

std::string_view GetAppUsage() {
  return tolvane::TolvaneApp::kUsage;
}

ui::WindowedApp::Creator GetAppCreator() {
  return [](ui::WindowedAppContext& app_context) -> std::unique_ptr<ui::WindowedApp> {
    return std::make_unique<tolvane::TolvaneApp>(app_context);
  };
}

}  // namespace qov
