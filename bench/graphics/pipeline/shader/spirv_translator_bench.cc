// The SPIR-V translator beside glslang, measured in the same run: the analysis plus translation of
// four guest programs of 100 to 500 instructions (ALU-heavy, control-flow-heavy, a memory export
// and a texture-fetch-heavy pixel shader), and glslang's front end compiling the same arithmetic
// written as GLSL (the system's own run-time GLSL compiler: parse, link and GlslangToSpv, no
// optimisation). Each guest instruction is one GLSL statement with the guest's multiply, max and
// predicate rules as small functions; the export is one function over the stream's checks, formats,
// swaps and masked stores, as a GLSL author would write it, and so is each kind of texture fetch
// (2D, cube, 3D real or stacked) with the signs, swizzle and exponent of its fetch constant. The
// validation of both modules (SPIRV-Tools in process) is measured beside them. Goal: a translation
// costs no more than the glslang compile of its equivalent. Compare the figures of one run as
// ratios.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan_core.h>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace {

using namespace qov::graphics;
namespace uasm = qov::tools::ucode_asm;
using AK = uasm::Assembler::AllocKind;

// A guest program with its GLSL equivalent.
struct Program {
  // The defaults fit the two plain vertex programs, AluHeavy and ControlFlowHeavy, which leave
  // them alone. MemoryExport changes host_type and glsl_stage, TextureHeavy changes type and
  // glsl_stage. type and host_type steer the translation, glsl_stage the GLSL compile, so they
  // must be changed together.
  Shader::Type type = Shader::Type::kVertex;
  // Translate reads this for programs that are not pixel shaders; for a pixel shader it has no
  // effect.
  HostVertexShaderType host_type = HostVertexShaderType::Vertex;
  std::vector<uint32_t> words;
  // Both benchmarks report iterations times this number as items processed, so items per second
  // mean guest instructions per second on either side and can be divided by each other.
  // TextureHeavy counts its texture fetches here too.
  uint32_t instructions = 0;  // CF and ALU instructions
  // A complete source with #version as its first line, which Compile passes on unchanged.
  std::string glsl;
  uint32_t glsl_stage = VK_SHADER_STAGE_VERTEX_BIT;
};

// Functions of the GLSL side: the guest's multiply (a zero factor gives +0), max and min (NaN
// gives the second operand) and the scalar predicate set.
constexpr const char* kGlslCommon = R"(
float lm(float a, float b) { return (a == 0.0 || b == 0.0) ? 0.0 : a * b; }
vec4 lmul(vec4 a, vec4 b) { return vec4(lm(a.x, b.x), lm(a.y, b.y), lm(a.z, b.z), lm(a.w, b.w)); }
float ldot4(vec4 a, vec4 b) { vec4 p = lmul(a, b); return p.x + p.y + p.z + p.w; }
float ldot3(vec4 a, vec4 b) { vec4 p = lmul(a, b); return p.x + p.y + p.z; }
vec4 gmax(vec4 a, vec4 b) { return mix(b, a, greaterThanEqual(a, b)); }
vec4 gmin(vec4 a, vec4 b) { return mix(b, a, lessThan(a, b)); }
float gmaxs(float a, float b) { return a >= b ? a : b; }
)";

// The block has no instance name, so the generated statements can write c[n] directly, the form
// that GlslOperand produces. The 256 entries cover the generators' highest index, 63.
constexpr const char* kGlslFloatConstants = R"(
layout(set = 1, binding = 1, std140) uniform FloatConstants { vec4 c[256]; };
)";

// An empty word list is taken as failure and becomes an exception carrying the assembler's text.
// Labels have to be bound before this call, since it produces the final words.
std::vector<uint32_t> Finish(const uasm::Assembler& a) {
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  if (words.empty()) {
    throw std::runtime_error("bench program: " + error);
  }
  return words;
}

// Declares r0 to r(count - 1) as locals of main. first is GLSL text pasted in as the value of r0,
// so it must be a vec4 expression valid in that stage; the others start at zero, so that no
// generated statement reads an undefined register. Registers(6, "i0") gives r0 = i0 and r1 to r5 =
// vec4(0.0).
std::string Registers(uint32_t count, const char* first) {
  std::string text = fmt::format("  vec4 r0 = {};\n", first);
  for (uint32_t i = 1; i < count; ++i) {
    text += fmt::format("  vec4 r{} = vec4(0.0);\n", i);
  }
  return text;
}

// One ALU instruction of the generated programs: a vector operation of two or three operands
// into a register and a scalar operation of operand 3's w and x into another register's x.
struct Op {
  // The opcode numbers are the guest's own: Encode stores them as they are, and Glsl switches on
  // the same values to choose the matching expression.
  uint32_t vector_op;
  uint32_t dest;
  uasm::AluSource a, b, c;
  uint32_t scalar_op;
  uint32_t scalar_dest;
};

// Only the kind and the index of the source reach the text, not a swizzle. Operands such as Reg(0,
// "xxxx") are therefore spelled out by hand where the generators use them. Reg(5) becomes "r5" and
// Const(5) becomes "c[5]".
std::string GlslOperand(const uasm::AluSource& source) {
  return source.is_register ? fmt::format("r{}", source.index) : fmt::format("c[{}]", source.index);
}

// Counterpart of Glsl: both take the same Op, and a change to one must be mirrored in the other,
// or the two sides no longer measure the same arithmetic.
uasm::AluInstr Encode(const Op& op) {
  uasm::AluInstr instr;
  instr.vector_op = op.vector_op;
  instr.vector_dest = op.dest;
  instr.vector_mask = 0xF;
  instr.src[0] = op.a;
  instr.src[1] = op.b;
  // This source serves both halves: it is the third operand of the multiply-add and also the
  // operand of the scalar operation.
  instr.src[2] = op.c;
  instr.scalar_op = op.scalar_op;
  instr.scalar_dest = op.scalar_dest;
  // Only x is written by the scalar half, which is why Glsl stores s into the .x of scalar_dest
  // and leaves the other three components as they were.
  instr.scalar_mask = 0b0001;
  return instr;
}

