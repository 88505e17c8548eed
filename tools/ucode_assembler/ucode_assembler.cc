/*
 * Turns shader instructions described field by field into microcode words. Encode functions pack
 * one instruction into three words, and ExecBlock stores those words as slots. Assembler records
 * control-flow (CF) entries in call order and keeps targets symbolic until Words, which places the
 * slots, resolves labels and packs the CF pairs. Labels may therefore be used before they are
 * bound, and a block may still be filled or changed through its reference until Words runs.
 * SampleShaders builds four programs this way, and SampleShaderBlock serializes them behind a
 * big-endian directory.
 */
#include "tools/ucode_assembler/ucode_assembler.h"

#include <cstring>

namespace qov::tools::ucode_asm {

namespace {

// Every character other than x, y and z yields 3, so 'w' needs no case and a mistyped letter
// silently reads as w.
uint32_t ComponentIndex(char c) {
  switch (c) {
    case 'x':
      return 0;
    case 'y':
      return 1;
    case 'z':
      return 2;
    default:
      return 3;
  }
}

// Masks before shifting, so an oversized value loses its high bits instead of spilling into the
// next field: Bits(0x47, 6, 8) is 0x700. The same mask turns a negative number cast to uint32_t
// into a two's complement field, so -1 in 5 bits is 0x1F. Width 32 has its own case because
// shifting a 32-bit value by 32 is undefined; 0 - 1 then gives a full mask.
uint32_t Bits(uint32_t value, uint32_t width, uint32_t shift) {
  return (value & ((width >= 32 ? 0 : 1u << width) - 1)) << shift;
}

uint32_t Bit(bool value, uint32_t shift) {
  return value ? 1u << shift : 0;
}

}  // namespace

// Each 2-bit field holds the component minus its position, modulo 4. "xyzw" is therefore 0, and
// "xxxx" gives 0, 3, 2, 1, which packs to 0x6C. A short text is filled up with x rather than with
// its last letter, so "y" means "yxxx".
uint32_t AluSwizzle(std::string_view components) {
  uint32_t swizzle = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t c = ComponentIndex(i < components.size() ? components[i] : 'x');
    swizzle |= ((c - i) & 3) << (2 * i);
  }
  return swizzle;
}

// Three bits per component, stored absolutely, unlike the ALU form: "xyzw" is 0 | 1 << 3 | 2 << 6
// | 3 << 9 = 0x688. Positions past the end of the text count as '_', so "xy" leaves z and w
// unwritten and gives 0xFC8.
uint32_t FetchDestSwizzle(std::string_view components) {
  uint32_t swizzle = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const char c = i < components.size() ? components[i] : '_';
    uint32_t select;
    switch (c) {
      case '0':
        select = 4;
        break;
      case '1':
        select = 5;
        break;
      case '_':
        select = 7;
        break;
      default:
        select = ComponentIndex(c);
        break;
    }
    swizzle |= select << (3 * i);
  }
  return swizzle;
}

// Two absolute bits per component; "xy" is 1 << 2 = 4. Components left out stay 0, which selects
// x.
uint32_t TextureSourceSwizzle(std::string_view components) {
  uint32_t swizzle = 0;
  for (uint32_t i = 0; i < 3 && i < components.size(); ++i) {
    swizzle |= ComponentIndex(components[i]) << (2 * i);
  }
  return swizzle;
}

AluSource Reg(uint32_t index, std::string_view swizzle) {
  AluSource source;
  source.is_register = true;
  source.index = index;
  source.swizzle = AluSwizzle(swizzle);
  return source;
}

AluSource Const(uint32_t index, std::string_view swizzle) {
  AluSource source;
  source.is_register = false;
  source.index = index;
  source.swizzle = AluSwizzle(swizzle);
  return source;
}

