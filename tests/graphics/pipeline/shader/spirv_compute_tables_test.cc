// Tables of translated arithmetic on lavapipe: each table is one memory-export compute program
// with one exported element per case (so one pipeline per table), its cases' expected words given
// by what the guest computes.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/spirv_harness.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

namespace uasm = tools::ucode_asm;

using Words4 = std::array<uint32_t, 4>;

constexpr uint32_t kInf = 0x7F800000, kNegInf = 0xFF800000, kNaN = 0x7FC00000;
constexpr uint32_t kOne = 0x3F800000, kNegZero = 0x80000000;
// Element k of group g lands at byte kElementBase + kGroupStride * g + 16 * k.
constexpr uint32_t kElementBase = 0x400, kGroupStride = 0x100, kElementsPerGroup = 5;
// Group g's stream is float constant kStreamConstant + g; case constants lie below it.
constexpr uint32_t kStreamConstant = 240;

using test::Bits;

Words4 Splat(uint32_t bits) {
  return {bits, bits, bits, bits};
}
Words4 Floats(float x, float y, float z, float w) {
  return {Bits(x), Bits(y), Bits(z), Bits(w)};
}
const uint32_t kFltMax = Bits(std::numeric_limits<float>::max());
const uint32_t kLowest = Bits(std::numeric_limits<float>::lowest());

// A vector half of `op` into `dest` (an export number when `is_export`).
uasm::AluInstr Vector(uint32_t op, uint32_t dest, uasm::AluSource a, uasm::AluSource b,
                      uint32_t mask = 0xF, bool is_export = true) {
  return test::VectorAlu(op, dest, a, b, mask, is_export);
}
// The vector max of a source with itself: a move.
uasm::AluInstr Move(uint32_t dest, uasm::AluSource source, uint32_t mask = 0xF,
                    bool is_export = true) {
  return Vector(2, dest, source, source, mask, is_export);
}
// A scalar half of `op` from `source` (the vector half writes nothing).
uasm::AluInstr Scalar(uint32_t op, uint32_t dest, uasm::AluSource source, uint32_t mask,
                      bool is_export = true) {
  uasm::AluInstr instr;
  instr.is_export = is_export;
  instr.scalar_op = op;
  if (is_export) {
    instr.vector_dest = dest;
  } else {
    instr.scalar_dest = dest;
  }
  instr.scalar_mask = mask;
  instr.src[2] = source;
  return instr;
}
uasm::AluInstr Predicated(uasm::AluInstr instr, bool condition) {
  instr.predicated = true;
  instr.predicate_condition = condition;
  return instr;
}

// A program of groups of up to five exported elements, k_32_32_32_32_FLOAT: each group starts
// with an allocation and eA = r0.x * c0 + c(kStreamConstant + g). Exec blocks hold at most six
// instructions.
class ExportProgram {
 public:
  // The export register of element `element` of the program; starts a group where needed.
  uint32_t Element(uint32_t element) {
    while (groups_ * kElementsPerGroup <= element) {
      a_.Alloc(uasm::Assembler::AllocKind::kMemory, 1);
      exec_ = nullptr;
      uasm::AluInstr address =
          Vector(11, uasm::kExportAddress, uasm::Reg(0, "xxxx"), uasm::Const(0));
      address.src[2] = uasm::Const(kStreamConstant + groups_);
      Add(address);
      ++groups_;
    }
    return uasm::kExportData0 + element % kElementsPerGroup;
  }
  void Add(const uasm::AluInstr& instr) {
    if (!exec_ || in_exec_ == 6) {
      exec_ = &a_.Exec();
      in_exec_ = 0;
    }
    exec_->Alu(instr);
    ++in_exec_;
  }
  // Control flow between instructions: the next instruction opens a new exec.
  uasm::Assembler& assembler() {
    exec_ = nullptr;
    return a_;
  }
  std::vector<uint32_t> Finish() {
    a_.Alloc(uasm::Assembler::AllocKind::kPosition);
    a_.Exec(true).Alu(Move(uasm::kExportPosition, uasm::Reg(0)));
    std::string error;
    std::vector<uint32_t> words = a_.Words(&error);
    EXPECT_FALSE(words.empty()) << error;
    return words;
  }
  uint32_t groups() const { return groups_; }

