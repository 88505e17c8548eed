// Runs the trace player's fuzz target over every seed of its corpus, without libFuzzer, so the
// normal and sanitizer test runs check the seeds. With --write-seeds it writes them: traces made
// by the trace writer (two frames of register, gamma and memory snapshots, draws, an indirect
// buffer and swaps, raw and compressed), and damaged forms of them: cut short, a record type above
// the last, payloads that claim sizes they do not hold, a register count of 0xFFFFFFFF, a packet
// past the end of physical memory, an old version, a gamma ramp of a component above 2 and a shader
// load shorter than the words it reads.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/pm4_packet.h"
#include "graphics/trace_format.h"
#include "graphics/trace_writer.h"
#include "seed_files.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::graphics;
using enum xenos::PM4Type3Opcode;
using qov::fuzz::BigEndian;

constexpr uint32_t Type0(uint32_t index, uint32_t count) {
  return ((count - 1) << 16) | index;
}
constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count) {
  return 0xC0000000u | ((count - 1) << 16) | (static_cast<uint32_t>(opcode) << 8);
}

void Append32(std::vector<uint8_t>& bytes, std::initializer_list<uint32_t> values) {
  for (uint32_t value : values) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + 4);
  }
}

// A trace of two frames from the writer, compressed or raw.
std::vector<uint8_t> WriterTrace(const fs::path& path, bool compress) {
  // Guest memory as the writer sees it: every read passes its own host copy.
  static const std::vector<uint8_t> guest(0x2000, 0x5A);
  {
    TraceWriter writer(guest.data(), compress);
    if (!writer.Open(path, 0x6E1F0C37)) {
      return {};
    }
    std::vector<uint32_t> registers(0x5003, 0);
    registers[0x2000] = 7;
    // The whole register file compressed; a short run raw (the seeds stay small).
    const uint32_t first = compress ? 0 : 0x2000;
    const uint32_t count = compress ? static_cast<uint32_t>(registers.size()) : 16;
    writer.WriteRegisters(first, registers.data() + first, count, false);
    std::vector<uint32_t> gamma(kTraceGammaRampBytes / 4, 0x3FF);
    writer.WriteGammaRamp(gamma.data(), gamma.data() + kTraceGammaTableBytes / 4, 1);
    for (uint32_t frame = 0; frame < 2; ++frame) {
      writer.WritePrimaryBufferStart(0x100000, 0);
      writer.WritePacketStart(0x100000, BigEndian({Type0(0x2100, 2), frame, 2}));
      writer.WritePacketEnd();
      writer.WritePacketStart(0x10000C, BigEndian({Type3(PM4_DRAW_INDX, 2), 0, 0}));
      writer.WriteMemoryRead(0x200000, 0x10, guest.data());
      writer.WriteMemoryRead(0x210000, 0x1800, guest.data());
      writer.WritePacketEnd();
      writer.WritePacketStart(0x100018, BigEndian({Type3(PM4_INDIRECT_BUFFER, 2), 0x300000, 3}));
      writer.WriteIndirectBufferStart(0x300000, 3);
      writer.WritePacketStart(0x300000, BigEndian({Type3(PM4_DRAW_INDX_2, 2), 0, 0}));
      writer.WritePacketEnd();
      writer.WriteIndirectBufferEnd();
      writer.WritePacketEnd();
      writer.WritePacketStart(0x100020,
                              BigEndian({Type3(PM4_QOV_SWAP, 4), 0x53574150, 0x1000, 64, 64}));
      writer.WriteEvent(TraceEventType::Swap);
      writer.WritePacketEnd();
      writer.WriteMemoryWrite(0x200000, 0x10, guest.data());
      writer.WritePrimaryBufferEnd();
    }
  }
  std::vector<uint8_t> bytes = qov::fuzz::ReadSeedFile(path);
  fs::remove(path);
  return bytes;
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const std::vector<uint8_t> compressed = WriterTrace(corpus / "trace.tmp", true);
  const std::vector<uint8_t> raw = WriterTrace(corpus / "trace.tmp", false);
  if (compressed.empty() || raw.empty()) {
    return 1;
  }
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = {
      {"writer_compressed", compressed},
      {"writer_raw", raw},
  };
  // Cut inside a record.
  seeds.push_back({"cut", std::vector<uint8_t>(raw.begin(), raw.begin() + raw.size() / 2 + 1)});
  // The header of version 0.
  std::vector<uint8_t> old = raw;
  old[0] = 0;
  seeds.push_back({"version_0", old});
  // Records that lie, after the raw trace.
  const std::vector<uint8_t> header(raw.begin(), raw.begin() + sizeof(TraceHeader));
  auto after_header = [&](std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes = header;
    Append32(bytes, words);
    return bytes;
  };
  // A memory read whose raw payload is longer than its decoded length, and one whose snappy block
  // is not what it claims.
  seeds.push_back({"raw_longer", after_header({6, 0x1000, 0, 8, 4, 1, 2})});
  seeds.push_back({"snappy_claims", after_header({6, 0x1000, 1, 4, 0x100, 0x00FFFFFF})});
  seeds.push_back({"register_count", after_header({10, 0, 0xFFFFFFFF, 0, 0, 4, 1})});
  seeds.push_back({"edram_damaged", after_header({8, 1, 4, 0xFFFFFFFF})});
  seeds.push_back({"gamma_short", after_header({11, 0, 0, 4, 1})});
  seeds.push_back({"packet_past_the_view", after_header({4, 0x1FFFFFFC, 2, 0, 0, 5})});
  seeds.push_back({"unknown_type", after_header({12, 0, 4, 0, 0})});
  seeds.push_back({"end_without_start", after_header({5, 3, 3, 1, 9, 0, 5})});
  // A raw gamma ramp of component 200, then DC_LUT_RW_INDEX = 0x7F and DC_LUT_WRITE_EN_MASK =
  // 0xFFFFFFFF set without side effects, then one write to the PWL port (2,696 bytes in all).
  {
    std::vector<uint8_t> bytes = header;
    Append32(bytes, {11, 200, 0, kTraceGammaRampBytes});
    bytes.resize(bytes.size() + kTraceGammaRampBytes, 0x40);
    Append32(bytes, {10, 0x1922, 6, 0, 0, 24, 0x7F, 0, 0, 0, 0, 0xFFFFFFFF, 4, 0x1000, 2});
    const std::vector<uint8_t> words = BigEndian({Type0(0x1924, 1), 0x12345678});
    bytes.insert(bytes.end(), words.begin(), words.end());
    Append32(bytes, {5});
    seeds.push_back({"gamma_component_200", bytes});
  }
  // The six words whose shader load ran the reader backwards for ever (88 bytes in all).
  seeds.push_back({"shader_load_count_0",
                   after_header({4, 0x1000, 6, 0x80, 0x80, 0x80, 0x2700C0, 0x80, 0x80, 5})});
  for (const auto& [name, bytes] : seeds) {
    qov::fuzz::WriteSeedFile(corpus / name, bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "trace_player_fuzzer_seeds", WriteSeeds);
}
