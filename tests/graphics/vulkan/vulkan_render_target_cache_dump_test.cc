// The render target cache's EDRAM buffer uses and its dumps on lavapipe: each render target is
// filled with a per-sample pattern by a fragment shader (colour, or depth with exported stencil),
// claims its tiles and is dumped; the EDRAM buffer read back must equal, bit for bit, a reference
// built here from the guest's in-tile sample layout walked forwards (pixel and sample to EDRAM
// word) and the CPU words of edram_words.h, while the shaders walk it backwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/edram_words.h"
#include "graphics/vulkan/glsl_compiler.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using CF = xenos::ColorRenderTargetFormat;
using DF = xenos::DepthRenderTargetFormat;
using Use = VulkanRenderTargetCache::EdramBufferUse;
using WriteState = VulkanRenderTargetCache::EdramWriteState;
using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;
using testing::TestCommandProcessor;

// The pattern of the fill shader, a hash of the pixel, the host sample and the component.
constexpr char kPatternGlsl[] = R"(
uint SaneHalf(uint h) {
  h &= 0xFFFFu;
  uint exponent = (h >> 10u) & 31u;
  return exponent == 0u ? h & 0x8000u : exponent == 31u ? h & 0xBFFFu : h;
}
int Snorm16(uint p) { return max(int(p << 16u) >> 16, -32767); }
uint Pattern(uint x, uint y, uint s, uint i) {
  uint h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (s * 0xC2B2AE3Du) ^ (i * 0x27D4EB2Fu);
  h ^= h >> 15u;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12u;
  return h;
}
)";
uint32_t Pattern(uint32_t x, uint32_t y, uint32_t s, uint32_t i) {
  uint32_t h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u) ^ (s * 0xC2B2AE3Du) ^ (i * 0x27D4EB2Fu);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// How the fill shader writes a render target and what the guest's words of a sample are.
enum class Fill {
  // 8 bits a component through a unorm view.
  kUnorm8,
  // The 16-bit fields of four components through an integer view.
  kUint16x4,
  // Two 32-bit words through an integer view.
  kUint32x2,
  // 24-bit unorm depth with exported stencil.
  kD24,
  // Halved 20e4 depth in a float depth buffer with exported stencil.
  kFloat24,
  // Through host views that are not integer, checked against the CPU words: four half floats
  // (k_2_10_10_10_FLOAT's 7e3), two half floats (k_16_16_FLOAT), two signed normalized values
  // (k_16_16), 10-bit unorm colour with 2-bit alpha (k_2_10_10_10), and linear values of a
  // gamma render target held as 16-bit unorm (k_8_8_8_8_GAMMA).
  kHalf4,
  kHalf2,
  kSnorm2,
  kUnorm10,
  kGammaLinear,
};

// A half float's field without infinities, NaNs and denormals, whose bits a render target write
// need not keep.
uint32_t SaneHalf(uint32_t h) {
  h &= 0xFFFF;
  const uint32_t exponent = (h >> 10) & 31;
  return exponent == 0 ? h & 0x8000 : exponent == 31 ? h & 0xBFFF : h;
}

Fill FillOf(RenderTargetKey key) {
  if (key.is_depth()) {
    return DF(key.resource_format()) == DF::kD24S8 ? Fill::kD24 : Fill::kFloat24;
  }
  switch (CF(key.resource_format())) {
    case CF::k_16_16_16_16:
    case CF::k_16_16_16_16_FLOAT:
      return Fill::kUint16x4;
    case CF::k_32_32_FLOAT:
      return Fill::kUint32x2;
    default:
      return Fill::kUnorm8;
  }
}

// The guest's word(s) of host sample `s` of pixel (x, y).
std::array<uint32_t, 2> SampleWords(Fill fill, uint32_t x, uint32_t y, uint32_t s) {
  auto p = [&](uint32_t i) { return Pattern(x, y, s, i); };
  switch (fill) {
    case Fill::kUnorm8:
      return {(p(0) & 0xFF) | (p(1) & 0xFF) << 8 | (p(2) & 0xFF) << 16 | (p(3) & 0xFF) << 24, 0};
    case Fill::kUint16x4:
      return {(p(0) & 0xFFFF) | p(1) << 16, (p(2) & 0xFFFF) | p(3) << 16};
    case Fill::kUint32x2:
      return {p(0), p(1)};
    case Fill::kD24:
    case Fill::kFloat24:
      // D24: codes below 2^21, whose unorm value the fill shader's single-precision depth
      // reaches within a quarter of a code (the whole range is checked on the CPU). Float24:
      // codes with a zero top bit, so that twice the host depth stays below 1.
      return {edram::DepthWord(p(0) & (fill == Fill::kD24 ? 0x1FFFFF : 0x7FFFFF), p(1)), 0};
    case Fill::kHalf4:
    case Fill::kHalf2: {
      std::array<uint32_t, 4> components;
      for (uint32_t i = 0; i < 4; ++i) {
        components[i] = std::bit_cast<uint32_t>(edram::Float16FieldToFloat32(SaneHalf(p(i))));
      }
      return fill == Fill::kHalf4 ? edram::ColorToWords(CF::k_2_10_10_10_FLOAT, components, {})
                                  : edram::ColorToWords(CF::k_16_16_FLOAT, components,
                                                        {edram::Component16::kFloat16, false});
    }
    case Fill::kSnorm2: {
      std::array<uint32_t, 4> components{};
      for (uint32_t i = 0; i < 2; ++i) {
        const int32_t k = std::max(int32_t(p(i) << 16) >> 16, -32767);
        components[i] = std::bit_cast<uint32_t>(float(k) / 32767.0f);
      }
      return edram::ColorToWords(CF::k_16_16, components, {edram::Component16::kSnorm16, false});
    }
    case Fill::kUnorm10:
      return {(p(0) & 0x3FF) | (p(1) & 0x3FF) << 10 | (p(2) & 0x3FF) << 20 | (p(3) & 3) << 30, 0};
    case Fill::kGammaLinear: {
      std::array<uint32_t, 4> components;
      for (uint32_t i = 0; i < 3; ++i) {
        components[i] = std::bit_cast<uint32_t>((float(p(i) & 0x3FF) + 0.5f) / 1023.0f);
      }
      components[3] = std::bit_cast<uint32_t>(float(p(3) & 0xFF) / 255.0f);
      return edram::ColorToWords(CF::k_8_8_8_8_GAMMA, components,
                                 {edram::Component16::kSnorm16, true});
    }
  }
  return {0, 0};
}