  static uint32_t ElementAddress(uint32_t element) {
    return kElementBase + kGroupStride * (element / kElementsPerGroup) +
           16 * (element % kElementsPerGroup);
  }

 private:
  uasm::Assembler a_;
  uasm::ExecBlock* exec_ = nullptr;
  uint32_t in_exec_ = 0;
  uint32_t groups_ = 0;
};

// One case of a table: its instructions, given the export register of its element, and the
// element it exports.
struct Case {
  const char* name;
  std::function<void(ExportProgram&, uint32_t em)> emit;
  Words4 expected;
};

class SpirvComputeTablesTest : public test::SpirvGpuTest {
 protected:
  // Translates `microcode` as a memory-export compute shader and runs it once over cleared guest
  // memory. A shader with relative register addressing gets `dynamic_register_count` registers.
  void Run(const std::vector<uint32_t>& microcode, ComputeInputs inputs,
           uint32_t dynamic_register_count = 64) {
    auto shader = test::AnalyzedShader(Shader::Type::kVertex, microcode);
    SpirvShaderTranslator translator(device_features());
    Shader::Translation* translation =
        shader->GetOrCreateTranslation(translator.GetDefaultVertexShaderModification(
            shader->uses_register_dynamic_addressing() ? dynamic_register_count
                                                       : shader->register_static_address_bound(),
            uint32_t(HostVertexShaderType::MemExportCompute)));
    ASSERT_TRUE(translator.TranslateAnalyzedShader(*translation));
    ASSERT_TRUE(PrepareGuestMemory());
    ASSERT_TRUE(RunMemExportCompute(*shader, translation->translated_binary(), inputs));
  }
  Words4 Element(uint32_t element) const {
    const uint32_t address = ExportProgram::ElementAddress(element);
    return {GuestWord(address), GuestWord(address + 4), GuestWord(address + 8),
            GuestWord(address + 12)};
  }
  static void AddStreams(uint32_t groups, ComputeInputs* inputs) {
    inputs->float_constants[0] = {0, 0, 0, 0};
    for (uint32_t g = 0; g < groups; ++g) {
      inputs->float_constants[kStreamConstant + g] =
          test::ExportStream((kElementBase + kGroupStride * g) >> 2, 0, 38, 8);
    }
    inputs->system_constants.compute_memexport_vertex_count = 1;
  }
  // Builds the table's program (one element per case), runs it with `constants` and compares
  // every case's element.
  void RunTable(const std::vector<Case>& cases, const std::map<uint32_t, Words4>& constants) {
    ExportProgram program;
    for (uint32_t i = 0; i < cases.size(); ++i) {
      const uint32_t em = program.Element(i);
      cases[i].emit(program, em);
    }
    const std::vector<uint32_t> microcode = program.Finish();
    ASSERT_FALSE(microcode.empty());
    ComputeInputs inputs;
    for (const auto& [index, value] : constants) {
      inputs.float_constants[index] = value;
    }
    AddStreams(program.groups(), &inputs);
    Run(microcode, inputs);
    for (uint32_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(Element(i), cases[i].expected) << cases[i].name;
    }
  }
};

// Cube-map coordinates (t, s, 2 x major axis, face) of a direction, the operand's swizzle
// positions x, z and w read as the direction's z, x and y. Ties go to z, then to y; -0 is not
// below zero.
TEST_F(SpirvComputeTablesTest, CubeFacesAndTies) {
  struct Direction {
    const char* name;
    float x, y, z;
    Words4 expected;
  };
  const Direction directions[] = {
      {"|x| = |y| = |z| takes +z", 1, 1, 1, Floats(-1, 1, 2, 4)},
      {"z = 0, |x| = |y| takes +y", -2, 2, 0, Floats(0, -2, 4, 2)},
      {"+x", 3, 1, -2, Floats(-1, 2, 6, 0)},
      {"-x", -3, 1, 2, Floats(-1, 2, -6, 1)},
      {"-y", 1, -4, 2, Floats(-2, 1, -8, 3)},
      {"-z", 1, 2, -5, Floats(-2, -1, -10, 5)},
      {"|z| = |x| takes -z", -2, 1, -2, Floats(-1, 2, -4, 5)},
      {"|y| = |x| above |z| takes -y", 2, -2, 1, Floats(-1, 2, -4, 3)},
      {"-0 everywhere takes +z", 0, 0, -0.0f, {kNegZero, 0, kNegZero, Bits(4)}},
  };
  std::vector<Case> cases;
  std::map<uint32_t, Words4> constants;
  for (uint32_t i = 0; i < std::size(directions); ++i) {
    const Direction& d = directions[i];
    constants[2 + i] = {Bits(d.z), kNaN, Bits(d.x), Bits(d.y)};  // y of the operand is not read
    cases.push_back({d.name,
                     [i](ExportProgram& p, uint32_t em) {
                       p.Add(Vector(18, em, uasm::Const(2 + i), uasm::Const(2 + i)));
                     },
                     d.expected});
  }
  RunTable(cases, constants);
}

