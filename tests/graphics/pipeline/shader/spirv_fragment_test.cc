// The fragment stage's modules: which inputs, outputs, capabilities and execution modes a pixel
// shader's key and the device's features give, which code the completion emits where that is the
// module's shape, and every variant passing the validator.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"

namespace qov::graphics {
namespace {

using test::SpirvInstruction;
using test::SpirvModule;
using tools::ucode_asm::Reg;
using Features = SpirvShaderTranslator::Features;
using PKey = PixelShaderModification;
using Mode = PKey::DepthStencilMode;

// Each module the tests below look at comes through here, so it has been through the validator
// too; a caller may drop the result and keep just that check. Failures are recorded without
// stopping, and the words are returned even then.
std::vector<uint32_t> TranslatePixel(const std::vector<uint32_t>& ucode, const Features& features,
                                     uint64_t key, bool native_2x = false) {
  auto shader = test::AnalyzedShader(Shader::Type::kPixel, ucode);
  SpirvShaderTranslator translator(features, native_2x);
  Shader::Translation* translation = shader->GetOrCreateTranslation(key);
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  const auto words = test::BytesToWords(translation->translated_binary());
  std::string messages;
  // The target environment follows the features' SPIR-V version, so a 1.0 module is held to the
  // rules of 1.0. The disassembly is streamed into the assertion and therefore produced only on
  // failure.
  EXPECT_TRUE(test::ValidateSpirv(
      words, test::TargetEnvironmentForSpirvVersion(features.spirv_version), true, &messages))
      << messages << test::DisassembleSpirv(words);
  return words;
}

// Operands are counted after the opcode word, so operand 0 of OpCapability is the capability
// itself.
bool HasCapability(const SpirvModule& module, uint32_t capability) {
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpCapability && instruction.operands[0] == capability) {
      return true;
    }
  }
  return false;
}

// Operand 0 is the entry point and operand 1 the mode. Literals after the mode, such as the float
// width of a denormal mode, are dropped, so a mode declared for several widths counts once.
std::set<uint32_t> ExecutionModes(const SpirvModule& module) {
  std::set<uint32_t> modes;
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpExecutionMode) {
      modes.insert(instruction.operands[1]);
    }
  }
  return modes;
}

// OpDecorate holds the target, the decoration and then its literal. UINT32_MAX stands for an id
// without a location, which no expected location in these tests equals.
uint32_t LocationOf(const SpirvModule& module, uint32_t id) {
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpDecorate && instruction.operands[0] == id &&
        instruction.operands[1] == spv::DecorationLocation) {
      return instruction.operands[2];
    }
  }
  return UINT32_MAX;
}

