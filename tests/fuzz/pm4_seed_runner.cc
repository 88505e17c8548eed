// Runs the PM4 fuzz target's entry function over every seed of its corpus, without libFuzzer, so
// the normal and sanitizer test runs check the seeds. With --write-seeds it writes the seeds: trace
// record streams made by the trace writer (header removed) and single packets.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "graphics/pm4_packet.h"
#include "graphics/trace_writer.h"
#include "seed_files.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::graphics;
using enum xenos::PM4Type3Opcode;
using qov::fuzz::BigEndian;

constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count, bool predicated = false) {
  return 0xC0000000u | count << 16 | static_cast<uint32_t>(opcode) << 8 | (predicated ? 1 : 0);
}

int WriteSeeds(const fs::path& corpus) {
  const std::vector<std::vector<uint32_t>> packets = {
      {0x00022100, 1, 2, 3},                       // type 0, three registers
      {0x00028100, 1, 2, 3},                       // type 0, one register three times
      {0x40000000u | 0x123u << 11 | 0x456, 7, 8},  // type 1
      {0x80000000},                                // type 2 filler
      {Type3(PM4_SET_CONSTANT, 2), 1u << 16 | 6, 10, 11},
      {Type3(PM4_SET_CONSTANT, 1), 4u << 16 | 0x10, 9},
      {Type3(PM4_LOAD_ALU_CONSTANT, 2), 0x1000, 16, 4},
      {Type3(PM4_SET_CONSTANT2, 2), 0x2100, 5, 6},
      {Type3(PM4_SET_SHADER_CONSTANTS, 1), 0x4000, 5},
      {Type3(PM4_SET_BIN_MASK_LO, 0), 0xF},
      {Type3(PM4_SET_BIN_SELECT_LO, 0, true), 0x3},
      {Type3(PM4_DRAW_INDX_2, 1, true), 0x00040004, 0},
      {Type3(PM4_WAIT_REG_MEM, 4), 3, 0x1000, 0, 0xFFFFFFFF, 10},
      {Type3(PM4_QOV_SWAP, 0), 0},
  };
  fs::create_directories(corpus);
  const fs::path trace_path = corpus / "trace.tmp";
  {
    std::vector<uint8_t> memory(0x10000, 0x5A);
    TraceWriter writer(memory.data());
    if (!writer.Open(trace_path, 0)) {
      return 1;
    }
    writer.WritePrimaryBufferStart(0x1000, 0);
    for (const auto& packet : packets) {
      const std::vector<uint8_t> bytes = BigEndian(packet);
      writer.WritePacketStart(0x1000, bytes);
      writer.WriteMemoryRead(0x100, 24);
      writer.WritePacketEnd();
    }
    writer.WritePrimaryBufferEnd();
    writer.WriteEvent(TraceEventType::Swap);
    writer.Close();
  }
  const std::vector<uint8_t> trace = qov::fuzz::ReadSeedFile(trace_path);
  fs::remove(trace_path);
  qov::fuzz::WriteSeedFile(corpus / "trace_records",
                           std::span<const uint8_t>(trace).subspan(sizeof(TraceHeader)));
  for (size_t i = 0; i < packets.size(); ++i) {
    qov::fuzz::WriteSeedFile(corpus / ("packet_" + std::to_string(i)), BigEndian(packets[i]));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "pm4_fuzzer_seeds", WriteSeeds);
}
