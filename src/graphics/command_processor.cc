#include "graphics/command_processor.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/byte_order.h"
#include "core/cvar.h"
#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/flags.h"
#include "graphics/graphics_system.h"
#include "graphics/pm4_packet.h"
#include "graphics/register_names.h"
#include "graphics/shader.h"
#include "graphics/xenos.h"
#include "system/base_heap.h"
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

// Type-3 opcodes that only the interpreter names.
constexpr uint32_t PM4_VIZ_QUERY = 0x23;
constexpr uint32_t PM4_WAIT_FOR_IDLE = 0x26;
constexpr uint32_t PM4_MEM_WRITE = 0x3D;
constexpr uint32_t PM4_REG_TO_MEM = 0x3E;
constexpr uint32_t PM4_EVENT_WRITE_ZPD = 0x5B;
constexpr uint32_t PM4_CONTEXT_UPDATE = 0x5E;

uint32_t GpuSwap(uint32_t value, uint32_t endian_mode) {
  switch (endian_mode & 3) {
    case 1:  // 8-in-16
      return ((value << 8) & 0xFF00FF00u) | ((value >> 8) & 0x00FF00FFu);
    case 2:  // 8-in-32
      return __builtin_bswap32(value);
    case 3:  // 16-in-32
      return (value << 16) | (value >> 16);
    default:
      return value;
  }
}

bool CompareWaitValue(uint32_t function, uint32_t value, uint32_t reference) {
  switch (function & 7) {
    case 0:
      return false;
    case 1:
      return value < reference;
    case 2:
      return value <= reference;
    case 3:
      return value == reference;
    case 4:
      return value != reference;
    case 5:
      return value >= reference;
    case 6:
      return value > reference;
    default:
      return true;
  }
}

// Bulk type-0 register writes, unless the environment says "0"; decided once per process.
bool Type0BulkEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("BRENMOOR_TYPE0_BULK");
    return value == nullptr || std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

uint64_t SteadyNanoseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The process-wide progress report of executed batches.
std::atomic<uint64_t> batch_counter{0};
std::atomic<uint64_t> next_report_ns{0};

