// The Vulkan pipeline cache on lavapipe under the validation layer: the shader map, the shader
// modifications and the state description of a draw from its registers, the support filter,
// texture binding layout ids, pipeline creation for a table of descriptions (render passes and
// dynamic rendering, sample counts, the fixed depth-only fragment shader, discard, restart), the
// last-pipeline shortcut, asynchronous creation behind placeholders with the creation threads
// held by the test, and the cache's settings.

#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cvar.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/support/fragment_programs.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "tools/ucode_assembler/ucode_assembler.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

// Drives a pipeline cache by setting guest registers and calling it directly, then judges the
// outcome by the keys and descriptions it builds and by what reaches hooked Vulkan functions. A
// fixture makes the command processor, the render target cache and the pipeline cache in that
// order; Configure takes a draw from shader translations to a pipeline, while Describe stops at
// the description. Derived fixtures add a recorder around vkCreateGraphicsPipelines, then
// asynchronous creation whose threads a test can hold. Settings are process-wide, so tests change
// them through a scoped guard, and those that must be in force when the caches are made are
// followed by Rebuild. The last tests need no device and check the description hash, the thread
// count and the parsing of settings.
QOV_DECLARE_BOOL(async_shader_compilation);
QOV_DECLARE_BOOL(vulkan_dynamic_rendering);
QOV_DECLARE_BOOL(depth_float24_convert_in_pixel_shader);
QOV_DECLARE_BOOL(depth_float24_round);

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::DeviceFunctionHook;
using Cache = VulkanPipelineCache;
using Description = Cache::PipelineDescription;
using StateA = Cache::StateA;
using StateB = Cache::StateB;
using Translation = VulkanShader::VulkanTranslation;
using VKey = VertexShaderModification;
using PKey = PixelShaderModification;
namespace asm_ = tools::ucode_asm;

// A setting's value for the scope.
template <typename T>
class Setting {
 public:
  // The old value is copied into saved_ before the body overwrites the setting, so the destructor
  // has something to put back. Both arguments take part in deducing T and must agree: a bool flag
  // with false, an int32_t flag with -1.
  Setting(T& setting, T value) : setting_(setting), saved_(setting) { setting = value; }
  ~Setting() { setting_ = saved_; }

 private:
  // A reference to the live setting, which therefore has to outlive the guard; guards in one scope
  // are undone in reverse order of declaration.
  T& setting_;
  T saved_;
};

// Guest-order words of host-order assembler output.
std::vector<uint32_t> GuestOrder(std::vector<uint32_t> words) {
  // Works on a by-value copy, so the caller's list stays in host order. The word 0x12345678
  // becomes 0x78563412, which a little-endian host stores as the bytes 12 34 56 78, the order the
  // guest keeps them in.
  for (uint32_t& word : words) {
    word = __builtin_bswap32(word);
  }
  return words;
}

// A pixel shader writing colour 0 from r0 after texture fetches from the given constants.
std::vector<uint32_t> FetchingPixelProgram(const std::vector<uint32_t>& fetch_constants) {
  // A constant listed twice gives two fetch instructions but adds no second binding. That is how
  // the layout tests get different microcode with equal binding lists: {0, 3} against {0, 3, 0}.
  asm_::Assembler a;
  a.Alloc(asm_::Assembler::AllocKind::kInterpolators, 1);
  asm_::ExecBlock& block = a.Exec(true);
  for (uint32_t constant : fetch_constants) {
    asm_::TextureFetchInstr fetch;
    fetch.const_index = constant;
    block.TextureFetch(fetch);
  }
  block.Alu(test::ExportOf(0, asm_::Reg(0)));
  std::string error;
  std::vector<uint32_t> words = a.Words(&error);
  // An assembler error is reported here without ending the caller, which then gets an empty list;
  // the message comes from the assembler.
  EXPECT_FALSE(words.empty()) << error;
  return GuestOrder(words);
}

constexpr uint32_t kColor0 = RenderPassKey::ColorBit(0);  // format 0, k_8_8_8_8
constexpr uint32_t kDepth = RenderPassKey::kDepthBit;

// Shared state of the device tests. vs_, ps_ and ps_color_ are plain pointers obtained from the
// cache made last, so a test that calls Rebuild has to take its translations again afterwards.
class VulkanPipelineCacheTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanPipelineCacheTest()
      : VulkanTest(
            Options{.with_surface = false, .with_gpu_emulation = true, .with_swapchain = false}) {}

  // An early return, after a failed or skipped base set-up, leaves cp_ and both caches null;
  // TearDown is written to accept that.
  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    trace_writer_ = std::make_unique<TraceWriter>(nullptr, false);
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    // Registered once, yet valid across Rebuild, because it looks at cache_ when it runs and not
    // when it is added. The null test covers submissions that end while no cache exists. Through
    // this hook, ending a submission on cp_ is what finishes queued pipelines in the asynchronous
    // tests.
    cp_->AddHooks({.end_submission = [this] {
      if (cache_) {
        cache_->EndSubmission();
      }
    }});
    // A 1280-pixel surface, the colour-depth mode, a triangle list drawn.
    regs_.Set(reg::RB_SURFACE_INFO, 1280);
    regs_.Set(reg::RB_MODECONTROL, 4);
    // The guest's primitive type as the register gives it; the Primitive helper passes its own
    // types to the cache separately. The parameter generation test changes this register to 1 to
    // draw points.
    regs_.Set(reg::VGT_DRAW_INITIATOR, 4);
    Rebuild();
  }
  void TearDown() override {
    // Waiting comes first, so no submission is still using a pipeline when the cache goes.
    if (cp_) {
      cp_->AwaitAllSubmissionsCompleted();
    }
    // Dependents go before what they refer to: the pipeline cache was given the render target
    // cache, and both were given the command processor.
    cache_.reset();
    render_target_cache_.reset();
    cp_.reset();
    VulkanTest::TearDown();
  }

  // Both caches anew under the current settings.
  void Rebuild() {
    // The old pipeline cache goes before the render target cache it refers to, and both are gone
    // before new ones are made, so two generations never overlap. A failed assertion in here
    // returns from Rebuild alone, not from the test that called it.
    cache_.reset();
    render_target_cache_.reset();
    render_target_cache_ =
        std::make_unique<VulkanRenderTargetCache>(regs_, memory_, *trace_writer_, 1, 1, *cp_);
    ASSERT_TRUE(render_target_cache_->Initialize(1));
    // The stages in which guest vertex shaders may run. Tessellation evaluation is added just
    // where the device has it; the cache refuses domain shader descriptions when this bit is
    // absent.
    VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT;
    if (device().properties().tessellationShader) {
      stages |= VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
    }
    cache_ = std::make_unique<Cache>(*cp_, regs_, *render_target_cache_, stages);
    ASSERT_TRUE(cache_->Initialize());
    // Two shaders without microcode, under made-up hashes. They need no assembler, and 0x1111 can
    // be recognised later as the vertex hash of a description. With no microcode, ps_ exports no
    // colour, which sets it apart from ps_color_ in the alpha test and layout cases.
    vs_ = cache_->LoadShaderWithHash(Shader::Type::kVertex, nullptr, 0, 0x1111);
    ps_ = cache_->LoadShaderWithHash(Shader::Type::kPixel, nullptr, 0, 0x2222);
    const std::vector<uint32_t> writing =
        GuestOrder(test::PixelProgram({test::ExportOf(0, asm_::Reg(0))}));
    ps_color_ = cache_->LoadShader(Shader::Type::kPixel, writing.data(), uint32_t(writing.size()));
  }

  // Uses an empty interpolator mask and no parameter generation, so within one state of the
  // registers the shader type alone tells the translations apart.
  Translation* VertexTranslation(HostVertexShaderType type = HostVertexShaderType::Vertex) {
    return static_cast<Translation*>(
        vs_->GetOrCreateTranslation(cache_->BuildVertexShaderModification(*vs_, type, 0, false)));
  }
  Translation* PixelTranslation(VulkanShader* shader, uint32_t depth_control = 0) {
    // The analysis has to come before the modification is built, since the depth mode depends on
    // whether the shader writes colour 0. The -1 stands for no parameter generation.
    shader->AnalyzeUcode(disassembly_);
    return static_cast<Translation*>(shader->GetOrCreateTranslation(
        cache_->BuildPixelShaderModification(*shader, 0, -1, depth_control)));
  }

  static PrimitiveProcessingResult Primitive(uint32_t host_type, bool reset = false) {
    // Sets the guest and the host type to the same value, as if no conversion had taken place. The
    // vertex shader type and the tessellation mode keep their defaults; a test that needs others
    // sets them on the result.
    PrimitiveProcessingResult result;
    result.guest_primitive_type = host_type;
    result.host_primitive_type = host_type;
    result.host_primitive_reset = reset;
    return result;
  }

  // The description of a draw; false when there is none.
  bool Describe(Translation* ps, const PrimitiveProcessingResult& primitive, uint32_t depth_control,
                uint32_t color_mask, uint32_t key, Description& out) {
    // Passing null for ps describes a draw with a vertex shader alone. Both failures return false,
    // but a failed translation also fails the test, so an EXPECT_FALSE on this method can be
    // satisfied just by a refused description.
    Translation* vs = VertexTranslation();
    if (!cache_->EnsureShadersTranslated(vs, ps)) {
      ADD_FAILURE() << "translation failed";
      return false;
    }
    return cache_->GetCurrentStateDescription(vs, ps, primitive, depth_control, color_mask, key,
                                              out);
  }

  // The answer to one draw at the moment it was configured. The record outlasts that moment:
  // reading it again through GetPipelineAndLayout shows whether a placeholder has since been
  // replaced, while the pipeline field keeps the handle first returned.
  struct Configured {
    bool ok = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const Cache::PipelineLayoutProvider* layout = nullptr;
    const Cache::Pipeline* record = nullptr;
  };
  // Defaults describe a triangle list that writes the four components of colour 0, with depth and
  // stencil off. Every draw through here uses the plain vertex shader type, so the tessellation
  // test calls ConfigurePipeline itself.
  Configured Configure(Translation* ps, uint32_t key, uint32_t color_mask = 0xF,
                       uint32_t depth_control = 0,
                       const PrimitiveProcessingResult& primitive = Primitive(4)) {
    Configured result;
    result.ok =
        cache_->ConfigurePipeline(VertexTranslation(), ps, primitive, depth_control, color_mask,
                                  key, result.pipeline, result.layout, &result.record);
    return result;
  }

  RegisterFile regs_;
  memory::Memory memory_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanRenderTargetCache> render_target_cache_;
  std::unique_ptr<Cache> cache_;
  StringBuffer disassembly_;
  VulkanShader* vs_ = nullptr;
  VulkanShader* ps_ = nullptr;
  VulkanShader* ps_color_ = nullptr;
};

