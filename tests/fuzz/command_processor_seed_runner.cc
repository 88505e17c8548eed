// Runs the command-processor fuzz target's entry function over every seed of its corpus, without
// libFuzzer, so the normal and sanitizer test runs check the seeds. With --write-seeds it writes
// them: valid packet streams of every opcode the interpreter knows, and the faults it must survive
// (a ring of nothing, a 0-word and self-referencing indirect buffers, ranges at 512 MiB, handlers
// whose packets are shorter than the words they read, a memory wait that never holds).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/pm4_packet.h"
#include "graphics/register_names.h"
#include "seed_files.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::graphics;
using enum xenos::PM4Type3Opcode;

// An opcode the interpreter does not know.
constexpr auto kUnknownOpcode = static_cast<xenos::PM4Type3Opcode>(0x4D);

constexpr uint32_t Type0(uint32_t index, uint32_t count, bool one_register = false) {
  return ((count - 1) << 16) | (one_register ? 0x8000u : 0u) | index;
}
constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count, bool predicated = false) {
  return 0xC0000000u | ((count - 1) << 16) | (static_cast<uint32_t>(opcode) << 8) |
         (predicated ? 1u : 0u);
}

// The fuzz input: the placement byte (1: against the end of physical memory), then the words.
std::vector<uint8_t> Seed(bool at_end, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes(1 + words.size() * 4);
  bytes[0] = at_end ? 1 : 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t word = __builtin_bswap32(words[i]);
    std::memcpy(&bytes[1 + 4 * i], &word, 4);
  }
  return bytes;
}

// Every opcode that reads a fixed number of words, each with a count field of 0 (one data word of
// 0x2000), so that those reading more would read the next packet's header.
std::vector<uint32_t> OneWordPackets() {
  std::vector<uint32_t> words;
  for (const xenos::PM4Type3Opcode opcode :
       {PM4_REG_RMW,           PM4_VIZ_QUERY,         PM4_WAIT_FOR_IDLE,       PM4_IM_LOAD,
        PM4_IM_LOAD_IMMEDIATE, PM4_LOAD_ALU_CONSTANT, PM4_INDIRECT_BUFFER_PFD, PM4_INVALIDATE_STATE,
        PM4_WAIT_REG_MEM,      PM4_REG_TO_MEM,        PM4_INDIRECT_BUFFER,     PM4_COND_WRITE,
        PM4_TYPE3_0x50,        PM4_TYPE3_0x51,        PM4_INTERRUPT,           PM4_EVENT_WRITE_SHD,
        PM4_EVENT_WRITE_EXT,   PM4_EVENT_WRITE_ZPD,   PM4_CONTEXT_UPDATE,      PM4_SET_BIN_MASK_LO,
        PM4_SET_BIN_MASK_HI,   PM4_SET_BIN_SELECT_LO, PM4_SET_BIN_SELECT_HI,   PM4_QOV_SWAP}) {
    words.push_back(Type3(opcode, 1));
    words.push_back(0x2000);
  }
  return words;
}

// `packets` indirect-buffer packets at `address`, each calling all of them again.
std::vector<uint32_t> SelfCalls(uint32_t address, uint32_t packets) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < packets; ++i) {
    words.insert(words.end(), {Type3(PM4_INDIRECT_BUFFER, 2), address, packets * 3});
  }
  return words;
}

