// Pixel shaders on the interlock path across the variants that change their code: early and late
// depth/stencil, kills with and without demotion, depth-writing and exporting shaders, sample and
// pixel interlock, native and emulated two-sample coverage, resolution scales and SPIR-V 1.0 and
// 1.5. Each module passes the validator for Vulkan 1.3 with the scalar block layout, and every
// path of its control flow from the entry to the return passes one interlock begin and then one
// end; the stripped form has no interlock at all.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics {
namespace {

using test::SpirvInstruction;
using test::SpirvModule;
using tools::ucode_asm::AluInstr;
using tools::ucode_asm::Const;
using tools::ucode_asm::Reg;
using Features = SpirvShaderTranslator::Features;

// The pixel shaders of the matrix; the empty one is the translator's own.
enum class Program { kColor0, kColor1Only, kKill, kDepth, kMemoryExport, kEmpty };

std::vector<uint32_t> ProgramWords(Program program) {
  const AluInstr kill_gt = test::VectorAlu(25, 0, Reg(0, "xxxx"), Const(0), 0, false);
  switch (program) {
    case Program::kColor0:
      return test::PixelProgram({test::ExportOf(0, Reg(0))});
    case Program::kColor1Only:
      return test::PixelProgram({test::ExportOf(1, Reg(0))}, 2);
    case Program::kKill:
      return test::PixelProgram({kill_gt, test::ExportOf(0, Reg(0))});
    case Program::kDepth:
      return test::PixelProgram(
          {test::ExportOf(0, Reg(0)), test::ExportOf(tools::ucode_asm::kExportDepth, Reg(1))});
    case Program::kMemoryExport:
      return test::PixelProgram(
          {test::MemoryExportAddress(),
           test::VectorAlu(2, tools::ucode_asm::kExportData0, Const(2), Const(2), 0xF, true)},
          1, true);
    case Program::kEmpty:
      break;
  }
  return {};
}

const char* ProgramName(Program program) {
  switch (program) {
    case Program::kColor0:
      return "colour 0";
    case Program::kColor1Only:
      return "colour 1 only";
    case Program::kKill:
      return "kill";
    case Program::kDepth:
      return "depth";
    case Program::kMemoryExport:
      return "memory export";
    case Program::kEmpty:
      return "empty";
  }
  return "";
}

struct Variant {
  Program program;
  uint32_t spirv_version;
  bool demote;
  bool sample_interlock;
  bool native_2x;
  uint32_t scale;
  bool strip;
};

std::string Describe(const Variant& v) {
  return std::string(ProgramName(v.program)) + ", SPIR-V " + std::to_string(v.spirv_version >> 16) +
         "." + std::to_string((v.spirv_version >> 8) & 0xFF) +
         (v.demote ? ", demote" : ", no demote") +
         (v.sample_interlock ? ", sample interlock" : ", pixel interlock") +
         (v.native_2x ? ", native 2x" : ", emulated 2x") + ", scale " + std::to_string(v.scale) +
         (v.strip ? ", stripped" : "");
}

std::vector<uint32_t> Translate(const Variant& v) {
  Features features(true);
  features.spirv_version = v.spirv_version;
  features.demote_to_helper_invocation = v.demote;
  features.fragment_shader_sample_interlock = v.sample_interlock;
  features.fsi_strip_interlock_for_tests = v.strip;
  SpirvShaderTranslator translator(features, false, v.native_2x, true, v.scale, v.scale);
  if (v.program == Program::kEmpty) {
    return test::BytesToWords(translator.TranslateEmptyPixelShader(0, false));
  }
  auto shader = test::AnalyzedShader(Shader::Type::kPixel, ProgramWords(v.program));
  Shader::Translation* translation = shader->GetOrCreateTranslation(
      PixelShaderModification().Set(PixelShaderModification::kIndexableRegisterCount, 2).value);
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  return test::BytesToWords(translation->translated_binary());
}

// Walks every path of the entry point's control flow, with how far along the interlock it is
// (0 not begun, 1 begun, 2 ended); empty when each path begins once, then ends once, and then
// returns, else what went wrong first.
std::string CheckInterlockPairing(const SpirvModule& module) {
  uint32_t entry = 0;
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpEntryPoint) {
      entry = instruction.operands[1];
    }
  }
  // The entry point's blocks: the interlock instructions in order and the successors.
  struct Block {
    std::vector<uint32_t> interlock;
    std::vector<uint32_t> successors;
    bool returns = false;
  };
  std::map<uint32_t, Block> blocks;
  uint32_t first = 0, current = 0;
  bool in_entry = false;
  for (const SpirvInstruction& instruction : module.instructions()) {
    switch (instruction.opcode) {
      case spv::OpFunction:
        in_entry = instruction.operands[1] == entry;
        break;
      case spv::OpFunctionEnd:
        in_entry = false;
        break;
      default:
        break;
    }
    if (!in_entry) {
      continue;
    }
    switch (instruction.opcode) {
      case spv::OpLabel:
        current = instruction.operands[0];
        if (!first) {
          first = current;
        }
        blocks[current];
        break;
      case spv::OpBeginInvocationInterlockEXT:
      case spv::OpEndInvocationInterlockEXT:
        blocks[current].interlock.push_back(instruction.opcode);
        break;
      case spv::OpBranch:
        blocks[current].successors.push_back(instruction.operands[0]);
        break;
      case spv::OpBranchConditional:
        blocks[current].successors.push_back(instruction.operands[1]);
        blocks[current].successors.push_back(instruction.operands[2]);
        break;
      case spv::OpSwitch:
        blocks[current].successors.push_back(instruction.operands[1]);
        for (size_t i = 3; i < instruction.operands.size(); i += 2) {
          blocks[current].successors.push_back(instruction.operands[i]);
        }
        break;
      case spv::OpReturn:
        blocks[current].returns = true;
        break;
      case spv::OpKill:
        return "an OpKill leaves without the interlock's end";
      default:
        break;
    }
  }
  if (!first) {
    return "no entry point body";
  }
  std::set<std::pair<uint32_t, uint32_t>> visited;
  std::vector<std::pair<uint32_t, uint32_t>> pending = {{first, 0}};
  while (!pending.empty()) {
    auto [label, phase] = pending.back();
    pending.pop_back();
    if (!visited.insert({label, phase}).second) {
      continue;
    }
    const Block& block = blocks[label];
    for (uint32_t opcode : block.interlock) {
      const bool begin = opcode == spv::OpBeginInvocationInterlockEXT;
      if (phase != (begin ? 0u : 1u)) {
        return std::string(begin ? "a second begin" : "an end without a begin") + " in block %" +
               std::to_string(label);
      }
      ++phase;
    }
    if (block.returns && phase != 2) {
      return "a return after " + std::to_string(phase) + " of the begin and the end";
    }
    for (uint32_t successor : block.successors) {
      pending.push_back({successor, phase});
    }
  }
  return {};
}

