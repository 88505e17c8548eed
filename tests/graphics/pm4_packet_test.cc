/*
 * Checks how single PM4 packets are classified and summarized, using tables of hand-built packets.
 * Each case is written in host-order dwords, turned big-endian by Packet and passed to
 * GetPacketCategory or SummarizePacket with the number of dwords available. The summary is then
 * compared by return value, descriptor, length and list of actions. These are checked separately
 * because a false result can still come with a descriptor and even with register writes.
 */
#include "graphics/pm4_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qov::graphics {
namespace {

using enum xenos::PM4Type3Opcode;

// A packet as a trace stores it: host-order dwords turned big-endian.
std::vector<uint32_t> Packet(std::vector<uint32_t> dwords) {
  // The parameter is a copy, so the case tables stay in host order.
  for (uint32_t& d : dwords)
    d = __builtin_bswap32(d);
  return dwords;
}

// The count field holds one less than the number of values: Type0(0x2100, 3) is 0x00022100, or
// 0x0002A100 with same_register. A value_count of 0 would wrap and spill into the packet type
// bits, so pass at least 1.
constexpr uint32_t Type0(uint32_t reg, uint32_t value_count, bool same_register = false) {
  return (value_count - 1) << 16 | (same_register ? 1u << 15 : 0) | reg;
}
// Unlike in Type0, `count` is the raw field, one less than the payload dwords: a count of 1 means
// two payload dwords and a packet of three.
constexpr uint32_t Type3(xenos::PM4Type3Opcode opcode, uint32_t count, bool predicated = false) {
  return 0xC0000000u | count << 16 | static_cast<uint32_t>(opcode) << 8 | (predicated ? 1 : 0);
}

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// Keeps order and repeats, so writes to one register stay distinct. A wrong kind is reported with
// EXPECT because gtest's ASSERT macros need a function returning void.
Writes RegisterWrites(const Pm4PacketSummary& summary) {
  Writes writes;
  for (const Pm4PacketAction& a : summary.actions) {
    EXPECT_EQ(a.kind, Pm4PacketActionKind::RegisterWrite);
    writes.emplace_back(a.register_write.index, a.register_write.value);
  }
  return writes;
}

TEST(Pm4PacketTest, Categories) {
  struct Case {
    uint32_t header;
    Pm4PacketCategory category;
  };
  const Case cases[] = {
      // A type-0 header whose bits 8-14 happen to hold the draw opcode is a register write.
      {0x00002200u, Pm4PacketCategory::General},
      {Type3(PM4_DRAW_INDX, 1), Pm4PacketCategory::Draw},
      {Type3(PM4_DRAW_INDX_2, 1, true), Pm4PacketCategory::Draw},
      {Type3(PM4_QOV_SWAP, 0), Pm4PacketCategory::Swap},
      {Type3(PM4_SET_CONSTANT, 1), Pm4PacketCategory::General},
      {0x80000000u, Pm4PacketCategory::General},                // type 2 filler
      {0x40000000u | (0x64 << 8), Pm4PacketCategory::General},  // type 1
  };
  for (const Case& c : cases) {
    // Only the header is supplied, so the category has to come from it alone even where it
    // announces a payload.
    const std::vector<uint32_t> p = Packet({c.header});
    EXPECT_EQ(GetPacketCategory(p.data(), 1), c.category) << std::hex << c.header;
  }
  EXPECT_EQ(GetPacketCategory(nullptr, 0), Pm4PacketCategory::General);
}

TEST(Pm4PacketTest, SummariesOfRegisterWritingPackets) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dwords;
    const char* descriptor;
    uint32_t dword_count;
    bool result;
    Writes writes;
  };
  // The load packets give a start index and a size but carry no register values, so each expected
  // write holds this value instead.
  const uint32_t kDead = 0xDEADBEEF;
  // Expected registers are a base chosen by the type in bits 16 and up, plus the index below it:
  // type 1 with index 6 starts at 0x4800 + 6 = 0x4806, and type 3 with index 2 gives 0x4908 + 2 =
  // 0x490A. The unknown type 5 answers false yet still writes to the bare index 0x12.
  // PM4_SET_CONSTANT2 uses only the low half of its dword, so 0xABCD2100 means register 0x2100.
  const Case cases[] = {
      {"Type0Consecutive",
       {Type0(0x2100, 3), 1, 2, 3},
       "PM4_TYPE0",
       4,
       true,
       {{0x2100, 1}, {0x2101, 2}, {0x2102, 3}}},
      {"Type0OneRegister",
       {Type0(0x2100, 3, true), 1, 2, 3},
       "PM4_TYPE0",
       4,
       true,
       {{0x2100, 1}, {0x2100, 2}, {0x2100, 3}}},
      {"Type1",
       {0x40000000u | 0x123u << 11 | 0x456u, 7, 8},
       "PM4_TYPE1",
       3,
       true,
       {{0x456, 7}, {0x123, 8}}},
      {"Type2", {0x80000000u}, "PM4_TYPE2", 1, true, {}},
      {"SetConstantFetch",
       {Type3(PM4_SET_CONSTANT, 6), 1u << 16 | 6, 10, 11, 12, 13, 14, 15},
       "PM4_SET_CONSTANT",
       8,
       true,
       {{0x4806, 10}, {0x4807, 11}, {0x4808, 12}, {0x4809, 13}, {0x480A, 14}, {0x480B, 15}}},
      {"SetConstantLoop",
       {Type3(PM4_SET_CONSTANT, 1), 3u << 16 | 2, 9},
       "PM4_SET_CONSTANT",
       3,
       true,
       {{0x490A, 9}}},
      {"SetConstantUnknownType",
       {Type3(PM4_SET_CONSTANT, 1), 5u << 16 | 0x12, 9},
       "PM4_SET_CONSTANT",
       3,
       false,
       {{0x12, 9}}},
      {"SetConstant2",
       {Type3(PM4_SET_CONSTANT2, 2), 0xABCD2100, 5, 6},
       "PM4_SET_CONSTANT2",
       4,
       true,
       {{0x2100, 5}, {0x2101, 6}}},
      {"SetShaderConstants",
       {Type3(PM4_SET_SHADER_CONSTANTS, 1), 0x4000, 5},
       "PM4_SET_SHADER_CONSTANTS",
       3,
       true,
       {{0x4000, 5}}},
      {"LoadAluConstantPlaceholders",
       {Type3(PM4_LOAD_ALU_CONSTANT, 2), 0x1000, 16, 4},
       "PM4_LOAD_ALU_CONSTANT",
       4,
       true,
       {{0x4010, kDead}, {0x4011, kDead}, {0x4012, kDead}, {0x4013, kDead}}},
      {"LoadAluConstantSizeZero",
       {Type3(PM4_LOAD_ALU_CONSTANT, 2), 0x1000, 16, 0},
       "PM4_LOAD_ALU_CONSTANT",
       4,
       true,
       {}},
      {"LoadAluConstantUnknownType",
       {Type3(PM4_LOAD_ALU_CONSTANT, 2), 0x1000, 7u << 16, 4},
       "PM4_LOAD_ALU_CONSTANT",
       4,
       true,
       {}},
      {"IndirectBufferOtherOpcode",
       {Type3(PM4_INDIRECT_BUFFER_PFD, 1), 0x1000, 0x20},
       "PM4_INDIRECT_BUFFER",
       3,
       true,
       {}},
      {"Unknown",
       {Type3(static_cast<xenos::PM4Type3Opcode>(0x7F), 0), 0},
       "PM4_TYPE3_UNKNOWN",
       2,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> p = Packet(c.dwords);
    Pm4PacketSummary summary;
    EXPECT_EQ(SummarizePacket(p.data(), p.size(), &summary), c.result);
    // Stops the test here, since the next line dereferences the descriptor.
    ASSERT_NE(summary.descriptor, nullptr);
    EXPECT_STREQ(summary.descriptor->name, c.descriptor);
    EXPECT_EQ(summary.dword_count, c.dword_count);
    EXPECT_FALSE(summary.predicated);
    EXPECT_EQ(RegisterWrites(summary), c.writes);
  }
}

