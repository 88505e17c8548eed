#include "qovkit/app_entry.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "qovkit/exit_watchdog.h"
#include "ui/sdl_app_context.h"

QOV_DEFINE_BOOL(enable_console, true, "Enable console window on Windows", "UI/Window");

QOV_DECLARE_BOOL(debug_ui);

namespace qov {

std::string InvalidLaunchOptionText(std::string_view parser_message) {
  std::string text = "Brenmoor could not start: invalid launch option: ";
  text += parser_message;
  text += ". Check your shortcut or launcher settings.";
  return text;
}

namespace {

// The positional values beyond the application's positional options are dropped; each is named,
// so that a second folder or a stray word on the command line does not vanish silently.
void WarnAboutExtraPositionals(const std::vector<std::string>& names,
                               const std::vector<std::string>& values) {
  for (size_t i = names.size(); i < values.size(); ++i) {
    QOV_LOG_WARN(kLogCore, "Ignoring the extra command-line value '{}'", values[i]);
  }
}

// A function that the UI thread ran threw: the state of the run is unknown, so the process ends
// here, with the reason in the log.
[[noreturn]] void EndAfterUnhandledException(const char* what) {
  QOV_LOG_CRITICAL(kLogCore, "Unhandled exception on the UI thread: {}", what);
  FlushLogs();
  EndProcessNow(1);
}

}  // namespace

int RunApplication(int argc, const char* const* argv, const ui::WindowedApp::Creator& creator,
                   std::string_view usage) {
  // A write past the process's file-size limit (ulimit -f) would end the program with SIGXFSZ at
  // once, whatever was in flight. Ignored, it fails with EFBIG, which every writer reports as the
  // failed write it is (a save answers its error, the old file stays whole).
  std::signal(SIGXFSZ, SIG_IGN);
  // The arguments arrive as UTF-8 already, empty ones in their places, the program path first.
  cvar::InitResult parsed = cvar::Init(argc, argv, usage);
  if (parsed.error) {
    // No context exists yet: a bare one only shows the box (its text also goes to standard
    // error, and the box is skipped for unattended runs).
    ui::SdlWindowedAppContext box_context;
    box_context.ShowErrorMessageBox("Brenmoor", InvalidLaunchOptionText(*parsed.error).c_str());
    return 1;
  }
  if (parsed.exit_requested) {
    return 0;
  }
  cvar::ApplyEnvironment();

  // A Linux process already has its standard streams on the terminal that started it, so there
  // is no console to attach; the line still tells the developer that the switch took effect.
  if (cvars::debug_ui && cvars::enable_console) {
    std::fputs("Console attached for debugging\n", stdout);
    std::fflush(stdout);
  }

  int exit_code = 1;
  {
    ui::SdlWindowedAppContext app_context;
    if (!app_context.Initialize()) {
      return 1;
    }
    std::unique_ptr<ui::WindowedApp> app = creator(app_context);
    WarnAboutExtraPositionals(app->positional_option_names(), parsed.positional_args);
    app->set_positional_options(
        ui::MapPositionalOptions(app->positional_option_names(), parsed.positional_args));
    // The process-wide apartment set-up of the Windows form has no counterpart here.

    bool started = false;
    try {
      started = app->OnInitialize();
    } catch (const std::exception& e) {
      QOV_LOG_CRITICAL(kLogCore, "Start-up failed: {}", e.what());
    }
    try {
      if (started) {
        exit_code = app_context.RunMessageLoop();
        if (exit_code == 0 && app->requested_exit_code() != 0) {
          exit_code = app->requested_exit_code();
        }
      }
      app_context.ExecutePendingFunctionsFromUIThread(false);
      app->OnDestroy();
      app.reset();
    } catch (const std::exception& e) {
      EndAfterUnhandledException(e.what());
    } catch (...) {
      EndAfterUnhandledException("an exception that is no std::exception");
    }
  }
  ShutdownLogging();
  return exit_code;
}

}  // namespace qov
