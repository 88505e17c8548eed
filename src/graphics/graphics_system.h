#pragma once

// The emulated GPU as the rest of the system sees it: owner of the register file and the command
// processor, server of the guest's GPU register window (0x7FC80000 to 0x7FC8FFFF), receiver of the
// ring and interrupt set-up of the kernel's video exports, and caller of the guest's graphics
// interrupt function. A back end derives from it and makes its command processor.
//
// The register window is served on whichever guest thread touches it, without a lock: the
// register file's words are atomic, and the store of CP_RB_WPTR reaches the command processor
// through an atomic exchange and an event.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/byte_stream.h"
#include "graphics/command_processor.h"
#include "graphics/register_file.h"
#include "graphics/vblank.h"
#include "system/runtime.h"
#include "system/xobject.h"

// The graphics system's settings (category "GPU").
QOV_DECLARE_STRING(trace_gpu_prefix);
QOV_DECLARE_BOOL(trace_gpu_stream);
QOV_DECLARE_STRING(swap_post_effect);
QOV_DECLARE_BOOL(store_shaders);

namespace qov::memory {
class Memory;
}
namespace qov::runtime {
class FunctionDispatcher;
}
namespace qov::system {
class XHostThread;
}
namespace qov::ui {
class GraphicsProvider;
class WindowedAppContext;
class Presenter;
}  // namespace qov::ui

namespace qov::graphics {

class GraphicsSystem : public system::IGraphicsSystem {
 public:
  static constexpr uint32_t kRegisterWindowBase = 0x7FC80000;

  GraphicsSystem();
  ~GraphicsSystem() override;
  GraphicsSystem(const GraphicsSystem&) = delete;
  GraphicsSystem& operator=(const GraphicsSystem&) = delete;

  // 0 on success, 0xC0000001 when the command processor could not start. Uses its arguments only
  // (the runtime's function table does not exist yet): the memory is the dispatcher's. With
  // presentation and a provider (made by the back end before it calls this) the presenter is
  // made on the UI thread (at once without an app context); a presenter that cannot be made
  // leaves the system without painting. Starts "GPU VSync" and, with `display_pacing_stats` and
  // a presenter, the pacing statistics thread.
  X_STATUS Setup(runtime::FunctionDispatcher* function_dispatcher,
                 system::KernelState* kernel_state, ui::WindowedAppContext* app_context,
                 bool with_presentation) override;
  // Stops tracing and the command processor ("GPU Commands" closes an open trace file itself, or
  // it is closed after the thread ended), then the pacing and vertical-blank threads; deletes
  // the presenter (on the UI thread with an app context) and the provider. Releases whatever a
  // failed Setup made.
  void Shutdown() override;

  virtual std::string name() const = 0;
  // Ring and interrupt set-up from the kernel's video exports, forwarded to the command processor.
  // (The command processor's operations answer the ring size and the write-back block size.)
  void InitializeRingBuffer(uint32_t address, uint32_t size_log2) override;
  void EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) override;
  void SetInterruptCallback(uint32_t callback, uint32_t user_data) override;
  // Queued on "GPU Commands"; neither waits.
  virtual void ClearCaches();
  virtual void InvalidateGpuMemory();

  // The register window's handlers; `address` is the guest address touched (the low 16 bits
  // select the register: index = (address >> 2) & 0x3FFF).
  uint32_t ReadRegister(uint32_t address);
  void WriteRegister(uint32_t address, uint32_t value);

  // Calls the guest's graphics interrupt function with (source, callback data) on the calling
  // thread, which must have a guest thread object, as guest processor `cpu` (-1: processor 2).
  // Nothing while no callback is set.
  void DispatchInterruptCallback(uint32_t source, int cpu);

  // One guest vertical blank: the census, the command processor's swap count and the guest's
  // interrupt callback with source 0 as processor 2. On "GPU VSync" (or another thread with a
  // guest thread object).
  void MarkVblank();