size_t CountOpcode(const SpirvModule& module, uint32_t opcode) {
  return module.Count(opcode);
}

bool Declares(const SpirvModule& module, uint32_t opcode, uint32_t operand_index, uint32_t value) {
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == opcode && instruction.operands.size() > operand_index &&
        instruction.operands[operand_index] == value) {
      return true;
    }
  }
  return false;
}

bool DeclaresExtension(const SpirvModule& module, const std::string& name) {
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpExtension && test::SpirvString(instruction, 0) == name) {
      return true;
    }
  }
  return false;
}

TEST(SpirvFsiValidationTest, EveryVariantValidatesAndPairsItsInterlock) {
  std::vector<Variant> variants;
  for (Program program : {Program::kColor0, Program::kColor1Only, Program::kKill, Program::kDepth,
                          Program::kMemoryExport, Program::kEmpty}) {
    for (uint32_t version : {0x10000u, 0x10500u}) {
      for (bool demote : {false, true}) {
        variants.push_back({program, version, demote, version == 0x10500u, false, 1, false});
      }
    }
    // The other interlock ordering, native two-sample coverage, a resolution scale, stripped.
    variants.push_back({program, 0x10500, true, false, true, 2, false});
    variants.push_back({program, 0x10000, false, true, true, 1, true});
    variants.push_back({program, 0x10500, true, true, false, 2, true});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(Describe(v));
    const std::vector<uint32_t> words = Translate(v);
    ASSERT_FALSE(words.empty());
    std::string messages;
    EXPECT_TRUE(test::ValidateSpirv(words, SPV_ENV_VULKAN_1_3, true, &messages))
        << messages << test::DisassembleSpirv(words);
    const SpirvModule module(words);
    const bool interlock = !v.strip;
    EXPECT_EQ(DeclaresExtension(module, "SPV_EXT_fragment_shader_interlock"), interlock);
    const uint32_t sample_capability = spv::CapabilityFragmentShaderSampleInterlockEXT;
    const uint32_t pixel_capability = spv::CapabilityFragmentShaderPixelInterlockEXT;
    EXPECT_EQ(Declares(module, spv::OpCapability, 0, sample_capability),
              interlock && v.sample_interlock);
    EXPECT_EQ(Declares(module, spv::OpCapability, 0, pixel_capability),
              interlock && !v.sample_interlock);
    EXPECT_EQ(
        Declares(module, spv::OpExecutionMode, 1, spv::ExecutionModeSampleInterlockOrderedEXT),
        interlock && v.sample_interlock);
    EXPECT_EQ(Declares(module, spv::OpExecutionMode, 1, spv::ExecutionModePixelInterlockOrderedEXT),
              interlock && !v.sample_interlock);
    if (interlock) {
      EXPECT_EQ(CheckInterlockPairing(module), "") << test::DisassembleSpirv(words);
    } else {
      EXPECT_EQ(CountOpcode(module, spv::OpBeginInvocationInterlockEXT) +
                    CountOpcode(module, spv::OpEndInvocationInterlockEXT),
                0u);
    }
    // On the interlock path kills narrow the mask: nothing ends the invocation early.
    EXPECT_EQ(CountOpcode(module, spv::OpKill), 0u);
    // Below SPIR-V 1.3 the EDRAM is a buffer block in the uniform class.
    const uint32_t edram = module.IdNamed("qov_edram");
    ASSERT_NE(edram, 0u);
    EXPECT_EQ(module.StorageClassOf(edram), v.spirv_version < 0x10300
                                                ? uint32_t(spv::StorageClassUniform)
                                                : uint32_t(spv::StorageClassStorageBuffer));
    uint32_t set = 0, binding = 0;
    ASSERT_TRUE(module.Binding(edram, &set, &binding));
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(binding, 1u);
  }
}