std::string FillShaderSource(Fill fill) {
  std::string source = "#version 450\n";
  if (fill == Fill::kD24 || fill == Fill::kFloat24) {
    source += "#extension GL_ARB_shader_stencil_export : require\n";
  }
  source += kPatternGlsl;
  switch (fill) {
    case Fill::kUnorm8:
      source += "layout(location = 0) out vec4 color;\n";
      break;
    case Fill::kUint16x4:
      source += "layout(location = 0) out uvec4 color;\n";
      break;
    case Fill::kUint32x2:
      source += "layout(location = 0) out uvec2 color;\n";
      break;
    case Fill::kHalf4:
    case Fill::kUnorm10:
    case Fill::kGammaLinear:
      source += "layout(location = 0) out vec4 color;\n";
      break;
    case Fill::kHalf2:
    case Fill::kSnorm2:
      source += "layout(location = 0) out vec2 color;\n";
      break;
    default:
      break;
  }
  // Twice the host float24 depth is the 20e4 value: the code's bits moved into a float's fields
  // (exact for normal codes; denormal codes scale their mantissa).
  source += R"(
float Float24HostDepth(uint code) {
  uint exponent = code >> 20u;
  uint mantissa = code & 0xFFFFFu;
  float value = exponent != 0u ? uintBitsToFloat(((exponent + 112u) << 23u) | (mantissa << 3u))
                               : float(mantissa) * exp2(-34.0);
  return value * 0.5;
}
void main() {
  uint x = uint(gl_FragCoord.x), y = uint(gl_FragCoord.y), s = uint(gl_SampleID);
)";
  switch (fill) {
    case Fill::kUnorm8:
      source +=
          "  color = vec4(uvec4(Pattern(x, y, s, 0u), Pattern(x, y, s, 1u), "
          "Pattern(x, y, s, 2u), Pattern(x, y, s, 3u)) & 0xFFu) / 255.0;\n";
      break;
    case Fill::kUint16x4:
      source +=
          "  color = uvec4(Pattern(x, y, s, 0u), Pattern(x, y, s, 1u), "
          "Pattern(x, y, s, 2u), Pattern(x, y, s, 3u)) & 0xFFFFu;\n";
      break;
    case Fill::kUint32x2:
      source += "  color = uvec2(Pattern(x, y, s, 0u), Pattern(x, y, s, 1u));\n";
      break;
    case Fill::kD24:
      source +=
          "  gl_FragDepth = float(Pattern(x, y, s, 0u) & 0x1FFFFFu) * (1.0 / 16777215.0);\n"
          "  gl_FragStencilRefARB = int(Pattern(x, y, s, 1u) & 0xFFu);\n";
      break;
    case Fill::kFloat24:
      source +=
          "  gl_FragDepth = Float24HostDepth(Pattern(x, y, s, 0u) & 0x7FFFFFu);\n"
          "  gl_FragStencilRefARB = int(Pattern(x, y, s, 1u) & 0xFFu);\n";
      break;
    case Fill::kHalf4:
    case Fill::kHalf2:
      source += R"(  for (uint i = 0u; i < 4u; ++i) {
    float value = unpackHalf2x16(SaneHalf(Pattern(x, y, s, i))).x;
)";
      source += fill == Fill::kHalf4 ? "    color[i] = value;\n  }\n"
                                     : "    if (i < 2u) { color[i] = value; }\n  }\n";
      break;
    case Fill::kSnorm2:
      source +=
          "  color = vec2(float(Snorm16(Pattern(x, y, s, 0u))), "
          "float(Snorm16(Pattern(x, y, s, 1u)))) / 32767.0;\n";
      break;
    case Fill::kUnorm10:
      source +=
          "  color = vec4(vec3(uvec3(Pattern(x, y, s, 0u), Pattern(x, y, s, 1u), "
          "Pattern(x, y, s, 2u)) & 0x3FFu) / 1023.0, float(Pattern(x, y, s, 3u) & 3u) / 3.0);\n";
      break;
    case Fill::kGammaLinear:
      source +=
          "  color = vec4((vec3(uvec3(Pattern(x, y, s, 0u), Pattern(x, y, s, 1u), "
          "Pattern(x, y, s, 2u)) & 0x3FFu) + 0.5) / 1023.0, "
          "float(Pattern(x, y, s, 3u) & 0xFFu) / 255.0);\n";
      break;
  }
  source += "}\n";
  return source;
}

constexpr char kFullScreenVertexShader[] = R"(#version 450
void main() {
  gl_Position = vec4(vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1) * 4.0 - 1.0, 0.0, 1.0);
}
)";

class RenderTargetCacheDumpTest : public testing::GpuHarness {
 protected:
  void TearDown() override {
    if (cache_) {
      OnGpuThread([&] { cache_.reset(); });
    }
    GpuHarness::TearDown();
  }