TEST_F(VulkanPipelineCacheTest, EqualMicrocodeGivesOneShaderWhateverTheType) {
  // The two lists differ in the lowest bit of the last word, which is enough to make a second
  // shader.
  const uint32_t words[4] = {0x12345678, 0, 0xFFFFFFFF, 0x80000000};
  const uint32_t other[4] = {0x12345678, 0, 0xFFFFFFFF, 0x80000001};
  const size_t before = cache_->shader_count();
  VulkanShader* vertex = cache_->LoadShader(Shader::Type::kVertex, words, 4);
  // The type is not part of the key: loading the same words as a pixel shader returns the existing
  // object, which keeps the type of its first load. Three loads of two distinct lists therefore
  // add two shaders.
  EXPECT_EQ(cache_->LoadShader(Shader::Type::kPixel, words, 4), vertex);
  EXPECT_EQ(vertex->type(), Shader::Type::kVertex);
  EXPECT_NE(cache_->LoadShader(Shader::Type::kVertex, other, 4), vertex);
  EXPECT_EQ(cache_->shader_count(), before + 2);
  // The map's key is the hash of the bytes as they lie in guest memory.
  EXPECT_EQ(cache_->LoadShaderWithHash(Shader::Type::kVertex, other, 4, vertex->ucode_data_hash()),
            vertex);
}

TEST_F(VulkanPipelineCacheTest, VertexModificationFollowsClipPointAndTessellationState) {
  const VulkanDevice::Properties& properties = device().properties();
  // The rows expect user planes to become clip or cull distances, which needs both features.
  ASSERT_TRUE(properties.shaderClipDistance && properties.shaderCullDistance);
  struct Row {
    const char* name;
    uint32_t clip_control;
    HostVertexShaderType type;
    bool param_gen_used;
    uint32_t clip_planes, clip_cull, clip_mode, point_size, tessellation_mode;
  };
  // Bits 0 to 5 enable planes, bit 14 upwards holds the clip mode, bit 16 turns clipping off and
  // bit 17 makes the planes cull-only. So 0x5 counts two planes, 0x3F with bit 17 counts six as
  // cull distances, and 0x3F with bit 16 counts none.
  const Row rows[] = {
      {"planes 0 and 2 as clip distances", 0x5, HostVertexShaderType::Vertex, false, 2, 0, 0, 0, 0},
      {"cull-only planes as cull distances", 0x3F | 1u << 17, HostVertexShaderType::Vertex, false,
       6, 1, 0, 0, 0},
      {"clipping disabled drops the planes", 0x3F | 1u << 16, HostVertexShaderType::Vertex, false,
       0, 0, 0, 0, 0},
      {"no planes", 0, HostVertexShaderType::Vertex, false, 0, 0, 0, 0, 0},
      {"the clip mode field", 2u << 14, HostVertexShaderType::Vertex, false, 0, 0, 2, 0, 0},
      {"point expansion takes the caller's flag", 0, HostVertexShaderType::PointListAsTriangleStrip,
       true, 0, 0, 0, 1, 0},
      {"a domain shader takes the tessellation mode", 0,
       HostVertexShaderType::TriangleDomainPatchIndexed, false, 0, 0, 0, 0, 2},
  };
  // Set for all rows, though the domain shader row alone expects 2 in its key. The others expect
  // 0, so a register value that means nothing to a shader type must not split its translations.
  regs_.Set(reg::VGT_HOS_CNTL, 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    regs_.Set(reg::PA_CL_CLIP_CNTL, row.clip_control);
    const VKey key(
        cache_->BuildVertexShaderModification(*vs_, row.type, 0x8001, row.param_gen_used));
    // The mask is handed through unchanged, bits 0 and 15 here, whatever the row's clip state is.
    EXPECT_EQ(key.interpolator_mask(), 0x8001u);
    EXPECT_EQ(key.user_clip_plane_count(), row.clip_planes);
    EXPECT_EQ(key.user_clip_plane_cull(), row.clip_cull != 0);
    EXPECT_EQ(key.point_user_clip_mode(), row.clip_mode);
    EXPECT_EQ(key.output_point_parameters(), row.point_size != 0);
    EXPECT_EQ(key.host_vertex_shader_type(), row.type);
    EXPECT_EQ(key.tessellation_mode(), row.tessellation_mode);
    // The shader exports no vertex kill.
    EXPECT_FALSE(key.vertex_kill_and());
  }
}

TEST_F(VulkanPipelineCacheTest, PixelModificationCentroidsAndParameterGeneration) {
  // The three registers a centroid choice is made from, and the mask expected. The sampling mode
  // lies from bit 2 of the context register, and the list of exceptions in the upper half of the
  // interpolator register.
  struct Row {
    const char* name;
    uint32_t msaa, context_misc, interpolator_control;
    uint32_t centroid;
  };
  const Row rows[] = {
      {"no MSAA: none", 0, 0, 0, 0},
      {"MSAA, mode 0: all", 2, 0, 0, 0x00F3},
      {"MSAA, mode 1: none", 2, 1u << 2, 0, 0},
      {"MSAA, mode 2: all but the listed", 1, 2u << 2, 0x0011u << 16, 0x00E2},
      {"MSAA, mode 3: as mode 2", 1, 3u << 2, 0xFFFFu << 16, 0},
  };
  // The interpolators in use are 0x00F3 in each row. Mode 2 with the list 0x0011 leaves 0x00F3 &
  // ~0x0011 = 0x00E2; mode 3 with the list 0xFFFF leaves 0. Without multisampling the result is 0,
  // even though mode 0 would otherwise select them all.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sample count sits above the pitch in this register, so the pitch has to be written again
    // along with it.
    regs_.Set(reg::RB_SURFACE_INFO, 1280 | row.msaa << 16);
    regs_.Set(reg::SQ_CONTEXT_MISC, row.context_misc);
    regs_.Set(reg::SQ_INTERPOLATOR_CNTL, row.interpolator_control);
    const PKey key(cache_->BuildPixelShaderModification(*ps_, 0x00F3, -1, 0));
    EXPECT_EQ(key.interpolator_mask(), 0x00F3u);
    EXPECT_EQ(key.interpolators_centroid(), row.centroid);
    EXPECT_FALSE(key.param_gen_enable());
  }
  // Parameter generation, for points only when a point list is drawn; an index beyond 15 is none.
  regs_.Set(reg::VGT_DRAW_INITIATOR, 1);
  // 15 is the highest index that counts. The point flag comes from the primitive type in the draw
  // register, not from an argument, which is why the register changes between these calls.
  PKey key(cache_->BuildPixelShaderModification(*ps_, 0, 15, 0));
  EXPECT_TRUE(key.param_gen_enable());
  EXPECT_EQ(key.param_gen_interpolator(), 15u);
  EXPECT_TRUE(key.param_gen_point());
  regs_.Set(reg::VGT_DRAW_INITIATOR, 4);
  key = PKey(cache_->BuildPixelShaderModification(*ps_, 0, 3, 0));
  EXPECT_TRUE(key.param_gen_enable() && !key.param_gen_point());
  EXPECT_EQ(key.param_gen_interpolator(), 3u);
  // One past the last interpolator turns generation off and also leaves the index field at 0, so
  // the key equals that of a draw which never asked for it.
  key = PKey(cache_->BuildPixelShaderModification(*ps_, 0, 16, 0));
  EXPECT_FALSE(key.param_gen_enable());
  EXPECT_EQ(key.param_gen_interpolator(), 0u);
}

