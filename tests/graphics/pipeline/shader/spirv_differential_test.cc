// The CPU interpreter against the translation on lavapipe: random ALU-only programs, run by the
// interpreter into a recording sink and, as a memory-export compute translation, through the
// compute runner, their exported values compared component by component.
//
// The programs keep out of what the interpreter does differently by design: no product of an
// operand with itself, no absolute value on constants, no kills, no unnamed opcodes, and the
// address register loaded only from values that are never NaN. Lavapipe neither flushes nor keeps
// denormals for certain, so an input whose values come near them is left out, and a program that
// loses most of its inputs so is drawn again. Results agree bit for bit (a NaN matches any NaN:
// neither side promises a payload), except where Vulkan leaves the result to the device: those
// operations run at the end of a program, are exported and never reused, and agree within what
// Vulkan allows.
//
// Lavapipe takes about a second to compile each of these pipelines, however short the program
// (when its shader cache is cold), so each program runs over several inputs: each invocation
// loads its registers from its own bank of constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/interpreter_fixture.h"
#include "graphics/pipeline/shader/shader_interpreter.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;

constexpr uint32_t kPrograms = 24;
// Invocations of each program, each with its own inputs.
constexpr uint32_t kInputs = 16;
// r0-r3 are computed and exported as eM0-eM3; r4 takes the results that the device chooses
// within bounds and is exported as eM4.
constexpr uint32_t kBodyRegisters = 4;
constexpr uint32_t kTailRegister = 4;
constexpr uint32_t kExports = 5;
// Probe programs, run on the interpreter alone, leave the previous scalar here.
constexpr uint32_t kProbeRegister = 63;
// Constants: c0 the export index step, c1 the export stream, c2-c5 finite values for the address
// register, c6-c27 any values, c28-c31 angles in [-pi, pi], then one bank of kInputs constants
// per body register, which invocation i reads at c[bank + i].
constexpr uint32_t kIndexStepConstant = 0, kStreamConstant = 1;
constexpr uint32_t kFirstAddressConstant = 2, kAddressConstants = 4;
constexpr uint32_t kFirstValueConstant = 6, kValueConstants = 22;
constexpr uint32_t kFirstAngleConstant = 28, kAngleConstants = 4;
constexpr uint32_t kFirstBankConstant = 32;
constexpr uint32_t kConstants = kFirstBankConstant + kBodyRegisters * kInputs;
// Element e of the export stream is at byte kExportBase + 16 e; invocation i exports elements
// kExports i to kExports i + 4.
constexpr uint32_t kExportBase = 0x400;
constexpr uint32_t kUnwritten = 0xDEADBEEF;
// A value nearer zero than this (zero aside) is too near the denormals: a product or a difference
// within one instruction could be one.
constexpr float kDenormalMargin = 0x1p-40f;
constexpr float kPi = 3.14159265f;

// SplitMix64: the same sequence on every standard library, unlike the <random> distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return uint32_t(((Next() >> 32) * n) >> 32); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <typename T, size_t N>
  T Pick(const T (&items)[N]) {
    return items[Below(uint32_t(N))];
  }

 private:
  uint64_t state_;
};

constexpr uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}
constexpr float Float(uint32_t bits) {
  return std::bit_cast<float>(bits);
}

// Vector opcodes of the body: all but the kills, the unnamed ones and max4, whose choice between
// zeros of either sign is the device's (it goes to the tail).
constexpr uint32_t kVectorOpcodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                       13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 28, 29};
// Products whose two operands must differ.
constexpr uint32_t kVectorProducts[] = {1, 11, 15, 16, 17, 28};
constexpr uint32_t kVectorMax4 = 19, kVectorMaxA = 29;
// Scalar opcodes of exact results (the constant-and-register forms 42-47 included), and those
// whose precision is the device's.
constexpr uint32_t kExactScalarOpcodes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                            11, 12, 13, 23, 24, 25, 26, 27, 28, 29, 30,
                                            31, 32, 33, 34, 42, 43, 44, 45, 46, 47, 50};