// Spreads the register number over three places: bit 0 into the opcode, bit 1 into the operand
// type bit, bits 2-5 into the same bits of the swizzle. With base 42, constant 7 component 1 and
// register 13 component 2, scalar_op is 43, is_register is false and the swizzle is 2 << 6 | 12 |
// 2 = 0x8E.
void AluInstr::SetScalarConstantRegister(uint32_t base_op, uint32_t constant,
                                         uint32_t constant_component, uint32_t reg,
                                         uint32_t register_component) {
  scalar_op = (base_op & ~1u) | (reg & 1);
  AluSource& source = src[2];
  // Resets the whole operand, so a negate set on src[2] before this call is lost; set it
  // afterwards.
  source = AluSource{};
  // Without this, a register number with bit 1 set would make EncodeAlu treat the constant index
  // as a register and cut it to 6 bits.
  source.raw_byte = true;
  source.index = constant;
  source.is_register = (reg >> 1) & 1;
  // The constant's component is stored relative to position 3, as AluSwizzle would do for w. The
  // unsigned subtraction may wrap; the mask with 3 still gives the right remainder.
  source.swizzle = (((constant_component - 3) & 3) << 6) | (reg & 0x3C) | (register_component & 3);
}

// The first word holds destinations, masks and the scalar opcode; the second holds swizzles,
// negation and predication; the third holds operand bytes, operand types and the vector opcode.
// Bit 14 of the first word has two meanings, chosen by is_export: export_constant_0 has no effect
// outside an export.
std::vector<uint32_t> EncodeAlu(const AluInstr& a) {
  uint32_t w0 = Bits(a.vector_dest, 6, 0) | Bit(a.vector_dest_relative, 6) |
                Bit(a.abs_constants, 7) | Bits(a.scalar_dest, 6, 8) |
                Bit(a.scalar_dest_relative || (a.is_export && a.export_constant_0), 14) |
                Bit(a.is_export, 15) | Bits(a.vector_mask, 4, 16) | Bits(a.scalar_mask, 4, 20) |
                Bit(a.vector_saturate, 24) | Bit(a.scalar_saturate, 25) | Bits(a.scalar_op, 6, 26);
  uint32_t w1 = Bit(a.predicate_condition, 27) | Bit(a.predicated, 28) | Bit(a.index_by_a0, 29) |
                Bit(a.const_1_indexed, 30) | Bit(a.const_0_indexed, 31);
  uint32_t w2 = Bits(a.vector_op, 5, 24);
  // Source 1 sits in the highest byte of w1 and w2, source 3 in the lowest.
  for (uint32_t i = 0; i < 3; ++i) {
    const AluSource& s = a.src[i];
    const uint32_t shift = 16 - 8 * i;
    uint32_t byte;
    // A constant needs all 8 bits for its index, so relative and absolute are ignored here. A
    // register index uses 6 bits and leaves bits 6 and 7 for those flags.
    if (s.raw_byte || !s.is_register) {
      byte = s.index & 0xFF;
    } else {
      byte = (s.index & 0x3F) | Bit(s.relative, 6) | Bit(s.absolute, 7);
    }
    w1 |= Bits(s.swizzle, 8, shift) | Bit(s.negate, 26 - i);
    w2 |= Bits(byte, 8, shift) | Bit(s.is_register, 31 - i);
  }
  return {w0, w1, w2};
}

// The low five bits of the first word, where a texture fetch carries its opcode, stay 0. The
// predicate is split: the enable flag is in the second word and the condition in the third.
// exp_adjust and offset are signed and are cut to 6 and 23 bits.
std::vector<uint32_t> EncodeVertexFetch(const VertexFetchInstr& f) {
  const uint32_t w0 = Bits(f.src, 6, 5) | Bit(f.src_relative, 11) | Bits(f.dest, 6, 12) |
                      Bit(f.dest_relative, 18) | Bits(f.const_index, 5, 20) |
                      Bits(f.const_select, 2, 25) | Bits(f.prefetch_count_minus_1, 3, 27) |
                      Bits(f.src_component, 2, 30);
  const uint32_t w1 = Bits(f.dest_swizzle, 12, 0) | Bit(f.is_signed, 12) | Bit(f.is_integer, 13) |
                      Bits(f.signed_mode, 1, 14) | Bit(f.round_index, 15) | Bits(f.format, 6, 16) |
                      Bits(static_cast<uint32_t>(f.exp_adjust), 6, 24) | Bit(f.mini, 30) |
                      Bit(f.predicated, 31);
  const uint32_t w2 = Bits(f.stride, 8, 0) | Bits(static_cast<uint32_t>(f.offset), 23, 8) |
                      Bit(f.predicate_condition, 31);
  return {w0, w1, w2};
}

