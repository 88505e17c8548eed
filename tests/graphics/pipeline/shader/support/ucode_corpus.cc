/*
 * Assembles twenty small shader programs, adds the assembler's sample shaders, and keeps them in
 * one list that is built on first use and shared by all callers. Small helpers make ALU
 * instructions, one function per program joins them with control flow, and Finish turns the result
 * into words or throws. Callers find a program by name, read its expected disassembly from disk
 * under the same name, or get its words as an analysed shader. The translator tests spell out
 * indices, slots and eM bits of some programs, so an edit here can reach both those and the golden
 * texts.
 */
#include "graphics/pipeline/shader/support/ucode_corpus.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/string_buffer.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {

namespace {

using namespace qov::tools::ucode_asm;
using AK = Assembler::AllocKind;

// Vector opcode `op` into r1 from r2, r3, r4 (as many as it reads); scalar half empty.
AluInstr Vector(uint32_t op, uint32_t dest = 1, uint32_t mask = 0xF) {
  AluInstr instr;
  instr.vector_op = op;
  instr.vector_dest = dest;
  instr.vector_mask = mask;
  instr.src[0] = Reg(2);
  instr.src[1] = Reg(3);
  instr.src[2] = Reg(4);
  return instr;
}

// Copies an operand by leaving the vector opcode at its default, max, with the same source twice:
// max(a, a) = a. It exports by default, so `dest` is an export index unless the caller passes
// false, which makes it a register.
AluInstr Move(uint32_t dest, AluSource source, bool is_export = true, uint32_t mask = 0xF) {
  AluInstr instr;
  instr.is_export = is_export;
  instr.vector_dest = dest;
  instr.vector_mask = mask;
  instr.src[0] = source;
  instr.src[1] = source;
  return instr;
}

// Starts from Move, which puts `a` in both sources, then replaces the opcode and the second
// source. Unlike Move, it writes a register unless told otherwise.
AluInstr Binary(uint32_t op, uint32_t dest, AluSource a, AluSource b, bool is_export = false,
                uint32_t mask = 0xF) {
  AluInstr instr = Move(dest, a, is_export, mask);
  instr.vector_op = op;
  instr.src[1] = b;
  return instr;
}

// The vector and scalar halves number their opcodes separately: 0 is add in one and adds in the
// other.
constexpr uint32_t kAdd = 0, kMul = 1, kMax = 2, kMad = 11, kKillGt = 25;
constexpr uint32_t kAdds = 0, kRcp = 19;

// An empty word list counts as failure and throws with the assembler's message, so a program that
// does not assemble cannot enter the corpus.
std::vector<uint32_t> Finish(const Assembler& a) {
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  if (words.empty()) {
    throw std::runtime_error("corpus program: " + error);
  }
  return words;
}

std::vector<uint32_t> ExecAlu() {
  Assembler a;
  AluInstr second = Vector(kMul, 3, 0b0101);
  // Assigning an operand replaces it whole, so its modifiers must be set after the assignment or
  // they would be lost.
  second.src[0] = Reg(2);
  second.src[0].absolute = true;
  second.src[1] = Const(5, "xxxx");
  second.src[1].negate = true;
  second.abs_constants = true;
  second.const_0_indexed = true;
  second.index_by_a0 = true;
  second.scalar_op = kAdds;
  second.scalar_dest = 4;
  second.scalar_mask = 0b0001;
  second.src[2] = Reg(6);
  a.Exec().Alu(Binary(kAdd, 0, Reg(1), Reg(2))).Alu(second);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

std::vector<uint32_t> CondExecYield() {
  Assembler a;
  ExecBlock& first = a.CondExec(5, false);
  first.yield = true;
  first.Alu(Move(0, Reg(0)));
  a.CondExec(0, true, true, true).Alu(Binary(kAdd, 1, Reg(0), Const(1), true, 0b0011));
  return Finish(a);
}

std::vector<uint32_t> PredicatedExec() {
  Assembler a;
  AluInstr instr = Binary(kMul, 1, Reg(0), Const(2));
  // The instruction tests for a false predicate inside a block that runs on a true one, which
  // keeps the two conditions distinguishable in the output.
  instr.predicated = true;
  instr.predicate_condition = false;
  instr.scalar_op = kRcp;
  instr.scalar_dest = 2;
  instr.scalar_mask = 0b0001;
  instr.src[2] = Reg(1);
  a.PredExec(true).Alu(instr);
  ExecBlock& last = a.PredExec(false, true);
  last.predicate_clean = false;
  last.Alu(Move(0, Reg(1)));
  return Finish(a);
}

// Index 0 ends the program, 1 allocates and 2 ends it again, so a walk cannot take the first end
// as the end of the list.
std::vector<uint32_t> ExecEndThenMore() {
  Assembler a;
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  a.Alloc(AK::kInterpolators);
  a.Exec(true).Alu(Move(0, Reg(1)));
  return Finish(a);
}

// Control flow indices: outer loop 0 to 7, inner loop 2 to 4, empty loop 5 to 6, final block 8. A
// padding nop at 9 makes ten, which fill five slots, so the ALU instructions start at slot 5.
std::vector<uint32_t> NestedLoops() {
  Assembler a;
  Label outer_body = a.NewLabel(), outer_skip = a.NewLabel();
  Label inner_body = a.NewLabel(), inner_skip = a.NewLabel();
  Label empty_body = a.NewLabel(), empty_skip = a.NewLabel();
  // Each loop needs two labels: the start names the skip label, bound just past the loop end, and
  // the end names the body label, bound just after the start.
  a.LoopStart(0, outer_skip);
  a.Bind(outer_body);
  a.Exec().Alu(Binary(kAdd, 0, Reg(0), Const(0)));
  a.LoopStart(1, inner_skip, true);
  a.Bind(inner_body);
  a.Exec().Alu(Binary(kMul, 1, Reg(1), Const(1)));
  a.LoopEnd(1, inner_body, true, true);
  a.Bind(inner_skip);
  a.LoopStart(2, empty_skip);
  a.Bind(empty_body);
  // The body label and this loop end share index 6, so it names itself as its target.
  a.LoopEnd(2, empty_body);
  a.Bind(empty_skip);
  a.LoopEnd(0, outer_body);
  a.Bind(outer_skip);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

// The subroutine is at index 4, behind the block that ends the program at 3, so only the three
// calls reach it.
std::vector<uint32_t> CallReturn() {
  Assembler a;
  Label sub = a.NewLabel();
  a.Call(sub);
  a.CondCall(3, false, sub);
  a.PredCall(true, sub);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  a.Bind(sub);
  a.Exec().Alu(Binary(kAdd, 1, Reg(1), Const(1)));
  a.Return();
  return Finish(a);
}

// Labels are named after the index they are bound to: the jumps at 0, 1 and 2 go to 3, 4 and 5. A
// control flow instruction inserted before them would make the names wrong.
std::vector<uint32_t> Jumps() {
  Assembler a;
  Label l3 = a.NewLabel(), l4 = a.NewLabel(), l5 = a.NewLabel();
  a.Jump(l3);
  a.CondJump(2, true, l4);
  a.PredJump(false, l5);
  a.Bind(l3);
  a.Exec().Alu(Move(0, Reg(0)));
  a.Bind(l4);
  a.Exec().Alu(Move(0, Const(0)));
  a.Bind(l5);
  a.Exec(true).Alu(Move(1, Reg(1)));
  return Finish(a);
}

std::vector<uint32_t> AllocsVertex() {
  Assembler a;
  a.Alloc(AK::kPosition);
  a.Alloc(AK::kInterpolators);
  a.Alloc(AK::kMemory, 2);
  a.Alloc(AK::kNone);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

std::vector<uint32_t> AllocsPixel() {
  Assembler a;
  a.Alloc(AK::kInterpolators);
  a.Exec(true).Alu(Move(0, Reg(0)));
  return Finish(a);
}

std::vector<uint32_t> VertexFetchFormats() {
  static constexpr uint32_t kFormats[15] = {6,  7,  16, 17, 25, 26, 31, 32,
                                            33, 34, 35, 36, 37, 38, 57};
  Assembler a;
  // Pointers to all three blocks are held while later ones are added, so Exec() must leave earlier
  // blocks in place. k / 6 picks the block: 0 to 5, 6 to 11, then 12 to 14.
  ExecBlock* blocks[3] = {&a.Exec(), &a.Exec(), &a.Exec()};
  for (uint32_t k = 0; k < 15; ++k) {
    VertexFetchInstr fetch;
    fetch.format = kFormats[k];
    bool serialize = false;
    if (k == 0) {
      // A mini fetch before any full one.
      fetch.mini = true;
      fetch.dest = 1;
    } else if (k == 1) {
      fetch.dest = 3;
      fetch.dest_swizzle = FetchDestSwizzle("xy01");
      fetch.src = 2;
      fetch.src_component = 1;
      fetch.SetFetchConstant(95);
      fetch.stride = 4;
      fetch.round_index = true;
      fetch.exp_adjust = -2;
      fetch.offset = -3;
      fetch.is_signed = true;
      fetch.is_integer = true;
      fetch.prefetch_count_minus_1 = 2;
      serialize = true;
    } else if (k % 2 == 0) {
      // From k = 2 on, each mini fetch follows a full one and borrows from it: k = 4 gets stride 8
      // from k = 3. k = 6 opens the second block but follows k = 5 in the first, so borrowing
      // crosses blocks.
      fetch.mini = true;
      fetch.dest = 5;
      fetch.SetFetchConstant(94);
    } else {
      fetch.dest = 4;
      fetch.SetFetchConstant(94);
      fetch.stride = 8;
    }
    blocks[k / 6]->VertexFetch(fetch, serialize);
  }
  a.Alloc(AK::kPosition);
  a.Exec(true).Alu(Move(kExportPosition, Reg(1)));
  return Finish(a);
}

std::vector<uint32_t> TextureFetches() {
  Assembler a;
  std::vector<TextureFetchInstr> fetches;
  // Returns a pointer into a vector that the next call may reallocate, so each pointer must be
  // done with before add is called again.
  auto add = [&](uint32_t opcode, uint32_t dimension, uint32_t dest, uint32_t constant,
                 const char* source) {
    TextureFetchInstr fetch;
    fetch.opcode = opcode;
    fetch.dimension = dimension;
    fetch.dest = dest;
    fetch.const_index = constant;
    fetch.src_swizzle = TextureSourceSwizzle(source);
    fetches.push_back(fetch);
    return &fetches.back();
  };
  {
    TextureFetchInstr* f = add(1, 0, 1, 0, "x");
    f->lod_bias_sixteenths = 0x7F - 0x80;  // field 0x7F
    f->offset_x_halves = -1;               // field 0x1F
    f->offset_y_halves = 1;                // not printed in 1D
  }
  {
    TextureFetchInstr* f = add(1, 1, 3, 7, "yx");
    f->src = 2;
    f->dest_swizzle = FetchDestSwizzle("x_z1");
    f->fetch_valid_only = false;
    f->unnormalized = true;
    f->mag_filter = 0;
    f->min_filter = 1;
    f->mip_filter = 2;
    f->aniso_filter = 3;
    f->vol_mag_filter = 0;
    f->vol_min_filter = 1;
    f->use_computed_lod = false;
    f->use_register_lod = true;
    f->use_register_gradients = true;
    f->lod_bias_sixteenths = 8;
    f->offset_x_halves = 1;
    f->offset_y_halves = -2;
    f->offset_z_halves = 3;  // not printed in 2D
  }
  {
    TextureFetchInstr* f = add(1, 2, 1, 3, "xyz");
    f->aniso_filter = 0;
    f->offset_y_halves = 3;
    // The lowest value of a five-bit signed field, stored as 0x10.
    f->offset_z_halves = -16;
  }
  add(1, 3, 1, 3, "xyz")->aniso_filter = 6;
  for (uint32_t d = 0; d < 4; ++d) {
    add(16, d, 4, 3, "xyz");
  }
  for (uint32_t d = 0; d < 4; ++d) {
    add(17, d, 5, 5, "xyz");
  }
  add(18, 1, 6, 5, "xy");
  for (uint32_t d = 0; d < 4; ++d) {
    add(19, d, 7, 3, "xyz")->mip_filter = d == 0 ? 0 : 3;
  }
  add(24, 0, 0, 0, "x");
  add(25, 0, 0, 0, "xyz")->src = 1;
  add(26, 0, 0, 0, "zyx")->src = 2;
  ExecBlock* block = nullptr;
  // Twenty fetches make blocks of six, six, six and two. None of them ends the program, so a
  // separate block does.
  for (size_t k = 0; k < fetches.size(); ++k) {
    if (k % 6 == 0) {
      block = &a.Exec();
    }
    block->TextureFetch(fetches[k]);
  }
  a.Exec(true).Alu(Move(0, Reg(1)));
  return Finish(a);
}

std::vector<uint32_t> AluVectorOps() {
  Assembler a;
  ExecBlock* block = nullptr;
  // A block opens at each multiple of six. The last one, at 30, holds opcodes 30 and 31 and ends
  // the program, so the 30 below must follow any change to the block size or opcode count.
  for (uint32_t op = 0; op < 32; ++op) {
    if (op % 6 == 0) {
      block = &a.Exec(op == 30);
    }
    block->Alu(Vector(op));
  }
  return Finish(a);
}

std::vector<uint32_t> AluScalarOps() {
  Assembler a;
  ExecBlock* block = nullptr;
  // Grouped as in AluVectorOps; with 64 opcodes the last block starts at 60 and holds four.
  for (uint32_t op = 0; op < 64; ++op) {
    if (op % 6 == 0) {
      block = &a.Exec(op == 60);
    }
    AluInstr instr;
    instr.scalar_op = op;
    instr.scalar_dest = 5;
    instr.scalar_mask = 0b0001;
    instr.src[2] = Reg(7);
    if (op >= 42 && op <= 47) {
      instr.SetScalarConstantRegister(op, 9, 0, op % 2 ? 3 : 2, 1);
    }
    block->Alu(instr);
  }
  return Finish(a);
}

std::vector<uint32_t> ExportsVertex() {
  Assembler a;
  // Masks 0101 and 0011 give each combination once: bit 0 is in both, bit 1 in the scalar mask
  // only, bit 2 in the vector mask only, bit 3 in neither.
  AluInstr mixed = Binary(kAdd, 3, Reg(1), Reg(2), true, 0b0101);
  mixed.export_constant_0 = true;
  mixed.scalar_op = kAdds;
  mixed.scalar_mask = 0b0011;
  mixed.src[2] = Reg(3);
  AluInstr both_empty;
  both_empty.is_export = true;
  both_empty.vector_dest = 15;
  a.Exec()
      .Alu(mixed)
      .Alu(Move(kExportPointSize, Reg(4), true, 0b0111))
      .Alu(both_empty)
      .Alu(AluInstr{});
  a.Alloc(AK::kPosition);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

std::vector<uint32_t> ExportsPixel() {
  Assembler a;
  // The two masks do not overlap, so the vector half fills the low two components of export 2 and
  // the scalar half the high two.
  AluInstr saturated = Move(2, Reg(1), true, 0b0011);
  saturated.vector_saturate = true;
  saturated.scalar_op = kAdds;
  saturated.scalar_mask = 0b1100;
  saturated.scalar_saturate = true;
  saturated.src[2] = Reg(2);
  // With mask 0 no register is written; the instruction is there for the kill alone.
  AluInstr kill = Binary(kKillGt, 0, Reg(1), Const(0), false, 0);
  a.Exec().Alu(kill).Alu(Move(kExportDepth, Reg(0))).Alu(saturated);
  a.Alloc(AK::kInterpolators);
  a.Exec(true).Alu(Move(0, Reg(0)));
  return Finish(a);
}

// Computes register * c0 + stream into the export address. The memory export programs issue it
// before the data writes that go with it.
AluInstr ExportAddress(uint32_t reg, AluSource stream) {
  AluInstr instr = Binary(kMad, kExportAddress, Reg(reg), Const(0), true);
  instr.src[2] = stream;
  return instr;
}

// The eM bits build up as 01 after the first data write, 03 after the second and 07 after the one
// in the next block. The translator test expects 07 at the position alloc and 00 after it.
std::vector<uint32_t> MemExport() {
  Assembler a;
  a.Alloc(AK::kMemory, 1);
  a.Exec()
      .Alu(ExportAddress(0, Const(2)))
      .Alu(Move(kExportData0, Const(3)))
      .Alu(Move(kExportData0 + 1, Const(4), true, 0b0001));
  AluInstr indexed = ExportAddress(1, Const(5));
  indexed.const_1_indexed = true;
  indexed.index_by_a0 = true;
  a.Exec().Alu(indexed).Alu(Move(kExportData0 + 2, Reg(2)));
  a.Alloc(AK::kPosition);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

std::vector<uint32_t> Marker() {
  Assembler a;
  a.Marker();
  a.Exec(true).Alu(Move(0, Reg(0)));
  return Finish(a);
}

// eM writes on both arms of a conditional jump; the merge is reached only by jumps.
std::vector<uint32_t> MemExportBranches() {
  Assembler a;
  Label other = a.NewLabel(), merge = a.NewLabel();
  a.Alloc(AK::kMemory, 1);
  // Falling through writes eM0 at index 2; jumping leads to 4, which writes eM1. One path sets a
  // single bit, but at the merge, index 5, either may have been written.
  a.CondJump(1, true, other);
  a.Exec().Alu(ExportAddress(0, Const(2))).Alu(Move(kExportData0, Const(3)));
  a.Jump(merge);
  a.Bind(other);
  a.Exec().Alu(ExportAddress(0, Const(2))).Alu(Move(kExportData0 + 1, Const(4)));
  a.Bind(merge);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

// An exec that ends the program right before a loop end, so that the loop end follows a
// terminator.
std::vector<uint32_t> ExecEndBeforeLoopEnd() {
  Assembler a;
  Label body = a.NewLabel(), skip = a.NewLabel();
  a.LoopStart(0, skip);
  a.Bind(body);
  a.Exec().Alu(Binary(kAdd, 0, Reg(0), Const(0)));
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  a.LoopEnd(0, body);
  a.Bind(skip);
  // Reached only through the skip label, when the loop is not entered. It exports r1 where the
  // block inside the loop exports r0, which tells the two apart.
  a.Exec(true).Alu(Move(kExportPosition, Reg(1)));
  return Finish(a);
}

// Execs and jumps on the same conditions: two execs on boolean 5 true, a jump on it, an exec on
// it false; two predicated execs and a predicated jump on the same value.
std::vector<uint32_t> CondJumpsWithExecs() {
  Assembler a;
  Label target = a.NewLabel();
  a.CondExec(5, true).Alu(Move(0, Reg(1), false));
  a.CondExec(5, true).Alu(Move(1, Reg(0), false));
  a.CondJump(5, true, target);
  // Reached only when the jump above is not taken, so boolean 5 already has the value tested here.
  a.CondExec(5, false).Alu(Move(2, Reg(0), false));
  a.PredExec(true).Alu(Move(3, Reg(0), false));
  a.PredExec(true).Alu(Move(3, Reg(1), false));
  // The target is the very next instruction, 6 to 7, so both outcomes continue at the same place.
  a.PredJump(true, target);
  a.Bind(target);
  a.Exec(true).Alu(Move(kExportPosition, Reg(0)));
  return Finish(a);
}

// Each name is also the golden file's name without its extension, so the two must be renamed
// together. The functions return only words, so the shader type is chosen here.
std::vector<CorpusProgram> MakeCorpus() {
  using T = Shader::Type;
  return {
      {"exec_alu", T::kVertex, ExecAlu()},
      {"cexec_yield", T::kPixel, CondExecYield()},
      {"predicated_exec", T::kPixel, PredicatedExec()},
      {"exece_then_more", T::kVertex, ExecEndThenMore()},
      {"nested_loops", T::kVertex, NestedLoops()},
      {"call_return", T::kVertex, CallReturn()},
      {"jumps", T::kPixel, Jumps()},
      {"allocs_vertex", T::kVertex, AllocsVertex()},
      {"allocs_pixel", T::kPixel, AllocsPixel()},
      {"vertex_fetch_formats", T::kVertex, VertexFetchFormats()},
      {"texture_fetches", T::kPixel, TextureFetches()},
      {"alu_vector_ops", T::kVertex, AluVectorOps()},
      {"alu_scalar_ops", T::kVertex, AluScalarOps()},
      {"exports_vertex", T::kVertex, ExportsVertex()},
      {"exports_pixel", T::kPixel, ExportsPixel()},
      {"memexport", T::kVertex, MemExport()},
      {"marker", T::kPixel, Marker()},
      {"memexport_branches", T::kVertex, MemExportBranches()},
      {"exece_before_loop_end", T::kVertex, ExecEndBeforeLoopEnd()},
      {"cond_jumps_with_execs", T::kVertex, CondJumpsWithExecs()},
  };
}

}  // namespace

// Concurrent first calls wait for one initialisation. If a program throws, the static stays unset
// and the next call tries again. The list is never changed afterwards, so references into it stay
// valid.
const std::vector<CorpusProgram>& UcodeCorpus() {
  static const std::vector<CorpusProgram> corpus = [] {
    std::vector<CorpusProgram> programs = MakeCorpus();
    // Paired with the samples by position: they must come in this order and number at most four,
    // since the loop below counts samples, not names. They follow the twenty programs, from
    // position 20.
    const char* names[4] = {"sample_passthrough_vs", "sample_constant_ps", "sample_textured_ps",
                            "sample_memexport_vs"};
    const std::vector<SampleShader> samples = SampleShaders();
    for (size_t i = 0; i < samples.size(); ++i) {
      programs.push_back({names[i], static_cast<Shader::Type>(samples[i].type), samples[i].words});
    }
    return programs;
  }();
  return corpus;
}

// The first match wins, so a second program with the same name would never be found. An unknown
// name throws, as there is no program to refer to.
const CorpusProgram& CorpusProgramNamed(const std::string& name) {
  for (const CorpusProgram& program : UcodeCorpus()) {
    if (program.name == name) {
      return program;
    }
  }
  throw std::out_of_range("no corpus program " + name);
}

// The path is fixed at compile time by a macro.
std::filesystem::path UcodeCorpusFolder() {
  return QOV_UCODE_CORPUS_DIR;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadGoldenDisassembly(const std::string& name) {
  std::ifstream in(UcodeCorpusFolder() / (name + ".ucode"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Analysis has to come before translation, which refuses a shader without it. Unlike Finish, this
// accepts an empty word list, which the empty program test relies on.
std::unique_ptr<Shader> AnalyzedShader(Shader::Type type, const std::vector<uint32_t>& words,
                                       uint64_t hash) {
  auto shader = std::make_unique<Shader>(type, hash, words.data(), words.size(), false);
  StringBuffer buffer;
  shader->AnalyzeUcode(buffer);
  return shader;
}

std::unique_ptr<Shader> AnalyzedShader(const CorpusProgram& program) {
  return AnalyzedShader(program.type, program.words);
}

}  // namespace qov::graphics::test