  bool Initialize(uint32_t scale_x = 1) {
    bool result = false;
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         scale_x, 1, command_processor());
      result = cache_->Initialize(1);
    });
    return result;
  }

  const ui::vulkan::VulkanDevice::Functions& dfn() const { return device().functions(); }
  VkDevice vk_device() const { return device().device(); }

  VkShaderModule Module(VkShaderStageFlagBits stage, const char* source) {
    std::vector<uint32_t> spirv;
    std::string error;
    if (!CompileGlslToSpirv(stage, source, spirv, error)) {
      ADD_FAILURE() << error;
      return VK_NULL_HANDLE;
    }
    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    info.codeSize = spirv.size() * 4;
    info.pCode = spirv.data();
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(dfn().vkCreateShaderModule(vk_device(), &info, nullptr, &module), VK_SUCCESS);
    return module;
  }

  // The rows that the tests fill and check: the first 4 rows of tiles.
  static uint32_t FilledHeight(RenderTargetKey key) {
    return 4 * (16u >> uint32_t{key.msaa() != xenos::MsaaSamples::k1X});
  }

  // Records the pattern's fill of the render target's first rows into the open submission, leaving
  // it as an attachment written (its recorded state says so). The objects the fill needs are
  // destroyed by DestroyFillObjects once the submission has completed.
  void RecordFill(VulkanRenderTarget& render_target) {
    const RenderTargetKey key = render_target.key();
    const Fill fill = FillFor(key);
    const bool is_depth = key.is_depth();
    const VkSampleCountFlagBits samples = cache_->HostSampleCountOf(key.msaa());
    VkFormat format;
    if (is_depth) {
      format = cache_->HostDepthFormatOf(DF(key.resource_format()));
    } else {
      format = cache_->OwnershipTransferFormatOf(CF(key.resource_format()), key.msaa());
    }
    // The host image is wider by the draw resolution scale (the fixture scales x only).
    const uint32_t width = key.width() * cache_->draw_resolution_scale_x();
    const uint32_t height = cache_->ComputeRenderTargetHeight(key.pitch_tiles_32(), key.msaa());
    const uint32_t filled_height = std::min(height, FilledHeight(key));

    VkAttachmentDescription attachment = {};
    attachment.format = format;
    attachment.samples = samples;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkImageLayout layout = is_depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                          : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachment.finalLayout = layout;
    const VkAttachmentReference reference = {0, layout};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    if (is_depth) {
      subpass.pDepthStencilAttachment = &reference;
    } else {
      subpass.colorAttachmentCount = 1;
      subpass.pColorAttachments = &reference;
    }
    VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    ASSERT_EQ(dfn().vkCreateRenderPass(vk_device(), &pass_info, nullptr, &fill_pass_), VK_SUCCESS);

    const VkImageView view =
        is_depth ? render_target.view_depth_stencil() : render_target.view_color_transfer();
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = fill_pass_;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &view;
    framebuffer_info.width = width;
    framebuffer_info.height = height;
    framebuffer_info.layers = 1;
    ASSERT_EQ(
        dfn().vkCreateFramebuffer(vk_device(), &framebuffer_info, nullptr, &fill_framebuffer_),
        VK_SUCCESS);

    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ASSERT_EQ(dfn().vkCreatePipelineLayout(vk_device(), &layout_info, nullptr, &fill_layout_),
              VK_SUCCESS);
    fill_vertex_ = Module(VK_SHADER_STAGE_VERTEX_BIT, kFullScreenVertexShader);
    fill_fragment_ = Module(VK_SHADER_STAGE_FRAGMENT_BIT, FillShaderSource(fill).c_str());
    ASSERT_TRUE(fill_vertex_ && fill_fragment_);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
      stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
      stages[i].module = i ? fill_fragment_ : fill_vertex_;
      stages[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vertex_input = {
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo assembly = {
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    const VkViewport viewport = {0, 0, float(width), float(height), 0, 1};
    const VkRect2D scissor = {{0, 0}, {width, filled_height}};
    VkPipelineViewportStateCreateInfo viewport_state = {
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport_state.viewportCount = 1;
    viewport_state.pViewports = &viewport;
    viewport_state.scissorCount = 1;
    viewport_state.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo rasterization = {
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = samples;
    // Every sample runs the shader, with its own index.
    multisample.sampleShadingEnable = VK_TRUE;
    multisample.minSampleShading = 1.0f;
    VkPipelineDepthStencilStateCreateInfo depth_stencil = {
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    depth_stencil.depthTestEnable = VK_TRUE;
    depth_stencil.depthWriteEnable = VK_TRUE;
    depth_stencil.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    depth_stencil.stencilTestEnable = VK_TRUE;
    depth_stencil.front = {VK_STENCIL_OP_REPLACE,
                           VK_STENCIL_OP_REPLACE,
                           VK_STENCIL_OP_REPLACE,
                           VK_COMPARE_OP_ALWAYS,
                           0xFF,
                           0xFF,
                           0};
    depth_stencil.back = depth_stencil.front;
    VkPipelineColorBlendAttachmentState blend_attachment = {};
    blend_attachment.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo blend = {
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = is_depth ? 0 : 1;
    blend.pAttachments = &blend_attachment;
    VkGraphicsPipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &rasterization;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pDepthStencilState = is_depth ? &depth_stencil : nullptr;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.layout = fill_layout_;
    pipeline_info.renderPass = fill_pass_;
    ASSERT_EQ(dfn().vkCreateGraphicsPipelines(vk_device(), VK_NULL_HANDLE, 1, &pipeline_info,
                                              nullptr, &fill_pipeline_),
              VK_SUCCESS);

    RecordedCommandBuffer& stream = command_processor().recorded_command_buffer();
    command_processor().FlushPendingBarriers();
    auto* begin = stream.AppendCommand<recorded::BeginRenderPass>(RecordedCommand::BeginRenderPass);
    begin->render_pass = fill_pass_;
    begin->framebuffer = fill_framebuffer_;
    begin->render_area = scissor;
    begin->contents = VK_SUBPASS_CONTENTS_INLINE;
    auto* bind = stream.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    bind->pipeline = fill_pipeline_;
    auto* draw = stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw);
    draw->vertex_count = 3;
    draw->instance_count = 1;
    stream.AppendCommand(RecordedCommand::EndRenderPass, 0);
    if (is_depth) {
      render_target.SetUsage(VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, layout);
    } else {
      render_target.SetUsage(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, layout);
    }
  }

  void DestroyFillObjects() {
    auto destroy = [&](auto function, auto& handle) {
      ui::vulkan::util::DestroyAndNullHandle(function, vk_device(), handle);
    };
    destroy(dfn().vkDestroyPipeline, fill_pipeline_);
    destroy(dfn().vkDestroyPipelineLayout, fill_layout_);
    destroy(dfn().vkDestroyShaderModule, fill_vertex_);
    destroy(dfn().vkDestroyShaderModule, fill_fragment_);
    destroy(dfn().vkDestroyFramebuffer, fill_framebuffer_);
    destroy(dfn().vkDestroyRenderPass, fill_pass_);
  }

  // The EDRAM buffer's words after filling it with 0xCDCDCDCD, filling `key`'s render target,
  // claiming `claimed_tiles` tiles from its base and recording `work` (on the GPU thread, in the
  // open submission), which leaves the buffer in compute-write use.
  std::vector<uint32_t> FillAndRun(RenderTargetKey key, uint32_t claimed_tiles,
                                   const std::function<void(VulkanRenderTarget&)>& work) {
    std::vector<uint32_t> words;
    OnGpuThread([&] {
      auto* render_target = static_cast<VulkanRenderTarget*>(cache_->GetOrCreateRenderTarget(key));
      ASSERT_NE(render_target, nullptr);
      cache_->ChangeOwnership(key, 0, claimed_tiles, nullptr);
      const uint32_t size = uint32_t(cache_->edram_buffer_size());
      VkBuffer upload;
      VkDeviceMemory upload_memory;
      ASSERT_TRUE(ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device(), size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          ui::vulkan::util::MemoryPurpose::kUpload, upload, upload_memory));
      void* mapping;
      ASSERT_EQ(dfn().vkMapMemory(vk_device(), upload_memory, 0, VK_WHOLE_SIZE, 0, &mapping),
                VK_SUCCESS);
      std::memset(mapping, 0xCD, size);
      command_processor().BeginSubmission(true);
      cache_->SwitchEdramBufferUse(Use::kTransferWrite);
      command_processor().FlushPendingBarriers();
      *command_processor().recorded_command_buffer().AppendCopyBuffer(
          upload, cache_->edram_buffer(), 1) = {0, 0, size};
      RecordFill(*render_target);
      work(*render_target);
      EXPECT_EQ(cache_->edram_buffer_use(), Use::kComputeWrite);
      EXPECT_EQ(cache_->edram_write_state(), WriteState::kUnorderedWrites);
      cache_->SwitchEdramBufferUse(Use::kTransferRead);
      const std::vector<uint8_t> bytes =
          command_processor().ReadBuffer(cache_->edram_buffer(), 0, size);
      words.resize(bytes.size() / 4);
      std::memcpy(words.data(), bytes.data(), words.size() * 4);
      DestroyFillObjects();
      command_processor().DestroyBufferAfterSubmission(upload);
      command_processor().FreeMemoryAfterSubmission(upload_memory);
    });
    return words;
  }
  // The same with a dump of the area of `rows` rows of `row_length` tiles every `pitch` tiles
  // from `base` as the work.
  std::vector<uint32_t> FillClaimAndDump(RenderTargetKey key, uint32_t claimed_tiles, uint32_t base,
                                         uint32_t row_length, uint32_t rows, uint32_t pitch) {
    return FillAndRun(key, claimed_tiles, [&](VulkanRenderTarget&) {
      EXPECT_TRUE(cache_->DumpToEdramBuffer(base, row_length, rows, pitch));
    });
  }

  // The EDRAM words expected after the dump: every sample of the render target's rows that lie
  // in `dumped_tiles` (absolute tiles) at its guest address, 0xCDCDCDCD elsewhere.
  std::vector<uint32_t> Reference(RenderTargetKey key, const std::vector<uint32_t>& dumped_tiles,
                                  size_t size_words) const {
    const uint32_t tile_count = xenos::GetEdramTileCount();
    std::vector<uint32_t> reference(size_words, 0xCDCDCDCD);
    std::vector<bool> dumped(tile_count);
    for (uint32_t tile : dumped_tiles) {
      dumped[tile] = true;
    }
    const Fill fill = FillFor(key);
    const uint32_t words_per_sample = key.is_64bpp() ? 2 : 1;
    const bool four = key.msaa() == xenos::MsaaSamples::k4X;
    const bool multisampled = key.msaa() != xenos::MsaaSamples::k1X;
    const uint32_t scale_x = cache_->draw_resolution_scale_x();
    const uint32_t tile_width = scale_x * (80 >> uint32_t{four}) / words_per_sample;
    const uint32_t tile_height = 16 >> uint32_t{multisampled};
    const uint32_t guest_samples = 1u << uint32_t(key.msaa());
    const uint32_t height = std::min(
        cache_->ComputeRenderTargetHeight(key.pitch_tiles_32(), key.msaa()), FilledHeight(key));
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < key.width() * scale_x; ++x) {
        const uint32_t tile =
            (key.base_tiles() + (y / tile_height) * key.pitch_tiles() + x / tile_width) &
            (tile_count - 1);
        if (!dumped[tile]) {
          continue;
        }
        for (uint32_t guest_sample = 0; guest_sample < guest_samples; ++guest_sample) {
          // 4x: 2 x 2 samples; 2x: one above the other, host samples 0 and 3 of a 4-sample
          // image on lavapipe (no 2-sample images).
          uint32_t ix = 0, iy = 0, host_sample = guest_sample;
          if (four) {
            ix = guest_sample & 1;
            iy = guest_sample >> 1;
          } else if (multisampled) {
            iy = guest_sample;
            host_sample = cache_->native_2x_attachments() ? guest_sample ^ 1 : 3 * guest_sample;
          }
          const std::array<uint32_t, 2> sample_words = SampleWords(fill, x, y, host_sample);
          for (uint32_t w = 0; w < words_per_sample; ++w) {
            uint32_t column = ((x % tile_width) * (four ? 2 : 1) + ix) * words_per_sample + w;
            const uint32_t row = (y % tile_height) * (multisampled ? 2 : 1) + iy;
            if (key.is_depth()) {
              column = (column + 40 * scale_x) % (80 * scale_x);
            }
            reference[(size_t(tile) * 16 + row) * 80 * scale_x + column] = sample_words[w];
          }
        }
      }
    }
    return reference;
  }

  Fill FillFor(RenderTargetKey key) const { return fill_override_ ? *fill_override_ : FillOf(key); }

  std::unique_ptr<VulkanRenderTargetCache> cache_;
  // The fill of the next render targets in place of their format's usual one.
  std::optional<Fill> fill_override_;
  VkRenderPass fill_pass_ = VK_NULL_HANDLE;
  VkFramebuffer fill_framebuffer_ = VK_NULL_HANDLE;
  VkPipelineLayout fill_layout_ = VK_NULL_HANDLE;
  VkShaderModule fill_vertex_ = VK_NULL_HANDLE;
  VkShaderModule fill_fragment_ = VK_NULL_HANDLE;
  VkPipeline fill_pipeline_ = VK_NULL_HANDLE;
};

// The first mismatching word, or -1.
int64_t FirstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) {
      return int64_t(i);
    }
  }
  return a.size() == b.size() ? -1 : int64_t(std::min(a.size(), b.size()));
}