  // Opens the command processor's shader storage under `cache_root` for the title; nothing with
  // `store_shaders` off. Blocking: runs on "GPU Commands" and returns when done (at once on the
  // calling thread while the command processor is paused); otherwise queued.
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                               bool blocking);

  // The host GPU is gone: the first report in the process logs the fatal message, shows it in
  // one "Brenmoor" box on the UI thread and ends the process with exit code 1; later reports
  // from any thread return at once. Does not return to the first caller.
  void OnHostGpuLossFromAnyThread(bool is_responsible);
  // The fatal message, naming the log file (or "brenmoor.log" beside the executable).
  static std::string HostGpuLossMessage();

  // Trace requests with the folder of the setting `trace_gpu_prefix`, on the calling thread.
  void BeginTracing();
  void EndTracing();
  void RequestFrameTrace();

  void Pause();
  void Resume();
  bool is_paused() const { return paused_; }
  // The interrupt callback and its data (4 bytes each, host order), then the ring state.
  bool Save(stream::ByteStream* stream);
  bool Restore(stream::ByteStream* stream);

  // Whether Setup starts "GPU VSync" (true by default). Tests that count interrupts and swaps
  // exactly clear it before Setup.
  void set_vblank_enabled(bool enabled) { vblank_enabled_ = enabled; }

  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  system::KernelState* kernel_state() const { return kernel_state_; }
  ui::WindowedAppContext* app_context() const { return app_context_; }
  ui::GraphicsProvider* provider() const { return provider_.get(); }
  ui::Presenter* presenter() const { return presenter_.get(); }
  RegisterFile* register_file() { return &register_file_; }
  CommandProcessor* command_processor() const { return command_processor_.get(); }
  uint32_t interrupt_callback() const { return interrupt_callback_; }
  uint32_t interrupt_callback_data() const { return interrupt_callback_data_; }

  // The display size of the guest's video mode as the register window reports it (each value at
  // most 0xFFF).
  static void QueryDisplaySize(uint32_t* width, uint32_t* height);
  // The guest video mode's refresh rate, at least 1 Hz.
  static double QueryRefreshRate();
  // The swap post effect for a setting text: case-insensitive, '-' read as '_'.
  static CommandProcessor::SwapPostEffect ParseSwapPostEffect(std::string text);

 protected:
  // The back end's command processor, made by Setup.
  virtual std::unique_ptr<CommandProcessor> CreateCommandProcessor() = 0;

  // Lets a back end (and tests) give the memory before Setup runs, for a command processor
  // made without the runtime.
  void set_memory(memory::Memory* memory) { memory_ = memory; }
  void set_app_context(ui::WindowedAppContext* app_context) { app_context_ = app_context; }
  // The back end's provider, made before GraphicsSystem::Setup; replaces any earlier one.
  void set_provider(std::unique_ptr<ui::GraphicsProvider> provider);

 private:
  class SystemVblankHost;

  int VblankThreadMain();
  void DisplayPacingThread();

  static uint32_t ReadRegisterThunk(void* ppc_context, void* context, uint32_t address);
  static void WriteRegisterThunk(void* ppc_context, void* context, uint32_t address,
                                 uint32_t value);

  memory::Memory* memory_ = nullptr;
  runtime::FunctionDispatcher* function_dispatcher_ = nullptr;
  system::KernelState* kernel_state_ = nullptr;
  ui::WindowedAppContext* app_context_ = nullptr;
  // Set by the guest's interrupt export on its thread, read by whichever thread raises one.
  std::atomic<uint32_t> interrupt_callback_{0};
  std::atomic<uint32_t> interrupt_callback_data_{0};
  std::unique_ptr<ui::GraphicsProvider> provider_;
  std::atomic<bool> vsync_worker_running_{false};
  system::object_ref<system::XHostThread> vsync_worker_thread_;
  std::atomic<bool> display_pacing_running_{false};
  std::thread display_pacing_thread_;
  // Written and read only by the pacing thread.
  uint32_t display_refresh_rate_ = 60;
  RegisterFile register_file_;
  std::unique_ptr<CommandProcessor> command_processor_;
  bool paused_ = false;
  bool vblank_enabled_ = true;
  std::unique_ptr<ui::Presenter> presenter_;
  std::atomic<uint32_t> host_gpu_loss_reported_{0};
};

}  // namespace qov::graphics