// The interface of a shader writing colour target 0 from interpolator 0 (and depth where asked),
// per key and feature set.
TEST(SpirvFragmentInterfaceTest, KeysAndFeaturesChooseTheInterface) {
  // The key, the sample rate shading feature and whether the program writes depth are the inputs
  // of a case; the remaining fields are what its module must show.
  struct Case {
    const char* what;
    PKey key;
    bool sample_rate_shading;
    bool writes_depth;
    // Compared as a whole set, so an unexpected builtin fails the case just as a missing one does.
    std::set<std::string> builtins;
    bool point_coordinates;
    bool sample_rate_capability;
    std::set<uint32_t> modes;  // besides OriginUpperLeft and the float controls
    size_t kills;              // OpKill: the alpha test and the empty coverage
  };
  // The program reads r0 alone (r2 too where it writes depth): one register.
  const PKey base =
      PKey().Set(PKey::kInterpolatorMask, 0b101).Set(PKey::kInterpolatorsCentroid, 0b100);
  // The parameters go to interpolator 0, which the program's single register can hold. The case
  // that moves them to interpolator 4 lies past it, and gl_FrontFacing must then disappear.
  const PKey param_gen =
      PKey(base).Set(PKey::kParamGenEnable, 1).Set(PKey::kParamGenInterpolator, 0);
  // Neighbouring cases differ in little, so their differences show the rules. Without sample rate
  // shading, "plain" loses gl_SampleMask and the empty coverage's kill, going from 2 kills to 1. A
  // shader writing depth overrides the early hint: EarlyFragmentTests gives way to DepthReplacing
  // and both kills return. Truncating the rasterized depth can't raise it, so DepthLess may be
  // declared; rounding can go up, and a depth from the shader can lie on either side, so those
  // cases have DepthReplacing alone.
  const Case cases[] = {
      {"plain", base, true, false, {"gl_FragCoord", "gl_SampleMask"}, false, true, {}, 2},
      {"no sample rate shading", base, false, false, {"gl_FragCoord"}, false, false, {}, 1},
      {"early hint",
       PKey(base).Set(PKey::kDepthStencilMode, uint32_t(Mode::kEarlyHint)),
       true,
       false,
       {},
       false,
       false,
       {spv::ExecutionModeEarlyFragmentTests},
       0},
      {"early hint writing depth",
       PKey(base).Set(PKey::kDepthStencilMode, uint32_t(Mode::kEarlyHint)),
       true,
       true,
       {"gl_FragCoord", "gl_SampleMask", "gl_FragDepth"},
       false,
       true,
       {spv::ExecutionModeDepthReplacing},
       2},
      {"parameters",
       param_gen,
       true,
       false,
       {"gl_FragCoord", "gl_FrontFacing", "gl_SampleMask"},
       false,
       true,
       {},
       2},
      {"point parameters",
       PKey(param_gen).Set(PKey::kParamGenPoint, 1),
       true,
       false,
       {"gl_FragCoord", "gl_SampleMask"},
       true,
       true,
       {},
       2},
      {"parameters past the registers",
       PKey(param_gen).Set(PKey::kParamGenInterpolator, 4),
       true,
       false,
       {"gl_FragCoord", "gl_SampleMask"},
       false,
       true,
       {},
       2},
      {"float24 per sample",
       PKey(base).Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Truncating)),
       false,
       false,
       {"gl_FragCoord", "gl_SampleID", "gl_FragDepth"},
       false,
       true,
       {spv::ExecutionModeDepthReplacing, spv::ExecutionModeDepthLess},
       1},
      {"float24 rounding at pixel rate",
       PKey(base)
           .Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Rounding))
           .Set(PKey::kDepthFloat24PixelRate, 1),
       false,
       false,
       {"gl_FragCoord", "gl_FragDepth"},
       false,
       false,
       {spv::ExecutionModeDepthReplacing},
       1},
      {"float24 with the shader's depth",
       PKey(base).Set(PKey::kDepthStencilMode, uint32_t(Mode::kFloat24Truncating)),
       false,
       true,
       {"gl_FragCoord", "gl_FragDepth"},
       false,
       false,
       {spv::ExecutionModeDepthReplacing},
       1},
  };
  // Only these names are looked up. No case expects gl_SampleMaskIn, so listing it checks that it
  // stays absent.
  const std::vector<std::string> all_builtins = {"gl_FragCoord",    "gl_FrontFacing",
                                                 "gl_SampleID",     "gl_SampleMask",
                                                 "gl_SampleMaskIn", "gl_FragDepth"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<tools::ucode_asm::AluInstr> body = {test::ExportOf(0, Reg(0))};
    // This export is what makes the program read r2; only the x component is written.
    if (c.writes_depth) {
      body.push_back(test::ExportOf(tools::ucode_asm::kExportDepth, Reg(2), 0b0001));
    }
    Features features(true);
    features.sample_rate_shading = c.sample_rate_shading;
    const SpirvModule module(TranslatePixel(test::PixelProgram(body), features, c.key.value));
    std::set<std::string> builtins;
    for (const std::string& name : all_builtins) {
      // IdNamed gives 0 for a name the module doesn't have, so the check depends on the translator
      // emitting debug names for its variables.
      if (module.IdNamed(name)) {
        builtins.insert(name);
      }
    }
    EXPECT_EQ(builtins, c.builtins);
    const uint32_t point = module.IdNamed("qov_in_point_coordinates");
    EXPECT_EQ(point != 0, c.point_coordinates);
    if (point) {
      // After the interpolators, without their centroid.
      EXPECT_EQ(LocationOf(module, point), 2u);
      EXPECT_EQ(module.Decorations(point), (std::vector<uint32_t>{spv::DecorationLocation}));
    }
    // The vectors compare in order, so Location has to be emitted before Centroid. Interpolator 2
    // is declared because the key's mask has it, even where the program never reads r2.
    EXPECT_EQ(module.Decorations(module.IdNamed("qov_in_interpolator_2")),
              (std::vector<uint32_t>{spv::DecorationLocation, spv::DecorationCentroid}));
    // Vulkan requires integer inputs of the fragment stage to be Flat, hence the extra decoration
    // beside BuiltIn.
    if (const uint32_t sample_id = module.IdNamed("gl_SampleID")) {
      EXPECT_EQ(module.Decorations(sample_id),
                (std::vector<uint32_t>{spv::DecorationFlat, spv::DecorationBuiltIn}));
    }
    EXPECT_EQ(HasCapability(module, spv::CapabilitySampleRateShading), c.sample_rate_capability);
    std::set<uint32_t> modes = ExecutionModes(module);
    for (uint32_t common :
         {spv::ExecutionModeOriginUpperLeft, spv::ExecutionModeDenormFlushToZero,
          spv::ExecutionModeSignedZeroInfNanPreserve, spv::ExecutionModeRoundingModeRTE}) {
      // Erasing returns 1 only if the mode was there, so this both checks the common modes and
      // strips them, leaving the set to be compared exactly with the case's own modes.
      EXPECT_EQ(modes.erase(common), 1u) << common;
    }
    EXPECT_EQ(modes, c.modes);
    EXPECT_EQ(module.Count(spv::OpKill), c.kills);
    // The same key on SPIR-V 1.0 without any optional feature validates too.
    TranslatePixel(test::PixelProgram(body), Features(false), c.key.value);
  }
}