TEST_F(RenderTargetCacheDumpTest, DumpsEqualTheGuestLayout) {
  ASSERT_TRUE(Initialize());
  struct Case {
    RenderTargetKey key;
    const char* name;
  };
  // Pitch 3 tiles, 7 tiles claimed from the base (two rows and one tile), dumped as an area of
  // pitch 3 from the base: runs with a partial last row.
  constexpr uint32_t kPitch = 3;
  const Case cases[] = {
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k1X, false, 0), "k_8_8_8_8 1x"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k4X, false, 0), "k_8_8_8_8 4x"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k2X, false, 0), "k_8_8_8_8 2x"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k1X, false, 5), "k_16_16_16_16"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k1X, false, 15), "k_32_32_FLOAT"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k1X, true, 0), "kD24S8"},
      {RenderTargetKey::Make(100, kPitch, xenos::MsaaSamples::k4X, true, 1), "kD24FS8 4x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t pitch = c.key.pitch_tiles();
    const uint32_t claimed = 2 * pitch + 1;
    const std::vector<uint32_t> words =
        FillClaimAndDump(c.key, claimed, c.key.base_tiles(), pitch, 3, pitch);
    std::vector<uint32_t> tiles;
    for (uint32_t i = 0; i < claimed; ++i) {
      tiles.push_back(c.key.base_tiles() + i);
    }
    const std::vector<uint32_t> reference = Reference(c.key, tiles, words.size());
    const int64_t difference = FirstDifference(words, reference);
    EXPECT_EQ(difference, -1) << "word " << difference << ": 0x" << std::hex
                              << (difference >= 0 ? words[difference] : 0) << " instead of 0x"
                              << (difference >= 0 ? reference[difference] : 0);
    OnGpuThread([&] { cache_->ResetOwnershipRanges(); });
  }
}

