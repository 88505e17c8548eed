/*
 * Builds the emulated systems in dependency order, publishes the finished runtime through one
 * process-wide atomic pointer, and takes it all down again in the destructor. Setup is the main
 * path: memory comes first, the systems that receive raw pointers to earlier ones follow, and the
 * pointer is set as its last step. Input and audio may fail and are then dropped, while a failure
 * in another checked step ends Setup. PrepareModuleLaunch needs an executable module in the kernel
 * state, so it comes after Setup and the image load.
 */
#include "system/runtime.h"

#include <atomic>

#include "core/clock.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading.h"
#include "filesystem/virtual_file_system.h"
#include "system/export_table.h"
#include "system/function_dispatcher.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xthread.h"

// Read when SetupVfs runs, so it has to be set before Setup.
QOV_DEFINE_BOOL(mount_cache, false,
                "Mount the utility cache drive (cache:) on a folder of the user data folder",
                "Storage");

namespace qov {

namespace {
// Non-owning.
std::atomic<Runtime*> g_shared_runtime{nullptr};
constexpr uint64_t kGuestTicksPerSecond = 50'000'000;
}  // namespace

// Members initialize in declaration order, so game_data_root_ is already filled when the user
// folder falls back to it; the parameter has been moved from by then.
Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(user_data_root.empty() ? game_data_root_ : std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)) {}

