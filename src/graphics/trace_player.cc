/*
 * Replays byte ranges of a recorded trace through the command processor. The seek and replay
 * methods choose a range of the current frame and queue it with CallInThread; PlayTrace then walks
 * its records, puts memory, registers, EDRAM and gamma tables back, and runs a packet when its end
 * record arrives. The queued call keeps raw pointers to the trace bytes and to the player, so both
 * must stay alive until it has run. An atomic flag and an event report completion to other
 * threads.
 */
#include "graphics/trace_player.h"

#include <snappy.h>

#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "graphics/register_file.h"
#include "graphics/xenos.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/physical_heap.h"

namespace qov::graphics {

using xenos::InPhysicalView;

TracePlayer::TracePlayer(GraphicsSystem* graphics_system)
    : TracePlayer(graphics_system->command_processor()) {
  // Set only after the delegated constructor has finished, so CommitPhysicalHeap must not rely on
  // this member.
  graphics_system_ = graphics_system;
}

TracePlayer::TracePlayer(CommandProcessor* command_processor)
    : command_processor_(command_processor),
      physical_membase_(command_processor->memory()->physical_membase()),
      playback_event_(thread::Event::CreateAutoResetEvent(false)) {
  CommitPhysicalHeap();
}

TracePlayer::~TracePlayer() = default;

// Reserves and commits the free pages of the physical heap. Playback copies packets and memory
// ranges straight through physical_membase_, without allocating, so the pages must be there
// beforehand.
void TracePlayer::CommitPhysicalHeap() {
  memory::Memory* memory = command_processor_->memory();
  auto* heap = static_cast<memory::PhysicalHeap*>(memory->HeapForAllocation(true, 0x10000));
  memory::VirtualHeap* parent = heap->parent_heap();
  // Start-up reservations (and the system heap's physical blocks, held through other windows)
  // already lie in the heap, and a reservation over them is refused: commit only the runs that no
  // window holds. The runs are found under the locks and allocated after them, as an allocation
  // takes the global critical region before the heaps' locks.
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // first page, page count
  {
    std::lock_guard heap_lock(heap->mutex());
    std::lock_guard parent_lock(parent->mutex());
    // With 64 KiB heap pages over 4 KiB parent pages this is 16: one heap page then needs 16 free
    // parent pages.
    const uint32_t parent_pages_per_page = heap->page_size() / parent->page_size();
    const uint32_t page_count = heap->PageCount();
    // A page is free only when its own entry and the parent entries beneath it are free. The
    // parent is indexed by physical address, so blocks held through another window show up there
    // even if this heap's entry is free. Both locks must be held.
    auto page_free = [&](uint32_t page) {
      if (heap->EntryLocked(page).state != memory::kPageStateFree) {
        return false;
      }
      const uint32_t physical =
          heap->ToPhysicalAddress(heap->heap_base() + page * heap->page_size());
      const uint32_t first = physical / parent->page_size();
      for (uint32_t i = 0; i < parent_pages_per_page && first + i < parent->PageCount(); ++i) {
        if (parent->EntryLocked(first + i).state != memory::kPageStateFree) {
          return false;
        }
      }
      return true;
    };
    for (uint32_t page = 0; page < page_count;) {
      if (!page_free(page)) {
        ++page;
        continue;
      }
      // Joins neighbouring free pages into one allocation. With pages 2 to 4 free and 5 held, the
      // run is (2, 3) and the scan goes on at page 5.
      uint32_t end = page + 1;
      while (end < page_count && page_free(end)) {
        ++end;
      }
      runs.emplace_back(page, end - page);
      page = end;
    }
  }
  // The locks are released by now, so a page found free may have been taken since. A refused run
  // is logged and the others are still tried.
  for (const auto& [first, count] : runs) {
    const uint32_t address = heap->heap_base() + first * heap->page_size();
    if (!heap->AllocFixed(address, count * heap->page_size(), heap->page_size(),
                          memory::kGuestAllocReserveCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite)) {
      QOV_LOG_WARN(kLogGpu, "TracePlayer: could not commit physical memory at 0x{:08X} ({} bytes)",
                   address, uint64_t{count} * heap->page_size());
    }
  }
}

// A negative index means that no frame is selected; callers must be ready for null.
const TraceReader::Frame* TracePlayer::GetCurrentFrame() const {
  if (current_frame_index_ < 0) {
    return nullptr;
  }
  return frame(static_cast<size_t>(current_frame_index_));
}

// Selecting the frame that is already current does nothing; ReplayCurrentFrame is the way to run
// it again. The index is stored before the lookup, so a target without a frame still becomes the
// current index, but nothing is queued.
void TracePlayer::SeekFrame(int target_frame) {
  if (target_frame == current_frame_index_) {
    return;
  }
  current_frame_index_ = target_frame;
  const Frame* frame = GetCurrentFrame();
  if (!frame) {
    return;
  }
  // The whole frame will be played, so the position is its last command, or -1 for a frame without
  // commands.
  current_command_index_ = static_cast<int>(frame->commands.size()) - 1;
  QueuePlayTrace(frame->start_ptr, static_cast<size_t>(frame->end_ptr - frame->start_ptr),
                 TracePlaybackMode::kBreakOnSwap, false);
}

// Moves within the current frame so that playback ends just after the target command. The new
// index is stored even when it is -1 or out of range; then nothing is played, and a later seek
// from such an index starts at the frame's start.
void TracePlayer::SeekCommand(int target_command) {
  if (target_command == current_command_index_) {
    return;
  }
  const int previous_command = current_command_index_;
  current_command_index_ = target_command;
  const Frame* frame = GetCurrentFrame();
  if (target_command == -1 || !frame || target_command < -1 ||
      static_cast<size_t>(target_command) >= frame->commands.size()) {
    return;
  }
  const uint8_t* end = frame->commands[target_command].end_ptr;
  if (previous_command >= target_command || previous_command == -1 ||
      static_cast<size_t>(previous_command) >= frame->commands.size()) {
    // Going back: the state before the target is rebuilt from the frame's start.
    QueuePlayTrace(frame->start_ptr, static_cast<size_t>(end - frame->start_ptr),
                   TracePlaybackMode::kBreakOnSwap, true);
  } else {
    // Going forward continues from the state already reached: from command 3 to 7, the range runs
    // from the end of 3 to the end of 7. From 7 to 3 the branch above plays from the frame's start
    // to the end of 3, with the caches cleared.
    const uint8_t* start = frame->commands[previous_command].end_ptr;
    QueuePlayTrace(start, static_cast<size_t>(end - start), TracePlaybackMode::kBreakOnSwap, false);
  }
}

void TracePlayer::ReplayCurrentFrame() {
  const Frame* frame = GetCurrentFrame();
  if (!frame) {
    return;
  }
  current_command_index_ = static_cast<int>(frame->commands.size()) - 1;
  QueuePlayTrace(frame->start_ptr, static_cast<size_t>(frame->end_ptr - frame->start_ptr),
                 TracePlaybackMode::kBreakOnSwap, false);
}

// The event resets itself when a wait succeeds, so one signal serves one wait. A playback that
// finished earlier lets the call return at once; with none finished or queued, it blocks. Two
// playbacks that end before a wait leave just one signal.
void TracePlayer::WaitOnPlayback() {
  thread::Wait(playback_event_.get(), true);
}

void TracePlayer::QueuePlayTrace(const uint8_t* trace_data, size_t trace_size,
                                 TracePlaybackMode playback_mode, bool clear_caches) {
  // Set here and not only in PlayTrace, so that the flag already reads true while the call waits
  // in the queue.
  playing_trace_.store(true, std::memory_order_release);
  command_processor_->CallInThread([this, trace_data, trace_size, playback_mode, clear_caches] {
    PlayTrace(trace_data, trace_size, playback_mode, clear_caches);
  });
}

void TracePlayer::PlayTrace(const uint8_t* trace_data, size_t trace_size,
                            TracePlaybackMode playback_mode, bool clear_caches) {
  if (clear_caches) {
    command_processor_->ClearCaches();
  }
  playback_percent_.store(0, std::memory_order_relaxed);
  // Set again because an earlier queued playback clears the flag when it ends, although this one
  // was still waiting.
  playing_trace_.store(true, std::memory_order_release);

  const uint8_t* const trace_end = trace_data + trace_size;
  const uint8_t* cursor = trace_data;
  // The last PacketStart whose PacketEnd has not come yet. Execution waits for the end record so
  // that the MemoryRead records in between are restored first and the packet finds the data it
  // read when recorded.
  const uint8_t* pending_packet = nullptr;
  // Set by a swap event and acted on at the next PacketEnd, after that packet has run; the end of
  // the range may come first.
  bool pending_break = false;
  bool done = false;
  // The whole range is one submission: its packets' indirect buffers spend one word budget, and
  // playback ends at the record after the one that passed it (with the one error line the
  // command processor logs). A shutdown of the command processor ends playback there too.
  command_processor_->BeginSubmission();
  while (!done && cursor < trace_end && !command_processor_->stop_requested() &&
         !command_processor_->submission_ended()) {
    // Progress in hundredths of a percent: 250 bytes into a range of 1,000 stores 2500. The loop
    // condition rules out a division by an empty range.
    playback_percent_.store(static_cast<uint32_t>(static_cast<float>(cursor - trace_data) /
                                                  static_cast<float>(trace_size) * 10000.0f),
                            std::memory_order_relaxed);
    // The span ends with the range, so a nonzero size means that the record's fixed part and
    // payload can be read in full by the handlers below.
    const uint64_t size = GetTraceRecordSize(
        std::span<const uint8_t>(cursor, static_cast<size_t>(trace_end - cursor)));
    if (size == 0) {
      QOV_LOG_ERROR(kLogGpu,
                    "TracePlayer: damaged record (type {}) at {} bytes into the range; "
                    "playback ends there",
                    RecordTypeForMessage(cursor, trace_end), cursor - trace_data);
      break;
    }
    const uint8_t* const record = cursor;
    cursor += size;
    bool ok = true;
    switch (static_cast<TraceCommandType>(LoadCommand<uint32_t>(record))) {
      case TraceCommandType::PacketStart: {
        const auto head = LoadCommand<PacketStartCommand>(record);
        // Keeps the low 29 bits, the physical address: 0xA0001000 becomes 0x00001000.
        const uint32_t address = head.base_ptr & 0x1FFFFFFF;
        // The product is 64-bit: a count of 0x40000000 would wrap to 0 bytes in 32 bits and pass
        // the check.
        if (!InPhysicalView(address, uint64_t{head.count} * 4)) {
          QOV_LOG_ERROR(kLogGpu,
                        "TracePlayer: packet of {} words at 0x{:08X} runs past the end of "
                        "physical memory; playback ends there",
                        head.count, head.base_ptr);
          ok = false;
          break;
        }
        // The words are the packet as it executed (a wrapped packet in one piece); they go back
        // where its header was and run from there.
        std::memcpy(physical_membase_ + address, record + sizeof(head), size_t{head.count} * 4);
        pending_packet = record;
        break;
      }
      case TraceCommandType::PacketEnd: {
        // Packets of an indirect buffer lie between the start and end of the packet that called
        // it. For start A, start B, end B, end A, B replaces A as pending and runs at its own end;
        // at A's end nothing is pending, so the buffer's packets aren't run a second time through
        // A.
        if (pending_packet) {
          const auto head = LoadCommand<PacketStartCommand>(pending_packet);
          command_processor_->ExecutePacket(head.base_ptr, head.count, true);
        }
        pending_packet = nullptr;
        if (pending_break) {
          done = true;
        }
        pending_break = false;
        break;
      }
      case TraceCommandType::MemoryRead:
        ok = PlayMemoryRead(record, size);
        break;
      case TraceCommandType::EdramSnapshot:
        ok = PlayEdramSnapshot(record, size);
        break;
      case TraceCommandType::Event:
        if (LoadCommand<EventCommand>(record).event_type == TraceEventType::Swap &&
            playback_mode == TracePlaybackMode::kBreakOnSwap) {
          pending_break = true;
        }
        break;
      case TraceCommandType::Registers:
        ok = PlayRegisters(record, size);
        break;
      case TraceCommandType::GammaRamp:
        ok = PlayGammaRamp(record, size);
        break;
      default:
        // Buffer starts and ends structure the trace only; what the GPU wrote is not replayed.
        break;
    }
    // False means a range outside physical memory or too many registers. A payload that fails to
    // decode is logged by its handler and playback goes on.
    if (!ok) {
      break;
    }
  }

  // Reached from every exit of the loop, damaged records and shutdown included, so a waiter is
  // always woken. The flag is cleared before the event is set, so that the woken thread doesn't
  // read this playback as still running.
  playing_trace_.store(false, std::memory_order_release);
  playback_event_->Set();
}

// Decodes directly into guest memory, so the range check on the decoded length must come first:
// that length is the most a decode may write.
bool TracePlayer::PlayMemoryRead(const uint8_t* record, uint64_t size) {
  const auto command = LoadCommand<MemoryCommand>(record);
  const uint32_t address = command.base_ptr & 0x1FFFFFFF;
  if (!InPhysicalView(address, command.decoded_length)) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: memory read of {} bytes at 0x{:08X} runs past the end of "
                  "physical memory; playback ends there",
                  command.decoded_length, command.base_ptr);
    return false;
  }
  // The record size was computed from encoded_length, so the subtraction gives it back: 120 - 20 =
  // 100 payload bytes.
  if (!DecodePayload(command.encoding_format, record + sizeof(command), size - sizeof(command),
                     physical_membase_ + address, command.decoded_length)) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: memory read of {} bytes at 0x{:08X} could not be decoded "
                  "(format {}, {} bytes)",
                  command.decoded_length, command.base_ptr,
                  static_cast<uint32_t>(command.encoding_format), command.encoded_length);
  }
  // Even a failed decode may have written part of the range: caches drop it either way.
  command_processor_->NotifyTraceMemoryWritten(command.base_ptr, command.decoded_length);
  return true;
}