// At a draw resolution scale of 3 a tile is 240 samples across (120 for 64bpp): rows split into
// runs of elements at a scale that is neither 1 nor a power of two, and the exchanged halves of
// depth tiles are 120 samples wide.
TEST_F(RenderTargetCacheDumpTest, ScaledDumpsEqualTheGuestLayout) {
  ASSERT_TRUE(Initialize(3));
  constexpr uint32_t kPitch = 2;
  const RenderTargetKey keys[] = {
      RenderTargetKey::Make(40, kPitch, xenos::MsaaSamples::k4X, false, 0),
      RenderTargetKey::Make(40, kPitch, xenos::MsaaSamples::k1X, false, 15),
      RenderTargetKey::Make(40, kPitch, xenos::MsaaSamples::k1X, true, 0),
  };
  for (const RenderTargetKey& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key.key));
    const uint32_t pitch = key.pitch_tiles();
    const uint32_t claimed = 2 * pitch + 1;
    const std::vector<uint32_t> words =
        FillClaimAndDump(key, claimed, key.base_tiles(), pitch, 3, pitch);
    std::vector<uint32_t> tiles;
    for (uint32_t i = 0; i < claimed; ++i) {
      tiles.push_back(key.base_tiles() + i);
    }
    const std::vector<uint32_t> reference = Reference(key, tiles, words.size());
    const int64_t difference = FirstDifference(words, reference);
    EXPECT_EQ(difference, -1) << "word " << difference << ": 0x" << std::hex
                              << (difference >= 0 ? words[difference] : 0) << " instead of 0x"
                              << (difference >= 0 ? reference[difference] : 0);
    OnGpuThread([&] { cache_->ResetOwnershipRanges(); });
  }
}

// A render target based near the end of EDRAM continues at tile 0; an area that starts after the
// wrap is found at its own place in the render target.
TEST_F(RenderTargetCacheDumpTest, AreaPastTheWrapOfARenderTarget) {
  ASSERT_TRUE(Initialize());
  const uint32_t tile_count = xenos::GetEdramTileCount();
  const RenderTargetKey key =
      RenderTargetKey::Make(tile_count - 5, 4, xenos::MsaaSamples::k1X, false, 0);
  // Tiles from 5 before the end to 11 after the wrap; the area is the two rows from tile 3.
  const std::vector<uint32_t> words = FillClaimAndDump(key, 16, 3, 4, 2, 4);
  std::vector<uint32_t> tiles;
  for (uint32_t tile = 3; tile < 11; ++tile) {
    tiles.push_back(tile);
  }
  const std::vector<uint32_t> reference = Reference(key, tiles, words.size());
  const int64_t difference = FirstDifference(words, reference);
  EXPECT_EQ(difference, -1) << "word " << difference << ": 0x" << std::hex
                            << (difference >= 0 ? words[difference] : 0) << " instead of 0x"
                            << (difference >= 0 ? reference[difference] : 0);
}

