// Pieces of the memory-export programs that the lavapipe compute tests build with the microcode
// assembler: float bit patterns, the eA of a stream and a vector ALU half.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {

// 2^23: the float range of eA.y, z and w, whose low bits carry the index, format and count.
inline constexpr uint32_t kExportMarker = 0x4B000000;

inline uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// eA for a stream of `count` elements at guest word `base_word`, element `index`.
inline std::array<uint32_t, 4> ExportStream(uint32_t base_word, uint32_t index, uint32_t format,
                                            uint32_t count, uint32_t endian = 0) {
  return {0x40000000u | base_word, kExportMarker | index, kExportMarker | (format << 8) | endian,
          kExportMarker | count};
}

// A vector half of `op` from `a` and `b` into `dest`, an export number when `is_export`.
inline tools::ucode_asm::AluInstr VectorAlu(uint32_t op, uint32_t dest,
                                            tools::ucode_asm::AluSource a,
                                            tools::ucode_asm::AluSource b, uint32_t mask,
                                            bool is_export) {
  tools::ucode_asm::AluInstr instr;
  instr.vector_op = op;
  instr.is_export = is_export;
  instr.vector_dest = dest;
  instr.vector_mask = mask;
  instr.src[0] = a;
  instr.src[1] = b;
  return instr;
}

}  // namespace qov::graphics::test
