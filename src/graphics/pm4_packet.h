#pragma once

// PM4 packets as a trace file stores them (the dwords after a PacketStart record, in the guest's
// big-endian order), classified and described without executing them. The trace reader uses
// GetPacketCategory to find each frame's draws and swaps; SummarizePacket describes a packet fully
// (its name and the register writes it performs) for tools that list a trace's packets.
//
// Trace files are outside input: every function here takes the number of dwords available at
// `packet` and reads nothing beyond them (nor beyond the packet's own length). The functions keep
// no state and may run on any thread.
//
// A header is the packet's first dword in host order. Type = bits 30-31. Type 0: register index
// bits 0-14, "same register" bit 15, value count - 1 in bits 16-29. Type 1: two registers in bits
// 0-10 and 11-21. Type 2: a one-dword filler. Type 3: predicate bit 0, opcode bits 8-14, count
// field bits 16-29 (the packet has count + 2 dwords with the header); xenos::GetPM4Type3Opcode
// reads the opcode.

#include <cstdint>
#include <vector>

#include "graphics/xenos.h"

namespace qov::graphics {

inline uint32_t GetPm4PacketType(uint32_t header) {
  return header >> 30;
}
inline uint32_t GetPm4Type3Count(uint32_t header) {
  return (header >> 16) & 0x3FFF;
}

enum class Pm4PacketCategory : uint32_t {
  General = 0,
  Draw = 1,
  Swap = 2,
};

// One entry of the static packet table: a category and the packet's name ("PM4_DRAW_INDX", ...).
struct Pm4PacketDescriptor {
  Pm4PacketCategory category;
  const char* name;
};

enum class Pm4PacketActionKind : uint32_t {
  RegisterWrite = 0,
  SetBinMask = 1,
  SetBinSelect = 2,
};

struct Pm4RegisterWrite {
  uint32_t index;
  uint32_t value;  // host order
};

// One effect of a packet: a register write, or the 64-bit value of a bin mask or bin select.
struct Pm4PacketAction {
  Pm4PacketActionKind kind;
  union {
    Pm4RegisterWrite register_write;
    uint64_t bin_value;
  };

  static Pm4PacketAction RegisterWrite(uint32_t index, uint32_t value) {
    Pm4PacketAction action;
    action.kind = Pm4PacketActionKind::RegisterWrite;
    action.register_write = {index, value};
    return action;
  }
  static Pm4PacketAction Bin(Pm4PacketActionKind kind, uint64_t value) {
    Pm4PacketAction action;
    action.kind = kind;
    action.bin_value = value;
    return action;
  }
};

// What SummarizePacket fills in. The caller passes it as constructed (no descriptor, not
// predicated, no actions).
struct Pm4PacketSummary {
  const Pm4PacketDescriptor* descriptor = nullptr;
  bool predicated = false;
  uint32_t dword_count = 0;              // the packet's length in dwords, header included
  std::vector<Pm4PacketAction> actions;  // in packet order
};

// General for anything but a type-3 draw (PM4_DRAW_INDX, PM4_DRAW_INDX_2) or swap (PM4_QOV_SWAP);
// also for an empty packet (`dword_count` 0). Reads the header only.
Pm4PacketCategory GetPacketCategory(const void* packet, uint32_t dword_count);

// Describes the packet of `dword_count` available dwords at `packet`. Returns false, with no
// actions, when the packet needs more dwords than are available (or fewer than its opcode reads);
// the descriptor, predicate and dword count from its header are still filled in. Also false for a
// type-3 opcode outside the table (descriptor "PM4_TYPE3_UNKNOWN") and for a PM4_SET_CONSTANT of a
// constant type above 4 (whose writes then go to the bare index).
bool SummarizePacket(const void* packet, uint32_t dword_count, Pm4PacketSummary* summary);

// The per-type steps of SummarizePacket; `header` is the packet's first dword in host order.
bool SummarizeType0Packet(const void* packet, uint32_t dword_count, uint32_t header,
                          Pm4PacketSummary* summary);
bool SummarizeType1Packet(const void* packet, uint32_t dword_count, Pm4PacketSummary* summary);
bool SummarizeType2Packet(Pm4PacketSummary* summary);
bool SummarizeType3Packet(const void* packet, uint32_t dword_count, uint32_t header,
                          Pm4PacketSummary* summary);

}  // namespace qov::graphics