TEST_F(VulkanPipelineCacheTest, PixelModificationDepthModes) {
  using Mode = PKey::DepthStencilMode;
  // Both shaders are analysed first because the mode depends on what the microcode writes; the
  // alpha rules apply to a shader that exports colour 0.
  ps_color_->AnalyzeUcode(disassembly_);
  ps_->AnalyzeUcode(disassembly_);
  // Returns the mode with the pixel rate flag, so the Float24 cases can check both from one key.
  auto mode_of = [&](const Shader& shader, uint32_t depth_control) {
    const PKey key(cache_->BuildPixelShaderModification(shader, 0, -1, depth_control));
    return std::pair{key.depth_stencil_mode(), key.depth_float24_pixel_rate()};
  };
  // Early tests are allowed unless colour 0's alpha can drop the pixel.
  EXPECT_EQ(mode_of(*ps_, 0).first, Mode::kEarlyHint);
  EXPECT_EQ(mode_of(*ps_color_, 0).first, Mode::kEarlyHint);
  // An equality test can reject a pixel after the shader has run, so depth must not be settled
  // early. ps_ writes no colour 0 and keeps the early hint under the same register.
  regs_.Set(reg::RB_COLORCONTROL, 1u << 3 | 2);  // alpha test, equal
  EXPECT_EQ(mode_of(*ps_color_, 0).first, Mode::kNone);
  EXPECT_EQ(mode_of(*ps_, 0).first, Mode::kEarlyHint);
  // With the compare function 7 the test is on but rejects nothing, so the early hint comes back.
  regs_.Set(reg::RB_COLORCONTROL, 1u << 3 | 7);  // alpha test, always
  EXPECT_EQ(mode_of(*ps_color_, 0).first, Mode::kEarlyHint);
  regs_.Set(reg::RB_COLORCONTROL, 1u << 4);  // alpha to coverage
  EXPECT_EQ(mode_of(*ps_color_, 0).first, Mode::kNone);
  // Clears the alpha state, which would otherwise disturb the Float24 cases below.
  regs_.Set(reg::RB_COLORCONTROL, 0);

  // Float24 depth converted in the shader: only with the depth test on a float24 target; the
  // pixel rate follows the setting.
  regs_.Set(reg::RB_DEPTH_INFO, 1u << 16);
  // The format and the depth test are both right for a conversion, but the setting is off, so the
  // ordinary rule still holds.
  EXPECT_EQ(mode_of(*ps_, 0x2).first, Mode::kEarlyHint);
  for (bool round : {false, true}) {
    for (bool pixel_rate : {false, true}) {
      SCOPED_TRACE(std::string(round ? "rounding" : "truncating") +
                   (pixel_rate ? ", pixel rate" : ""));
      // The three guards live for one pass of the inner loop and restore the settings at its end.
      // Rebuild comes after them, so the caches are made under the new values.
      Setting convert(cvars::depth_float24_convert_in_pixel_shader, true);
      Setting rounding(cvars::depth_float24_round, round);
      Setting rate(cvars::vulkan_float24_depth_pixel_rate, pixel_rate);
      Rebuild();
      // Rebuild has replaced ps_ with a newly loaded shader, so the analysis made before the loop
      // no longer applies to it.
      ps_->AnalyzeUcode(disassembly_);
      const auto [mode, bit_49] = mode_of(*ps_, 0x2);
      EXPECT_EQ(mode, round ? Mode::kFloat24Rounding : Mode::kFloat24Truncating);
      EXPECT_EQ(bit_49, pixel_rate);
      // Without the test, or on another format, the ordinary rules.
      EXPECT_EQ(mode_of(*ps_, 0x4).first, Mode::kEarlyHint);
      // Same depth test on the other depth format, where no conversion is wanted and the pixel
      // rate flag must be clear as well. The Float24 format is put back below for the next pass.
      regs_.Set(reg::RB_DEPTH_INFO, 0);
      EXPECT_EQ(mode_of(*ps_, 0x2), std::pair(Mode::kEarlyHint, false));
      regs_.Set(reg::RB_DEPTH_INFO, 1u << 16);
    }
  }
}

TEST_F(VulkanPipelineCacheTest, BlendWords) {
  // Without this feature the constant alpha factors of the third row would become constant colour
  // ones; a test further down covers that case.
  ASSERT_TRUE(device().properties().constantAlphaColorBlendFactors);
  struct Row {
    const char* name;
    // The guest packs each half as source factor, combine code from bit 5 and destination factor
    // from bit 8, with alpha 16 bits higher. The expected word packs colour source, destination
    // and operation from bits 0, 4 and 8, alpha from 11, 15 and 19, and the write mask from 22.
    uint32_t blend_control, write_mask, word;
  };
  // Guest factors: 1 ONE, 6 SRC_ALPHA, 7 ONE_MINUS_SRC_ALPHA, 14 CONSTANT_ALPHA, 16
  // SRC_ALPHA_SATURATE, 2, 3 and 17-31 ZERO.
  const Row rows[] = {
      {"write mask 0 is blending off", 0x07060706, 0, 0x801},
      {"alpha blending", 6 | 0u << 5 | 7u << 8 | 1u << 16 | 1u << 21 | 0u << 24, 0xF,
       6 | 7u << 4 | 0u << 8 | 1u << 11 | 0u << 15 | 1u << 19 | 0xFu << 22},
      {"constant alpha kept, saturate, codes without factor",
       14 | 4u << 5 | 16u << 8 | 3u << 16 | 31u << 24, 0x5,
       12 | 14u << 4 | 4u << 8 | 0u << 11 | 0u << 15 | 0x5u << 22},
  };
  // In the third row guest 14 becomes Vulkan's factor 12, constant alpha, and guest 16 becomes 14,
  // saturate, while the combine code 4 passes through. The alpha codes 3 and 31 have no factor
  // there and become 0. A write mask of 0 gives 0x801 whatever the factors were: source ONE and
  // destination ZERO for colour and alpha, so equal states share one description.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cache_->BuildRenderTargetBlendState(row.blend_control, row.write_mask), row.word);
  }
}