// The address register from maxa (a.w rounded), maxas (a0 + 0.5 floored) and maxasf (a0
// floored), clamped to [-256, 255], observed through a0-relative float constants c[a0 + n]
// written to x, y and z; w takes the maximum the instruction computes. A relative index outside
// 0-255 reads zero.
TEST_F(SpirvComputeTablesTest, AddressRegisterRoundingAndClamps) {
  constexpr uint32_t kNone = 1000;  // a vector maxa whose result is not needed
  struct AddressCase {
    const char* name;
    uint32_t scalar_op;  // 23 maxas, 24 maxasf; 0 for the vector maxa
    float a, b;          // maxa: a.w and b.w; maxas and maxasf: a0 and a1
    uint32_t n;          // the read is c[a0 + n]
    uint32_t read;       // the guest constant read, or kNone for zero
    float maximum;       // written to w, unless the vector maxa's result is not needed
    bool result_unused = false;
  };
  const AddressCase address_cases[] = {
      {"maxa 254.5 loads 255", 0, 254.5f, 0, 0, 255, 254.5f},
      {"maxa 300 loads 255", 0, 300, 0, 0, 255, 300},
      {"maxa -0.5 loads 0", 0, -0.5f, 0, 20, 20, 0},
      {"maxa -235 loads -235", 0, -235, -400, 255, 20, -235},
      {"maxa -300 loads -256, reading index -1", 0, -300, 0, 255, kNone, 0},
      {"maxa without a result still loads", 0, 254.5f, 0, 0, 255, 0, true},
      {"maxas 2.5 loads 3", 23, 2.5f, 1, 20, 23, 2.5f},
      {"maxas 254.5 loads 255", 23, 254.5f, 1, 0, 255, 254.5f},
      {"maxas -0.5 loads 0", 23, -0.5f, -1, 20, 20, -0.5f},
      {"maxas -300 loads -256, reading index -1", 23, -300, -400, 255, kNone, -300},
      {"maxasf 2.5 loads 2", 24, 2.5f, 1, 20, 22, 2.5f},
      {"maxasf -0.5 loads -1", 24, -0.5f, -1, 20, 19, -0.5f},
      {"maxasf 254.9 loads 254", 24, 254.9f, 1, 0, 254, 254.9f},
      {"maxasf 300 loads 255, reading index 256", 24, 300, 1, 1, kNone, 300},
      {"maxasf -300 loads -256", 24, -300, 1, 255, kNone, 1},
  };
  std::map<uint32_t, Words4> constants;
  for (uint32_t i : {19u, 20u, 22u, 23u, 254u, 255u}) {
    constants[i] = Floats(float(i), float(i) + 0.25f, float(i) + 0.5f, 0);
  }
  std::vector<Case> cases;
  for (uint32_t i = 0; i < std::size(address_cases); ++i) {
    const AddressCase& c = address_cases[i];
    const uint32_t source = 30 + 2 * i;
    if (c.scalar_op) {
      constants[source] = {Bits(c.b), 0, 0, Bits(c.a)};  // a0 at position w, a1 at x
    } else {
      constants[source] = {0, 0, 0, Bits(c.a)};
      constants[source + 1] = {0, 0, 0, Bits(c.b)};
    }
    Words4 expected = c.read == kNone ? Words4{} : constants[c.read];
    expected[3] = c.result_unused ? 0 : Bits(c.maximum);
    cases.push_back({c.name,
                     [c, source](ExportProgram& p, uint32_t em) {
                       if (c.scalar_op) {
                         p.Add(Scalar(c.scalar_op, em, uasm::Const(source), 0b1000));
                       } else {
                         p.Add(Vector(29, em, uasm::Const(source), uasm::Const(source + 1),
                                      c.result_unused ? 0 : 0b1000));
                       }
                       uasm::AluInstr read = Move(em, uasm::Const(c.n), 0b0111);
                       read.const_0_indexed = read.const_1_indexed = read.index_by_a0 = true;
                       p.Add(read);
                     },
                     expected});
  }
  RunTable(cases, constants);
}