bool TracePlayer::PlayEdramSnapshot(const uint8_t* record, uint64_t size) {
  const auto command = LoadCommand<EdramSnapshotCommand>(record);
  // Decoded into a buffer first, so that a failure leaves the EDRAM as it was. The buffer starts
  // zeroed: an uncompressed payload shorter than the EDRAM restores zeros for the rest.
  std::vector<uint8_t> edram(xenos::GetEdramSizeBytes());
  if (!DecodePayload(command.encoding_format, record + sizeof(command), size - sizeof(command),
                     edram.data(), edram.size())) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: EDRAM snapshot could not be decoded (format {}, {} "
                  "bytes); not restored",
                  static_cast<uint32_t>(command.encoding_format), command.encoded_length);
    return true;
  }
  command_processor_->RestoreEdramSnapshot(edram.data());
  return true;
}

bool TracePlayer::PlayRegisters(const uint8_t* record, uint64_t size) {
  const auto command = LoadCommand<RegistersCommand>(record);
  // No snapshot holds more registers than the file has; a larger count is a damaged record (and
  // would ask for a buffer of up to 16 GiB).
  if (command.register_count > RegisterFile::kRegisterCount) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: register snapshot of {} registers from 0x{:X} is larger than the "
                  "register file; playback ends there",
                  command.register_count, command.first_register);
    return false;
  }
  // One spare word keeps the buffer's address valid for an empty snapshot.
  std::vector<uint32_t> values(size_t{command.register_count} + 1);
  // An uncompressed payload that is too short still succeeds, and the registers it doesn't reach
  // are restored as 0.
  if (!DecodePayload(command.encoding_format, record + sizeof(command), size - sizeof(command),
                     reinterpret_cast<uint8_t*>(values.data()),
                     size_t{command.register_count} * 4)) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: register snapshot of {} registers could not be decoded (format "
                  "{}, {} bytes); not restored",
                  command.register_count, static_cast<uint32_t>(command.encoding_format),
                  command.encoded_length);
    return true;
  }
  command_processor_->RestoreRegisters(command.first_register, values.data(),
                                       command.register_count, command.execute_callbacks != 0);
  return true;
}