// Creation threads of a storage load translate at once, each with its own translator: four
// translations of two shaders with equal binding lists, started together, register one layout,
// and each thread sees the id on return.
TEST_F(VulkanPipelineCacheTest, ConcurrentTranslationsRegisterOneLayout) {
  // The extra fetch of constant 1 changes the microcode, and so the shader, but not the list of
  // bindings.
  const auto a = FetchingPixelProgram({1, 2});
  const auto a_again = FetchingPixelProgram({1, 2, 1});
  VulkanShader* shaders[2] = {
      cache_->LoadShader(Shader::Type::kPixel, a.data(), uint32_t(a.size())),
      cache_->LoadShader(Shader::Type::kPixel, a_again.data(), uint32_t(a_again.size()))};
  std::vector<Translation*> translations;
  for (VulkanShader* shader : shaders) {
    shader->AnalyzeUcode(disassembly_);
    // Each shader is translated twice, once as built and once with an interpolator bit added. The
    // modifications differ, so four separate translations result and no two threads work on the
    // same one.
    for (uint64_t modification : {uint64_t{0}, PKey().Set(PKey::kInterpolatorMask, 1).value}) {
      translations.push_back(static_cast<Translation*>(shader->GetOrCreateTranslation(
          PKey(cache_->BuildPixelShaderModification(*shader, 0, -1, 0)).value | modification)));
    }
  }
  ASSERT_EQ(translations.size(), 4u);
  // Together with the spin below this is a starting gate: no thread translates until all four have
  // counted themselves in.
  std::atomic<uint32_t> ready{0};
  std::atomic<uint32_t> translated{0};
  std::vector<std::thread> threads;
  for (Translation* translation : translations) {
    // The translation is captured by value because the loop variable changes while the threads
    // run. The rest is captured by reference and stays alive until the joins.
    threads.emplace_back([&, translation] {
      // Built before the gate, so the time it takes does not spread out the translations that are
      // meant to collide. A translator is not shared between threads.
      SpirvShaderTranslator translator{SpirvShaderTranslator::Features(device())};
      ready.fetch_add(1);
      while (ready.load() < 4) {
        std::this_thread::yield();
      }
      // A thread that did not register the layout may use it as soon as it returns.
      if (cache_->TranslateAnalyzedShader(translator, *translation) &&
          static_cast<VulkanShader&>(translation->shader()).texture_binding_layout_user_uid() ==
              1) {
        // Threads count successes and the checks wait until after the joins, so a thread that saw
        // another id shows up as a total below 4.
        translated.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Four successes with one registered layout mean that the three threads which came later found
  // the first one's entry. The first id given out is 1; 0 belongs to shaders without bindings.
  EXPECT_EQ(translated.load(), 4u);
  EXPECT_EQ(cache_->texture_binding_layout_count(), 1u);
  EXPECT_EQ(shaders[0]->texture_binding_layout_user_uid(), 1u);
  EXPECT_EQ(shaders[1]->texture_binding_layout_user_uid(), 1u);
}

// Without constantAlphaColorBlendFactors (a portability device; lavapipe's flag cleared for the
// scope and the caches made under it, as the cache reads the device's features once): constant
// alpha as a colour factor becomes the constant colour, as an alpha factor it
// stays, and a description still holding it as a colour factor is refused.
TEST_F(VulkanPipelineCacheTest, ConstantAlphaColourFactorsWithoutTheFeature) {
  bool& feature =
      const_cast<VulkanDevice::Properties&>(device().properties()).constantAlphaColorBlendFactors;
  // The feature has to be present at first, or clearing it would change nothing.
  ASSERT_TRUE(feature);
  // The guard restores the flag when the test body ends. The caches made below keep the restricted
  // behaviour until TearDown destroys them.
  Setting without(feature, false);
  Rebuild();
  // Source colour 14, destination colour 15, source alpha 14, destination alpha 15.
  const uint32_t word =
      cache_->BuildRenderTargetBlendState(14 | 15u << 8 | 14u << 16 | 15u << 24, 0xF);
  // For colour, guest 14 and 15 become Vulkan's constant colour factors 10 and 11. The same codes
  // in the alpha half stay constant alpha, 12 and 13, since the limit concerns colour factors
  // alone.
  EXPECT_EQ(word & 0xF, uint32_t(VK_BLEND_FACTOR_CONSTANT_COLOR));
  EXPECT_EQ((word >> 4) & 0xF, uint32_t(VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR));
  EXPECT_EQ((word >> 11) & 0xF, uint32_t(VK_BLEND_FACTOR_CONSTANT_ALPHA));
  EXPECT_EQ((word >> 15) & 0xF, uint32_t(VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA));
  Description d;
  // A plain description to carry the blend word; its own blend state does not matter, as it is
  // overwritten next.
  ASSERT_TRUE(Describe(nullptr, Primitive(4), 0, 0, kColor0, d));
  d.blend[0] = word;
  EXPECT_TRUE(cache_->IsPipelineDescriptionSupported(d));
  // Puts constant alpha back first as the colour source, then as the colour destination, leaving
  // the rest of the converted word alone. Either one must be enough for a refusal.
  for (uint32_t stored : {(word & ~0xFu) | VK_BLEND_FACTOR_CONSTANT_ALPHA,
                          (word & ~0xF0u) | (VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA << 4)}) {
    d.blend[0] = stored;
    EXPECT_FALSE(cache_->IsPipelineDescriptionSupported(d));
    // Only targets of the render pass count.
    d.render_pass_key = RenderPassKey::ColorBit(1);
    EXPECT_TRUE(cache_->IsPipelineDescriptionSupported(d));
    // The second stored word has to be tried against a pass that contains target 0 again, or it
    // would not be looked at.
    d.render_pass_key = kColor0;
  }
}

TEST_F(VulkanPipelineCacheTest, DescriptionOfADrawAndOfOneWithoutRasterization) {
  Translation* ps = PixelTranslation(ps_color_);
  // Cull and front face are chosen so that both appear in the first description and are missing
  // from the one without rasterization.
  regs_.Set(reg::PA_SU_SC_MODE_CNTL, 1u << 1 | 1u << 2);  // cull back, clockwise front
  regs_.Set(reg::PA_CL_CLIP_CNTL, 1u << 16);              // depth clamp with clipping off
  regs_.Set(reg::RB_BLENDCONTROL0, 0x00010001);
  // Depth test less-equal with write, stencil with separate back faces.
  const uint32_t depth_control = 0x2 | 0x4 | 3u << 4 | 0x1 | 0x80 | 7u << 8 | 1u << 11 | 2u << 14 |
                                 3u << 17 | 4u << 20 | 5u << 23 | 6u << 26 | 7u << 29;
  Description d;
  // Host type 6 is a triangle strip, Vulkan topology 4, and may carry restart. The key names
  // colour 0 and depth.
  ASSERT_TRUE(Describe(ps, Primitive(6, true), depth_control, 0xF, kColor0 | kDepth, d));
  EXPECT_EQ(d.vertex_shader_hash, 0x1111u);
  EXPECT_EQ(d.pixel_shader_hash, ps_color_->ucode_data_hash());
  EXPECT_EQ(d.pixel_shader_modification, ps->modification());
  EXPECT_EQ(d.render_pass_key, kColor0 | kDepth);
  // The part expected in both descriptions: topology, restart and depth clamp, the last one where
  // the device offers it.
  const uint32_t common = 4u << StateA::kTopologyShift | StateA::kRestart |
                          (device().properties().depthClamp ? StateA::kDepthClamp : 0);
  EXPECT_EQ(d.state_a, common | StateA::kCullBack | StateA::kFrontFaceClockwise |
                           StateA::kDepthWrite | 3u << StateA::kDepthCompareShift |
                           StateA::kStencilTest | 1u << 20 | 2u << 23 | 3u << 26 | 7u << 29);
  // The two stencil faces are split over the state words. The front operations 1, 2 and 3 and
  // compare 7 fill state_a from bit 20; the back operations 5, 6 and 7 start state_b, followed by
  // compare 4 at bit 9.
  EXPECT_EQ(d.state_b, 5u | 6u << 3 | 7u << 6 | 4u << 9);
  // Blend control 0x00010001 means source ONE and destination ZERO for both halves, so the factors
  // equal those of blending off and the write mask makes the difference. Target 1 is not in the
  // key, and its word stays 0.
  EXPECT_EQ(d.blend[0], 0x801u | 0xFu << 22);
  EXPECT_EQ(d.blend[1], 0u);

  // A surface pitch of 0 rasterizes nothing: only the shaders, the key and the primitive fields.
  regs_.Set(reg::RB_SURFACE_INFO, 0);
  Description off;
  ASSERT_TRUE(Describe(ps, Primitive(6, true), depth_control, 0xF, kColor0 | kDepth, off));
  // Cull, front face, depth and stencil are gone although their registers still hold values. Draws
  // that differ just in such state can then share one pipeline with rasterization off.
  EXPECT_EQ(off.state_a, common | StateA::kRasterizerDiscard);
  EXPECT_EQ(off.state_b, 0u);
  EXPECT_EQ(off.blend[0], 0u);
  EXPECT_EQ(off.pixel_shader_hash, d.pixel_shader_hash);
  EXPECT_EQ(off.render_pass_key, d.render_pass_key);
}

TEST_F(VulkanPipelineCacheTest, PrimitivesWithoutADescriptionAndTheSupportFilter) {
  Description d;
  // Triangle fans (5) and other unconvertible types have no description; a strip with the vertex
  // expansion needs restart.
  EXPECT_FALSE(Describe(nullptr, Primitive(5), 0, 0, kColor0, d));
  EXPECT_FALSE(Describe(nullptr, Primitive(0x15), 0, 0, kColor0, d));
  ASSERT_TRUE(Describe(nullptr, Primitive(8), 0, 0, kColor0, d));
  // The two lowest bits select the expansion and the topology follows from bit 2. A rectangle list
  // is expansion 2 over triangle lists, topology 3.
  EXPECT_EQ(d.state_a & 0x1F, 2u | 3u << StateA::kTopologyShift);
  ASSERT_TRUE(Describe(nullptr, Primitive(13), 0, 0, kColor0, d));
  // A quad list is expansion 3 over lines with adjacency, topology 6, which hands four vertices to
  // the geometry shader at a time. That stage is why the next check follows the device's geometry
  // shader feature.
  EXPECT_EQ(d.state_a & 0x1F, 3u | 6u << StateA::kTopologyShift);
  EXPECT_TRUE(cache_->IsPipelineDescriptionSupported(d) == device().properties().geometryShader);
  ASSERT_TRUE(Describe(nullptr, Primitive(4), 0, 0, kColor0, d));
  EXPECT_TRUE(cache_->IsPipelineDescriptionSupported(d));
  // A stored fan is refused.
  Description fan = d;
  // Swaps the topology for Vulkan's fan code, 5, within its three-bit field. The description path
  // above does not produce one, so it has to be written by hand, as if read from storage.
  fan.state_a = (fan.state_a & ~(7u << StateA::kTopologyShift)) | 5u << StateA::kTopologyShift;
  EXPECT_FALSE(cache_->IsPipelineDescriptionSupported(fan));
  // Point polygons, and a domain shader with a stage mask without tessellation evaluation.
  Description points = d;
  points.state_a |= 2u << StateA::kPolygonModeShift;
  EXPECT_EQ(cache_->IsPipelineDescriptionSupported(points),
            device().properties().pointPolygons && device().properties().fillModeNonSolid);
  // This second cache is not initialized; asking the filter needs nothing beyond the device and
  // the stage mask given here. The domain description is then tried against both masks.
  Cache vertex_only(*cp_, regs_, *render_target_cache_, VK_SHADER_STAGE_VERTEX_BIT);
  Description domain = d;
  domain.vertex_shader_modification = VKey().Set(VKey::kHostVertexShaderType, 3).value;
  EXPECT_FALSE(vertex_only.IsPipelineDescriptionSupported(domain));
  EXPECT_EQ(cache_->IsPipelineDescriptionSupported(domain),
            device().properties().tessellationShader);
}

TEST_F(VulkanPipelineCacheTest, EqualTextureBindingListsShareALayoutId) {
  const auto a = FetchingPixelProgram({0, 3});
  const auto a_again = FetchingPixelProgram({0, 3, 0});  // the same bindings, other microcode
  const auto b = FetchingPixelProgram({3});
  VulkanShader* shaders[3] = {
      cache_->LoadShader(Shader::Type::kPixel, a.data(), uint32_t(a.size())),
      cache_->LoadShader(Shader::Type::kPixel, a_again.data(), uint32_t(a_again.size())),
      cache_->LoadShader(Shader::Type::kPixel, b.data(), uint32_t(b.size()))};
  ASSERT_NE(shaders[0], shaders[1]);
  // Layout ids are given out as shaders are translated, so the order of this loop fixes the
  // numbers expected below: the list {0, 3} gets 1, its repeat finds 1 again, and {3} gets 2.
  for (VulkanShader* shader : shaders) {
    ASSERT_TRUE(cache_->EnsureShadersTranslated(VertexTranslation(), PixelTranslation(shader)));
  }
  // A shader without texture bindings registers nothing: it keeps the id 0 and does not add to the
  // count of two.
  Translation* empty = PixelTranslation(ps_);
  ASSERT_TRUE(cache_->EnsureShadersTranslated(VertexTranslation(), empty));
  ASSERT_EQ(shaders[0]->GetTextureBindingsAfterTranslation(),
            shaders[1]->GetTextureBindingsAfterTranslation());
  EXPECT_EQ(shaders[0]->texture_binding_layout_user_uid(), 1u);
  EXPECT_EQ(shaders[1]->texture_binding_layout_user_uid(), 1u);
  EXPECT_EQ(shaders[2]->texture_binding_layout_user_uid(), 2u);
  EXPECT_EQ(ps_->texture_binding_layout_user_uid(), 0u);
  EXPECT_EQ(cache_->texture_binding_layout_count(), 2u);
  EXPECT_EQ(shaders[0]->sampler_binding_count(),
            uint32_t(shaders[0]->GetSamplerBindingsAfterTranslation().size()));
}

// Pipeline creation, with what reached vkCreateGraphicsPipelines.
class VulkanPipelineCacheCreationTest : public VulkanPipelineCacheTest {
 protected:
  // Values copied out of the create info, whose pointers are good just for the length of the call.
  // The defaults cover what a call may leave out, such as a null sample mask or no colour
  // attachments.
  struct Seen {
    uint32_t stages = 0;
    VkShaderModule fragment = VK_NULL_HANDLE;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    uint32_t sample_mask = 0xFFFFFFFF;  // all ones without a mask
    bool discard = false;
    bool render_pass = false;
    bool dynamic_rendering = false;
    uint32_t attachments = 0;
    VkColorComponentFlags color_write_mask = 0;  // attachment 0's
  };
  void SetUp() override {
    VulkanPipelineCacheTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    // Installed after the base set-up has made the caches. Just the first create info is read, so
    // one call gives one entry, and the multisample, rasterization and blend state are
    // dereferenced without a null test: the cache has to supply them even with rasterization off.
    hook_ = std::make_unique<CreateHook>(
        device(), [this](VkDevice vk_device, VkPipelineCache pc, uint32_t count,
                         const VkGraphicsPipelineCreateInfo* info,
                         const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
          Seen seen;
          for (uint32_t i = 0; i < info->stageCount; ++i) {
            seen.stages |= info->pStages[i].stage;
            if (info->pStages[i].stage == VK_SHADER_STAGE_FRAGMENT_BIT) {
              seen.fragment = info->pStages[i].module;
            }
          }
          seen.samples = info->pMultisampleState->rasterizationSamples;
          if (info->pMultisampleState->pSampleMask) {
            seen.sample_mask = *info->pMultisampleState->pSampleMask;
          }
          seen.discard = info->pRasterizationState->rasterizerDiscardEnable;
          seen.render_pass = info->renderPass != VK_NULL_HANDLE;
          // Anything chained to the create info is taken for dynamic rendering. Chaining another
          // structure there would upset the tests that compare this flag.
          seen.dynamic_rendering = info->pNext != nullptr;
          seen.attachments = info->pColorBlendState->attachmentCount;
          if (seen.attachments) {
            seen.color_write_mask = info->pColorBlendState->pAttachments[0].colorWriteMask;
          }
          {
            // Creation threads run this hook at the same time as the test's thread. The lock
            // covers just the push and is released before the driver call, so creations may still
            // overlap.
            std::lock_guard lock(seen_mutex_);
            seen_.push_back(seen);
          }
          return CreateHook::Original()(vk_device, pc, count, info, allocator, pipelines);
        });
  }
  void TearDown() override {
    // The hook goes while the device and its function table still exist; the base tear-down comes
    // after it.
    hook_.reset();
    VulkanPipelineCacheTest::TearDown();
  }
  std::vector<Seen> TakeSeen() {
    // Takes the list and leaves it empty, so a caller sees what was created since the last call.
    // Some tests call it for that effect alone.
    std::lock_guard lock(seen_mutex_);
    return std::exchange(seen_, {});
  }

  using CreateHook = DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines>;
  std::unique_ptr<CreateHook> hook_;
  std::mutex seen_mutex_;
  std::vector<Seen> seen_;
};

TEST_F(VulkanPipelineCacheCreationTest, DescriptionsBecomePipelines) {
  // With creation on the calling thread, a pipeline has been through the hook by the time
  // Configure returns, and the list can be read at once.
  Setting async(cvars::async_shader_compilation, false);
  ASSERT_FALSE(render_target_cache_->native_2x_attachments())
      << "the emulated 2x row needs a device without native 2x";
  Translation* ps = PixelTranslation(ps_color_);
  struct Row {
    const char* name;
    bool dynamic_rendering;
    bool pixel_shader;
    uint32_t key;
    uint32_t depth_control;
    VkSampleCountFlagBits samples;
    uint32_t sample_mask;
    uint32_t attachments;
  };
  // The low bits of a key give the sample count: 1 for 2x, 2 for 4x. Emulated 2x asks for four
  // samples with the mask 0x9, binary 1001, which leaves samples 0 and 3. Attachments are numbered
  // like the targets, so colour 2 alone needs three. No two rows share both key and depth state,
  // or the later one would find the earlier pipeline and record nothing.
  const Row rows[] = {
      {"render pass, colour and depth", false, true, kColor0 | kDepth, 0x6 | 3u << 4,
       VK_SAMPLE_COUNT_1_BIT, 0xFFFFFFFF, 1},
      {"dynamic rendering", true, true, kColor0 | kDepth, 0x6, VK_SAMPLE_COUNT_1_BIT, 0xFFFFFFFF,
       1},
      {"4x", false, true, kColor0 | 2, 0, VK_SAMPLE_COUNT_4_BIT, 0xFFFFFFFF, 1},
      {"2x as samples 0 and 3 of 4", false, true, kColor0 | 1, 0, VK_SAMPLE_COUNT_4_BIT, 0x9, 1},
      {"2x as samples 0 and 3 of 4, dynamic rendering", true, true, kColor0 | kDepth | 1, 0x6,
       VK_SAMPLE_COUNT_4_BIT, 0x9, 1},
      {"colour 2 only: three attachments", false, true, RenderPassKey::ColorBit(2), 0,
       VK_SAMPLE_COUNT_1_BIT, 0xFFFFFFFF, 3},
      {"depth only, no pixel shader", false, false, kDepth, 0x6, VK_SAMPLE_COUNT_1_BIT, 0xFFFFFFFF,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Takes effect without a Rebuild, unlike the Float24 settings: the choice is made when a
    // pipeline is created.
    Setting dynamic(cvars::vulkan_dynamic_rendering, row.dynamic_rendering);
    const Configured c =
        Configure(row.pixel_shader ? ps : nullptr, row.key, 0x000F, row.depth_control);
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.pipeline, VK_NULL_HANDLE);
    ASSERT_NE(c.layout, nullptr);
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].samples, row.samples);
    EXPECT_EQ(seen[0].sample_mask, row.sample_mask);
    EXPECT_EQ(seen[0].dynamic_rendering, row.dynamic_rendering);
    EXPECT_EQ(seen[0].render_pass, !row.dynamic_rendering);
    EXPECT_EQ(seen[0].attachments, row.attachments);
    EXPECT_EQ(seen[0].fragment != VK_NULL_HANDLE, row.pixel_shader);
  }
  EXPECT_EQ(cache_->pipeline_count(), std::size(rows));
}

TEST_F(VulkanPipelineCacheCreationTest, DepthOnlyFragmentShaderOnlyWhereFloat24DepthNeedsIt) {
  Setting async(cvars::async_shader_compilation, false);
  Setting convert(cvars::depth_float24_convert_in_pixel_shader, true);
  // Needed so that the caches are made with the conversion setting on.
  Rebuild();
  const uint32_t float24 = kDepth | RenderPassKey::kDepthFloat24Bit;
  struct Row {
    const char* name;
    uint32_t key, depth_control;
    bool fragment;
  };
  // A fragment shader is needed where a converted depth value is compared or written. Compare 7
  // with write still stores depth and needs it; compare 7 without write, or the test switched off,
  // does neither, whatever the stencil does.
  const Row rows[] = {
      {"float24 depth test", float24, 0x2 | 1u << 4, true},
      {"float24, write only", float24, 0x2 | 0x4 | 7u << 4, true},
      {"float24, test off: always without write", float24, 0, false},
      {"float24, always without write, stencil on", float24, 0x2 | 7u << 4 | 0x1, false},
      {"24-bit unorm depth", kDepth, 0x2 | 1u << 4, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(Configure(nullptr, row.key, 0, row.depth_control).ok);
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].fragment != VK_NULL_HANDLE, row.fragment);
  }
}

// Descriptions as a damaged storage file may hold them reach no driver: every field all ones, or
// one bad field in an otherwise good description.
TEST_F(VulkanPipelineCacheCreationTest, ImpossibleDescriptionsAreRefusedBeforeTheDriver) {
  Setting async(cvars::async_shader_compilation, false);
  Setting dynamic(cvars::vulkan_dynamic_rendering, true);
  Translation* ps = PixelTranslation(ps_color_);
  Description good;
  ASSERT_TRUE(Describe(ps, Primitive(4), 0, 0xF, kColor0, good));
  // Translates both shaders and shows that the unchanged state can be created, so the refusals
  // below come from the one field altered. The recorded call is then dropped.
  ASSERT_TRUE(Configure(ps, kColor0).ok);
  TakeSeen();
  const Cache::PipelineLayoutProvider* layout = cp_->GetPipelineLayout(0, 0, 0, 0);
  ASSERT_NE(layout, nullptr);
  struct Row {
    const char* name;
    // A pointer to member lets each row name the one field it damages; the rest is copied from the
    // good description.
    uint32_t Description::*field;
    uint32_t value;
  };
  const Row rows[] = {
      {"sample field 3", &Description::render_pass_key, kColor0 | 3},
      {"polygon mode 3", &Description::state_a, 3u << 2 | 3u << StateA::kPolygonModeShift},
      {"triangle fan", &Description::state_a, 5u << 2},
      {"restart on a list", &Description::state_a, 3u << 2 | StateA::kRestart},
      {"patches without tessellation stages", &Description::state_a, 7u << 2},
      {"all ones", &Description::state_a, 0xFFFFFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Description d = good;
    d.*(row.field) = row.value;
    // An entry made by hand, outside the cache's map. It is built in place from two argument lists
    // because the record holds an atomic, which can be neither copied nor moved.
    Cache::PipelineMapEntry entry(std::piecewise_construct, std::forward_as_tuple(d),
                                  std::forward_as_tuple());
    Cache::PipelineCreationArguments arguments;
    arguments.pipeline = &entry;
    arguments.pipeline_layout = layout;
    arguments.vertex_shader = VertexTranslation();
    arguments.pixel_shader = ps;
    // Calls the creation step directly, without the filter for stored descriptions, so this step
    // has to refuse on its own. The record keeps its null pipeline, and the empty list after the
    // loop shows that no call reached the driver.
    EXPECT_FALSE(cache_->EnsurePipelineCreated(arguments));
    EXPECT_EQ(entry.second.pipeline.load(), VK_NULL_HANDLE);
  }
  EXPECT_TRUE(TakeSeen().empty());
  // The all-ones description whole: refused while resolving or creating.
  Description ones;
  // Sets the bytes of every field at once, including both shader hashes, which name no loaded
  // shader.
  std::memset(&ones, 0xFF, sizeof(ones));
  Cache::PipelineMapEntry entry(std::piecewise_construct, std::forward_as_tuple(ones),
                                std::forward_as_tuple());
  Cache::PipelineCreationArguments arguments;
  EXPECT_FALSE(
      cache_->TryGetPipelineCreationArgumentsForDescription(ones, &entry, arguments, false));
  EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(VulkanPipelineCacheCreationTest, DiscardRestartAndTheShortcut) {
  Setting async(cvars::async_shader_compilation, false);
  Translation* ps = PixelTranslation(ps_color_);
  // Rasterization off: one sample whatever the key, discard on.
  regs_.Set(reg::RB_SURFACE_INFO, 0);
  // The key asks for 4x, but without rasterization the sample count is not taken from it.
  ASSERT_TRUE(Configure(ps, kColor0 | 2).ok);
  std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].discard);
  EXPECT_EQ(seen[0].samples, VK_SAMPLE_COUNT_1_BIT);
  // Restores the pitch; with 0 the rest of the test would again describe draws without
  // rasterization.
  regs_.Set(reg::RB_SURFACE_INFO, 1280);

  // Restart on a list is never created, and the entry it inserted is gone.
  const size_t count = cache_->pipeline_count();
  EXPECT_FALSE(Configure(ps, kColor0, 0xF, 0, Primitive(4, true)).ok);
  EXPECT_EQ(cache_->pipeline_count(), count);
  EXPECT_TRUE(TakeSeen().empty());
  // On a strip it is.
  ASSERT_TRUE(Configure(ps, kColor0, 0xF, 0, Primitive(6, true)).ok);

  // The same state twice: the second takes the last pipeline without a map lookup.
  const Configured first = Configure(ps, kColor0, 0xF);
  // Read after the first call, which had to search the map because the draw before it was a strip.
  // The second call repeats the state and must leave the number as it is.
  const uint64_t lookups = cache_->pipeline_map_lookup_count();
  const Configured second = Configure(ps, kColor0, 0xF);
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(second.pipeline, first.pipeline);
  EXPECT_EQ(second.record, first.record);
  EXPECT_EQ(cache_->pipeline_map_lookup_count(), lookups);
  // Another state, then the first again: a map hit, no creation.
  TakeSeen();
  // A narrower write mask is a new state: one lookup and one creation, and it also replaces the
  // remembered last pipeline. Going back then costs a lookup but no creation, which makes two
  // lookups and one recorded call.
  ASSERT_TRUE(Configure(ps, kColor0, 0x3).ok);
  const Configured again = Configure(ps, kColor0, 0xF);
  EXPECT_EQ(again.pipeline, first.pipeline);
  EXPECT_EQ(cache_->pipeline_map_lookup_count(), lookups + 2);
  EXPECT_EQ(TakeSeen().size(), 1u);
}

// The generated stages in created pipelines: geometry shaders for points, rectangle lists and
// quad lists, and the tessellation vertex and control shaders around a domain shader, accepted by
// lavapipe under the validation layer.
TEST_F(VulkanPipelineCacheCreationTest, GeneratedStagesInCreatedPipelines) {
  Setting async(cvars::async_shader_compilation, false);
  const VulkanDevice::Properties& properties = device().properties();
  if (!properties.geometryShader || !properties.tessellationShader) {
    GTEST_SKIP() << "the device lacks geometry or tessellation shaders";
  }
  Translation* ps = PixelTranslation(ps_color_);
  constexpr VkShaderStageFlags kVsFs = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  constexpr VkShaderStageFlags kTessellation =
      VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT | VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT;
  struct Row {
    const char* name;
    HostVertexShaderType vertex_type;
    uint32_t host_type;
    uint32_t tessellation_mode;
    VkShaderStageFlags stages;
  };
  // The first three rows use the plain vertex shader, and the host primitive type brings in the
  // geometry stage. In the others the domain shader type brings in both tessellation stages, even
  // for type 4, otherwise an ordinary triangle list; the modes 0, 1 and 2 are discrete, continuous
  // and adaptive.
  const Row rows[] = {
      {"points", HostVertexShaderType::Vertex, 1, 0, kVsFs | VK_SHADER_STAGE_GEOMETRY_BIT},
      {"rectangle list", HostVertexShaderType::Vertex, 8, 0, kVsFs | VK_SHADER_STAGE_GEOMETRY_BIT},
      {"quad list", HostVertexShaderType::Vertex, 13, 0, kVsFs | VK_SHADER_STAGE_GEOMETRY_BIT},
      {"discrete triangle patches", HostVertexShaderType::TriangleDomainPatchIndexed, 0x11, 0,
       kVsFs | kTessellation},
      {"continuous quad patches", HostVertexShaderType::QuadDomainPatchIndexed, 0x12, 1,
       kVsFs | kTessellation},
      {"adaptive triangles", HostVertexShaderType::TriangleDomainPatchIndexed, 4, 2,
       kVsFs | kTessellation},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrimitiveProcessingResult primitive = Primitive(row.host_type);
    primitive.host_vertex_shader_type = row.vertex_type;
    primitive.tessellation_mode = row.tessellation_mode;
    Configured c;
    // Called directly, because the Configure helper has no way to pass another vertex shader type.
    c.ok = cache_->ConfigurePipeline(VertexTranslation(row.vertex_type), ps, primitive, 0, 0xF,
                                     kColor0, c.pipeline, c.layout, &c.record);
    ASSERT_TRUE(c.ok);
    EXPECT_NE(c.pipeline, VK_NULL_HANDLE);
    const std::vector<Seen> seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].stages, row.stages);
  }
}