// The LOD bias and the offsets are signed fixed-point fields stored in two's complement, so an
// offset of -1 half becomes 0x1F. Values beyond the field width wrap without an error.
std::vector<uint32_t> EncodeTextureFetch(const TextureFetchInstr& f) {
  const uint32_t w0 = Bits(f.opcode, 5, 0) | Bits(f.src, 6, 5) | Bit(f.src_relative, 11) |
                      Bits(f.dest, 6, 12) | Bit(f.dest_relative, 18) | Bit(f.fetch_valid_only, 19) |
                      Bits(f.const_index, 5, 20) | Bit(f.unnormalized, 25) |
                      Bits(f.src_swizzle, 6, 26);
  const uint32_t w1 = Bits(f.dest_swizzle, 12, 0) | Bits(f.mag_filter, 2, 12) |
                      Bits(f.min_filter, 2, 14) | Bits(f.mip_filter, 2, 16) |
                      Bits(f.aniso_filter, 3, 18) | Bits(f.vol_mag_filter, 2, 24) |
                      Bits(f.vol_min_filter, 2, 26) | Bit(f.use_computed_lod, 28) |
                      Bit(f.use_register_lod, 29) | Bit(f.predicated, 31);
  const uint32_t w2 =
      Bit(f.use_register_gradients, 0) | Bits(static_cast<uint32_t>(f.lod_bias_sixteenths), 7, 2) |
      Bits(f.dimension, 2, 14) | Bits(static_cast<uint32_t>(f.offset_x_halves), 5, 16) |
      Bits(static_cast<uint32_t>(f.offset_y_halves), 5, 21) |
      Bits(static_cast<uint32_t>(f.offset_z_halves), 5, 26) | Bit(f.predicate_condition, 31);
  return {w0, w1, w2};
}

// Exec blocks ---------------------------------------------------------------------------------

ExecBlock& ExecBlock::Alu(const AluInstr& instr, bool serialize) {
  // The instruction is encoded now, so changing the caller's struct afterwards does not affect the
  // slot.
  const std::vector<uint32_t> w = EncodeAlu(instr);
  slots_.push_back({{w[0], w[1], w[2]}, false, serialize});
  return *this;
}

ExecBlock& ExecBlock::VertexFetch(const VertexFetchInstr& instr, bool serialize) {
  const std::vector<uint32_t> w = EncodeVertexFetch(instr);
  // The true flag marks the slot as a fetch; Words copies it into the block's sequence bits.
  slots_.push_back({{w[0], w[1], w[2]}, true, serialize});
  return *this;
}

ExecBlock& ExecBlock::TextureFetch(const TextureFetchInstr& instr, bool serialize) {
  const std::vector<uint32_t> w = EncodeTextureFetch(instr);
  slots_.push_back({{w[0], w[1], w[2]}, true, serialize});
  return *this;
}

// The words are stored untouched, so is_fetch has to be given: it is not derived from them.
ExecBlock& ExecBlock::Raw(uint32_t w0, uint32_t w1, uint32_t w2, bool is_fetch, bool serialize) {
  slots_.push_back({{w0, w1, w2}, is_fetch, serialize});
  return *this;
}

// The assembler ------------------------------------------------------------------------------

Label Assembler::NewLabel() {
  // A new label is an empty optional, and its id is its index in labels_. Ids are thus meaningful
  // just for the assembler that made them.
  labels_.emplace_back();
  return Label{static_cast<uint32_t>(labels_.size() - 1)};
}

void Assembler::Bind(Label label) {
  // The position is a CF index, not a slot address. Binding again replaces the earlier position,
  // also for targets already recorded, since they are resolved in Words. An id out of range makes
  // at() throw.
  labels_.at(label.id) = static_cast<uint32_t>(cf_.size());
}

void Assembler::Nop() {
  // A default Cf encodes as all zeros, the same as the padding Words adds after an odd number of
  // entries.
  cf_.push_back({});
}

ExecBlock& Assembler::AddExec(uint32_t opcode, uint32_t bool_index, bool condition) {
  // execs_ is a deque because emplace_back leaves references to its existing elements valid. Both
  // the Cf pointer and the reference handed to the caller must survive later Exec calls.
  ExecBlock& block = execs_.emplace_back();
  block.opcode_ = opcode;
  block.bool_index_ = bool_index;
  block.condition_ = condition;
  Cf cf;
  cf.kind = Cf::Kind::kExec;
  cf.exec = &block;
  cf_.push_back(cf);
  return block;
}

ExecBlock& Assembler::Exec(bool end) {
  return AddExec(end ? 2 : 1, 0, false);
}

