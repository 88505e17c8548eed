#include "audio/xma_decoder.h"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/log_limiter.h"
#include "audio/slot_bitmap.h"
#include "audio/worker_fate.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading.h"
#include "system/memory.h"
#include "system/mmio_handler.h"
#include "system/xthread.h"

QOV_DECLARE_BOOL(ffmpeg_verbose);

namespace qov::audio {

namespace {

uint32_t RegisterIndex(uint32_t address) {
  return (address >> 2) & 0x3FFF;
}

// The names the debug lines use; computed only when such a line is written.
std::optional<std::string> RegisterName(uint32_t r) {
  switch (r) {
    case XmaDecoder::kContextArrayAddress:
      return "ContextArrayAddress";
    case XmaDecoder::kCurrentContextIndex:
      return "CurrentContextIndex";
    case XmaDecoder::kNextContextIndex:
      return "NextContextIndex";
    default:
      break;
  }
  static constexpr struct {
    uint32_t base;
    const char* suffix;
  } kGroups[] = {{0x610, "Unknown610"}, {0x620, "Unknown620"}, {0x650, "Kick"},
                 {0x660, "Unknown660"}, {0x690, "Lock"},       {0x6A0, "Clear"}};
  for (const auto& group : kGroups) {
    if (r >= group.base && r <= group.base + 9) {
      return "Context" + std::to_string(r - group.base) + group.suffix;
    }
  }
  return std::nullopt;
}

uint64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Everything the worker and the register window reach. It is shared by the decoder, the window
// record and callers inside a register access; an abandoned worker keeps it for good.
struct XmaDecoder::Hardware {
  memory::Memory* memory = nullptr;
  std::atomic<bool> running{false};
  // Set once at shutdown: a step in progress stops between frames and leaves guest memory alone.
  std::atomic<bool> stopping{false};
  // Held by the worker around each pass over the contexts, so that guest memory stays mapped
  // while an abandoned worker is still inside a step (memory_access_gate.h).
  std::shared_ptr<memory::MemoryAccessGate> access_gate;
  WorkerFate fate;
  std::atomic<bool> paused{false};
  std::unique_ptr<thread::Event> work_event = thread::Event::CreateAutoResetEvent(false);
  // Set once at shutdown: ends every kick wait.
  std::unique_ptr<thread::Event> stop_event = thread::Event::CreateManualResetEvent(false);
  thread::Fence pause_fence;
  thread::Fence resume_fence;
  std::atomic<uint32_t> registers[kRegisterCount] = {};
  XmaContext contexts[kContextCount];
  // Set by the worker after each step of a kicked context (auto-reset).
  std::unique_ptr<thread::Event> completion_events[kContextCount];
  // Threads waiting in a kick for each context (an auto-reset event wakes one of them).
  std::atomic<uint32_t> kick_waiters[kContextCount] = {};
  SlotBitmap allocation_bitmap;
  std::atomic<uint32_t> context_data_first_ptr{0};
  std::atomic<uint32_t> context_data_last_ptr{0};

  Hardware() {
    for (auto& event : completion_events)
      event = thread::Event::CreateAutoResetEvent(false);
  }

  uint32_t Get(uint32_t r) const { return registers[r].load(std::memory_order_relaxed); }
  void Set(uint32_t r, uint32_t v) { registers[r].store(v, std::memory_order_relaxed); }

  XmaContext* ContextFor(uint32_t guest_ptr) {
    const uint32_t first = context_data_first_ptr.load(std::memory_order_acquire);
    const uint32_t last = context_data_last_ptr.load(std::memory_order_acquire);
    if (first == 0 || guest_ptr < first || guest_ptr > last)
      return nullptr;
    return &contexts[(guest_ptr - first) / kXmaContextRecordSize];
  }

  int WorkerLoop() {
    while (running.load(std::memory_order_acquire)) {
      if (access_gate && !access_gate->Enter())
        break;
      bool any = false;
      for (uint32_t i = 0; i < kContextCount; ++i) {
        if (!running.load(std::memory_order_acquire))
          break;
        if (contexts[i].RunDecodingStep()) {
          // A release that could not wait for this step was finished by it: the slot is free.
          if (contexts[i].TakeDeferredFree())
            allocation_bitmap.Release(i);
          completion_events[i]->Set();
          any = true;
        }
      }
      if (access_gate)
        access_gate->Leave();
      if (paused.load(std::memory_order_acquire)) {
        pause_fence.Signal();
        resume_fence.Wait();
      }
      if (!any)
        thread::Wait(work_event.get(), false);
    }
    return 0;
  }