// Host values through views that are not integer (4x on lavapipe) agree with the CPU words: the
// 7e3, half float, signed normalized and gamma emitters against edram_words.cc.
TEST_F(RenderTargetCacheDumpTest, NonIntegerHostValuesMatchTheCpuWords) {
  struct Case {
    uint32_t format;
    Fill fill;
    bool gamma_as_linear;
  };
  const Case cases[] = {
      {uint32_t(CF::k_2_10_10_10_FLOAT), Fill::kHalf4, false},
      {uint32_t(CF::k_16_16_FLOAT), Fill::kHalf2, false},
      {uint32_t(CF::k_16_16), Fill::kSnorm2, false},
      {uint32_t(CF::k_2_10_10_10), Fill::kUnorm10, false},
      {uint32_t(CF::k_8_8_8_8_GAMMA), Fill::kGammaLinear, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(xenos::GetColorRenderTargetFormatName(c.format));
    const std::string previous = cvar::GetFlagByName("gamma_render_target_as_unorm16");
    ASSERT_TRUE(cvar::SetFlagByName("gamma_render_target_as_unorm16",
                                    c.gamma_as_linear ? "true" : "false"));
    if (cache_) {
      OnGpuThread([&] { cache_.reset(); });
    }
    const bool initialized = Initialize();
    cvar::SetFlagByName("gamma_render_target_as_unorm16", previous);
    ASSERT_TRUE(initialized);
    ASSERT_FALSE(cache_->k_16_16_as_float());
    ASSERT_EQ(cache_->gamma_stored_as_unorm16(), c.gamma_as_linear);
    fill_override_ = c.fill;
    const RenderTargetKey key =
        RenderTargetKey::Make(30, 3, xenos::MsaaSamples::k4X, false, c.format);
    const std::vector<uint32_t> words = FillClaimAndDump(key, 9, 30, 3, 3, 3);
    std::vector<uint32_t> tiles;
    for (uint32_t tile = 30; tile < 39; ++tile) {
      tiles.push_back(tile);
    }
    const std::vector<uint32_t> reference = Reference(key, tiles, words.size());
    const int64_t difference = FirstDifference(words, reference);
    EXPECT_EQ(difference, -1) << "word " << difference << ": 0x" << std::hex
                              << (difference >= 0 ? words[difference] : 0) << " instead of 0x"
                              << (difference >= 0 ? reference[difference] : 0);
  }
  fill_override_.reset();
}

// The host depth store pipelines write the float bits of each sample of a rectangle where the
// transfers that keep host depth read them: word t x 1280 + row x 80 + column for tile t of the
// render target, the samples in the tile as in EDRAM without the exchange of depth's halves.
TEST_F(RenderTargetCacheDumpTest, HostDepthStoresWriteTheTransferAddresses) {
  ASSERT_TRUE(Initialize());
  constexpr uint32_t kPitch = 3;
  for (uint32_t msaa = 0; msaa < 3; ++msaa) {
    SCOPED_TRACE(msaa);
    const RenderTargetKey key =
        RenderTargetKey::Make(7, kPitch, xenos::MsaaSamples(msaa), true, uint32_t(DF::kD24FS8));
    // Across a tile boundary in both directions.
    const RenderTargetCache::Transfer::Rectangle rectangle = {
        8, msaa ? 16u : 8u, msaa == 2 ? 48u : 88u, msaa ? 8u : 16u};
    const VkPipeline pipeline = cache_->host_depth_store_pipeline(msaa);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    const std::vector<uint32_t> words = FillAndRun(key, 0, [&](VulkanRenderTarget& target) {
      TestCommandProcessor& processor = command_processor();
      processor.AddImageBarrier(
          target.image(), {VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, 0, 1, 0, 1},
          target.current_stage_mask(), VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
          target.current_access_mask(), VK_ACCESS_SHADER_READ_BIT, target.current_layout(),
          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_QUEUE_FAMILY_IGNORED,
          VK_QUEUE_FAMILY_IGNORED, true);
      cache_->SwitchEdramBufferUse(Use::kComputeWrite);
      processor.BindComputePipeline(pipeline);
      RecordedCommandBuffer& stream = processor.recorded_command_buffer();
      const VkDescriptorSet sets[] = {cache_->edram_storage_buffer_descriptor_set(),
                                      target.GetDescriptorSet()};
      auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(sets));
      bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
      bind->layout = cache_->host_depth_store_pipeline_layout();
      bind->set_count = 2;
      std::memcpy(bind + 1, sets, sizeof(sets));
      uint32_t constants[2], groups_x, groups_y;
      cache_->GetEdramRectangleDispatchInfo(rectangle, key.msaa(), constants[0], groups_x,
                                            groups_y);
      constants[1] = kPitch | 1 << 10 | 1 << 13 | uint32_t{cache_->native_2x_attachments()} << 16;
      auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                 sizeof(constants));
      push->layout = cache_->host_depth_store_pipeline_layout();
      push->stage_flags = VK_SHADER_STAGE_COMPUTE_BIT;
      push->size = sizeof(constants);
      std::memcpy(push + 1, constants, sizeof(constants));
      processor.FlushPendingBarriers();
      auto* dispatch = stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch);
      dispatch->group_count_x = groups_x;
      dispatch->group_count_y = groups_y;
      dispatch->group_count_z = 1;
      cache_->NoteEdramBufferWrites(WriteState::kUnorderedWrites);
    });
    OnGpuThread([&] { cache_->ResetOwnershipRanges(); });

    std::vector<uint32_t> reference(words.size(), 0xCDCDCDCD);
    const uint32_t columns_per_pixel = msaa == 2 ? 2 : 1, rows_per_pixel = msaa ? 2 : 1;
    for (uint32_t y = rectangle.y; y < rectangle.y + rectangle.height; ++y) {
      for (uint32_t x = rectangle.x; x < rectangle.x + rectangle.width; ++x) {
        for (uint32_t guest_sample = 0; guest_sample < (1u << msaa); ++guest_sample) {
          uint32_t ix = 0, iy = 0, host_sample = guest_sample;
          if (msaa == 2) {
            ix = guest_sample & 1;
            iy = guest_sample >> 1;
          } else if (msaa == 1) {
            iy = guest_sample;
            host_sample = cache_->native_2x_attachments() ? guest_sample ^ 1 : 3 * guest_sample;
          }
          const uint32_t column = x * columns_per_pixel + ix, row = y * rows_per_pixel + iy;
          const uint32_t tile = (row / 16) * kPitch + column / 80;
          const uint32_t code = SampleWords(Fill::kFloat24, x, y, host_sample)[0] >> 8;
          reference[tile * 1280 + (row % 16) * 80 + column % 80] =
              std::bit_cast<uint32_t>(edram::Float20e4ToHostDepth(code));
        }
      }
    }
    const int64_t difference = FirstDifference(words, reference);
    EXPECT_EQ(difference, -1) << "word " << difference << ": 0x" << std::hex
                              << (difference >= 0 ? words[difference] : 0) << " instead of 0x"
                              << (difference >= 0 ? reference[difference] : 0);
  }
}

