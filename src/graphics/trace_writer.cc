#include "graphics/trace_writer.h"

#include <snappy-sinksource.h>
#include <snappy.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include "core/filesystem.h"
#include "core/logging.h"
#include "graphics/snappy_sink.h"
#include "graphics/xenos.h"

namespace qov::graphics {

namespace {

// Guest physical memory is addressed by the low 29 bits of a guest address.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;

// stdio's default buffer is one block (4 KiB): a frame's thousands of small packet records would
// cost a system call every few packets.
constexpr size_t kFileBufferBytes = 256 * 1024;

}  // namespace

TraceWriter::TraceWriter(const uint8_t* membase, bool compress_output)
    : membase_(membase), compress_output_(compress_output) {}

TraceWriter::~TraceWriter() {
  // The owner closes the file when tracing ends; one left open would keep its buffered records
  // and its descriptor until the process exits.
  Close();
}

bool TraceWriter::Open(const std::filesystem::path& path, uint32_t title_id) {
  Close();
  std::string shown;
  try {
    shown = filesystem::PathToUtf8(path);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (!error) {
      shown = filesystem::PathToUtf8(absolute);
      const std::filesystem::path parent = absolute.parent_path();
      if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
      }
    }
    if (!error) {
      file_ = filesystem::OpenFile(absolute, "wb");
    }
  } catch (const std::exception&) {
    // Only allocation can throw here; it is reported like any other failure below.
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }
  if (!file_) {
    QOV_LOG_ERROR(kLogGpu, "TraceWriter: Failed to open trace file: {}", shown);
    return false;
  }
  if (!file_buffer_) {
    file_buffer_ = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
  }
  std::setvbuf(file_, file_buffer_.get(), _IOFBF, kFileBufferBytes);
  QOV_LOG_INFO(kLogGpu, "TraceWriter: Opened trace file: {}", shown);

  TraceHeader header = {};
  header.version = kTraceFormatVersion;
  std::memcpy(header.build_commit, kTraceBuildCommit, sizeof(kTraceBuildCommit) - 1);
  header.title_id = title_id;
  WriteBytes(&header, sizeof(header));
  cached_memory_reads_.clear();
  return true;
}

void TraceWriter::Close() {
  if (!file_) {
    return;
  }
  cached_memory_reads_.clear();
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
  QOV_LOG_INFO(kLogGpu, "TraceWriter: Closed trace file");
}

void TraceWriter::Flush() {
  if (file_) {
    std::fflush(file_);
  }
}

template <typename Command>
void TraceWriter::WriteCommand(const Command& command) {
  if (file_) {
    WriteBytes(&command, sizeof(command));
  }
}

void TraceWriter::WriteBytes(const void* bytes, size_t length) {
  if (length) {
    std::fwrite(bytes, 1, length, file_);
  }
}

void TraceWriter::WritePrimaryBufferStart(uint32_t base_ptr, uint32_t count) {
  WriteCommand(PrimaryBufferStartCommand{TraceCommandType::PrimaryBufferStart, base_ptr, 0});
}

void TraceWriter::WritePrimaryBufferEnd() {
  WriteCommand(PrimaryBufferEndCommand{TraceCommandType::PrimaryBufferEnd});
}

void TraceWriter::WriteIndirectBufferStart(uint32_t base_ptr, uint32_t count) {
  WriteCommand(IndirectBufferStartCommand{TraceCommandType::IndirectBufferStart, base_ptr, 0});
}

void TraceWriter::WriteIndirectBufferEnd() {
  WriteCommand(IndirectBufferEndCommand{TraceCommandType::IndirectBufferEnd});
}

void TraceWriter::WritePacketStart(uint32_t base_ptr, std::span<const uint8_t> first,
                                   std::span<const uint8_t> second) {
  if (!file_) {
    return;
  }
  // Whole dwords only, and no more than the 32-bit count can name.
  const uint64_t count = std::min<uint64_t>((first.size() + second.size()) / 4, UINT32_MAX / 4);
  const PacketStartCommand command = {TraceCommandType::PacketStart, base_ptr,
                                      static_cast<uint32_t>(count)};
  WriteBytes(&command, sizeof(command));
  const size_t from_first = std::min<size_t>(first.size(), count * 4);
  WriteBytes(first.data(), from_first);
  WriteBytes(second.data(), count * 4 - from_first);
}

void TraceWriter::WritePacketStart(uint32_t base_ptr, const RingBuffer::ReadRange& words) {
  WritePacketStart(base_ptr, std::span<const uint8_t>(words.first, words.first_length),
                   std::span<const uint8_t>(words.second, words.second_length));
}

void TraceWriter::WritePacketEnd() {
  WriteCommand(PacketEndCommand{TraceCommandType::PacketEnd});
}

