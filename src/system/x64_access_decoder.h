#pragma once

// Decoding of the host instruction that faulted on a device-register window: just enough of x86-64
// to serve the moves that translated code uses for guest loads and stores.
//
// Accepted forms (an optional 0x66 and then an optional REX prefix directly before the opcode):
//   8B /r            mov r32/r64, m        (load)
//   89 /r            mov m, r32/r64        (store of a register)
//   C7 /0 id         mov m, imm32          (store of an immediate; with REX.W sign-extended)
//   0F 38 F0 /r      movbe r32/r64, m      (load, bytes swapped by the instruction)
//   0F 38 F1 /r      movbe m, r32/r64      (store, bytes swapped by the instruction)
//   66 0F 6F /r      movdqa xmm, m128      (16-byte load)
//   66 0F 7F /r      movdqa m128, xmm      (16-byte store)
// and, because the program is built for x86-64-v3 and the compiler emits VEX encodings for
// 16-byte moves, the VEX.128 forms in two- (C5) and three-byte (C4, map 0F) prefix:
//   VEX.128.66.0F 6F / 7F   vmovdqa        VEX.128.F3.0F 6F / 7F   vmovdqu
// Everything else (byte and 16-bit moves, other opcodes, instruction-pointer-relative operands,
// VEX.256) is refused. REX.W is kept (`wide`): the handler serves such an access as two 32-bit
// guest accesses instead of cutting it to 32 bits.

#include <cstdint>

namespace qov::runtime {

struct DecodedAccess {
  uint64_t length = 0;     // bytes of the instruction, prefixes included
  bool is_load = false;    // memory to register
  bool byte_swap = false;  // MOVBE: the instruction swaps the bytes itself
  bool wide = false;       // REX.W: an 8-byte integer access
  bool is_vector = false;  // 16-byte access of an XMM register
  bool vex = false;        // VEX encoding: a load clears the upper half of the YMM register
  uint8_t value_reg = 0;   // integer register 0-15 (rax, rcx, ... r15), or XMM 0-15 when vector
  bool has_base = false;
  uint8_t base_reg = 0;
  bool has_index = false;
  uint8_t index_reg = 0;
  uint8_t scale = 1;  // 1, 2, 4 or 8 (1 without index)
  int64_t displacement = 0;
  bool is_constant = false;  // a store of an immediate
  uint32_t constant = 0;     // the immediate as encoded (the memory image of the low 4 bytes)
};

// Decodes the instruction at `code`, reading at most `available` bytes (an instruction is at most
// 15). False when the instruction is not one of the accepted forms; `out` is then unspecified.
bool DecodeAccess(const uint8_t* code, uint64_t available, DecodedAccess* out);

}  // namespace qov::runtime
