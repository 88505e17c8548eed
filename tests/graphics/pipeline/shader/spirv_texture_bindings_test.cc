// The images and samplers of texture fetches as the translated modules declare them (names,
// sets, bindings, sharing by key) and their publication into the shader, once per shader, also
// with translations finishing on several threads while the lists are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/spirv_shader.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/spirv_tools.h"
#include "tools/ucode_assembler/ucode_assembler.h"

namespace qov::graphics {
namespace {

using Features = SpirvShaderTranslator::Features;
using tools::ucode_asm::TextureFetchInstr;
using tools::ucode_asm::TextureSourceSwizzle;

// SPIR-V's own opcode numbers for the two instructions that TextureVariables looks for.
constexpr uint32_t kOpEntryPoint = 15;
constexpr uint32_t kOpVariable = 59;

// Builds a fetch with its opcode left at the assembler's default; a test that needs another
// operation sets it afterwards. Filter codes are 0 point, 1 linear, 2 base map and 3 from the
// fetch constant. Dimensions are 0 for 1D, 1 for 2D, 2 for 3D and 3 for cube.
TextureFetchInstr Fetch(uint32_t fetch_constant, uint32_t dimension, uint32_t mag, uint32_t min,
                        uint32_t mip, uint32_t aniso = 0, uint32_t dest = 1) {
  TextureFetchInstr fetch;
  fetch.const_index = fetch_constant;
  fetch.dimension = dimension;
  // 3D and cube coordinates have three components. A 1D fetch gets the two-component swizzle as
  // well.
  fetch.src_swizzle = TextureSourceSwizzle(dimension >= 2 ? "xyz" : "xy");
  fetch.dest = dest;
  fetch.mag_filter = mag;
  fetch.min_filter = min;
  fetch.mip_filter = mip;
  fetch.aniso_filter = aniso;
  return fetch;
}

// Puts all fetches into one exec block, which also ends the program, so an empty list still
// assembles to words.
std::vector<uint32_t> Program(const std::vector<TextureFetchInstr>& fetches) {
  tools::ucode_asm::Assembler a;
  auto& exec = a.Exec(true);
  for (const TextureFetchInstr& fetch : fetches) {
    exec.TextureFetch(fetch);
  }
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  // An ASSERT macro returns without a value and can't be used in a function that returns one, so a
  // failure here is recorded and the caller goes on.
  EXPECT_FALSE(words.empty()) << error;
  return words;
}

// Runs the analysis before handing the shader out, because the translator's entry point used in
// these tests takes a shader that has been analyzed.
std::unique_ptr<SpirvShader> AnalyzedSpirvShader(Shader::Type type,
                                                 const std::vector<uint32_t>& words) {
  auto shader = std::make_unique<SpirvShader>(type, 0x7E5, words.data(), words.size(), false);
  StringBuffer disassembly;
  shader->AnalyzeUcode(disassembly);
  return shader;
}

// The key identifies one translation of a shader, so a test that destroys or looks up a
// translation has to pass the same value it translated with.
uint64_t DefaultKey(const SpirvShaderTranslator& translator, Shader::Type type) {
  return type == Shader::Type::kPixel ? translator.GetDefaultPixelShaderModification(0)
                                      : translator.GetDefaultVertexShaderModification(0, 0);
}

// Translates under `key` and expects both a successful translation and a valid module. Tests in
// which the translation has to fail call the translator directly instead.
std::vector<uint32_t> TranslateValidated(SpirvShaderTranslator& translator, Shader& shader,
                                         uint64_t key) {
  Shader::Translation* translation = shader.GetOrCreateTranslation(key);
  EXPECT_TRUE(translator.TranslateAnalyzedShader(*translation));
  std::vector<uint32_t> words = test::BytesToWords(translation->translated_binary());
  std::string messages;
  // The version word holds the major number above the minor one: 0x10500 is SPIR-V 1.5, which
  // Vulkan 1.2 accepts, while 0x10000 is SPIR-V 1.0 for Vulkan 1.0.
  EXPECT_TRUE(test::ValidateSpirv(
      words,
      translator.features().spirv_version >= 0x10500 ? SPV_ENV_VULKAN_1_2 : SPV_ENV_VULKAN_1_0,
      true, &messages))
      << messages << test::DisassembleSpirv(words);
  return words;
}

struct DeclaredVariable {
  uint32_t set = 0;
  uint32_t binding = 0;
  // Whether the entry point lists the variable among its interface ids.
  bool in_interface = false;
};

// The texture and sampler variables of a module by name.
std::map<std::string, DeclaredVariable> TextureVariables(const std::vector<uint32_t>& words) {
  const test::SpirvModule module(words);
  std::vector<uint32_t> interface;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    if (instruction.opcode == kOpEntryPoint) {
      const std::string name = test::SpirvString(instruction, 2);
      // The operands are the execution model, the function id, the name and then the interface
      // ids. The name is nul-terminated and padded to whole words, (size + 1 + 3) / 4 of them:
      // "main" takes 2, so its interface begins at operand 4.
      interface.assign(instruction.operands.begin() + 2 + (name.size() + 4) / 4,
                       instruction.operands.end());
    }
  }
  std::map<std::string, DeclaredVariable> variables;
  for (const std::string& name : module.Names()) {
    // rfind from position 0 matches only at the start of the name, so this keeps names with either
    // prefix.
    if (name.rfind("qov_texture", 0) != 0 && name.rfind("qov_sampler", 0) != 0) {
      continue;
    }
    const uint32_t id = module.IdNamed(name);
    const test::SpirvInstruction* definition = module.Definition(id);
    // Debug names can be attached to other ids than variables, so the defining instruction
    // decides.
    if (!definition || definition->opcode != kOpVariable) {
      continue;
    }
    DeclaredVariable variable;
    // A variable without its decorations fails here but stays in the map with the values read so
    // far, so the later comparison shows it too.
    EXPECT_TRUE(module.Binding(id, &variable.set, &variable.binding)) << name;
    variable.in_interface = std::find(interface.begin(), interface.end(), id) != interface.end();
    variables[name] = variable;
  }
  return variables;
}

// --- Declarations ---

TEST(SpirvTextureBindingsTest, FetchesShareBindingsByKeyInTheStagesSet) {
  // Constant 3 twice with the same filters, then with another mip filter; a 3D fetch of 1; a 1D
  // fetch of 3; two anisotropic filters, 6 taken as 5.
  const std::vector<uint32_t> words = Program({
      Fetch(3, 1, 1, 1, 0),
      Fetch(3, 1, 1, 1, 0, 0, 2),
      Fetch(3, 1, 1, 1, 1),
      Fetch(1, 2, 0, 0, 0),
      Fetch(3, 0, 1, 1, 0),
      Fetch(4, 1, 1, 1, 1, 6),
      Fetch(4, 1, 1, 1, 1, 5),
  });
  struct Case {
    Shader::Type type;
    uint32_t spirv_version;
  };
  for (const Case& c : {Case{Shader::Type::kVertex, 0x10000}, Case{Shader::Type::kPixel, 0x10000},
                        Case{Shader::Type::kPixel, 0x10500}}) {
    SCOPED_TRACE(testing::Message() << "pixel " << (c.type == Shader::Type::kPixel) << " version "
                                    << std::hex << c.spirv_version);
    Features features(true);
    features.spirv_version = c.spirv_version;
    SpirvShaderTranslator translator(features);
    auto shader = AnalyzedSpirvShader(c.type, words);
    const auto variables =
        TextureVariables(TranslateValidated(translator, *shader, DefaultKey(translator, c.type)));
    const bool pixel = c.type == Shader::Type::kPixel;
    // Without a computed LOD (vertex shaders) every sampler's anisotropic filter is 0.
    const std::string a16 = pixel ? "_a16" : "_a0";
    // Textures come first, in order of first use and as unsigned and signed pairs, then the
    // samplers: 8 textures take 0 to 7, so samplers start at 8. The 3D fetch declares a 2D pair
    // for a stacked texture next to the 3D pair. The 1D fetch of constant 3 adds nothing, since it
    // uses the 2D images and the point-mip sampler of the first fetch.
    const std::map<std::string, uint32_t> expected = {
        {"qov_texture3_2d_u", 0},   {"qov_texture3_2d_s", 1},    {"qov_texture1_2d_u", 2},
        {"qov_texture1_2d_s", 3},   {"qov_texture1_3d_u", 4},    {"qov_texture1_3d_s", 5},
        {"qov_texture4_2d_u", 6},   {"qov_texture4_2d_s", 7},    {"qov_sampler3_llp_a0", 8},
        {"qov_sampler3_lll_a0", 9}, {"qov_sampler1_ppp_a0", 10}, {"qov_sampler4_lll" + a16, 11},
    };
    std::map<std::string, uint32_t> bindings;
    for (const auto& [name, variable] : variables) {
      bindings[name] = variable.binding;
      // Each stage has a descriptor set of its own, so both can number their bindings from 0.
      EXPECT_EQ(variable.set, pixel ? 3u : 2u) << name;
      // From SPIR-V 1.4 on, the interface must list every global variable the entry point uses;
      // before that it holds only inputs and outputs.
      EXPECT_EQ(variable.in_interface, c.spirv_version >= 0x10400) << name;
    }
    // Comparing the whole maps also catches a variable that is declared but not expected.
    EXPECT_EQ(bindings, expected);
    EXPECT_EQ(shader->GetTextureBindingsAfterTranslation().size(), 8u);
    EXPECT_EQ(shader->GetSamplerBindingsAfterTranslation().size(), 4u);
  }
}

TEST(SpirvTextureBindingsTest, SamplerNamesSpellFiltersAndAnisotropy) {
  // Filters 2 (base map) and 3 (from the fetch constant); anisotropy 1-4 and 7 in a pixel shader.
  const std::vector<uint32_t> words = Program({
      Fetch(0, 1, 2, 3, 0, 1),
      Fetch(0, 1, 3, 2, 1, 2),
      Fetch(0, 1, 0, 0, 2, 3),
      Fetch(0, 1, 1, 0, 3, 4),
      Fetch(31, 3, 3, 3, 3, 7),
  });
  SpirvShaderTranslator translator{Features(false)};
  auto shader = AnalyzedSpirvShader(Shader::Type::kPixel, words);
  const auto variables = TextureVariables(
      TranslateValidated(translator, *shader, DefaultKey(translator, Shader::Type::kPixel)));
  std::vector<std::string> names;
  // The map iterates in name order, which is why the expected list is alphabetical and not in
  // fetch order.
  for (const auto& [name, variable] : variables) {
    names.push_back(name);
  }
  // The letters give the magnification, minification and mip filter, with p, l, b, f for 0 to 3.
  // Anisotropy codes 1 to 4 become ratios 1, 2, 4 and 8, and code 7, from the fetch constant,
  // leaves the suffix out. The four samplers of constant 0 share one texture pair because filters
  // aren't part of a texture's key.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "qov_sampler0_bfp_a1", "qov_sampler0_fbl_a2", "qov_sampler0_lpf_a8",
                       "qov_sampler0_ppb_a4", "qov_sampler31_fff", "qov_texture0_2d_s",
                       "qov_texture0_2d_u", "qov_texture31_cube_s", "qov_texture31_cube_u"}));
}