// Asynchronous creation with the creation threads held where an order matters.
class VulkanPipelineCacheAsyncTest : public VulkanPipelineCacheCreationTest {
 protected:
  // The cache anew with asynchronous creation on and `threads` creation threads.
  void RebuildAsync(int32_t threads) {
    // Writes the settings without guards of its own; async_ and threads_ below restore them when
    // the fixture is destroyed. The settings are written first because Rebuild starts the threads
    // according to them.
    cvars::async_shader_compilation = true;
    cvars::vulkan_pipeline_creation_threads = threads;
    Rebuild();
  }
  void TearDown() override {
    // A failed assertion may leave the threads held. They are released before the base tear-down
    // waits for submissions and destroys the cache; cache_ is null where a test has already
    // destroyed it.
    if (cache_) {
      cache_->SetCreationThreadsHeldForTesting(false);
    }
    VulkanPipelineCacheCreationTest::TearDown();
  }
  // Waits (bounded) until the creation threads have nothing queued or in flight.
  bool AwaitCreationThreads() {
    // Gives up after 20000 sleeps of a millisecond, at least 20 seconds, and returns whether the
    // work finished, so a stuck thread fails the test and does not hang it.
    for (int i = 0; i < 20000 && cache_->HasPendingAsyncPipelines(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !cache_->HasPendingAsyncPipelines();
  }
  static bool IsPlaceholder(const Configured& c) {
    // Reads the record as it is now, so the answer for one draw can change from true to false
    // while the test runs.
    VkPipeline pipeline;
    const Cache::PipelineLayoutProvider* layout;
    bool placeholder = false;
    Cache::GetPipelineAndLayout(c.record, pipeline, layout, &placeholder);
    return placeholder;
  }

  Setting<bool> async_{cvars::async_shader_compilation, true};
  Setting<int32_t> threads_{cvars::vulkan_pipeline_creation_threads, 2};
};

TEST_F(VulkanPipelineCacheAsyncTest, PlaceholdersUntilTheSubmissionEndsRetiredOnceItCompleted) {
  // Both passes must end in the same state. With the threads held, the end of the submission has
  // to create the queued pipelines itself; with them running, it has to wait for what they still
  // have in flight.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "threads held: the submission end creates them" : "threads running");
    RebuildAsync(2);
    ASSERT_EQ(cache_->creation_thread_count(), 2u);
    ASSERT_NE(cache_->placeholder_fragment_shader(), VK_NULL_HANDLE);
    Translation* ps = PixelTranslation(ps_color_);
    std::atomic<int> destroyed{0};
    // Installed after the rebuild, so pipelines of an earlier cache are not counted.
    DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyPipeline> destroy(
        device(), [&](VkDevice vk_device, VkPipeline pipeline, const VkAllocationCallbacks* a) {
          ++destroyed;
          decltype(destroy)::Original()(vk_device, pipeline, a);
        });
    cache_->SetCreationThreadsHeldForTesting(true);
    ASSERT_TRUE(cp_->BeginSubmission(true));
    std::vector<Configured> frame;
    std::vector<VkPipeline> placeholders;
    // The write mask is part of the blend word, so the masks 1 to 8 give eight descriptions, each
    // with a placeholder now and a final pipeline later.
    for (uint32_t mask = 1; mask <= 8; ++mask) {
      frame.push_back(Configure(ps, kColor0, mask));
      ASSERT_TRUE(frame.back().ok);
      EXPECT_TRUE(IsPlaceholder(frame.back()));
      placeholders.push_back(frame.back().pipeline);
    }
    EXPECT_TRUE(cache_->HasPendingAsyncPipelines());
    for (const Seen& seen : TakeSeen()) {
      EXPECT_EQ(seen.fragment, cache_->placeholder_fragment_shader());
    }
    if (!held) {
      cache_->SetCreationThreadsHeldForTesting(false);
    }
    // Runs the end_submission hook of the fixture, and through it the cache's EndSubmission.
    ASSERT_TRUE(cp_->EndSubmission(false));
    // Every final pipeline exists once the submission has ended.
    EXPECT_FALSE(cache_->HasPendingAsyncPipelines());
    for (size_t i = 0; i < frame.size(); ++i) {
      Configured now;
      bool placeholder = true;
      Cache::GetPipelineAndLayout(frame[i].record, now.pipeline, now.layout, &placeholder);
      EXPECT_FALSE(placeholder);
      EXPECT_NE(now.pipeline, VK_NULL_HANDLE);
      EXPECT_NE(now.pipeline, placeholders[i]);
      // The placeholder and its successor share a layout, so a layout taken at draw time still
      // fits the final pipeline.
      EXPECT_EQ(now.layout, frame[i].layout);
    }
    std::vector<Seen> finals = TakeSeen();
    EXPECT_EQ(finals.size(), 8u);
    for (const Seen& seen : finals) {
      EXPECT_NE(seen.fragment, cache_->placeholder_fragment_shader());
    }
    // The placeholders were replaced in the submission that just ended: not destroyed before it
    // completed.
    EXPECT_EQ(destroyed.load(), 0);
    ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
    // An empty submission gives the cache one more EndSubmission, this time with the first
    // submission complete, and by its end the eight placeholders must be gone.
    ASSERT_TRUE(cp_->BeginSubmission(true));
    ASSERT_TRUE(cp_->EndSubmission(false));
    EXPECT_EQ(destroyed.load(), 8);
    // A draw with the same state now takes the final pipeline.
    const Configured again = Configure(ps, kColor0, 1);
    EXPECT_FALSE(IsPlaceholder(again));
    cache_->SetCreationThreadsHeldForTesting(false);
  }
}

TEST_F(VulkanPipelineCacheAsyncTest, OneThreadCreatesInPriorityOrder) {
  // With a single thread the order of creation is the order of the queue, which can be compared
  // exactly; two threads could finish in either order.
  RebuildAsync(1);
  ASSERT_EQ(cache_->creation_thread_count(), 1u);
  Translation* ps = PixelTranslation(ps_color_);
  // Held until the four draws are queued. Otherwise the thread could take an invisible one before
  // a visible one was there to overtake it.
  cache_->SetCreationThreadsHeldForTesting(true);
  // Colour 0 invisible: priority 0; visible: 3. The invisible ones are queued first.
  struct Draw {
    uint32_t key, mask;
    uint8_t priority;
  };
  const Draw draws[] = {
      {kColor0, 0, 0}, {kColor0 | kDepth, 0, 0}, {kColor0, 0xF, 3}, {kColor0 | kDepth, 0x7, 3}};
  for (const Draw& draw : draws) {
    EXPECT_EQ(Cache::GetPipelinePriority(ps_color_, draw.mask), draw.priority);
    ASSERT_TRUE(Configure(ps, draw.key, draw.mask).ok);
  }
  // Drops the placeholders created during the draws, leaving the final pipelines for the
  // comparison.
  TakeSeen();
  cache_->SetCreationThreadsHeldForTesting(false);
  ASSERT_TRUE(AwaitCreationThreads());
  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 4u);
  // The visible ones write colour 0; attachment 0's write mask tells them apart.
  EXPECT_NE(seen[0].color_write_mask, 0u);
  // The order within a priority is left open: the two visible pipelines need just to come before
  // the two invisible ones.
  EXPECT_NE(seen[1].color_write_mask, 0u);
  EXPECT_EQ(seen[2].color_write_mask, 0u);
  EXPECT_EQ(seen[3].color_write_mask, 0u);
}