// Both halves are computed before either is stored.
std::string Glsl(const Op& op) {
  // For the first generated instruction, NthOp(0), the result is "{ vec4 v = lmul(r0, c[0]) + r5;
  // float s = r5.w + r5.x; r1 = v; r8.x = s; }".
  const std::string a = GlslOperand(op.a), b = GlslOperand(op.b), c = GlslOperand(op.c);
  std::string v;
  // The two dot products yield one float, spread over four components by the vec4 constructor
  // because all of the destination register is written. Opcodes 8 and 11 are the ones that do not
  // take exactly a and b: fract uses a alone, the multiply-add uses all three.
  switch (op.vector_op) {
    case 0:
      v = fmt::format("{} + {}", a, b);
      break;
    case 1:
      v = fmt::format("lmul({}, {})", a, b);
      break;
    case 2:
      v = fmt::format("gmax({}, {})", a, b);
      break;
    case 3:
      v = fmt::format("gmin({}, {})", a, b);
      break;
    case 8:
      v = fmt::format("fract({})", a);
      break;
    case 11:
      v = fmt::format("lmul({}, {}) + {}", a, b, c);
      break;
    case 15:
      v = fmt::format("vec4(ldot4({}, {}))", a, b);
      break;
    case 16:
      v = fmt::format("vec4(ldot3({}, {}))", a, b);
      break;
    default:
      // An opcode added to kVectorOps needs a case above, or building the program ends here. The
      // same holds for kScalarOps and the second switch.
      throw std::logic_error("vector opcode without GLSL");
  }
  // Scalar operations with two operands take w first and x second; those with one operand take w
  // alone.
  const std::string w = c + ".w", x = c + ".x";
  std::string s;
  switch (op.scalar_op) {
    case 0:
      s = fmt::format("{} + {}", w, x);
      break;
    case 2:
      s = fmt::format("lm({}, {})", w, x);
      break;
    case 5:
      s = fmt::format("gmaxs({}, {})", w, x);
      break;
    case 14:
      s = fmt::format("exp2({})", w);
      break;
    case 16:
      s = fmt::format("log2({})", w);
      break;
    case 19:
      s = fmt::format("1.0 / {}", w);
      break;
    case 22:
      s = fmt::format("inversesqrt({})", w);
      break;
    case 40:
      s = fmt::format("sqrt({})", w);
      break;
    default:
      throw std::logic_error("scalar opcode without GLSL");
  }
  // The braces give each statement its own scope, so v and s can be declared again by the next
  // one. The x store comes last and would win if both halves named the same register, though NthOp
  // keeps the two apart.
  return fmt::format("  {{ vec4 v = {}; float s = {}; r{} = v; r{}.x = s; }}\n", v, s, op.dest,
                     op.scalar_dest);
}

// With nine vector entries and eight scalar entries, which share no factor, the pairing of
// positions in the two tables repeats only after 72 instructions. The multiply-add, 11, is listed
// twice and so makes up two of every nine vector operations.
constexpr uint32_t kVectorOps[] = {11, 1, 0, 15, 2, 16, 3, 11, 8};
constexpr uint32_t kScalarOps[] = {0, 2, 19, 22, 14, 16, 5, 40};

// The n-th instruction over registers 0-15 and constants 0-63.
Op NthOp(uint32_t n) {
  Op op;
  op.vector_op = kVectorOps[n % std::size(kVectorOps)];
  // Destinations run from 1 to 15, here and for the scalar half, so r0 is read but not
  // overwritten. MemoryExport relies on that, because each of its streams computes its address
  // from r0.x.
  op.dest = 1 + n % 15;
  op.a = uasm::Reg(n % 16);
  op.b = uasm::Const(n % 64);
  op.c = uasm::Reg((n + 5) % 16);
  op.scalar_op = kScalarOps[n % std::size(kScalarOps)];
  // The offset of 7 modulo 15 keeps this register different from dest for every n, so neither half
  // hides a result of the other.
  op.scalar_dest = 1 + (n + 7) % 15;
  return op;
}

// 47 execs of six instructions and the position export: 332 instructions (CF and ALU).
Program AluHeavy() {
  Program p;
  uasm::Assembler a;
  std::string body;
  // Runs on across the execs, so it is both the index into the NthOp sequence and, at the end, the
  // number of ALU instructions: 47 * 6 = 282.
  uint32_t n = 0;
  for (uint32_t e = 0; e < 47; ++e) {
    uasm::ExecBlock& block = a.Exec();
    for (uint32_t i = 0; i < 6; ++i, ++n) {
      const Op op = NthOp(n);
      block.Alu(Encode(op));
      // Guest instruction and GLSL statement come from the same Op in the same step, which keeps
      // both programs in the same order.
      body += Glsl(op);
    }
  }
  a.Alloc(AK::kPosition);
  uasm::AluInstr position;
  // The GLSL side writes this as gmax(r4, r4). The maximum of a value and itself is that value,
  // NaN included, so the export is a plain move of r4.
  position.is_export = true;
  position.vector_dest = uasm::kExportPosition;
  position.vector_mask = 0xF;
  position.src[0] = position.src[1] = uasm::Reg(4);
  a.Exec(true).Alu(position);
  p.words = Finish(a);
  // 49 control-flow instructions (47 execs, the allocation and the last exec) plus 282 plus the
  // position export make 332. The count is taken after the last exec has been added.
  p.instructions = a.cf_count() + n + 1;
  // Order matters: #version has to open the source, and the constants and helper functions have to
  // be declared before main uses them.
  p.glsl = std::string("#version 450\n") + kGlslFloatConstants + kGlslCommon + "void main() {\n" +
           Registers(16, "vec4(float(gl_VertexIndex), 0.0, 0.0, 0.0)") + body +
           "  gl_Position = gmax(r4, r4);\n}\n";
  return p;
}

