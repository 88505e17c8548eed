#include "qovkit/qov_app.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "audio/sdl/sdl_audio_system.h"
#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/freeze_logger.h"
#include "core/log_capture.h"
#include "core/logging.h"
#include "graphics/vulkan/vulkan_graphics_system.h"
#include "input/input_system.h"
#include "kernel/crt/heap.h"
#include "kernel/xam/system_modules.h"
#include "kernel/xam/xam_module.h"
#include "qovkit/exit_watchdog.h"
#include "qovkit/pending_systems.h"
#include "qovkit/trace_replay.h"
#include "system/kernel_state.h"
#include "system/runtime.h"
#include "system/xthread.h"
#include "ui/console_dialog.h"
#include "ui/debug_overlay_dialog.h"
#include "ui/graphics_provider.h"
#include "ui/hotkeys.h"
#include "ui/imgui_drawer.h"
#include "ui/settings_dialog.h"
#include "ui/windowed_app_context.h"

QOV_DEFINE_STRING(user_data_root, "", "Override user data path", "Runtime");
QOV_DEFINE_STRING(update_data_root, "", "Override update data path", "Runtime");
QOV_DEFINE_STRING(replay_trace, "",
                  "Replay this single-frame GPU trace (.xtr) instead of launching the title, write "
                  "the presented frame to replay_trace_out, then exit",
                  "GPU");
QOV_DEFINE_STRING(replay_trace_out, "",
                  "Output image (.ppm) for replay_trace; default: trace path + .ppm", "GPU");
QOV_DEFINE_INT32(replay_trace_repeat, 1,
                 "replay_trace: play the frame this many times (after the captured one) and log "
                 "the average host time per frame - a repeatable GPU-emulation benchmark",
                 "GPU");
QOV_DEFINE_INT32(close_exit_timeout_seconds, 3,
                 "After the window is closed, force the process to exit if shutdown has not "
                 "finished within this many seconds (0 = wait forever)",
                 "Runtime");
QOV_CVAR_RANGE(close_exit_timeout_seconds, 0, 600);
QOV_DEFINE_BOOL(debug_ui, false, "Enable developer overlays, hotkeys, and the Windows console",
                "UI/Debug");
QOV_CVAR_LIFECYCLE(debug_ui, qov::cvar::FlagLifecycle::kRequiresRestart);

QOV_DECLARE_BOOL(fullscreen);
QOV_DECLARE_STRING(log_file);
QOV_DECLARE_UINT32(qovcrt_heap_size_mb);