  // Waits until the step that consumes kick `kick` of `index` has run.
  void WaitForKick(uint32_t index, uint64_t kick) {
    XmaContext& context = contexts[index];
    if (!context.is_allocated())
      return;
    kick_waiters[index].fetch_add(1, std::memory_order_relaxed);
    const uint64_t deadline = NowMs() + kKickWaitMs;
    thread::WaitHandle* handles[2] = {completion_events[index].get(), stop_event.get()};
    bool stepped = false;
    while (!(stepped = context.stepped_kick() >= kick)) {
      if (!running.load(std::memory_order_acquire) || !context.is_allocated())
        break;
      const uint64_t now = NowMs();
      if (now >= deadline) {
        QOV_LOG_WARN(kLogApu, "XMA: context {} was not stepped within {} ms of its kick", index,
                     kKickWaitMs);
        break;
      }
      thread::WaitMultiple(handles, 2, false, false, deadline - now);
    }
    // The event woke one waiter; pass it on to another thread waiting for this context.
    if (kick_waiters[index].fetch_sub(1, std::memory_order_relaxed) > 1 && stepped) {
      completion_events[index]->Set();
    }
  }

  uint32_t ReadRegister(uint32_t address) {
    const uint32_t r = RegisterIndex(address);
    if (r == kCurrentContextIndex) {
      Set(kCurrentContextIndex, Get(kNextContextIndex));
      Set(kNextContextIndex, (Get(kNextContextIndex) + 1) % kContextCount);
    } else if (r != kContextArrayAddress) {
      if (std::optional<std::string> name = RegisterName(r)) {
        QOV_LOG_DEBUG(kLogApu, "XMA: Read from unhandled register ({:04X}, {})", r, *name);
      } else {
        QOV_LOG_DEBUG(kLogApu, "XMA: Read from unknown register ({:04X})", r);
      }
    }
    return __builtin_bswap32(Get(r));
  }

  void WriteRegister(uint32_t address, uint32_t value) {
    const uint32_t r = RegisterIndex(address);
    const uint32_t v = __builtin_bswap32(value);
    Set(r, v);
    if (r >= kContextKick && r <= kContextKick + 9) {
      const uint32_t base = (r - kContextKick) * 32;
      uint64_t kicks[32] = {};
      for (uint32_t bits = v; bits != 0; bits &= bits - 1) {
        const uint32_t i = std::countr_zero(bits);
        kicks[i] = contexts[base + i].MarkKicked();
      }
      work_event->Set();
      for (uint32_t bits = v; bits != 0; bits &= bits - 1) {
        const uint32_t i = std::countr_zero(bits);
        WaitForKick(base + i, kicks[i]);
      }
    } else if (r >= kContextLock && r <= kContextLock + 9) {
      const uint32_t base = (r - kContextLock) * 32;
      for (uint32_t bits = v; bits != 0; bits &= bits - 1) {
        const uint32_t index = base + std::countr_zero(bits);
        // Threads still waiting for the cancelled kick are let go.
        if (contexts[index].ClearKick())
          completion_events[index]->Set();
        // Bounded as a kick is: a step that does not end must not hang the guest's lock.
        contexts[index].WaitUntilIdle(false);
      }
    } else if (r >= kContextClear && r <= kContextClear + 9) {
      const uint32_t base = (r - kContextClear) * 32;
      for (uint32_t bits = v; bits != 0; bits &= bits - 1) {
        contexts[base + std::countr_zero(bits)].Clear();
      }
    } else if (std::optional<std::string> name = RegisterName(r)) {
      QOV_LOG_DEBUG(kLogApu, "XMA: Write to unhandled register ({:04X}, {}): {:08X}", r, *name, v);
    } else {
      QOV_LOG_DEBUG(kLogApu, "XMA: Write to unknown register ({:04X}): {:08X}", r, v);
    }
  }
};

// The window's callback context. One per guest memory, never freed: the device-register handler
// keeps calling into it for as long as the memory lives, decoder or not.
struct WindowLink {
  std::mutex mutex;
  std::shared_ptr<XmaDecoder::Hardware> hardware;