// Eight rounds of a counted loop (loop constants 0-3) around an exec that sets the predicate, a
// predicated exec on either value and one on a bool constant, then a conditional jump over an
// exec; the position export ends it. 155 instructions.
Program ControlFlowHeavy() {
  Program p;
  uasm::Assembler a;
  std::string body;
  uint32_t n = 0;
  // Appends count instructions to the given exec and the matching statements to body, and moves n
  // forward for both. The surrounding code has to open and close the GLSL braces itself; indent
  // affects just the layout of the text.
  auto ops = [&](uasm::ExecBlock& block, uint32_t count, const char* indent) {
    for (uint32_t i = 0; i < count; ++i, ++n) {
      const Op op = NthOp(n);
      block.Alu(Encode(op));
      body += indent + Glsl(op);
    }
  };
  for (uint32_t round = 0; round < 8; ++round) {
    // Each loop constant serves two of the eight rounds, while the bools differ per round: 0 to 7
    // for the conditional exec, 8 to 15 for the jump. All sixteen are bits of bool_constants[0].x.
    // Round 5 uses loop constant 1, bool 5 and bool 13.
    const uint32_t loop = round % 4, boolean = round % 8, skip_bool = 8 + round;
    // body_label is bound right after the loop start and is the target that the loop end goes back
    // to. The other two are forward targets, named in LoopStart and CondJump before their position
    // is known and bound further down.
    uasm::Label body_label = a.NewLabel(), loop_skip = a.NewLabel(), jump_skip = a.NewLabel();
    // The loop constant holds the count in bits 0-7, the start of aL in bits 8-15 and a signed
    // step in bits 16-23. A value of 0x00FF0A03 means three passes with aL = 10, 9, 8, as the step
    // 0xFF sign-extends to -1. A count of zero runs no pass.
    body += fmt::format(
        "  {{ uint lc = loop_constants[0][{}]; int aL = int((lc >> 8) & 0xFFu);\n"
        "    int step = bitfieldExtract(int(lc), 16, 8);\n"
        "    for (uint i = 0u; i < (lc & 0xFFu); ++i, aL += step) {{\n",
        loop);
    a.LoopStart(loop, loop_skip);
    a.Bind(body_label);
    uasm::ExecBlock& first = a.Exec();
    ops(first, 2, "    ");
    // setp_gt of r(round).x into r(round + 1).x.
    uasm::AluInstr setp;
    setp.scalar_op = 29;
    setp.scalar_dest = 1 + round;
    setp.scalar_mask = 0b0001;
    // The scalar half takes its operand from w, so the swizzle copies x into every component. The
    // GLSL text can then test r(round).x.
    setp.src[2] = uasm::Reg(round, "xxxx");
    first.Alu(setp);
    // setp does not come from NthOp but still takes a number, because n is also the instruction
    // count. The generated sequence simply skips that index.
    ++n;
    body += fmt::format("      p0 = r{}.x > 0.0; r{}.x = p0 ? 0.0 : 1.0;\n", round, 1 + round);
    body += "      if (p0) {\n";
    // The guest tests the predicate separately for each of the two execs. One if/else is
    // equivalent because nothing in the first exec changes the predicate: kScalarOps contains no
    // predicate operation.
    ops(a.PredExec(true), 2, "    ");
    body += "      } else {\n";
    ops(a.PredExec(false), 2, "    ");
    body +=
        fmt::format("      }}\n      if (((bool_constants[0].x >> {}) & 1u) != 0u) {{\n", boolean);
    // The exec runs when the bool is set, hence the != 0u in the text before it.
    ops(a.CondExec(boolean, true), 2, "    ");
    body += "      }\n    }\n  }\n";
    // The loop end comes before loop_skip is bound, so that a skipped loop continues behind its
    // end instead of inside it.
    a.LoopEnd(loop, body_label);
    a.Bind(loop_skip);
    a.CondJump(skip_bool, true, jump_skip);
    // The condition is the reverse of the jump's: the guest jumps over the exec when the bool is
    // set, so the GLSL block runs when it is clear.
    body += fmt::format("  if (((bool_constants[0].x >> {}) & 1u) == 0u) {{\n", skip_bool);
    ops(a.Exec(), 2, "  ");
    body += "  }\n";
    a.Bind(jump_skip);
  }
  a.Alloc(AK::kPosition);
  uasm::AluInstr position;
  position.is_export = true;
  position.vector_dest = uasm::kExportPosition;
  position.vector_mask = 0xF;
  position.src[0] = position.src[1] = uasm::Reg(4);
  a.Exec(true).Alu(position);
  p.words = Finish(a);
  // Each round has eight control-flow instructions and eleven ALU instructions. With the final
  // allocation and exec that is 66 + 88, and the position export brings it to 155.
  p.instructions = a.cf_count() + n + 1;
  // Two uvec4 hold 256 bools at one bit each, and eight uvec4 hold 32 loop constants at one word
  // each. p0 is declared outside the loops because the guest's predicate outlives a single exec.
  p.glsl = std::string("#version 450\n") + kGlslFloatConstants +
           "layout(set = 1, binding = 3, std140) uniform BoolLoopConstants {\n"
           "  uvec4 bool_constants[2]; uvec4 loop_constants[8];\n};\n" +
           kGlslCommon + "void main() {\n" +
           Registers(16, "vec4(float(gl_VertexIndex), 0.0, 0.0, 0.0)") + "  bool p0 = false;\n" +
           body + "  gl_Position = gmax(r4, r4);\n}\n";
  return p;
}

// The export of the GLSL side: eA's markers, the stream format's conversion of eM0-eM4 with the
// red/blue swap, the 128-bit byte orders, the element count, and the stores into the four 128 MiB
// ranges of guest memory (bytes and halves as masked atomics).
constexpr const char* kGlslExport = R"(
layout(set = 0, binding = 0, std430) buffer SharedMemory { uint words[]; } shared_memory[4];

