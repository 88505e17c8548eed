// The SPIR-V translator's frame: features and keys, the resource interface read back from the
// modules, the structure of the control flow, and every corpus program under every stage, SPIR-V
// version and shared-memory form passing the validator.
#include "graphics/pipeline/shader/spirv_shader_translator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "tools/ucode_assembler/ucode_assembler.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics {
namespace {

using test::SpirvInstruction;
using test::SpirvModule;
using Features = SpirvShaderTranslator::Features;
using VKey = VertexShaderModification;
using PKey = PixelShaderModification;

// Features(all) fills in its own version and range (0x10500 and 0xFFFFFFFF, or 0x10000 and
// 0x8000000), so both must be assigned after construction; only the boolean flags still follow
// `all`.
Features FeaturesFor(uint32_t spirv_version, uint32_t max_storage_buffer_range, bool all = true) {
  Features features(all);
  features.spirv_version = spirv_version;
  features.max_storage_buffer_range = max_storage_buffer_range;
  return features;
}

// The translation belongs to the shader and is looked up by key, while the caller gets its own
// vector of words, which later translations leave alone. With `valid` given, the caller judges the
// result; without it, an invalid translation is recorded as a test failure and the words are still
// returned.
std::vector<uint32_t> Translate(SpirvShaderTranslator& translator, Shader& shader, uint64_t key,
                                bool* valid = nullptr) {
  Shader::Translation* translation = shader.GetOrCreateTranslation(key);
  const bool is_valid = translator.TranslateAnalyzedShader(*translation);
  if (valid) {
    *valid = is_valid;
  } else {
    EXPECT_TRUE(is_valid);
  }
  return test::BytesToWords(translation->translated_binary());
}

// Validation with the module's own environment and every later one.
void ExpectValid(const std::vector<uint32_t>& words, uint32_t spirv_version) {
  // The loop tests each row on its own against the module's version. A 0x10400 module, for
  // example, skips the first two rows and is validated twice, for SPIR-V 1.4 on Vulkan 1.1 and for
  // Vulkan 1.2. A newer SPIR-V version needs a row here, since a version above 0x10500 matches
  // none.
  static const std::pair<uint32_t, spv_target_env> kEnvironments[] = {
      {0x10000, SPV_ENV_VULKAN_1_0},
      {0x10300, SPV_ENV_VULKAN_1_1},
      {0x10400, SPV_ENV_VULKAN_1_1_SPIRV_1_4},
      {0x10500, SPV_ENV_VULKAN_1_2}};
  for (const auto& [version, environment] : kEnvironments) {
    // An environment accepts modules up to its own SPIR-V version, so the earlier rows would
    // reject the module for its header alone.
    if (version < spirv_version) {
      continue;
    }
    std::string messages;
    // The third argument allows the scalar block layout. Without it the system constant block
    // fails validation, as SystemConstantsNeedTheScalarBlockLayout shows.
    EXPECT_TRUE(test::ValidateSpirv(words, environment, true, &messages))
        << "environment " << environment << ": " << messages << test::DisassembleSpirv(words);
  }
}

// --- Features and keys ---

TEST(SpirvTranslatorFeaturesTest, SpirvVersionFollowsTheApiVersionAndTheExtension) {
  struct Case {
    uint32_t api_version;
    bool khr_spirv_1_4;
    uint32_t expected;
  };
  // The extension raises 1.0 and 1.1 to SPIR-V 1.4 and leaves 1.2 and later at 1.5. The two values
  // with `| 5` and `| 250` set the patch number in the low bits of a Vulkan version, so a
  // comparison for equality with the plain 1.1 or 1.3 constant would miss them.
  for (const Case& c :
       {Case{VK_API_VERSION_1_0, false, 0x10000}, Case{VK_API_VERSION_1_0, true, 0x10400},
        Case{VK_API_VERSION_1_1, false, 0x10300}, Case{VK_API_VERSION_1_1 | 5, true, 0x10400},
        Case{VK_API_VERSION_1_2, false, 0x10500}, Case{VK_API_VERSION_1_3 | 250, true, 0x10500}}) {
    EXPECT_EQ(SpirvShaderTranslator::SpirvVersionFor(c.api_version, c.khr_spirv_1_4), c.expected)
        << std::hex << c.api_version << " " << c.khr_spirv_1_4;
  }
}

TEST(SpirvTranslatorFeaturesTest, OneFlagSetsEveryFeature) {
  const Features all(true), none(false);
  EXPECT_EQ(all.spirv_version, 0x10500u);
  EXPECT_EQ(all.max_storage_buffer_range, 0xFFFFFFFFu);
  EXPECT_EQ(none.spirv_version, 0x10000u);
  // 0x8000000 is 128 MiB, the smallest maxStorageBufferRange that Vulkan lets a device report, so
  // the featureless set assumes no more than any device gives.
  EXPECT_EQ(none.max_storage_buffer_range, 0x8000000u);
  // Pointers to members let one loop read the same flag from both objects. A flag added to
  // Features is covered only once it is listed here.
  const bool Features::*flags[] = {&Features::full_draw_index_uint32,
                                   &Features::vertex_pipeline_stores_and_atomics,
                                   &Features::fragment_stores_and_atomics,
                                   &Features::clip_distance,
                                   &Features::cull_distance,
                                   &Features::image_view_format_swizzle,
                                   &Features::signed_zero_inf_nan_preserve_float32,
                                   &Features::denorm_flush_to_zero_float32,
                                   &Features::rounding_mode_rte_float32,
                                   &Features::fragment_shader_sample_interlock,
                                   &Features::demote_to_helper_invocation,
                                   &Features::sample_rate_shading};
  for (auto flag : flags) {
    EXPECT_TRUE(all.*flag);
    EXPECT_FALSE(none.*flag);
  }
}

// The bindings together span 0x20000000 bytes: 4 * 0x8000000, 2 * 0x10000000 or 1 * 0x20000000.
TEST(SpirvTranslatorFeaturesTest, SharedMemoryBindingsFollowTheStorageBufferRange) {
  EXPECT_EQ(
      SpirvShaderTranslator(FeaturesFor(0x10000, 0x8000000)).GetSharedMemoryStorageBufferCount(),
      4u);
  // One byte short of 0x10000000 still gives four bindings. Three such ranges would already cover
  // 0x20000000 bytes, so the count goes through powers of two and is not a plain rounded-up
  // quotient.
  EXPECT_EQ(
      SpirvShaderTranslator(FeaturesFor(0x10000, 0xFFFFFFF)).GetSharedMemoryStorageBufferCount(),
      4u);
  EXPECT_EQ(
      SpirvShaderTranslator(FeaturesFor(0x10000, 0x10000000)).GetSharedMemoryStorageBufferCount(),
      2u);
  EXPECT_EQ(
      SpirvShaderTranslator(FeaturesFor(0x10000, 0x20000000)).GetSharedMemoryStorageBufferCount(),
      1u);
}

TEST(SpirvTranslatorFeaturesTest, ScalesOfZeroAreStoredAsOne) {
  // The last two arguments are the x and y scales. Only the 0 is replaced; the 3 comes back
  // unchanged, so the two axes are handled apart from each other.
  SpirvShaderTranslator translator(Features(false), false, false, false, 0, 3);
  EXPECT_EQ(translator.draw_resolution_scale_x(), 1u);
  EXPECT_EQ(translator.draw_resolution_scale_y(), 3u);
}

TEST(SpirvTranslatorKeysTest, DefaultKeysPlaceTheCountAndTheType) {
  SpirvShaderTranslator translator{Features(false)};
  // Both arguments are wider than their fields. 0x1FF keeps its low 8 bits, 0xFF, at bit 17, and
  // 0x18 keeps its low 4 bits, 8, at bit 32; an unmasked value would spill into the neighbouring
  // fields.
  EXPECT_EQ(translator.GetDefaultVertexShaderModification(0x1FF, 0x18),
            (uint64_t{0xFF} << 17) | (uint64_t{8} << 32));
  // The pixel key holds the same 8-bit count at bit 32 instead of bit 17, so a key means nothing
  // without the shader type it was made for.
  EXPECT_EQ(translator.GetDefaultPixelShaderModification(0x1FF), uint64_t{0xFF} << 32);
  const VKey vertex(translator.GetDefaultVertexShaderModification(255, 8));
  EXPECT_EQ(vertex.indexable_register_count(), 255u);
  EXPECT_EQ(vertex.host_vertex_shader_type(), HostVertexShaderType::MemExportCompute);
  // The OR of the three fields is 0 only when each of them is 0, so one comparison shows that the
  // default key sets nothing besides the count and the type.
  EXPECT_EQ(
      vertex.interpolator_mask() | vertex.user_clip_plane_count() | vertex.tessellation_mode(), 0u);
  const PKey pixel = PKey(translator.GetDefaultPixelShaderModification(0))
                         .Set(PKey::kDepthStencilMode, 3)
                         .Set(PKey::kDepthFloat24PixelRate, 1);
  // Mode 3 at bit 46 sets bits 46 and 47, and the pixel rate flag is bit 49. The default key for a
  // count of 0 contributes no bits.
  EXPECT_EQ(pixel.value, (uint64_t{1} << 46) | (uint64_t{1} << 47) | (uint64_t{1} << 49));
  // Fields keep to their bits.
  EXPECT_EQ(VKey().Set(VKey::kUserClipPlaneCount, 0xF).value, uint64_t{7} << 25);
  // This field is four bits wide, so 0xF is kept whole, while the three-bit plane count above cuts
  // the same 0xF down to 7.
  EXPECT_EQ(PKey().Set(PKey::kParamGenInterpolator, 0xF).value, uint64_t{0xF} << 41);
}

// Records the register count that the base translator sizes the registers with, and the count
// the key holds.
class CountingTranslator : public SpirvShaderTranslator {
 public:
  using SpirvShaderTranslator::SpirvShaderTranslator;
  // Both values describe the latest translation only: each run overwrites them, so a test has to
  // read them before it translates again.
  uint32_t key_count = 0, registers = 0;

