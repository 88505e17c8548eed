#pragma once

// A microcode assembler for tests, fuzz seeds and the sample title: shader programs built field
// by field. It lays out the control-flow (CF) slots, then the instruction slots of the exec blocks
// in order, resolves labels, and emits host-order words or the guest's big-endian form.
//
// The encodings here follow the microcode's field tables on their own and share nothing with the
// decoder, so a field both got wrong shows up in the golden disassembly of the corpus.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::tools::ucode_asm {

// A four-letter component text ("xyzw", "xxxx", "wzyx") as the 8-bit ALU swizzle, which stores
// each component relative to its position.
uint32_t AluSwizzle(std::string_view components);
// A fetch destination text of four characters, each 'x'-'w', '0', '1' or '_' (unwritten).
uint32_t FetchDestSwizzle(std::string_view components);
// Up to three source components of a texture fetch, absolute ("xy", "zyx").
uint32_t TextureSourceSwizzle(std::string_view components);

// One ALU operand. A register takes index 0-63 (relative to aL, absolute value); a float constant
// takes index 0-255 (its absolute value is the instruction's abs_constants).
struct AluSource {
  bool is_register = true;
  uint32_t index = 0;
  bool relative = false;  // registers: relative to aL
  bool absolute = false;  // registers only
  bool negate = false;
  uint32_t swizzle = 0;  // AluSwizzle: 0 is x, y, z, w
  // The register byte is `index` as it stands, whatever the type bit says (the shared operand-3
  // fields of the constant-and-register scalar forms).
  bool raw_byte = false;
};
AluSource Reg(uint32_t index, std::string_view swizzle = "xyzw");
AluSource Const(uint32_t index, std::string_view swizzle = "xyzw");

// Export numbers of ALU destinations.
inline constexpr uint32_t kExportPosition = 62;
inline constexpr uint32_t kExportPointSize = 63;
inline constexpr uint32_t kExportDepth = 61;
inline constexpr uint32_t kExportAddress = 32;
inline constexpr uint32_t kExportData0 = 33;

// One ALU slot: a vector half and a scalar half. The defaults are the assembler's filler halves:
// vector "max" into r0 with mask 0 from r0, r0; scalar "retain_prev" into r0 with mask 0.
struct AluInstr {
  uint32_t vector_op = 2;   // max
  uint32_t scalar_op = 50;  // retain_prev
  uint32_t vector_dest = 0;
  bool vector_dest_relative = false;
  uint32_t vector_mask = 0;
  bool vector_saturate = false;
  uint32_t scalar_dest = 0;
  bool scalar_dest_relative = false;
  uint32_t scalar_mask = 0;
  bool scalar_saturate = false;
  // Both halves write the export register numbered vector_dest.
  bool is_export = false;
  // In an export: components in neither mask receive 0 (the same bit as scalar_dest_relative).
  bool export_constant_0 = false;
  bool abs_constants = false;
  // Sources 1-3 as src[0]-src[2].
  AluSource src[3];
  // Constant indexing: the first constant operand by const_0_indexed, the second by
  // const_1_indexed; by a0 when index_by_a0, else by aL.
  bool const_0_indexed = false;
  bool const_1_indexed = false;
  bool index_by_a0 = false;
  bool predicated = false;
  bool predicate_condition = false;

  // The constant-and-register scalar forms (mulsc, addsc, subsc: base 42, 44, 46): constant c
  // (component `constant_component` 0-3) and register r (component `register_component`), both
  // in the operand-3 fields; the register's low bits go into the opcode and the operand-3 type.
  void SetScalarConstantRegister(uint32_t base_op, uint32_t constant, uint32_t constant_component,
                                 uint32_t reg, uint32_t register_component);
};

struct VertexFetchInstr {
  uint32_t src = 0;
  bool src_relative = false;
  uint32_t src_component = 0;  // 0-3 = x-w
  uint32_t dest = 0;
  bool dest_relative = false;
  uint32_t dest_swizzle = 0x688;  // FetchDestSwizzle("xyzw")
  // Vertex fetch constant = const_index x 3 + const_select.
  uint32_t const_index = 0;
  uint32_t const_select = 0;
  uint32_t prefetch_count_minus_1 = 0;
  bool is_signed = false;
  bool is_integer = false;
  uint32_t signed_mode = 0;
  bool round_index = false;
  uint32_t format = 0;
  int32_t exp_adjust = 0;
  bool mini = false;
  bool predicated = false;
  bool predicate_condition = false;
  uint32_t stride = 0;
  int32_t offset = 0;

  void SetFetchConstant(uint32_t constant) {
    const_index = constant / 3;
    const_select = constant % 3;
  }
};

struct TextureFetchInstr {
  uint32_t opcode = 1;  // tfetch
  uint32_t src = 0;
  bool src_relative = false;
  uint32_t src_swizzle = 0x4;  // TextureSourceSwizzle("xy")
  uint32_t dest = 0;
  bool dest_relative = false;
  uint32_t dest_swizzle = 0x688;  // FetchDestSwizzle("xyzw")
  bool fetch_valid_only = true;
  uint32_t const_index = 0;
  bool unnormalized = false;
  uint32_t mag_filter = 3;
  uint32_t min_filter = 3;
  uint32_t mip_filter = 3;
  uint32_t aniso_filter = 7;
  uint32_t vol_mag_filter = 3;
  uint32_t vol_min_filter = 3;
  bool use_computed_lod = true;
  bool use_register_lod = false;
  bool use_register_gradients = false;
  int32_t lod_bias_sixteenths = 0;  // -64..63
  uint32_t dimension = 1;           // 0 1D, 1 2D, 2 3D, 3 cube
  int32_t offset_x_halves = 0;      // -16..15
  int32_t offset_y_halves = 0;
  int32_t offset_z_halves = 0;
  bool predicated = false;
  bool predicate_condition = false;
};

