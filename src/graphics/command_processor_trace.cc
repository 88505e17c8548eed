// Trace requests and the trace files the worker writes, the CPU read-back requests and the
// read-back settings.
#include "graphics/command_processor.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/cvar.h"
#include "core/logging.h"
#include "system/base_heap.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xthread.h"

namespace qov::graphics {

// Read-back requests.

bool CommandProcessor::MakeGpuWritesVisibleToCpu(uint32_t guest_address, uint32_t size,
                                                 int64_t timeout_ms) {
  // Without a running worker nobody would answer the request, and the caller would just wait out
  // its time.
  if (size == 0 || !worker_running_.load(std::memory_order_acquire) || memory_ == nullptr) {
    return false;
  }
  const memory::BaseHeap* heap = memory_->HeapForAddress(guest_address);
  if (heap == nullptr || heap->heap_type() != memory::HeapType::kGuestPhysical) {
    return false;
  }
  const uint32_t physical_address = memory_->ToPhysicalAddress(guest_address);
  // The worker reads back directly: waiting for its own answer would block it until the deadline.
  if (worker_thread_ && worker_thread_->IsInThread()) {
    return ReadbackGpuWrittenRange(physical_address, size);
  }

  // caller_mutex is held until return, so one outside request is in flight at a time. The deadline
  // is computed later, so time spent queueing here does not count against timeout_ms.
  std::lock_guard caller_lock(readback_.caller_mutex);
  std::unique_lock lock(readback_.mutex);
  readback_.physical_address = physical_address;
  readback_.size = size;
  // The number ties an answer to its request, so a late answer to an earlier caller that gave up
  // is not taken for this one.
  const uint64_t sequence = ++readback_.sequence;
  readback_.pending.store(true, std::memory_order_release);
  write_ptr_index_event_->Set();

  // A time-out of 0 or less checks once; a huge one is as good as none (2^40 ms, decades).
  auto deadline = std::chrono::steady_clock::now();
  if (timeout_ms > 0) {
    deadline += std::chrono::milliseconds(std::min<int64_t>(timeout_ms, int64_t{1} << 40));
  }
  for (;;) {
    // Tested before the clock, so a finished result is returned even if the deadline has passed.
    // The loop also absorbs spurious wake-ups.
    if (readback_.completed >= sequence) {
      return readback_.result;
    }
    const auto current = std::chrono::steady_clock::now();
    if (current >= deadline) {
      break;
    }
    // Rounded up, because a remainder under 1 ms would otherwise become a wait of 0 and spin. The
    // cap of one day only splits a long wait into several passes.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
    remaining = std::min(remaining, std::chrono::milliseconds(86'400'000));
    readback_.cv.wait_for(lock, remaining);
  }
  // The request is not withdrawn: pending stays set, and the worker may still serve it later.
  QOV_LOG_WARN(kLogGpu, "MakeGpuWritesVisibleToCpu({:08X}, {}) timed out", guest_address, size);
  return false;
}

void CommandProcessor::ServiceReadbackRequest() {
  uint32_t address, size;
  uint64_t sequence;
  {
    std::lock_guard lock(readback_.mutex);
    if (!readback_.pending.load(std::memory_order_acquire)) {
      return;
    }
    address = readback_.physical_address;
    size = readback_.size;
    sequence = readback_.sequence;
  }
  // Runs without the mutex. A waiter has to lock it again to leave wait_for, so holding it here
  // would keep that waiter past its deadline.
  const bool result = ReadbackGpuWrittenRange(address, size);
  {
    std::lock_guard lock(readback_.mutex);
    // A request made meanwhile (after a waiter gave up) stays pending for the next pass.
    if (readback_.sequence == sequence) {
      readback_.pending.store(false, std::memory_order_release);
    }
    // Publishes the number that was served, not the latest. If request 7 arrives while 6 is being
    // read, completed becomes 6 and the caller of 7 goes on waiting.
    readback_.result = result;
    readback_.completed = sequence;
  }
  readback_.cv.notify_all();
}

// Settings.

void CommandProcessor::InitializeReadbackSettings(bool backend_resolve_default,
                                                  bool backend_memexport_value) {
  const std::string resolve = cvars::readback_resolve.get();
  if (resolve == "fast") {
    readback_resolve_mode_ = ReadbackResolveMode::kFast;
  } else if (resolve == "some") {
    readback_resolve_mode_ = ReadbackResolveMode::kSome;
  } else if (resolve == "full") {
    readback_resolve_mode_ = ReadbackResolveMode::kFull;
  } else if (cvar::IsModified("readback_resolve")) {
    // A value set to anything but the three names turns read-back off; the backend's default
    // counts only while the setting is unmodified.
    readback_resolve_mode_ = ReadbackResolveMode::kNone;
  } else {
    readback_resolve_mode_ =
        backend_resolve_default ? ReadbackResolveMode::kFast : ReadbackResolveMode::kNone;
  }
  // The backend's own setting wins only if it was modified; otherwise the common one decides.
  if (backend_memexport_setting_ != nullptr && cvar::IsModified(backend_memexport_setting_)) {
    readback_memexport_ = backend_memexport_value;
  } else {
    readback_memexport_ = cvars::readback_memexport;
  }
}

// Traces.

CommandProcessor::TraceMode CommandProcessor::trace_mode() const {
  return trace_mode_.load(std::memory_order_acquire);
}

void CommandProcessor::RequestFrameTrace(const std::filesystem::path& root_path) {
  std::lock_guard lock(trace_mutex_);
  switch (trace_mode_.load()) {
    case TraceMode::kFrame:
      QOV_LOG_ERROR(kLogGpu, "Frame trace already pending; ignoring.");
      return;
    case TraceMode::kStream:
      QOV_LOG_ERROR(kLogGpu, "Streaming trace; cannot also trace frame.");
      return;
    default:
      // The path is stored before the mode, so a worker that sees kFrame finds the path already
      // there.
      trace_frame_path_ = root_path;
      trace_mode_.store(TraceMode::kFrame, std::memory_order_release);
  }
}

void CommandProcessor::BeginTracing(const std::filesystem::path& root_path) {
  std::lock_guard lock(trace_mutex_);
  switch (trace_mode_.load()) {
    case TraceMode::kFrame:
      QOV_LOG_ERROR(kLogGpu, "Frame trace pending; ignoring streaming request.");
      return;
    case TraceMode::kStream:
      QOV_LOG_ERROR(kLogGpu, "Streaming already active; ignoring request.");
      return;
    default:
      trace_stream_path_ = root_path;
      trace_mode_.store(TraceMode::kStream, std::memory_order_release);
  }
}

void CommandProcessor::StopTracing() {
  // Found out before locking. The worker leaves the locked scope first and then closes the file
  // itself, because CloseTraceFileOnWorker takes trace_mutex_ again.
  const bool on_worker = worker_thread_ && worker_thread_->IsInThread();
  {
    std::lock_guard lock(trace_mutex_);
    if (!trace_file_open_) {
      return;
    }
    trace_mode_.store(TraceMode::kNone, std::memory_order_release);
    if (!on_worker) {
      // The worker may be writing a record: it closes the file itself.
      trace_close_requested_.store(true, std::memory_order_release);
      return;
    }
  }
  CloseTraceFileOnWorker();
}

void CommandProcessor::ServiceTraceCloseRequest() {
  if (trace_close_requested_.load(std::memory_order_acquire)) [[unlikely]] {
    CloseTraceFileOnWorker();
  }
}

// Closes the file and clears both flags under the lock, so StopTracing sees either an open trace
// or a finished one.
void CommandProcessor::CloseTraceFileOnWorker() {
  std::lock_guard lock(trace_mutex_);
  trace_close_requested_.store(false, std::memory_order_release);
  if (trace_writer_.is_open()) {
    trace_writer_.Close();
  }
  trace_file_open_ = false;
}

void CommandProcessor::OpenTraceFile(const std::filesystem::path& folder,
                                     const std::string& file_name) {
  const uint32_t title_id = kernel_state_ ? kernel_state_->title_id() : 0;
  trace_writer_.Open(folder / file_name, title_id);
  {
    std::lock_guard lock(trace_mutex_);
    // Copies the writer's state into a flag under the lock, so that StopTracing can test it
    // without touching the writer, which the worker may be using.
    trace_file_open_ = trace_writer_.is_open();
  }
  if (trace_writer_.is_open()) {
    InitializeTrace();
  }
}

// A frame trace takes two calls: the first finds no open file and opens one, the next flushes and
// closes it, so the file holds what was recorded in between. A stream trace is only flushed here
// and stays open.
void CommandProcessor::FrameTraceStep() {
  ServiceTraceCloseRequest();
  if (trace_writer_.is_open()) {
    trace_writer_.Flush();
    if (trace_mode_.load() == TraceMode::kFrame) {
      {
        std::lock_guard lock(trace_mutex_);
        trace_mode_.store(TraceMode::kNone, std::memory_order_release);
      }
      CloseTraceFileOnWorker();
    }
  } else if (trace_mode_.load() == TraceMode::kFrame) {
    std::filesystem::path folder;
    {
      std::lock_guard lock(trace_mutex_);
      // Copied under the lock, since a requesting thread writes the path under the same lock.
      folder = trace_frame_path_;
    }
    const uint32_t title_id = kernel_state_ ? kernel_state_->title_id() : 0;
    // With title 0x1234ABCD and a swap count of 101 the name is 1234ABCD_100.xtr.
    OpenTraceFile(folder, fmt::format("{:08X}_{}.xtr", title_id, swap_count() - 1));
  }
}

// Writes the whole register file and the gamma state first, so playback starts from the state that
// the recorded commands were issued in. The component counter is at most 2 and fits the byte.
void CommandProcessor::InitializeTrace() {
  auto values = std::make_unique<uint32_t[]>(RegisterFile::kRegisterCount);
  register_file_->CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(
      values.get(), RegisterFile::kRegisterCount));
  trace_writer_.WriteRegisters(0, values.get(), RegisterFile::kRegisterCount, false);
  trace_writer_.WriteGammaRamp(gamma_ramp_256_, gamma_ramp_pwl_,
                               static_cast<uint8_t>(gamma_ramp_rw_component_));
}

void CommandProcessor::BeforeIdleWait() {
  // Done before the worker sleeps, or a stop request would stay unserved for the whole wait.
  ServiceTraceCloseRequest();
  trace_writer_.Flush();
}

}  // namespace qov::graphics