 protected:
  // The values are read before the base class starts the module, when the register count is
  // already settled. The base call has to stay, because it does the translator's own start work
  // that the rest of the translation builds on.
  void StartTranslation() override {
    key_count = GetModificationRegisterCount();
    registers = register_count();
    SpirvShaderTranslator::StartTranslation();
  }
};

TEST(SpirvTranslatorKeysTest, RegisterCountComesFromTheKeyOfTheShadersType) {
  // bits 17-24 all set and 8 in bits 32-35; the same bits seen by a pixel shader are bits 32-39.
  const uint64_t key = (uint64_t{0xFF} << 17) | (uint64_t{8} << 32);
  // A move from a register addressed relative to aL.
  tools::ucode_asm::Assembler a;
  // The relative flag is set on the first source before it is copied to the second, so both
  // operands use dynamic addressing. That is what makes the analysis report
  // uses_register_dynamic_addressing, without which the key's count would not be applied.
  tools::ucode_asm::AluInstr move;
  move.vector_dest = 1;
  move.vector_mask = 0xF;
  move.src[0] = tools::ucode_asm::Reg(2);
  move.src[0].relative = true;
  move.src[1] = move.src[0];
  a.Exec(true).Alu(move);
  std::string error;
  const std::vector<uint32_t> words = a.Words(&error);
  ASSERT_FALSE(words.empty()) << error;
  CountingTranslator translator{Features(true)};
  auto vertex = test::AnalyzedShader(Shader::Type::kVertex, words);
  ASSERT_TRUE(vertex->uses_register_dynamic_addressing());
  // As a vertex key this value holds a count of 255 and host type 8, MemExportCompute, so the
  // module being validated here is a compute one.
  ExpectValid(Translate(translator, *vertex, key), 0x10500);
  EXPECT_EQ(translator.key_count, 255u);
  EXPECT_EQ(translator.registers, 255u);
  auto pixel = test::AnalyzedShader(Shader::Type::kPixel, words);
  Translate(translator, *pixel, key);
  // The same key read with the pixel layout gives 8, from bits 32 to 39. A translator that used
  // the vertex layout for both types would report 255 here.
  EXPECT_EQ(translator.key_count, 8u);
  // The key's count can only raise the register count: the registers that the program names
  // directly must still fit when the key asks for fewer.
  EXPECT_EQ(translator.registers, std::max(8u, pixel->register_static_address_bound()));
  // Without dynamic addressing the key's count does not raise the bound.
  auto plain = test::AnalyzedShader(Shader::Type::kPixel, test::CorpusProgramNamed("jumps").words);
  ASSERT_FALSE(plain->uses_register_dynamic_addressing());
  // The key asks for 200 registers, but this program addresses registers only statically, so the
  // analysed bound is used and the 200 has no effect.
  Translate(translator, *plain, uint64_t{200} << 32);
  EXPECT_EQ(translator.registers, plain->register_static_address_bound());
}

// --- Every corpus program, stage, version and shared-memory form ---

std::vector<uint64_t> VertexKeys() {
  // The eleven host types take indices 0 to 10 and the combined keys follow from 11.
  // EqualKeysGiveEqualBytesFromFreshTranslators picks VertexKeys()[11], so new keys belong at the
  // end.
  std::vector<uint64_t> keys;
  for (uint32_t type = 0; type <= 10; ++type) {
    keys.push_back(VKey().Set(VKey::kHostVertexShaderType, type).value);
  }
  // The interpolator mask has gaps (registers 0, 2 and 15), so the output locations differ from
  // the register numbers. Six clip planes together with the vertex kill distance use both kinds of
  // distance in one module.
  keys.push_back(VKey()
                     .Set(VKey::kInterpolatorMask, 0b1000'0000'0000'0101)
                     .Set(VKey::kOutputPointParameters, 1)
                     .Set(VKey::kIndexableRegisterCount, 4)
                     .Set(VKey::kUserClipPlaneCount, 6)
                     .Set(VKey::kVertexKillAnd, 1)
                     .value);
  // Here the user planes are written as cull distances instead of clip distances, combined with
  // the point parameters and host type 9.
  keys.push_back(VKey()
                     .Set(VKey::kInterpolatorMask, 1)
                     .Set(VKey::kOutputPointParameters, 1)
                     .Set(VKey::kUserClipPlaneCount, 2)
                     .Set(VKey::kUserClipPlaneCull, 1)
                     .Set(VKey::kHostVertexShaderType, 9)
                     .value);
  // This key combines a tessellation mode with a register count for dynamic addressing. In the
  // plain type keys above both fields stay 0.
  keys.push_back(VKey()
                     .Set(VKey::kIndexableRegisterCount, 2)
                     .Set(VKey::kHostVertexShaderType, 5)
                     .Set(VKey::kTessellationMode, 2)
                     .value);
  return keys;
}

std::vector<uint64_t> PixelKeys() {
  // Four modes times two rates fill indices 0 to 7, including pairs where the rate flag is set for
  // a mode other than float24. PixelKeys()[8], used by the test of equal bytes, is the first
  // combined key, so the order matters here as well.
  std::vector<uint64_t> keys;
  for (uint32_t mode = 0; mode < 4; ++mode) {
    for (uint32_t pixel_rate = 0; pixel_rate < 2; ++pixel_rate) {
      keys.push_back(PKey()
                         .Set(PKey::kDepthStencilMode, mode)
                         .Set(PKey::kDepthFloat24PixelRate, pixel_rate)
                         .value);
    }
  }
  // The centroid bit 3 is one of the enabled interpolators 1 and 3, and the generated parameters
  // go to register 2, which no interpolator writes.
  keys.push_back(PKey()
                     .Set(PKey::kInterpolatorMask, 0b1010)
                     .Set(PKey::kInterpolatorsCentroid, 0b1000)
                     .Set(PKey::kIndexableRegisterCount, 6)
                     .Set(PKey::kParamGenEnable, 1)
                     .Set(PKey::kParamGenInterpolator, 2)
                     .value);
  // With all sixteen interpolators on and the parameter register left at 0, the generated
  // parameters and interpolator 0 share a register, unlike in the key before.
  keys.push_back(PKey()
                     .Set(PKey::kInterpolatorMask, 0xFFFF)
                     .Set(PKey::kParamGenEnable, 1)
                     .Set(PKey::kParamGenPoint, 1)
                     .Set(PKey::kDepthStencilMode, 1)
                     .value);
  return keys;
}

// One SPIR-V version a case: the whole corpus under every stage, key and feature set takes minutes
// under the sanitizers, and the versions are independent.
class SpirvTranslatorCorpusVersionTest : public ::testing::TestWithParam<uint32_t> {};

// Every program gets 3 variants times 14 vertex and 10 pixel keys, which makes 72 translations for
// each SPIR-V version, each validated in the module's environment and the later ones.
TEST_P(SpirvTranslatorCorpusVersionTest, EveryProgramPassesValidationUnderEveryStage) {
  struct Variant {
    Features features;
    bool fsi;
  };
  const uint32_t version = GetParam();
  // The ranges give four, two and one shared-memory bindings. The first variant also turns every
  // optional feature off, so the fallback paths are translated too. The third asks for `fsi` from
  // SPIR-V 1.3 on, so the 0x10000 case runs without it.
  const std::vector<Variant> variants = {
      {FeaturesFor(version, 0x8000000, false), false},
      {FeaturesFor(version, 0x10000000), false},
      {FeaturesFor(version, 0x20000000), version >= 0x10300},
  };
  // The names must match the corpus exactly. The check below works both ways: a listed program
  // that translates as valid fails the test just as an unlisted one that does not.
  const std::set<std::string> kHoldsUndefinedOpcodes = {"alu_vector_ops", "alu_scalar_ops"};
  for (const test::CorpusProgram& program : test::UcodeCorpus()) {
    SCOPED_TRACE(program.name);
    for (Shader::Type type : {Shader::Type::kVertex, Shader::Type::kPixel}) {
      auto shader = test::AnalyzedShader(type, program.words);
      for (const Variant& variant : variants) {
        // `fsi` is passed for pixel shaders only. The scales 2 and 3 differ, so an exchange of x
        // and y changes the module. One translator serves all keys of a variant, so state left
        // over from one translation would show up in the next.
        SpirvShaderTranslator translator(variant.features, false, false,
                                         variant.fsi && type == Shader::Type::kPixel, 2, 3);
        for (uint64_t key : type == Shader::Type::kVertex ? VertexKeys() : PixelKeys()) {
          SCOPED_TRACE(::testing::Message()
                       << "type " << int(type) << " version " << std::hex
                       << variant.features.spirv_version << " range "
                       << variant.features.max_storage_buffer_range << " key " << key);
          // The two opcode tables' programs hold the undefined opcodes, which make the
          // translation invalid; its module must still pass the validator.
          bool valid = false;
          const std::vector<uint32_t> words = Translate(translator, *shader, key, &valid);
          EXPECT_EQ(valid, !kHoldsUndefinedOpcodes.count(program.name));
          ExpectValid(words, variant.features.spirv_version);
          // One fault tends to break many keys, and each validation failure prints a whole
          // disassembly, so the case ends at the first failing key. The scoped traces name the
          // program, type, version, range and key.
          if (HasFailure()) {
            return;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SpirvTranslatorCorpusVersionTest,
                         ::testing::Values(0x10000u, 0x10300u, 0x10400u, 0x10500u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // The minor version is the second lowest byte: 0x10400 >> 8 is 0x104,
                           // and masked with 0xFF it is 4, giving "Spirv1_4". GoogleTest allows no
                           // dot in a parameter name, hence the underscore.
                           return "Spirv1_" + std::to_string((info.param >> 8) & 0xFF);
                         });

TEST(SpirvTranslatorCorpusTest, EqualKeysGiveEqualBytesFromFreshTranslators) {
  for (const char* name : {"nested_loops", "cond_jumps_with_execs", "exec_alu"}) {
    const auto& program = test::CorpusProgramNamed(name);
    auto shader = test::AnalyzedShader(program);
    // The key must come from the list of the program's own type, since the two layouts give the
    // same bits different meanings. Both indices point at the first combined key of their list.
    const uint64_t key = program.type == Shader::Type::kVertex ? VertexKeys()[11] : PixelKeys()[8];
    SpirvShaderTranslator first{Features(true)}, second{Features(true)};
    const auto words = Translate(first, *shader, key);
    EXPECT_EQ(Translate(second, *shader, key), words) << name;
    // A translator reused after another translation gives the same bytes too.
    Translate(first, *shader, 0);
    // The translation with key 0 in between leaves the translator with the state of a different
    // module. Ids, cached types or constants surviving from it would change these bytes.
    EXPECT_EQ(Translate(first, *shader, key), words) << name;
  }
}

// --- Resource interface ---

std::vector<uint32_t> TranslateProgram(const char* name, const Features& features,
                                       uint64_t key = 0) {
  // The shader takes the type recorded with the corpus program, so `key` must be laid out for that
  // type: a vertex key for "exec_alu", a pixel key for "jumps".
  const auto& program = test::CorpusProgramNamed(name);
  auto shader = test::AnalyzedShader(program);
  SpirvShaderTranslator translator(features);
  return Translate(translator, *shader, key);
}

TEST(SpirvTranslatorInterfaceTest, SystemConstantOffsetsEqualTheHostRecord) {
  const SpirvModule module(TranslateProgram("exec_alu", Features(true)));
  const uint32_t variable = module.IdNamed("qov_uniform_system_constants");
  ASSERT_NE(variable, 0u);
  const uint32_t type = module.BlockTypeOfVariable(variable);
  EXPECT_EQ(type, module.IdNamed("QovSystemConstants"));
  using S = QovSystemConstants;
  // The comparison covers the order and the number of members as well as the offsets. A field
  // added to QovSystemConstants therefore has to be added to the shader's block and to this list
  // at the same position, or the shader would read the host's data from the wrong place.
  const std::vector<uint32_t> expected = {offsetof(S, flags),
                                          offsetof(S, vertex_index_load_address),
                                          offsetof(S, vertex_index_endian),
                                          offsetof(S, line_loop_closing_index),
                                          offsetof(S, vertex_base_index),
                                          offsetof(S, vertex_index_reset),
                                          offsetof(S, compute_memexport_vertex_count),
                                          offsetof(S, user_clip_planes),
                                          offsetof(S, vertex_index_min),
                                          offsetof(S, vertex_index_max),
                                          offsetof(S, ndc_scale),
                                          offsetof(S, point_vertex_diameter_min),
                                          offsetof(S, ndc_offset),
                                          offsetof(S, point_vertex_diameter_max),
                                          offsetof(S, point_constant_diameter),
                                          offsetof(S, point_screen_diameter_to_ndc_radius),
                                          offsetof(S, textures_resolution_scaled),
                                          offsetof(S, texture_swizzled_signs),
                                          offsetof(S, texture_swizzles),
                                          offsetof(S, alpha_test_reference),
                                          offsetof(S, alpha_to_mask),
                                          offsetof(S, edram_32bpp_tile_pitch_dwords_scaled),
                                          offsetof(S, edram_depth_base_dwords_scaled),
                                          offsetof(S, color_exp_bias),
                                          offsetof(S, edram_poly_offset_front_scale),
                                          offsetof(S, edram_poly_offset_back_scale),
                                          offsetof(S, edram_poly_offset_front_offset),
                                          offsetof(S, edram_poly_offset_back_offset),
                                          offsetof(S, edram_stencil_front),
                                          offsetof(S, edram_stencil_back),
                                          offsetof(S, edram_rt_base_dwords_scaled),
                                          offsetof(S, edram_rt_format_flags),
                                          offsetof(S, edram_rt_blend_factors_ops),
                                          offsetof(S, edram_rt_keep_mask),
                                          offsetof(S, edram_rt_clamp),
                                          offsetof(S, edram_blend_constant)};
  EXPECT_EQ(module.MemberOffsets(type), expected);
  uint32_t set = 0, binding = 0;
  ASSERT_TRUE(module.Binding(variable, &set, &binding));
  EXPECT_EQ(set, 1u);
  EXPECT_EQ(binding, 0u);
  // The other constant blocks and their bindings.
  const std::map<std::string, std::pair<uint32_t, uint32_t>> expected_bindings = {
      {"qov_uniform_float_constants", {1, 1}},
      {"qov_uniform_bool_loop_constants", {1, 3}},
      {"qov_uniform_fetch_constants", {1, 4}},
      {"qov_shared_memory", {0, 0}}};
  for (const auto& [name, set_binding] : expected_bindings) {
    // The assertion keeps a missing decoration from going unnoticed: `set` and `binding` are
    // reused on every pass and could otherwise still hold the values of the variable before.
    ASSERT_TRUE(module.Binding(module.IdNamed(name), &set, &binding)) << name;
    EXPECT_EQ(std::make_pair(set, binding), set_binding) << name;
  }
  // The second member starts right after 32 bytes, which is room for 256 boolean bits.
  EXPECT_EQ(module.MemberOffsets(module.IdNamed("QovBoolLoopConstants")),
            (std::vector<uint32_t>{0, 32}));
}

// The member offsets cannot be met by the standard uniform layouts; the validator accepts the
// module only under the scalar block layout rule, which the harness and the device require.
TEST(SpirvTranslatorInterfaceTest, SystemConstantsNeedTheScalarBlockLayout) {
  for (uint32_t version : {0x10000u, 0x10500u}) {
    const auto words = TranslateProgram("exec_alu", FeaturesFor(version, 0x8000000));
    const spv_target_env environment = test::TargetEnvironmentForSpirvVersion(version);
    std::string messages;
    EXPECT_FALSE(test::ValidateSpirv(words, environment, false, &messages));
    // Looking for the block's name in the message ties the rejection to this block. Any other
    // validation error would also make the call above return false.
    EXPECT_NE(messages.find("QovSystemConstants"), std::string::npos) << messages;
    // Only the layout flag differs from the rejected call, so the layout rule alone decides
    // between the two results.
    EXPECT_TRUE(test::ValidateSpirv(words, environment, true, &messages)) << messages;
  }
}

TEST(SpirvTranslatorInterfaceTest, SharedMemoryFormFollowsTheVersionAndTheRange) {
  struct Case {
    uint32_t version, range;
    uint32_t storage_class;     // 2 Uniform, 12 StorageBuffer
    uint32_t block_decoration;  // 2 Block, 3 BufferBlock
    uint32_t array_size;        // 0: not an array
  };
  // SPIR-V 1.0 has no StorageBuffer class in its core, so that module uses the older form, Uniform
  // with BufferBlock. Later versions use StorageBuffer with Block. The last row shows that a range
  // beyond the whole memory still gives a single block and no array.
  for (const Case& c : {Case{0x10000, 0x8000000, 2, 3, 4}, Case{0x10300, 0x10000000, 12, 2, 2},
                        Case{0x10500, 0x20000000, 12, 2, 0}, Case{0x10400, 0xFFFFFFFF, 12, 2, 0}}) {
    SCOPED_TRACE(c.version);
    const SpirvModule module(TranslateProgram("exec_alu", FeaturesFor(c.version, c.range)));
    const uint32_t variable = module.IdNamed("qov_shared_memory");
    EXPECT_EQ(module.StorageClassOf(variable), c.storage_class);
    const uint32_t block = module.BlockTypeOfVariable(variable);
    EXPECT_EQ(module.Decorations(block), (std::vector<uint32_t>{c.block_decoration}));
    // The operands include result ids, in the order of the SPIR-V words. A variable's operand 0 is
    // its pointer type, and a pointer type's operand 2 is the type it points to, after the result
    // id and the storage class.
    const SpirvInstruction* pointer = module.Definition(module.Definition(variable)->operands[0]);
    const SpirvInstruction* pointee = module.Definition(pointer->operands[2]);
    if (c.array_size) {
      ASSERT_EQ(pointee->opcode, 28u);  // OpTypeArray
      uint32_t size = 0;
      // OpTypeArray gives its length as the id of a constant, so the number has to be looked up;
      // the operand itself is only an id.
      EXPECT_TRUE(module.ConstantValue(pointee->operands[2], &size));
      EXPECT_EQ(size, c.array_size);
    } else {
      EXPECT_EQ(pointee->opcode, 30u);  // the block itself
    }
    // Block variables are listed on the entry point from SPIR-V 1.4.
    bool listed = false;
    for (const SpirvInstruction& instruction : module.instructions()) {
      if (instruction.opcode == 15) {  // OpEntryPoint
        for (uint32_t operand : instruction.operands) {
          listed |= operand == variable;
        }
      }
    }
    // The equality tests both directions. Before 1.4 an entry point may list only Input and Output
    // variables, so listing the block there would be as wrong as leaving it out later.
    EXPECT_EQ(listed, c.version >= 0x10400);
  }
}

TEST(SpirvTranslatorInterfaceTest, EmptyPixelShaderDeclaresOnlyTheSystemConstants) {
  SpirvShaderTranslator translator{Features(true)};
  for (uint32_t mode = 0; mode < 8; ++mode) {
    for (bool pixel_rate : {false, true}) {
      SCOPED_TRACE(::testing::Message() << mode << " " << pixel_rate);
      const auto words = test::BytesToWords(translator.TranslateEmptyPixelShader(mode, pixel_rate));
      ExpectValid(words, 0x10500);
      const SpirvModule module(words);
      std::set<std::string> blocks;
      for (const std::string& name : module.Names()) {
        // rfind with position 0 matches only at the start of the name, so this is a prefix test.
        // The prefixes cover block types, private variables, uniforms, inputs and the shared
        // memory, so a leftover of any of these would widen the set.
        if (name.rfind("Qov", 0) == 0 || name.rfind("qov_var_", 0) == 0 ||
            name.rfind("qov_uniform_", 0) == 0 || name.rfind("qov_in_", 0) == 0 ||
            name.rfind("qov_shared", 0) == 0) {
          blocks.insert(name);
        }
      }
      EXPECT_EQ(blocks,
                (std::set<std::string>{"QovSystemConstants", "qov_uniform_system_constants"}));
      // The empty shader has no guest control flow and is built without the main loop, which even
      // a program without labels gets in a full translation.
      EXPECT_EQ(module.Count(spv::OpLoopMerge), 0u);
      // The float24 modes write depth; DepthLess only when truncating per sample.
      const bool float24 = mode == 2 || mode == 3;
      // IdNamed gives 0 for a name the module does not hold, and 0 is never a valid SPIR-V id, so
      // the comparison tells whether the depth output is declared.
      EXPECT_EQ(module.IdNamed("gl_FragDepth") != 0, float24);
      size_t depth_less = 0;
      for (const SpirvInstruction& instruction : module.instructions()) {
        depth_less += instruction.opcode == spv::OpExecutionMode &&
                      instruction.operands[1] == spv::ExecutionModeDepthLess;
      }
      // DepthLess promises that the written depth is not greater than the rasterized one.
      // Truncation keeps that promise. Mode 3 writes depth without declaring it, and so does mode
      // 2 at pixel rate.
      EXPECT_EQ(depth_less, size_t(mode == 2 && !pixel_rate));
    }
  }
}

TEST(SpirvTranslatorInterfaceTest, FloatControlsAreDeclaredOnEveryVersionTheExtensionBelow14) {
  for (uint32_t version : {0x10000u, 0x10300u, 0x10400u, 0x10500u}) {
    SCOPED_TRACE(version);
    Features features = FeaturesFor(version, 0x8000000);
    // With this flag off and the other two float controls on, exactly two execution modes are
    // expected. A vertex module declares no others here, so the whole list can be compared, order
    // included.
    features.signed_zero_inf_nan_preserve_float32 = false;
    const SpirvModule module(TranslateProgram("exec_alu", features));
    bool extension = false;
    std::vector<uint32_t> modes;
    for (const SpirvInstruction& instruction : module.instructions()) {
      if (instruction.opcode == spv::OpExtension) {
        extension |= test::SpirvString(instruction, 0) == "SPV_KHR_float_controls";
      } else if (instruction.opcode == spv::OpExecutionMode) {
        modes.push_back(instruction.operands[1]);
        if (instruction.operands.size() > 2) {
          // Operand 0 is the entry point and operand 1 the mode; operand 2, where present, is the
          // float width the mode applies to, which must be 32.
          EXPECT_EQ(instruction.operands[2], 32u);
        }
      }
    }
    // Float controls became part of core SPIR-V in 1.4, so the extension is named only for 1.0 and
    // 1.3.
    EXPECT_EQ(extension, version < 0x10400);
    EXPECT_EQ(modes, (std::vector<uint32_t>{spv::ExecutionModeDenormFlushToZero,
                                            spv::ExecutionModeRoundingModeRTE}));
  }
}

TEST(SpirvTranslatorInterfaceTest, InterpolatorsTakeConsecutiveLocationsAndTheirCentroid) {
  const uint64_t pixel_key =
      PKey().Set(PKey::kInterpolatorMask, 0b1010).Set(PKey::kInterpolatorsCentroid, 0b1000).value;
  const SpirvModule pixel(TranslateProgram("jumps", Features(true), pixel_key));
  const uint32_t in_1 = pixel.IdNamed("qov_in_interpolator_1");
  const uint32_t in_3 = pixel.IdNamed("qov_in_interpolator_3");
  ASSERT_NE(in_1, 0u);
  ASSERT_NE(in_3, 0u);
  EXPECT_EQ(pixel.IdNamed("qov_in_interpolator_0"), 0u);
  EXPECT_EQ(pixel.Decorations(in_1), (std::vector<uint32_t>{spv::DecorationLocation}));
  EXPECT_EQ(pixel.Decorations(in_3),
            (std::vector<uint32_t>{spv::DecorationLocation, spv::DecorationCentroid}));
  // The lambda reads the decoration's value, which Decorations() does not return. The result
  // 0xFFFFFFFF for an id without a location equals none of the expected ones, so a missing
  // decoration fails the comparison.
  auto location = [](const SpirvModule& module, uint32_t id) {
    for (const SpirvInstruction& instruction : module.instructions()) {
      if (instruction.opcode == spv::OpDecorate && instruction.operands[0] == id &&
          instruction.operands[1] == spv::DecorationLocation) {
        return instruction.operands[2];
      }
    }
    return 0xFFFFFFFFu;
  };
  // Mask 0b1010 enables interpolators 1 and 3, which get locations 0 and 1: a location is the
  // number of enabled interpolators below it. Vertex and pixel shaders must count alike for the
  // same mask, or the stages would exchange values.
  EXPECT_EQ(location(pixel, in_1), 0u);
  EXPECT_EQ(location(pixel, in_3), 1u);
  // The vertex side: the same locations, the point size after them, and the distances.
  const uint64_t vertex_key = VKey()
                                  .Set(VKey::kInterpolatorMask, 0b1010)
                                  .Set(VKey::kOutputPointParameters, 1)
                                  .Set(VKey::kUserClipPlaneCount, 3)
                                  .Set(VKey::kVertexKillAnd, 1)
                                  .value;
  const SpirvModule vertex(TranslateProgram("exec_alu", Features(true), vertex_key));
  EXPECT_EQ(location(vertex, vertex.IdNamed("qov_out_interpolator_3")), 1u);
  // Two interpolators take locations 0 and 1, so the point size gets 2. Its location moves with
  // the number of mask bits.
  EXPECT_EQ(location(vertex, vertex.IdNamed("qov_out_point_size")), 2u);
  const uint32_t per_vertex = vertex.IdNamed("gl_PerVertex");
  ASSERT_NE(per_vertex, 0u);
  const SpirvInstruction* block = vertex.Definition(per_vertex);
  ASSERT_EQ(block->operands.size(), 4u);  // the result, the position, 3 clip and 1 cull distance
  size_t capabilities = 0;
  for (const SpirvInstruction& instruction : vertex.instructions()) {
    capabilities += instruction.opcode == spv::OpCapability &&
                    (instruction.operands[0] == spv::CapabilityClipDistance ||
                     instruction.operands[0] == spv::CapabilityCullDistance);
  }
  // Each distance array needs its own capability, and each is declared once: clip distances for
  // the three user planes, the cull distance for the vertex kill.
  EXPECT_EQ(capabilities, 2u);
}

// --- Control flow structure ---

size_t CountOpcode(const std::vector<uint32_t>& words, spv::Op op) {
  return SpirvModule(words).Count(op);
}

// The OpPhi instructions of int type: the program counters (a vertex shader's index byte swaps
// merge uint values).
size_t CountIntPhis(const SpirvModule& module) {
  // If the module declares no signed 32-bit int, this stays 0, which is no valid type id, so no
  // phi matches and the count is 0. SPIR-V forbids declaring the same int type twice, so one id is
  // enough.
  uint32_t type_int = 0;
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpTypeInt && instruction.operands[1] == 32 &&
        instruction.operands[2] == 1) {
      type_int = instruction.operands[0];
    }
  }
  size_t phis = 0;
  for (const SpirvInstruction& instruction : module.instructions()) {
    phis += instruction.opcode == spv::OpPhi && instruction.operands[0] == type_int;
  }
  return phis;
}

TEST(SpirvTranslatorControlFlowTest, ProgramsWithoutLabelsHaveNoSwitchAndNoProgramCounter) {
  const auto words = TranslateProgram("exec_alu", Features(true));
  EXPECT_EQ(CountOpcode(words, spv::OpSwitch), 0u);
  EXPECT_EQ(CountIntPhis(SpirvModule(words)), 0u);
  // The main loop is present even without labels; only the switch and the counter are left out.
  EXPECT_EQ(CountOpcode(words, spv::OpLoopMerge), 1u);
}

TEST(SpirvTranslatorControlFlowTest, LabelsWithoutJumpsDefineTheNextCounterAsMinusOne) {
  // Calls give labels but emit nothing.
  const SpirvModule module(TranslateProgram("call_return", Features(true)));
  EXPECT_EQ(module.Count(spv::OpSwitch), 1u);
  // Nothing jumps, so the continue block has no values to merge and the header's phi is the only
  // one. The next counter is a copy of a constant instead, which the code below looks for.
  EXPECT_EQ(CountIntPhis(module), 1u);  // the header's counter
  const SpirvInstruction* copy = nullptr;
  for (const SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == spv::OpCopyObject) {
      copy = &instruction;
    }
  }
  ASSERT_NE(copy, nullptr);
  uint32_t value = 0;
  // OpCopyObject's operands are the result type, the result and the source, so index 2 is the
  // constant being copied. As a signed int 0xFFFFFFFF is -1.
  ASSERT_TRUE(module.ConstantValue(copy->operands[2], &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

// The selection merges of a program of consecutive conditional execs.
size_t SelectionMergesOf(const std::function<void(tools::ucode_asm::Assembler&)>& write) {
  tools::ucode_asm::Assembler a;
  write(a);
  std::string error;
  const auto ucode = a.Words(&error);
  EXPECT_FALSE(ucode.empty()) << error;
  auto shader = test::AnalyzedShader(Shader::Type::kVertex, ucode);
  SpirvShaderTranslator translator{Features(true)};
  const auto words = Translate(translator, *shader, 0);
  ExpectValid(words, 0x10500);
  // The count can be exact because the frame of a vertex shader with key 0 and all features adds
  // no selection merge of its own; what remains are the ifs of the execs.
  return CountOpcode(words, spv::OpSelectionMerge);
}

TEST(SpirvTranslatorControlFlowTest, ConsecutiveExecsOnOneConditionShareOneIf) {
  using tools::ucode_asm::Assembler;
  // Two execs on boolean 5 true share one if; a third on false opens another.
  EXPECT_EQ(SelectionMergesOf([](Assembler& a) {
              a.CondExec(5, true);
              a.CondExec(5, true);
            }),
            1u);
  EXPECT_EQ(SelectionMergesOf([](Assembler& a) {
              a.CondExec(5, true);
              a.CondExec(5, true);
              a.CondExec(5, false);
            }),
            2u);
  // Predicated execs on one value share one if; a boolean of another index opens one more.
  EXPECT_EQ(SelectionMergesOf([](Assembler& a) {
              // The two predicated execs merge into one if. The boolean condition after them is of
              // another kind, so it cannot join the open if, and the total is 2.
              a.PredExec(true);
              a.PredExec(true);
              a.CondExec(6, true);
            }),
            2u);
  // An unconditional exec closes the open if.
  EXPECT_EQ(SelectionMergesOf([](Assembler& a) {
              // The first and third exec test the same condition, yet they must not be joined: the
              // exec between them runs either way and has to keep its place.
              a.CondExec(5, true);
              a.Exec();
              a.CondExec(5, true);
            }),
            2u);
}

// Code after a terminator (an exece right before a loop end, a conditional jump after a jump)
// lands in blocks that nothing branches to, which the module does not keep: the next program
// counter names only blocks that are written out.
TEST(SpirvTranslatorControlFlowTest, NextCounterNamesOnlyBlocksTheModuleKeeps) {
  for (const char* name : {"exece_before_loop_end", "jumps"}) {
    SCOPED_TRACE(name);
    for (Shader::Type type : {Shader::Type::kVertex, Shader::Type::kPixel}) {
      auto shader = test::AnalyzedShader(type, test::CorpusProgramNamed(name).words);
      SpirvShaderTranslator translator{Features(false)};
      const auto words = Translate(translator, *shader, 0);
      ExpectValid(words, 0x10000);
      const SpirvModule module(words);
      std::set<uint32_t> labels;
      // The labels are gathered in a pass of their own because a phi may name a block that comes
      // later in the module, as the loop header's phi does with the continue block.
      for (const SpirvInstruction& instruction : module.instructions()) {
        if (instruction.opcode == spv::OpLabel) {
          labels.insert(instruction.operands[0]);
        }
      }
      // The counters are signed ints (a pixel shader's completion merges other values too).
      std::set<uint32_t> int_types;
      for (const SpirvInstruction& instruction : module.instructions()) {
        if (instruction.opcode == spv::OpTypeInt && instruction.operands[2] == 1) {
          int_types.insert(instruction.operands[0]);
        }
      }
      size_t phis = 0;
      for (const SpirvInstruction& instruction : module.instructions()) {
        if (instruction.opcode != spv::OpPhi || !int_types.count(instruction.operands[0])) {
          continue;
        }
        ++phis;
        // An OpPhi lists its result type, its result, then pairs of a value and the block it comes
        // from. The blocks therefore sit at operands 3, 5, 7 and so on.
        for (size_t i = 3; i < instruction.operands.size(); i += 2) {
          EXPECT_TRUE(labels.count(instruction.operands[i])) << instruction.operands[i];
        }
      }
      EXPECT_GE(phis, 2u);
      // The header's counter and the continue block's next counter.
      EXPECT_EQ(CountIntPhis(module), 2u);
    }
  }
}

// A loop whose count is 0 is skipped before its counter and aL are pushed: the skip path stores
// nothing, so an enclosing loop still reads its own count when its end is reached.
TEST(SpirvTranslatorControlFlowTest, SkippedLoopPushesNothing) {
  const SpirvModule module(TranslateProgram("nested_loops", Features(true)));
  const auto& instructions = module.instructions();
  const uint32_t count_stack = module.IdNamed("qov_var_loop_count");
  const uint32_t address_stack = module.IdNamed("qov_var_loop_address");
  ASSERT_NE(count_stack, 0u);
  ASSERT_NE(address_stack, 0u);
  size_t loop_starts = 0;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const SpirvInstruction& branch = instructions[i];
    // Five operands mean a branch with weights: the condition, the true and false targets, then
    // the two weights. The merge instruction has to come directly before the branch, so looking
    // one instruction back is enough to find it.
    if (branch.opcode != spv::OpBranchConditional || branch.operands.size() != 5 ||
        branch.operands[3] != 1 || branch.operands[4] != 2 || i == 0 ||
        instructions[i - 1].opcode != spv::OpSelectionMerge ||
        instructions[i - 1].operands[0] != branch.operands[2]) {
      continue;
    }
    // The loop start's skip test: (count == 0) ? skip : body with weights 1 and 2, merging at
    // the body (a loop end's break test on true merges at its break target instead). Neither the
    // block that tests nor the skip block may store to the stacks.
    ++loop_starts;
    // Walking back to the nearest label finds the start of the block holding the test, so stores
    // made ahead of the branch are checked as well.
    size_t head = i;
    while (head > 0 && instructions[head].opcode != spv::OpLabel) {
      --head;
    }
    // The range is half open. The first operand of OpStore is the pointer, which is compared with
    // the two stack variables; stores to other variables are allowed.
    auto expect_no_push = [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        if (instructions[k].opcode == spv::OpStore) {
          EXPECT_NE(instructions[k].operands[0], count_stack) << "the skip path pushes the count";
          EXPECT_NE(instructions[k].operands[0], address_stack) << "the skip path pushes aL";
        }
      }
    };
    expect_no_push(head, i);
    const uint32_t skip = branch.operands[1];
    // The skip block is found by its label and checked up to the next label, which is where the
    // next block begins.
    for (size_t k = 0; k < instructions.size(); ++k) {
      if (instructions[k].opcode == spv::OpLabel && instructions[k].operands[0] == skip) {
        size_t end = k + 1;
        while (end < instructions.size() && instructions[end].opcode != spv::OpLabel) {
          ++end;
        }
        expect_no_push(k, end);
      }
    }
  }
  // Without this count the test would pass when the pattern above matches nothing, for instance
  // after a change of the branch weights.
  EXPECT_EQ(loop_starts, 3u);
}

// --- Memory export ---

// A pixel shader writing eM0 before a kill and again after it exports twice, before the kill and
// at the end, through one function of that register, with and without demotion (without it a
// killed invocation keeps running and its later exports are skipped by the kill variable).
TEST(SpirvTranslatorMemoryExportTest, ExportsAroundAPixelKillShareOneFunction) {
  using tools::ucode_asm::AluInstr;
  using tools::ucode_asm::Assembler;
  using tools::ucode_asm::Reg;
  Assembler a;
  a.Alloc(Assembler::AllocKind::kMemory, 1);
  tools::ucode_asm::ExecBlock& block = a.Exec(true);
  // Both sources name the same register and vector_op keeps its default. The address export below
  // starts from this and then replaces the operation and the sources it needs.
  auto export_max = [](uint32_t dest, uint32_t r) {
    AluInstr instr;
    instr.is_export = true;
    instr.vector_dest = dest;
    instr.vector_mask = 0xF;
    instr.src[0] = Reg(r);
    instr.src[1] = Reg(r);
    return instr;
  };
  AluInstr kill;
  kill.vector_op = 24;  // kill_eq
  kill.src[0] = Reg(1);
  kill.src[1] = Reg(2);
  // eA = r0 * c0 + c1, the stream's constant.
  AluInstr address = export_max(tools::ucode_asm::kExportAddress, 0);
  address.vector_op = 11;  // mad
  address.src[1] = tools::ucode_asm::Const(0);
  address.src[2] = tools::ucode_asm::Const(1);
  // The order is the point of the test: the address comes before any data, and the kill stands
  // between the two writes of eM0, so the first value must be exported before the kill can end the
  // invocation.
  block.Alu(address)
      .Alu(export_max(tools::ucode_asm::kExportData0, 1))
      .Alu(kill)
      .Alu(export_max(tools::ucode_asm::kExportData0, 2));
  std::string error;
  const auto ucode = a.Words(&error);
  ASSERT_FALSE(ucode.empty()) << error;
  auto shader = test::AnalyzedShader(Shader::Type::kPixel, ucode);
  Features no_demotion(true);
  no_demotion.demote_to_helper_invocation = false;
  Features version_1_0 = FeaturesFor(0x10000, 0x8000000);
  version_1_0.demote_to_helper_invocation = false;
  // The three sets cover demotion, its absence at SPIR-V 1.5, and its absence at SPIR-V 1.0 with
  // four shared-memory bindings, where the export has to choose among the buffers.
  for (const Features& features : {Features(true), no_demotion, version_1_0}) {
    SCOPED_TRACE(::testing::Message() << "version " << std::hex << features.spirv_version
                                      << " demotion " << features.demote_to_helper_invocation);
    SpirvShaderTranslator translator(features);
    const auto words = Translate(translator, *shader, 0);
    ExpectValid(words, features.spirv_version);
    const SpirvModule module(words);
    // The two functions are the entry point and the one export function. The two calls are the
    // export before the kill and the one at the end; a copy of the function for each export would
    // make three.
    EXPECT_EQ(module.Count(spv::OpFunction), 2u);
    EXPECT_EQ(module.Count(spv::OpFunctionCall), 2u);
    // The variable exists only without demotion, where the shader itself must remember that the
    // pixel was killed.
    EXPECT_EQ(module.IdNamed("qov_var_kill_pixel") != 0, !features.demote_to_helper_invocation);
  }
}

}  // namespace
}  // namespace qov::graphics