TEST_F(RenderTargetCacheDumpTest, UseMasks) {
  struct Case {
    Use use;
    VkPipelineStageFlags stage;
    VkAccessFlags access;
  };
  const Case cases[] = {
      {Use::kFragmentRead, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
      {Use::kFragmentReadWrite, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT},
      {Use::kComputeRead, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
      {Use::kComputeWrite, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT},
      {Use::kTransferRead, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT},
      {Use::kTransferWrite, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT},
      // Not a use: read by fragment shaders.
      {Use(6), VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
      {Use(0xFFFFFFFF), VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT},
  };
  for (const Case& c : cases) {
    VkPipelineStageFlags stage = 0;
    VkAccessFlags access = 0;
    VulkanRenderTargetCache::EdramBufferUseMasks(c.use, stage, access);
    EXPECT_EQ(stage, c.stage) << uint32_t(c.use);
    EXPECT_EQ(access, c.access) << uint32_t(c.use);
  }
}

TEST_F(RenderTargetCacheDumpTest, UseSwitchesWritesAndCommits) {
  ASSERT_TRUE(Initialize());
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    VulkanRenderTargetCache& cache = *cache_;
    const auto& barriers = processor.pending_buffer_barriers();
    processor.BeginSubmission(true);
    EXPECT_EQ(cache.edram_buffer_use(), Use::kFragmentRead);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kNone);

    // Into compute writes: one barrier from fragment reads; compute writes always need a barrier
    // before the next use, whatever the caller notes.
    cache.SwitchEdramBufferUse(Use::kComputeWrite);
    ASSERT_EQ(barriers.size(), 1u);
    EXPECT_EQ(barriers[0].buffer, cache.edram_buffer());
    EXPECT_EQ(barriers[0].srcAccessMask, VkAccessFlags(VK_ACCESS_SHADER_READ_BIT));
    EXPECT_EQ(barriers[0].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(barriers[0].size, VK_WHOLE_SIZE);
    cache.NoteEdramBufferWrites(WriteState::kNone);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kUnorderedWrites);
    // The current use again: nothing queued, the writes stay pending.
    cache.SwitchEdramBufferUse(Use::kComputeWrite);
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kUnorderedWrites);
    // A commit of compute writes: a barrier of compute writes on themselves.
    cache.FlushEdramBufferWrites(WriteState::kUnorderedWrites);
    ASSERT_EQ(barriers.size(), 2u);
    EXPECT_EQ(barriers[1].srcAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(barriers[1].dstAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(cache.edram_write_state(), WriteState::kNone);
    processor.FlushPendingBarriers();

    // Interlocked writes: noted as given, committed only from their own level, and the commit is
    // queued even though an identical barrier was just flushed.
    cache.SwitchEdramBufferUse(Use::kFragmentReadWrite);
    cache.NoteEdramBufferWrites(WriteState::kInterlockWrites);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kInterlockWrites);
    processor.FlushPendingBarriers();
    cache.FlushEdramBufferWrites(WriteState::kUnorderedWrites);
    EXPECT_TRUE(barriers.empty());
    EXPECT_EQ(cache.edram_write_state(), WriteState::kInterlockWrites);
    for (int i = 0; i < 2; ++i) {
      cache.NoteEdramBufferWrites(WriteState::kInterlockWrites);
      cache.FlushEdramBufferWrites(WriteState::kInterlockWrites);
      ASSERT_EQ(barriers.size(), 1u) << i;
      EXPECT_EQ(barriers[0].srcAccessMask,
                VkAccessFlags(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT));
      EXPECT_EQ(barriers[0].dstAccessMask, barriers[0].srcAccessMask);
      EXPECT_EQ(cache.edram_write_state(), WriteState::kNone);
      processor.FlushPendingBarriers();
    }

    // Reads: a switch into one queues its barrier and forgets the writes; a commit there queues
    // nothing but still forgets the owners of the tiles (no earlier write can be missed).
    const RenderTargetKey key = RenderTargetKey::Make(10, 4, xenos::MsaaSamples::k1X, false, 0);
    ASSERT_NE(cache.GetOrCreateRenderTarget(key), nullptr);
    cache.ChangeOwnership(key, 0, 8, nullptr);
    ASSERT_GT(cache.tile_owners().size(), 1u);
    cache.NoteEdramBufferWrites(WriteState::kInterlockWrites);
    cache.SwitchEdramBufferUse(Use::kComputeRead);
    EXPECT_EQ(barriers.size(), 1u);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kNone);
    processor.FlushPendingBarriers();
    cache.NoteEdramBufferWrites(WriteState::kUnorderedWrites);
    EXPECT_EQ(cache.edram_write_state(), WriteState::kNone);
    cache.FlushEdramBufferWrites(WriteState::kNone);
    EXPECT_TRUE(barriers.empty());
    ASSERT_EQ(cache.tile_owners().size(), 1u);
    EXPECT_EQ(cache.tile_owners().begin()->second.owner, RenderTargetKey());
    EXPECT_TRUE(processor.EndSubmission(false));
  });
}