// The kill instruction demotes where the device can; otherwise it marks the invocation, which the
// completion kills.
TEST(SpirvFragmentInterfaceTest, KillDemotesOrMarksTheInvocation) {
  const auto ucode = test::PixelProgram(
      {test::VectorAlu(25, 0, Reg(0), Reg(1), 0, false), test::ExportOf(1, Reg(0))});
  for (bool demote : {true, false}) {
    SCOPED_TRACE(demote);
    Features features(true);
    // Everything else stays enabled, so the differences checked below come from this feature
    // alone.
    features.demote_to_helper_invocation = demote;
    const SpirvModule module(TranslatePixel(ucode, features, 0));
    EXPECT_EQ(module.Count(spv::OpDemoteToHelperInvocationEXT), demote ? 1u : 0u);
    EXPECT_EQ(HasCapability(module, spv::CapabilityDemoteToHelperInvocationEXT), demote);
    // Colour target 1 alone: no alpha test, so the only kill is the marked one.
    EXPECT_EQ(module.Count(spv::OpKill), demote ? 0u : 1u);
    // The marking variable exists only in the fallback; with demotion there is nothing to carry to
    // the completion.
    EXPECT_EQ(module.IdNamed("qov_var_kill_pixel") != 0, !demote);
  }
}

// The host bits of two guest samples, read from the alpha-to-coverage switch's case of two
// samples: 1 and 0 on a native two-sample target, 0 and 3 when four host samples stand in.
TEST(SpirvFragmentInterfaceTest, TwoSampleCoverageBitsFollowTheNativeTarget) {
  const auto ucode = test::PixelProgram({test::ExportOf(0, Reg(0))});
  for (bool native : {true, false}) {
    SCOPED_TRACE(native);
    // Features(true) matters here: without sample rate shading the module has no sample mask
    // output for the coverage to go to.
    const SpirvModule module(TranslatePixel(ucode, Features(true), 0, native));
    const std::vector<SpirvInstruction>& instructions = module.instructions();
    // The switch with cases 1 and 2 (the program itself has no labels, so it is the only one).
    ASSERT_EQ(module.Count(spv::OpSwitch), 1u);
    auto op_switch =
        std::find_if(instructions.begin(), instructions.end(),
                     [](const SpirvInstruction& i) { return i.opcode == spv::OpSwitch; });
    // The operands are the selector, the default label and then a literal and a label per case: 2
    // + 2 x 2 = 6. Literals 1 and 2 sit at indices 2 and 4, their labels at 3 and 5.
    ASSERT_EQ(op_switch->operands.size(), 6u);
    ASSERT_EQ(op_switch->operands[2], 1u);
    ASSERT_EQ(op_switch->operands[4], 2u);
    // Gathers the host bits of one case by walking its block from the label to the closing branch,
    // in the order the code tests the guest samples.
    auto case_bits = [&](uint32_t label) {
      std::vector<uint32_t> bits;
      auto i =
          std::find_if(instructions.begin(), instructions.end(), [&](const SpirvInstruction& x) {
            return x.opcode == spv::OpLabel && x.operands[0] == label;
          });
      // Stepping past the label relies on it having been found, which holds in a valid module
      // because a switch must target existing labels.
      for (++i; i != instructions.end() && i->opcode != spv::OpBranch; ++i) {
        uint32_t value = 0;
        // OpSelect holds its type, result, condition, true value and false value, so operand 3 is
        // the bit set when the sample is covered. Selects whose true value isn't a constant are
        // passed over.
        if (i->opcode == spv::OpSelect && module.ConstantValue(i->operands[3], &value)) {
          bits.push_back(value);
        }
      }
      return bits;
    };
    EXPECT_EQ(case_bits(op_switch->operands[3]),
              native ? (std::vector<uint32_t>{0b10, 0b01}) : (std::vector<uint32_t>{0b1, 0b1000}));
    // Guest samples 0 to 3 become host bits 0, 2, 1 and 3: the middle two swap. The expectation
    // doesn't depend on native, since that setting changes the two-sample case alone.
    EXPECT_EQ(case_bits(op_switch->operands[5]), (std::vector<uint32_t>{0b1, 0b100, 0b10, 0b1000}));
  }
}

}  // namespace
}  // namespace qov::graphics