// Words a fixed-size handler reads whatever the packet's count says (0: it reads the count).
uint32_t FixedHandlerWords(uint32_t opcode) {
  switch (opcode) {
    case PM4_REG_RMW:
      return 3;
    case PM4_LOAD_ALU_CONSTANT:
      return 3;
    case PM4_INDIRECT_BUFFER:
    case PM4_INDIRECT_BUFFER_PFD:
    case PM4_TYPE3_0x50:
    case PM4_TYPE3_0x51:
    case PM4_REG_TO_MEM:
    case PM4_EVENT_WRITE_EXT:
      return 2;
    case PM4_WAIT_REG_MEM:
      return 5;
    case PM4_COND_WRITE:
      return 6;
    case PM4_EVENT_WRITE_SHD:
      return 3;
    case PM4_WAIT_FOR_IDLE:
    case PM4_INVALIDATE_STATE:
    case PM4_INTERRUPT:
    case PM4_CONTEXT_UPDATE:
    case PM4_SET_BIN_MASK_LO:
    case PM4_SET_BIN_MASK_HI:
    case PM4_SET_BIN_SELECT_LO:
    case PM4_SET_BIN_SELECT_HI:
      return 1;
    case PM4_QOV_SWAP:
      return 4;
    case PM4_IM_LOAD:
    case PM4_IM_LOAD_IMMEDIATE:
      return 2;
    case PM4_VIZ_QUERY:
    case PM4_EVENT_WRITE_ZPD:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

CommandProcessor::CommandProcessor(GraphicsSystem* graphics_system,
                                   system::KernelState* kernel_state)
    : memory_(graphics_system->memory()),
      membase_(memory_ ? memory_->physical_membase() : nullptr),
      kernel_state_(kernel_state),
      graphics_system_(graphics_system),
      register_file_(graphics_system->register_file()),
      trace_writer_(membase_),
      write_ptr_index_event_(thread::Event::CreateAutoResetEvent(false)) {}

CommandProcessor::~CommandProcessor() = default;

system::XHostThread* CommandProcessor::worker_thread() const {
  return worker_thread_.get();
}

bool CommandProcessor::Initialize() {
  FillDefaultGammaRamps();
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

void CommandProcessor::Shutdown() {
  StopTracing();
  worker_running_.store(false, std::memory_order_release);
  // A worker that Pause suspended would never see the flag.
  Resume();
  write_ptr_index_event_->Set();
  if (worker_thread_) {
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

bool CommandProcessor::SetupContext() {
  return true;
}

void CommandProcessor::TeardownContext() {}

bool CommandProcessor::ReadbackGpuWrittenRange(uint32_t, uint32_t) {
  return false;
}

void CommandProcessor::CallInThread(std::function<void()> function) {
  if (!HasQueuedCalls() && worker_thread_ && worker_thread_->IsInThread()) {
    function();
    return;
  }
  std::lock_guard lock(queue_mutex_);
  queued_calls_.push_back(std::move(function));
  queued_call_count_.fetch_add(1, std::memory_order_release);
}

void CommandProcessor::DrainQueuedCalls() {
  while (HasQueuedCalls()) {
    std::function<void()> call;
    {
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
  uint32_t size = 1u << ((size_log2 + 3) % 32);
  QOV_LOG_INFO(kLogCore, "[gpu-ring] primary ring at physical 0x{:08X}, {} bytes", address, size);
  const uint32_t start = address & 0x1FFFFFFF;
  if (!InPhysicalView(start, size)) {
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
  read_index_ = 0;
  primary_buffer_ptr_ = address;
  primary_buffer_size_ = size;
  return size;
}

uint32_t CommandProcessor::EnableReadPointerWriteBack(uint32_t address, uint32_t block_size_log2) {
  read_ptr_writeback_ptr_ = address;
  QOV_LOG_INFO(kLogCore,
               "[gpu-ring] read pointer write-back at physical 0x{:08X} "
               "(block_size_log2={})",
               address, block_size_log2);
  read_ptr_writeback_block_size_ = (1u << (block_size_log2 % 32)) >> 2;
  return read_ptr_writeback_block_size_;
}

void CommandProcessor::SetRingWriteIndex(uint32_t value) {
  write_ptr_index_.exchange(value, std::memory_order_acq_rel);
  write_ptr_index_event_->Set();
}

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
    if (write_index == kRingWriteIndexNoWork || write_index == read_index_) {
      BeforeIdleWait();
      for (uint32_t pass = 0;; ++pass) {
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
      if (IdleInterrupted()) {
        continue;
      }
    }

    diagnostics::rate_census::BeginGpuBusy();
    ExecutePrimaryBuffer(read_index_, write_index);
    read_index_ = write_index;
    if (const uint32_t writeback_ptr = read_ptr_writeback_ptr_.load(); writeback_ptr != 0) {
      const uint32_t address = writeback_ptr & 0x1FFFFFFF;
      if (InPhysicalView(address, 4)) {
        // Guest threads poll this word while the worker stores it: one whole store (the release
        // also publishes the batch's memory writes to a guest that sees the new index).
        const uint32_t word = __builtin_bswap32(write_index);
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
  if (due == 0) {
    next_report_ns.compare_exchange_strong(due, now + kReportInterval);
    return;
  }
  if (now < due || !next_report_ns.compare_exchange_strong(due, now + kReportInterval)) {
    return;
  }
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
  if (!trace_writer_.is_open() && trace_mode_.load() == TraceMode::kStream) {
    std::filesystem::path folder;
    {
      std::lock_guard lock(trace_mutex_);
      folder = trace_stream_path_;
    }
    const uint32_t title_id = kernel_state_ ? kernel_state_->title_id() : 0;
    OpenTraceFile(folder, fmt::format("{:08X}_stream.xtr", title_id));
  }

  const uint32_t ring_ptr = primary_buffer_ptr_.load();
  const uint32_t ring_size = primary_buffer_size_.load();
  const uint32_t start_ptr = ((ring_ptr + read_index * 4) & 0x1FFFFFFF) | (ring_ptr & 0xE0000000);
  trace_writer_.WritePrimaryBufferStart(start_ptr, write_index - read_index);

  // A ring that is not set up (size 0) executes nothing; the caller still moves the read index.
  if (ring_size != 0) {
    RingBuffer reader(membase_ + (ring_ptr & 0x1FFFFFFF), ring_size);
    reader.set_read_offset(static_cast<uint32_t>(uint64_t{read_index} * 4 % ring_size));
    reader.set_write_offset(static_cast<uint32_t>(uint64_t{write_index} * 4 % ring_size));
    do {
      if (!ExecutePacket(&reader)) {
        QOV_LOG_ERROR(kLogGpu, "**** PRIMARY RINGBUFFER: Failed to execute packet.");
        break;
      }
    } while (reader.read_count() != 0);
  }

  AfterPrimaryBuffer();
  trace_writer_.WritePrimaryBufferEnd();
  return write_index;
}

void CommandProcessor::ExecuteIndirectBuffer(uint32_t ptr, uint32_t count) {
  trace_writer_.WriteIndirectBufferStart(ptr, count * 4);
  if (count != 0) {
    RingBuffer reader(membase_ + (ptr & 0x1FFFFFFF), count * 4);
    ++indirect_buffer_depth_;
    do {
      if (!ExecutePacket(&reader)) {
        QOV_LOG_ERROR(kLogGpu, "**** INDIRECT RINGBUFFER: Failed to execute packet.");
        break;
      }
    } while (reader.read_offset() != 0);
    --indirect_buffer_depth_;
  }
  trace_writer_.WriteIndirectBufferEnd();
}

void CommandProcessor::ExecutePacket(uint32_t ptr, uint32_t count) {
  const uint32_t address = ptr & 0x1FFFFFFF;
  if (count == 0 || membase_ == nullptr) {
    return;
  }
  if (!InPhysicalView(address, uint64_t{count} * 4)) {
    QOV_LOG_ERROR(kLogGpu,
                  "ExecutePacket: range 0x{:08X} of {} words runs past the end of "
                  "physical memory",
                  ptr, count);
    return;
  }
  RingBuffer reader(membase_ + address, count * 4);
  do {
    if (!ExecutePacket(&reader)) {
      QOV_LOG_ERROR(kLogGpu, "**** ExecutePacket: Failed to execute packet.");
      break;
    }
  } while (reader.read_offset() != 0);
}

void CommandProcessor::TracePacketStart(const RingBuffer& reader, uint32_t packet_offset,
                                        uint32_t dword_count) {
  if (!trace_writer_.is_open()) {
    return;
  }
  RingBuffer view = reader;
  view.set_read_offset(packet_offset);
  trace_writer_.WritePacketStart(PhysicalAddressOf(reader.buffer() + packet_offset),
                                 view.BeginRead(dword_count * 4));
}

bool CommandProcessor::ExecutePacket(RingBuffer* reader) {
  const uint32_t packet_offset = reader->read_offset();
  const uint32_t packet = reader->ReadBE32();
  if (packet == 0xCDCDCDCD) {
    QOV_LOG_WARN(kLogGpu, "GPU packet is CDCDCDCD - probably read uninitialized memory!");
  }
  if (packet == 0) {
    TracePacketStart(*reader, packet_offset, 1);
    trace_writer_.WritePacketEnd();
    return true;
  }
  switch (packet >> 30) {
    case 0:
      return ExecutePacketType0(reader, packet_offset, packet);
    case 1: {
      if (reader->read_count() < 8) {
        QOV_LOG_ERROR(kLogGpu,
                      "ExecutePacketType1 overflow (read count {:08X}, packet count {:08X})",
                      reader->read_count(), 8);
        return false;
      }
      TracePacketStart(*reader, packet_offset, 3);
      const uint32_t value0 = reader->ReadBE32();
      const uint32_t value1 = reader->ReadBE32();
      WriteRegister(packet & 0x7FF, value0);
      WriteRegister((packet >> 11) & 0x7FF, value1);
      trace_writer_.WritePacketEnd();
      return true;
    }
    case 2:
      TracePacketStart(*reader, packet_offset, 1);
      trace_writer_.WritePacketEnd();
      return true;
    default:
      return ExecutePacketType3(reader, packet_offset, packet);
  }
}

bool CommandProcessor::ExecutePacketType0(RingBuffer* reader, uint32_t packet_offset,
                                          uint32_t packet) {
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  if (reader->read_count() < count * 4) {
    QOV_LOG_ERROR(kLogGpu, "ExecutePacketType0 overflow (read count {:08X}, packet count {:08X})",
                  reader->read_count(), count * 4);
    return false;
  }
  TracePacketStart(*reader, packet_offset, count + 1);
  const uint32_t base_index = packet & 0x7FFF;
  const bool write_one_reg = (packet >> 15) & 1;
  if (write_one_reg || !Type0BulkEnabled()) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t value = reader->ReadBE32();
      WriteRegister(write_one_reg ? base_index : base_index + i, value);
    }
  } else {
    WriteRegistersFromRing(reader, base_index, count);
  }
  trace_writer_.WritePacketEnd();
  return true;
}

bool CommandProcessor::ExecutePacketType3(RingBuffer* reader, uint32_t packet_offset,
                                          uint32_t packet) {
  const uint32_t opcode = (packet >> 8) & 0x7F;
  const uint32_t count = ((packet >> 16) & 0x3FFF) + 1;
  // A handler that reads a fixed number of words may read beyond a shorter packet, so those words
  // must be there too: a read past the reader's end would run on into unrelated words (or, in an
  // indirect buffer, round and round it).
  const uint32_t needed = std::max(count, FixedHandlerWords(opcode));
  if (reader->read_count() < needed * 4) {
    QOV_LOG_ERROR(kLogGpu, "ExecutePacketType3 overflow (read count {:08X}, packet count {:08X})",
                  reader->read_count(), needed * 4);
    return false;
  }
  TracePacketStart(*reader, packet_offset, opcode == PM4_INDIRECT_BUFFER ? 2 : count + 1);

  if ((packet & 1) && !((bin_select_ & bin_mask_) != 0 && opcode != PM4_QOV_SWAP)) {
    reader->AdvanceRead(count * 4);
    trace_writer_.WritePacketEnd();
    return true;
  }

  bool result = true;
  switch (opcode) {
    case PM4_NOP:
    case PM4_INVALIDATE_STATE:
      reader->AdvanceRead((opcode == PM4_NOP ? count : 1) * 4);
      break;
    case PM4_REG_RMW: {
      const uint32_t info = reader->ReadBE32();
      uint32_t and_mask = reader->ReadBE32();
      uint32_t or_mask = reader->ReadBE32();
      const uint32_t index = info & 0x1FFF;
      if (info & 0x80000000u) {
        and_mask = register_file_->Get(and_mask & 0x1FFF);
      }
      if (info & 0x40000000u) {
        or_mask = register_file_->Get(or_mask & 0x1FFF);
      }
      WriteRegister(index, (register_file_->Get(index) & and_mask) | or_mask);
      break;
    }
    case 0x26: {  // PM4_WAIT_FOR_IDLE
      const uint32_t word = reader->ReadBE32();
      QOV_LOG_INFO(kLogGpu, "GPU wait for idle = {:08X}", word);
      break;
    }
    case PM4_SET_CONSTANT: {
      const uint32_t word = reader->ReadBE32();
      const uint32_t index = word & 0x7FF;
      static constexpr uint32_t kBases[] = {0x4000, 0x4800, 0x4900, 0x4908, 0x2000};
      const uint32_t kind = (word >> 16) & 0xFF;
      if (kind < 5) {
        WriteRegistersFromRing(reader, kBases[kind] + index, count - 1);
      } else {
        reader->AdvanceRead((count - 1) * 4);
      }
      break;
    }
    case PM4_LOAD_ALU_CONSTANT: {
      const uint32_t address_word = reader->ReadBE32();
      const uint32_t kind_index = reader->ReadBE32();
      const uint32_t size_word = reader->ReadBE32();
      const uint32_t kind = (kind_index >> 16) & 0xFF;
      if (kind > 4) {
        break;
      }
      static constexpr uint32_t kBases[] = {0x4000, 0x4800, 0x4900, 0x4908, 0x2000};
      const uint32_t index = kBases[kind] + (kind_index & 0x7FF);
      const uint32_t address = address_word & 0x1FFFFFFF;
      const uint32_t size = size_word & 0xFFF;
      if (!InPhysicalView(address, uint64_t{size} * 4)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_LOAD_ALU_CONSTANT: {} words at 0x{:08X} run past the end of "
                      "physical memory",
                      size, address);
        result = false;
        break;
      }
      trace_writer_.WriteMemoryRead(address, size * 4);
      WriteRegistersFromMemory(index, reinterpret_cast<const uint32_t*>(membase_ + address), size);
      break;
    }
    case PM4_SET_CONSTANT2:
    case PM4_SET_SHADER_CONSTANTS: {
      const uint32_t word = reader->ReadBE32();
      WriteRegistersFromRing(reader, word & 0xFFFF, count - 1);
      break;
    }
    case PM4_INDIRECT_BUFFER:
    case PM4_INDIRECT_BUFFER_PFD: {
      const uint32_t address = reader->ReadBE32() & 0x1FFFFFFF;
      const uint32_t size = reader->ReadBE32() & 0xFFFFF;
      if (!InPhysicalView(address, uint64_t{size} * 4)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_INDIRECT_BUFFER: {} words at 0x{:08X} run past the end of "
                      "physical memory",
                      size, address);
        result = false;
      } else if (indirect_buffer_depth_ >= kMaxIndirectBufferDepth) {
        // Nested deeper than any real command stream; a buffer that calls itself ends here.
        QOV_LOG_ERROR(kLogGpu, "**** INDIRECT RINGBUFFER: Failed to execute packet.");
      } else {
        ExecuteIndirectBuffer(address, size);
      }
      break;
    }
    case PM4_WAIT_REG_MEM:
      result = ExecutePacketType3_WAIT_REG_MEM(reader);
      break;
    case PM4_MEM_WRITE: {
      uint32_t address = reader->ReadBE32();
      for (uint32_t i = 1; i < count; ++i) {
        const uint32_t value = reader->ReadBE32();
        WriteGuestWord(address, value);
        address += 4;
      }
      break;
    }
    case PM4_REG_TO_MEM: {
      const uint32_t index = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32();
      WriteGuestWord(address, ReadRegisterValue(index));
      break;
    }
    case PM4_COND_WRITE: {
      const uint32_t info = reader->ReadBE32();
      const uint32_t poll_address = reader->ReadBE32();
      const uint32_t reference = reader->ReadBE32();
      const uint32_t mask = reader->ReadBE32();
      const uint32_t write_address = reader->ReadBE32();
      const uint32_t write_data = reader->ReadBE32();
      uint32_t value;
      if (info & 0x10) {
        trace_writer_.WriteMemoryRead(poll_address & 0x1FFFFFFC, 4);
        value = ReadGuestWord(poll_address);
      } else {
        value = ReadRegisterValue(poll_address);
      }
      if (CompareWaitValue(info, value & mask, reference)) {
        if (info & 0x100) {
          WriteGuestWord(write_address, write_data);
        } else {
          WriteRegister(write_address, write_data);
        }
      }
      break;
    }
    case PM4_EVENT_WRITE: {
      const uint32_t initiator = reader->ReadBE32();
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      reader->AdvanceRead((count - 1) * 4);
      break;
    }
    case PM4_EVENT_WRITE_SHD: {
      const uint32_t initiator = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32();
      const uint32_t value = reader->ReadBE32();
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      WriteGuestWord(address, (initiator & 0x80000000u) ? swap_count() : value);
      break;
    }
    case PM4_EVENT_WRITE_EXT: {
      const uint32_t initiator = reader->ReadBE32();
      const uint32_t address = reader->ReadBE32() & 0x1FFFFFFC;
      WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
      if (!InPhysicalView(address, 12)) {
        QOV_LOG_ERROR(kLogGpu,
                      "PM4_EVENT_WRITE_EXT: extents at 0x{:08X} run past the end of "
                      "physical memory",
                      address);
        result = false;
        break;
      }
      // Screen extents: min x, max x, min y, max y, min z, max z (big-endian halves).
      static constexpr uint16_t kExtents[6] = {0, 0x0400, 0, 0x0400, 0, 1};
      memory::CopyAndSwap16Unaligned(membase_ + address, kExtents, 6);
      trace_writer_.WriteMemoryWrite(address, 12);
      break;
    }
    case PM4_ME_INIT:
      me_init_words_.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        me_init_words_[i] = reader->ReadBE32();
      }
      break;
    case PM4_TYPE3_0x50:
    case PM4_TYPE3_0x51: {
      const uint64_t high = reader->ReadBE32();
      const uint64_t value = (high << 32) | reader->ReadBE32();
      (opcode == PM4_TYPE3_0x50 ? bin_mask_ : bin_select_) = value;
      break;
    }
    case PM4_INTERRUPT: {
      const uint32_t cpu_mask = reader->ReadBE32();
      for (int cpu = 0; cpu < 6; ++cpu) {
        if (cpu_mask & (1u << cpu)) {
          graphics_system_->DispatchInterruptCallback(1, cpu);
        }
      }
      break;
    }
    case 0x5E: {  // PM4_CONTEXT_UPDATE
      const uint32_t word = reader->ReadBE32();
      QOV_LOG_INFO(kLogGpu, "GPU context update = {:08X}", word);
      break;
    }
    case PM4_SET_BIN_MASK_LO:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFF00000000ull) | reader->ReadBE32();
      break;
    case PM4_SET_BIN_MASK_HI:
      bin_mask_ = (bin_mask_ & 0xFFFFFFFFull) | (uint64_t{reader->ReadBE32()} << 32);
      break;
    case PM4_SET_BIN_SELECT_LO:
      bin_select_ = (bin_select_ & 0xFFFFFFFF00000000ull) | reader->ReadBE32();
      break;
    case PM4_SET_BIN_SELECT_HI:
      bin_select_ = (bin_select_ & 0xFFFFFFFFull) | (uint64_t{reader->ReadBE32()} << 32);
      break;
    case PM4_EVENT_WRITE_ZPD:
      result = ExecutePacketType3_EVENT_WRITE_ZPD(reader, packet, count);
      break;
    case PM4_DRAW_INDX:
      if (cvars::gpu_content_probe) {
        ++content_probe_.draw_count;
      }
      result = ExecutePacketType3_DRAW_INDX(reader, count);
      break;
    case PM4_DRAW_INDX_2:
      if (cvars::gpu_content_probe) {
        ++content_probe_.draw_count;
      }
      result = ExecutePacketType3Draw(reader, "PM4_DRAW_INDX_2", count);
      break;
    case PM4_VIZ_QUERY:
      result = ExecutePacketType3_VIZ_QUERY(reader, count);
      break;
    case PM4_IM_LOAD:
      result = ExecutePacketType3_IM_LOAD(reader, count);
      break;
    case PM4_IM_LOAD_IMMEDIATE:
      result = ExecutePacketType3_IM_LOAD_IMMEDIATE(reader, count);
      break;
    case PM4_QOV_SWAP:
      result = ExecutePacketType3_QOV_SWAP(reader, count);
      break;
    default:
      QOV_LOG_INFO(kLogGpu, "Unimplemented GPU OPCODE: 0x{:02X}\t\tCOUNT: {}\n", opcode, count);
      reader->AdvanceRead(count * 4);
      result = false;
      break;
  }
  if (opcode == PM4_QOV_SWAP) {
    // The trace reader finds a frame's end by the swap event inside the swap packet's records.
    trace_writer_.WriteEvent(TraceEventType::Swap);
  }
  trace_writer_.WritePacketEnd();
  if (opcode == PM4_QOV_SWAP) {
    FrameTraceStep();
  }
  return result;
}

bool CommandProcessor::ExecutePacketType3_EVENT_WRITE_ZPD(RingBuffer* reader, uint32_t,
                                                          uint32_t count) {
  const uint32_t initiator = reader->ReadBE32();
  reader->AdvanceRead((count - 1) * 4);
  WriteRegister(reg::VGT_EVENT_INITIATOR, initiator & 0x3F);
  const int32_t fake_sample_count = cvars::query_occlusion_fake_sample_count;
  if (fake_sample_count < 0 || membase_ == nullptr) {
    return true;
  }
  const uint32_t address = register_file_->Get(reg::RB_SAMPLE_COUNT_ADDR) & 0x1FFFFFFF;
  if (!InPhysicalView(address, 32)) {
    QOV_LOG_ERROR(kLogGpu,
                  "PM4_EVENT_WRITE_ZPD: sample-count block at 0x{:08X} runs past the end of "
                  "physical memory",
                  address);
    return true;
  }
  uint32_t* block = reinterpret_cast<uint32_t*>(membase_ + address);
  // The end marker: the bytes FF FF FE ED in a pair of words.
  auto is_marker = [&](int i) {
    uint32_t word;
    std::memcpy(&word, block + i, 4);
    return __builtin_bswap32(word) == 0xFFFFFEEDu;
  };
  const bool ended = (is_marker(4) && is_marker(5)) || (is_marker(2) && is_marker(3));
  std::memset(block, 0, 32);
  if (ended) {
    // The guest reads the count in host byte order here.
    const uint32_t value = static_cast<uint32_t>(fake_sample_count);
    std::memcpy(block, &value, 4);
    std::memcpy(block + 4, &value, 4);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_DRAW_INDX(RingBuffer* reader, uint32_t count) {
  if (count == 0) {
    QOV_LOG_ERROR(kLogGpu, "PM4_DRAW_INDX: Packet too small, can't read the viz query token");
    return false;
  }
  reader->AdvanceRead(4);  // the visibility query token
  return ExecutePacketType3Draw(reader, "PM4_DRAW_INDX", count - 1);
}

bool CommandProcessor::ExecutePacketType3Draw(RingBuffer* reader, const char* opcode_name,
                                              uint32_t count) {
  if (count == 0) {
    QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DRAW_INITIATOR", opcode_name);
    return false;
  }
  const uint32_t initiator = reader->ReadBE32();
  WriteRegister(reg::VGT_DRAW_INITIATOR, initiator);
  uint32_t remaining = count - 1;

  const uint32_t primitive_type = initiator & 0x3F;
  const uint32_t source_select = (initiator >> 6) & 3;
  const uint32_t major_mode = (initiator >> 8) & 3;
  const uint32_t index_count = initiator >> 16;
  IndexBufferInfo index_buffer;
  IndexBufferInfo* index_buffer_ptr = nullptr;
  switch (source_select) {
    case 0: {  // DMA
      if (remaining == 0) {
        QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DMA_BASE", opcode_name);
        return false;
      }
      const uint32_t base = reader->ReadBE32();
      WriteRegister(reg::VGT_DMA_BASE, base);
      if (remaining == 1) {
        QOV_LOG_ERROR(kLogGpu, "{}: Packet too small, can't read VGT_DMA_SIZE", opcode_name);
        return false;
      }
      const uint32_t size = reader->ReadBE32();
      WriteRegister(reg::VGT_DMA_SIZE, size);
      index_buffer.format = (initiator >> 11) & 1;
      index_buffer.endianness = size >> 30;
      index_buffer.count = index_count;
      index_buffer.guest_base = base & (index_buffer.format ? 0xFFFFFFFCu : 0xFFFFFFFEu);
      index_buffer.length = uint64_t{size & 0xFFFFFF} << (index_buffer.format + 1);
      index_buffer_ptr = &index_buffer;
      reader->AdvanceRead((remaining - 2) * 4);
      break;
    }
    case 1:  // immediate
      QOV_LOG_ERROR(kLogGpu,
                    "{}: Using immediate vertex indices, which are not supported yet. Report the "
                    "game to Ombrel developers!",
                    opcode_name);
      reader->AdvanceRead(remaining * 4);
      return true;
    case 2:  // auto-generated
      reader->AdvanceRead(remaining * 4);
      break;
    default:
      reader->AdvanceRead(remaining * 4);
      return true;
  }

  // Both bits: the draw only feeds a visibility query, whose result is faked as visible.
  if ((register_file_->Get(reg::PA_SC_VIZ_QUERY) & 0x81) == 0x81) {
    return true;
  }

  const uint32_t edram_mode = register_file_->Get(reg::RB_MODECONTROL) & 7;
  if (cvars::brenmoor_dof_composite_nop && active_pixel_shader_ != nullptr && edram_mode == 4 &&
      active_pixel_shader_->ucode_data_hash() == kDofCompositePixelShaderHash) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      QOV_LOG_INFO(kLogGpu,
                   "[brenmoor-dof] skipped depth-of-field composite PS hash={:016X} (explicit "
                   "CVar)",
                   kDofCompositePixelShaderHash);
    }
    return true;
  }

  const bool major_mode_explicit = major_mode != 0 || primitive_type >= 0x10;
  if (!IssueDraw(static_cast<xenos::PrimitiveType>(primitive_type), index_count, index_buffer_ptr,
                 major_mode_explicit)) {
    QOV_LOG_ERROR(kLogGpu,
                  "{}({}, {}, {}): Failed in backend (major_mode={}, explicit_major={}, "
                  "path_select={}, tess_mode={}, edram_mode={})",
                  opcode_name, index_count, primitive_type, source_select, major_mode,
                  major_mode_explicit ? 1 : 0, register_file_->Get(reg::VGT_OUTPUT_PATH_CNTL) & 3,
                  register_file_->Get(reg::VGT_HOS_CNTL) & 3, edram_mode);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_VIZ_QUERY(RingBuffer* reader, uint32_t count) {
  const uint32_t word = reader->ReadBE32();
  reader->AdvanceRead((count - 1) * 4);
  const uint32_t id = word & 0x3F;
  if (word & 0x100) {
    WriteRegister(reg::VGT_EVENT_INITIATOR, 8);
    QOV_LOG_INFO(kLogGpu, "End viz query ID {:02X}", id);
    // Every query reports its id as visible (in the value directly: no side effects).
    const uint32_t status = id < 32 ? reg::PA_SC_VIZ_QUERY_STATUS_0 : reg::PA_SC_VIZ_QUERY_STATUS_1;
    register_file_->Set(status, register_file_->Get(status) | (1u << (id % 32)));
  } else {
    WriteRegister(reg::VGT_EVENT_INITIATOR, 7);
    QOV_LOG_INFO(kLogGpu, "Begin viz query ID {:02X}", id);
  }
  return true;
}

bool CommandProcessor::ExecutePacketType3_IM_LOAD(RingBuffer* reader, uint32_t count) {
  const uint32_t address_type = reader->ReadBE32();
  const uint32_t start_size = reader->ReadBE32();
  reader->AdvanceRead((count - 2) * 4);
  const uint32_t type = address_type & 3;
  const uint32_t address = address_type & 0x1FFFFFFC;
  const uint32_t size = start_size & 0xFFFF;
  if (!InPhysicalView(address, uint64_t{size} * 4)) {
    QOV_LOG_ERROR(kLogGpu, "PM4_IM_LOAD: {} words at 0x{:08X} run past the end of physical memory",
                  size, address);
    return false;
  }
  trace_writer_.WriteMemoryRead(address, size * 4);
  Shader* shader = LoadGuestShader(type, address_type & 0xFFFFFFFC,
                                   reinterpret_cast<const uint32_t*>(membase_ + address), size);
  return SetActiveShader(type, shader);
}

bool CommandProcessor::ExecutePacketType3_IM_LOAD_IMMEDIATE(RingBuffer* reader, uint32_t count) {
  const uint32_t type = reader->ReadBE32();
  const uint32_t start_size = reader->ReadBE32();
  const uint32_t size = start_size & 0xFFFF;
  const uint32_t code_words = count - 2;
  if (size > code_words) {
    QOV_LOG_ERROR(kLogGpu,
                  "PM4_IM_LOAD_IMMEDIATE: {} code words claimed in a packet of {} code words", size,
                  code_words);
    reader->AdvanceRead(code_words * 4);
    return false;
  }
  const RingBuffer::ReadRange range = reader->BeginRead(size * 4);
  const uint32_t* code = reinterpret_cast<const uint32_t*>(range.first);
  if (range.second_length != 0) {
    // Code that wraps the ring's end reaches the back end as one run.
    immediate_code_.resize(size);
    std::memcpy(immediate_code_.data(), range.first, range.first_length);
    std::memcpy(reinterpret_cast<uint8_t*>(immediate_code_.data()) + range.first_length,
                range.second, range.second_length);
    code = immediate_code_.data();
  }
  const uint32_t guest_address = size != 0 ? PhysicalAddressOf(range.first) : 0;
  Shader* shader = LoadGuestShader(type, guest_address, code, size);
  if (type > 1) {
    reader->AdvanceRead(code_words * 4);
    return false;
  }
  SetActiveShader(type, shader);
  reader->AdvanceRead(code_words * 4);
  return true;
}

bool CommandProcessor::SetActiveShader(uint32_t type, Shader* shader) {
  switch (type) {
    case 0:
      active_vertex_shader_ = shader;
      return true;
    case 1:
      active_pixel_shader_ = shader;
      return true;
    default:
      return false;
  }
}

bool CommandProcessor::ExecutePacketType3_QOV_SWAP(RingBuffer* reader, uint32_t count) {
  reader->AdvanceRead(4);  // the swap export's marker
  const uint32_t frontbuffer_ptr = reader->ReadBE32();
  const uint32_t width = reader->ReadBE32();
  const uint32_t height = reader->ReadBE32();
  reader->AdvanceRead((count > 4 ? count - 4 : 0) * 4);
  IssueSwap(frontbuffer_ptr, width, height);
  IncrementSwapCount();
  return true;
}

bool CommandProcessor::ExecutePacketType3_WAIT_REG_MEM(RingBuffer* reader) {
  const uint32_t info = reader->ReadBE32();
  const uint32_t poll_address = reader->ReadBE32();
  const uint32_t reference = reader->ReadBE32();
  const uint32_t mask = reader->ReadBE32();
  const uint32_t wait = reader->ReadBE32();
  const bool from_memory = (info & 0x10) != 0;
  const uint32_t function = info & 7;

  const bool census = diagnostics::rate_census::IsEnabled();
  const uint64_t census_start = census ? diagnostics::rate_census::NowNanoseconds() : 0;
  const uint64_t start_ns = SteadyNanoseconds();
  uint64_t next_report_ms = 2000;
  uint32_t passes = 0;
  uint64_t wait_sum = 0;
  bool result;
  for (;;) {
    uint32_t value;
    if (from_memory) {
      trace_writer_.WriteMemoryRead(poll_address & 0x1FFFFFFC, 4);
      value = ReadGuestWord(poll_address);
    } else {
      if (poll_address == reg::COHER_STATUS_HOST) {
        MakeCoherent();
      }
      value = ReadRegisterValue(poll_address);
    }
    if (function == 7) {
      return true;
    }
    if (CompareWaitValue(function, value & mask, reference)) {
      result = true;
      break;
    }
    const uint64_t waited_ms = (SteadyNanoseconds() - start_ns) / 1'000'000;
    if (waited_ms >= next_report_ms) {
      QOV_LOG_WARN(kLogCore,
                   "[gpu-stall] WAIT_REG_MEM unsatisfied for {} ms: {}=0x{:08X} value=0x{:08X} "
                   "mask=0x{:08X} ref=0x{:08X} func={} wait=0x{:X} ring_read=0x{:X}",
                   waited_ms, from_memory ? "mem" : "reg", poll_address, value, mask, reference,
                   function, wait, read_index_.load());
      next_report_ms += 10000;
    }
    if (census) {
      if (passes == 0) {
        diagnostics::rate_census::EnterCommandProcessorPhase(
            0, diagnostics::rate_census::NowNanoseconds());
      }
      ++passes;
      wait_sum += wait >> 8;
    }
    if (wait < 0x100) {
      thread::Yield();
    } else {
      BeforeIdleWait();
      if (cvars::vsync) {
        thread::Sleep(int64_t{wait >> 8} * 1000);
      } else {
        thread::Yield();
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      AfterIdleWait();
    }
    if (!worker_running_.load(std::memory_order_acquire)) {
      result = false;
      break;
    }
  }
  if (passes != 0) {
    const uint64_t now = diagnostics::rate_census::NowNanoseconds();
    diagnostics::rate_census::ExitCommandProcessorPhase(now);
    diagnostics::rate_census::RecordWaitRegMem(from_memory, poll_address, now - census_start,
                                               wait >> 8, passes, wait_sum);
  }
  return result;
}

uint32_t CommandProcessor::ReadGuestWord(uint32_t address) const {
  uint32_t value;
  std::memcpy(&value, membase_ + (address & 0x1FFFFFFC), 4);
  return GpuSwap(value, address & 3);
}

void CommandProcessor::WriteGuestWord(uint32_t address, uint32_t value) {
  const uint32_t swapped = GpuSwap(value, address & 3);
  std::memcpy(membase_ + (address & 0x1FFFFFFC), &swapped, 4);
  trace_writer_.WriteMemoryWrite(address & 0x1FFFFFFC, 4);
}

uint32_t CommandProcessor::ReadRegisterValue(uint32_t index) const {
  if (index < RegisterFile::kRegisterCount) {
    return register_file_->Get(index);
  }
  auto it = extended_registers_.find(index);
  return it != extended_registers_.end() ? it->second : 0;
}

// Register writes.

void CommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  if (index >= RegisterFile::kRegisterCount) [[unlikely]] {
    if (extended_registers_.insert_or_assign(index, value).second) {
      QOV_LOG_WARN(kLogGpu,
                   "CommandProcessor::WriteRegister index out of bounds: {} (stored as extended "
                   "register)",
                   index);
    }
    return;
  }
  if ((index == reg::RB_COLOR_CLEAR || index == reg::RB_COLOR_CLEAR_LO) && cvars::gpu_content_probe)
      [[unlikely]] {
    const uint32_t which = index == reg::RB_COLOR_CLEAR ? 0 : 1;
    ContentProbe& probe = content_probe_;
    const uint64_t submission = GetSubmissionNumber();
    ++probe.write_count[which];
    probe.last_value[which] = value;
    if (value == 0) {
      ++probe.zero_count;
    }
    const uint32_t entry = std::min(probe.log_count[which], ContentProbe::kLogEntries - 1);
    probe.log[which][entry] = {submission, value};
    if (probe.log_count[which] >= ContentProbe::kLogEntries) {
      probe.log_overflow[which] = true;
    }
    ++probe.log_count[which];
  }
  register_file_->Set(index, value);
  if (!RegisterFile::IsKnownRegister(index)) [[unlikely]] {
    QOV_LOG_DEBUG(kLogGpu, "GPU: Write to unknown register ({:04X} = {:08X})", index, value);
  }

  switch (index) {
    case reg::SCRATCH_REG0:
    case reg::SCRATCH_REG0 + 1:
    case reg::SCRATCH_REG0 + 2:
    case reg::SCRATCH_REG0 + 3:
    case reg::SCRATCH_REG0 + 4:
    case reg::SCRATCH_REG0 + 5:
    case reg::SCRATCH_REG0 + 6:
    case reg::SCRATCH_REG0 + 7:
      WriteScratchRegister(index - reg::SCRATCH_REG0, value);
      break;
    case reg::COHER_STATUS_HOST:
      register_file_->Set(index, value | 0x80000000u);
      break;
    case reg::DC_LUT_RW_INDEX:
      gamma_ramp_rw_component_ = 0;
      break;
    case reg::DC_LUT_SEQ_COLOR: {
      const uint32_t entry_index = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0xFF;
      const uint32_t component = gamma_ramp_rw_component_;
      if (register_file_->Get(reg::DC_LUT_WRITE_EN_MASK) & (1u << (2 - component))) {
        const uint32_t shift = (2 - component) * 10;
        uint32_t& entry = gamma_ramp_256_[entry_index];
        entry = (entry & ~(0x3FFu << shift)) | (((value >> 6) & 0x3FF) << shift);
        if (component == 2) {
          AdvanceGammaIndex(0xFF);
        } else {
          ++gamma_ramp_rw_component_;
        }
        OnGammaTableWritten();
      } else if (++gamma_ramp_rw_component_ >= 3) {
        AdvanceGammaIndex(0xFF);
      }
      break;
    }
    case reg::DC_LUT_PWL_DATA: {
      const uint32_t row = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0x7F;
      const uint32_t component = gamma_ramp_rw_component_;
      const bool enabled =
          (register_file_->Get(reg::DC_LUT_WRITE_EN_MASK) & (1u << (2 - component))) != 0;
      if (enabled) {
        gamma_ramp_pwl_[row][component] = value & 0xFFC0FFC0u;
      }
      if (++gamma_ramp_rw_component_ >= 3) {
        AdvanceGammaIndex(0x7F);
      }
      if (enabled) {
        OnGammaPwlWritten();
      }
      break;
    }
    case reg::DC_LUT_30_COLOR: {
      const uint32_t entry_index = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0xFF;
      const uint32_t mask = register_file_->Get(reg::DC_LUT_WRITE_EN_MASK) & 7;
      if (mask != 0) {
        uint32_t bits = 0;
        for (uint32_t channel = 0; channel < 3; ++channel) {
          if (mask & (1u << channel)) {
            bits |= 0x3FFu << (channel * 10);
          }
        }
        uint32_t& entry = gamma_ramp_256_[entry_index];
        entry = (entry & ~bits) | (value & bits);
      }
      AdvanceGammaIndex(0xFF);
      if (mask != 0) {
        OnGammaTableWritten();
      }
      break;
    }
    default:
      break;
  }
}

void CommandProcessor::AdvanceGammaIndex(uint32_t wrap_mask) {
  gamma_ramp_rw_component_ = 0;
  const uint32_t index = register_file_->Get(reg::DC_LUT_RW_INDEX);
  WriteRegister(reg::DC_LUT_RW_INDEX, (index & ~wrap_mask) | ((index + 1) & wrap_mask));
}

void CommandProcessor::WriteScratchRegister(uint32_t scratch_index, uint32_t value) {
  if (!(register_file_->Get(reg::SCRATCH_UMSK) & (1u << scratch_index))) {
    return;
  }
  const uint32_t address =
      (register_file_->Get(reg::SCRATCH_ADDR) + 4 * scratch_index) & 0x1FFFFFFF;
  if (!InPhysicalView(address, 4)) {
    QOV_LOG_WARN(kLogGpu,
                 "Scratch register {} write-back at 0x{:08X} runs past the end of "
                 "physical memory; dropped",
                 scratch_index, address);
    return;
  }
  const uint32_t word = __builtin_bswap32(value);
  std::memcpy(membase_ + address, &word, 4);
}

void CommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                uint32_t num_registers) {
  for (uint32_t i = 0; i < num_registers; ++i) {
    uint32_t word;
    std::memcpy(&word, base + i, 4);
    WriteRegister(start_index + i, __builtin_bswap32(word));
  }
}

void CommandProcessor::WriteRegistersFromRing(RingBuffer* ring, uint32_t start_index,
                                              uint32_t num_registers) {
  if (num_registers == 0) {
    return;
  }
  const RingBuffer::ReadRange range = ring->BeginRead(num_registers * 4);
  const uint32_t first_count = range.first_length / 4;
  WriteRegistersFromMemory(start_index, reinterpret_cast<const uint32_t*>(range.first),
                           first_count);
  if (range.second != nullptr && range.second_length != 0) {
    WriteRegistersFromMemory(start_index + first_count,
                             reinterpret_cast<const uint32_t*>(range.second),
                             range.second_length / 4);
  }
  ring->EndRead(range);
}

void CommandProcessor::MakeCoherent() {
  const uint32_t status = register_file_->Get(reg::COHER_STATUS_HOST);
  if (!(status & 0x80000000u)) {
    return;
  }
  const char* action = "N/A";
  if ((status & 0x03000000u) == 0x03000000u) {
    action = "VC | TC";
  } else if (status & 0x02000000u) {
    action = "TC";
  } else if (status & 0x01000000u) {
    action = "VC";
  }
  const uint32_t base = register_file_->Get(reg::COHER_BASE_HOST);
  const uint32_t size = register_file_->Get(reg::COHER_SIZE_HOST);
  QOV_LOG_TRACE(kLogGpu, "Make {:08X} -> {:08X} ({}b) coherent, action = {}", base, base + size,
                size, action);
  register_file_->Set(reg::COHER_STATUS_HOST, 0);
}

void CommandProcessor::RestoreRegisters(uint32_t first_register, const uint32_t* values,
                                        uint32_t count, bool execute_callbacks) {
  constexpr uint32_t kTotal = RegisterFile::kRegisterCount;
  if (first_register > kTotal || kTotal - first_register < count) {
    QOV_LOG_WARN(kLogGpu,
                 "CommandProcessor::RestoreRegisters out of bounds (0x{:X} registers starting "
                 "with 0x{:X}, while a total of 0x{:X} registers are stored)",
                 count, first_register, kTotal);
    if (first_register > kTotal) {
      return;
    }
    count = kTotal - first_register;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (execute_callbacks) {
      WriteRegister(first_register + i, values[i]);
    } else {
      register_file_->Set(first_register + i, values[i]);
    }
  }
}

void CommandProcessor::RestoreGammaRamp(const uint32_t* gamma_table, const uint32_t* gamma_pwl,
                                        uint32_t rw_component) {
  std::memcpy(gamma_ramp_256_, gamma_table, sizeof(gamma_ramp_256_));
  std::memcpy(gamma_ramp_pwl_, gamma_pwl, sizeof(gamma_ramp_pwl_));
  gamma_ramp_rw_component_ = rw_component;
  OnGammaTableWritten();
  OnGammaPwlWritten();
}

void CommandProcessor::FillDefaultGammaRamps() {
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t value = i * 1023 / 255;
    gamma_ramp_256_[i] = (value << 20) | (value << 10) | value;
  }
  for (uint32_t i = 0; i < 128; ++i) {
    const uint32_t base = (i * 65535 / 127) & 0xFFC0;
    const uint32_t delta = i == 127 ? 0 : 0x200;
    for (uint32_t component = 0; component < 3; ++component) {
      gamma_ramp_pwl_[i][component] = base | (delta << 16);
    }
  }
}

// Read-back requests.

bool CommandProcessor::MakeGpuWritesVisibleToCpu(uint32_t guest_address, uint32_t size,
                                                 int64_t timeout_ms) {
  if (size == 0 || !worker_running_.load(std::memory_order_acquire) || memory_ == nullptr) {
    return false;
  }
  const memory::BaseHeap* heap = memory_->HeapForAddress(guest_address);
  if (heap == nullptr || heap->heap_type() != memory::HeapType::kGuestPhysical) {
    return false;
  }
  const uint32_t physical_address = memory_->ToPhysicalAddress(guest_address);
  if (worker_thread_ && worker_thread_->IsInThread()) {
    return ReadbackGpuWrittenRange(physical_address, size);
  }

  std::lock_guard caller_lock(readback_.caller_mutex);
  std::unique_lock lock(readback_.mutex);
  readback_.physical_address = physical_address;
  readback_.size = size;
  const uint64_t sequence = ++readback_.sequence;
  readback_.pending.store(true, std::memory_order_release);
  write_ptr_index_event_->Set();

  // A time-out of 0 or less checks once; a huge one is as good as none (2^40 ms, decades).
  auto deadline = std::chrono::steady_clock::now();
  if (timeout_ms > 0) {
    deadline += std::chrono::milliseconds(std::min<int64_t>(timeout_ms, int64_t{1} << 40));
  }
  for (;;) {
    if (readback_.completed >= sequence) {
      return readback_.result;
    }
    const auto current = std::chrono::steady_clock::now();
    if (current >= deadline) {
      break;
    }
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - current);
    remaining = std::min(remaining, std::chrono::milliseconds(86'400'000));
    readback_.cv.wait_for(lock, remaining);
  }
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
  const bool result = ReadbackGpuWrittenRange(address, size);
  {
    std::lock_guard lock(readback_.mutex);
    // A request made meanwhile (after a waiter gave up) stays pending for the next pass.
    if (readback_.sequence == sequence) {
      readback_.pending.store(false, std::memory_order_release);
    }
    readback_.result = result;
    readback_.completed = sequence;
  }
  readback_.cv.notify_all();
}

// Pause and resume.

void CommandProcessor::Pause() {
  if (paused_.exchange(true)) {
    return;
  }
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
    if (!host->Resume(&previous) || previous != 0 || std::chrono::steady_clock::now() > give_up) {
      return;
    }
    if (host->ExitCode().has_value()) {
      return;
    }
    std::this_thread::yield();
  }
}

// Ring state.

bool CommandProcessor::SaveRingState(stream::ByteStream* stream) {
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
    uint32_t word = field->load();
    stream->Read(word);
    field->exchange(word);
  }
  return true;
}

void CommandProcessor::SetDesiredSwapPostEffect(SwapPostEffect swap_post_effect) {
  if (swap_post_effect_desired_ == swap_post_effect) {
    return;
  }
  swap_post_effect_desired_ = swap_post_effect;
  CallInThread([this, swap_post_effect] { swap_post_effect_actual_ = swap_post_effect; });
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
    readback_resolve_mode_ = ReadbackResolveMode::kNone;
  } else {
    readback_resolve_mode_ =
        backend_resolve_default ? ReadbackResolveMode::kFast : ReadbackResolveMode::kNone;
  }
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
    trace_file_open_ = trace_writer_.is_open();
  }
  if (trace_writer_.is_open()) {
    InitializeTrace();
  }
}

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
      folder = trace_frame_path_;
    }
    const uint32_t title_id = kernel_state_ ? kernel_state_->title_id() : 0;
    OpenTraceFile(folder, fmt::format("{:08X}_{}.xtr", title_id, swap_count() - 1));
  }
}

void CommandProcessor::InitializeTrace() {
  auto values = std::make_unique<uint32_t[]>(RegisterFile::kRegisterCount);
  register_file_->CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(
      values.get(), RegisterFile::kRegisterCount));
  trace_writer_.WriteRegisters(0, values.get(), RegisterFile::kRegisterCount, false);
  trace_writer_.WriteGammaRamp(gamma_ramp_256_, gamma_ramp_pwl_,
                               static_cast<uint8_t>(gamma_ramp_rw_component_));
}

void CommandProcessor::BeforeIdleWait() {
  ServiceTraceCloseRequest();
  trace_writer_.Flush();
}

}  // namespace qov::graphics
