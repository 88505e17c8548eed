/*
 * Turns a mapped trace into frames in one forward pass. Open maps the file, checks the header and
 * hands over to ParseTrace, which steps from record to record by size and fills frames_. A swap
 * event does not cut the frame by itself: it sets a flag that the end of the enclosing packet acts
 * on. Frames, commands and buffer trees hold raw pointers, so the mapping has to outlive them.
 */
#include "graphics/trace_reader.h"

#include <cstring>
#include <span>
#include <string>

#include "core/filesystem.h"
#include "core/logging.h"
#include "filesystem/mapped_memory.h"
#include "graphics/pm4_packet.h"
#include "graphics/trace_format.h"

namespace qov::graphics {

namespace {

// The command processor nests indirect buffers at most a few levels deep; a file that nests far
// deeper is damaged, and its tree would otherwise grow without bound (and be torn down
// recursively).
constexpr int kMaxBufferNesting = 64;

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares
// MappedMemory, and the unique_ptr holding it needs the complete type to delete it.
TraceReader::TraceReader() = default;

TraceReader::~TraceReader() = default;

bool TraceReader::Open(std::string_view path) {
  Close();
  mmap_ =
      memory::MappedMemory::Open(filesystem::PathFromUtf8(path), memory::MappedMemory::Mode::kRead);
  if (!mmap_) {
    return false;
  }
  trace_data_ = mmap_->data();
  trace_size_ = mmap_->size();
  if (trace_size_ < sizeof(TraceHeader)) {
    QOV_LOG_ERROR(kLogGpu, "Trace {} is too short for its header ({} bytes)", path, trace_size_);
    return false;
  }
  TraceHeader header;
  std::memcpy(&header, trace_data_, sizeof(header));
  if (header.version != kTraceFormatVersion) {
    QOV_LOG_ERROR(kLogGpu, "Trace format version mismatch, code has {}, file has {}",
                  kTraceFormatVersion, header.version);
    if (header.version < kTraceFormatVersion) {
      QOV_LOG_ERROR(kLogGpu, "You need to regenerate your trace for the latest version");
    }
    return false;
  }
  // The commit field need not be terminated: its text ends at its first zero or its 40th byte.
  const std::string commit(header.build_commit,
                           strnlen(header.build_commit, sizeof(header.build_commit)));
  QOV_LOG_INFO(kLogGpu, "Mapped {}b trace from {}", trace_size_, path);
  QOV_LOG_INFO(kLogGpu, "   Version: {}", header.version);
  QOV_LOG_INFO(kLogGpu, "    Commit: {}", commit);
  QOV_LOG_INFO(kLogGpu, "  Title ID: {}", header.title_id);
  // Damage found while parsing does not make Open fail: it still returns true, with the frames
  // gathered up to that point.
  ParseTrace();
  return true;
}

void TraceReader::Close() {
  // The frames point into the mapping.
  frames_.clear();
  mmap_.reset();
  trace_data_ = nullptr;
  trace_size_ = 0;
}

// Needs a mapping at least as long as the header, and appends to frames_, which Open has emptied
// through Close.
void TraceReader::ParseTrace() {
  const uint8_t* const trace_end = trace_data_ + trace_size_;
  const uint8_t* cursor = trace_data_ + sizeof(TraceHeader);

  Frame frame;
  frame.start_ptr = cursor;
  frame.command_tree = std::make_unique<CommandBuffer>();
  CommandBuffer* current = frame.command_tree.get();
  int nesting = 0;
  const uint8_t* pending_packet = nullptr;
  bool pending_break = false;
  const uint8_t* last_command_end = cursor;

  while (cursor < trace_end) {
    const uint64_t size = GetTraceRecordSize(
        std::span<const uint8_t>(cursor, static_cast<size_t>(trace_end - cursor)));
    if (size == 0) {
      QOV_LOG_ERROR(kLogGpu, "Trace: damaged record (type {}) at offset {}; parsing ends there",
                    RecordTypeForMessage(cursor, trace_end), cursor - trace_data_);
      break;
    }
    const auto type = static_cast<TraceCommandType>(LoadCommand<uint32_t>(cursor));
    // Tested before the cursor moves, so the refused record is neither counted nor inside the last
    // frame's range. The 64th nested level is accepted, the 65th ends parsing.
    if (type == TraceCommandType::IndirectBufferStart && nesting == kMaxBufferNesting) {
      QOV_LOG_ERROR(kLogGpu,
                    "Trace: indirect buffers nested deeper than {} at offset {}; parsing ends "
                    "there",
                    kMaxBufferNesting, cursor - trace_data_);
      break;
    }
    const uint8_t* const record = cursor;
    cursor += size;
    ++frame.record_count;
    switch (type) {
      case TraceCommandType::IndirectBufferStart: {
        auto buffer = std::make_unique<CommandBuffer>();
        // The raw parent pointer stays good when the entries vector grows or the frame is moved,
        // since every buffer sits in its own heap allocation.
        buffer->parent = current;
        CommandBuffer* nested = buffer.get();
        current->entries.push_back({CommandBufferEntry::Type::kBuffer, -1, std::move(buffer)});
        current = nested;
        ++nesting;
        break;
      }
      case TraceCommandType::IndirectBufferEnd:
        if (current->parent) {
          current = current->parent;
          --nesting;
        }
        break;
      case TraceCommandType::PacketStart:
        pending_packet = record;
        break;
      case TraceCommandType::PacketEnd: {
        // One packet is remembered at a time. When a packet runs an indirect buffer, the packets
        // inside replace it and clear it, so the outer PacketEnd arrives here with nothing
        // pending.
        if (!pending_packet) {
          break;
        }
        const auto head = LoadCommand<PacketStartCommand>(pending_packet);
        // The record's size was checked, so its count words are there.
        const Pm4PacketCategory category =
            GetPacketCategory(pending_packet + sizeof(head), head.count);
        if (category != Pm4PacketCategory::General) {
          // Consecutive commands share a boundary: if a draw ended at offset 1000 and the next has
          // its PacketStart at 1200 and its PacketEnd finishing at 1240, the next gets start 1000,
          // head 1200, end 1240.
          Frame::Command command;
          command.head_ptr = pending_packet;
          command.start_ptr = last_command_end;
          command.end_ptr = cursor;
          command.type = category == Pm4PacketCategory::Swap ? Frame::Command::Type::kSwap
                                                             : Frame::Command::Type::kDraw;
          // The index is taken before the push below, so it is the slot the command is about to
          // fill: the third command gets 2.
          current->entries.push_back({CommandBufferEntry::Type::kCommand,
                                      static_cast<int>(frame.commands.size()), nullptr});
          frame.commands.push_back(command);
          last_command_end = cursor;
        }
        pending_packet = nullptr;
        if (pending_break) {
          frame.end_ptr = cursor;
          frames_.push_back(std::move(frame));
          // Moving the frame out leaves its plain record_count behind, so a fresh Frame is needed
          // to count from zero.
          frame = Frame();
          frame.start_ptr = cursor;
          frame.command_tree = std::make_unique<CommandBuffer>();
          current = frame.command_tree.get();
          // A swap issued inside indirect buffers starts the new frame at its root; the
          // IndirectBufferEnd records still to come find no parent and are ignored.
          nesting = 0;
          pending_break = false;
        }
        break;
      }
      case TraceCommandType::Event: {
        if (LoadCommand<EventCommand>(record).event_type == TraceEventType::Swap) {
          pending_break = true;
        }
        break;
      }
      default:
        // Buffer starts and ends of the primary ring, memory, EDRAM, register and gamma records
        // carry nothing the frame structure needs.
        break;
    }
  }

  // Records after the last swap form a final frame of their own. A trace ending right at a swap's
  // PacketEnd leaves a frame with no records, which is dropped.
  if (pending_break || frame.record_count > 0) {
    frame.end_ptr = cursor;
    frames_.push_back(std::move(frame));
  }
}

}  // namespace qov::graphics