ExecBlock& Assembler::CondExec(uint32_t bool_index, bool condition, bool end,
                               bool predicate_clean) {
  // These opcodes have no separate clean bit, so the choice is made by the opcode itself; the
  // block's own predicate_clean field is not used for them.
  const uint32_t opcode = predicate_clean ? (end ? 14 : 13) : (end ? 4 : 3);
  return AddExec(opcode, bool_index, condition);
}

ExecBlock& Assembler::PredExec(bool condition, bool end) {
  return AddExec(end ? 6 : 5, 0, condition);
}

void Assembler::LoopStart(uint32_t loop_constant, Target skip, bool repeat) {
  Cf cf;
  cf.kind = Cf::Kind::kLoopStart;
  // Bits 0-12 are left clear for the target, which Words ORs in.
  cf.lo = Bit(repeat, 13) | Bits(loop_constant, 5, 16);
  cf.hi = 7u << 12;
  cf.target = skip;
  cf_.push_back(cf);
}

void Assembler::LoopEnd(uint32_t loop_constant, Target body, bool predicated_break,
                        bool condition) {
  Cf cf;
  cf.kind = Cf::Kind::kLoopEnd;
  cf.lo = Bits(loop_constant, 5, 16) | Bit(predicated_break, 21);
  cf.hi = (8u << 12) | Bit(condition, 10);
  cf.target = body;
  cf_.push_back(cf);
}

// Shared by calls and jumps. lo_flags must keep bits 0-12 clear for the target. Callers set bit 13
// for an unconditional transfer and bit 14 for a predicated one; with neither, the boolean
// constant index in hi bits 2-9 decides against the condition in bit 10.
void Assembler::AddTarget(uint32_t opcode, uint32_t lo_flags, uint32_t hi_flags, Target target) {
  Cf cf;
  cf.kind = Cf::Kind::kCallJump;
  cf.lo = lo_flags;
  cf.hi = (opcode << 12) | hi_flags;
  cf.target = target;
  cf_.push_back(cf);
}

void Assembler::Call(Target target) {
  AddTarget(9, 1u << 13, 0, target);
}
void Assembler::CondCall(uint32_t bool_index, bool condition, Target target) {
  AddTarget(9, 0, Bits(bool_index, 8, 2) | Bit(condition, 10), target);
}
void Assembler::PredCall(bool condition, Target target) {
  AddTarget(9, 1u << 14, Bit(condition, 10), target);
}
void Assembler::Return() {
  RawCf(0, 10u << 12);
}
void Assembler::Jump(Target target) {
  AddTarget(11, 1u << 13, 0, target);
}
void Assembler::CondJump(uint32_t bool_index, bool condition, Target target) {
  AddTarget(11, 0, Bits(bool_index, 8, 2) | Bit(condition, 10), target);
}
void Assembler::PredJump(bool condition, Target target) {
  AddTarget(11, 1u << 14, Bit(condition, 10), target);
}

void Assembler::Alloc(AllocKind kind, uint32_t size) {
  // The kind lands in hi bits 9-10: kMemory gives 0xC000 | 3 << 9 = 0xC600. Sizes above 7 are cut
  // to 3 bits.
  RawCf(Bits(size, 3, 0), (12u << 12) | Bits(static_cast<uint32_t>(kind), 2, 9));
}

void Assembler::Marker() {
  RawCf(0, 15u << 12);
}

void Assembler::RawCf(uint32_t lo, uint32_t hi) {
  Cf cf;
  cf.lo = lo;
  // A CF instruction has 48 bits, so the high part keeps just 16.
  cf.hi = hi & 0xFFFF;
  cf_.push_back(cf);
}

// The slot's address is the number of CF slots plus the placed exec instructions plus the raw
// slots before it. An address_override that points here must be computed from that sum, and it
// shifts when instructions are added.
void Assembler::AppendRawSlot(uint32_t w0, uint32_t w1, uint32_t w2) {
  raw_slots_.insert(raw_slots_.end(), {w0, w1, w2});
}

