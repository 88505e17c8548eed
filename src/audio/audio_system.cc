#include "audio/audio_system.h"

#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/audio_driver.h"
#include "audio/audio_frame.h"
#include "audio/frame_probe.h"
#include "audio/log_limiter.h"
#include "audio/worker_fate.h"
#include "audio/xma_decoder.h"
#include "core/byte_stream.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "core/threading.h"
#include "qov/ppc/critical_region.h"
#include "system/function_dispatcher.h"
#include "system/guest_range.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system/xthread.h"

QOV_DECLARE_INT32(audio_maxqframes);

namespace qov::audio {

namespace {

constexpr size_t kWaitCount = AudioSystem::kMaximumClientCount + 1;
constexpr size_t kControlIndex = AudioSystem::kMaximumClientCount;
constexpr uint64_t kWorkerWaitMs = 500;
// Logging on the hot paths is bounded.
constexpr uint32_t kLoggedDispatches = 10;
constexpr uint32_t kTimeoutLogDispatchLimit = 5;

LogLimiter g_submission_log{10, 10000};
// A guest that repeats a bad request every frame must not flood the log.
LogLimiter g_refusal_log{10, 1000};

// The probe of AudioSystem::SubmitFrame.
std::atomic<uint64_t> g_probe_calls{0};
ProbeWindow g_probe_window;

void CountAudioSystemSubmitFrame() {
  g_probe_calls.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = SteadyNowNanoseconds();
  if (std::optional<int64_t> elapsed = g_probe_window.Close(now)) {
    const uint64_t calls = g_probe_calls.exchange(0, std::memory_order_relaxed);
    const double seconds = static_cast<double>(*elapsed) / 1e9;
    QOV_LOG_INFO(kLogApu,
                 "[audio-frame-probe] AudioSystem::SubmitFrame calls={} rate={:.1f}/s "
                 "interval={:.0f}ms",
                 calls, static_cast<double>(calls) / seconds, seconds * 1000.0);
  }
}

// Drivers and slots left to a worker that did not end: kept for the rest of the process.
std::vector<AudioDriver*>& AbandonedDrivers() {
  static auto* drivers = new std::vector<AudioDriver*>();
  return *drivers;
}

struct ClientSlot {
  AudioDriver* driver = nullptr;  // owned; destroyed through the system's DestroyDriver
  uint32_t callback = 0;
  uint32_t callback_arg = 0;
  uint32_t wrapped_callback_arg = 0;
  bool in_use = false;
};

// Takes every count a slot's semaphore holds.
void DrainSemaphore(thread::Semaphore* semaphore) {
  while (thread::Wait(semaphore, false, 0) == thread::WaitResult::kSuccess) {
  }
}

}  // namespace

uint32_t QueuedFramesFromSetting(int32_t setting) {
  const uint32_t value = static_cast<uint32_t>(setting);
  if (value < 5)
    return 4;
  if (value >= 64)
    return 64;
  return value;
}

struct AudioSystem::WorkerState {
  runtime::FunctionDispatcher* dispatcher = nullptr;
  std::atomic<bool> running{false};
  // Guarded by the global critical region.
  std::array<ClientSlot, kMaximumClientCount> clients;
  std::unique_ptr<thread::Semaphore> client_semaphores[kMaximumClientCount];
  std::unique_ptr<thread::Event> control_event;
  // The eight semaphores (slot 0 first), then the control event.
  thread::WaitHandle* wait_list[kWaitCount] = {};
  std::atomic<bool> paused{false};
  thread::Fence pause_fence;
  std::unique_ptr<thread::Event> resume_event;
  // The system, for the worker's start hook; cleared before the system goes.
  std::mutex owner_mutex;
  AudioSystem* owner = nullptr;
  memory::Memory* memory = nullptr;
  // The slot whose guest callback runs now, or -1 (under the global critical region).
  int32_t dispatching = -1;
  // Per slot, the cell of a client unregistered while its callback was in flight (under the
  // region): the worker frees it once that callback has returned, and until then the slot is not
  // handed out to a new client, so the callback never sees another client's argument or slot.
  std::array<uint32_t, kMaximumClientCount> retiring_cells = {};
  // Held by the worker around each guest callback: guest memory stays mapped while an abandoned
  // worker is still inside guest code (memory_access_gate.h).
  std::shared_ptr<memory::MemoryAccessGate> access_gate;
  WorkerFate fate;

