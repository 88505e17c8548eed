#include "graphics/graphics_system.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/cvar.h"
#include "core/filesystem.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/register_names.h"
#include "system/function_dispatcher.h"
#include "system/memory.h"
#include "system/xthread.h"

// Registered in this order at static initialisation.
QOV_DEFINE_STRING(trace_gpu_prefix, "", "GPU trace file prefix", "GPU");
QOV_DEFINE_BOOL(trace_gpu_stream, false, "Enable GPU trace streaming", "GPU");
QOV_DEFINE_STRING(swap_post_effect, "none", "Swap post effect: none, fxaa, fxaa_extreme", "GPU");
QOV_CVAR_ALLOWED(swap_post_effect, "none", "fxaa", "fxaa_extreme");
QOV_CVAR_LIFECYCLE(swap_post_effect, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(store_shaders, true, "Persist Vulkan shader and pipeline storage", "GPU");
QOV_CVAR_LIFECYCLE(store_shaders, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::graphics {

GraphicsSystem::GraphicsSystem() = default;

GraphicsSystem::~GraphicsSystem() {
  command_processor_.reset();
}

CommandProcessor::SwapPostEffect GraphicsSystem::ParseSwapPostEffect(std::string text) {
  for (char& c : text) {
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (text == "fxaa_extreme" || text == "extreme") {
    return CommandProcessor::SwapPostEffect::kFxaaExtreme;
  }
  if (text == "fxaa") {
    return CommandProcessor::SwapPostEffect::kFxaa;
  }
  return CommandProcessor::SwapPostEffect::kNone;
}

X_STATUS GraphicsSystem::Setup(runtime::FunctionDispatcher* function_dispatcher,
                               system::KernelState* kernel_state,
                               ui::WindowedAppContext* app_context, bool with_presentation) {
  (void)with_presentation;
  memory_ = function_dispatcher->memory();
  function_dispatcher_ = function_dispatcher;
  kernel_state_ = kernel_state;
  app_context_ = app_context;

  command_processor_ = CreateCommandProcessor();
  if (!command_processor_ || !command_processor_->Initialize()) {
    QOV_LOG_ERROR(kLogGpu, "Unable to initialize command processor");
    return 0xC0000001;
  }
  command_processor_->SetDesiredSwapPostEffect(ParseSwapPostEffect(cvars::swap_post_effect.get()));

  // The result is not checked: without the window the guest's register accesses fault as any
  // access to unmapped memory does.
  memory_->AddVirtualMappedRange(kRegisterWindowBase, 0xFFFF0000, 0xFFFF, this, &ReadRegisterThunk,
                                 &WriteRegisterThunk);

  if (cvars::trace_gpu_stream) {
    BeginTracing();
  }
  return 0;
}

void GraphicsSystem::Shutdown() {
  if (command_processor_) {
    command_processor_->StopTracing();
    command_processor_->Shutdown();
    command_processor_.reset();
  }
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
  const uint64_t args[] = {source, interrupt_callback_data_.load()};
  function_dispatcher_->ExecuteInterrupt(thread->thread_state(), callback, args, 2);
}

void GraphicsSystem::QueryDisplaySize(uint32_t* width, uint32_t* height) {
  // The default video mode until the kernel's video mode query is linked in.
  *width = 1280;
  *height = 720;
}

uint32_t GraphicsSystem::ReadRegisterThunk(void*, void* context, uint32_t address) {
  return static_cast<GraphicsSystem*>(context)->ReadRegister(address);
}

void GraphicsSystem::WriteRegisterThunk(void*, void* context, uint32_t address, uint32_t value) {
  static_cast<GraphicsSystem*>(context)->WriteRegister(address, value);
}

uint32_t GraphicsSystem::ReadRegister(uint32_t address) {
  const uint32_t index = (address >> 2) & 0x3FFF;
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
    case reg::D1GRPH_PRIMARY_SURFACE_ADDRESS:
      break;
    default:
      QOV_LOG_WARN(kLogGpu, "Unknown GPU register {:04X} write: {:08X}", index, value);
      break;
  }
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
  return command_processor_ ? command_processor_->SaveRingState(stream) : true;
}

bool GraphicsSystem::Restore(stream::ByteStream* stream) {
  uint32_t callback = interrupt_callback_.load();
  uint32_t data = interrupt_callback_data_.load();
  stream->Read(callback);
  stream->Read(data);
  interrupt_callback_.store(callback);
  interrupt_callback_data_.store(data);
  return command_processor_ ? command_processor_->RestoreRingState(stream) : true;
}

}  // namespace qov::graphics
