#include "system/x64_access_decoder.h"

namespace qov::runtime {
namespace {

constexpr uint64_t kMaxInstructionLength = 15;

// Reads the ModRM byte at `at` and what follows it (SIB, displacement) into `out`. `r`, `x`, `b`
// are the register-extension bits of the REX or VEX prefix. Returns the position after the
// operand, or 0 when it is not a memory operand this decoder serves.
uint64_t DecodeModRm(const uint8_t* code, uint64_t at, uint64_t available, bool r, bool x, bool b,
                     DecodedAccess* out) {
  if (at >= available) return 0;
  const uint8_t modrm = code[at++];
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  out->value_reg = static_cast<uint8_t>(((modrm >> 3) & 7) + (r ? 8 : 0));
  out->scale = 1;
  // mod 3 names a register, not memory: such an instruction never faults on a device window.
  if (mod == 3) return 0;
  uint32_t displacement_bytes = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    if (at >= available) return 0;
    const uint8_t sib = code[at++];
    out->scale = static_cast<uint8_t>(1u << (sib >> 6));
    const uint8_t index = (sib >> 3) & 7;
    if (index != 4 || x) {
      out->has_index = true;
      out->index_reg = static_cast<uint8_t>(index + (x ? 8 : 0));
    }
    const uint8_t base = sib & 7;
    if (mod == 0 && base == 5) {
      displacement_bytes = 4;
    } else {
      out->has_base = true;
      out->base_reg = static_cast<uint8_t>(base + (b ? 8 : 0));
    }
    if (!out->has_index) out->scale = 1;
  } else if (rm == 5 && mod == 0) {
    return 0;  // instruction-pointer relative
  } else {
    out->has_base = true;
    out->base_reg = static_cast<uint8_t>(rm + (b ? 8 : 0));
  }
  if (at + displacement_bytes > available) return 0;
  if (displacement_bytes == 1) {
    out->displacement = static_cast<int8_t>(code[at]);
  } else if (displacement_bytes == 4) {
    const uint32_t d = uint32_t{code[at]} | uint32_t{code[at + 1]} << 8 |
                       uint32_t{code[at + 2]} << 16 | uint32_t{code[at + 3]} << 24;
    out->displacement = static_cast<int32_t>(d);
  }
  return at + displacement_bytes;
}

// VEX.128 vmovdqa / vmovdqu (map 0F, opcode 6F load or 7F store).
bool DecodeVex(const uint8_t* code, uint64_t available, DecodedAccess* out) {
  bool r, x = false, b = false;
  uint8_t last;  // the prefix byte holding vvvv, L and pp
  uint64_t at;
  if (code[0] == 0xC5) {
    if (available < 2) return false;
    r = (code[1] & 0x80) == 0;
    last = code[1];
    at = 2;
  } else {
    if (available < 3) return false;
    r = (code[1] & 0x80) == 0;
    x = (code[1] & 0x40) == 0;
    b = (code[1] & 0x20) == 0;
    if ((code[1] & 0x1F) != 1) return false;  // only the 0F map
    last = code[2];
    at = 3;
  }
  const uint8_t vvvv = (last >> 3) & 0xF;
  const bool l256 = (last & 4) != 0;
  const uint8_t pp = last & 3;
  if (vvvv != 0xF || l256 || (pp != 1 && pp != 2)) return false;
  if (at >= available) return false;
  const uint8_t opcode = code[at++];
  if (opcode != 0x6F && opcode != 0x7F) return false;
  out->is_vector = true;
  out->vex = true;
  out->is_load = opcode == 0x6F;
  const uint64_t end = DecodeModRm(code, at, available, r, x, b, out);
  if (end == 0) return false;
  out->length = end;
  return true;
}

}  // namespace

bool DecodeAccess(const uint8_t* code, uint64_t available, DecodedAccess* out) {
  *out = DecodedAccess{};
  if (available > kMaxInstructionLength) available = kMaxInstructionLength;
  if (available == 0) return false;
  if (code[0] == 0xC4 || code[0] == 0xC5) return DecodeVex(code, available, out);

  uint64_t i = 0;
  const bool operand_size = code[0] == 0x66;
  if (operand_size) i = 1;
  bool r = false, x = false, b = false, w = false;
  if (i < available && (code[i] & 0xF0) == 0x40) {
    r = (code[i] & 4) != 0;
    x = (code[i] & 2) != 0;
    b = (code[i] & 1) != 0;
    w = (code[i] & 8) != 0;
    ++i;
  }
  if (i >= available) return false;

  bool needs_reg_zero = false;
  if (operand_size) {
    if (i + 1 >= available || code[i] != 0x0F) return false;
    if (code[i + 1] == 0x6F) {
      out->is_load = true;
    } else if (code[i + 1] != 0x7F) {
      return false;
    }
    out->is_vector = true;
    i += 2;
  } else {
    switch (code[i]) {
      case 0x89:
        i += 1;
        break;
      case 0x8B:
        out->is_load = true;
        i += 1;
        break;
      case 0xC7:
        out->is_constant = true;
        needs_reg_zero = true;
        i += 1;
        break;
      case 0x0F:
        if (i + 2 >= available || code[i + 1] != 0x38) return false;
        if (code[i + 2] == 0xF0) {
          out->is_load = true;
        } else if (code[i + 2] != 0xF1) {
          return false;
        }
        out->byte_swap = true;
        i += 3;
        break;
      default:
        return false;
    }
    out->wide = w;
  }

  uint64_t end = DecodeModRm(code, i, available, r, x, b, out);
  if (end == 0) return false;
  if (needs_reg_zero) {
    // C7 with another reg field is not a move (and faults as an invalid instruction).
    if ((out->value_reg & 7) != 0) return false;
    out->value_reg = 0;
    if (end + 4 > available) return false;
    out->constant = uint32_t{code[end]} | uint32_t{code[end + 1]} << 8 |
                    uint32_t{code[end + 2]} << 16 | uint32_t{code[end + 3]} << 24;
    end += 4;
  }
  out->length = end;
  return true;
}

}  // namespace qov::runtime
