// Pixel shader programs of the fragment-stage tests, written with the microcode assembler: one
// exec of ALU instructions, colour and depth written through exports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {

// Colour target `target` (0-3), or the depth with tools::ucode_asm::kExportDepth, = max(a, a).
inline tools::ucode_asm::AluInstr ExportOf(uint32_t target, tools::ucode_asm::AluSource a,
                                           uint32_t mask = 0xF) {
  return VectorAlu(2, target, a, a, mask, true);
}

// eA = r0 * c0 + c1: the stream of c1, the element of r0.x (c0 = (1, 0, 0, 0)).
inline tools::ucode_asm::AluInstr MemoryExportAddress() {
  tools::ucode_asm::AluInstr instr =
      VectorAlu(11, tools::ucode_asm::kExportAddress, tools::ucode_asm::Reg(0),
                tools::ucode_asm::Const(0), 0xF, true);
  instr.src[2] = tools::ucode_asm::Const(1);
  return instr;
}

// The words of a pixel shader of `instructions` in one exec (at most 7), with an allocation of
// `exports` colour exports first; a memory export allocates memory instead.
inline std::vector<uint32_t> PixelProgram(
    const std::vector<tools::ucode_asm::AluInstr>& instructions, uint32_t exports = 1,
    bool memory_export = false) {
  tools::ucode_asm::Assembler a;
  a.Alloc(memory_export ? tools::ucode_asm::Assembler::AllocKind::kMemory
                        : tools::ucode_asm::Assembler::AllocKind::kInterpolators,
          exports);
  tools::ucode_asm::ExecBlock& block = a.Exec(true);
  for (const tools::ucode_asm::AluInstr& instruction : instructions) {
    block.Alu(instruction);
  }
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

}  // namespace qov::graphics::test