void StoreWord(uint address, uint value, uint mask) {
  address &= 0x07FFFFFFu;
  uint range = address >> 25, index = address & 0x01FFFFFFu;
  if (mask == 0xFFFFFFFFu) {
    shared_memory[range].words[index] = value;
  } else {
    atomicAnd(shared_memory[range].words[index], ~mask);
    atomicOr(shared_memory[range].words[index], value & mask);
  }
}

uvec4 Swap128(uvec4 v, uint endian) {
  if (endian == 1u || endian == 2u || endian >= 4u) {
    v = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  }
  if (endian == 2u || endian == 3u || endian >= 4u) {
    v = (v << 16) | (v >> 16);
  }
  if (endian == 4u) {
    v = v.yxwz;
  } else if (endian == 5u) {
    v = v.wzyx;
  }
  return v;
}

uint ToInteger(float x, uint width, bool is_signed, bool normalized) {
  x = isnan(x) ? 0.0 : x;
  if (is_signed) {
    float s = normalized ? clamp(x, -1.0, 1.0) * float((1u << (width - 1u)) - 1u) : x;
    return uint(int(s + (s < 0.0 ? -0.5 : 0.5)));
  }
  float u = normalized ? clamp(x, 0.0, 1.0) * float((1u << width) - 1u) : x;
  return uint(u + 0.5);
}

uint Pack(vec4 v, uvec4 widths, bool is_signed, bool normalized) {
  uint word = 0u, offset = 0u;
  for (uint i = 0u; i < 4u && widths[i] != 0u; ++i) {
    word = bitfieldInsert(word, ToInteger(v[i], widths[i], is_signed, normalized), int(offset),
                          int(widths[i]));
    offset += widths[i];
  }
  return word;
}

void Export(vec4 ea, vec4 em[5], uint written) {
  uvec4 address = floatBitsToUint(ea);
  if (!all(equal(address >> uvec4(30u, 23u, 23u, 23u), uvec4(1u, 0x96u, 0x96u, 0x96u)))) {
    return;
  }
  uint word = address.z;
  bool swap = (word & (1u << 19)) != 0u, is_signed = (word & (1u << 16)) != 0u;
  bool normalized = (word & (1u << 17)) == 0u;
  uint format = bitfieldExtract(word, 8, 6), size = 5u;
  uvec4 packed[5];
  for (uint i = 0u; i < 5u; ++i) {
    vec4 d = swap ? em[i].zyxw : em[i];
    uvec4 widths = uvec4(0u);
    switch (format) {
      case 2u: case 8u: case 9u: widths = uvec4(8u, 0u, 0u, 0u); size = 0u; break;
      case 3u: widths = uvec4(5u, 5u, 5u, 1u); size = 1u; break;
      case 4u: widths = uvec4(5u, 6u, 5u, 0u); size = 1u; break;
      case 5u: widths = uvec4(5u, 5u, 6u, 0u); size = 1u; break;
      case 6u: case 14u: case 50u: widths = uvec4(8u); size = 2u; break;
      case 7u: case 54u: widths = uvec4(10u, 10u, 10u, 2u); size = 2u; break;
      case 10u: widths = uvec4(8u, 8u, 0u, 0u); size = 1u; break;
      case 15u: widths = uvec4(4u); size = 1u; break;
      case 16u: case 55u: widths = uvec4(11u, 11u, 10u, 0u); size = 2u; break;
      case 17u: case 56u: widths = uvec4(10u, 11u, 11u, 0u); size = 2u; break;
      case 24u: widths = uvec4(16u, 0u, 0u, 0u); size = 1u; break;
      case 25u: widths = uvec4(16u, 16u, 0u, 0u); size = 2u; break;
      default: break;
    }
    if (widths.x != 0u) {
      packed[i] = uvec4(Pack(d, widths, is_signed, normalized), 0u, 0u, 0u);
    } else if (format == 26u) {
      packed[i] = uvec4(Pack(d, uvec4(16u, 16u, 0u, 0u), is_signed, normalized),
                        Pack(d.zwxy, uvec4(16u, 16u, 0u, 0u), is_signed, normalized), 0u, 0u);
      size = 3u;
    } else if (format == 30u) {
      packed[i] = uvec4(packHalf2x16(vec2(d.x, 0.0)), 0u, 0u, 0u);
      size = 1u;
    } else if (format == 31u) {
      packed[i] = uvec4(packHalf2x16(d.xy), 0u, 0u, 0u);
      size = 2u;
    } else if (format == 32u) {
      packed[i] = uvec4(packHalf2x16(d.xy), packHalf2x16(d.zw), 0u, 0u);
      size = 3u;
    } else if (format >= 36u && format <= 38u) {
      packed[i] = floatBitsToUint(d);
      size = format - 34u;
    } else {
      packed[i] = uvec4(0u);
    }
    packed[i] = Swap128(packed[i], word & 7u);
  }
  if (size > 4u) {
    return;
  }
  uint index = address.y & 0x7FFFFFu, count = address.w & 0x7FFFFFu;
  written = bitfieldExtract(written, 0, clamp(int(count) - int(index), 0, 5));
  uint byte_address = (address.x << 2) + (index << size);
  for (uint i = 0u; i < 5u; ++i) {
    if ((written & (1u << i)) == 0u) {
      continue;
    }
    if (size <= 1u) {
      uint unit = (size == 0u ? byte_address : byte_address >> 1) + i;
      uint shift = size == 0u ? (unit & 3u) << 3 : (unit & 1u) << 4;
      StoreWord(unit >> (size == 0u ? 2 : 1), packed[i].x << shift,
                (size == 0u ? 0xFFu : 0xFFFFu) << shift);
    } else {
      uint words = 1u << (size - 2u), base = (byte_address >> 2) + i * words;
      for (uint w = 0u; w < words; ++w) {
        StoreWord(base + w, packed[i][w], 0xFFFFFFFFu);
      }
    }
  }
}
)";