namespace qov {

namespace {

constexpr uint32_t kMainWindowWidth = 1280;
constexpr uint32_t kMainWindowHeight = 720;
// Above the application's own input listener (0): the overlay sees every input event first.
constexpr uint64_t kImGuiDrawerZOrder = 64;

// A status of 0x40000000 or more is a failure (warnings and errors).
bool IsFailure(X_STATUS status) {
  return status >= 0x40000000u;
}

// Test-only diagnostic switch: QOV_TEST_TEARDOWN_HANG=1 makes the teardown hang for good, so that
// tests can watch the exit watchdog end the process.
bool TeardownHangRequested() {
  const char* text = std::getenv("QOV_TEST_TEARDOWN_HANG");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

}  // namespace

QovApp::QovApp(ui::WindowedAppContext& app_context, std::string_view name,
               const GuestImageLayout& layout, std::string_view usage)
    : ui::WindowedApp(app_context, name, usage), image_layout_(layout) {
  AddPositionalOption("game_directory");
}

QovApp::~QovApp() {
  app_context().SetUnhandledQuitHandler(nullptr);
  settings_dialog_.reset();
  console_dialog_.reset();
  debug_overlay_dialog_.reset();
  if (worker_thread_.joinable()) {
    worker_thread_.join();
  }
}

void QovApp::ChooseFolders() {
  const std::filesystem::path executable_folder = filesystem::GetExecutableFolder();
  AppPaths paths;
  if (auto it = positional_options().find("game_directory"); it != positional_options().end()) {
    paths.game_data_root = filesystem::PathFromUtf8(it->second);
  } else {
    paths.game_data_root = executable_folder / "assets";
  }
  if (std::string root = cvars::user_data_root.get(); !root.empty()) {
    paths.user_data_root = filesystem::PathFromUtf8(root);
  } else {
    paths.user_data_root = filesystem::GetDocumentsFolder() / name();
  }
  if (std::string root = cvars::update_data_root.get(); !root.empty()) {
    paths.update_data_root = filesystem::PathFromUtf8(root);
  }
  OnConfigurePaths(paths);
  game_data_root_ = std::move(paths.game_data_root);
  user_data_root_ = std::move(paths.user_data_root);
  update_data_root_ = std::move(paths.update_data_root);
  settings_file_path_ = executable_folder / (name() + ".toml");
}

void QovApp::StartLoggingAndSettings() {
  // A log file that cannot be opened costs the file, not the start-up: logging goes on to the
  // console (the reason is reported there).
  StartLoggingFromSettings();

  // The existence test treats an unreadable folder as "no file"; a file that cannot be read or
  // parsed applies nothing. Neither ends the start-up.
  if (cvar::ConfigFileExists(settings_file_path_)) {
    // Logging and the folders are set up before the file is read, so the file cannot change
    // them; it cannot switch the overlays on or off either. Those settings keep the values in
    // use, and a file that tries to change one of them is told so.
    const bool debug_ui = cvars::debug_ui;
    const std::string in_use[] = {cvars::log_file.get(), cvars::user_data_root.get(),
                                  cvars::update_data_root.get()};
    const bool applied = cvar::LoadConfig(settings_file_path_);
    cvars::debug_ui = debug_ui;
    const char* const kStartupOnly[] = {"log_file", "user_data_root", "update_data_root"};
    for (size_t i = 0; i < std::size(kStartupOnly); ++i) {
      if (cvar::GetFlagByName(kStartupOnly[i]) != in_use[i]) {
        QOV_LOG_WARN(kLogCore,
                     "Config: {} takes effect only from the command line or the environment; "
                     "keeping '{}'",
                     kStartupOnly[i], in_use[i]);
        cvar::FindFlag(kStartupOnly[i])->setter(in_use[i]);
      }
    }
    if (applied) {
      QOV_LOG_INFO(kLogCore, "Loaded config: {}",
                   filesystem::PathToUtf8(settings_file_path_.filename()));
    }
  }
  if (cvars::debug_ui) {
    log_capture_sink_ = std::make_shared<LogCaptureSink>();
    AddLogSink(log_capture_sink_);
  }

  QOV_LOG_INFO(kLogCore, "[ui] debug_ui={}", cvars::debug_ui ? "true" : "false");
  QOV_LOG_INFO(kLogCore, "{} starting", name());
  QOV_LOG_INFO(kLogCore, "  Game directory: {}", filesystem::PathToUtf8(game_data_root_));
  if (!user_data_root_.empty()) {
    QOV_LOG_INFO(kLogCore, "  User data:      {}", filesystem::PathToUtf8(user_data_root_));
  }
  if (!update_data_root_.empty()) {
    QOV_LOG_INFO(kLogCore, "  Update data:    {}", filesystem::PathToUtf8(update_data_root_));
  }
}

bool QovApp::SetUpRuntime() {
  runtime_ = std::make_unique<Runtime>(game_data_root_, user_data_root_, update_data_root_);
  runtime_->set_app_context(&app_context());

  RuntimeSetup setup;
  setup.tool_mode = false;
  setup.graphics_system = std::make_unique<graphics::vulkan::VulkanGraphicsSystem>();
  setup.audio_system_factory = [](Runtime* runtime) {
    return audio::sdl::SDLAudioSystem::Create(runtime->function_dispatcher());
  };
  setup.input_system_factory = [](Runtime* runtime) -> std::unique_ptr<system::IInputSystem> {
    return input::InputSystem::Create(runtime->tool_mode());
  };
  setup.register_modules = kernel::RegisterSystemModules;
  OnPreSetup(setup);
  const bool had_graphics_system = setup.graphics_system != nullptr && !setup.tool_mode;

  const X_STATUS status = runtime_->Setup(image_layout_, std::move(setup));
  if (IsFailure(status)) {
    QOV_LOG_ERROR(kLogCore, "Runtime setup failed: {:08X}", status);
    // Only a graphics set-up that ran and failed leaves the runtime without its graphics system.
    if (had_graphics_system && runtime_->graphics_system() == nullptr) {
      OnGraphicsSetupFailed(status);
    }
    return false;
  }
  return true;
}

bool QovApp::LoadExecutable() {
  std::string path(kExecutablePath);
  OnPreLoadXex(path);
  const X_STATUS status = runtime_->LoadXexImage(path);
  if (IsFailure(status)) {
    QOV_LOG_ERROR(kLogCore, "Failed to load XEX: {:08X}", status);
    return false;
  }
  OnPostLoadXex();
  return true;
}

bool QovApp::SetUpGuestHeap() {
  // The storage of the title's shaders and pipelines (it needs the title ID of the loaded
  // executable).
  if (graphics::GraphicsSystem* graphics = graphics_system();
      graphics && runtime_->kernel_state()) {
    graphics->InitializeShaderStorage(runtime_->user_data_root() / "cache",
                                      runtime_->kernel_state()->title_id(), true);
  }
  if (image_layout_.wants_crt_heap &&
      !kernel::crt::InitHeap(cvars::qovcrt_heap_size_mb, runtime_->memory())) {
    QOV_LOG_ERROR(kLogCore, "Failed to initialize qovcrt heap");
    return false;
  }
  if (image_layout_.fixed_physical_size != 0 &&
      !kernel::AllocateFixedPhysicalRange(runtime_->memory(), image_layout_.fixed_physical_base,
                                          image_layout_.fixed_physical_size)) {
    return false;
  }
  return true;
}

bool QovApp::OpenMainWindow() {
  main_window_ = ui::Window::Create(app_context(), std::string(GetWindowTitle()), kMainWindowWidth,
                                    kMainWindowHeight);
  if (!main_window_) {
    QOV_LOG_ERROR(kLogCore, "Failed to create window");
    return false;
  }
  main_window_->AddListener(this);
  main_window_->AddInputListener(this, 0);
  // The input system is the runtime's only implementation of the interface.
  if (system::IInputSystem* input_system = runtime_->input_system()) {
    static_cast<input::InputSystem*>(input_system)->OnWindowAvailable(main_window_.get());
  }
  if (cvars::fullscreen) {
    main_window_->SetFullscreen(true);
  }
  main_window_->Open();
  runtime_->set_display_window(main_window_.get());
  // The overlay comes with the presenter; the window paints the guest output through it.
  graphics::GraphicsSystem* graphics = graphics_system();
  if (graphics && graphics->presenter()) {
    ui::Presenter* presenter = graphics->presenter();
    if (ui::GraphicsProvider* provider = graphics->provider()) {
      immediate_drawer_ = provider->CreateImmediateDrawer();
    }
    if (immediate_drawer_) {
      immediate_drawer_->SetPresenter(presenter);
      imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(main_window_.get(), kImGuiDrawerZOrder);
      imgui_drawer_->SetPresenter(presenter);
      imgui_drawer_->SetImmediateDrawer(immediate_drawer_.get());
      if (cvars::debug_ui) {
        // The statistics window gets no source of guest figures: it shows the host line only.
        debug_overlay_dialog_ =
            std::make_unique<ui::DebugOverlayDialog>(imgui_drawer_.get(), nullptr);
        console_dialog_ =
            std::make_unique<ui::ConsoleDialog>(imgui_drawer_.get(), log_capture_sink_);
        settings_dialog_ =
            std::make_unique<ui::SettingsDialog>(imgui_drawer_.get(), settings_file_path_);
      }
      OnImGuiDrawerCreated(imgui_drawer_.get());
      runtime_->set_imgui_drawer(imgui_drawer_.get());
      // The input drivers ask from their own threads: they read the flag the overlay publishes
      // after each frame, which outlives the drawer.
      if (system::IInputSystem* input_system = runtime_->input_system()) {
        static_cast<input::InputSystem*>(input_system)
            ->SetActiveCallback([wants_mouse = imgui_drawer_->want_capture_mouse()] {
              return !wants_mouse->load(std::memory_order_relaxed);
            });
      }
    }
    main_window_->SetPresenter(presenter);
    RegisterFrameTraceBinding();
  }
  return true;
}

void QovApp::RegisterFrameTraceBinding() {
  if (!cvars::debug_ui) {
    return;
  }
  ui::RegisterBind("bind_gpu_frame_trace", "F9", "Capture a single-frame GPU trace", [this] {
    QOV_LOG_INFO(kLogCore, "GPU frame trace requested");
    if (graphics::GraphicsSystem* graphics = graphics_system()) {
      graphics->RequestFrameTrace();
    }
  });
}

bool QovApp::OnInitialize() {
  // A quit request that finds no window (no display, or the loop failing) still closes the
  // application in order.
  app_context().SetUnhandledQuitHandler([this] { Close(); });
  ChooseFolders();
  OnPreLogging();
  StartLoggingAndSettings();
  if (!SetUpRuntime() || !LoadExecutable() || !SetUpGuestHeap()) {
    return false;
  }
  // A title that shows a system dialog waits for the player and presents nothing meanwhile: the
  // freeze monitor does not count that time.
  diagnostics::freeze_logger::SetPauseCondition(&kernel::xam::qovXamIsUIActive);
  OnPostSetup();
  // Every start-up source has set its values (the game layer's own included): a save from the
  // overlay writes only what the player changes from here on, beside what the file held.
  cvar::RecordRunBaseline();
  if (!OpenMainWindow()) {
    return false;
  }

  if (!cvars::replay_trace.empty()) {
    try {
      worker_thread_ = std::thread(&QovApp::TraceReplayMain, this);
    } catch (const std::system_error& e) {
      QOV_LOG_ERROR(kLogCore, "Replay: thread could not start: {}", e.what());
      return false;
    }
    return true;
  }
  app_context().CallInUIThreadDeferred([this] { LaunchModule(); });
  return true;
}

void QovApp::QuitFromAnyThread() {
  // Dropped when the queue has closed: the loop has ended already.
  app_context().CallInUIThread([this] { app_context().QuitFromUIThread(); });
}

graphics::GraphicsSystem* QovApp::graphics_system() const {
  // The runtime's only implementation of the interface.
  return runtime_ ? static_cast<graphics::GraphicsSystem*>(runtime_->graphics_system()) : nullptr;
}

void QovApp::LaunchModule() {
  // A close that came before the first pass of the loop runs this as part of the final batch:
  // the title has been ended, so nothing may start now.
  if (closing_.load()) {
    return;
  }
  OnPreLaunch();
  system::object_ref<system::XThread> thread;
  runtime_->PrepareModuleLaunch(thread);
  if (!thread) {
    QOV_LOG_ERROR(kLogCore, "Failed to launch module");
    RequestExitCode(1);
    app_context().QuitFromUIThread();
    return;
  }
  OnMainThreadCreated(thread.get());
  thread->Resume();
  try {
    worker_thread_ = std::thread(&QovApp::LaunchWaiterMain, this, std::move(thread));
  } catch (const std::system_error& e) {
    // Without a waiter nobody ends the loop when the title returns; the window still can.
    QOV_LOG_ERROR(kLogCore, "Launch waiter could not start: {}", e.what());
  }
}

void QovApp::LaunchWaiterMain(system::object_ref<system::XThread> thread) {
  thread->Wait(0, 0, false, nullptr);
  OnMainThreadExited(thread.get());
  QOV_LOG_INFO(kLogCore, "Execution complete");
  if (!closing_.load()) {
    QuitFromAnyThread();
  }
  thread.reset();
}

void QovApp::TraceReplayMain() {
  std::unique_ptr<TraceReplayBackend> backend = CreateTraceReplayBackend(runtime_.get());
  if (!RunTraceReplay(backend.get(), cvars::replay_trace.get(), cvars::replay_trace_out.get(),
                      cvars::replay_trace_repeat)) {
    RequestExitCode(1);
  }
  backend.reset();
  QuitFromAnyThread();
}

void QovApp::OnClosing(ui::UIEvent& e) {
  Close();
}

void QovApp::Close() {
  if (closing_.load()) {
    app_context().QuitFromUIThread();
    return;
  }
  QOV_LOG_INFO(kLogCore, "Window closing, shutting down...");
  diagnostics::freeze_logger::WriteExitSnapshot();
  diagnostics::freeze_logger::Stop();
  QOV_LOG_INFO(kLogCore, "[freeze-logger] disarmed at window close");
  if (const int32_t seconds = cvars::close_exit_timeout_seconds; seconds > 0) {
    StartExitWatchdog(seconds);
  }
  // Written before the title is ended: a launch waiter woken by that sees it.
  closing_.store(true);
  if (runtime_ && runtime_->kernel_state()) {
    runtime_->kernel_state()->TerminateTitle();
  }
  app_context().QuitFromUIThread();
}

void QovApp::OnKeyDown(ui::KeyEvent& e) {
  ui::DispatchKeyBind(e);
}

void QovApp::OnDestroy() {
  app_context().SetUnhandledQuitHandler(nullptr);
  if (TeardownHangRequested()) {
    QOV_LOG_WARN(kLogCore, "QOV_TEST_TEARDOWN_HANG=1: the teardown hangs (test switch)");
    FlushLogs();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  OnShutdown();
  ui::UnregisterBind("bind_gpu_frame_trace");
  // The dialogs leave the drawer before it goes; each field is emptied before its dialog is.
  {
    std::unique_ptr<ui::SettingsDialog> settings = std::move(settings_dialog_);
    settings.reset();
    std::unique_ptr<ui::ConsoleDialog> console = std::move(console_dialog_);
    console.reset();
    std::unique_ptr<ui::DebugOverlayDialog> overlay = std::move(debug_overlay_dialog_);
    overlay.reset();
  }
  // The overlay goes before the presenter it draws for: the ImGui drawer (which ends the message
  // boxes still open, waking their waiters), then the immediate drawer. The runtime stops
  // handing it out first: a system dialog requested from now on is answered without it.
  if (runtime_) {
    runtime_->set_imgui_drawer(nullptr);
  }
  if (imgui_drawer_) {
    imgui_drawer_->SetPresenter(nullptr);
    imgui_drawer_->SetImmediateDrawer(nullptr);
    std::unique_ptr<ui::ImGuiDrawer> drawer = std::move(imgui_drawer_);
    drawer.reset();
  }
  if (immediate_drawer_) {
    immediate_drawer_->SetPresenter(nullptr);
    std::unique_ptr<ui::ImmediateDrawer> drawer = std::move(immediate_drawer_);
    drawer.reset();
  }
  if (runtime_) {
    runtime_->set_display_window(nullptr);
    runtime_->set_imgui_drawer(nullptr);
  }
  if (main_window_) {
    main_window_->SetPresenter(nullptr);
  }
  // Waits for a replay in progress or for the launch waiter, before the window and the runtime
  // that they use go.
  if (worker_thread_.joinable()) {
    worker_thread_.join();
  }
  if (main_window_) {
    main_window_->RemoveInputListener(this);
    main_window_->RemoveListener(this);
    // A title that ended by itself left the window open: its closing tells the listeners that
    // outlive it (the input drivers) to let go of it before it goes.
    main_window_->RequestClose();
    main_window_.reset();
  }
  runtime_.reset();
}

}  // namespace qov