TEST(Pm4PacketTest, BinActionsAndPredicate) {
  struct Case {
    xenos::PM4Type3Opcode opcode;
    bool predicated;
    Pm4PacketActionKind kind;
  };
  const Case cases[] = {
      {PM4_SET_BIN_MASK_LO, true, Pm4PacketActionKind::SetBinMask},
      {PM4_SET_BIN_SELECT_LO, false, Pm4PacketActionKind::SetBinSelect},
  };
  for (const Case& c : cases) {
    // The value has bits set at both ends, so a missed byte swap would show as 0x0F000080. The
    // predicate is bit 0 of the header and is tried both set and clear.
    const std::vector<uint32_t> p = Packet({Type3(c.opcode, 0, c.predicated), 0x8000000F});
    Pm4PacketSummary summary;
    ASSERT_TRUE(SummarizePacket(p.data(), p.size(), &summary));
    EXPECT_EQ(summary.predicated, c.predicated);
    ASSERT_EQ(summary.actions.size(), 1u);
    EXPECT_EQ(summary.actions[0].kind, c.kind);
    EXPECT_EQ(summary.actions[0].bin_value, 0x8000000Fu);
  }
}

// A damaged trace can claim more dwords than its record holds: the summary must answer false
// without reading past what is available (AddressSanitizer checks the exact-size copies).
TEST(Pm4PacketTest, TruncatedPacketsAnswerFalse) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dwords;  // all that is available
  };
  // The first and third cases fill the 14-bit count field: each claims 0x3FFF + 2 = 16385 dwords
  // while two or three are available. The bin mask case lacks just its one payload dword.
  const Case cases[] = {
      {"Type0", {Type0(0x2100, 0x4000), 1, 2}},
      {"Type1", {0x40000000u, 1}},
      {"SetConstant", {Type3(PM4_SET_CONSTANT, 0x3FFF), 1u << 16}},
      {"SetConstant2", {Type3(PM4_SET_CONSTANT2, 4), 0x2100, 1}},
      {"SetBinMask", {Type3(PM4_SET_BIN_MASK_LO, 0)}},
      // Fits its record but is shorter than its opcode's fields.
      {"LoadAluConstantTooShort", {Type3(PM4_LOAD_ALU_CONSTANT, 0), 0x1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> be = Packet(c.dwords);
    // A vector may own capacity beyond its size, which could hide an overread; this allocation
    // ends right after the last dword.
    auto exact = std::make_unique<uint32_t[]>(be.size());
    std::copy(be.begin(), be.end(), exact.get());
    Pm4PacketSummary summary;
    EXPECT_FALSE(SummarizePacket(exact.get(), be.size(), &summary));
    // Nothing partial is reported, even for the type-0 packet whose first two values are
    // available.
    EXPECT_TRUE(summary.actions.empty());
    ASSERT_NE(summary.descriptor, nullptr) << "the header still names the packet";
  }
  // With no dwords there is no header to name the packet, so code that handles a false result must
  // allow for a null descriptor.
  Pm4PacketSummary empty;
  EXPECT_FALSE(SummarizePacket(nullptr, 0, &empty));
  EXPECT_EQ(empty.descriptor, nullptr);
}

}  // namespace
}  // namespace qov::graphics
