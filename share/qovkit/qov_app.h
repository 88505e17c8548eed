#pragma once

// The runtime's application: it chooses the folders, starts logging, reads the settings file,
// sets the runtime up, loads the title's executable, opens the main window and starts the title's
// main guest thread (or replays a GPU trace); then it reacts to the window closing and tears
// everything down in order. The game layer derives from it and adapts the start-up through the
// hooks. Everything here runs on the UI thread unless a comment says otherwise.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "qov/ppc/image.h"
#include "qovkit/windowed_app.h"
#include "system/xobject.h"
#include "system/xtypes.h"
#include "ui/window.h"

namespace qov {
class LogCaptureSink;
class Runtime;
struct RuntimeSetup;
}  // namespace qov
namespace qov::graphics {
class GraphicsSystem;
}
namespace qov::system {
class XThread;
}
namespace qov::ui {
class ConsoleDialog;
class DebugOverlayDialog;
class ImGuiDrawer;
class ImmediateDrawer;
class SettingsDialog;
}  // namespace qov::ui

namespace qov {

// The three folders of a run, handed to OnConfigurePaths.
struct AppPaths {
  std::filesystem::path game_data_root;
  std::filesystem::path user_data_root;
  std::filesystem::path update_data_root;  // may be empty
};

class QovApp : public ui::WindowedApp, public ui::WindowListener, public ui::WindowInputListener {
 public:
  // The executable's path inside the guest file system.
  static constexpr std::string_view kExecutablePath = "game:\\default.xex";

  // Declares the one positional option "game_directory".
  QovApp(ui::WindowedAppContext& app_context, std::string_view name,
         const GuestImageLayout& layout, std::string_view usage);
  // Expects OnDestroy to have run; joins a worker thread that is still running.
  ~QovApp() override;

  // The start-up sequence; false when the runtime set-up, the executable load, the guest
  // C-runtime heap or the main window failed (each logged).
  bool OnInitialize() override;
  // The teardown: hooks, bindings, the worker thread joined, then the window and the runtime.
  void OnDestroy() override;

  // Window closing: Close().
  void OnClosing(ui::UIEvent& e) override;
  // The close path, also for a quit request that no window took: logs "Window closing, shutting
  // down...", starts the exit watchdog, ends the title and ends the message loop. A second call
  // only ends the loop.
  void Close();
  // Hands the key to the named key bindings.
  void OnKeyDown(ui::KeyEvent& e) override;

  const GuestImageLayout& image_layout() const { return image_layout_; }
  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  // The settings file next to the executable (whether or not it exists); set by OnInitialize.
  const std::filesystem::path& settings_file_path() const { return settings_file_path_; }
  Runtime* runtime() const { return runtime_.get(); }
  ui::Window* main_window() const { return main_window_.get(); }
  bool closing() const { return closing_.load(); }

 protected:
  // Hooks of the start-up, in the order they run. Every default does nothing except
  // GetWindowTitle, which answers the application name.
  virtual void OnPreSetup(RuntimeSetup& setup) {}
  virtual void OnPreLoadXex(std::string& path) {}
  virtual void OnPostSetup() {}
  // The runtime's set-up failed and no graphics system is left.
  virtual void OnGraphicsSetupFailed(X_STATUS status) {}
  virtual std::string_view GetWindowTitle() { return name(); }
  virtual void OnImGuiDrawerCreated(ui::ImGuiDrawer* drawer) {}
  // First step of OnDestroy.
  virtual void OnShutdown() {}
  virtual void OnConfigurePaths(AppPaths& paths) {}
  // The folders are final and the log file is not open yet: the place to refuse a start that must
  // not touch the log (a second copy on a log file that the running copy writes). Logging here
  // reaches the console only.
  virtual void OnPreLogging() {}
  virtual void OnPostLoadXex() {}
  // The module launch, on the UI thread, before the main guest thread is made.
  virtual void OnPreLaunch() {}
  // The main guest thread exists, still suspended.
  virtual void OnMainThreadCreated(system::XThread* thread) {}
  // On the launch waiter thread, after the main guest thread ended.
  virtual void OnMainThreadExited(system::XThread* thread) {}

 private:
  // Start-up steps; false ends the start-up.
  void ChooseFolders();
  void StartLoggingAndSettings();
  bool SetUpRuntime();
  bool LoadExecutable();
  bool SetUpGuestHeap();
  bool OpenMainWindow();
  // With debug_ui: the hotkey that captures the next guest frame as a GPU trace.
  void RegisterFrameTraceBinding();

  void LaunchModule();
  // The runtime's graphics system; null without one.
  graphics::GraphicsSystem* graphics_system() const;
  void LaunchWaiterMain(system::object_ref<system::XThread> thread);
  void TraceReplayMain();
  // From any thread: ends the message loop on the UI thread.
  void QuitFromAnyThread();

  GuestImageLayout image_layout_;
  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path settings_file_path_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ui::Window> main_window_;
  // The launch waiter or the trace replay thread; at most one, joined by OnDestroy.
  std::thread worker_thread_;
  // Set by OnClosing before the title is ended, read by the launch waiter once it wakes.
  std::atomic<bool> closing_{false};
  // The overlay: the graphics provider's immediate drawer and the ImGui drawer on it, made with
  // the presenter. Declared so that the ImGui drawer goes first, then the immediate drawer, and
  // both before the window and the runtime.
  std::unique_ptr<ui::ImmediateDrawer> immediate_drawer_;
  std::unique_ptr<ui::ImGuiDrawer> imgui_drawer_;
  std::shared_ptr<LogCaptureSink> log_capture_sink_;
  // The developer overlays (only with debug_ui), on the ImGui drawer. Declared last so that they
  // go first, before the capture sink share and the drawers; OnDestroy deletes them earlier still.
  std::unique_ptr<ui::DebugOverlayDialog> debug_overlay_dialog_;
  std::unique_ptr<ui::ConsoleDialog> console_dialog_;
  std::unique_ptr<ui::SettingsDialog> settings_dialog_;
};

// Implemented by the game layer: the function that makes the program's one application object,
// and the usage text that the command-line help shows (the one the object is made with).
ui::WindowedApp::Creator GetAppCreator();
std::string_view GetAppUsage();

}  // namespace qov