int WriteSeeds(const fs::path& corpus) {
  // The low buffer lies at physical 0x01000000.
  constexpr uint32_t kBuffer = 0x01000000;
  const std::vector<std::pair<bool, std::vector<uint32_t>>> seeds = {
      {false,
       {0, 0x80000000, Type3(PM4_NOP, 2), 1, 2, Type0(0x2000, 3), 1, 2, 3, Type0(0x2000, 4, true),
        1, 2, 3, 4, 0x40000000u | (0x12u << 11) | 0x34, 5, 6}},
      {false,
       {Type3(PM4_SET_CONSTANT, 3), (2u << 16) | 3, 1, 2, Type3(PM4_SET_CONSTANT, 2),
        (5u << 16) | 3, 9, Type3(PM4_SET_CONSTANT2, 2), 0x2100, 5, Type3(PM4_LOAD_ALU_CONSTANT, 3),
        0x2000, 0, 16}},
      {false,
       {Type3(PM4_MEM_WRITE, 3),
        0x1000 | 2,
        1,
        2,
        Type3(PM4_REG_TO_MEM, 2),
        0x2000,
        0x1010,
        Type3(PM4_COND_WRITE, 6),
        0x113,
        0x1000,
        0,
        0,
        0x1020 | 2,
        7,
        Type3(PM4_EVENT_WRITE, 1),
        0x15,
        Type3(PM4_EVENT_WRITE_SHD, 3),
        0x80000015,
        0x1030 | 2,
        0,
        Type3(PM4_EVENT_WRITE_EXT, 2),
        0x16,
        0x1040}},
      {false,
       {Type3(PM4_WAIT_REG_MEM, 5), 0x13, 0x1000, 1, 0xFF, 0x100, Type3(PM4_WAIT_REG_MEM, 5), 3,
        reg::COHER_STATUS_HOST, 0, 0xFFFFFFFF, 0, Type3(PM4_REG_RMW, 3), 0xC0000100, 0x101, 0x102}},
      {false,
       {Type3(PM4_SET_BIN_SELECT_LO, 1),
        0,
        Type3(PM4_SET_CONSTANT, 2, true),
        (4u << 16) | 1,
        2,
        Type3(PM4_TYPE3_0x50, 2),
        0,
        1,
        Type3(PM4_TYPE3_0x51, 2),
        0,
        1,
        Type3(PM4_QOV_SWAP, 4, true),
        0x53574150,
        0x1000,
        64,
        64,
        Type3(PM4_QOV_SWAP, 4),
        0x53574150,
        0x1000,
        64,
        64,
        Type3(PM4_INTERRUPT, 1),
        0x21,
        Type3(PM4_ME_INIT, 2),
        1,
        2,
        Type3(kUnknownOpcode, 1),
        0}},
      // The gamma ports and the scratch write-back.
      {false,
       {Type0(reg::DC_LUT_WRITE_EN_MASK, 1),
        7,
        Type0(reg::DC_LUT_RW_INDEX, 1),
        0xFF,
        Type0(reg::DC_LUT_SEQ_COLOR, 3, true),
        1,
        2,
        3,
        Type0(reg::DC_LUT_PWL_DATA, 3, true),
        1,
        2,
        3,
        Type0(reg::DC_LUT_30_COLOR, 1),
        5,
        Type0(reg::SCRATCH_UMSK, 1),
        0xFF,
        Type0(reg::SCRATCH_ADDR, 1),
        0x1FFFFFFE,
        Type0(reg::SCRATCH_REG0, 8),
        1,
        2,
        3,
        4,
        5,
        6,
        7,
        8,
        Type0(0x6000, 2),
        1,
        2}},
      // Indirect buffers: 0 words, one that calls itself, one past the end of memory.
      {false,
       {Type3(PM4_INDIRECT_BUFFER, 2), 0x2000, 0, Type3(PM4_INDIRECT_BUFFER, 2), kBuffer + 0x24, 3,
        Type3(PM4_INDIRECT_BUFFER_PFD, 2), 0x1FFFFFF0, 8, Type3(PM4_NOP, 1), 0,
        Type3(PM4_INDIRECT_BUFFER, 2), kBuffer + 0x24, 3}},
      // Near 512 MiB: the buffer ends there; sources and targets cross the end.
      {true,
       {Type3(PM4_LOAD_ALU_CONSTANT, 3), 0x1FFFFFF8, 0, 4, Type3(PM4_EVENT_WRITE_EXT, 2), 0,
        0x1FFFFFF8, Type3(PM4_MEM_WRITE, 3), 0x1FFFFFFC | 2, 1, 2, Type3(PM4_WAIT_REG_MEM, 5), 0x13,
        0x1FFFFFFF, 1, 0xFF, 0, Type0(0x2000, 4)}},
      // Packets that claim more words than the buffer holds.
      {false, {Type0(0x2000, 0x4000)}},
      {false, {Type3(PM4_REG_RMW, 1), 0}},
      {false, {0x40000000}},
      // Fixed-size handlers whose count field says fewer words than they read: the shader load
      // whose pass-over ran backwards for ever, the immediate load whose size word lies past its
      // packet at the end of physical memory, and every fixed-size opcode with one data word.
      {false, {0x80000000, 0x80000000, 0x80000000, 0xC0002700, 0x80000000, 0x80000000}},
      {true, {0xC0002B00, 0x00000000, 0x0000FFFF}},
      {false, OneWordPackets()},
      // Buffers of 8 and 16 packets that each call the whole buffer again (24 and 48 words).
      {false, SelfCalls(kBuffer, 8)},
      {false, SelfCalls(kBuffer, 16)},
      // A memory wait that never holds, with the longest wait word.
      {false, {Type3(PM4_WAIT_REG_MEM, 5), 0x10, kBuffer + 0x100, 1, 0xFF, 0xFFFFFF00}},
  };
  fs::create_directories(corpus);
  for (size_t i = 0; i < seeds.size(); ++i) {
    qov::fuzz::WriteSeedFile(corpus / ("stream_" + std::to_string(i)),
                             Seed(seeds[i].first, seeds[i].second));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "command_processor_fuzzer_seeds", WriteSeeds);
}