std::vector<uint32_t> EncodeAlu(const AluInstr& instr);
std::vector<uint32_t> EncodeVertexFetch(const VertexFetchInstr& instr);
std::vector<uint32_t> EncodeTextureFetch(const TextureFetchInstr& instr);

// A position in the CF program, bound later.
struct Label {
  uint32_t id;
};

// A CF target: a label or a raw CF index (which may lie outside the program).
struct Target {
  Target(Label label) : label(label) {}
  Target(uint32_t raw) : raw(raw) {}
  std::optional<Label> label;
  uint32_t raw = 0;
};

// An exec block's instructions; the assembler places them and computes the sequence bits.
class ExecBlock {
 public:
  ExecBlock& Alu(const AluInstr& instr, bool serialize = false);
  ExecBlock& VertexFetch(const VertexFetchInstr& instr, bool serialize = false);
  ExecBlock& TextureFetch(const TextureFetchInstr& instr, bool serialize = false);
  // Raw words for an instruction slot, taken as a fetch or an ALU instruction.
  ExecBlock& Raw(uint32_t w0, uint32_t w1, uint32_t w2, bool is_fetch, bool serialize = false);

  bool yield = false;
  // Opcodes 1, 2, 5, 6: hi bit 9 (set: the predicate is left clean).
  bool predicate_clean = true;
  // Instead of the placed slots: this slot address and this count (instructions are then not
  // placed, and the sequence comes from them as given), for programs that name slots anywhere.
  std::optional<uint32_t> address_override;
  std::optional<uint32_t> count_override;

 private:
  friend class Assembler;
  struct Slot {
    uint32_t words[3];
    bool is_fetch;
    bool serialize;
  };
  uint32_t opcode_ = 1;
  uint32_t bool_index_ = 0;
  bool condition_ = false;
  std::vector<Slot> slots_;
};

class Assembler {
 public:
  enum class AllocKind : uint32_t { kNone = 0, kPosition = 1, kInterpolators = 2, kMemory = 3 };

  Label NewLabel();
  // Binds the label to the CF index of the next CF instruction.
  void Bind(Label label);

  void Nop();
  ExecBlock& Exec(bool end = false);
  // Opcodes 3/4, or with predicate_clean 13/14.
  ExecBlock& CondExec(uint32_t bool_index, bool condition, bool end = false,
                      bool predicate_clean = false);
  ExecBlock& PredExec(bool condition, bool end = false);
  void LoopStart(uint32_t loop_constant, Target skip, bool repeat = false);
  void LoopEnd(uint32_t loop_constant, Target body, bool predicated_break = false,
               bool condition = false);
  void Call(Target target);
  void CondCall(uint32_t bool_index, bool condition, Target target);
  void PredCall(bool condition, Target target);
  void Return();
  void Jump(Target target);
  void CondJump(uint32_t bool_index, bool condition, Target target);
  void PredJump(bool condition, Target target);
  void Alloc(AllocKind kind, uint32_t size = 0);
  // Opcode 15, the marker.
  void Marker();
  // A CF instruction of raw low and high words.
  void RawCf(uint32_t lo, uint32_t hi);
  // An instruction slot placed after every exec block's slots (for execs with an address
  // override).
  void AppendRawSlot(uint32_t w0, uint32_t w1, uint32_t w2);

  // Host-order words: CF slots, then the instruction slots. Fails (empty, with `error`) on an
  // unbound label or an exec of more than 7 instructions.
  std::vector<uint32_t> Words(std::string* error = nullptr) const;
  // The same in the guest's big-endian form.
  std::vector<uint32_t> BigEndianWords(std::string* error = nullptr) const;
  uint32_t cf_count() const { return static_cast<uint32_t>(cf_.size()); }

 private:
  struct Cf {
    enum class Kind { kRaw, kExec, kLoopStart, kLoopEnd, kCallJump } kind = Kind::kRaw;
    uint32_t lo = 0;
    uint32_t hi = 0;
    std::optional<Target> target;
    ExecBlock* exec = nullptr;
  };
  ExecBlock& AddExec(uint32_t opcode, uint32_t bool_index, bool condition);
  void AddTarget(uint32_t opcode, uint32_t lo_flags, uint32_t hi_flags, Target target);

  std::vector<Cf> cf_;
  std::deque<ExecBlock> execs_;
  std::vector<std::optional<uint32_t>> labels_;
  std::vector<uint32_t> raw_slots_;
};

// The sample title's four shaders: a pass-through vertex shader with a vertex fetch, a
// constant-colour pixel shader, a textured pixel shader and a memory-export vertex shader.
struct SampleShader {
  uint32_t type;  // 0 vertex, 1 pixel
  std::vector<uint32_t> words;
};
std::vector<SampleShader> SampleShaders();
// The block the sample's image carries, big-endian: the shader count, then per shader its type,
// its offset in words from the block's start and its word count, then the words.
std::vector<uint8_t> SampleShaderBlock();

}  // namespace qov::tools::ucode_asm
