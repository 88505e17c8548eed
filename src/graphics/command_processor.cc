// The command processor's life cycle and its worker: "GPU Commands", the primary ring and the
// read-index write-back, the queue of calls from other threads, pause and resume, and the saved
// ring state. The packets themselves run in command_processor_packets.cc.
#include "graphics/command_processor.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/graphics_system.h"
#include "graphics/xenos.h"
#include "system/fatal_error.h"
#include "system/kernel_state.h"
#include "system/memory.h"
#include "system/xthread.h"

// Registered in this order at static initialisation; all may change while the game runs.
QOV_DEFINE_BOOL(vsync, true, "Enable vertical sync", "GPU");
QOV_DEFINE_BOOL(clear_memory_page_state, true,
                "Refresh page-valid state from GPU-written memory at frame end. Disable for minor "
                "CPU overhead reduction, but may break memory coherency.",
                "GPU");
QOV_DEFINE_BOOL(occlusion_query_enable, true, "Enable host occlusion query handling", "GPU");
QOV_DEFINE_STRING(readback_resolve, "none",
                  "Controls CPU readback of render-to-texture resolve results.\n"
                  " none: Disable readback (default)\n"
                  " fast: Read previous frame (delayed, copy every frame)\n"
                  " some: Read previous frame (delayed, copy on cache miss)\n"
                  " full: Immediate sync readback (accurate but stalls)",
                  "GPU");
QOV_CVAR_ALLOWED(readback_resolve, "none", "fast", "some", "full");
QOV_DEFINE_BOOL(readback_resolve_half_pixel_offset, false,
                "When draw resolution scaling is active, sample from the center of each scaled "
                "block during resolve readback downscale",
                "GPU");
QOV_DEFINE_BOOL(readback_memexport, true,
                "Enable CPU readback of shader memexport writes for guest memory coherency (can "
                "reduce correctness issues, but may add GPU/CPU sync cost)",
                "GPU");
QOV_DEFINE_BOOL(readback_memexport_fast, true,
                "Use fast double-buffered memexport readback when possible, with automatic "
                "fallback to full synchronous readback",
                "GPU");
QOV_DEFINE_INT32(query_occlusion_fake_sample_count, 1000, "Fake sample count for occlusion queries",
                 "GPU");
QOV_CVAR_RANGE(query_occlusion_fake_sample_count, 1, 100000);
QOV_DEFINE_BOOL(async_shader_compilation, true,
                "Compile shaders and create pipelines asynchronously in background threads. This "
                "reduces stutter but may cause brief visual artifacts while pipelines are being "
                "prepared.",
                "GPU");