constexpr uint32_t kBoundedScalarOpcodes[] = {14, 15, 16, 17, 18, 19, 20, 21, 22, 40, 48, 49};
constexpr uint32_t kScalarMuls = 2, kScalarMaxAs = 23, kScalarMaxAsf = 24;
// The tail's code for a max4 in place of a scalar opcode.
constexpr uint32_t kTailMax4 = 100;

bool ReadsOperand3(uint32_t vector_opcode) {
  return ucode::GetVectorOpcodeInfo(ucode::VectorOpcode(vector_opcode)).values[2] != 0;
}

uint32_t RandomValue(Random& random) {
  static constexpr uint32_t kSpecial[] = {0,           0x80000000u,   0x7F800000u,    0xFF800000u,
                                          0x7FC00000u, Bits(FLT_MAX), Bits(-FLT_MAX), Bits(1.0f),
                                          Bits(-1.0f), Bits(0.5f),    Bits(2.0f),     Bits(1e30f)};
  const uint32_t kind = random.Below(24);
  if (kind == 0) {
    return random.Pick(kSpecial);
  }
  if (kind < 6) {
    // Small integers and halves: exact sums, ties for the rounding operations.
    return Bits(float(int32_t(random.Below(25)) - 12) * 0.5f);
  }
  // Exponents within 2^-20 to 2^20, any mantissa.
  const uint32_t sign = random.Chance(50) ? 0x80000000u : 0;
  const uint32_t exponent = 127 - 20 + random.Below(41);
  return sign | (exponent << 23) | uint32_t(random.Next() & 0x7FFFFF);
}

uint32_t RandomAddressValue(Random& random) {
  static constexpr float kValues[] = {0.0f,  -0.0f,  1.0f,    2.0f,        3.0f,
                                      2.5f,  -1.5f,  -0.5f,   0.49999997f, 7.75f,
                                      12.5f, 300.0f, -300.0f, 254.5f,      -255.6f};
  return Bits(random.Pick(kValues));
}

uint32_t RandomAngle(Random& random) {
  if (random.Chance(10)) {
    return random.Chance(50) ? 0 : 0x80000000u;
  }
  return Bits((float(random.Below(1u << 24)) / float(1u << 23) - 1.0f) * kPi);
}

std::string RandomSwizzle(Random& random) {
  static constexpr char kComponents[] = "xyzw";
  std::string swizzle = "xyzw";
  if (random.Chance(70)) {
    for (char& c : swizzle) {
      c = kComponents[random.Below(4)];
    }
  }
  return swizzle;
}

uasm::AluSource RandomOperand(Random& random) {
  uasm::AluSource source;
  if (random.Chance(65)) {
    source = uasm::Reg(random.Below(kBodyRegisters), RandomSwizzle(random));
    source.absolute = random.Chance(15);
  } else {
    source =
        uasm::Const(kFirstValueConstant + random.Below(kValueConstants), RandomSwizzle(random));
  }
  source.negate = random.Chance(25);
  return source;
}

// The source component at swizzle position `position`.
uint32_t SwizzleComponent(const uasm::AluSource& source, uint32_t position) {
  return (((source.swizzle >> (2 * position)) & 3) + position) & 3;
}

// A result the device chooses within bounds: component `component` of r4 (and of eM4), computed
// by scalar opcode `opcode` (or max4) from `source`.
struct BoundedOperation {
  uint32_t opcode;
  uint32_t component;
  uasm::AluSource source;
};

struct Program {
  uint64_t seed = 0;
  std::array<std::array<uint32_t, 4>, kConstants> constants{};
  // The prologue and the random instructions, each ending its exec block or not.
  std::vector<uasm::AluInstr> body;
  std::vector<bool> ends_block;
  std::vector<BoundedOperation> tail;
};