// The checker itself on the pairing that the late path once had: a begin inside the branch on
// the mask and the end after it, so a pixel whose samples all failed ends without beginning.
TEST(SpirvFsiValidationTest, PairingCheckFindsABeginInsideABranch) {
  // %1: branch on a condition to %2 (begin) or %3; %3: end, return.
  const std::vector<uint32_t> header = {0x07230203, 0x00010000, 0, 100, 0};
  std::vector<uint32_t> words = header;
  auto emit = [&](uint32_t opcode, std::vector<uint32_t> operands) {
    words.push_back(uint32_t((operands.size() + 1) << 16) | opcode);
    words.insert(words.end(), operands.begin(), operands.end());
  };
  emit(spv::OpEntryPoint, {spv::ExecutionModelFragment, 10, 0x6E69616D, 0});
  emit(spv::OpFunction, {1, 10, 0, 2});
  emit(spv::OpLabel, {20});
  emit(spv::OpSelectionMerge, {22, 0});
  emit(spv::OpBranchConditional, {30, 21, 22});
  emit(spv::OpLabel, {21});
  emit(spv::OpBeginInvocationInterlockEXT, {});
  emit(spv::OpBranch, {22});
  emit(spv::OpLabel, {22});
  emit(spv::OpEndInvocationInterlockEXT, {});
  emit(spv::OpReturn, {});
  emit(spv::OpFunctionEnd, {});
  EXPECT_NE(CheckInterlockPairing(SpirvModule(words)), "");
}

}  // namespace
}  // namespace qov::graphics