namespace qov::graphics {

namespace {

using xenos::InPhysicalView;

// The process-wide progress report of executed batches.
std::atomic<uint64_t> batch_counter{0};
// The steady-clock time at which the next report is due; 0 means that no batch has run yet.
std::atomic<uint64_t> next_report_ns{0};

}  // namespace

// Uses the steady clock, so a change of the system time cannot stretch or shorten the report
// interval.
uint64_t CommandProcessor::SteadyNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// trace_writer_ is built from membase_, and membase_ from memory_, so the class has to declare
// them in that order. The write-index event resets itself after waking one wait, while the stop
// event stays set until Initialize resets it.
CommandProcessor::CommandProcessor(GraphicsSystem* graphics_system,
                                   system::KernelState* kernel_state)
    : memory_(graphics_system->memory()),
      membase_(memory_ ? memory_->physical_membase() : nullptr),
      kernel_state_(kernel_state),
      graphics_system_(graphics_system),
      register_file_(graphics_system->register_file()),
      trace_writer_(membase_),
      write_ptr_index_event_(thread::Event::CreateAutoResetEvent(false)),
      stop_event_(thread::Event::CreateManualResetEvent(false)) {}

CommandProcessor::~CommandProcessor() = default;

// A borrowed pointer: null before Initialize and again after Shutdown, which drops the reference.
system::XHostThread* CommandProcessor::worker_thread() const {
  return worker_thread_.get();
}

bool CommandProcessor::Initialize() {
  FillDefaultGammaRamps();
  stop_requested_.store(false, std::memory_order_release);
  stop_event_->Reset();
  // Set before the thread exists, because the worker's loop tests it at once and would otherwise
  // end straight away.
  worker_running_.store(true, std::memory_order_release);
  auto* thread = new system::XHostThread(kernel_state_, kWorkerStackSize, 0,
                                         [this] { return WorkerThreadMain(); });
  worker_thread_ = system::object_ref<system::XHostThread>(thread);
  thread->SetName("GPU Commands");
  if (XFailed(thread->Create())) {
    QOV_LOG_ERROR(kLogGpu, "Unable to start the GPU command thread");
    worker_thread_.reset();
    return false;
  }
  return true;
}

// Stops the worker and waits for it. The running flag is cleared before Resume and before the
// event is set, so that a worker woken by either one finds it already false.
void CommandProcessor::Shutdown() {
  StopTracing();
  stop_requested_.store(true, std::memory_order_release);
  stop_event_->Set();
  worker_running_.store(false, std::memory_order_release);
  // A worker that Pause suspended would never see the flag.
  Resume();
  write_ptr_index_event_->Set();
  if (worker_thread_) {
    // The wait must finish before the reference is dropped and before the trace file is closed,
    // since the worker uses both this object and that file.
    if (thread::Thread* host = worker_thread_->thread()) {
      thread::Wait(host, false);
    }
    worker_thread_.reset();
  }
  // The worker has ended: a close it was asked for (or any open file) is done here.
  CloseTraceFileOnWorker();
}

void CommandProcessor::ClearCaches() {}

void CommandProcessor::InvalidateGpuMemory() {}

void CommandProcessor::InitializeShaderStorage(const std::filesystem::path&, uint32_t, bool) {}

// Runs on the worker thread before its loop; false there is a fatal error.
bool CommandProcessor::SetupContext() {
  return true;
}

// Runs on the worker thread as its last step, once the loop has ended.
void CommandProcessor::TeardownContext() {}

bool CommandProcessor::ReadbackGpuWrittenRange(uint32_t, uint32_t) {
  return false;
}

// Runs the function at once only on the worker and only with nothing queued; otherwise it would
// overtake calls made earlier. Elsewhere it returns without waiting for the call, so whatever the
// function captures must outlive it unless the caller waits, as Pause does. No event is set: an
// idle worker finds the call when it next polls.
void CommandProcessor::CallInThread(std::function<void()> function) {
  if (!HasQueuedCalls() && worker_thread_ && worker_thread_->IsInThread()) {
    function();
    return;
  }
  std::lock_guard lock(queue_mutex_);
  queued_calls_.push_back(std::move(function));
  // Changed under the same lock as the deque, so the count and the contents agree whenever the
  // mutex is free.
  queued_call_count_.fetch_add(1, std::memory_order_release);
}

// Runs calls in the order they were queued, including those added while it runs.
void CommandProcessor::DrainQueuedCalls() {
  while (HasQueuedCalls()) {
    std::function<void()> call;
    {
      // The lock covers only the removal. Running the call under it would block a call that queues
      // another, and Pause's call would suspend the worker with the mutex held.
      std::lock_guard lock(queue_mutex_);
      if (queued_calls_.empty()) {
        break;
      }
      call = std::move(queued_calls_.front());
      queued_calls_.pop_front();
      queued_call_count_.fetch_sub(1, std::memory_order_release);
    }
    call();
  }
}

uint32_t CommandProcessor::InitializeRingBuffer(uint32_t address, uint32_t size_log2) {
  // The remainder keeps the shift within 32 bits. A size_log2 of 12 gives 1 << 15 = 32768 bytes;
  // 29 wraps to 1 << 0 = 1 byte, which the minimum below turns into 0.
  uint32_t size = 1u << ((size_log2 + 3) % 32);
  QOV_LOG_INFO(kLogCore, "[gpu-ring] primary ring at physical 0x{:08X}, {} bytes", address, size);
  const uint32_t start = address & 0x1FFFFFFF;
  if (!InPhysicalView(start, size)) {
    // Rounded down to whole 4-byte words. A clamped size need not be a power of two, which matters
    // for the wrap in ExecutePrimaryBuffer.
    const uint32_t clamped = (xenos::kPhysicalMemorySize - start) & ~3u;
    QOV_LOG_WARN(kLogGpu,
                 "Primary ring at physical 0x{:08X} of {} bytes runs past the end of physical "
                 "memory; using {} bytes",
                 address, size, clamped);
    size = clamped;
  }
  if (size < 4) {
    QOV_LOG_ERROR(kLogGpu, "Primary ring of {} bytes is too small; no commands will run", size);
    size = 0;
  }
  // A new ring starts at its first word. The address is stored with its top bits, which the trace
  // uses; they are masked off wherever memory is accessed.
  read_index_ = 0;
  primary_buffer_ptr_ = address;
  primary_buffer_size_ = size;
  return size;
}

// An address of 0 turns the write-back off. The block size is stored, saved and returned, but the
// worker does not consult it: it writes the index after each batch.
uint32_t CommandProcessor::EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) {
  read_ptr_writeback_ptr_ = address;
  QOV_LOG_INFO(kLogCore,
               "[gpu-ring] read pointer write-back at physical 0x{:08X} "
               "(block_size_log2={})",
               address, block_size_log2);
  // A log2 of 6 gives 64 >> 2 = 16; 0 and 1 both give 0.
  read_ptr_writeback_block_size_ = (1u << (block_size_log2 % 32)) >> 2;
  return read_ptr_writeback_block_size_;
}