Runtime::~Runtime() {
  // Graphics and audio were handed raw kernel state pointers, so they shut down while that object
  // still exists.
  if (graphics_system_) {
    graphics_system_->Shutdown();
    graphics_system_.reset();
  }
  if (audio_system_) {
    audio_system_->Shutdown();
    audio_system_.reset();
  }
  if (input_system_) {
    // input_ is a borrowed pointer obtained from input_system_, so it is cleared before its source
    // goes.
    input_ = nullptr;
    input_system_->Shutdown();
    input_system_.reset();
  }
  kernel_state_.reset();
  // The dispatcher holds pointers to the export tables and memory, so it goes before both.
  function_dispatcher_.reset();
  export_tables_.reset();
  file_system_.reset();
  memory_.reset();
  Runtime* self = this;
  // Clears the pointer only if it names this object: destroying a runtime whose Setup failed
  // leaves another, published one in place.
  g_shared_runtime.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::shared() {
  return g_shared_runtime.load();
}

X_STATUS Runtime::Setup(uint32_t code_base, uint32_t code_size, uint32_t image_base,
                        uint32_t image_size, const GuestFunctionMapping* function_table,
                        RuntimeSetup setup) {
  // The kernel_state_ test catches a repeated call on an object whose earlier Setup failed after
  // creating it, when nothing was published. A memory failure comes before that point, so Setup
  // may then be called again.
  if (g_shared_runtime.load() || kernel_state_) {
    QOV_LOG_ERROR(kLogSys, "Runtime::Setup: a runtime already exists");
    return X_STATUS_UNSUCCESSFUL;
  }

  Clock::SetGuestTickFrequency(kGuestTicksPerSecond);
  Clock::SetGuestSystemTimeBase(static_cast<int64_t>(Clock::QueryHostSystemTime()));
  thread::EnableAllProcessorAffinity();

  memory_ = std::make_unique<memory::Memory>();
  if (!memory_->Initialize()) {
    QOV_LOG_ERROR(kLogSys, "Failed to initialize memory system");
    memory_.reset();
    return X_STATUS_UNSUCCESSFUL;
  }
  export_tables_ = std::make_unique<runtime::ExportTableRegistry>();
  function_dispatcher_ =
      std::make_unique<runtime::FunctionDispatcher>(memory_.get(), export_tables_.get());
  file_system_ = std::make_unique<filesystem::VirtualFileSystem>();
  kernel_state_ = std::make_unique<system::KernelState>(this);
  tool_mode_ = setup.tool_mode;

  if (setup.input_system_factory) {
    input_system_ = setup.input_system_factory(this);
    if (input_system_) {
      X_STATUS status = input_system_->Setup();
      if (XFailed(status)) {
        QOV_LOG_WARN(kLogSys, "Failed to initialize input system (status {:08X}) - input disabled",
                     status);
        input_system_.reset();
      }
    }
    // Taken after the failure check above, so a dropped input system leaves null here.
    input_ = input_system_ ? input_system_->AsInputSystem() : nullptr;
  }

  if (setup.register_modules) {
    X_STATUS status = setup.register_modules(this, kernel_state_.get());
    if (XFailed(status)) {
      QOV_LOG_ERROR(kLogSys, "Failed to register the system modules (status {:08X})", status);
      return status;
    }
  }

  if (setup.audio_system_factory) {
    audio_system_ = setup.audio_system_factory(this);
    if (audio_system_) {
      X_STATUS status = audio_system_->Setup(kernel_state_.get());
      if (XFailed(status)) {
        QOV_LOG_WARN(kLogSys, "Failed to initialize audio system (status {:08X}) - audio disabled",
                     status);
        audio_system_.reset();
      } else {
        QOV_LOG_INFO(kLogSys, "Audio system initialized");
      }
    }
  }

  if (XFailed(SetupVfs())) {
    QOV_LOG_ERROR(kLogSys, "Failed to set up VFS");
    return X_STATUS_UNSUCCESSFUL;
  }

  if (!setup.tool_mode && setup.graphics_system) {
    graphics_system_ = std::move(setup.graphics_system);
    // Presentation is requested only if an app context exists, so set_app_context must be called
    // before Setup.
    X_STATUS status = graphics_system_->Setup(function_dispatcher_.get(), kernel_state_.get(),
                                              app_context_, app_context_ != nullptr);
    // Narrower than XFailed: a status of 0x80000005 passes here but would count as a failure for
    // the audio system.
    if (status >= X_STATUS_UNSUCCESSFUL) {
      QOV_LOG_ERROR(kLogSys, "Failed to initialize GPU - required for runtime");
      graphics_system_.reset();
      return status;
    }
  }

  if (!function_dispatcher_->InitializeFunctionTable(code_base, code_size, image_base,
                                                     image_size)) {
    QOV_LOG_ERROR(kLogSys, "Failed to initialize function table");
    return X_STATUS_UNSUCCESSFUL;
  }
  const size_t registered = function_dispatcher_->RegisterFunctions(function_table);
  QOV_LOG_DEBUG(kLogSys, "Registered {} zaraduiled functions", registered);

  Runtime* expected = nullptr;
  // Until this exchange shared() does not return this runtime, which is why the callbacks receive
  // `this`. It also fails if another runtime was published since the check at the top.
  if (!g_shared_runtime.compare_exchange_strong(expected, this)) {
    QOV_LOG_ERROR(kLogSys, "Runtime::Setup: a runtime already exists");
    return X_STATUS_UNSUCCESSFUL;
  }
  return X_STATUS_SUCCESS;
}

X_STATUS Runtime::SetupVfs() {
  if (!file_system_)
    return X_STATUS_UNSUCCESSFUL;
  filesystem::StartupMounts mounts;
  mounts.game_folder = game_data_root_;
  mounts.update_folder = update_data_root_;
  // With the flag off, cache_folder keeps its default value.
  if (cvars::mount_cache)
    mounts.cache_folder = user_data_root_ / "cache0";
  return file_system_->MountStartupDevices(mounts) ? X_STATUS_SUCCESS : X_STATUS_UNSUCCESSFUL;
}

void Runtime::PrepareModuleLaunch(system::object_ref<system::XThread>& out_thread) {
  // Drops any thread the caller passed in, so an early return cannot leave an old one behind.
  out_thread.reset();
  if (!kernel_state_ || !kernel_state_->GetExecutableModule()) {
    QOV_LOG_ERROR(kLogSys, "Runtime::PrepareModuleLaunch: No executable module loaded");
    return;
  }
  const system::TitleImageInfo& image = kernel_state_->title_image();
  auto* thread =
      new system::XThread(kernel_state_.get(), image.default_stack_size, 0, image.entry_point, 0,
                          system::XThread::kCreateSuspended, true, true);
  // Holds the thread locally until Create succeeds; only then does the caller receive it.
  system::object_ref<system::XThread> ref(thread);
  thread->SetName("Main XThread");
  if (XFailed(thread->Create())) {
    QOV_LOG_ERROR(kLogSys, "Runtime::PrepareModuleLaunch: Failed to prepare module");
    return;
  }
  out_thread = std::move(ref);
}

}  // namespace qov