  bool complete() const {
    for (const auto& semaphore : client_semaphores) {
      if (!semaphore)
        return false;
    }
    return control_event && resume_event;
  }

  // Parks the worker while the system is paused: tells Pause through the fence, then waits for
  // Resume (or Shutdown, which resumes a parked worker).
  void HandleControl() {
    if (paused.load(std::memory_order_acquire)) {
      pause_fence.Signal();
      thread::Wait(resume_event.get(), false);
    }
  }

  // The callback in flight has returned: a cell its client left behind when it unregistered
  // meanwhile is freed, and the slot may be handed out again.
  void EndDispatch() {
    auto lock = GlobalCriticalRegion::Acquire();
    if (dispatching < 0)
      return;
    const uint32_t cell = std::exchange(retiring_cells[dispatching], 0u);
    dispatching = -1;
    // Under the region: Shutdown decides on abandonment before it takes the region, and the
    // memory goes only after that, so an abandoned worker leaves the cell (and the heap) alone.
    if (cell != 0 && !fate.abandoned())
      memory->SystemHeapFree(cell);
  }

  // The back-off after a wake-up without a signal: 500 ms, cut short by the control event so that
  // Shutdown and Pause need not wait it out.
  void BackOff() {
    if (thread::Wait(control_event.get(), false, kWorkerWaitMs) == thread::WaitResult::kSuccess) {
      HandleControl();
    }
  }
};

AudioSystem::AudioSystem(runtime::FunctionDispatcher* dispatcher)
    : memory_(dispatcher->memory()),
      dispatcher_(dispatcher),
      queued_frames_(QueuedFramesFromSetting(cvars::audio_maxqframes)),
      state_(std::make_shared<WorkerState>()) {
  WorkerState& state = *state_;
  state.dispatcher = dispatcher;
  state.memory = memory_;
  state.owner = this;
  for (size_t i = 0; i < kMaximumClientCount; ++i) {
    state.client_semaphores[i] = thread::Semaphore::Create(0, static_cast<int32_t>(queued_frames_));
    state.wait_list[i] = state.client_semaphores[i].get();
  }
  state.control_event = thread::Event::CreateAutoResetEvent(false);
  state.wait_list[kControlIndex] = state.control_event.get();
  xma_decoder_ = std::make_unique<XmaDecoder>(memory_, dispatcher_);
  state.resume_event = thread::Event::CreateAutoResetEvent(false);
}

AudioSystem::~AudioSystem() {
  if (xma_decoder_)
    xma_decoder_->Shutdown();
  {
    std::lock_guard lock(state_->owner_mutex);
    state_->owner = nullptr;
  }
  worker_thread_.reset();
  xma_decoder_.reset();
  // A slot still in use here was not shut down by the derived class (or belongs to an abandoned
  // worker); its driver cannot be destroyed through this class any more.
}

bool AudioSystem::is_running() const {
  return state_->running.load(std::memory_order_acquire);
}

X_STATUS AudioSystem::Setup(system::KernelState* kernel_state) {
  if (set_up_)
    return X_STATUS_SUCCESS;
  const uint32_t xma_status = xma_decoder_->Setup(kernel_state);
  if (xma_status != 0)
    return xma_status;
  if (!state_->complete()) {
    QOV_LOG_ERROR(kLogApu, "AudioSystem: host wait objects could not be created");
    xma_decoder_->Shutdown();
    return X_STATUS_UNSUCCESSFUL;
  }

  state_->access_gate = memory_->CreateAccessGate();
  state_->running.store(true, std::memory_order_release);
  std::shared_ptr<WorkerState> state = state_;
  auto* thread = new system::XHostThread(kernel_state, kWorkerStackSize, 0, [state] {
    const int result = WorkerThreadMain(state);
    state->fate.EndOrPark();
    return result;
  });
  worker_thread_ = system::object_ref<system::XHostThread>(thread);
  thread->SetName("Audio Worker");
  const X_STATUS status = thread->Create();
  if (XFailed(status)) {
    QOV_LOG_ERROR(kLogApu, "AudioSystem: \"Audio Worker\" could not start (status {:08X})", status);
    state_->running.store(false, std::memory_order_release);
    worker_thread_.reset();
    xma_decoder_->Shutdown();
    return status;
  }
  set_up_ = true;
  return X_STATUS_SUCCESS;
}

void AudioSystem::Shutdown() {
  bool abandoned = false;
  if (set_up_) {
    set_up_ = false;
    thread::DeferTermination defer;
    xma_decoder_->Shutdown();
    WorkerState& state = *state_;
    state.running.store(false, std::memory_order_release);
    state.control_event->Set();
    // A parked worker waits for Resume.
    if (state.paused.exchange(false, std::memory_order_acq_rel))
      state.resume_event->Set();
    if (worker_thread_) {
      // Joined with a bound rather than terminated: the worker may be inside a guest callback
      // that holds the global critical region or a driver's lock, and no thread can be killed
      // safely there.
      if (thread::Thread* host = worker_thread_->thread()) {
        abandoned = thread::Wait(host, false, kWorkerExitWaitMs) != thread::WaitResult::kSuccess;
        // A worker that finished just as the wait ran out is ending: joined, not abandoned.
        if (abandoned && !state.fate.Abandon())
          abandoned = thread::Wait(host, false) != thread::WaitResult::kSuccess;
      }
      worker_thread_.reset();
    }
  }

  std::vector<AudioDriver*> drivers;
  {
    auto lock = GlobalCriticalRegion::Acquire();
    if (abandoned) {
      // The worker may still call into a slot's driver (through a submission) or hand a slot's
      // cell to guest code: all of them stay.
      QOV_LOG_WARN(
          kLogApu,
          "AudioSystem: \"Audio Worker\" did not exit within {} ms; abandoning it with its "
          "clients",
          kWorkerExitWaitMs);
      for (ClientSlot& slot : state_->clients) {
        if (slot.in_use && slot.driver)
          AbandonedDrivers().push_back(slot.driver);
        slot = ClientSlot{};
      }
      return;
    }
    // Every slot in use goes; the semaphores keep their counts (the system is done).
    for (size_t i = 0; i < kMaximumClientCount; ++i) {
      if (state_->clients[i].in_use)
        drivers.push_back(TakeSlotLocked(i, 0));
    }
  }
  // Outside the region: closing a driver may wait for its device.
  DestroyDrivers(drivers);
}

AudioDriver* AudioSystem::TakeSlotLocked(size_t index, uint32_t keep_cell) {
  WorkerState& state = *state_;
  ClientSlot& slot = state.clients[index];
  AudioDriver* driver = slot.driver;
  const uint32_t cell = slot.wrapped_callback_arg;
  if (cell != 0 && cell != keep_cell) {
    if (state.dispatching == static_cast<int32_t>(index)) {
      // The callback in flight still reads it: the worker frees it when the callback returns.
      state.retiring_cells[index] = cell;
    } else {
      memory_->SystemHeapFree(cell);
    }
  }
  slot = ClientSlot{};
  return driver;
}

void AudioSystem::DestroyDrivers(const std::vector<AudioDriver*>& drivers) {
  for (AudioDriver* driver : drivers) {
    if (driver != nullptr)
      DestroyDriver(driver);
  }
}

X_STATUS AudioSystem::RegisterClient(uint32_t callback, uint32_t callback_arg, size_t* out_index) {
  QOV_LOG_DEBUG(kLogApu, "AudioSystem::RegisterClient: callback={:08X} callback_arg={:08X}",
                callback, callback_arg);
  auto lock = GlobalCriticalRegion::Acquire();
  WorkerState& state = *state_;
  size_t index = 0;
  while (index < kMaximumClientCount &&
         (state.clients[index].in_use || state.retiring_cells[index] != 0)) {
    ++index;
  }
  if (index == kMaximumClientCount) {
    QOV_LOG_WARN(kLogApu, "AudioSystem::RegisterClient: all {} client slots are in use",
                 kMaximumClientCount);
    return X_STATUS_NO_MEMORY;
  }
  QOV_LOG_DEBUG(kLogApu, "AudioSystem::RegisterClient: using client index={} queued_frames={}",
                index, queued_frames_);
  thread::Semaphore* semaphore = state.client_semaphores[index].get();
  if (semaphore == nullptr)
    return X_STATUS_UNSUCCESSFUL;

  AudioDriver* driver = nullptr;
  const X_STATUS status = CreateDriver(index, semaphore, &driver);
  if (XFailed(status))
    return status;

  const uint32_t cell = memory_->SystemHeapAlloc(4, 32, 1);
  if (cell == 0) {
    QOV_LOG_ERROR(kLogApu, "AudioSystem::RegisterClient: no guest memory for the argument cell");
    DestroyDriver(driver);
    return X_STATUS_NO_MEMORY;
  }
  PPCStoreU32(memory_->virtual_membase(), cell, callback_arg);

  ClientSlot& slot = state.clients[index];
  slot.driver = driver;
  slot.callback = callback;
  slot.callback_arg = callback_arg;
  slot.wrapped_callback_arg = cell;
  slot.in_use = true;
  // Primed last, once nothing can fail any more: the worker may now call the new client
  // `queued_frames` times before the driver has consumed anything.
  semaphore->Release(static_cast<int32_t>(queued_frames_), nullptr);
  if (out_index != nullptr)
    *out_index = index;
  return X_STATUS_SUCCESS;
}

void AudioSystem::SubmitFrame(size_t index, uint32_t frame_ptr) {
  if (AudioFrameProbeEnabled())
    CountAudioSystemSubmitFrame();
  if (const uint64_t n = g_submission_log.Next()) {
    QOV_LOG_DEBUG(kLogApu, "AudioSystem::SubmitFrame called: index={} samples_ptr={:08X}{}", index,
                  frame_ptr, g_submission_log.Suffix(n));
  }
  auto lock = GlobalCriticalRegion::Acquire();
  if (index >= kMaximumClientCount || !state_->clients[index].in_use) {
    if (const uint64_t n = g_refusal_log.Next()) {
      QOV_LOG_WARN(kLogApu, "AudioSystem::SubmitFrame: no client at index {}; frame ignored{}",
                   index, g_refusal_log.Suffix(n));
    }
    return;
  }
  if (!runtime::IsGuestRangeReadable(memory_, frame_ptr, kAudioFrameSize)) {
    if (const uint64_t n = g_refusal_log.Next()) {
      QOV_LOG_WARN(kLogApu,
                   "AudioSystem::SubmitFrame: frame {:08X} of client {} is not readable guest "
                   "memory; ignored{}",
                   frame_ptr, index, g_refusal_log.Suffix(n));
    }
    // The dispatch that produced it took a count: give it back as for a discarded frame.
    state_->client_semaphores[index]->Release(1, nullptr);
    return;
  }
  if (AudioDriver* driver = state_->clients[index].driver)
    driver->SubmitFrame(frame_ptr);
}

void AudioSystem::UnregisterClient(size_t index) {
  AudioDriver* driver = nullptr;
  {
    auto lock = GlobalCriticalRegion::Acquire();
    if (index >= kMaximumClientCount || !state_->clients[index].in_use) {
      QOV_LOG_WARN(kLogApu, "AudioSystem::UnregisterClient: no client at index {}", index);
      return;
    }
    driver = TakeSlotLocked(index, 0);
    DrainSemaphore(state_->client_semaphores[index].get());
  }
  // Outside the region: a driver whose device stalled may take its bound to close, and the title
  // must not wait for it inside the region every other guest thread needs.
  DestroyDrivers({driver});
}

bool AudioSystem::IsClientRegistered(size_t index) const {
  auto lock = GlobalCriticalRegion::Acquire();
  return index < kMaximumClientCount && state_->clients[index].in_use;
}

AudioDriver* AudioSystem::client_driver(size_t index) const {
  auto lock = GlobalCriticalRegion::Acquire();
  return index < kMaximumClientCount ? state_->clients[index].driver : nullptr;
}

bool AudioSystem::Save(stream::ByteStream* stream) {
  auto lock = GlobalCriticalRegion::Acquire();
  uint32_t count = 0;
  for (const ClientSlot& slot : state_->clients)
    count += slot.in_use ? 1 : 0;
  bool ok = stream->Write(kSaveMagic) && stream->Write(count);
  for (size_t i = 0; ok && i < kMaximumClientCount; ++i) {
    const ClientSlot& slot = state_->clients[i];
    if (!slot.in_use)
      continue;
    ok = stream->Write(static_cast<uint32_t>(i)) && stream->Write(slot.callback) &&
         stream->Write(slot.callback_arg) && stream->Write(slot.wrapped_callback_arg);
  }
  return ok;
}

bool AudioSystem::Restore(stream::ByteStream* stream) {
  uint32_t magic = 0;
  if (!stream->Read(magic) || magic != kSaveMagic) {
    QOV_LOG_ERROR(kLogApu, "AudioSystem::Restore - Invalid magic value!");
    return false;
  }
  uint32_t count = 0;
  if (!stream->Read(count)) {
    QOV_LOG_ERROR(kLogApu, "AudioSystem::Restore - The stream ends before its client count");
    return false;
  }
  std::vector<AudioDriver*> replaced;
  // The drivers of replaced clients go after the region, whatever the outcome.
  struct DestroyReplaced {
    AudioSystem& system;
    std::vector<AudioDriver*>& drivers;
    ~DestroyReplaced() { system.DestroyDrivers(drivers); }
  } destroy_replaced{*this, replaced};
  auto lock = GlobalCriticalRegion::Acquire();
  WorkerState& state = *state_;
  for (uint32_t n = 0; n < count; ++n) {
    uint32_t index = 0;
    ClientSlot restored;
    if (!stream->Read(index) || !stream->Read(restored.callback) ||
        !stream->Read(restored.callback_arg) || !stream->Read(restored.wrapped_callback_arg)) {
      QOV_LOG_ERROR(kLogApu, "AudioSystem::Restore - The stream ends inside client entry {}", n);
      return false;
    }
    if (index >= kMaximumClientCount) {
      QOV_LOG_ERROR(kLogApu, "AudioSystem::Restore - Invalid client index {}", index);
      return false;
    }
    if (state.clients[index].in_use) {
      // Unregistered, except that a cell the restored client names again stays its cell.
      replaced.push_back(TakeSlotLocked(index, restored.wrapped_callback_arg));
      DrainSemaphore(state.client_semaphores[index].get());
    }
    ClientSlot& slot = state.clients[index];
    slot = restored;
    slot.in_use = true;
    thread::Semaphore* semaphore = state.client_semaphores[index].get();
    semaphore->Release(static_cast<int32_t>(queued_frames_), nullptr);
    AudioDriver* driver = nullptr;
    const X_STATUS status = CreateDriver(index, semaphore, &driver);
    if (status >= 0x40000000) {
      QOV_LOG_ERROR(
          kLogApu, "AudioSystem::Restore - Call to CreateDriver failed with status {:08X}", status);
      // A slot without a driver would take submissions it cannot forward: it stays free.
      slot = ClientSlot{};
      DrainSemaphore(semaphore);
      return false;
    }
    slot.driver = driver;
  }
  return true;
}

void AudioSystem::Pause() {
  WorkerState& state = *state_;
  if (state.paused.load(std::memory_order_acquire))
    return;
  state.paused.store(true, std::memory_order_release);
  if (set_up_ && state.running.load(std::memory_order_acquire)) {
    thread::DeferTermination defer;
    state.control_event->Set();
    state.pause_fence.Wait();
  }
  xma_decoder_->Pause();
}

void AudioSystem::Resume() {
  WorkerState& state = *state_;
  if (!state.paused.exchange(false, std::memory_order_acq_rel))
    return;
  state.resume_event->Set();
  xma_decoder_->Resume();
}

int AudioSystem::WorkerThreadMain(std::shared_ptr<WorkerState> shared) {
  WorkerState& state = *shared;
  {
    std::lock_guard lock(state.owner_mutex);
    if (state.owner != nullptr)
      state.owner->OnWorkerThreadStart();
  }
  runtime::ThreadState* thread_state = runtime::ThreadState::Get();
  uint32_t dispatch_count = 0;
  while (state.running.load(std::memory_order_acquire)) {
    const auto [result, index] =
        thread::WaitMultiple(state.wait_list, kWaitCount, false, true, kWorkerWaitMs);
    if (result == thread::WaitResult::kFailed) {
      QOV_LOG_WARN(kLogApu, "AudioWorker: WaitAny failed");
      continue;
    }
    if (result != thread::WaitResult::kSuccess) {
      if (result == thread::WaitResult::kTimeout && dispatch_count < kTimeoutLogDispatchLimit) {
        QOV_LOG_DEBUG(kLogApu, "AudioWorker: WaitAny timed out (no semaphore signals)");
      }
      if (!state.running.load(std::memory_order_acquire))
        break;
      state.BackOff();
      continue;
    }
    if (index == kControlIndex) {
      state.HandleControl();
      continue;
    }

    uint32_t callback = 0;
    uint32_t wrapped_arg = 0;
    {
      auto lock = GlobalCriticalRegion::Acquire();
      callback = state.clients[index].callback;
      wrapped_arg = state.clients[index].wrapped_callback_arg;
      // Marked under the region: an unregistration from here on leaves the cell to this worker.
      if (callback != 0)
        state.dispatching = static_cast<int32_t>(index);
    }
    if (callback == 0) {
      QOV_LOG_DEBUG(kLogApu, "AudioWorker: semaphore signaled for client {} but callback is 0",
                    index);
      continue;
    }
    const bool log_dispatch = dispatch_count < kLoggedDispatches;
    if (log_dispatch) {
      QOV_LOG_DEBUG(kLogApu,
                    "AudioWorker: dispatching callback {:08X} with arg {:08X} for client {}",
                    callback, wrapped_arg, index);
    }
    const uint64_t args[1] = {wrapped_arg};
    // Once guest memory is going, no guest code runs any more.
    if (state.access_gate && !state.access_gate->Enter()) {
      state.EndDispatch();
      break;
    }
    try {
      state.dispatcher->ExecuteWithArgs(thread_state, callback, args, 1);
    } catch (const thread::ThreadExit&) {
      state.EndDispatch();
      if (state.access_gate)
        state.access_gate->Leave();
      throw;
    } catch (const std::exception& e) {
      QOV_LOG_ERROR(kLogApu, "AudioWorker: callback {:08X} of client {} failed: {}", callback,
                    index, e.what());
    }
    state.EndDispatch();
    if (state.access_gate)
      state.access_gate->Leave();
    if (log_dispatch)
      QOV_LOG_DEBUG(kLogApu, "AudioWorker: callback returned for client {}", index);
    ++dispatch_count;
  }
  state.running.store(false, std::memory_order_release);
  return 0;
}

}  // namespace qov::audio
