/*
 * Measures the record at the start of a span, so that a caller can step through the flat sequence
 * of records. The type picks the fixed part's size and, where a payload follows, the place of its
 * length field; the sum is returned only if it fits the span. Every record holds at least its
 * 4-byte type, so 0 can't be mistaken for a size.
 */
#include "graphics/trace_format.h"

#include <cstring>

namespace qov::graphics {

namespace {

// Copied rather than read through a cast pointer: payloads have any byte length, so a record can
// start unaligned.
uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint64_t GetTraceRecordSize(std::span<const uint8_t> data) {
  if (data.size() < 4) {
    return 0;
  }
  // The fixed part's size, and where in it the payload length lies (in dwords for the buffer
  // starts, in bytes for the rest); a length offset of 0 means no payload.
  size_t fixed = 0;
  size_t length_at = 0;
  uint64_t unit = 1;
  switch (static_cast<TraceCommandType>(LoadLE32(data.data()))) {
    case TraceCommandType::PrimaryBufferStart:
    case TraceCommandType::IndirectBufferStart:
    case TraceCommandType::PacketStart:
      fixed = sizeof(BufferStartCommand);
      length_at = offsetof(BufferStartCommand, count);
      unit = 4;
      break;
    case TraceCommandType::PrimaryBufferEnd:
    case TraceCommandType::IndirectBufferEnd:
    case TraceCommandType::PacketEnd:
      fixed = sizeof(BufferEndCommand);
      break;
    case TraceCommandType::MemoryRead:
    case TraceCommandType::MemoryWrite:
      fixed = sizeof(MemoryCommand);
      length_at = offsetof(MemoryCommand, encoded_length);
      break;
    case TraceCommandType::EdramSnapshot:
      fixed = sizeof(EdramSnapshotCommand);
      length_at = offsetof(EdramSnapshotCommand, encoded_length);
      break;
    case TraceCommandType::Event:
      fixed = sizeof(EventCommand);
      break;
    case TraceCommandType::Registers:
      fixed = sizeof(RegistersCommand);
      length_at = offsetof(RegistersCommand, encoded_length);
      break;
    case TraceCommandType::GammaRamp:
      fixed = sizeof(GammaRampCommand);
      length_at = offsetof(GammaRampCommand, encoded_length);
      break;
    default:
      return 0;
  }
  if (data.size() < fixed) {
    return 0;
  }
  // A packet of 3 dwords gives 12 + 4 * 3 = 24. The 64-bit unit keeps a huge count from wrapping
  // to a small size.
  const uint64_t size = fixed + (length_at ? unit * LoadLE32(data.data() + length_at) : 0);
  return size <= data.size() ? size : 0;
}

}  // namespace qov::graphics
