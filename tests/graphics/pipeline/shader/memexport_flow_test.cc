// Which eM registers may hold a value before each control-flow instruction and at the program's
// end, against a brute-force enumeration of the paths of small random CF programs.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics::test {
namespace {

using namespace qov::tools::ucode_asm;

// One CF instruction of a generated program.
struct Step {
  enum Kind {
    kExec,
    kExecEnd,
    kCondExecEnd,
    kLoopStart,
    kLoopEnd,
    kCall,
    kReturn,
    kJump,
    kCondJump,
    kAlloc,
    kNop,
    kKindCount
  } kind;
  uint32_t target = 0;
  uint8_t writes = 0;  // eM bits an exec's instructions write
};

struct Program {
  std::vector<Step> steps;
  std::vector<uint32_t> words;
};

AluInstr WriteEm(uint32_t n) {
  AluInstr instr;
  instr.is_export = true;
  instr.vector_dest = kExportData0 + n;
  instr.vector_mask = 0xF;
  instr.src[0] = Const(0);
  instr.src[1] = Const(0);
  return instr;
}

std::vector<uint32_t> Assemble(const std::vector<Step>& steps) {
  Assembler a;
  for (const Step& step : steps) {
    ExecBlock* block = nullptr;
    switch (step.kind) {
      case Step::kExec:
        block = &a.Exec();
        break;
      case Step::kExecEnd:
        block = &a.Exec(true);
        break;
      case Step::kCondExecEnd:
        block = &a.CondExec(0, true, true);
        break;
      case Step::kLoopStart:
        a.LoopStart(0, step.target);
        break;
      case Step::kLoopEnd:
        a.LoopEnd(0, step.target);
        break;
      case Step::kCall:
        a.CondCall(1, true, step.target);
        break;
      case Step::kReturn:
        a.Return();
        break;
      case Step::kJump:
        a.Jump(step.target);
        break;
      case Step::kCondJump:
        a.PredJump(true, step.target);
        break;
      case Step::kAlloc:
        a.Alloc(Assembler::AllocKind::kMemory, 1);
        break;
      default:
        a.Nop();
        break;
    }
    if (block) {
      for (uint32_t n = 0; n < 5; ++n) {
        if (step.writes >> n & 1) {
          block->Alu(WriteEm(n));
        }
      }
    }
  }
  return a.Words();
}

// The successors of each CF index by the flow rules; `kEnd` leaves the program.
constexpr uint32_t kEnd = 0xFFFFFFFF;

std::vector<uint32_t> Successors(const std::vector<Step>& steps, uint32_t s) {
  const uint32_t count = static_cast<uint32_t>(steps.size());
  auto next = [&](uint32_t i) { return i < count ? i : kEnd; };
  const Step& step = steps[s];
  switch (step.kind) {
    case Step::kExecEnd:
      return {kEnd};
    case Step::kCondExecEnd:
      return {kEnd, next(s + 1)};
    case Step::kLoopStart:
    case Step::kLoopEnd:
    case Step::kCall:
    case Step::kCondJump:
      return {next(step.target), next(s + 1)};
    case Step::kJump:
      return {next(step.target)};
    case Step::kReturn:
    case Step::kAlloc:
      return {};
    default:
      return {next(s + 1)};
  }
}

struct Flow {
  std::vector<uint8_t> before;
  uint8_t before_end = 0;
};

// Every simple path out of each writer (one that may come back to the writer once): each
// instruction on it after the writer may see the writer's bits, and so may the end.
Flow BruteForce(const std::vector<Step>& steps) {
  uint8_t all = 0;
  for (const Step& step : steps) {
    all |= step.writes;
  }
  Flow flow;
  flow.before.assign(steps.size(), 0);
  for (uint32_t w = 0; w < steps.size(); ++w) {
    const uint8_t bits = steps[w].kind == Step::kCall ? all : steps[w].writes;
    if (!bits) {
      continue;
    }
    std::vector<bool> on_path(steps.size(), false);
    std::function<void(uint32_t)> walk = [&](uint32_t s) {
      for (uint32_t next : Successors(steps, s)) {
        if (next == kEnd) {
          flow.before_end |= bits;
          continue;
        }
        flow.before[next] |= bits;
        if (!on_path[next] && next != w) {
          on_path[next] = true;
          walk(next);
          on_path[next] = false;
        }
      }
    };
    walk(w);
  }
  return flow;
}

void ExpectFlow(const std::vector<Step>& steps, const std::string& what) {
  const std::vector<uint32_t> words = Assemble(steps);
  ASSERT_FALSE(words.empty()) << what;
  const auto shader = AnalyzedShader(Shader::Type::kVertex, words);
  ASSERT_EQ(shader->cf_slot_count() * 2, steps.size()) << what;
  const Flow expected = BruteForce(steps);
  const auto& info = shader->cf_memexport_info();
  if (info.empty()) {
    EXPECT_EQ(expected.before_end, 0) << what;
    return;
  }
  ASSERT_EQ(info.size(), steps.size()) << what;
  for (uint32_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(info[i].potentially_written_before, expected.before[i]) << what << " at CF " << i;
    EXPECT_EQ(info[i].written_by, steps[i].writes) << what << " at CF " << i;
  }
  EXPECT_EQ(shader->memexport_eM_potentially_written_before_end(), expected.before_end) << what;
}

// A writer inside a loop whose walk comes back to an instruction that already holds its bits
// while the branch to CF 6 is still pending: stopping the whole walk there would leave CF 6
// without eM0.
TEST(MemExportFlowTest, BranchPendingWhenTheWalkMeetsKnownBits) {
  const std::vector<Step> steps = {{Step::kLoopStart, 4, 0}, {Step::kExec, 0, 0b1},
                                   {Step::kCondJump, 6, 0},  {Step::kLoopEnd, 1, 0},
                                   {Step::kExecEnd, 0, 0},   {Step::kNop, 0, 0},
                                   {Step::kExecEnd, 0, 0},   {Step::kNop, 0, 0}};
  ExpectFlow(steps, "fixed");
  const auto shader = AnalyzedShader(Shader::Type::kVertex, Assemble(steps));
  EXPECT_EQ(shader->GetMemExportPotentiallyWrittenBefore(6), 0b1);
}

// Two writers: branches still pending from the first must not be walked with the second's bits.
TEST(MemExportFlowTest, PendingBranchesKeepTheirWritersBits) {
  const std::vector<Step> steps = {{Step::kLoopStart, 4, 0}, {Step::kExec, 0, 0b1},
                                   {Step::kCondJump, 7, 0},  {Step::kLoopEnd, 1, 0},
                                   {Step::kExec, 0, 0b10},   {Step::kExecEnd, 0, 0},
                                   {Step::kNop, 0, 0},       {Step::kExecEnd, 0, 0}};
  ExpectFlow(steps, "two writers");
}

TEST(MemExportFlowTest, RandomProgramsMatchThePaths) {
  std::mt19937 random(70);
  for (int program = 0; program < 400; ++program) {
    const uint32_t count = 2 * std::uniform_int_distribution<uint32_t>(1, 6)(random);
    std::vector<Step> steps(count);
    for (Step& step : steps) {
      step.kind = static_cast<Step::Kind>(
          std::uniform_int_distribution<int>(0, Step::kKindCount - 1)(random));
      step.target = std::uniform_int_distribution<uint32_t>(0, count - 1)(random);
      if (step.kind <= Step::kCondExecEnd) {
        step.writes = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 31)(random) &
                                           std::uniform_int_distribution<int>(0, 31)(random));
      }
    }
    ExpectFlow(steps, "program " + std::to_string(program));
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

}  // namespace
}  // namespace qov::graphics::test