// --- What fetches read and report ---

TEST(SpirvTextureFetchModuleTest, ZeroOffsetsStillLoadTheSizeForTheTexelBias) {
  // tfetch2D of constant 2 with offsets 0: x and y move by 3/2048 texel, so word 2 (the size) is
  // read and the bias divided by it.
  SpirvShaderTranslator translator{Features(false)};
  auto shader = AnalyzedSpirvShader(Shader::Type::kVertex, Program({Fetch(2, 1, 0, 0, 0)}));
  const std::vector<uint32_t> words =
      TranslateValidated(translator, *shader, DefaultKey(translator, Shader::Type::kVertex));
  const test::SpirvModule module(words);
  const uint32_t fetch_constants = module.IdNamed("qov_uniform_fetch_constants");
  ASSERT_NE(fetch_constants, 0u);
  // Word 6 * 2 + 2 = 14: element 3, component 2.
  bool size_loaded = false;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    // The operands are the result type, the result id, the base and three indices: the block's
    // member, the vec4 element and the component. Four words make an element, so word 14 is 14 / 4
    // = 3 with remainder 2.
    if (instruction.opcode == spv::OpAccessChain && instruction.operands.size() == 6 &&
        instruction.operands[2] == fetch_constants) {
      uint32_t element = 0, component = 0;
      // Indices that aren't constants give no value and are passed over.
      if (module.ConstantValue(instruction.operands[4], &element) &&
          module.ConstantValue(instruction.operands[5], &component)) {
        size_loaded |= element == 3 && component == 2;
      }
    }
  }
  EXPECT_TRUE(size_loaded);
  bool bias_constant = false;
  for (const test::SpirvInstruction& instruction : module.instructions()) {
    // Three operands mean a type, an id and one value word, so wider constants are left out. The
    // comparison is on the float's bits.
    bias_constant |= instruction.opcode == spv::OpConstant && instruction.operands.size() == 3 &&
                     instruction.operands[2] == 0x3AC00000;  // 3/2048
  }
  EXPECT_TRUE(bias_constant);
}