// Works on a const assembler and can be called repeatedly. On failure the result is empty; on
// success the error string is left as it was, so clear it before testing it.
std::vector<uint32_t> Assembler::Words(std::string* error) const {
  auto fail = [&](const char* message) {
    if (error) {
      *error = message;
    }
    return std::vector<uint32_t>{};
  };
  // Two 48-bit CF instructions share one 96-bit slot, rounded up. Three CF entries take 2 slots,
  // so the first placed instruction has slot address 2.
  const uint32_t cf_slots = (static_cast<uint32_t>(cf_.size()) + 1) / 2;
  std::vector<uint32_t> instruction_words;
  std::vector<std::pair<uint32_t, uint32_t>> encoded;  // lo, hi per CF instruction
  uint32_t next_slot = cf_slots;
  for (const Cf& cf : cf_) {
    uint32_t lo = cf.lo;
    const uint32_t hi = cf.hi;
    if (cf.target) {
      uint32_t target = cf.target->raw;
      if (cf.target->label) {
        const std::optional<uint32_t>& bound = labels_.at(cf.target->label->id);
        if (!bound) {
          return fail("a label is used but never bound");
        }
        target = *bound;
      }
      lo |= Bits(target, 13, 0);
    }
    if (cf.kind == Cf::Kind::kExec) {
      const ExecBlock& block = *cf.exec;
      if (block.slots_.size() > 7) {
        return fail("an exec block holds more than 7 instructions");
      }
      // Two bits per instruction: the lower marks a fetch, the upper serialization. A serialized
      // fetch followed by a plain ALU instruction gives 0b0011. The field has 12 bits, enough for
      // six slots, so a seventh adds none.
      uint32_t sequence = 0;
      for (size_t k = 0; k < block.slots_.size() && k < 6; ++k) {
        sequence |=
            Bit(block.slots_[k].is_fetch, 2 * k) | Bit(block.slots_[k].serialize, 2 * k + 1);
      }
      uint32_t address = next_slot;
      uint32_t count = static_cast<uint32_t>(block.slots_.size());
      // An overridden block adds no words and does not advance next_slot, so the blocks after it
      // are packed as if it held nothing.
      if (block.address_override) {
        address = *block.address_override;
      } else {
        for (const ExecBlock::Slot& slot : block.slots_) {
          instruction_words.insert(instruction_words.end(), slot.words, slot.words + 3);
        }
        next_slot += count;
      }
      // Applied after placement, so it changes the encoded count but not where later blocks go.
      if (block.count_override) {
        count = *block.count_override;
      }
      lo =
          Bits(address, 12, 0) | Bits(count, 3, 12) | Bit(block.yield, 15) | Bits(sequence, 12, 16);
      uint32_t exec_hi = block.opcode_ << 12;
      switch (block.opcode_) {
        case 3:
        case 4:
        case 13:
        case 14:
          // The 8-bit boolean index reaches up to bit 9, the bit the other exec opcodes use for
          // predicate_clean; index 128 alone sets it.
          exec_hi |= Bits(block.bool_index_, 8, 2) | Bit(block.condition_, 10);
          break;
        case 5:
        case 6:
          exec_hi |= Bit(block.predicate_clean, 9) | Bit(block.condition_, 10);
          break;
        default:
          exec_hi |= Bit(block.predicate_clean, 9);
          break;
      }
      encoded.emplace_back(lo, exec_hi);
      continue;
    }
    encoded.emplace_back(lo, hi);
  }
  encoded.resize(size_t{cf_slots} * 2, {0, 0});
  std::vector<uint32_t> words;
  // Packs a pair as lo(32), hi(16), lo(32), hi(16). In the first sample shader the exec is
  // 0x31002/0x1200 and the position alloc is 0/0xC200, which gives 0x00031002, 0x00001200,
  // 0xC2000000.
  for (uint32_t i = 0; i < cf_slots; ++i) {
    const auto [a_lo, a_hi] = encoded[2 * i];
    const auto [b_lo, b_hi] = encoded[2 * i + 1];
    words.push_back(a_lo);
    words.push_back((a_hi & 0xFFFF) | (b_lo << 16));
    words.push_back((b_lo >> 16) | (b_hi << 16));
  }
  words.insert(words.end(), instruction_words.begin(), instruction_words.end());
  words.insert(words.end(), raw_slots_.begin(), raw_slots_.end());
  return words;
}

// Swaps each word's value, so its bytes lie in big-endian order in the memory of a little-endian
// host. A failed Words stays an empty vector.
std::vector<uint32_t> Assembler::BigEndianWords(std::string* error) const {
  std::vector<uint32_t> words = Words(error);
  for (uint32_t& word : words) {
    word = __builtin_bswap32(word);
  }
  return words;
}

