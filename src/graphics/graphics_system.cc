/*
 * Setup builds the presenter, command processor and register window, then starts the timing
 * threads. From then on a guest store to the ring write pointer travels through the write thunk to
 * the command processor, and the vertical-blank thread comes back through SystemVblankHost to
 * MarkVblank, which counts a swap and runs the guest's interrupt function. The register file, the
 * atomic interrupt pair and the command processor are shared between those threads. Shutdown ends
 * the threads before it deletes what they read. Ring, trace, pause and cache calls are passed on
 * when a command processor exists.
 */
#include "graphics/graphics_system.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "core/clock.h"
#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "core/threading.h"
#include "graphics/register_names.h"
#include "system/function_dispatcher.h"
#include "system/guest_video_mode.h"
#include "system/memory.h"
#include "system/xthread.h"
#include "ui/graphics_provider.h"
#include "ui/presenter.h"
#include "ui/windowed_app_context.h"

// Registered in this order at static initialisation.
QOV_DEFINE_STRING(trace_gpu_prefix, "", "GPU trace file prefix", "GPU");
QOV_DEFINE_BOOL(trace_gpu_stream, false, "Enable GPU trace streaming", "GPU");
QOV_DEFINE_STRING(swap_post_effect, "none", "Swap post effect: none, fxaa, fxaa_extreme", "GPU");
QOV_CVAR_ALLOWED(swap_post_effect, "none", "fxaa", "fxaa_extreme");
// Setup parses the text once and hands the result to the command processor, so a value changed
// later would not reach it.
QOV_CVAR_LIFECYCLE(swap_post_effect, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(store_shaders, true, "Persist Vulkan shader and pipeline storage", "GPU");
QOV_CVAR_LIFECYCLE(store_shaders, qov::cvar::FlagLifecycle::kRequiresRestart);
// The vertical blank's (vblank.h).
QOV_DEFINE_BOOL(display_pacing_stats, false,
                "Log per second how many new frames reached each host display vblank (Windows)",
                "GPU");
// Setup tests this once when it decides whether to start the pacing thread; a later change neither
// starts nor stops that thread.
QOV_CVAR_LIFECYCLE(display_pacing_stats, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_INT32(vsync_host_display_phase_percent, 50,
                 "With vsync_host_display: fire the guest vblank this percentage of a display "
                 "period after the display vblank (0 = at the vblank)",
                 "GPU");
QOV_DEFINE_BOOL(vsync_host_display, false,
                "Fire guest vblanks on the host display's vertical blanks when the display "
                "refresh is a multiple of the guest refresh (Windows); otherwise a timer is used",
                "GPU");

namespace qov::graphics {

// The real clock and sleeps, and the presenter as the display, under the vertical-blank and pacing
// loops.
class GraphicsSystem::SystemVblankHost final : public ClockVblankHost {
 public:
  // The pointer is borrowed. Each loop thread keeps its host object on its own stack, so the
  // system has to outlive both loops.
  explicit SystemVblankHost(GraphicsSystem* system) : system_(system) {}
  bool HasDisplay() override { return system_->presenter_ != nullptr; }
  bool WaitForDisplayVblank() override {
    return system_->presenter_ && system_->presenter_->WaitForSurfaceMonitorVBlank();
  }
  uint32_t DisplayRefreshRate() override {
    // Without a presenter the rate is 0, which stands for no known display rate rather than for a
    // real one.
    return system_->presenter_ ? system_->presenter_->GetSurfaceMonitorRefreshRate() : 0;
  }
  uint64_t PresentCount() override {
    return system_->presenter_ ? system_->presenter_->present_count() : 0;
  }
  uint64_t GuestFrameCount() override {
    return system_->presenter_ ? system_->presenter_->guest_output_consumption_count() : 0;
  }
  void MarkVblank() override { system_->MarkVblank(); }

 private:
  GraphicsSystem* system_;
};

GraphicsSystem::GraphicsSystem() = default;

GraphicsSystem::~GraphicsSystem() {
  presenter_.reset();
  command_processor_.reset();
  if (display_pacing_thread_.joinable()) {
    // Shutdown joins it; a system destroyed without Shutdown must not leave it running.
    display_pacing_running_.store(false);
    display_pacing_thread_.join();
  }
  vsync_worker_thread_.reset();
  provider_.reset();
}

void GraphicsSystem::set_provider(std::unique_ptr<ui::GraphicsProvider> provider) {
  provider_ = std::move(provider);
}

CommandProcessor::SwapPostEffect GraphicsSystem::ParseSwapPostEffect(std::string text) {
  for (char& c : text) {
    // Folds case and dashes, so "FXAA-Extreme" is compared as "fxaa_extreme". The cast to unsigned
    // char is needed because std::tolower is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (text == "fxaa_extreme" || text == "extreme") {
    return CommandProcessor::SwapPostEffect::kFxaaExtreme;
  }
  if (text == "fxaa") {
    return CommandProcessor::SwapPostEffect::kFxaa;
  }
  // Unrecognised text ends here as well, so a mistyped setting turns the effect off instead of
  // failing.
  return CommandProcessor::SwapPostEffect::kNone;
}

X_STATUS GraphicsSystem::Setup(runtime::FunctionDispatcher* function_dispatcher,
                               system::KernelState* kernel_state,
                               ui::WindowedAppContext* app_context, bool with_presentation) {
  memory_ = function_dispatcher->memory();
  function_dispatcher_ = function_dispatcher;
  kernel_state_ = kernel_state;
  app_context_ = app_context;

  // The presenter comes before the command processor and the pacing test below, which starts its
  // thread only if a presenter was made.
  if (with_presentation && provider_) {
    auto create_presenter = [this] {
      presenter_ =
          provider_->CreatePresenter([this](bool, bool) { OnHostGpuLossFromAnyThread(false); });
    };
    if (app_context_) {
      // The call is synchronous, so presenter_ has its final value, null included, before Setup
      // goes on.
      app_context_->CallInUIThreadSynchronous(create_presenter);
    } else {
      create_presenter();
    }
  }

  command_processor_ = CreateCommandProcessor();
  // A failure returns before the register window is mapped and before a thread is started. What
  // was made so far stays in the members for Shutdown to release.
  if (!command_processor_ || !command_processor_->Initialize()) {
    QOV_LOG_ERROR(kLogGpu, "Unable to initialize command processor");
    return 0xC0000001;
  }
  command_processor_->SetDesiredSwapPostEffect(ParseSwapPostEffect(cvars::swap_post_effect.get()));

  // The result is not checked: without the window the guest's register accesses fault as any
  // access to unmapped memory does.
  memory_->AddVirtualMappedRange(kRegisterWindowBase, 0xFFFF0000, 0xFFFF, this, &ReadRegisterThunk,
                                 &WriteRegisterThunk);

  const double refresh_rate = QueryRefreshRate();
  // Guest ticks per vertical blank, truncated: a frequency of 50,000,000 at 60 Hz would give
  // 833333. QueryRefreshRate returns at least 1, so the division has no zero divisor, and the
  // lower bound of 1 keeps the period from truncating to 0.
  const uint64_t vblank_ticks =
      std::max<uint64_t>(static_cast<uint64_t>(Clock::GuestTickFrequency() / refresh_rate), 1);
  // Started ahead of the vertical-blank thread, whose every MarkVblank adds to the census.
  diagnostics::rate_census::Start(vblank_ticks, refresh_rate);

  if (vblank_enabled_) {
    // Set before the thread can run, because the loop receives this flag and would find it already
    // cleared. The thread object is only constructed here; Create below starts it.
    vsync_worker_running_.exchange(true);
    vsync_worker_thread_ = system::object_ref<system::XHostThread>(
        new system::XHostThread(kernel_state_, 0x20000, 0, [this] { return VblankThreadMain(); }));
  }

  if (cvars::display_pacing_stats && presenter_) {
    display_pacing_running_.store(true);
    display_pacing_thread_ = std::thread(&GraphicsSystem::DisplayPacingThread, this);
  }

  if (vsync_worker_thread_) {
    vsync_worker_thread_->SetName("GPU VSync");
    // Failure here is not fatal: the thread object is dropped, Setup still returns 0, and the
    // guest gets no vertical blanks from this system.
    if (XFailed(vsync_worker_thread_->Create())) {
      QOV_LOG_ERROR(kLogGpu, "Unable to start the GPU vertical-blank thread");
      vsync_worker_thread_.reset();
    }
  }

  if (cvars::trace_gpu_stream) {
    BeginTracing();
  }
  return 0;
}

// The steps after the census test what they release, so this also serves after a Setup that
// stopped half way, and a repeated call finds those members empty.
void GraphicsSystem::Shutdown() {
  diagnostics::rate_census::Stop();
  // The vertical blank advances the command processor's swap count: its thread ends before the
  // command processor is deleted, and the pacing thread before the presenter it reads.
  if (display_pacing_thread_.joinable()) {
    display_pacing_running_.store(false);
    display_pacing_thread_.join();
  }
  if (vsync_worker_thread_) {
    vsync_worker_running_.store(false);
    if (thread::Thread* host = vsync_worker_thread_->thread()) {
      // Waits for the loop to return before the object is released; until then it may still be
      // inside MarkVblank, using the command processor and running guest code.
      thread::Wait(host, false);
    }
    vsync_worker_thread_.reset();
  }
  if (command_processor_) {
    // The close is left to "GPU Commands" (or done after it ended): it may be writing records.
    command_processor_->StopTracing();
    command_processor_->Shutdown();
    command_processor_.reset();
  }
  if (presenter_) {
    if (app_context_) {
      app_context_->CallInUIThreadSynchronous([this] { presenter_.reset(); });
    }
    // Does the deletion when there is no app context. After the UI-thread path the pointer is
    // normally empty and this has no effect.
    presenter_.reset();
  }
  // Last, so that the provider outlives the presenter it created.
  provider_.reset();
}

int GraphicsSystem::VblankThreadMain() {
  // Default timer slack would add tens of microseconds to every sleep of the cadence.
  prctl(PR_SET_TIMERSLACK, 1);
  SystemVblankHost host(this);
  // The rate is queried again on this thread, so the loop's rate is the one in force when the
  // thread starts, not the one Setup gave the census.
  return RunVblankLoop(host, QueryRefreshRate(), vsync_worker_running_);
}

void GraphicsSystem::DisplayPacingThread() {
  thread::SetCurrentThreadName("GPU Pacing");
  // Timer slack belongs to the calling thread, so this loop has to set its own.
  prctl(PR_SET_TIMERSLACK, 1);
  SystemVblankHost host(this);
  RunDisplayPacingLoop(host, display_pacing_running_, &display_refresh_rate_);
}

void GraphicsSystem::MarkVblank() {
  diagnostics::rate_census::CountVblank();
  if (command_processor_) {
    // The swap count moves before the interrupt, so it is already advanced when the guest's
    // handler runs.
    command_processor_->IncrementSwapCount();
  }
  DispatchInterruptCallback(0, 2);
}

void GraphicsSystem::InitializeShaderStorage(const std::filesystem::path& cache_root,
                                             uint32_t title_id, bool blocking) {
  if (!cvars::store_shaders || !command_processor_) {
    return;
  }
  CommandProcessor* processor = command_processor_.get();
  if (!blocking) {
    // The path and title are captured by value because the queued call may run after this function
    // has returned.
    processor->CallInThread([processor, cache_root, title_id] {
      processor->InitializeShaderStorage(cache_root, title_id, false);
    });
    return;
  }
  // A paused command processor may not get to its queue, so queuing the work and waiting on the
  // fence could block for as long as the pause lasts. The work is done on the calling thread
  // instead.
  if (processor->is_paused()) {
    processor->InitializeShaderStorage(cache_root, title_id, true);
    return;
  }
  thread::Fence fence;
  // The fence is captured by reference to this stack frame. That holds because Wait keeps the
  // frame alive until the queued call has signalled.
  processor->CallInThread([processor, cache_root, title_id, &fence] {
    processor->InitializeShaderStorage(cache_root, title_id, true);
    fence.Signal();
  });
  fence.Wait();
}

std::string GraphicsSystem::HostGpuLossMessage() {
  std::string log_path = GetLogFilePath();
  if (log_path.empty()) {
    log_path = filesystem::PathToUtf8(filesystem::GetExecutableFolder() / "brenmoor.log");
  }
  return "The graphics driver stopped responding, so Brenmoor must close.\n\nPlease update your "
         "graphics driver. If you use Intel graphics, download the driver from Intel's website, "
         "not Windows Update.\n\nPlease attach this log to your bug report:\n" +
         log_path;
}

void GraphicsSystem::OnHostGpuLossFromAnyThread(bool) {
  // The exchange lets exactly one caller through, even when several threads report at the same
  // moment. The flag is not cleared again, so reports that arrive while the box is open return
  // here.
  if (host_gpu_loss_reported_.exchange(1) != 0) {
    return;
  }
  const std::string message = HostGpuLossMessage();
  QOV_LOG_ERROR(kLogCore, "Fatal GPU failure: {}", message);
  // Flushed before the box opens, since the user is asked to attach the log and may end the
  // process while the box is still showing.
  FlushLogs();
  if (app_context_) {
    ui::WindowedAppContext* context = app_context_;
    context->CallInUIThreadSynchronous([context, message] {
      if (!context->ShowErrorMessageBox("Brenmoor", message.c_str())) {
        QOV_LOG_ERROR(kLogCore, "Could not display the fatal GPU message box");
      }
      FlushLogs();
      // Exits from inside the UI-thread call, so the lines after it are reached when there is no
      // app context or the call did not run.
      std::exit(1);
    });
  }
  QOV_LOG_ERROR(kLogCore,
                "Fatal GPU failure could not be marshaled to the UI thread; exiting normally");
  FlushLogs();
  std::exit(1);
}

void GraphicsSystem::InitializeRingBuffer(uint32_t address, uint32_t size_log2) {
  if (command_processor_) {
    command_processor_->InitializeRingBuffer(address, size_log2);
  }
}

void GraphicsSystem::EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) {
  if (command_processor_) {
    command_processor_->EnableReadPointerWriteBack(address, block_size_log2);
  }
}

void GraphicsSystem::SetInterruptCallback(uint32_t callback, uint32_t user_data) {
  // The data first: a thread that sees the new callback passes it the new data.
  interrupt_callback_data_.store(user_data);
  interrupt_callback_.store(callback);
  QOV_LOG_INFO(kLogGpu, "SetInterruptCallback({:08X}, {:08X})", callback, user_data);
}

void GraphicsSystem::ClearCaches() {
  if (CommandProcessor* processor = command_processor_.get()) {
    processor->CallInThread([processor] { processor->ClearCaches(); });
  }
}

void GraphicsSystem::InvalidateGpuMemory() {
  if (CommandProcessor* processor = command_processor_.get()) {
    processor->CallInThread([processor] { processor->InvalidateGpuMemory(); });
  }
}

void GraphicsSystem::DispatchInterruptCallback(uint32_t source, int cpu) {
  // Read once, so the value tested against 0 is the value called, even if the guest changes the
  // callback meanwhile.
  const uint32_t callback = interrupt_callback_;
  if (callback == 0) {
    return;
  }
  system::XThread* thread = system::XThread::GetCurrentThread();
  if (thread == nullptr || function_dispatcher_ == nullptr) {
    QOV_LOG_ERROR(kLogGpu, "Graphics interrupt {} raised on a thread without a guest thread",
                  source);
    return;
  }
  thread->SetActiveCpu(static_cast<uint8_t>(cpu == -1 ? 2 : cpu));
  diagnostics::rate_census::CountInterrupt(source);
  // The data is loaded after the callback, the reverse of the store order in SetInterruptCallback:
  // whoever saw the new callback also gets its data, or newer. The final 2 passed below is the
  // number of arguments.
  const uint64_t args[] = {source, interrupt_callback_data_.load()};
  function_dispatcher_->ExecuteInterrupt(thread->thread_state(), callback, args, 2);
}

void GraphicsSystem::QueryDisplaySize(uint32_t* width, uint32_t* height) {
  const system::GuestVideoMode mode = system::QueryGuestVideoMode();
  *width = std::min<uint32_t>(mode.display_width, 0xFFF);
  *height = std::min<uint32_t>(mode.display_height, 0xFFF);
}

double GraphicsSystem::QueryRefreshRate() {
  // A NaN compares false and becomes 1 Hz as well.
  const double rate = system::QueryGuestVideoMode().refresh_rate;
  return rate >= 1.0 ? rate : 1.0;
}

uint32_t GraphicsSystem::ReadRegisterThunk(void*, void* context, uint32_t address) {
  // The context is the system pointer that Setup registered with the window; the guest context in
  // the first parameter is not needed.
  return static_cast<GraphicsSystem*>(context)->ReadRegister(address);
}

void GraphicsSystem::WriteRegisterThunk(void*, void* context, uint32_t address, uint32_t value) {
  static_cast<GraphicsSystem*>(context)->WriteRegister(address, value);
}

uint32_t GraphicsSystem::ReadRegister(uint32_t address) {
  // Byte address to word index: 0x7FC83C00 gives 0x0F00. The mask drops the window base and the
  // shift drops the two lowest bits, so the result stays within 0 to 0x3FFF.
  const uint32_t index = (address >> 2) & 0x3FFF;
  // The cases that return here answer with fixed or computed values, so a value the guest stored
  // at such an index is not what it reads back.
  switch (index) {
    case 0x0F00:
      return 0x08100748;
    case reg::RB_BC_CONTROL:
      return 0x0000200E;
    case reg::D1MODE_V_COUNTER: {
      uint32_t width, height;
      QueryDisplaySize(&width, &height);
      return height;
    }
    case reg::D1MODE_VBLANK_VLINE_STATUS:
      return 1;
    case reg::AVIVO_D1MODE_VIEWPORT_SIZE: {
      uint32_t width, height;
      QueryDisplaySize(&width, &height);
      // Width in the upper half, height in the lower: 1280 by 720 reads as 0x050002D0. The 0xFFF
      // limit keeps the height out of the width's bits.
      return (width << 16) | height;
    }
    default:
      break;
  }
  if (RegisterFile::LookupRegister(index) == nullptr) {
    QOV_LOG_DEBUG(kLogGpu, "GPU: Read from unknown register ({:04X})", index);
  }
  return register_file_.Get(index);
}

void GraphicsSystem::WriteRegister(uint32_t address, uint32_t value) {
  const uint32_t index = (address >> 2) & 0x3FFF;
  switch (index) {
    case reg::CP_RB_WPTR:
      if (command_processor_) {
        command_processor_->SetRingWriteIndex(value);
      }
      break;
    // Has no side effect; the case exists so that this store skips the warning below and is just
    // kept in the register file.
    case reg::D1GRPH_PRIMARY_SURFACE_ADDRESS:
      break;
    default:
      QOV_LOG_WARN(kLogGpu, "Unknown GPU register {:04X} write: {:08X}", index, value);
      break;
  }
  // Reached for every index, unknown ones included, so a later read without a case of its own
  // returns the stored value.
  register_file_.Set(index, value);
}

void GraphicsSystem::BeginTracing() {
  if (command_processor_) {
    command_processor_->BeginTracing(filesystem::PathFromUtf8(cvars::trace_gpu_prefix.get()));
  }
}

void GraphicsSystem::EndTracing() {
  if (command_processor_) {
    command_processor_->StopTracing();
  }
}

void GraphicsSystem::RequestFrameTrace() {
  if (command_processor_) {
    command_processor_->RequestFrameTrace(filesystem::PathFromUtf8(cvars::trace_gpu_prefix.get()));
  }
}

void GraphicsSystem::Pause() {
  paused_ = true;
  if (command_processor_) {
    command_processor_->Pause();
  }
}

void GraphicsSystem::Resume() {
  paused_ = false;
  if (command_processor_) {
    command_processor_->Resume();
  }
}

bool GraphicsSystem::Save(stream::ByteStream* stream) {
  stream->Write(interrupt_callback_.load());
  stream->Write(interrupt_callback_data_.load());
  // Without a command processor the stream ends after the two callback words and the result is
  // still true. Restore reads by the same rule, so both sides need to agree on whether one exists.
  return command_processor_ ? command_processor_->SaveRingState(stream) : true;
}

bool GraphicsSystem::Restore(stream::ByteStream* stream) {
  // Starts from the current values, so a Read that leaves its argument untouched keeps the present
  // setting.
  uint32_t callback = interrupt_callback_.load();
  uint32_t data = interrupt_callback_data_.load();
  stream->Read(callback);
  stream->Read(data);
  interrupt_callback_.store(callback);
  interrupt_callback_data_.store(data);
  return command_processor_ ? command_processor_->RestoreRingState(stream) : true;
}

}  // namespace qov::graphics