TEST_F(VulkanPipelineCacheAsyncTest, NoPlaceholderWithoutPixelShaderOrWithoutThreads) {
  for (int32_t threads : {2, 0}) {
    SCOPED_TRACE(threads);
    RebuildAsync(threads);
    ASSERT_EQ(cache_->creation_thread_count(), uint32_t(threads));
    cache_->SetCreationThreadsHeldForTesting(true);
    // Without a pixel shader there is nothing for the placeholder fragment shader to stand in for,
    // so the final pipeline is created at once. Held threads prove it: a queued pipeline would
    // still be pending below.
    const Configured depth_only = Configure(nullptr, kDepth, 0, 0x6);
    ASSERT_TRUE(depth_only.ok);
    EXPECT_FALSE(IsPlaceholder(depth_only));
    // With no creation threads nothing could take over a queued pipeline, so a draw with a pixel
    // shader is created on the calling thread too.
    if (!threads) {
      const Configured colour = Configure(PixelTranslation(ps_color_), kColor0);
      ASSERT_TRUE(colour.ok);
      EXPECT_FALSE(IsPlaceholder(colour));
    }
    EXPECT_FALSE(cache_->HasPendingAsyncPipelines());
    for (const Seen& seen : TakeSeen()) {
      EXPECT_NE(seen.fragment, cache_->placeholder_fragment_shader());
    }
    cache_->SetCreationThreadsHeldForTesting(false);
  }
}