// Sixteen streams, each an allocation and an exec of eA = r0.x * c0 + c(1 + stream), four eM
// writes and two register instructions; a position export ends it. 147 instructions.
Program MemoryExport() {
  Program p;
  // Selects the compute form of the vertex shader in Translate. The GLSL stage has to be compute
  // as well, since its main reads gl_GlobalInvocationID.
  p.host_type = HostVertexShaderType::MemExportCompute;
  p.glsl_stage = VK_SHADER_STAGE_COMPUTE_BIT;
  uasm::Assembler a;
  std::string body;
  // Counts just the NthOp instructions, two per stream; the address and data exports are added as
  // a fixed number when the total is formed.
  uint32_t alu = 0;
  for (uint32_t stream = 0; stream < 16; ++stream) {
    a.Alloc(AK::kMemory, 4);
    uasm::ExecBlock& block = a.Exec();
    uasm::AluInstr address;
    // A multiply-add, so the address is a per-stream base plus the vertex number times c[0]. Take
    // c[0].y = 1 and a base y of 8388608.0: vertex 5 gives 8388613.0, whose upper bits are the
    // 0x96 marker that Export checks and whose low 23 bits are the index 5.
    address.vector_op = 11;
    address.is_export = true;
    address.vector_dest = uasm::kExportAddress;
    address.vector_mask = 0xF;
    address.src[0] = uasm::Reg(0, "xxxx");
    address.src[1] = uasm::Const(0);
    address.src[2] = uasm::Const(1 + stream);
    block.Alu(address);
    body += fmt::format("  ea = lmul(r0.xxxx, c[0]) + c[{}];\n", 1 + stream);
    // Data registers are r1 to r8 with r2 to r9 as third operand, so r0 stays reserved for the
    // address. The data constants, 20 to 38, likewise stay apart from the address constants 0 to
    // 16.
    const uint32_t r = 1 + stream % 8;
    const uint32_t data_ops[4] = {1, 0, 11, 2};  // mul add mad max
    for (uint32_t m = 0; m < 4; ++m) {
      uasm::AluInstr data;
      data.vector_op = data_ops[m];
      data.is_export = true;
      data.vector_dest = uasm::kExportData0 + m;
      data.vector_mask = 0xF;
      data.src[0] = uasm::Reg(r);
      data.src[1] = uasm::Const(20 + stream + m);
      // Set for all four operations although just the multiply-add (m == 2) reads a third operand,
      // as the GLSL expressions below show.
      data.src[2] = uasm::Reg(r + 1);
      block.Alu(data);
      const std::string x = fmt::format("r{}", r), y = fmt::format("c[{}]", 20 + stream + m),
                        z = fmt::format("r{}", r + 1);
      const std::string v = m == 0   ? fmt::format("lmul({}, {})", x, y)
                            : m == 1 ? fmt::format("{} + {}", x, y)
                            : m == 2 ? fmt::format("lmul({}, {}) + {}", x, y, z)
                                     : fmt::format("gmax({}, {})", x, y);
      // After four writes the mask is 1 + 2 + 4 + 8 = 15. em[4] keeps its bit clear, so Export
      // converts that element but skips its store.
      body += fmt::format("  em[{}] = {}; written |= {}u;\n", m, v, 1u << m);
    }
    // These change r1 to r15 between streams, so later streams export values computed in the
    // shader. The em values of this stream are already taken and are not affected.
    for (uint32_t i = 0; i < 2; ++i, ++alu) {
      const Op op = NthOp(alu);
      block.Alu(Encode(op));
      body += Glsl(op);
    }
    // One call stands for the whole stream. Clearing written afterwards keeps the element bits of
    // one stream from counting for the next.
    body += "  Export(ea, em, written); written = 0u;\n";
  }
  // This last export exists in the guest program alone: a GLSL compute shader has no position
  // output, so its main ends after the sixteenth Export call.
  a.Alloc(AK::kPosition);
  uasm::AluInstr position;
  position.is_export = true;
  position.vector_dest = uasm::kExportPosition;
  position.vector_mask = 0xF;
  position.src[0] = position.src[1] = uasm::Reg(0);
  a.Exec(true).Alu(position);
  p.words = Finish(a);
  // Seven ALU instructions per stream: the address, four data writes and two register operations.
  // With 34 control-flow instructions and the position export, 34 + 112 + 1 = 147.
  p.instructions = a.cf_count() + 16 * 7 + 1;
  // The local size of one makes each invocation stand for one vertex. Invocations at or beyond
  // vertex_count return before any store, since a dispatch may cover more invocations than there
  // are vertices.
  p.glsl = std::string("#version 450\nlayout(local_size_x = 1, local_size_y = 1) in;\n") +
           kGlslFloatConstants +
           "layout(set = 1, binding = 0, std140) uniform SystemConstants {\n"
           "  uint vertex_count;\n};\n" +
           kGlslCommon + kGlslExport + "void main() {\n" +
           "  uint vertex = gl_GlobalInvocationID.x;\n"
           "  if (vertex >= vertex_count) {\n    return;\n  }\n" +
           Registers(16, "vec4(float(vertex), 0.0, 0.0, 0.0)") +
           "  vec4 ea = vec4(0.0);\n  vec4 em[5] = vec4[5](ea, ea, ea, ea, ea);\n"
           "  uint written = 0u;\n" +
           body + "}\n";
  return p;
}

// The texture side: fetch constants and the signs and swizzles of the system constants, both
// views of each texture (2D arrays, cubes, 3D volumes and their stacks) and the samplers; each
// kind of fetch converts its two samples by the fetch constant as the translated code does.
constexpr const char* kGlslTextures = R"(
layout(set = 1, binding = 0, std140) uniform SystemConstants { uvec4 signs[2]; uvec4 swizzles[4]; };
layout(set = 1, binding = 4, std140) uniform FetchConstants { uvec4 fc[48]; };
layout(set = 3, binding = 0) uniform texture2DArray t2d_u[8];
layout(set = 3, binding = 8) uniform texture2DArray t2d_s[8];
layout(set = 3, binding = 16) uniform textureCube tcube_u[4];
layout(set = 3, binding = 20) uniform textureCube tcube_s[4];
layout(set = 3, binding = 24) uniform texture3D t3d_u[4];
layout(set = 3, binding = 28) uniform texture3D t3d_s[4];
layout(set = 3, binding = 32) uniform texture2DArray tstack_u[4];
layout(set = 3, binding = 36) uniform texture2DArray tstack_s[4];
layout(set = 3, binding = 40) uniform sampler smp[16];
layout(location = 0) in vec4 i0;
layout(location = 0) out vec4 o0;