bool TracePlayer::PlayGammaRamp(const uint8_t* record, uint64_t size) {
  const auto command = LoadCommand<GammaRampCommand>(record);
  uint32_t ramp[kTraceGammaRampBytes / 4] = {};
  if (!DecodePayload(command.encoding_format, record + sizeof(command), size - sizeof(command),
                     reinterpret_cast<uint8_t*>(ramp), sizeof(ramp))) {
    QOV_LOG_ERROR(kLogGpu,
                  "TracePlayer: gamma ramp could not be decoded (format {}, {} bytes); "
                  "not restored",
                  static_cast<uint32_t>(command.encoding_format), command.encoded_length);
    return true;
  }
  // The ramp is 640 words: the 256-entry table fills words 0 to 255, and the piecewise-linear
  // table starts at word 256 (1,024 / 4).
  if (!command_processor_->RestoreGammaRamp(ramp, ramp + kTraceGammaTableBytes / 4,
                                            command.rw_component)) {
    QOV_LOG_WARN(kLogGpu,
                 "TracePlayer: gamma ramp with read/write component {} (the ports have 0 to 2); "
                 "record skipped",
                 command.rw_component);
  }
  return true;
}

// Writes at most destination_size bytes and returns false when the payload doesn't fit its format
// or the destination. Uncompressed data may be shorter than the destination, whose remaining bytes
// then keep their old contents; a snappy block must match the size exactly. After a failure the
// destination may be partly written.
bool TracePlayer::DecodePayload(MemoryEncodingFormat encoding_format, const uint8_t* payload,
                                size_t encoded_length, uint8_t* destination,
                                size_t destination_size) {
  switch (encoding_format) {
    case MemoryEncodingFormat::None:
      if (encoded_length > destination_size) {
        return false;
      }
      // An empty destination may have a null address, which memcpy doesn't accept even for 0
      // bytes.
      if (encoded_length != 0) {
        std::memcpy(destination, payload, encoded_length);
      }
      return true;
    case MemoryEncodingFormat::Snappy: {
      const char* compressed = reinterpret_cast<const char*>(payload);
      size_t uncompressed_length = 0;
      // RawUncompress takes no destination size and writes as many bytes as the block declares, so
      // the declared length has to be compared before the call.
      if (!snappy::GetUncompressedLength(compressed, encoded_length, &uncompressed_length) ||
          uncompressed_length != destination_size) {
        return false;
      }
      return snappy::RawUncompress(compressed, encoded_length,
                                   reinterpret_cast<char*>(destination));
    }
    // The format is read from the file and can hold any 32-bit value, so unknown ones end here.
    default:
      return false;
  }
}

}  // namespace qov::graphics