// Reciprocals and logarithms of -0: rcp gives -inf, logc -FLT_MAX and log -inf (the +0 cases,
// and rcpc and rcpf of both zeros, are in the scalar arithmetic test).
TEST_F(SpirvComputeTablesTest, ReciprocalsAndLogarithmsOfMinusZero) {
  const std::vector<Case> cases = {
      {"rcp, logc and log of -0",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Scalar(19, em, uasm::Const(2), 0b0001));
         p.Add(Scalar(15, em, uasm::Const(2), 0b0010));
         p.Add(Scalar(16, em, uasm::Const(2), 0b0100));
       },
       {kNegInf, kLowest, kNegInf, 0}},
  };
  RunTable(cases, {{2, Splat(kNegZero)}});
}

// The scalar setp_eq/ne/gt/ge and the vector setp*_push forms: x is the value; a following
// predicated export writes y when the predicate is true and z when it is false.
TEST_F(SpirvComputeTablesTest, PredicateFormsSteerTheFollowingPredicatedExports) {
  struct SetpCase {
    const char* name;
    uint32_t op;  // scalar 27-30, vector 20-23 (with `vector`)
    bool vector;
    Words4 a, b;  // scalar: the operand is a (splatted)
    bool predicate;
    float value;
  };
  const SetpCase setp_cases[] = {
      {"setp_eq 0", 27, false, Splat(0), {}, true, 0},
      {"setp_eq -0", 27, false, Splat(kNegZero), {}, true, 0},
      {"setp_eq NaN", 27, false, Splat(kNaN), {}, false, 1},
      {"setp_eq 2", 27, false, Splat(Bits(2)), {}, false, 1},
      {"setp_ne NaN", 28, false, Splat(kNaN), {}, true, 0},
      {"setp_ne 0", 28, false, Splat(0), {}, false, 1},
      {"setp_ne -3", 28, false, Splat(Bits(-3)), {}, true, 0},
      {"setp_gt 0", 29, false, Splat(0), {}, false, 1},
      {"setp_gt NaN", 29, false, Splat(kNaN), {}, false, 1},
      {"setp_gt 1", 29, false, Splat(kOne), {}, true, 0},
      {"setp_ge -0", 30, false, Splat(kNegZero), {}, true, 0},
      {"setp_ge NaN", 30, false, Splat(kNaN), {}, false, 1},
      {"setp_ge -1", 30, false, Splat(Bits(-1)), {}, false, 1},
      {"setp_ge_push a.w 0, b.w 1; a.x 0, b.x 2", 23, true, Floats(0, 9, 9, 0), Floats(2, 9, 9, 1),
       true, 0},
      {"setp_ge_push a.x 3", 23, true, Floats(3, 9, 9, 0), Floats(2, 9, 9, 1), true, 4},
      {"setp_ge_push a.w 1", 23, true, Floats(0, 9, 9, 1), Floats(2, 9, 9, 1), false, 0},
      {"setp_ge_push b.w -1, b.x -1", 23, true, Floats(0, 9, 9, 0), Floats(-1, 9, 9, -1), false, 1},
      {"setp_eq_push", 20, true, Floats(0, 9, 9, 0), Floats(0, 9, 9, 0), true, 0},
      {"setp_eq_push a.w NaN, b.x 1", 20, true, {0, 0, 0, kNaN}, Floats(1, 9, 9, 0), false, 1},
      {"setp_ne_push b.w NaN, a.x 5", 21, true, Floats(5, 9, 9, 0), {0, 0, 0, kNaN}, true, 6},
      {"setp_ne_push b.w 0, b.x -2", 21, true, Floats(0, 9, 9, 0), Floats(-2, 9, 9, 0), false, 0},
      {"setp_gt_push b.w 0, b.x 1", 22, true, Floats(0, 9, 9, 0), Floats(1, 9, 9, 0), false, 0},
      {"setp_gt_push b.w 2, a.x -1", 22, true, Floats(-1, 9, 9, 0), Floats(1, 9, 9, 2), true, 0},
  };
  std::map<uint32_t, Words4> constants = {{2, Splat(kOne)}};
  std::vector<Case> cases;
  for (uint32_t i = 0; i < std::size(setp_cases); ++i) {
    const SetpCase& c = setp_cases[i];
    const uint32_t a = 10 + 2 * i, b = a + 1;
    constants[a] = c.a;
    constants[b] = c.b;
    cases.push_back({c.name,
                     [c, a, b](ExportProgram& p, uint32_t em) {
                       p.Add(c.vector ? Vector(c.op, em, uasm::Const(a), uasm::Const(b), 0b0001)
                                      : Scalar(c.op, em, uasm::Const(a), 0b0001));
                       p.Add(Predicated(Move(em, uasm::Const(2), 0b0010), true));
                       p.Add(Predicated(Move(em, uasm::Const(2), 0b0100), false));
                     },
                     {Bits(c.value), c.predicate ? kOne : 0, c.predicate ? 0 : kOne, 0}});
  }
  RunTable(cases, constants);
}