uasm::AluInstr RandomBodyInstruction(Random& random) {
  uasm::AluInstr instr;
  const uint32_t scalar_op = random.Pick(kExactScalarOpcodes);
  uint32_t vector_op = random.Pick(kVectorOpcodes);
  // The constant-and-register forms use the operand-3 fields, which the vector half then must
  // not read.
  const bool constant_register = scalar_op >= 42 && scalar_op <= 47;
  while (constant_register && ReadsOperand3(vector_op)) {
    vector_op = random.Pick(kVectorOpcodes);
  }
  instr.vector_op = vector_op;
  for (uasm::AluSource& source : instr.src) {
    source = RandomOperand(random);
  }
  if (std::find(std::begin(kVectorProducts), std::end(kVectorProducts), vector_op) !=
      std::end(kVectorProducts)) {
    // Factors from one register or constant could be the same value (the interpreter rules x * x,
    // the translation not) and, negated, meet a fault of lavapipe (Mesa 22.3): it takes the
    // absolute value of (-v.w) * (-v.x) to be the product itself. The second factor comes from
    // elsewhere.
    const uasm::AluSource& a = instr.src[0];
    uasm::AluSource& b = instr.src[1];
    if (a.is_register == b.is_register && a.index == b.index) {
      b.index = a.is_register ? (a.index + 1 + random.Below(kBodyRegisters - 1)) % kBodyRegisters
                              : kFirstValueConstant + (a.index - kFirstValueConstant + 1 +
                                                       random.Below(kValueConstants - 1)) %
                                                          kValueConstants;
    }
  }
  const bool loads_address =
      vector_op == kVectorMaxA || scalar_op == kScalarMaxAs || scalar_op == kScalarMaxAsf;
  if (vector_op == kVectorMaxA) {
    instr.src[0] =
        uasm::Const(kFirstAddressConstant + random.Below(kAddressConstants), RandomSwizzle(random));
    instr.src[0].negate = random.Chance(25);
  }
  if (scalar_op == kScalarMaxAs || scalar_op == kScalarMaxAsf) {
    instr.src[2] =
        uasm::Const(kFirstAddressConstant + random.Below(kAddressConstants), RandomSwizzle(random));
    instr.src[2].negate = random.Chance(25);
  }
  // Constants indexed by a0, except the address constant of an instruction that loads a0. In a
  // maxa, whose address constant is the first constant operand, the others may be: they read the
  // address register as it was before the instruction.
  if (!loads_address && random.Chance(15)) {
    instr.index_by_a0 = true;
    instr.const_0_indexed = random.Chance(50);
    instr.const_1_indexed = !instr.const_0_indexed || random.Chance(50);
  } else if (vector_op == kVectorMaxA && scalar_op != kScalarMaxAs && scalar_op != kScalarMaxAsf &&
             random.Chance(60)) {
    instr.index_by_a0 = instr.const_1_indexed = true;
    if (random.Chance(80)) {
      instr.src[2] =
          uasm::Const(kFirstValueConstant + random.Below(kValueConstants), RandomSwizzle(random));
    }
  }
  if (scalar_op == kScalarMuls) {
    // The two components of the scalar operand (positions 3 and 0) must differ, and they are not
    // negated (the lavapipe fault above).
    uasm::AluSource& s = instr.src[2];
    s.negate = false;
    if (SwizzleComponent(s, 3) == SwizzleComponent(s, 0)) {
      const uint32_t x = (SwizzleComponent(s, 3) + 1 + random.Below(3)) & 3;
      s.swizzle = (s.swizzle & ~3u) | x;
    }
  }
  instr.scalar_op = scalar_op;
  if (constant_register) {
    instr.SetScalarConstantRegister(scalar_op, kFirstValueConstant + random.Below(kValueConstants),
                                    random.Below(4), random.Below(kBodyRegisters), random.Below(4));
    instr.src[2].negate = random.Chance(25);
  }
  instr.vector_dest = random.Below(kBodyRegisters);
  instr.vector_mask = random.Chance(85) ? 1 + random.Below(15) : 0;
  instr.vector_saturate = random.Chance(10);
  instr.scalar_dest = random.Below(kBodyRegisters);
  instr.scalar_mask = random.Chance(60) ? 1 + random.Below(15) : 0;
  instr.scalar_saturate = random.Chance(10);
  if (random.Chance(15)) {
    instr.predicated = true;
    instr.predicate_condition = random.Chance(50);
  }
  return instr;
}