void TraceWriter::WriteMemoryRead(uint32_t base_ptr, uint32_t length, const void* host_ptr) {
  WriteMemoryCommand(TraceCommandType::MemoryRead, base_ptr, length, host_ptr);
}

void TraceWriter::WriteMemoryWrite(uint32_t base_ptr, uint32_t length, const void* host_ptr) {
  WriteMemoryCommand(TraceCommandType::MemoryWrite, base_ptr, length, host_ptr);
}

void TraceWriter::WriteMemoryReadCached(uint32_t base_ptr, uint32_t length) {
  // Without a file the cache is not filled either: it is emptied at the next Open anyway, and the
  // callers report their reads whether or not a trace runs.
  if (!file_) {
    return;
  }
  if (cached_memory_reads_.insert((uint64_t{base_ptr} << 32) | length).second) {
    WriteMemoryCommand(TraceCommandType::MemoryRead, base_ptr, length, nullptr);
  }
}

void TraceWriter::WriteMemoryReadCachedNop(uint32_t base_ptr, uint32_t length) {
  if (file_) {
    cached_memory_reads_.insert((uint64_t{base_ptr} << 32) | length);
  }
}

void TraceWriter::WriteMemoryCommand(TraceCommandType type, uint32_t base_ptr, uint32_t length,
                                     const void* host_ptr) {
  if (!file_) {
    return;
  }
  // The record restores the bytes at the low 29 bits of base_ptr: a range that would run past the
  // end of physical memory is cut there, and physical reads stay inside the view.
  const uint32_t physical = base_ptr & kPhysicalMask;
  length = static_cast<uint32_t>(std::min<uint64_t>(length, xenos::kPhysicalMemorySize - physical));
  const void* source = host_ptr ? host_ptr : membase_ + physical;
  MemoryCommand head = {};
  head.type = type;
  head.base_ptr = base_ptr;
  head.decoded_length = length;
  WriteRecord(head, source, length, compress_output_ && length > kCompressionThreshold);
}

void TraceWriter::WriteEdramSnapshot(const void* snapshot) {
  if (!file_) {
    return;
  }
  EdramSnapshotCommand head = {};
  head.type = TraceCommandType::EdramSnapshot;
  WriteRecord(head, snapshot, xenos::GetEdramSizeBytes(), compress_output_);
}

void TraceWriter::WriteEvent(TraceEventType event_type) {
  WriteCommand(EventCommand{TraceCommandType::Event, event_type});
}

void TraceWriter::WriteRegisters(uint32_t first_register, const uint32_t* register_values,
                                 uint32_t register_count, bool execute_callbacks) {
  if (!file_) {
    return;
  }
  RegistersCommand head = {};
  head.type = TraceCommandType::Registers;
  head.first_register = first_register;
  head.register_count = register_count;
  head.execute_callbacks = execute_callbacks ? 1 : 0;
  WriteRecord(head, register_values, size_t{register_count} * 4, compress_output_);
}

void TraceWriter::WriteGammaRamp(const void* gamma_table, const void* gamma_pwl,
                                 uint8_t rw_component) {
  if (!file_) {
    return;
  }
  // The two tables are one payload (and one snappy block), the 256-entry table first.
  std::array<uint8_t, kTraceGammaRampBytes> ramp;
  std::memcpy(ramp.data(), gamma_table, kTraceGammaTableBytes);
  std::memcpy(ramp.data() + kTraceGammaTableBytes, gamma_pwl, kTraceGammaPwlBytes);
  GammaRampCommand head = {};
  head.type = TraceCommandType::GammaRamp;
  head.rw_component = rw_component;
  WriteRecord(head, ramp.data(), ramp.size(), compress_output_);
}

template <typename Head>
void TraceWriter::WriteRecord(Head head, const void* payload, size_t length, bool compress) {
  head.encoding_format = MemoryEncodingFormat::None;
  head.encoded_length = static_cast<uint32_t>(length);
  if (!compress) {
    WriteBytes(&head, sizeof(head));
    WriteBytes(payload, length);
    return;
  }
  // The head goes first with a provisional length; the block streams into the file right after
  // it; then the head is rewritten with the block's length and writing resumes after the block.
  const int64_t position = filesystem::Tell(file_);
  head.encoding_format = MemoryEncodingFormat::Snappy;
  WriteBytes(&head, sizeof(head));
  snappy::ByteArraySource source(static_cast<const char*>(payload), length);
  SnappySink sink(file_);
  head.encoded_length = static_cast<uint32_t>(snappy::Compress(&source, &sink));
  if (position < 0) {
    // A stream without positions cannot be rewritten in place; a second head would corrupt it.
    return;
  }
  filesystem::Seek(file_, position, SEEK_SET);
  WriteBytes(&head, sizeof(head));
  filesystem::Seek(file_, position + int64_t{sizeof(head)} + head.encoded_length, SEEK_SET);
}

}  // namespace qov::graphics
