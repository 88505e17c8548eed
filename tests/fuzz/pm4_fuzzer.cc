// Fuzz target for the PM4 packet classification and the trace record-size rule, which run over
// the packets of trace files (outside input). No input may make them read outside it, and a
// packet they describe must agree with itself.
//
// The input is read two ways: as one packet (its dwords, big-endian, as a PacketStart record
// holds them), and as a stream of trace records without the file header, whose PacketStart
// records are classified with the dword count each record claims, bounded by what follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "graphics/pm4_packet.h"
#include "graphics/trace_format.h"

namespace {

using namespace qov::graphics;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void Classify(const uint8_t* packet, uint32_t dword_count) {
  const Pm4PacketCategory category = GetPacketCategory(packet, dword_count);
  Pm4PacketSummary summary;
  const bool whole = SummarizePacket(packet, dword_count, &summary);
  if (!dword_count) {
    Check(!whole && category == Pm4PacketCategory::General);
    return;
  }
  // The header alone names the packet, so its table entry agrees with the category.
  Check(summary.descriptor != nullptr && summary.descriptor->category == category);
  Check(!whole || summary.dword_count <= dword_count);
  Check(summary.actions.size() <= 0x4000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that AddressSanitizer sees a read of even one byte past the input
  // (the seed runner's buffers may have slack).
  auto bytes = std::make_unique<uint8_t[]>(size);
  if (size) {
    std::memcpy(bytes.get(), data, size);
  }
  Classify(bytes.get(), static_cast<uint32_t>(size / 4));

  size_t offset = 0;
  while (size - offset >= 4) {
    const std::span<const uint8_t> rest(bytes.get() + offset, size - offset);
    const uint64_t record_size = GetTraceRecordSize(rest);
    if (!record_size) {
      break;
    }
    Check(record_size <= rest.size());
    uint32_t type, count;
    std::memcpy(&type, rest.data(), 4);
    if (static_cast<TraceCommandType>(type) == TraceCommandType::PacketStart) {
      std::memcpy(&count, rest.data() + 8, 4);
      Check(uint64_t{count} * 4 + sizeof(PacketStartCommand) == record_size);
      Classify(rest.data() + sizeof(PacketStartCommand), count);
    }
    offset += record_size;
  }
  return 0;
}