// The sample title's shaders ------------------------------------------------------------------

namespace {

// "max <export>, src, src": a move into an export register with every component.
AluInstr ExportMove(uint32_t export_number, AluSource source) {
  AluInstr instr;
  instr.is_export = true;
  instr.vector_dest = export_number;
  instr.vector_mask = 0xF;
  instr.src[0] = source;
  instr.src[1] = source;
  return instr;
}

}  // namespace

std::vector<SampleShader> SampleShaders() {
  std::vector<SampleShader> shaders;
  {
    // Pass-through: the position from vertex fetch constant 95 (three floats a vertex).
    Assembler a;
    VertexFetchInstr fetch;
    fetch.dest = 1;
    // Splits into const_index 31 and const_select 2, as 31 * 3 + 2 = 95.
    fetch.SetFetchConstant(95);
    fetch.format = 57;  // FMT_32_32_32_FLOAT
    fetch.stride = 3;
    a.Exec().VertexFetch(fetch, true);
    a.Alloc(Assembler::AllocKind::kPosition);
    a.Exec(true).Alu(ExportMove(kExportPosition, Reg(1)));
    shaders.push_back({0, a.Words()});
  }
  {
    // Constant colour: c0 into color target 0.
    Assembler a;
    a.Alloc(Assembler::AllocKind::kInterpolators);
    a.Exec(true).Alu(ExportMove(0, Const(0)));
    shaders.push_back({1, a.Words()});
  }
  {
    // Textured: texture fetch constant 0 at interpolator 0's xy, into color target 0.
    Assembler a;
    // The defaults sample with r0.xy and write r0, so the texel replaces the coordinates and the
    // export below reads it from Reg(0).
    TextureFetchInstr fetch;
    fetch.dimension = 1;
    a.Exec().TextureFetch(fetch, true);
    a.Alloc(Assembler::AllocKind::kInterpolators);
    a.Exec(true).Alu(ExportMove(0, Reg(0)));
    shaders.push_back({1, a.Words()});
  }
  {
    // Memory export: eA = r0 * c0 + c2 (the stream description in c2), eM0 = c3, then the
    // position.
    Assembler a;
    a.Alloc(Assembler::AllocKind::kMemory, 1);
    AluInstr address;
    address.is_export = true;
    address.vector_dest = kExportAddress;
    address.vector_op = 11;  // mad
    address.vector_mask = 0xF;
    address.src[0] = Reg(0);
    address.src[1] = Const(0);
    address.src[2] = Const(2);
    // The address is exported before the data, and both lie in the block that follows the memory
    // alloc. r0 is not written, so it still holds the position for the last export.
    a.Exec().Alu(address).Alu(ExportMove(kExportData0, Const(3)), true);
    a.Alloc(Assembler::AllocKind::kPosition);
    a.Exec(true).Alu(ExportMove(kExportPosition, Reg(0)));
    shaders.push_back({0, a.Words()});
  }
  return shaders;
}

std::vector<uint8_t> SampleShaderBlock() {
  const std::vector<SampleShader> shaders = SampleShaders();
  std::vector<uint32_t> block;
  block.push_back(static_cast<uint32_t>(shaders.size()));
  // Offsets count words from the block's start, so the first shader begins after the count and
  // three words per shader. The four samples take 12, 6, 12 and 15 words, which puts them at 13,
  // 25, 31 and 43 in a block of 58 words.
  uint32_t offset = 1 + 3 * static_cast<uint32_t>(shaders.size());
  for (const SampleShader& shader : shaders) {
    block.push_back(shader.type);
    block.push_back(offset);
    block.push_back(static_cast<uint32_t>(shader.words.size()));
    offset += static_cast<uint32_t>(shader.words.size());
  }
  // Must visit the shaders in the same order as the loop above, or the stored offsets would point
  // at the wrong words.
  for (const SampleShader& shader : shaders) {
    block.insert(block.end(), shader.words.begin(), shader.words.end());
  }
  std::vector<uint8_t> bytes(block.size() * 4);
  for (size_t i = 0; i < block.size(); ++i) {
    const uint32_t be = __builtin_bswap32(block[i]);
    std::memcpy(bytes.data() + i * 4, &be, 4);
  }
  return bytes;
}

}  // namespace qov::tools::ucode_asm