BoundedOperation RandomTailOperation(Random& random, uint32_t component) {
  BoundedOperation op;
  op.opcode = random.Chance(8) ? kTailMax4 : random.Pick(kBoundedScalarOpcodes);
  op.component = component;
  if (op.opcode == kTailMax4) {
    op.source = RandomOperand(random);
    return op;
  }
  const bool angle = op.opcode == 48 || op.opcode == 49;
  // The operand is the component at swizzle position 3; arguments outside an operation's domain
  // are not compared, so the draw leans towards the domain.
  static constexpr const char* kSwizzles[] = {"xyzx", "xyzy", "xyzz", "xyzw"};
  const char* swizzle = kSwizzles[random.Below(4)];
  if (angle ? random.Chance(80) : random.Chance(30)) {
    op.source = uasm::Const(angle ? kFirstAngleConstant + random.Below(kAngleConstants)
                                  : kFirstValueConstant + random.Below(kValueConstants),
                            swizzle);
  } else {
    op.source = uasm::Reg(random.Below(kBodyRegisters), swizzle);
    op.source.absolute = random.Chance(angle ? 0 : 60);
  }
  op.source.negate = random.Chance(25);
  return op;
}

Program GenerateProgram(uint64_t seed) {
  Program program;
  program.seed = seed;
  Random random(seed);
  program.constants[kIndexStepConstant] = {0, Bits(float(kExports)), 0, 0};
  constexpr uint32_t kMarker = 0x4B000000;  // 2^23: the float range of eA.y, z and w
  program.constants[kStreamConstant] = {0x40000000u | (kExportBase >> 2), kMarker,
                                        kMarker | (38u << 8), kMarker | (kExports * kInputs)};
  for (uint32_t i = 0; i < kAddressConstants; ++i) {
    for (uint32_t& v : program.constants[kFirstAddressConstant + i]) {
      v = RandomAddressValue(random);
    }
  }
  for (uint32_t i = 0; i < kValueConstants; ++i) {
    for (uint32_t& v : program.constants[kFirstValueConstant + i]) {
      v = RandomValue(random);
    }
  }
  for (uint32_t i = 0; i < kAngleConstants; ++i) {
    for (uint32_t& v : program.constants[kFirstAngleConstant + i]) {
      v = RandomAngle(random);
    }
  }
  for (uint32_t i = kFirstBankConstant; i < kConstants; ++i) {
    for (uint32_t& v : program.constants[i]) {
      v = RandomValue(random);
    }
  }
  // The prologue: a0 = r0.x, the invocation index, then each body register from its bank at a0
  // (a max of a constant with itself is the constant on both sides).
  uasm::AluInstr index;
  index.scalar_op = kScalarMaxAsf;
  index.src[2] = uasm::Reg(0, "xxxx");
  program.body.push_back(index);
  program.ends_block.push_back(false);
  for (uint32_t r = 0; r < kBodyRegisters; ++r) {
    uasm::AluInstr load;
    load.vector_dest = r;
    load.vector_mask = 0xF;
    load.src[0] = load.src[1] = uasm::Const(kFirstBankConstant + kInputs * r);
    load.index_by_a0 = load.const_0_indexed = load.const_1_indexed = true;
    program.body.push_back(load);
    program.ends_block.push_back(false);
  }
  const uint32_t count = 8 + random.Below(17);
  for (uint32_t i = 0; i < count; ++i) {
    program.body.push_back(RandomBodyInstruction(random));
    program.ends_block.push_back(random.Chance(20));
  }
  const uint32_t tail = 2 + random.Below(3);
  for (uint32_t component = 0; component < tail; ++component) {
    program.tail.push_back(RandomTailOperation(random, component));
  }
  return program;
}