// Runs of two render targets, one of them in two runs: one pipeline bind per kind of render
// target, one descriptor set bind per render target (and one of the EDRAM buffer), the pitches
// pushed once and the start tile per span; an area that no render target owns records nothing.
TEST_F(RenderTargetCacheDumpTest, DumpRecordsEachBindOnce) {
  ASSERT_TRUE(Initialize());
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    VulkanRenderTargetCache& cache = *cache_;
    processor.BeginSubmission(true);
    EXPECT_TRUE(cache.DumpToEdramBuffer(0, 8, 4, 8));
    EXPECT_EQ(processor.recorded_command_buffer().size_words(), 0u);
    EXPECT_TRUE(processor.pending_buffer_barriers().empty());
    EXPECT_EQ(cache.edram_buffer_use(), Use::kFragmentRead);

    const RenderTargetKey color = RenderTargetKey::Make(0, 8, xenos::MsaaSamples::k1X, false, 0);
    const RenderTargetKey depth = RenderTargetKey::Make(2, 8, xenos::MsaaSamples::k1X, true, 0);
    ASSERT_NE(cache.GetOrCreateRenderTarget(color), nullptr);
    ASSERT_NE(cache.GetOrCreateRenderTarget(depth), nullptr);
    cache.ChangeOwnership(color, 0, 8, nullptr);
    cache.ChangeOwnership(depth, 0, 2, nullptr);
    // Colour owns tiles 0-1 and 4-7, depth 2-3; the area is the one row of 8 from tile 0.
    ASSERT_TRUE(cache.DumpToEdramBuffer(0, 8, 1, 8));
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::BindPipeline), 2u);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::BindDescriptorSets), 3u);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::PushConstants), 4u);
    const std::vector<const void*> dispatches = processor.FindRecorded(RecordedCommand::Dispatch);
    ASSERT_EQ(dispatches.size(), 3u);
    // Colour first (the smaller dump key), in tile order: 2 tiles, then 4; then depth's 2, each
    // tile 80 columns across.
    const uint32_t expected_groups_x[] = {2 * 80 / kDumpColumnsPerGroup,
                                          4 * 80 / kDumpColumnsPerGroup,
                                          2 * 80 / kDumpColumnsPerGroup};
    for (size_t i = 0; i < dispatches.size(); ++i) {
      const auto* dispatch = static_cast<const recorded::Dispatch*>(dispatches[i]);
      EXPECT_EQ(dispatch->group_count_x, expected_groups_x[i]) << i;
      EXPECT_EQ(dispatch->group_count_y, 1u) << i;
      EXPECT_EQ(dispatch->group_count_z, 1u) << i;
    }
    EXPECT_EQ(cache.edram_buffer_use(), Use::kComputeWrite);
    EXPECT_EQ(processor.timing_buckets().back(), 6u);
    EXPECT_TRUE(processor.EndSubmission(false));
  });
}

// Areas from guest values at their limits: nothing for empty ones, a whole-EDRAM row in
// dispatches within every device's 65535 groups (at scale 4, 16,384 groups of one row), and an
// area whose several rows have a pitch the shaders cannot take refused before anything is
// recorded. The dumps then run under the validation layer.
TEST_F(RenderTargetCacheDumpTest, AreasAtTheLimits) {
  ASSERT_TRUE(Initialize(4));
  OnGpuThread([&] {
    TestCommandProcessor& processor = command_processor();
    VulkanRenderTargetCache& cache = *cache_;
    const uint32_t tile_count = xenos::GetEdramTileCount();
    ASSERT_NE(cache.PrepareHostRenderTargetForWholeEdram(CF::k_8_8_8_8), nullptr);
    processor.BeginSubmission(true);
    EXPECT_TRUE(cache.DumpToEdramBuffer(0, 0, 5, 16));
    EXPECT_TRUE(cache.DumpToEdramBuffer(7, 16, 0, 16));
    EXPECT_TRUE(cache.DumpToEdramBuffer(0xFFFFFFFF, 16, 3, 0));
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::Dispatch), 0u);
    EXPECT_FALSE(cache.DumpToEdramBuffer(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::Dispatch), 0u);

    auto dumped_tiles = [&](size_t first) {
      uint64_t tiles = 0;
      const std::vector<const void*> dispatches = processor.FindRecorded(RecordedCommand::Dispatch);
      for (size_t i = first; i < dispatches.size(); ++i) {
        const auto* dispatch = static_cast<const recorded::Dispatch*>(dispatches[i]);
        EXPECT_LE(dispatch->group_count_x, 65535u);
        EXPECT_LE(dispatch->group_count_y, 65535u);
        // 320 columns a tile at scale 4.
        tiles += uint64_t(dispatch->group_count_x) / (320 / kDumpColumnsPerGroup) *
                 dispatch->group_count_y;
      }
      return tiles;
    };
    EXPECT_TRUE(cache.DumpToEdramBuffer(0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF));
    EXPECT_GE(processor.CountRecorded(RecordedCommand::Dispatch), 1u);
    EXPECT_EQ(dumped_tiles(0), tile_count);
    // As many rows as can be, each of the render target's pitch: EDRAM once.
    const size_t before = processor.CountRecorded(RecordedCommand::Dispatch);
    EXPECT_TRUE(cache.DumpToEdramBuffer(0, 16, 0xFFFFFFFF, 16));
    EXPECT_EQ(dumped_tiles(before), tile_count);
    EXPECT_TRUE(processor.EndSubmission(false));
  });
}

TEST_F(RenderTargetCacheDumpTest, FailedDumpPipelineIsKeptAndFailsTheDump) {
  ASSERT_TRUE(Initialize());
  OnGpuThread([&] {
    int attempts = 0;
    ui::vulkan::testing::DeviceFunctionHook<
        &ui::vulkan::VulkanDevice::Functions::vkCreateComputePipelines>
        fail(device(),
             [&](VkDevice, VkPipelineCache, uint32_t count, const VkComputePipelineCreateInfo*,
                 const VkAllocationCallbacks*, VkPipeline* pipelines) {
               ++attempts;
               for (uint32_t i = 0; i < count; ++i) {
                 pipelines[i] = VK_NULL_HANDLE;
               }
               return VK_ERROR_OUT_OF_DEVICE_MEMORY;
             });
    const DumpShaderKey key = DumpShaderKey::Make(xenos::MsaaSamples::k4X, 1, true);
    EXPECT_EQ(cache_->GetDumpPipeline(key), VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetDumpPipeline(key), VK_NULL_HANDLE);
    EXPECT_EQ(attempts, 1);
    const RenderTargetKey depth = RenderTargetKey::Make(0, 2, xenos::MsaaSamples::k4X, true, 1);
    ASSERT_NE(cache_->GetOrCreateRenderTarget(depth), nullptr);
    cache_->ChangeOwnership(depth, 0, 2, nullptr);
    command_processor().BeginSubmission(true);
    EXPECT_FALSE(cache_->DumpToEdramBuffer(0, 2, 1, 2));
    EXPECT_EQ(command_processor().CountRecorded(RecordedCommand::Dispatch), 0u);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(command_processor().EndSubmission(false));
  });
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to create a render target dumping "
                        "pipeline for 4-sample render targets with format kD24FS8"),
            1u);
}

}  // namespace
}  // namespace qov::graphics::vulkan