uint FetchWord(uint k, uint w) { uint i = 6u * k + w; return fc[i >> 2u][i & 3u]; }
float Gamma(float g) {
  g = clamp(g, 0.0, 1.0) * 255.0;
  float l = g < 64.0 ? g : g < 96.0 ? g * 2.0 - 64.0 : g < 192.0 ? g * 4.0 - 256.0 : g * 8.0 - 1024.0;
  return l / 1023.0;
}
vec4 Convert(vec4 u, vec4 s, uint k) {
  uint sign_bits = (signs[k >> 4u][(k >> 2u) & 3u] >> ((k & 3u) * 8u)) & 0xFFu;
  uint selectors = (swizzles[k >> 3u][(k >> 1u) & 3u] >> ((k & 1u) * 12u)) & 0xFFFu;
  vec4 r;
  for (int i = 0; i < 4; ++i) {
    uint sign = (sign_bits >> (2 * i)) & 3u;
    uint selector = (selectors >> (3 * i)) & 7u;
    float v = (selector & 4u) != 0u ? float(selector & 1u) : (sign == 1u ? s : u)[selector & 3u];
    r[i] = sign == 2u ? v * 2.0 - 1.0 : sign == 3u ? Gamma(v) : v;
  }
  return r * exp2(float(bitfieldExtract(int(FetchWord(k, 3u)), 13, 6)));
}
float LodScale(uint k) { return exp2(float(bitfieldExtract(int(FetchWord(k, 4u)), 12, 10)) * 0.03125); }
vec3 Size(uint k, bool real_3d) {
  uint w = FetchWord(k, 2u);
  return real_3d ? vec3(uvec3(w & 0x7FFu, (w >> 11u) & 0x7FFu, w >> 22u) + 1u)
                 : vec3(uvec3(w & 0x1FFFu, (w >> 13u) & 0x1FFFu, w >> 26u) + 1u);
}
vec4 Fetch2D(uint k, vec2 uv) {
  uv += 0.00146484375 / Size(k, false).xy;
  float g = LodScale(k);
  vec2 dx = dFdxCoarse(uv) * g, dy = dFdyCoarse(uv) * g;
  vec4 u = textureGrad(sampler2DArray(t2d_u[k], smp[k]), vec3(uv, 0.0), dx, dy);
  vec4 s = textureGrad(sampler2DArray(t2d_s[k], smp[k]), vec3(uv, 0.0), dx, dy);
  return Convert(u, s, k);
}
vec4 FetchCube(uint k, vec3 c) {
  c.xy += 0.00146484375 / Size(k, false).xy;
  float s = c.x * 2.0 - 3.0, t = c.y * 2.0 - 3.0;
  uint face = uint(clamp(c.z, 0.0, 5.0));
  bool negative = (face & 1u) != 0u;
  float m = negative ? -1.0 : 1.0;
  vec3 d = face < 2u ? vec3(m, -t, negative ? s : -s)
         : face < 4u ? vec3(s, m, negative ? -t : t) : vec3(negative ? -s : s, -t, m);
  float g = LodScale(k);
  vec3 dx = dFdxCoarse(d) * g, dy = dFdyCoarse(d) * g;
  vec4 u = textureGrad(samplerCube(tcube_u[k - 8u], smp[k]), d, dx, dy);
  vec4 v = textureGrad(samplerCube(tcube_s[k - 8u], smp[k]), d, dx, dy);
  return Convert(u, v, k);
}
vec4 Fetch3D(uint k, vec3 c) {
  bool real_3d = ((FetchWord(k, 5u) >> 9u) & 3u) == 2u;
  vec3 size = Size(k, real_3d);
  c += 0.00146484375 / size;
  float g = LodScale(k);
  vec4 u, s;
  if (real_3d) {
    vec3 dx = dFdxCoarse(c) * g, dy = dFdyCoarse(c) * g;
    u = textureGrad(sampler3D(t3d_u[k - 12u], smp[k]), c, dx, dy);
    s = textureGrad(sampler3D(t3d_s[k - 12u], smp[k]), c, dx, dy);
  } else {
    vec2 dx = dFdxCoarse(c.xy) * g, dy = dFdyCoarse(c.xy) * g;
    float b = c.z * size.z - 0.5, layer = floor(b);
    vec4 u0 = textureGrad(sampler2DArray(tstack_u[k - 12u], smp[k]), vec3(c.xy, layer), dx, dy);
    vec4 s0 = textureGrad(sampler2DArray(tstack_s[k - 12u], smp[k]), vec3(c.xy, layer), dx, dy);
    vec4 u1 = textureGrad(sampler2DArray(tstack_u[k - 12u], smp[k]), vec3(c.xy, layer + 1.0), dx, dy);
    vec4 s1 = textureGrad(sampler2DArray(tstack_s[k - 12u], smp[k]), vec3(c.xy, layer + 1.0), dx, dy);
    u = mix(u0, u1, fract(b));
    s = mix(s0, s1, fract(b));
  }
  return Convert(u, s, k);
}
)";

