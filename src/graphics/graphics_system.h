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

#include "core/byte_stream.h"
#include "graphics/command_processor.h"
#include "graphics/register_file.h"
#include "system/runtime.h"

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
namespace qov::ui {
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
  // (the runtime's function table does not exist yet): the memory is the dispatcher's.
  X_STATUS Setup(runtime::FunctionDispatcher* function_dispatcher,
                 system::KernelState* kernel_state, ui::WindowedAppContext* app_context,
                 bool with_presentation) override;
  // Stops and deletes the command processor (which closes an open trace file).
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

  memory::Memory* memory() const { return memory_; }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_; }
  system::KernelState* kernel_state() const { return kernel_state_; }
  ui::WindowedAppContext* app_context() const { return app_context_; }
  RegisterFile* register_file() { return &register_file_; }
  CommandProcessor* command_processor() const { return command_processor_.get(); }
  uint32_t interrupt_callback() const { return interrupt_callback_; }
  uint32_t interrupt_callback_data() const { return interrupt_callback_data_; }

  // The display size of the guest's video mode as the register window reports it (each value at
  // most 0xFFF).
  static void QueryDisplaySize(uint32_t* width, uint32_t* height);
  // The swap post effect for a setting text: case-insensitive, '-' read as '_'.
  static CommandProcessor::SwapPostEffect ParseSwapPostEffect(std::string text);

 protected:
  // The back end's command processor, made by Setup.
  virtual std::unique_ptr<CommandProcessor> CreateCommandProcessor() = 0;

  // Lets a back end (and tests) give the memory before Setup runs, for a command processor
  // made without the runtime.
  void set_memory(memory::Memory* memory) { memory_ = memory; }

 private:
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
  RegisterFile register_file_;
  std::unique_ptr<CommandProcessor> command_processor_;
  bool paused_ = false;
};

}  // namespace qov::graphics
