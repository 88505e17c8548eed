/*
 * Classifies the PM4 packets of a trace and lists the register and bin writes they stand for,
 * without executing them. SummarizePacket reads the byte-swapped header and hands over to the step
 * for its type. That step points the summary at a row of a constant table, records the packet's
 * length, compares it with the dwords available and only then reads the payload. Type-3 packets
 * first go through a compile-time map from opcode to row. GetPacketCategory is a shorter path that
 * needs the header alone. Actions are appended, so a reused summary must be cleared by the caller.
 */
#include "graphics/pm4_packet.h"

#include <array>
#include <cstring>

namespace qov::graphics {

namespace {

using enum xenos::PM4Type3Opcode;

// Row numbers of kDescriptors, so both lists must keep the same order. kDescriptorCount sizes the
// array but catches neither swapped rows nor a missing one, which would leave a null name at the
// end.
enum Descriptor : uint8_t {
  kType0,
  kType1,
  kType2,
  kType3Unknown,
  kMeInit,
  kNop,
  kInterrupt,
  kQovSwap,
  kIndirectBuffer,
  kWaitRegMem,
  kRegRmw,
  kCondWrite,
  kEventWrite,
  kEventWriteShd,
  kEventWriteExt,
  kDrawIndx,
  kDrawIndx2,
  kSetConstant,
  kSetConstant2,
  kLoadAluConstant,
  kSetShaderConstants,
  kImLoad,
  kImLoadImmediate,
  kInvalidateState,
  kSetBinMaskLo,
  kSetBinMaskHi,
  kSetBinSelectLo,
  kSetBinSelectHi,
  kType3_0x50,
  kType3_0x51,
  kDescriptorCount,
};

constexpr Pm4PacketCategory kGeneral = Pm4PacketCategory::General;
// Summaries keep pointers into this table, which stay valid because it has static storage.
// GetPacketCategory does not consult it, so a new draw or swap opcode has to be entered in both
// places.
constexpr Pm4PacketDescriptor kDescriptors[kDescriptorCount] = {
    {kGeneral, "PM4_TYPE0"},
    {kGeneral, "PM4_TYPE1"},
    {kGeneral, "PM4_TYPE2"},
    {kGeneral, "PM4_TYPE3_UNKNOWN"},
    {kGeneral, "PM4_ME_INIT"},
    {kGeneral, "PM4_NOP"},
    {kGeneral, "PM4_INTERRUPT"},
    {Pm4PacketCategory::Swap, "PM4_QOV_SWAP"},
    {kGeneral, "PM4_INDIRECT_BUFFER"},
    {kGeneral, "PM4_WAIT_REG_MEM"},
    {kGeneral, "PM4_REG_RMW"},
    {kGeneral, "PM4_COND_WRITE"},
    {kGeneral, "PM4_EVENT_WRITE"},
    {kGeneral, "PM4_EVENT_WRITE_SHD"},
    {kGeneral, "PM4_EVENT_WRITE_EXT"},
    {Pm4PacketCategory::Draw, "PM4_DRAW_INDX"},
    {Pm4PacketCategory::Draw, "PM4_DRAW_INDX_2"},
    {kGeneral, "PM4_SET_CONSTANT"},
    {kGeneral, "PM4_SET_CONSTANT2"},
    {kGeneral, "PM4_LOAD_ALU_CONSTANT"},
    {kGeneral, "PM4_SET_SHADER_CONSTANTS"},
    {kGeneral, "PM4_IM_LOAD"},
    {kGeneral, "PM4_IM_LOAD_IMMEDIATE"},
    {kGeneral, "PM4_INVALIDATE_STATE"},
    {kGeneral, "PM4_SET_BIN_MASK_LO"},
    {kGeneral, "PM4_SET_BIN_MASK_HI"},
    {kGeneral, "PM4_SET_BIN_SELECT_LO"},
    {kGeneral, "PM4_SET_BIN_SELECT_HI"},
    {kGeneral, "PM4_TYPE3_0x50"},
    {kGeneral, "PM4_TYPE3_0x51"},
};

// The descriptor of each of the 128 type-3 opcodes; kType3Unknown outside the table.
constexpr std::array<uint8_t, 128> kType3Descriptors = [] {
  std::array<uint8_t, 128> table{};
  // Without the fill, unset opcodes would hold 0, which is kType0.
  table.fill(kType3Unknown);
  // The table is built at compile time, so an opcode of 128 or more breaks the build instead of
  // writing out of bounds.
  auto set = [&table](xenos::PM4Type3Opcode opcode, Descriptor descriptor) {
    table[static_cast<uint32_t>(opcode)] = descriptor;
  };
  set(PM4_NOP, kNop);
  set(PM4_REG_RMW, kRegRmw);
  set(PM4_DRAW_INDX, kDrawIndx);
  set(PM4_IM_LOAD, kImLoad);
  set(PM4_IM_LOAD_IMMEDIATE, kImLoadImmediate);
  set(PM4_SET_CONSTANT, kSetConstant);
  set(PM4_LOAD_ALU_CONSTANT, kLoadAluConstant);
  set(PM4_DRAW_INDX_2, kDrawIndx2);
  set(PM4_INDIRECT_BUFFER_PFD, kIndirectBuffer);
  set(PM4_INDIRECT_BUFFER, kIndirectBuffer);
  set(PM4_INVALIDATE_STATE, kInvalidateState);
  set(PM4_WAIT_REG_MEM, kWaitRegMem);
  set(PM4_COND_WRITE, kCondWrite);
  set(PM4_EVENT_WRITE, kEventWrite);
  set(PM4_ME_INIT, kMeInit);
  set(PM4_TYPE3_0x50, kType3_0x50);
  set(PM4_TYPE3_0x51, kType3_0x51);
  set(PM4_INTERRUPT, kInterrupt);
  set(PM4_SET_CONSTANT2, kSetConstant2);
  set(PM4_SET_SHADER_CONSTANTS, kSetShaderConstants);
  set(PM4_EVENT_WRITE_SHD, kEventWriteShd);
  set(PM4_EVENT_WRITE_EXT, kEventWriteExt);
  set(PM4_SET_BIN_MASK_LO, kSetBinMaskLo);
  set(PM4_SET_BIN_MASK_HI, kSetBinMaskHi);
  set(PM4_SET_BIN_SELECT_LO, kSetBinSelectLo);
  set(PM4_SET_BIN_SELECT_HI, kSetBinSelectHi);
  set(PM4_QOV_SWAP, kQovSwap);
  return table;
}();

// Dword `index` of the packet, big-endian in the trace, in host order.
uint32_t Dword(const void* packet, uint32_t index) {
  uint32_t value;
  // memcpy allows a packet at any alignment. On a little-endian host the bytes 12 34 56 78 load as
  // 0x78563412 and swap to 0x12345678. There is no bounds check here: callers compare lengths
  // first.
  std::memcpy(&value, static_cast<const uint8_t*>(packet) + size_t{index} * 4, 4);
  return __builtin_bswap32(value);
}

// The first register that a constant type of PM4_SET_CONSTANT and PM4_LOAD_ALU_CONSTANT starts
// at; false above type 4, whose writes go to the bare index.
bool ConstantBase(uint32_t offset_and_type, uint32_t* out_first_register) {
  // The output is set on both paths, so PM4_SET_CONSTANT can list its writes even for an unknown
  // type, using the low 11 bits as the register.
  if (xenos::GetConstantKindRegister(offset_and_type, out_first_register)) {
    return true;
  }
  *out_first_register = offset_and_type & 0x7FF;
  return false;
}

// Pairs consecutive dwords with consecutive registers: first_dword 1, count 3 and register 0x2000
// give 0x2000 to 0x2002 from dwords 1 to 3. The caller must have checked that the packet holds
// them all.
void AddRegisterWrites(const void* packet, uint32_t first_dword, uint32_t count,
                       uint32_t first_register, Pm4PacketSummary* summary) {
  summary->actions.reserve(summary->actions.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    summary->actions.push_back(
        Pm4PacketAction::RegisterWrite(first_register + i, Dword(packet, first_dword + i)));
  }
}

}  // namespace

Pm4PacketCategory GetPacketCategory(const void* packet, uint32_t dword_count) {
  if (!dword_count) {
    return Pm4PacketCategory::General;
  }
  const uint32_t header = Dword(packet, 0);
  // The opcode bits mean something else in other packet types, so the type is tested before they
  // are read.
  if (GetPm4PacketType(header) != 3) {
    return Pm4PacketCategory::General;
  }
  switch (xenos::GetPM4Type3Opcode(header)) {
    case PM4_DRAW_INDX:
    case PM4_DRAW_INDX_2:
      return Pm4PacketCategory::Draw;
    case PM4_QOV_SWAP:
      return Pm4PacketCategory::Swap;
    default:
      return Pm4PacketCategory::General;
  }
}

bool SummarizePacket(const void* packet, uint32_t dword_count, Pm4PacketSummary* summary) {
  if (!dword_count) {
    return false;
  }
  const uint32_t header = Dword(packet, 0);
  switch (GetPm4PacketType(header)) {
    case 0:
      return SummarizeType0Packet(packet, dword_count, header, summary);
    case 1:
      return SummarizeType1Packet(packet, dword_count, summary);
    case 2:
      return SummarizeType2Packet(summary);
    // The type is two bits wide, so only 3 is left here.
    default:
      return SummarizeType3Packet(packet, dword_count, header, summary);
  }
}

bool SummarizeType0Packet(const void* packet, uint32_t dword_count, uint32_t header,
                          Pm4PacketSummary* summary) {
  // The field holds the count minus one, so a type-0 packet carries at least one value. Header
  // 0x00022000 has 2 in the field: three values for registers 0x2000 to 0x2002, four dwords in
  // all.
  const uint32_t value_count = ((header >> 16) & 0x3FFF) + 1;
  summary->descriptor = &kDescriptors[kType0];
  summary->dword_count = value_count + 1;
  if (dword_count < summary->dword_count) {
    return false;
  }
  const uint32_t base_register = header & 0x7FFF;
  if (header & (1u << 15)) {
    // Every value goes to the one register.
    summary->actions.reserve(summary->actions.size() + value_count);
    for (uint32_t i = 0; i < value_count; ++i) {
      summary->actions.push_back(
          Pm4PacketAction::RegisterWrite(base_register, Dword(packet, 1 + i)));
    }
  } else {
    AddRegisterWrites(packet, 1, value_count, base_register, summary);
  }
  return true;
}

bool SummarizeType1Packet(const void* packet, uint32_t dword_count, Pm4PacketSummary* summary) {
  summary->descriptor = &kDescriptors[kType1];
  summary->dword_count = 3;
  if (dword_count < 3) {
    return false;
  }
  // Each register index has 11 bits. Header 0x40009034 sends dword 1 to register 0x34 and dword 2
  // to register 0x12.
  const uint32_t header = Dword(packet, 0);
  summary->actions.push_back(Pm4PacketAction::RegisterWrite(header & 0x7FF, Dword(packet, 1)));
  summary->actions.push_back(
      Pm4PacketAction::RegisterWrite((header >> 11) & 0x7FF, Dword(packet, 2)));
  return true;
}

// Needs no dword count: the packet is its header alone, and SummarizePacket has already made sure
// that one dword exists.
bool SummarizeType2Packet(Pm4PacketSummary* summary) {
  summary->descriptor = &kDescriptors[kType2];
  summary->dword_count = 1;
  return true;
}

bool SummarizeType3Packet(const void* packet, uint32_t dword_count, uint32_t header,
                          Pm4PacketSummary* summary) {
  const xenos::PM4Type3Opcode opcode = xenos::GetPM4Type3Opcode(header);
  const uint32_t count = GetPm4Type3Count(header);
  const uint8_t descriptor = kType3Descriptors[static_cast<uint32_t>(opcode)];
  summary->descriptor = &kDescriptors[descriptor];
  summary->predicated = (header & 1) != 0;
  summary->dword_count = count + 2;
  // The length is at least 2 even for a count field of 0, so once this check passes every case
  // below may read dword 1. Reading further needs its own check, as PM4_LOAD_ALU_CONSTANT does.
  if (descriptor == kType3Unknown || dword_count < summary->dword_count) {
    return false;
  }
  switch (opcode) {
    case PM4_SET_CONSTANT: {
      // Dword 1 names the first register; the count field's values follow from dword 2.
      uint32_t first_register;
      const bool known_type = ConstantBase(Dword(packet, 1), &first_register);
      AddRegisterWrites(packet, 2, count, first_register, summary);
      return known_type;
    }
    case PM4_LOAD_ALU_CONSTANT: {
      // The values lie in guest memory (dword 1 is their address) and are not read: each register
      // gets a placeholder. Dword 2 names the first register, dword 3 the register count.
      if (summary->dword_count < 4) {
        return false;
      }
      uint32_t first_register;
      // This size is independent of the packet's length, as no values follow in the packet; the
      // mask limits it to 4095 placeholder writes. An unknown constant type adds none, yet the
      // packet still counts as described.
      const uint32_t size = Dword(packet, 3) & 0xFFF;
      if (ConstantBase(Dword(packet, 2), &first_register)) {
        summary->actions.reserve(summary->actions.size() + size);
        for (uint32_t i = 0; i < size; ++i) {
          summary->actions.push_back(
              Pm4PacketAction::RegisterWrite(first_register + i, 0xDEADBEEF));
        }
      }
      return true;
    }
    case PM4_SET_CONSTANT2:
    case PM4_SET_SHADER_CONSTANTS:
      // Unlike PM4_SET_CONSTANT, dword 1 holds the register index itself in its low 16 bits, with
      // no type to resolve.
      AddRegisterWrites(packet, 2, count, Dword(packet, 1) & 0xFFFF, summary);
      return true;
    case PM4_SET_BIN_MASK_LO:
      summary->actions.push_back(
          Pm4PacketAction::Bin(Pm4PacketActionKind::SetBinMask, Dword(packet, 1)));
      return true;
    case PM4_SET_BIN_SELECT_LO:
      summary->actions.push_back(
          Pm4PacketAction::Bin(Pm4PacketActionKind::SetBinSelect, Dword(packet, 1)));
      return true;
    // The opcode is in the table and the packet is complete, so this succeeds with a name and a
    // length but no actions.
    default:
      return true;
  }
}

}  // namespace qov::graphics