// A pixel shader of 20 execs, each a 2D fetch (constants 0-7), a cube fetch (8-11) and a 3D fetch
// (12-15) of coordinates computed by the ALU instruction before each, which also sums the
// samples; colour target 0 is the sum. 163 instructions.
Program TextureHeavy() {
  Program p;
  p.type = Shader::Type::kPixel;
  p.glsl_stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  uasm::Assembler a;
  a.Alloc(AK::kInterpolators, 1);
  std::string body;
  uint32_t n = 0;
  for (uint32_t e = 0; e < 20; ++e) {
    uasm::ExecBlock& block = a.Exec();
    // r1 = r0 * c(e) + r2: the coordinates; then the three fetches into r3-r5; r2 += r3 + r4 + r5
    // in three adds.
    uasm::AluInstr coordinates;
    coordinates.vector_op = 11;
    coordinates.vector_dest = 1;
    coordinates.vector_mask = 0xF;
    coordinates.src[0] = uasm::Reg(0);
    coordinates.src[1] = uasm::Const(e);
    // r2 holds the sum of all samples so far, so the coordinates of each exec depend on the
    // fetches of the ones before it and the fetches form one dependent chain.
    coordinates.src[2] = uasm::Reg(2);
    block.Alu(coordinates);
    body += fmt::format("  r1 = lmul(r0, c[{}]) + r2;\n", e);
    // Each kind of texture has its own range of fetch constants; exec 5 uses 5, 9 and 13. The GLSL
    // functions subtract 8 or 12 to index their cube and volume arrays, so these ranges and the
    // array sizes in kGlslTextures must change together.
    const uint32_t constants[3] = {e % 8, 8 + e % 4, 12 + e % 4};
    // In the order 2D, cube, 3D, parallel to constants and to the three Fetch functions chosen
    // below.
    const uint32_t dimensions[3] = {1, 3, 2};
    for (uint32_t f = 0; f < 3; ++f) {
      uasm::TextureFetchInstr fetch;
      fetch.const_index = constants[f];
      fetch.dimension = dimensions[f];
      fetch.src = 1;
      // The 2D fetch takes two coordinates, the cube and 3D fetches three, matching the r1.xy and
      // r1.xyz arguments of the GLSL calls.
      fetch.src_swizzle = uasm::TextureSourceSwizzle(f ? "xyz" : "xy");
      fetch.dest = 3 + f;
      block.TextureFetch(fetch);
      body += f == 0   ? fmt::format("  r3 = Fetch2D({}u, r1.xy);\n", constants[f])
              : f == 1 ? fmt::format("  r4 = FetchCube({}u, r1.xyz);\n", constants[f])
                       : fmt::format("  r5 = Fetch3D({}u, r1.xyz);\n", constants[f]);
    }
    // The vector add takes two operands, so three samples need three adds. Summing into r2 makes
    // each fetch contribute to the exported colour.
    for (uint32_t f = 0; f < 3; ++f) {
      uasm::AluInstr add;
      add.vector_op = 0;
      add.vector_dest = 2;
      add.vector_mask = 0xF;
      add.src[0] = uasm::Reg(2);
      add.src[1] = uasm::Reg(3 + f);
      block.Alu(add);
      body += fmt::format("  r2 = r2 + r{};\n", 3 + f);
    }
    // One multiply-add, three fetches and three adds. Over 20 execs that is 140, and 22
    // control-flow instructions plus the colour export bring it to 163.
    n += 7;
  }
  uasm::AluInstr color;
  color.is_export = true;
  // For this pixel shader, export 0 is colour target 0, the o0 of the GLSL side.
  color.vector_dest = 0;
  color.vector_mask = 0xF;
  color.src[0] = color.src[1] = uasm::Reg(2);
  a.Exec(true).Alu(color);
  p.words = Finish(a);
  p.instructions = a.cf_count() + n + 1;
  // Six registers suffice: r0 for the interpolator, r1 for the coordinates, r2 for the sum and r3
  // to r5 for the samples. The texture declarations follow the common functions, and all of them
  // precede main.
  p.glsl = std::string("#version 450\n") + kGlslFloatConstants + kGlslCommon + kGlslTextures +
           "void main() {\n" + Registers(6, "i0") + body + "  o0 = gmax(r2, r2);\n}\n";
  return p;
}

// The first call builds all four programs, later calls return references that stay valid until the
// process ends. The benchmarks call it before their timed loops, so assembly and text generation
// are not measured. Any name other than the three compared here, "memory_export" among them,
// selects the export program.
const Program& ProgramNamed(const std::string& name) {
  static const Program alu = AluHeavy(), cf = ControlFlowHeavy(), memexport = MemoryExport(),
                       textures = TextureHeavy();
  return name == "alu_heavy"            ? alu
         : name == "control_flow_heavy" ? cf
         : name == "texture_heavy"      ? textures
                                        : memexport;
}

// Every feature, with lavapipe's 128 MiB storage buffer range: SPIR-V 1.5 and guest memory as
// four ranges, as the GLSL side declares it.
SpirvShaderTranslator::Features BenchFeatures() {
  SpirvShaderTranslator::Features features(true);
  // 0x8000000 bytes are 2^25 words, the same split that StoreWord makes when it takes the range
  // from the word address shifted right by 25.
  features.max_storage_buffer_range = 0x8000000;
  return features;
}

// One analysis and translation of a fresh shader object, as a first draw of the shader does.
std::vector<uint8_t> Translate(SpirvShaderTranslator& translator, const Program& program) {
  // Created anew on each call so that both the analysis and the translation are part of the
  // measured work, with no translation left over from an earlier iteration.
  auto shader = test::AnalyzedShader(program.type, program.words);
  // Read after the analysis, and needed to form the modification key below.
  const uint32_t registers = shader->register_static_address_bound();
  // The interpolator mask of 1 enables interpolator 0 alone, the counterpart of the single input
  // i0 in the GLSL. For the other programs the host type goes into the key and separates the
  // memory export's compute form from an ordinary vertex shader.
  const uint64_t key =
      program.type == Shader::Type::kPixel
          ? PixelShaderModification(translator.GetDefaultPixelShaderModification(registers))
                .Set(PixelShaderModification::kInterpolatorMask, 1)
                .value
          : translator.GetDefaultVertexShaderModification(registers, uint32_t(program.host_type));
  Shader::Translation* translation = shader->GetOrCreateTranslation(key);
  if (!translator.TranslateAnalyzedShader(*translation)) {
    // Failure is reported as an empty binary. BM_Translate and BM_Validate test for it before they
    // read the version word.
    return {};
  }
  // Handed back by value, so the result does not depend on the shader object, which is local to
  // this call.
  return translation->translated_binary();
}