void CommandProcessor::SetRingWriteIndex(uint32_t value) {
  // The index counts 4-byte words. It is stored before the event is set, so a worker that wakes
  // sees the new value.
  write_ptr_index_.exchange(value, std::memory_order_acq_rel);
  write_ptr_index_event_->Set();
}

// Lists the reasons to leave the idle wait other than new commands. Work that the top of the
// worker's loop services has to be tested here too, or an idle worker would not get to it.
bool CommandProcessor::IdleInterrupted() const {
  return !worker_running_.load(std::memory_order_acquire) || HasQueuedCalls() ||
         readback_.pending.load(std::memory_order_acquire) ||
         trace_close_requested_.load(std::memory_order_acquire);
}

int CommandProcessor::WorkerThreadMain() {
  if (!SetupContext()) {
    system::FatalError("Unable to setup command processor internal state");
  }
  while (worker_running_.load(std::memory_order_acquire)) {
    ServiceReadbackRequest();
    DrainQueuedCalls();
    ServiceTraceCloseRequest();

    uint32_t write_index = write_ptr_index_.load(std::memory_order_acquire);
    // Nothing to do: either no index has been handed over yet or the ring is read up to the last
    // one.
    if (write_index == kRingWriteIndexNoWork || write_index == read_index_) {
      BeforeIdleWait();
      for (uint32_t pass = 0;; ++pass) {
        // The first 501 passes (0 to 500) only yield, which keeps the reaction to new commands
        // short. After that each pass sleeps on the event with a timeout, because queued calls and
        // the other interruptions do not set it.
        if (pass > 500) {
          thread::Wait(write_ptr_index_event_.get(), true, 5);
        }
        thread::Yield();
        write_index = write_ptr_index_.load(std::memory_order_acquire);
        if (IdleInterrupted() ||
            (write_index != kRingWriteIndexNoWork && write_index != read_index_)) {
          break;
        }
      }
      AfterIdleWait();
      // Back to the top to service the interruption. An index that arrived at the same time is not
      // lost, as it is loaded again there.
      if (IdleInterrupted()) {
        continue;
      }
    }

    diagnostics::rate_census::BeginGpuBusy();
    ExecutePrimaryBuffer(read_index_, write_index);
    // Advances to the end of the batch even if a packet failed, so a bad batch is skipped and not
    // run again.
    read_index_ = write_index;
    if (const uint32_t writeback_ptr = read_ptr_writeback_ptr_.load(); writeback_ptr != 0) {
      const uint32_t address = writeback_ptr & 0x1FFFFFFF;
      if (InPhysicalView(address, 4)) {
        // Guest threads poll this word while the worker stores it: one whole store (the release
        // also publishes the batch's memory writes to a guest that sees the new index).
        const uint32_t word = __builtin_bswap32(write_index);
        // std::atomic_ref needs an address aligned to the word. The other branch copies the bytes
        // without a promise that a reader sees them as one store.
        if ((address & 3) == 0) {
          std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(membase_ + address))
              .store(word, std::memory_order_release);
        } else {
          std::memcpy(membase_ + address, &word, 4);
        }
      } else {
        QOV_LOG_WARN(kLogGpu,
                     "Read pointer write-back at 0x{:08X} runs past the end of physical "
                     "memory; dropped",
                     read_ptr_writeback_ptr_.load());
      }
    }
    // Comes after the write-back, so that the report reads back the value just stored.
    ReportBatch();
    diagnostics::rate_census::EndGpuBusy();
  }
  TeardownContext();
  return 0;
}