// The cache destroyed with final pipelines queued, and while the threads are creating them: the
// threads are joined first, every pipeline is destroyed once (the layer reports any left at
// device destruction).
TEST_F(VulkanPipelineCacheAsyncTest, ShutdownWithCreationQueuedOrInFlight) {
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "threads creating" : "threads held");
    RebuildAsync(2);
    Translation* ps = PixelTranslation(ps_color_);
    cache_->SetCreationThreadsHeldForTesting(true);
    for (uint32_t mask = 1; mask <= 6; ++mask) {
      ASSERT_TRUE(Configure(ps, kColor0, mask).ok);
    }
    EXPECT_TRUE(cache_->HasPendingAsyncPipelines());
    if (released) {
      cache_->SetCreationThreadsHeldForTesting(false);
    }
    // Has to return even while the threads are held, so shutting down overrides the hold. Queued
    // work must not count as pending afterwards.
    cache_->Shutdown();
    EXPECT_FALSE(cache_->HasPendingAsyncPipelines());
    EXPECT_EQ(cache_->pipeline_count(), 0u);
    EXPECT_EQ(cache_->creation_thread_count(), 0u);
    // Runs the destructor after an explicit Shutdown, which it has to accept, and keeps TearDown
    // from touching the cache.
    cache_.reset();
  }
}

// A final pipeline the driver refuses: the placeholder stays the entry's pipeline for good, no
// longer marked, and is not retired; a synchronous refusal leaves no entry.
TEST_F(VulkanPipelineCacheAsyncTest, RefusedFinalPipelineKeepsThePlaceholder) {
  // The recorder watches the same function this test hooks for itself, so it is taken out first.
  hook_.reset();
  RebuildAsync(2);
  Translation* ps = PixelTranslation(ps_color_);
  const VkShaderModule placeholder_module = cache_->placeholder_fragment_shader();
  // A plain integer is enough: the threads are held, so the refused creation runs on this thread
  // when the submission ends.
  int refused = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines> create(
      device(), [&](VkDevice vk_device, VkPipelineCache pc, uint32_t count,
                    const VkGraphicsPipelineCreateInfo* info, const VkAllocationCallbacks* a,
                    VkPipeline* pipelines) {
        for (uint32_t i = 0; i < info->stageCount; ++i) {
          // Any fragment module other than the placeholder's marks a final pipeline. Placeholders
          // go on to the driver, so the draw itself succeeds.
          if (info->pStages[i].stage == VK_SHADER_STAGE_FRAGMENT_BIT &&
              info->pStages[i].module != placeholder_module) {
            ++refused;
            pipelines[0] = VK_NULL_HANDLE;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
          }
        }
        return decltype(create)::Original()(vk_device, pc, count, info, a, pipelines);
      });
  cache_->SetCreationThreadsHeldForTesting(true);
  ASSERT_TRUE(cp_->BeginSubmission(true));
  const Configured c = Configure(ps, kColor0);
  ASSERT_TRUE(c.ok);
  EXPECT_TRUE(IsPlaceholder(c));
  ASSERT_TRUE(cp_->EndSubmission(false));
  EXPECT_EQ(refused, 1);
  Configured now;
  bool placeholder = true;
  Cache::GetPipelineAndLayout(c.record, now.pipeline, now.layout, &placeholder);
  // The handle is unchanged but the placeholder mark is gone, so later draws treat it as final and
  // do not try again: the refusal count stays at 1 below.
  EXPECT_EQ(now.pipeline, c.pipeline);
  EXPECT_FALSE(placeholder);
  // The next draw takes it as it is.
  const Configured again = Configure(ps, kColor0);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.pipeline, c.pipeline);
  EXPECT_EQ(refused, 1);
  // The -1 in the message is VK_ERROR_OUT_OF_HOST_MEMORY, the result the hook returned.
  EXPECT_TRUE(log().Has("VulkanPipelineCache: vkCreateGraphicsPipelines failed (result=-1"));

  // Without threads the refusal fails the draw and removes the entry.
  cache_->SetCreationThreadsHeldForTesting(false);
  RebuildAsync(0);
  // The rebuilt cache has new shaders, so the translation must be taken again.
  ps = PixelTranslation(ps_color_);
  EXPECT_FALSE(Configure(ps, kColor0).ok);
  EXPECT_EQ(cache_->pipeline_count(), 0u);
}