enum class Form {
  kFull,   // the program as the GPU runs it
  kProbe,  // the first `body_count` body instructions, then the previous scalar into r63.x
};

std::vector<uint32_t> Assemble(const Program& program, size_t body_count, Form form) {
  uasm::Assembler a;
  if (form == Form::kFull) {
    a.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
  }
  uasm::ExecBlock* exec = nullptr;
  uint32_t in_exec = 0;
  auto add = [&](const uasm::AluInstr& instr) {
    if (!exec || in_exec == 6) {
      exec = &a.Exec();
      in_exec = 0;
    }
    exec->Alu(instr);
    ++in_exec;
  };
  if (form == Form::kFull) {
    // eA = r0.x * c0 + c1 while r0.x still holds the invocation index.
    uasm::AluInstr address;
    address.vector_op = 11;
    address.is_export = true;
    address.vector_dest = uasm::kExportAddress;
    address.vector_mask = 0xF;
    address.src[0] = uasm::Reg(0, "xxxx");
    address.src[1] = uasm::Const(kIndexStepConstant);
    address.src[2] = uasm::Const(kStreamConstant);
    add(address);
  }
  for (size_t i = 0; i < body_count; ++i) {
    add(program.body[i]);
    if (program.ends_block[i]) {
      exec = nullptr;
    }
  }
  if (form == Form::kProbe) {
    uasm::AluInstr probe;
    probe.scalar_dest = kProbeRegister;
    probe.scalar_mask = 0b0001;
    add(probe);
  } else {
    for (const BoundedOperation& op : program.tail) {
      uasm::AluInstr instr;
      if (op.opcode == kTailMax4) {
        instr.vector_op = kVectorMax4;
        instr.vector_dest = kTailRegister;
        instr.vector_mask = 1u << op.component;
        instr.src[0] = op.source;
      } else {
        instr.scalar_op = op.opcode;
        instr.scalar_dest = kTailRegister;
        instr.scalar_mask = 1u << op.component;
        instr.src[2] = op.source;
      }
      add(instr);
    }
    for (uint32_t i = 0; i < kExports; ++i) {
      const uint32_t r = i < kBodyRegisters ? i : kTailRegister;
      add(test::ExportOf(uasm::kExportData0 + i, uasm::Reg(r)));
    }
    a.Alloc(uasm::Assembler::AllocKind::kPosition);
  }
  a.Exec(true).Alu(test::ExportOf(uasm::kExportPosition, uasm::Reg(0)));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// The argument of a bounded scalar operation, from the registers the body left and the
// constants (neither side flushes it: values near the denormals are not compared).
float Argument(const Program& program, const float (*registers)[4], const BoundedOperation& op) {
  const uint32_t component = SwizzleComponent(op.source, 3);
  float value = op.source.is_register ? registers[op.source.index][component]
                                      : Float(program.constants[op.source.index][component]);
  if (op.source.is_register && op.source.absolute) {
    value = std::fabs(value);
  }
  return op.source.negate ? -value : value;
}

// Whether Vulkan bounds the operation's precision at `x` (besides the zeros and infinities the
// clamped and flushed forms are there for).
bool InDomain(uint32_t opcode, float x) {
  if (std::isnan(x)) {
    return false;
  }
  switch (opcode) {
    case 14:  // exp
      return std::isinf(x) || std::fabs(x) <= 64.0f;
    case 15:  // logc
    case 16:  // log
    case 20:  // rsqc
    case 21:  // rsqf
    case 22:  // rsq
    case 40:  // sqrt
      return !std::signbit(x);
    case 48:  // sin
    case 49:  // cos
      return std::fabs(x) <= kPi;
    case 17:
    case 18:
    case 19:  // the rcp forms: a division, bounded for divisors in [2^-126, 2^126]
      return x == 0.0f || std::isinf(x) || std::fabs(x) <= 0x1p126f;
    default:  // max4
      return true;
  }
}

// Distance in representable floats, both infinities one step beyond the largest finite value and
// the zeros one value.
uint64_t UlpDistance(float a, float b) {
  auto ordered = [](float v) {
    const uint32_t bits = Bits(v);
    return (bits & 0x80000000u) ? -int64_t(bits & 0x7FFFFFFF) : int64_t(bits);
  };
  const int64_t d = ordered(a) - ordered(b);
  return uint64_t(d < 0 ? -d : d);
}

// Whether the translation's value agrees with the interpreter's; `bounded` names the operation
// when the device chooses the result within bounds, with its argument `x`. The interpreter's own
// value is correctly rounded or, from libm, within an ulp: the bounds allow for that.
bool Agrees(uint32_t expected_bits, uint32_t actual_bits, const BoundedOperation* bounded,
            float x) {
  const float expected = Float(expected_bits), actual = Float(actual_bits);
  if (std::isnan(expected) || std::isnan(actual)) {
    return std::isnan(expected) && std::isnan(actual);
  }
  if (expected_bits == actual_bits) {
    return true;
  }
  if (!bounded) {
    return false;
  }
  const uint64_t ulps = UlpDistance(expected, actual);
  const double difference = std::fabs(double(expected) - double(actual));
  switch (bounded->opcode) {
    case kTailMax4:  // which of two zeros NMax returns is the device's choice
      return expected == 0.0f && actual == 0.0f;
    case 17:
    case 18:
    case 19:  // a division: 2.5 ulp
      return ulps <= 3;
    case 20:
    case 21:
    case 22:  // 2 ulp
      return ulps <= 3;
    case 40:  // as 1 / inversesqrt: 2.5 ulp after 2 ulp
      return ulps <= 5;
    case 14:  // 3 + 2 |x| ulp
      return !std::isinf(x) && double(ulps) <= 4.0 + 2.0 * std::fabs(double(x));
    case 15:
    case 16:  // 3 ulp, or an absolute 2^-21 in [0.5, 2]
      return x >= 0.5f && x <= 2.0f ? difference <= 0x1p-21 + 0x1p-24 : ulps <= 4;
    case 48:
    case 49:  // an absolute 2^-11 in [-pi, pi]
      return difference <= 0x1p-11 + 0x1p-24;
    default:
      return false;
  }
}

class SpirvDifferentialTest : public test::SpirvGpuTest, protected test::GuestInterpreter {
 protected:
  // The interpreter's outcome for one input of a program.
  struct Expected {
    bool compared = false;  // false when the input came near the denormals
    std::array<std::array<uint32_t, 4>, kExports> exports{};
    std::array<float, 4> arguments{};  // of the tail's operations, by component
  };

  void SetUp() override {
    SpirvGpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    SetUpInterpreter();
  }

  void LoadConstants(const Program& program) {
    for (uint32_t i = 0; i < kConstants; ++i) {
      for (uint32_t j = 0; j < 4; ++j) {
        regs_->Set(reg::SHADER_CONSTANT_000_X + 4 * i + j, program.constants[i][j]);
      }
    }
  }

  // Runs the shader on the interpreter for invocation `input`: zeroed registers but r0.x, which
  // holds the index (as the compute stage sets it).
  void Interpret(const Shader& shader, uint32_t input) {
    interpreter_->SetShader(shader.type(), shader.ucode_data().data(), shader.ucode_data().size(),
                            shader.cf_slot_count());
    sink_ = test::RecordingExportSink();
    interpreter_->SetExportSink(&sink_);
    std::memset(interpreter_->temp_registers(), 0, sizeof(interpreter_->temp_registers()));
    interpreter_->temp_registers()[0][0] = float(input);
    EXPECT_TRUE(interpreter_->Execute());
  }

  // Whether every value the body's registers and the previous scalar held, and every result of
  // the program, stays clear of the denormals: each prefix of the body runs on its own.
  bool StaysClear(const std::vector<std::unique_ptr<Shader>>& probes, uint32_t input) {
    auto clear = [](float v) { return v == 0.0f || !(std::fabs(v) < kDenormalMargin); };
    const auto& r = interpreter_->temp_registers();
    for (const auto& probe : probes) {
      Interpret(*probe, input);
      for (uint32_t i = 0; i < kBodyRegisters; ++i) {
        if (!std::all_of(std::begin(r[i]), std::end(r[i]), clear)) {
          return false;
        }
      }
      if (!clear(r[kProbeRegister][0])) {
        return false;
      }
    }
    return true;
  }

  // The interpreter's exports for every input of the program; false when more than half of them
  // come near the denormals (the program is then drawn again).
  bool Expect(const Program& program, const Shader& shader,
              std::array<Expected, kInputs>& expected) {
    LoadConstants(program);
    std::vector<std::unique_ptr<Shader>> probes;
    for (size_t count = 1; count <= program.body.size(); ++count) {
      probes.push_back(
          test::AnalyzedShader(Shader::Type::kVertex, Assemble(program, count, Form::kProbe)));
    }
    uint32_t compared = 0;
    for (uint32_t input = 0; input < kInputs; ++input) {
      Expected& e = expected[input];
      e = Expected();
      if (!StaysClear(probes, input)) {
        continue;
      }
      Interpret(shader, input);
      // The exports flush what they read, so the tail's results are checked in r4.
      const auto& r = interpreter_->temp_registers();
      bool clear = true;
      for (float v : r[kTailRegister]) {
        clear &= v == 0.0f || !(std::fabs(v) < kDenormalMargin);
      }
      if (!clear) {
        continue;
      }
      for (const BoundedOperation& op : program.tail) {
        e.arguments[op.component] = Argument(program, r, op);
      }
      uint32_t seen = 0;
      for (const test::RecordedExport& x : sink_.exports) {
        if (x.number >= uasm::kExportData0 && x.number < uasm::kExportData0 + kExports) {
          for (uint32_t j = 0; j < 4; ++j) {
            e.exports[x.number - uasm::kExportData0][j] = Bits(x.values[j]);
          }
          seen |= 1u << (x.number - uasm::kExportData0);
        }
      }
      EXPECT_EQ(seen, (1u << kExports) - 1);
      e.compared = true;
      ++compared;
    }
    return compared * 2 >= kInputs;
  }

  test::RecordingExportSink sink_;
};

TEST_F(SpirvDifferentialTest, RandomAluProgramsAgreeWithTheInterpreter) {
  ASSERT_TRUE(PrepareGuestMemory());
  SpirvShaderTranslator translator(device_features());
  uint32_t redrawn = 0, failed = 0, inputs_compared = 0;
  std::set<uint32_t> vector_opcodes, scalar_opcodes;
  std::map<uint32_t, uint32_t> bounded_compared;
  for (uint32_t index = 0; index < kPrograms && failed < 3; ++index) {
    Program program;
    std::unique_ptr<Shader> shader;
    std::array<Expected, kInputs> expected;
    for (uint32_t attempt = 0;; ++attempt) {
      program = GenerateProgram(0xD1FF000000000000ull | (uint64_t{index} << 16) | attempt);
      shader = test::AnalyzedShader(Shader::Type::kVertex,
                                    Assemble(program, program.body.size(), Form::kFull));
      if (Expect(program, *shader, expected)) {
        break;
      }
      ++redrawn;
    }
    for (const uasm::AluInstr& instr : program.body) {
      vector_opcodes.insert(instr.vector_op);
      scalar_opcodes.insert(instr.scalar_op);
    }

    Shader::Translation* translation =
        shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
            shader->register_static_address_bound(),
            uint32_t(HostVertexShaderType::MemExportCompute)));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation)) << shader->ucode_disassembly();
    // The translation reads the same register-file image as the interpreter.
    ComputeInputs inputs;
    LoadConstants(program);
    inputs.LoadConstants(*regs_);
    inputs.invocations = kInputs;
    inputs.system_constants.compute_memexport_vertex_count = kInputs;
    for (uint32_t i = 0; i < kExports * kInputs * 4; ++i) {
      SetGuestWord(kExportBase + 4 * i, kUnwritten);
    }
    ASSERT_TRUE(RunMemExportCompute(*shader, translation->translated_binary(), inputs));

    std::string report;
    for (uint32_t input = 0; input < kInputs; ++input) {
      const Expected& e = expected[input];
      if (!e.compared) {
        continue;
      }
      ++inputs_compared;
      for (uint32_t i = 0; i < kExports; ++i) {
        for (uint32_t j = 0; j < 4; ++j) {
          const BoundedOperation* bounded = nullptr;
          if (i == kTailRegister) {
            for (const BoundedOperation& op : program.tail) {
              if (op.component == j) {
                bounded = &op;
              }
            }
          }
          const float x = e.arguments[j];
          if (bounded && !InDomain(bounded->opcode, x)) {
            continue;
          }
          if (bounded) {
            ++bounded_compared[bounded->opcode];
          }
          const uint32_t word = kExportBase + 16 * (kExports * input + i) + 4 * j;
          const uint32_t actual = GuestWord(word);
          if (!Agrees(e.exports[i][j], actual, bounded, x)) {
            char line[192];
            std::snprintf(line, sizeof(line),
                          "input %u, eM%u.%c: interpreter 0x%08X (%.9g), lavapipe 0x%08X (%.9g)",
                          input, i, "xyzw"[j], e.exports[i][j], double(Float(e.exports[i][j])),
                          actual, double(Float(actual)));
            report += line;
            if (bounded) {
              std::snprintf(line, sizeof(line), ", bounded operation %u of %.9g", bounded->opcode,
                            double(x));
              report += line;
            }
            report += "\n";
          }
        }
      }
    }
    if (!report.empty()) {
      ++failed;
      std::string constants;
      for (uint32_t i = 0; i < kConstants; ++i) {
        char line[96];
        const auto& c = program.constants[i];
        std::snprintf(line, sizeof(line), "c%u = 0x%08X 0x%08X 0x%08X 0x%08X\n", i, c[0], c[1],
                      c[2], c[3]);
        constants += line;
      }
      ADD_FAILURE() << "program " << index << ", seed 0x" << std::hex << program.seed << std::dec
                    << ":\n"
                    << report << constants << shader->ucode_disassembly();
    }
  }
  // Most programs stay clear of the denormals, every opcode the body may use ran, and each
  // bounded operation was compared.
  EXPECT_LT(redrawn, kPrograms / 2);
  EXPECT_GE(inputs_compared, kPrograms * kInputs * 3 / 4);
  EXPECT_EQ(vector_opcodes.size(), std::size(kVectorOpcodes));
  EXPECT_EQ(scalar_opcodes.size(), std::size(kExactScalarOpcodes));
  for (uint32_t opcode : kBoundedScalarOpcodes) {
    EXPECT_GE(bounded_compared[opcode], 3u) << "bounded operation " << opcode;
  }
  EXPECT_GE(bounded_compared[kTailMax4], 3u) << "max4";
}

}  // namespace
}  // namespace qov::graphics