// dp3 of a register with itself is the IEEE sum (no zero rule, and w, a NaN, is not read); with
// another swizzle or another register, each product with a zero factor is +0.
TEST_F(SpirvComputeTablesTest, Dp3OfARegisterWithItself) {
  const std::vector<Case> cases = {
      {"dp3 r2, r2",
       [](ExportProgram& p, uint32_t em) { p.Add(Vector(16, em, uasm::Reg(2), uasm::Reg(2))); },
       Splat(kInf)},
      {"dp3 r2, r2.yxzw",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Vector(16, em, uasm::Reg(2), uasm::Reg(2, "yxzw")));
       },
       Splat(Bits(9))},
      {"dp3 r2, r3",
       [](ExportProgram& p, uint32_t em) { p.Add(Vector(16, em, uasm::Reg(2), uasm::Reg(3))); },
       Splat(Bits(6))},
  };
  ExportProgram program;
  program.Add(Move(2, uasm::Const(2), 0xF, false));
  program.Add(Move(3, uasm::Const(3), 0xF, false));
  for (uint32_t i = 0; i < cases.size(); ++i) {
    const uint32_t em = program.Element(i);
    cases[i].emit(program, em);
  }
  const std::vector<uint32_t> microcode = program.Finish();
  ASSERT_FALSE(microcode.empty());
  ComputeInputs inputs;
  inputs.float_constants[2] = {0, kInf, Bits(3), kNaN};
  inputs.float_constants[3] = {kInf, 0, Bits(2), kNaN};
  AddStreams(program.groups(), &inputs);
  Run(microcode, inputs);
  for (uint32_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Element(i), cases[i].expected) << cases[i].name;
  }
}

// Both halves of one instruction read their operands before either stores: each half reads a
// register (or a component) that the other half writes.
TEST_F(SpirvComputeTablesTest, BothHalvesReadBeforeEitherStores) {
  const std::vector<Case> cases = {
      {"r1 = r2 beside r2.x = r1.x + r1.x",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Move(1, uasm::Const(2), 0xF, false));  // r1 = 3
         p.Add(Move(2, uasm::Const(3), 0xF, false));  // r2 = 5
         uasm::AluInstr both = Move(1, uasm::Reg(2), 0xF, false);
         both.scalar_op = 0;  // adds
         both.scalar_dest = 2;
         both.scalar_mask = 0b0001;
         both.src[2] = uasm::Reg(1, "xxxx");
         p.Add(both);
         p.Add(Move(em, uasm::Reg(1), 0b0001));
         p.Add(Move(em, uasm::Reg(2, "xxyw"), 0b0110));
       },
       Floats(5, 6, 5, 0)},
      {"r4.x = r4.y beside r4.y = r4.x",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Move(4, uasm::Const(4), 0xF, false));  // r4 = (1, 2, 3, 4)
         uasm::AluInstr both = Move(4, uasm::Reg(4, "yyyy"), 0b0001, false);
         both.scalar_op = 5;  // maxs
         both.scalar_dest = 4;
         both.scalar_mask = 0b0010;
         both.src[2] = uasm::Reg(4, "xxxx");
         p.Add(both);
         p.Add(Move(em, uasm::Reg(4)));
       },
       Floats(2, 1, 3, 4)},
  };
  RunTable(cases, {{2, Splat(Bits(3))}, {3, Splat(Bits(5))}, {4, Floats(1, 2, 3, 4)}});
}