// Runs the whole front end on the source text each time and starts with an empty word vector. A
// compile error becomes an exception with the compiler's message.
std::vector<uint32_t> Compile(const Program& program) {
  std::vector<uint32_t> words;
  std::string error;
  if (!vulkan::CompileGlslToSpirv(program.glsl_stage, program.glsl.c_str(), words, error)) {
    throw std::runtime_error("bench GLSL: " + error);
  }
  return words;
}

void BM_Translate(benchmark::State& state, const char* name) {
  const Program& program = ProgramNamed(name);
  // Constructed once and reused by all iterations, so its setup cost stays out of the figures.
  SpirvShaderTranslator translator(BenchFeatures());
  // This first translation is untimed. It provides the module to validate and the size to report.
  std::vector<uint8_t> binary = Translate(translator, program);
  std::string messages;
  const std::vector<uint32_t> words = test::BytesToWords(binary);
  // The test for an empty module has to come first, because words[1], the version word of the
  // SPIR-V header, picks the environment to validate against.
  if (words.empty() || !test::ValidateSpirv(words, test::TargetEnvironmentForSpirvVersion(words[1]),
                                            true, &messages)) {
    state.SkipWithError(("the translation is not valid: " + messages).c_str());
    return;
  }
  for (auto _ : state) {
    // Assigning to the same vector also releases the previous result inside the timed region, as
    // the GLSL benchmark does with its words.
    binary = Translate(translator, program);
    // Keeps the compiler from dropping a result that nothing else in the loop reads.
    benchmark::DoNotOptimize(binary.data());
  }
  state.counters["guest_instructions"] = program.instructions;
  // The size of the module that was validated before the loop, reported so that the output of both
  // sides can be compared as well as the time.
  state.counters["module_words"] = double(words.size());
  state.SetItemsProcessed(state.iterations() * program.instructions);
}
// The case names match those of BM_GlslangCompile, so each pair can be found in one run's output.
// The last argument is the key given to ProgramNamed.
BENCHMARK_CAPTURE(BM_Translate, alu_heavy, "alu_heavy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Translate, control_flow_heavy, "control_flow_heavy")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Translate, memory_export, "memory_export")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Translate, texture_heavy, "texture_heavy")->Unit(benchmark::kMicrosecond);

void BM_GlslangCompile(benchmark::State& state, const char* name) {
  const Program& program = ProgramNamed(name);
  // An untimed compile to validate, so that an invalid module ends the case before anything is
  // measured.
  std::vector<uint32_t> words = Compile(program);
  std::string messages;
  if (!test::ValidateSpirv(words, SPV_ENV_VULKAN_1_0, false, &messages)) {
    state.SkipWithError(("the GLSL module is not valid: " + messages).c_str());
    return;
  }
  // Stored before the loop because words is replaced on each iteration.
  const size_t module_words = words.size();
  for (auto _ : state) {
    words = Compile(program);
    benchmark::DoNotOptimize(words.data());
  }
  state.counters["guest_instructions"] = program.instructions;
  state.counters["module_words"] = double(module_words);
  // Uses the guest instruction count and not the number of GLSL statements. With the same factor
  // on both sides, the ratio of the two rates is the ratio of the two times.
  state.SetItemsProcessed(state.iterations() * program.instructions);
}
BENCHMARK_CAPTURE(BM_GlslangCompile, alu_heavy, "alu_heavy")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GlslangCompile, control_flow_heavy, "control_flow_heavy")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GlslangCompile, memory_export, "memory_export")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_GlslangCompile, texture_heavy, "texture_heavy")->Unit(benchmark::kMicrosecond);

// spirv-val of the module of either side.
void BM_Validate(benchmark::State& state, const char* name, bool translated) {
  // The module is produced once before the loop, so the figures contain validation alone.
  // translated chooses which side makes it.
  const Program& program = ProgramNamed(name);
  std::vector<uint32_t> words;
  // Applies to the GLSL module; a translated module replaces it with the environment that fits its
  // own version word.
  spv_target_env environment = SPV_ENV_VULKAN_1_0;
  if (translated) {
    SpirvShaderTranslator translator(BenchFeatures());
    words = test::BytesToWords(Translate(translator, program));
    // A SPIR-V header is five words long. Anything shorter, including the empty result of a failed
    // translation, is rejected before words[1] is read.
    if (words.size() < 5) {
      state.SkipWithError("the translation failed");
      return;
    }
    environment = test::TargetEnvironmentForSpirvVersion(words[1]);
  } else {
    words = Compile(program);
  }
  for (auto _ : state) {
    // The result is checked on each pass, and a failure leaves the function at once, since a
    // benchmark must not go on iterating after SkipWithError. No message text is requested here.
    if (!test::ValidateSpirv(words, environment, translated)) {
      state.SkipWithError("the module is not valid");
      return;
    }
  }
  // Validation time depends on the module, so its size is reported here in place of a guest
  // instruction count.
  state.counters["module_words"] = double(words.size());
}
// The cases are registered in pairs, translated and glslang, for each program. The boolean has to
// agree with the prefix of the case name, because the name is only a label.
BENCHMARK_CAPTURE(BM_Validate, translated_alu_heavy, "alu_heavy", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, glslang_alu_heavy, "alu_heavy", false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, translated_control_flow_heavy, "control_flow_heavy", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, glslang_control_flow_heavy, "control_flow_heavy", false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, translated_memory_export, "memory_export", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, glslang_memory_export, "memory_export", false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, translated_texture_heavy, "texture_heavy", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Validate, glslang_texture_heavy, "texture_heavy", false)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