void CommandProcessor::ReportBatch() {
  const uint64_t batches = batch_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t now = SteadyNanoseconds();
  constexpr uint64_t kReportInterval = 5'000'000'000ull;
  uint64_t due = next_report_ns.load(std::memory_order_relaxed);
  // The first batch only starts the interval. If it runs at 10 s, the report is due at 15 s; a
  // batch at 12 s returns below, and one at 15.2 s logs and moves the due time to 20.2 s.
  if (due == 0) {
    next_report_ns.compare_exchange_strong(due, now + kReportInterval);
    return;
  }
  // The exchange succeeds for one caller per interval, so several threads could not log the same
  // report twice. Nothing is logged while no batches run.
  if (now < due || !next_report_ns.compare_exchange_strong(due, now + kReportInterval)) {
    return;
  }
  // Stays 0 in the log when the write-back is off or lies outside physical memory.
  uint32_t writeback = 0;
  const uint32_t writeback_ptr = read_ptr_writeback_ptr_.load();
  const uint32_t address = writeback_ptr & 0x1FFFFFFF;
  if (writeback_ptr != 0 && InPhysicalView(address, 4)) {
    std::memcpy(&writeback, membase_ + address, 4);
    writeback = __builtin_bswap32(writeback);
  }
  QOV_LOG_INFO(kLogCore, "[gpu-ring] batches={} read=0x{:X} write=0x{:X} writeback=0x{:X}", batches,
               read_index_.load(), write_ptr_index_.load(std::memory_order_relaxed), writeback);
}

uint32_t CommandProcessor::ExecutePrimaryBuffer(uint32_t read_index, uint32_t write_index) {
  ServiceTraceCloseRequest();
  // Stream tracing opens its file here, between batches, so a trace begins with a whole batch.
  if (!trace_writer_.is_open() && trace_mode_.load() == TraceMode::kStream) {
    std::filesystem::path folder;
    {
      // The path may be changed by other threads, so it is copied under the lock and the file is
      // opened after the lock is released.
      std::lock_guard lock(trace_mutex_);
      folder = trace_stream_path_;
    }
    const uint32_t title_id = kernel_state_ ? kernel_state_->title_id() : 0;
    OpenTraceFile(folder, fmt::format("{:08X}_stream.xtr", title_id));
  }

  const uint32_t ring_ptr = primary_buffer_ptr_.load();
  const uint32_t ring_size = primary_buffer_size_.load();
  // Offsets the low 29 bits and keeps the top three from the ring's address: 0xA0001000 with read
  // index 4 gives 0xA0001010.
  const uint32_t start_ptr = ((ring_ptr + read_index * 4) & 0x1FFFFFFF) | (ring_ptr & 0xE0000000);
  trace_writer_.WritePrimaryBufferStart(start_ptr, write_index - read_index);

  // A ring that is not set up (size 0) executes nothing; the caller still moves the read index.
  if (ring_size != 0) {
    RingBuffer reader(membase_ + (ring_ptr & 0x1FFFFFFF), ring_size);
    BeginSubmission();
    // Indices wrap at the ring's size: in a 32768-byte ring, index 8200 is byte 32800, so offset
    // 32. The product is taken in 64 bits because a 32-bit overflow would give a wrong remainder
    // for a clamped size that is not a power of two.
    reader.set_read_offset(static_cast<uint32_t>(uint64_t{read_index} * 4 % ring_size));
    reader.set_write_offset(static_cast<uint32_t>(uint64_t{write_index} * 4 % ring_size));
    do {
      // A failed packet ends the batch, but the closing steps below still run, so the trace's
      // start and end records stay paired.
      if (!ExecutePacket(&reader)) {
        QOV_LOG_ERROR(kLogGpu, "**** PRIMARY RINGBUFFER: Failed to execute packet.");
        break;
      }
    } while (reader.read_count() != 0 && SubmissionGoesOn());
  }

  AfterPrimaryBuffer();
  trace_writer_.WritePrimaryBufferEnd();
  return write_index;
}