// Operand modifiers and result composition: absolute and negated operands, a scalar pair whose
// two positions select one component, partial and full writes mixing a one-component value with
// the constants 0 and 1, and saturation, which clamps the value's components (NaN to 0) and leaves
// the constants.
TEST_F(SpirvComputeTablesTest, OperandsAndResults) {
  auto with = [](uasm::AluInstr instr, auto change) {
    change(instr);
    return instr;
  };
  const std::vector<Case> cases = {
      {"-|r|",
       [](ExportProgram& p, uint32_t em) {
         uasm::AluSource source = uasm::Reg(5);
         source.absolute = source.negate = true;
         p.Add(Move(em, source));
       },
       {Bits(-2), Bits(-3), kNegZero, kNegInf}},
      {"|r| and -r",
       [](ExportProgram& p, uint32_t em) {
         uasm::AluSource absolute = uasm::Reg(5), negated = uasm::Reg(5);
         absolute.absolute = true;
         negated.negate = true;
         p.Add(Move(em, absolute, 0b0011));
         p.Add(Move(em, negated, 0b1100));
       },
       {Bits(2), Bits(3), kNegZero, kNegInf}},
      {"-|c| through the constants' absolute bit",
       [with](ExportProgram& p, uint32_t em) {
         uasm::AluSource source = uasm::Const(2);
         source.negate = true;
         p.Add(with(Move(em, source), [](uasm::AluInstr& i) { i.abs_constants = true; }));
       },
       {Bits(-2), Bits(-3), kNegZero, kNegInf}},
      {"adds of positions selecting z twice, and of w and x",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Scalar(0, em, uasm::Const(3, "zyxz"), 0b0001));
         p.Add(Scalar(0, em, uasm::Const(3), 0b0010));
       },
       {Bits(8), Bits(9), 0, 0}},
      {"a partial write of x from one component and w = 1 keeps y and z",
       [](ExportProgram& p, uint32_t em) {
         p.Add(Move(em, uasm::Const(4)));  // (9, 9, 9, 9)
         uasm::AluInstr partial = Move(em, uasm::Const(3), 0b1001);
         partial.scalar_mask = 0b1000;  // w in both masks: the constant 1
         p.Add(partial);
       },
       {Bits(1), Bits(9), Bits(9), kOne}},
      {"a full write of x from one component, y = 1, z and w = 0",
       [](ExportProgram& p, uint32_t em) {
         uasm::AluInstr full = Move(em, uasm::Const(3), 0b0011);
         full.scalar_mask = 0b0010;
         full.export_constant_0 = true;
         p.Add(full);
       },
       {Bits(1), kOne, 0, 0}},
      {"saturate clamps the value's components, NaN to 0",
       [with](ExportProgram& p, uint32_t em) {
         p.Add(with(Move(em, uasm::Const(6)), [](uasm::AluInstr& i) { i.vector_saturate = true; }));
       },
       {kOne, 0, Bits(0.5f), 0}},
      {"saturate of x = 9 beside the constants 1 and 0",
       [with](ExportProgram& p, uint32_t em) {
         p.Add(with(Move(em, uasm::Const(4), 0b0011), [](uasm::AluInstr& i) {
           i.vector_saturate = true;
           i.scalar_mask = 0b0010;
           i.export_constant_0 = true;
         }));
       },
       {kOne, kOne, 0, 0}},
      {"saturate with every component the constant 1",
       [with](ExportProgram& p, uint32_t em) {
         p.Add(with(Move(em, uasm::Const(4)), [](uasm::AluInstr& i) {
           i.vector_saturate = i.scalar_saturate = true;
           i.scalar_mask = 0xF;
         }));
       },
       Splat(kOne)},
  };
  ExportProgram program;
  program.Add(Move(5, uasm::Const(5), 0xF, false));
  for (uint32_t i = 0; i < cases.size(); ++i) {
    const uint32_t em = program.Element(i);
    cases[i].emit(program, em);
  }
  const std::vector<uint32_t> microcode = program.Finish();
  ASSERT_FALSE(microcode.empty());
  ComputeInputs inputs;
  inputs.float_constants[2] = {Bits(-2), Bits(3), 0, kInf};
  inputs.float_constants[3] = Floats(1, 2, 4, 8);
  inputs.float_constants[4] = Splat(Bits(9));
  inputs.float_constants[5] = {Bits(-2), Bits(3), 0, kInf};
  inputs.float_constants[6] = {Bits(2), Bits(-1), Bits(0.5f), kNaN};
  AddStreams(program.groups(), &inputs);
  Run(microcode, inputs);
  for (uint32_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Element(i), cases[i].expected) << cases[i].name;
  }
}