TEST(SpirvTextureFetchModuleTest, UnsupportedQueriesReportErrors) {
  struct Case {
    const char* name;
    Shader::Type type;
    uint32_t opcode;
    const char* message;  // none: no error
    // A fatal error makes the translation return false; any other is only recorded.
    bool fatal;
  };
  const Case cases[] = {
      {"getBCF", Shader::Type::kPixel, 16, "getBCF is unimplemented", false},
      {"getCompTexLOD in a vertex shader", Shader::Type::kVertex, 17,
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false},
      {"getCompTexLOD in a pixel shader", Shader::Type::kPixel, 17, nullptr, false},
      {"opcode 20", Shader::Type::kPixel, 20, "Unknown texture fetch operation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureFetchInstr fetch = Fetch(0, 1, 0, 0, 0);
    fetch.opcode = c.opcode;
    SpirvShaderTranslator translator{Features(true)};
    auto shader = AnalyzedSpirvShader(c.type, Program({fetch}));
    Shader::Translation* translation =
        shader->GetOrCreateTranslation(DefaultKey(translator, c.type));
    EXPECT_EQ(translator.TranslateAnalyzedShader(*translation), !c.fatal);
    std::string messages;
    // Checked for the fatal case too: an unknown operation must still leave a well-formed module.
    EXPECT_TRUE(test::ValidateSpirv(test::BytesToWords(translation->translated_binary()),
                                    SPV_ENV_VULKAN_1_2, true, &messages))
        << messages;
    // Stops the test on a mismatch, because the checks below index the first error.
    ASSERT_EQ(translation->errors().size(), c.message ? 1u : 0u);
    if (c.message) {
      EXPECT_EQ(translation->errors()[0].message, c.message);
      EXPECT_EQ(translation->errors()[0].is_fatal, c.fatal);
    }
  }
}

// --- Publication ---

// A translator that fails a translation (a fatal error) while `fail` is set.
class FailingTranslator : public SpirvShaderTranslator {
 public:
  using SpirvShaderTranslator::SpirvShaderTranslator;
  // Read at the start of each translation, so one translator can fail and succeed in turn.
  bool fail = false;

 protected:
  void StartTranslation() override {
    SpirvShaderTranslator::StartTranslation();
    if (fail) {
      EmitTranslationError("failed on purpose");
    }
  }
};

// Constant 3 as a 2D texture and as a cube, constant 5 with filters (1, 1, 2) and anisotropy 3.
std::vector<uint32_t> PublicationProgram() {
  // The arguments after the dimension are the three filters and the anisotropy.
  return Program({Fetch(3, 1, 0, 0, 0), Fetch(3, 3, 0, 0, 0), Fetch(5, 1, 1, 1, 2, 3)});
}
// Bits 0-4 hold the fetch constant, bits 5-6 the dimension and bit 7 the signed image: 0xE3 is 3 |
// 3 << 5 | 0x80, the signed cube of constant 3.
const std::vector<uint32_t> kPublishedTextures = {0x23, 0xA3, 0x63, 0xE3, 0x25, 0xA5};
// Above the constant in bits 0-4 come two bits each for the magnification, minification and mip
// filter, then the anisotropy: 5 + (1 << 5) + (1 << 7) + (2 << 9) + (3 << 11) = 0x1CA5. Both
// fetches of constant 3 use the one sampler 0x03.
const std::vector<uint32_t> kPublishedSamplers = {0x03, 0x1CA5};
// One bit per fetch constant: 1 << 3 | 1 << 5.
constexpr uint32_t kPublishedMask = 0x28;

TEST(SpirvTextureBindingsTest, FirstValidTranslationPublishesPackedWords) {
  FailingTranslator translator{Features(true)};
  auto shader = AnalyzedSpirvShader(Shader::Type::kPixel, PublicationProgram());
  const uint64_t key = DefaultKey(translator, Shader::Type::kPixel);

  // An invalid first translation publishes nothing and leaves the state for the next one.
  translator.fail = true;
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(key)));
  EXPECT_EQ(shader->bindings_state(), SpirvShader::BindingsState::kNone);
  EXPECT_TRUE(shader->GetTextureBindingsAfterTranslation().empty());
  EXPECT_EQ(shader->GetUsedTextureMaskAfterTranslation(), 0u);

  translator.fail = false;
  // Removes the failed translation, so that the next request for this key creates a new one.
  shader->DestroyTranslation(key);
  TranslateValidated(translator, *shader, key);
  ASSERT_TRUE(shader->bindings_published());
  EXPECT_EQ(shader->GetTextureBindingsAfterTranslation(), kPublishedTextures);
  EXPECT_EQ(shader->GetSamplerBindingsAfterTranslation(), kPublishedSamplers);
  EXPECT_EQ(shader->GetUsedTextureMaskAfterTranslation(), kPublishedMask);

  // Neither another valid key nor an invalid one touches the published lists.
  const uint32_t* storage = shader->GetTextureBindingsAfterTranslation().data();
  TranslateValidated(
      translator, *shader,
      PixelShaderModification(key).Set(PixelShaderModification::kParamGenEnable, 1).value);
  translator.fail = true;
  EXPECT_FALSE(translator.TranslateAnalyzedShader(*shader->GetOrCreateTranslation(
      PixelShaderModification(key).Set(PixelShaderModification::kInterpolatorMask, 1).value)));
  EXPECT_EQ(shader->GetTextureBindingsAfterTranslation().data(), storage);
  EXPECT_EQ(shader->GetTextureBindingsAfterTranslation(), kPublishedTextures);
  EXPECT_EQ(shader->GetSamplerBindingsAfterTranslation(), kPublishedSamplers);
  // The arguments differ from what is published, so if they were stored, the mask would read 4 and
  // not 0x28.
  EXPECT_FALSE(shader->PublishBindings({1}, {2}, 4));
  EXPECT_EQ(shader->GetUsedTextureMaskAfterTranslation(), kPublishedMask);
}

