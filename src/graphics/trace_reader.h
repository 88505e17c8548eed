#pragma once

// Reads a GPU trace file (trace_format.h): maps it read-only, checks its header and splits its
// records into frames (each ending after the packet that holds a swap event) and, inside a frame,
// into draw and swap commands and the tree of indirect buffers they were issued from. All
// pointers point into the mapping and are valid while it is mapped.
//
// A trace file is outside input: parsing reads only inside the mapping. A record whose size
// cannot be read (an unknown type, a fixed part cut short, a payload that runs past the end of the
// file) ends parsing with an error line; the records before it keep their frames.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qov::memory {
class MappedMemory;
}

namespace qov::graphics {

class TraceReader {
 public:
  struct CommandBuffer;

  struct CommandBufferEntry {
    enum class Type : uint32_t {
      kCommand = 0,
      kBuffer = 1,
    };
    Type type = Type::kCommand;
    int command_index = -1;                  // into the frame's commands; -1 for a nested buffer
    std::unique_ptr<CommandBuffer> subtree;  // the nested buffer; null for a command
  };

  struct CommandBuffer {
    CommandBuffer* parent = nullptr;  // null for the root
    std::vector<CommandBufferEntry> entries;
  };

  struct Frame {
    struct Command {
      enum class Type : uint32_t {
        kDraw = 0,
        kSwap = 1,
      };
      // The command's PacketStart record.
      const uint8_t* head_ptr = nullptr;
      // Where the records leading to this command begin: the end of the previous draw or swap
      // command (the frame start for the trace's first command).
      const uint8_t* start_ptr = nullptr;
      // Just past the PacketEnd record that closed the packet.
      const uint8_t* end_ptr = nullptr;
      Type type = Type::kDraw;
    };

    const uint8_t* start_ptr = nullptr;  // the frame's first record
    const uint8_t* end_ptr = nullptr;    // just past its last record
    int record_count = 0;                // every record of the frame, not only commands
    std::vector<Command> commands;
    std::unique_ptr<CommandBuffer> command_tree;
  };

  TraceReader();
  virtual ~TraceReader();
  TraceReader(const TraceReader&) = delete;
  TraceReader& operator=(const TraceReader&) = delete;

  // Releases any earlier mapping and its frames, then maps the file at the UTF-8 `path` and parses
  // it. False without a message when the file cannot be mapped (or is shorter than a header);
  // false after "Trace format version mismatch, code has {}, file has {}" (and for a version
  // below 1 "You need to regenerate your trace for the latest version") when the header's
  // version is not the current one (the mapping then stays until the next Open or destruction).
  // Otherwise logs the size, path, version, build commit and title ID and returns true.
  bool Open(std::string_view path);
  // Releases the mapping and the frames that point into it.
  void Close();

  const uint8_t* trace_data() const { return trace_data_; }
  size_t trace_size() const { return trace_size_; }
  size_t frame_count() const { return frames_.size(); }
  const Frame* frame(size_t index) const {
    return index < frames_.size() ? &frames_[index] : nullptr;
  }

 protected:
  // A copy of the fixed part of the record at `record` (its size already checked); with uint32_t,
  // the record's type word.
  template <typename Command>
  static Command LoadCommand(const uint8_t* record) {
    Command command;
    std::memcpy(&command, record, sizeof(command));
    return command;
  }
  // The type word of the record at `cursor` for a message, or 0xFFFFFFFF when fewer than four
  // bytes are left before `end`.
  static uint32_t RecordTypeForMessage(const uint8_t* cursor, const uint8_t* end) {
    return end - cursor >= 4 ? LoadCommand<uint32_t>(cursor) : 0xFFFFFFFFu;
  }

  std::unique_ptr<memory::MappedMemory> mmap_;
  const uint8_t* trace_data_ = nullptr;
  size_t trace_size_ = 0;
  std::vector<Frame> frames_;

 private:
  void ParseTrace();
};

}  // namespace qov::graphics