// Executed control flow, one program per break condition: a jump over an exec that would set r3,
// then a loop of count 5 whose body counts passes in r1 and sets p0 from r1 >= 2, ended by a
// predicated break. Breaking on p0 true leaves after the second pass, on p0 false after the
// first.
TEST_F(SpirvComputeTablesTest, PredicatedBreaksAndAJumpOverCode) {
  for (const bool condition : {true, false}) {
    SCOPED_TRACE(condition ? "break on p0 true" : "break on p0 false");
    ExportProgram program;
    uasm::Assembler& a = program.assembler();
    uasm::Label over = a.NewLabel(), body = a.NewLabel(), skip = a.NewLabel();
    a.Jump(over);
    program.Add(Move(3, uasm::Const(3), 0xF, false));
    program.assembler().Bind(over);
    program.assembler().LoopStart(0, skip);
    program.assembler().Bind(body);
    program.Add(Vector(0, 1, uasm::Reg(1), uasm::Const(2), 0xF, false));  // r1 += 1
    program.Add(Vector(0, 2, uasm::Reg(1), uasm::Const(4), 0xF, false));  // r2 = r1 - 2
    program.Add(Scalar(30, 0, uasm::Reg(2, "xxxx"), 0, false));           // p0 = r2.x >= 0
    program.assembler().LoopEnd(0, body, true, condition);
    program.assembler().Bind(skip);
    const uint32_t em = program.Element(0);
    program.Add(Move(em, uasm::Reg(1), 0b0001));
    program.Add(Move(em, uasm::Reg(3, "xxxx"), 0b0010));
    const std::vector<uint32_t> microcode = program.Finish();
    ASSERT_FALSE(microcode.empty());
    ComputeInputs inputs;
    inputs.float_constants[2] = Splat(kOne);
    inputs.float_constants[3] = Splat(Bits(7));
    inputs.float_constants[4] = Splat(Bits(-2));
    inputs.loop_constants[0] = 5 | (0 << 8) | (1 << 16);
    AddStreams(program.groups(), &inputs);
    Run(microcode, inputs);
    EXPECT_EQ(Element(0), (Words4{Bits(condition ? 2 : 1), 0, 0, 0}));
  }
}

// Relative register writes r[aL] in a translation of 8 registers: an index that wraps modulo 64
// into the registers writes there, one at or past 8 writes nothing (r0-r7 are all exported).
TEST_F(SpirvComputeTablesTest, RelativeRegisterWritesPastTheCountWriteNothing) {
  ExportProgram program;
  uasm::Label body = program.assembler().NewLabel(), skip = program.assembler().NewLabel();
  program.assembler().LoopStart(0, skip);
  program.assembler().Bind(body);
  uasm::AluInstr write = Move(0, uasm::Const(3), 0xF, false);
  write.vector_dest_relative = true;
  program.Add(write);
  program.assembler().LoopEnd(0, body);
  program.assembler().Bind(skip);
  for (uint32_t r = 0; r < 8; ++r) {
    program.Add(Move(program.Element(r), uasm::Reg(r)));
  }
  const std::vector<uint32_t> microcode = program.Finish();
  ASSERT_FALSE(microcode.empty());
  const uint32_t nine = Bits(9);
  for (const uint32_t aL : {7u, 8u, 10u, 63u, 70u, 72u, 255u}) {
    SCOPED_TRACE(::testing::Message() << "aL " << aL);
    ComputeInputs inputs;
    inputs.float_constants[3] = Splat(nine);
    inputs.loop_constants[0] = 1 | (aL << 8);
    AddStreams(program.groups(), &inputs);
    Run(microcode, inputs, 8);
    const uint32_t written = aL % 64 < 8 ? aL % 64 : 8;
    for (uint32_t r = 0; r < 8; ++r) {
      EXPECT_EQ(Element(r), r == written ? Splat(nine) : Words4{}) << "r" << r;
    }
  }
}

}  // namespace
}  // namespace qov::graphics