// Creation stubbed (no driver work, so it runs under ThreadSanitizer): four threads replace 64
// placeholders while this thread reads the records; a pipeline is never seen without its layout.
TEST_F(VulkanPipelineCacheAsyncTest, RecordsArePublishedWhole) {
  // This test replaces creation altogether, so the recorder is removed before the stub goes in.
  hook_.reset();
  constexpr uint64_t kFirstStubHandle = 0x51000000;
  // Atomic, as four threads and the test draw handles from it. The stubbed handles are exactly
  // those from the first value up to the next one to be given out, which is how the destroy hook
  // recognises them.
  std::atomic<uint64_t> next_handle{kFirstStubHandle};
  std::atomic<int> creations{0};
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines> create(
      device(), [&](VkDevice, VkPipelineCache, uint32_t count, const VkGraphicsPipelineCreateInfo*,
                    const VkAllocationCallbacks*, VkPipeline* pipelines) {
        for (uint32_t i = 0; i < count; ++i) {
          pipelines[i] = reinterpret_cast<VkPipeline>(next_handle.fetch_add(1));
        }
        ++creations;
        return VK_SUCCESS;
      });
  // The stub's handles are dropped; the render target cache's real ones are destroyed.
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyPipeline> destroy(
      device(), [&](VkDevice vk_device, VkPipeline pipeline, const VkAllocationCallbacks* a) {
        const uint64_t handle = reinterpret_cast<uint64_t>(pipeline);
        if (handle < kFirstStubHandle || handle >= next_handle.load()) {
          decltype(destroy)::Original()(vk_device, pipeline, a);
        }
      });
  RebuildAsync(4);
  ASSERT_EQ(cache_->creation_thread_count(), 4u);
  Translation* ps = PixelTranslation(ps_color_);
  ASSERT_TRUE(cp_->BeginSubmission(true));
  std::vector<const Cache::Pipeline*> records;
  for (uint32_t i = 0; i < 64; ++i) {
    // 64 distinct blend words: eight source factors, eight combine codes.
    static constexpr uint32_t kSourceFactors[8] = {1, 4, 5, 6, 7, 8, 9, 10};
    // The low three bits of i pick the factor and the rest the combine code: 13 gives factor 8
    // with code 1. The destination factor stays 1.
    regs_.Set(reg::RB_BLENDCONTROL0, kSourceFactors[i % 8] | (i / 8) << 5 | 1u << 8);
    const Configured c = Configure(ps, kColor0);
    ASSERT_TRUE(c.ok);
    records.push_back(c.record);
    // Rereads the records collected so far after each new draw, 1 + 2 + ... + 64 = 2080 reads in
    // all, while the threads replace the pipelines behind them.
    for (const Cache::Pipeline* record : records) {
      VkPipeline pipeline;
      const Cache::PipelineLayoutProvider* layout;
      Cache::GetPipelineAndLayout(record, pipeline, layout);
      ASSERT_TRUE(pipeline != VK_NULL_HANDLE && layout != nullptr);
    }
  }
  ASSERT_TRUE(cp_->EndSubmission(false));
  // 64 placeholders and 64 final pipelines; two equal blend words would have shared an entry and
  // lowered the total.
  EXPECT_EQ(creations.load(), 128);
  ASSERT_TRUE(cp_->AwaitAllSubmissionsCompleted());
  // Destroyed while the hook above is still installed. Left to TearDown, the cache would hand the
  // stubbed handles to the real driver.
  cache_.reset();
}

// The map's hash is XXH3-64 of the 60 bytes, computed from their aligned words: the library's
// XXH3_64bits over the same bytes for the extremes, each field at INT64_MIN or all ones alone,
// every single byte set, and pseudo-random descriptions.
TEST(VulkanPipelineCacheDescriptions, TheMapHashIsXxh3OfTheSixtyBytes) {
  std::vector<std::array<uint8_t, 60>> cases;
  cases.push_back({});
  cases.emplace_back().fill(0xFF);
  // Offsets 0 to 48, seven aligned words that cover the first 56 bytes; the last four are reached
  // by the loops that follow.
  for (size_t offset = 0; offset + 8 <= 56; offset += 8) {
    for (uint64_t value : {uint64_t(INT64_MIN), ~uint64_t(0)}) {
      std::memcpy(cases.emplace_back().data() + offset, &value, 8);
    }
  }
  for (size_t i = 0; i < 60; ++i) {
    // The top bit keeps the value from being 0, and the position in the lower bits makes each case
    // different: byte 5 holds 0x85.
    cases.emplace_back()[i] = uint8_t(0x80 | i);
  }
  // A fixed start makes the sequence the same on each run, so a failing case can be repeated. The
  // top byte of the state is used because the low bits of such a generator repeat after a short
  // period.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int n = 0; n < 1000; ++n) {
    std::array<uint8_t, 60>& bytes = cases.emplace_back();
    for (uint8_t& byte : bytes) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      byte = uint8_t(state >> 56);
    }
  }
  for (const std::array<uint8_t, 60>& bytes : cases) {
    // Compiles just while the description is exactly 60 bytes and trivially copyable, so a change
    // to its size is caught here at build time.
    const auto description = std::bit_cast<Description>(bytes);
    ASSERT_EQ(Cache::PipelineDescriptionHasher()(description),
              size_t(XXH3_64bits(bytes.data(), bytes.size())))
        << ::testing::PrintToString(bytes);
  }
}

TEST(VulkanPipelineCacheThreads, CountFromTheSettingAndTheProcessors) {
  struct Row {
    int32_t setting;
    uint32_t processors, threads;
  };
  // A setting of -1 takes three quarters of the processors, rounded down but at least 1: 8 gives
  // 6, 2 gives 1. A positive setting is capped at the processor count, 64 on 8 giving 8, and 0
  // means no threads. An unknown count, 0, is treated as 6, so -1 gives 4 and 32 gives 6.
  const Row rows[] = {{-1, 2, 1}, {-1, 8, 6}, {-1, 16, 12}, {-1, 1, 1}, {-1, 0, 4},
                      {64, 8, 8}, {0, 8, 0},  {3, 8, 3},    {32, 0, 6}};
  for (const Row& row : rows) {
    EXPECT_EQ(Cache::GetPipelineCreationThreadCount(row.setting, row.processors), row.threads)
        << row.setting << " on " << row.processors;
  }
}

TEST(VulkanPipelineCacheSettings, ParseRulesOfTheRegisteredCallbacks) {
  cvar::FlagInfo* threads = cvar::FindFlag("vulkan_pipeline_creation_threads");
  cvar::FlagInfo* wireframe = cvar::FindFlag("vulkan_tessellation_wireframe");
  ASSERT_TRUE(threads && wireframe && cvar::FindFlag("vulkan_float24_depth_pixel_rate"));
  // The setters below write the real settings, so both are saved here and put back when the test
  // ends.
  Setting saved_threads(cvars::vulkan_pipeline_creation_threads, -1);
  Setting saved_wireframe(cvars::vulkan_tessellation_wireframe, false);
  struct Row {
    const char* text;
    bool accepted;
    int32_t value;
  };
  // The order matters, as a refused text leaves the value of the row before it. Digits followed by
  // letters count as far as they go, 12abc giving 12; 2147483648 is one more than an int32_t holds
  // and is refused, while its negative just fits.
  const Row rows[] = {{"-0", true, 0},
                      {"12abc", true, 12},
                      {"abc", false, 12},
                      {"2147483648", false, 12},
                      {"-2147483648", true, INT32_MIN},
                      {"", false, INT32_MIN}};
  for (const Row& row : rows) {
    // The setter called directly checks the form of the text and not the range, which is why
    // INT32_MIN gets through here.
    EXPECT_EQ(threads->setter(row.text), row.accepted) << row.text;
    EXPECT_EQ(cvars::vulkan_pipeline_creation_threads, row.value) << row.text;
  }
  // Any text is accepted for this flag, and these four mean false, since the comparison is
  // case-sensitive. The flag is set to true before each one so that the change shows.
  for (const char* text : {"True", "TRUE", "on", ""}) {
    cvars::vulkan_tessellation_wireframe = true;
    EXPECT_TRUE(wireframe->setter(text)) << text;
    EXPECT_FALSE(cvars::vulkan_tessellation_wireframe) << text;
  }
  for (const char* text : {"1", "true", "yes"}) {
    EXPECT_TRUE(wireframe->setter(text));
    EXPECT_TRUE(cvars::vulkan_tessellation_wireframe) << text;
  }
  // Setting by name applies the range.
  EXPECT_FALSE(cvar::SetFlagByName("vulkan_pipeline_creation_threads", "64"));
  // Both 64 and -2 would parse as numbers but are refused by the range, whereas 32 is allowed and
  // stored.
  EXPECT_FALSE(cvar::SetFlagByName("vulkan_pipeline_creation_threads", "-2"));
  EXPECT_TRUE(cvar::SetFlagByName("vulkan_pipeline_creation_threads", "32"));
  EXPECT_EQ(cvars::vulkan_pipeline_creation_threads, 32);
}

}  // namespace
}  // namespace qov::graphics::vulkan