// Pause and resume.

void CommandProcessor::Pause() {
  // The exchange makes a second pause do nothing; pauses are not counted, so a single Resume
  // undoes them.
  if (paused_.exchange(true)) {
    return;
  }
  // The call refers to this local by reference, which holds because Pause does not return before
  // the signal. The signal must precede the suspension, as a suspended thread could not give it.
  thread::Fence fence;
  CallInThread([&fence] {
    fence.Signal();
    thread::Thread::GetCurrentThread()->Suspend();
  });
  fence.Wait();
}

void CommandProcessor::Resume() {
  if (!paused_.exchange(false) || !worker_thread_) {
    return;
  }
  thread::Thread* host = worker_thread_->thread();
  if (host == nullptr) {
    return;
  }
  // Pause returned once the worker signalled, which is just before it suspends itself: a resume
  // that comes in between would find nothing to resume and leave the worker parked for good.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    uint32_t previous = 0;
    // `previous` is the suspend count before this call. Zero means that the worker had not
    // suspended itself yet, so the loop tries again, for at most five seconds.
    if (!host->Resume(&previous) || previous != 0 || std::chrono::steady_clock::now() > give_up) {
      return;
    }
    // A worker that has ended can no longer be suspended, so there is nothing to wait for.
    if (host->ExitCode().has_value()) {
      return;
    }
    std::this_thread::yield();
  }
}

// Ring state.

bool CommandProcessor::SaveRingState(stream::ByteStream* stream) {
  // Six 32-bit words, 24 bytes in all. Their order is the saved format and has to match the field
  // list in RestoreRingState.
  const uint32_t words[6] = {primary_buffer_ptr_.load(),
                             primary_buffer_size_.load(),
                             read_index_.load(),
                             read_ptr_writeback_block_size_.load(),
                             read_ptr_writeback_ptr_.load(),
                             write_ptr_index_.load()};
  for (uint32_t word : words) {
    stream->Write(word);
  }
  return true;
}

bool CommandProcessor::RestoreRingState(stream::ByteStream* stream) {
  std::atomic<uint32_t>* const fields[6] = {&primary_buffer_ptr_,
                                            &primary_buffer_size_,
                                            &read_index_,
                                            &read_ptr_writeback_block_size_,
                                            &read_ptr_writeback_ptr_,
                                            &write_ptr_index_};
  for (std::atomic<uint32_t>* field : fields) {
    // Starts from the current value, so a Read that leaves the word untouched leaves the field as
    // it was.
    uint32_t word = field->load();
    stream->Read(word);
    field->exchange(word);
  }
  return true;
}

void CommandProcessor::SetDesiredSwapPostEffect(SwapPostEffect swap_post_effect) {
  // Compared with the last requested value, not the applied one, so repeating a request queues
  // nothing even while the first is still waiting.
  if (swap_post_effect_desired_ == swap_post_effect) {
    return;
  }
  swap_post_effect_desired_ = swap_post_effect;
  // The value is captured by copy, so the worker does not read the requester's field. Queued
  // changes apply in order, and the last request wins.
  CallInThread([this, swap_post_effect] { swap_post_effect_actual_ = swap_post_effect; });
}

}  // namespace qov::graphics