  std::shared_ptr<XmaDecoder::Hardware> Get() {
    std::lock_guard lock(mutex);
    return hardware;
  }

  // The window's callbacks take and give the guest's logical values; the decoder's registers
  // carry guest byte order.
  static uint32_t Read(void*, void* link, uint32_t address) {
    std::shared_ptr<XmaDecoder::Hardware> hardware = static_cast<WindowLink*>(link)->Get();
    if (!hardware)
      return 0;
    return __builtin_bswap32(hardware->ReadRegister(address));
  }
  static void Write(void*, void* link, uint32_t address, uint32_t value) {
    std::shared_ptr<XmaDecoder::Hardware> hardware = static_cast<WindowLink*>(link)->Get();
    if (!hardware)
      return;
    // The access is served inside the fault handler: a termination request must not unwind
    // through its signal frame while a kick or a lock waits.
    thread::DeferTermination defer;
    hardware->WriteRegister(address, __builtin_bswap32(value));
  }
};

namespace {

// Every link ever made, and the hardware of abandoned workers: both stay for the whole process.
struct Keepers {
  std::mutex mutex;
  std::vector<std::unique_ptr<WindowLink>> links;
  std::vector<std::shared_ptr<XmaDecoder::Hardware>> abandoned;
};
Keepers& GetKeepers() {
  static Keepers* keepers = new Keepers();
  return *keepers;
}

// The window's link for `memory`: the one already registered there, or a new registration.
WindowLink* LinkWindow(memory::Memory* memory) {
  runtime::MMIOHandler* handler = memory->mmio_handler();
  if (handler == nullptr)
    return nullptr;
  if (const runtime::MMIORange* range = handler->LookupRange(XmaDecoder::kWindowAddress);
      range != nullptr && range->read == &WindowLink::Read) {
    return static_cast<WindowLink*>(range->callback_context);
  }
  Keepers& keepers = GetKeepers();
  std::lock_guard lock(keepers.mutex);
  keepers.links.push_back(std::make_unique<WindowLink>());
  WindowLink* link = keepers.links.back().get();
  if (!memory->AddVirtualMappedRange(XmaDecoder::kWindowAddress, XmaDecoder::kWindowMask,
                                     XmaDecoder::kWindowSize, link, &WindowLink::Read,
                                     &WindowLink::Write)) {
    return nullptr;
  }
  return link;
}

}  // namespace

XmaDecoder::XmaDecoder(memory::Memory* memory, runtime::FunctionDispatcher* dispatcher,
                       XmaFrameDecoderFactory* factory)
    : memory_(memory),
      dispatcher_(dispatcher),
      factory_(factory),
      hardware_(std::make_shared<Hardware>()) {
  hardware_->memory = memory;
}

XmaDecoder::~XmaDecoder() {
  Shutdown();
}

uint32_t XmaDecoder::Setup(system::KernelState* kernel_state) {
  if (worker_thread_)
    return 0;
  Hardware& hw = *hardware_;
  av_log_set_callback(&XmaDecoder::av_log_callback);

  window_ = LinkWindow(memory_);
  if (window_ != nullptr) {
    std::lock_guard lock(window_->mutex);
    window_->hardware = hardware_;
    QOV_LOG_DEBUG(kLogApu, "XMA: Registered MMIO handlers at 0x7FEA0000-0x7FEAFFFF");
  }

  const uint32_t array = memory_->SystemHeapAlloc(kContextArraySize, 0x100, 2);
  if (array != 0) {
    hw.Set(kContextArrayAddress, memory_->ToPhysicalAddress(array));
    XmaFrameDecoderFactory& factory = factory_ ? *factory_ : DefaultXmaFrameDecoderFactory();
    for (uint32_t i = 0; i < kContextCount; ++i) {
      const uint32_t record = array + i * kXmaContextRecordSize;
      hw.contexts[i].Setup(i, memory_->physical_membase(), record,
                           memory_->PhysicalToHost(memory_->ToPhysicalAddress(record)), factory);
      hw.contexts[i].set_stop_flag(&hw.stopping);
    }
    hw.allocation_bitmap.Resize(kContextCount);
    hw.context_data_last_ptr.store(array + kContextArraySize - 1, std::memory_order_release);
    hw.context_data_first_ptr.store(array, std::memory_order_release);
  } else {
    // Without an array no record exists: nothing can be allocated or kicked.
    QOV_LOG_ERROR(kLogApu, "XMA: Unable to allocate the context array");
  }
  hw.Set(kNextContextIndex, 1);
  hw.access_gate = memory_->CreateAccessGate();
  hw.running.store(true, std::memory_order_release);

  std::shared_ptr<Hardware> shared = hardware_;
  auto* thread = new system::XHostThread(kernel_state, 0x20000, 0, [shared] {
    const int result = shared->WorkerLoop();
    shared->fate.EndOrPark();
    return result;
  });
  worker_thread_ = system::object_ref<system::XHostThread>(thread);
  thread->SetName("XMA Decoder");
  if (XFailed(thread->Create())) {
    QOV_LOG_ERROR(kLogApu, "XMA: Unable to start the decoder thread");
  }
  return 0;
}

void XmaDecoder::Shutdown() {
  if (!worker_thread_)
    return;
  thread::DeferTermination defer;
  Hardware& hw = *hardware_;
  // From here on the window reads 0 and ignores stores; accesses already inside keep the
  // hardware alive until they return.
  if (window_ != nullptr) {
    std::lock_guard lock(window_->mutex);
    window_->hardware.reset();
  }
  hw.stopping.store(true, std::memory_order_release);
  hw.running.store(false, std::memory_order_release);
  hw.stop_event->Set();
  hw.work_event->Set();
  if (hw.paused.exchange(false))
    hw.resume_fence.Signal();

  bool joined = true;
  if (thread::Thread* host = worker_thread_->thread()) {
    joined = thread::Wait(host, false, kShutdownWaitMs) == thread::WaitResult::kSuccess;
    // A worker that finished just as the wait ran out is ending: it is joined, not abandoned.
    if (!joined && !hw.fate.Abandon())
      joined = thread::Wait(host, false) == thread::WaitResult::kSuccess;
  }
  worker_thread_.reset();
  if (!joined) {
    QOV_LOG_WARN(kLogApu, "XMA: Worker thread did not exit within 2s, abandoning");
    // The worker may still be inside a step: its contexts, their records and the events stay.
    Keepers& keepers = GetKeepers();
    std::lock_guard lock(keepers.mutex);
    keepers.abandoned.push_back(std::move(hardware_));
    hardware_ = nullptr;
    return;
  }
  const uint32_t array = hw.context_data_first_ptr.exchange(0);
  hw.context_data_last_ptr.store(0);
  // A register access still inside (a clear) must not write into the freed array.
  for (XmaContext& context : hw.contexts)
    context.Detach();
  if (array != 0)
    memory_->SystemHeapFree(array);
}

uint32_t XmaDecoder::AllocateContext() {
  if (!hardware_)
    return 0;
  Hardware& hw = *hardware_;
  const uint32_t first = hw.context_data_first_ptr.load(std::memory_order_acquire);
  if (first == 0)
    return 0;
  const int32_t index = hw.allocation_bitmap.Acquire();
  if (index < 0)
    return 0;
  hw.contexts[index].set_allocated(true);
  return first + static_cast<uint32_t>(index) * kXmaContextRecordSize;
}

void XmaDecoder::ReleaseContext(uint32_t guest_ptr) {
  if (!hardware_)
    return;
  XmaContext* context = hardware_->ContextFor(guest_ptr);
  if (context == nullptr) {
    QOV_LOG_WARN(kLogApu, "XMA: ReleaseContext of {:08X}, which is no context record", guest_ptr);
    return;
  }
  // A release left to a running step frees the slot when that step ends (WorkerLoop).
  if (context->Free())
    hardware_->allocation_bitmap.Release(context->id());
}

bool XmaDecoder::WaitForContext(uint32_t guest_ptr, bool poll) {
  if (!hardware_)
    return false;
  XmaContext* context = hardware_->ContextFor(guest_ptr);
  if (context == nullptr)
    return false;
  thread::DeferTermination defer;
  return context->WaitUntilIdle(poll);
}

uint32_t XmaDecoder::ReadRegister(uint32_t address) {
  return hardware_ ? hardware_->ReadRegister(address) : 0;
}

void XmaDecoder::WriteRegister(uint32_t address, uint32_t value) {
  if (hardware_)
    hardware_->WriteRegister(address, value);
  if (register_write_hook_) [[unlikely]]
    register_write_hook_(address, value);
}

XmaContext* XmaDecoder::FindContext(uint32_t guest_ptr) {
  return hardware_ ? hardware_->ContextFor(guest_ptr) : nullptr;
}

XmaDecoder::ContextAt XmaDecoder::AllocatedContextAt(uint32_t address) {
  ContextAt found;
  const uint32_t first = context_data_first_ptr();
  if (first == 0) {
    found.refusal = "audio is disabled";
    return found;
  }
  constexpr uint32_t kNoPhysicalAddress = 0xFFFFFFFF;
  const uint32_t physical = memory_->ToPhysicalAddress(address);
  const uint32_t array = memory_->ToPhysicalAddress(first);
  if (physical == kNoPhysicalAddress || physical < array || physical - array >= kContextArraySize) {
    found.refusal = "outside the context array";
    return found;
  }
  const uint32_t offset = physical - array;
  if (offset % kXmaContextRecordSize != 0) {
    found.refusal = "not the start of a record";
    return found;
  }
  XmaContext* context = this->context(offset / kXmaContextRecordSize);
  if (context == nullptr || !context->is_allocated()) {
    found.refusal = "not allocated";
    return found;
  }
  found.context = context;
  found.index = offset / kXmaContextRecordSize;
  found.guest_ptr = first + offset;
  return found;
}

void XmaDecoder::Pause() {
  if (!hardware_ || !hardware_->running.load(std::memory_order_acquire))
    return;
  Hardware& hw = *hardware_;
  if (hw.paused.exchange(true))
    return;
  hw.work_event->Set();
  hw.pause_fence.Wait();
}

void XmaDecoder::Resume() {
  if (!hardware_)
    return;
  if (hardware_->paused.exchange(false))
    hardware_->resume_fence.Signal();
}

uint32_t XmaDecoder::context_data_first_ptr() const {
  return hardware_ ? hardware_->context_data_first_ptr.load(std::memory_order_acquire) : 0;
}

uint32_t XmaDecoder::context_data_last_ptr() const {
  return hardware_ ? hardware_->context_data_last_ptr.load(std::memory_order_acquire) : 0;
}

XmaContext* XmaDecoder::context(uint32_t index) {
  return hardware_ && index < kContextCount ? &hardware_->contexts[index] : nullptr;
}

bool XmaDecoder::is_running() const {
  return hardware_ && hardware_->running.load(std::memory_order_acquire);
}

void XmaDecoder::av_log_callback(void* avcl, int level, const char* format, va_list arguments) {
  if (level >= 25 && !cvars::ffmpeg_verbose)
    return;
  char text[1024];
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  if (length < 0)
    return;
  size_t end = std::min<size_t>(static_cast<size_t>(length), sizeof(text) - 1);
  // The library writes some lines in pieces: a piece without a line break is kept and the line
  // goes out with its last piece (the logger adds its own line break).
  thread_local std::string pending;
  if (end == 0 || text[end - 1] != '\n') {
    if (pending.size() < sizeof(text))
      pending.append(text, end);
    return;
  }
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  std::string joined;
  if (!pending.empty()) {
    joined = std::move(pending) + std::string(text, end);
    pending.clear();
  }
  const std::string_view message = joined.empty() ? std::string_view(text, end) : joined;
  // The library complains per frame about every frame it refuses: bounded.
  static LogLimiter complaints{32, 1000};
  uint64_t n = 0;
  if (level <= AV_LOG_WARNING && (n = complaints.Next()) == 0)
    return;
  switch (level) {
    case AV_LOG_ERROR:
      QOV_LOG_ERROR(kLogApu, "ffmpeg: {}{}", message, complaints.Suffix(n));
      break;
    case AV_LOG_WARNING:
      QOV_LOG_WARN(kLogApu, "ffmpeg: {}{}", message, complaints.Suffix(n));
      break;
    case AV_LOG_INFO:
      QOV_LOG_INFO(kLogApu, "ffmpeg: {}", message);
      break;
    default:
      QOV_LOG_DEBUG(kLogApu, "ffmpeg: {}", message);
      break;
  }
}

}  // namespace qov::audio