TEST(SpirvTextureBindingsTest, ShaderWithoutFetchesPublishesEmptyLists) {
  SpirvShaderTranslator translator{Features(false)};
  auto shader = AnalyzedSpirvShader(Shader::Type::kVertex, Program({}));
  TranslateValidated(translator, *shader, DefaultKey(translator, Shader::Type::kVertex));
  // The lists are empty before publication too; only this flag tells a shader without fetches from
  // one that has yet to be translated.
  EXPECT_TRUE(shader->bindings_published());
  EXPECT_TRUE(shader->GetTextureBindingsAfterTranslation().empty());
  EXPECT_TRUE(shader->GetSamplerBindingsAfterTranslation().empty());
}

TEST(SpirvTextureBindingsTest, TranslationsOnSeveralThreadsPublishOnceWhileReadersPoll) {
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kKeysPerThread = 3;
  // Publication happens once per shader, so each round needs a new one to repeat the race.
  for (uint32_t round = 0; round < 3; ++round) {
    auto shader = AnalyzedSpirvShader(Shader::Type::kPixel, PublicationProgram());
    // The translations exist before the threads start: the shader's map of them is not for
    // concurrent insertion, their translation is.
    std::vector<Shader::Translation*> translations;
    const uint64_t base =
        SpirvShaderTranslator(Features(true)).GetDefaultPixelShaderModification(0);
    // Masks 0 to 11 give 12 distinct keys, and so 12 separate translations.
    for (uint32_t i = 0; i < kThreads * kKeysPerThread; ++i) {
      translations.push_back(shader->GetOrCreateTranslation(
          PixelShaderModification(base).Set(PixelShaderModification::kInterpolatorMask, i).value));
    }
    std::atomic<bool> done{false};
    std::atomic<uint32_t> torn{0};
    std::thread reader([&] {
      while (!done.load(std::memory_order_acquire)) {
        // Published first: the lists read after it are whole; read before, they are empty.
        const bool published = shader->bindings_published();
        const std::vector<uint32_t>& textures = shader->GetTextureBindingsAfterTranslation();
        const std::vector<uint32_t>& samplers = shader->GetSamplerBindingsAfterTranslation();
        // If the flag was still clear, publication may happen before the lists are read, so the
        // textures may be empty or complete but nothing in between. The samplers are checked only
        // once the flag was seen set.
        if (published ? (textures != kPublishedTextures || samplers != kPublishedSamplers)
                      : !textures.empty() && textures != kPublishedTextures) {
          torn.fetch_add(1);
        }
      }
    });
    std::vector<std::thread> writers;
    std::atomic<uint32_t> valid{0};
    for (uint32_t t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      writers.emplace_back([&, t] {
        // Each thread has its own translator; the shader is what they share.
        SpirvShaderTranslator translator{Features(true)};
        for (uint32_t k = 0; k < kKeysPerThread; ++k) {
          // The stride keeps the threads on different translations: thread 1 takes 1, 5 and 9. The
          // result adds 1 for each valid translation.
          valid.fetch_add(translator.TranslateAnalyzedShader(*translations[k * kThreads + t]));
        }
      });
    }
    for (std::thread& writer : writers) {
      writer.join();
    }
    // Set only after the writers are joined, so the reader keeps polling through every
    // translation; joining the reader first would wait forever.
    done.store(true, std::memory_order_release);
    reader.join();
    EXPECT_EQ(valid.load(), kThreads * kKeysPerThread);
    EXPECT_EQ(torn.load(), 0u);
    ASSERT_TRUE(shader->bindings_published());
    EXPECT_EQ(shader->GetTextureBindingsAfterTranslation(), kPublishedTextures);
    EXPECT_EQ(shader->GetSamplerBindingsAfterTranslation(), kPublishedSamplers);
    EXPECT_EQ(shader->GetUsedTextureMaskAfterTranslation(), kPublishedMask);
  }
}

}  // namespace
}  // namespace qov::graphics
