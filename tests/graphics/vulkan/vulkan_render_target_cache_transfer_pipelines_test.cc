// Ownership transfer pipelines made by the render target cache on lavapipe under the validation
// layer: what the device is given per destination sample count with and without
// sampleRateShading (captured at vkCreateGraphicsPipelines), the depth and stencil state per
// output, both the render-pass and the dynamic-rendering forms, and failures kept as null entries
// without a second attempt or message. Also the services' filtering of the graphics pipeline,
// viewport and scissor the transfers set.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "graphics/flags.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/edram_words.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

using CF = xenos::ColorRenderTargetFormat;
using DF = xenos::DepthRenderTargetFormat;
using Msaa = xenos::MsaaSamples;
using ui::vulkan::VulkanDevice;

class BoolSetting {
 public:
  BoolSetting(bool& setting, bool value) : setting_(setting), saved_(setting) { setting = value; }
  ~BoolSetting() { setting_ = saved_; }

 private:
  bool& setting_;
  bool saved_;
};

// What one vkCreateGraphicsPipelines call was given.
struct CreatedPipeline {
  VkSampleCountFlagBits samples;
  bool sample_shading;
  float min_sample_shading;
  std::optional<uint32_t> sample_mask;
  std::optional<uint32_t> specialization;
  VkPipelineCreateFlags flags;
  bool has_base;
  bool has_render_pass;
  VkPipelineDepthStencilStateCreateInfo depth_stencil;
  uint32_t dynamic_state_count;
  uint32_t blend_attachment_count;
  uint32_t blend_write_mask;
};

class RenderTargetCacheTransferPipelineTest : public testing::GpuHarness {
 protected:
  RenderTargetCacheTransferPipelineTest()
      : GpuHarness(Options{.synchronization_validation = true}) {}
  void TearDown() override {
    if (cache_) {
      OnGpuThread([&] { cache_.reset(); });
    }
    GpuHarness::TearDown();
  }

  bool Initialize() {
    bool result = false;
    OnGpuThread([&] {
      cache_ = std::make_unique<VulkanRenderTargetCache>(register_file(), *memory(), trace_writer(),
                                                         1, 1, command_processor());
      result = cache_->Initialize(1);
    });
    return result;
  }

  static RenderPassKey ColorPass(Msaa msaa, CF format) {
    RenderPassKey key;
    key.key = uint32_t(msaa) | RenderPassKey::kTransferFormatsBit;
    key.SetColor(0, uint32_t(format));
    return key;
  }
  static RenderPassKey DepthPass(Msaa msaa, DF format) {
    RenderPassKey key;
    key.key = uint32_t(msaa);
    key.SetDepth(uint32_t(format));
    return key;
  }

  // Gets the pipelines of a key, capturing what each created pipeline was given.
  const std::array<VkPipeline, 4>* GetPipelines(TransferPipelineKey key,
                                                std::vector<CreatedPipeline>& created) {
    const std::array<VkPipeline, 4>* pipelines = nullptr;
    OnGpuThread([&] {
      ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines>
          hook(device(), [&](VkDevice vk_device, VkPipelineCache cache, uint32_t count,
                             const VkGraphicsPipelineCreateInfo* infos,
                             const VkAllocationCallbacks* allocator, VkPipeline* out) {
            for (uint32_t i = 0; i < count; ++i) {
              const VkGraphicsPipelineCreateInfo& info = infos[i];
              CreatedPipeline c{};
              c.samples = info.pMultisampleState->rasterizationSamples;
              c.sample_shading = info.pMultisampleState->sampleShadingEnable;
              c.min_sample_shading = info.pMultisampleState->minSampleShading;
              if (info.pMultisampleState->pSampleMask) {
                c.sample_mask = *info.pMultisampleState->pSampleMask;
              }
              const VkSpecializationInfo* specialization = info.pStages[1].pSpecializationInfo;
              if (specialization) {
                EXPECT_EQ(specialization->mapEntryCount, 1u);
                EXPECT_EQ(specialization->pMapEntries[0].constantID, 0u);
                c.specialization = *static_cast<const uint32_t*>(specialization->pData);
              }
              c.flags = info.flags;
              c.has_base = info.basePipelineHandle != VK_NULL_HANDLE;
              c.has_render_pass = info.renderPass != VK_NULL_HANDLE;
              c.depth_stencil = *info.pDepthStencilState;
              c.dynamic_state_count = info.pDynamicState->dynamicStateCount;
              c.blend_attachment_count = info.pColorBlendState->attachmentCount;
              c.blend_write_mask = c.blend_attachment_count
                                       ? info.pColorBlendState->pAttachments[0].colorWriteMask
                                       : 0;
              created.push_back(c);
            }
            return decltype(hook)::Original()(vk_device, cache, count, infos, allocator, out);
          });
      pipelines = cache_->GetTransferPipelines(key);
    });
    return pipelines;
  }

  std::unique_ptr<VulkanRenderTargetCache> cache_;
};

// Destinations at 1, 2 and 4 samples with and without sample-rate shading: one pipeline shading
// every sample, or one per guest sample with its mask and specialization value (host samples 0
// and 3 for guest 2x, which lavapipe holds in 4-sample images).
TEST_F(RenderTargetCacheTransferPipelineTest, PerSamplePipelinesAndMasks) {
  struct Row {
    Msaa msaa;
    bool sample_rate_shading;
    std::vector<uint32_t> masks;  // 0: none
    std::vector<uint32_t> specializations;
    VkSampleCountFlagBits samples;
  };
  const Row rows[] = {
      {Msaa::k1X, false, {0}, {}, VK_SAMPLE_COUNT_1_BIT},
      {Msaa::k4X, false, {1, 2, 4, 8}, {0, 1, 2, 3}, VK_SAMPLE_COUNT_4_BIT},
      {Msaa::k4X, true, {0}, {}, VK_SAMPLE_COUNT_4_BIT},
      {Msaa::k2X, false, {1, 8}, {0, 3}, VK_SAMPLE_COUNT_4_BIT},
      {Msaa::k2X, true, {0b1001}, {}, VK_SAMPLE_COUNT_4_BIT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "msaa " << uint32_t(row.msaa) << " sampleRateShading "
                                      << row.sample_rate_shading);
    std::optional<ui::vulkan::testing::CapabilityMasks> masks;
    if (!row.sample_rate_shading) {
      masks.emplace(device());
      masks->DisableFeature(&VulkanDevice::Properties::sampleRateShading);
    } else if (!device().properties().sampleRateShading) {
      GTEST_SKIP() << "the device has no sampleRateShading";
    }
    ASSERT_TRUE(Initialize());
    ASSERT_FALSE(cache_->native_2x_attachments());
    const TransferShaderKey shader_key =
        TransferShaderKey::Make(TransferKind::kColorIntoColor, row.msaa, 0, Msaa::k1X, 0);
    std::vector<CreatedPipeline> created;
    const std::array<VkPipeline, 4>* pipelines =
        GetPipelines({ColorPass(row.msaa, CF::k_8_8_8_8), shader_key}, created);
    ASSERT_NE(pipelines, nullptr);
    ASSERT_EQ(created.size(), row.masks.size());
    OnGpuThread([&] { EXPECT_EQ(cache_->GetTransferPipelineCount(shader_key), created.size()); });
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ((*pipelines)[i] != VK_NULL_HANDLE, i < created.size()) << i;
    }
    const bool per_sample = created.size() > 1;
    for (size_t i = 0; i < created.size(); ++i) {
      SCOPED_TRACE(i);
      const CreatedPipeline& c = created[i];
      EXPECT_EQ(c.samples, row.samples);
      EXPECT_EQ(c.sample_mask.value_or(0), row.masks[i]);
      if (per_sample) {
        ASSERT_TRUE(c.specialization.has_value());
        EXPECT_EQ(*c.specialization, row.specializations[i]);
        EXPECT_FALSE(c.sample_shading);
        EXPECT_EQ(c.flags, i == 0 ? VkPipelineCreateFlags(VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT)
                                  : VkPipelineCreateFlags(VK_PIPELINE_CREATE_DERIVATIVE_BIT));
        EXPECT_EQ(c.has_base, i != 0);
      } else {
        EXPECT_FALSE(c.specialization.has_value());
        EXPECT_EQ(c.sample_shading, row.msaa != Msaa::k1X);
        if (c.sample_shading) {
          EXPECT_EQ(c.min_sample_shading, 1.0f);
        }
      }
      // One colour attachment writing RGBA, no depth or stencil.
      EXPECT_EQ(c.blend_attachment_count, 1u);
      EXPECT_EQ(c.blend_write_mask, 0xFu);
      EXPECT_FALSE(c.depth_stencil.depthTestEnable);
      EXPECT_FALSE(c.depth_stencil.stencilTestEnable);
    }
    // Found again without a second creation.
    created.clear();
    EXPECT_EQ(GetPipelines({ColorPass(row.msaa, CF::k_8_8_8_8), shader_key}, created), pipelines);
    EXPECT_TRUE(created.empty());
    OnGpuThread([&] { cache_.reset(); });
  }
}

// Depth and stencil state per output, in the render-pass form and with dynamic rendering.
TEST_F(RenderTargetCacheTransferPipelineTest, DepthAndStencilStatePerOutput) {
  for (const bool dynamic_rendering : {false, true}) {
    SCOPED_TRACE(dynamic_rendering ? "dynamic rendering" : "render pass");
    BoolSetting rendering(cvars::vulkan_dynamic_rendering, dynamic_rendering);
    BoolSetting not_equal(cvars::depth_transfer_not_equal_test, true);
    ASSERT_TRUE(Initialize());
    const bool stencil_export = device().extensions().ext_shader_stencil_export;
    const bool uses_render_pass = !(dynamic_rendering && device().properties().dynamicRendering);

    std::vector<CreatedPipeline> created;
    ASSERT_NE(GetPipelines({DepthPass(Msaa::k4X, DF::kD24FS8),
                            TransferShaderKey::Make(TransferKind::kDepthIntoDepth, Msaa::k4X, 1,
                                                    Msaa::k1X, 0)},
                           created),
              nullptr);
    ASSERT_FALSE(created.empty());
    const CreatedPipeline& depth = created[0];
    EXPECT_EQ(depth.has_render_pass, uses_render_pass);
    EXPECT_TRUE(depth.depth_stencil.depthTestEnable);
    EXPECT_TRUE(depth.depth_stencil.depthWriteEnable);
    EXPECT_EQ(depth.depth_stencil.depthCompareOp, VK_COMPARE_OP_NOT_EQUAL);
    EXPECT_EQ(depth.depth_stencil.stencilTestEnable, VkBool32(stencil_export));
    if (stencil_export) {
      // The exported reference lands where NOT_EQUAL rejects the depth too.
      EXPECT_EQ(depth.depth_stencil.front.depthFailOp, VK_STENCIL_OP_REPLACE);
      EXPECT_EQ(depth.depth_stencil.back.passOp, VK_STENCIL_OP_REPLACE);
    }
    EXPECT_EQ(depth.blend_attachment_count, 0u);
    EXPECT_EQ(depth.dynamic_state_count, 2u);

    created.clear();
    ASSERT_NE(GetPipelines({DepthPass(Msaa::k1X, DF::kD24S8),
                            TransferShaderKey::Make(TransferKind::kColorIntoStencilBit, Msaa::k1X,
                                                    0, Msaa::k4X, uint32_t(CF::k_16_16))},
                           created),
              nullptr);
    ASSERT_EQ(created.size(), 1u);
    const CreatedPipeline& stencil_bit = created[0];
    EXPECT_FALSE(stencil_bit.depth_stencil.depthTestEnable);
    EXPECT_FALSE(stencil_bit.depth_stencil.depthWriteEnable);
    EXPECT_TRUE(stencil_bit.depth_stencil.stencilTestEnable);
    EXPECT_EQ(stencil_bit.depth_stencil.front.compareOp, VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(stencil_bit.depth_stencil.front.reference, 0xFFu);
    // Viewport, scissor and the stencil write mask of the bit being written.
    EXPECT_EQ(stencil_bit.dynamic_state_count, 3u);
    OnGpuThread([&] { cache_.reset(); });
  }
}

// Every mode's module matches its pipeline layout's sets and push constants (the validation
// layer checks the interface when the pipeline is made), at every sample count pair.
TEST_F(RenderTargetCacheTransferPipelineTest, EveryModeMakesPipelines) {
  ASSERT_TRUE(Initialize());
  OnGpuThread([&] {
    for (uint32_t mode = 0; mode < kTransferKindCount; ++mode) {
      const TransferKindInfo& info = kTransferKindInfos[mode];
      for (uint32_t msaa = 0; msaa < 3; ++msaa) {
        const Msaa dest_msaa = Msaa(msaa), source_msaa = Msaa(2 - msaa);
        const uint32_t source_format =
            info.source_is_depth ? uint32_t(DF::kD24FS8) : uint32_t(CF::k_16_16_16_16);
        const bool to_color = info.target == TransferTarget::kColor;
        const TransferShaderKey key = TransferShaderKey::Make(
            TransferKind(mode), dest_msaa, to_color ? uint32_t(CF::k_32_FLOAT) : 0, source_msaa,
            source_format,
            TransferKindReadsHostDepthTexture(TransferKind(mode)) ? Msaa(msaa) : Msaa::k1X);
        const RenderPassKey pass =
            to_color ? ColorPass(dest_msaa, CF::k_32_FLOAT) : DepthPass(dest_msaa, DF::kD24S8);
        EXPECT_NE(cache_->GetTransferPipelines({pass, key}), nullptr)
            << fmt::format("0x{:08X}", key.key);
      }
    }
  });
}

TEST_F(RenderTargetCacheTransferPipelineTest, FailuresAreKeptWithoutAnotherAttempt) {
  std::optional<ui::vulkan::testing::CapabilityMasks> masks(std::in_place, device());
  masks->DisableFeature(&VulkanDevice::Properties::sampleRateShading);
  ASSERT_TRUE(Initialize());
  const TransferShaderKey per_sample_key =
      TransferShaderKey::Make(TransferKind::kColorIntoColor, Msaa::k4X, 0, Msaa::k1X, 0);
  const TransferShaderKey broken_shader_key =
      TransferShaderKey::Make(TransferKind::kDepthIntoColor, Msaa::k1X, 0, Msaa::k1X, 0);
  OnGpuThread([&] {
    // The second of four per-sample pipelines fails: the first is destroyed, the entry is null.
    int pipeline_attempts = 0;
    {
      ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkCreateGraphicsPipelines>
          hook(device(), [&](VkDevice vk_device, VkPipelineCache cache, uint32_t count,
                             const VkGraphicsPipelineCreateInfo* infos,
                             const VkAllocationCallbacks* allocator, VkPipeline* out) {
            if (++pipeline_attempts == 2) {
              out[0] = VK_NULL_HANDLE;
              return VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            return decltype(hook)::Original()(vk_device, cache, count, infos, allocator, out);
          });
      const TransferPipelineKey key = {ColorPass(Msaa::k4X, CF::k_8_8_8_8), per_sample_key};
      EXPECT_EQ(cache_->GetTransferPipelines(key), nullptr);
      EXPECT_EQ(cache_->GetTransferPipelines(key), nullptr);
      EXPECT_EQ(pipeline_attempts, 2);
    }
    // A shader module that cannot be made: null, kept, and its pipelines null without a try.
    int module_attempts = 0;
    ui::vulkan::testing::DeviceFunctionHook<&VulkanDevice::Functions::vkCreateShaderModule> hook(
        device(), [&](VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*,
                      VkShaderModule* out) {
          ++module_attempts;
          *out = VK_NULL_HANDLE;
          return VK_ERROR_OUT_OF_HOST_MEMORY;
        });
    EXPECT_EQ(cache_->GetTransferShader(broken_shader_key), VK_NULL_HANDLE);
    EXPECT_EQ(cache_->GetTransferShader(broken_shader_key), VK_NULL_HANDLE);
    EXPECT_EQ(
        cache_->GetTransferPipelines({ColorPass(Msaa::k1X, CF::k_8_8_8_8), broken_shader_key}),
        nullptr);
    EXPECT_EQ(module_attempts, 1);
  });
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to create the render target ownership "
                        "transfer pipeline for render pass 0x0100000A, shader 0x00010002, "
                        "sample 1"),
            1u);
  EXPECT_EQ(log().Count("VulkanRenderTargetCache: Failed to create the render target ownership "
                        "transfer shader 0x00030000"),
            1u);
}

// Transfer shaders drawn on lavapipe: a 1x k_32_FLOAT render target filled with known words by a
// buffer copy passes its tiles to a destination through one rectangle drawn with the cache's
// pipelines (and on from there to a third render target); the last one dumped into the EDRAM
// buffer holds the source's words at the same EDRAM addresses, whatever the sample counts, word
// sizes and colour or depth kinds on the way (bit-exact pairs).
class RenderTargetCacheTransferDrawTest : public RenderTargetCacheTransferPipelineTest {
 protected:
  static constexpr uint32_t kPitch = 2, kRows = 2, kTiles = kPitch * kRows;
  using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

  static std::vector<uint32_t> Pattern(uint32_t mask) {
    std::vector<uint32_t> pattern(kTiles * 1280);
    for (uint32_t i = 0; i < pattern.size(); ++i) {
      uint32_t h = i * 0x9E3779B1u;
      h ^= h >> 15;
      h *= 0x2C1B3C6Du;
      h ^= h >> 12;
      pattern[i] = h & mask;
    }
    return pattern;
  }

  // Records the copy of the EDRAM words `pattern` of tiles 0 to kTiles - 1 into a 1x k_32_FLOAT
  // render target of pitch kPitch based at tile 0, left for fragment shader reads.
  VulkanRenderTarget* FillSource(const std::vector<uint32_t>& pattern) {
    testing::TestCommandProcessor& processor = command_processor();
    RecordedCommandBuffer& stream = processor.recorded_command_buffer();
    auto* source = static_cast<VulkanRenderTarget*>(cache_->GetOrCreateRenderTarget(
        RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, uint32_t(CF::k_32_FLOAT))));
    if (!source) {
      ADD_FAILURE() << "no source render target";
      return nullptr;
    }
    VkBuffer upload;
    VkDeviceSize upload_offset;
    uint8_t* mapping = processor.RequestUpload(pattern.size() * 4, 16, upload, upload_offset);
    if (!mapping) {
      ADD_FAILURE() << "no upload memory";
      return nullptr;
    }
    // Tile t at (t % pitch, t / pitch) of the image.
    std::vector<uint32_t> texels(kPitch * 80 * kRows * 16);
    for (uint32_t t = 0; t < kTiles; ++t) {
      for (uint32_t r = 0; r < 16; ++r) {
        for (uint32_t c = 0; c < 80; ++c) {
          texels[((t / kPitch) * 16 + r) * kPitch * 80 + (t % kPitch) * 80 + c] =
              pattern[t * 1280 + r * 80 + c];
        }
      }
    }
    std::memcpy(mapping, texels.data(), texels.size() * 4);
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    processor.AddImageBarrier(source->image(), range, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                              VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, true);
    processor.FlushPendingBarriers();
    auto* copy = stream.AppendCommand<recorded::CopyBufferToImage>(
        RecordedCommand::CopyBufferToImage, sizeof(VkBufferImageCopy));
    copy->src_buffer = upload;
    copy->dst_image = source->image();
    copy->dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    copy->region_count = 1;
    VkBufferImageCopy region = {};
    region.bufferOffset = upload_offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {kPitch * 80, kRows * 16, 1};
    std::memcpy(copy + 1, &region, sizeof(region));
    source->SetUsage(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    return source;
  }

  static constexpr VkAccessFlags kWriteAccess = VK_ACCESS_TRANSFER_WRITE_BIT |
                                                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  // Moves a render target from its recorded use into a new one (always with a barrier after
  // writes).
  void Use(VulkanRenderTarget& render_target, VkPipelineStageFlags stages, VkAccessFlags access,
           VkImageLayout layout) {
    const VkImageSubresourceRange range = {
        render_target.key().is_depth()
            ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
            : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
        0, 1, 0, 1};
    command_processor().AddImageBarrier(
        render_target.image(), range,
        render_target.current_stage_mask()
            ? render_target.current_stage_mask()
            : VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT),
        stages, render_target.current_access_mask(), access, render_target.current_layout(), layout,
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
        (access & kWriteAccess) == 0 && (render_target.current_access_mask() & kWriteAccess) == 0);
    render_target.SetUsage(stages, access, layout);
  }

  // Records one rectangle over the destination's kTiles tiles, drawn with the transfer pipelines
  // of `mode` reading `source`, which shares the destination's base tile. With `depth_clear` a
  // depth destination is cleared to it first: a new image holds whatever its memory last held,
  // and the transfer's not-equal depth test keeps that where it compares equal to the value drawn
  // (a denormal against 0, as the rasterizer flushes denormals), which a read of the raw depth
  // bits would see.
  VulkanRenderTarget* Transfer(VulkanRenderTarget& source, RenderTargetKey dest_key,
                               TransferKind mode, std::optional<float> depth_clear = {}) {
    testing::TestCommandProcessor& processor = command_processor();
    RecordedCommandBuffer& stream = processor.recorded_command_buffer();
    auto* dest = static_cast<VulkanRenderTarget*>(cache_->GetOrCreateRenderTarget(dest_key));
    if (!dest) {
      ADD_FAILURE() << "no destination render target";
      return nullptr;
    }
    Use(source, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const bool is_depth = dest_key.is_depth();
    if (is_depth) {
      Use(*dest,
          VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
          VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
              VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    } else {
      Use(*dest, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }

    const RenderPassKey pass_key = is_depth
                                       ? DepthPass(dest_key.msaa(), DF(dest_key.resource_format()))
                                       : ColorPass(dest_key.msaa(), CF(dest_key.resource_format()));
    RenderTargetCache::RenderTarget* attachments[5] = {};
    attachments[is_depth ? 0 : 1] = dest;
    const VkRenderPass render_pass = cache_->GetHostRenderTargetsRenderPass(pass_key);
    const VulkanRenderTargetCache::Framebuffer* framebuffer =
        cache_->GetFramebufferForRenderTargets(pass_key, kPitch, attachments);
    if (render_pass == VK_NULL_HANDLE || !framebuffer) {
      ADD_FAILURE() << "no render pass or framebuffer";
      return nullptr;
    }
    processor.BeginRenderTargetCachePass(
        render_pass, *framebuffer,
        is_depth ? dest->view_depth_stencil() : dest->view_color_transfer(), is_depth);
    const VkExtent2D extent = framebuffer->host_extent;
    const float viewport_width = float(std::bit_ceil(extent.width));
    const float viewport_height = float(std::bit_ceil(extent.height));
    processor.SetViewport({0.0f, 0.0f, viewport_width, viewport_height, 0.0f, 1.0f});
    processor.SetScissor({{0, 0}, extent});

    const RenderTargetKey source_key = source.key();
    const TransferShaderKey shader_key =
        TransferShaderKey::Make(mode, dest_key.msaa(), dest_key.resource_format(),
                                source_key.msaa(), source_key.resource_format());
    const std::array<VkPipeline, 4>* pipelines =
        cache_->GetTransferPipelines({pass_key, shader_key});
    if (!pipelines) {
      ADD_FAILURE() << "no pipelines";
      return nullptr;
    }
    // The destination's whole tiles (64bpp render targets take twice their 32bpp pitch in
    // tiles), in normalized device coordinates.
    const TransferSampleLayout layout = {dest_key.msaa(), dest_key.is_64bpp(), is_depth,
                                         cache_->native_2x_attachments()};
    const uint32_t dest_pitch = dest_key.pitch_tiles();
    const float x1 =
        float(dest_pitch * TransferTileWidthPixels(layout, 1)) * 2.0f / viewport_width - 1.0f;
    const float y1 =
        float(kTiles / dest_pitch * TransferTileHeightPixels(layout, 1)) * 2.0f / viewport_height -
        1.0f;
    VkBuffer vertex_buffer;
    VkDeviceSize vertex_offset;
    auto* vertices = reinterpret_cast<float*>(cache_->transfer_vertex_buffer_pool()->Request(
        processor.GetCurrentSubmission(), 48, 4, vertex_buffer, vertex_offset));
    if (!vertices) {
      ADD_FAILURE() << "no vertex memory";
      return nullptr;
    }
    const float corners[12] = {-1, -1, -1, y1, x1, -1, x1, -1, -1, y1, x1, y1};
    std::memcpy(vertices, corners, sizeof(corners));
    const VkPipelineLayout pipeline_layout =
        cache_->transfer_pipeline_layout(kTransferKindInfos[uint32_t(mode)].layout_index);
    const uint32_t address =
        MakeTransferAddressWord(dest_pitch, source_key.pitch_tiles(),
                                int32_t(dest_key.base_tiles()) - int32_t(source_key.base_tiles()));
    // Stencil bits: the stencil cleared, then one draw per bit, each setting its bit where the
    // source has it.
    const bool stencil_bits =
        kTransferKindInfos[uint32_t(mode)].target == TransferTarget::kStencilBit;
    if (stencil_bits || (is_depth && depth_clear)) {
      auto* clear = stream.AppendCommand<recorded::ClearAttachments>(
          RecordedCommand::ClearAttachments, sizeof(VkClearAttachment) + sizeof(VkClearRect));
      *clear = {1, 1};
      VkClearAttachment attachment = {};
      attachment.aspectMask = (stencil_bits ? VK_IMAGE_ASPECT_STENCIL_BIT : 0) |
                              (is_depth && depth_clear ? VK_IMAGE_ASPECT_DEPTH_BIT : 0);
      attachment.clearValue.depthStencil.depth = depth_clear.value_or(0.0f);
      const VkClearRect rect = {{{0, 0}, extent}, 0, 1};
      std::memcpy(clear + 1, &attachment, sizeof(attachment));
      std::memcpy(reinterpret_cast<uint8_t*>(clear + 1) + sizeof(attachment), &rect, sizeof(rect));
    }
    for (uint32_t i = 0; i < cache_->GetTransferPipelineCount(shader_key); ++i) {
      for (uint32_t bit = 0; bit < (stencil_bits ? 8u : 1u); ++bit) {
        processor.BindNonCacheGraphicsPipeline((*pipelines)[i], false, false, false);
        // The stored host depth modes read the EDRAM buffer as set 0 and push its (unused)
        // address word first.
        const bool stored_host_depth = TransferKindReadsStoredHostDepth(mode);
        const uint32_t set_count = stored_host_depth ? 2 : 1;
        auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
            RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet) * set_count);
        *bind = {VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, set_count, 0};
        const VkDescriptorSet sets[2] = {stored_host_depth
                                             ? cache_->edram_storage_buffer_descriptor_set()
                                             : source.GetDescriptorSet(),
                                         source.GetDescriptorSet()};
        std::memcpy(bind + 1, sets, sizeof(VkDescriptorSet) * set_count);
        const uint32_t push_words[2] = {address, stencil_bits ? 1u << bit : address};
        const uint32_t push_size = sizeof(uint32_t) * (stencil_bits || stored_host_depth ? 2 : 1);
        auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                                   push_size);
        *push = {pipeline_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_size};
        std::memcpy(push + 1, push_words, push_size);
        if (stencil_bits) {
          *stream.AppendCommand<recorded::SetStencilValue>(RecordedCommand::SetStencilWriteMask) = {
              VK_STENCIL_FACE_FRONT_AND_BACK, 1u << bit};
        }
        auto* vertex_bind = stream.AppendCommand<recorded::BindVertexBuffers>(
            RecordedCommand::BindVertexBuffers, sizeof(VkBuffer) + sizeof(VkDeviceSize));
        *vertex_bind = {0, 1};
        std::memcpy(vertex_bind + 1, &vertex_buffer, sizeof(vertex_buffer));
        std::memcpy(reinterpret_cast<uint8_t*>(vertex_bind + 1) + sizeof(VkBuffer), &vertex_offset,
                    sizeof(vertex_offset));
        *stream.AppendCommand<recorded::Draw>(RecordedCommand::Draw) = {6, 1, 0, 0};
      }
    }
    processor.EndRenderPass();
    return dest;
  }

  // Dumps the tiles of the last destination and reads them back, ending the submission.
  std::vector<uint32_t> DumpAndRead(RenderTargetKey key) {
    cache_->ChangeOwnership(key, 0, kTiles, nullptr);
    EXPECT_TRUE(cache_->DumpToEdramBuffer(0, kPitch, kRows, kPitch));
    cache_->SwitchEdramBufferUse(VulkanRenderTargetCache::EdramBufferUse::kTransferRead);
    cache_->EndSubmission();
    const std::vector<uint8_t> bytes =
        command_processor().ReadBuffer(cache_->edram_buffer(), 0, kTiles * 1280 * 4);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    cache_->ResetOwnershipRanges();
    return words;
  }

  static void ExpectWords(const std::vector<uint32_t>& words,
                          const std::vector<uint32_t>& pattern) {
    ASSERT_EQ(words.size(), pattern.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] != pattern[i] && mismatches++ < 4) {
        ADD_FAILURE() << "tile " << i / 1280 << " row " << (i % 1280) / 80 << " column " << i % 80
                      << ": 0x" << std::hex << words[i] << " instead of 0x" << pattern[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }

  // Source, then each destination in turn (each reading the previous one, the stencil bits of a
  // depth destination the same source as its depth), then the dump.
  void RunChain(const std::vector<std::pair<RenderTargetKey, TransferKind>>& chain,
                uint32_t pattern_mask) {
    const std::vector<uint32_t> pattern = Pattern(pattern_mask);
    std::vector<uint32_t> words;
    OnGpuThread([&] {
      ASSERT_TRUE(command_processor().BeginSubmission(true));
      std::vector<VulkanRenderTarget*> render_targets = {FillSource(pattern)};
      ASSERT_NE(render_targets.back(), nullptr);
      for (const auto& [key, mode] : chain) {
        // The stencil bits of a destination come from the source of its depth.
        const bool stencil_bits =
            kTransferKindInfos[uint32_t(mode)].target == TransferTarget::kStencilBit;
        VulkanRenderTarget* source = render_targets[render_targets.size() - 1 - stencil_bits];
        render_targets.push_back(Transfer(*source, key, mode));
        ASSERT_NE(render_targets.back(), nullptr);
      }
      words = DumpAndRead(chain.back().first);
    });
    ExpectWords(words, pattern);
  }
};

TEST_F(RenderTargetCacheTransferDrawTest, TransfersKeepTheEdramWords) {
  ASSERT_TRUE(Initialize());
  const bool stencil_export = device().extensions().ext_shader_stencil_export;
  // Depth codes below 2^21, which the unorm depth holds exactly.
  constexpr uint32_t kDepthMask = 0x1FFFFFFF;
  struct Row {
    const char* name;
    std::vector<std::pair<RenderTargetKey, TransferKind>> chain;
    uint32_t mask;
  };
  const Row rows[] = {
      {"to k_8_8_8_8 4x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k4X, false, 0), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to k_8_8_8_8 emulated 2x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k2X, false, 0), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to k_32_32_FLOAT 1x, two source pixels a sample",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 15), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to k_16_16_16_16 1x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 5), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to k_8_8_8_8 4x and back to 1x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k4X, false, 0), TransferKind::kColorIntoColor},
        {RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 0), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to k_16_16_16_16 and back to 32bpp k_16_16",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 5), TransferKind::kColorIntoColor},
        {RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 4), TransferKind::kColorIntoColor}},
       0xFFFFFFFF},
      {"to kD24S8 1x across the tile halves",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, true, 0), TransferKind::kColorIntoDepth}},
       kDepthMask},
      {"to kD24S8 4x and to k_8_8_8_8 emulated 2x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k4X, true, 0), TransferKind::kColorIntoDepth},
        {RenderTargetKey::Make(0, kPitch, Msaa::k2X, false, 0), TransferKind::kDepthIntoColor}},
       kDepthMask},
      // 20e4 codes with a zero top bit, so that twice the host depth stays below 1.
      {"to kD24FS8 4x and to k_8_8_8_8 1x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k4X, true, 1), TransferKind::kColorIntoDepth},
        {RenderTargetKey::Make(0, kPitch, Msaa::k1X, false, 0), TransferKind::kDepthIntoColor}},
       0x7FFFFFFF},
      {"to kD24S8 1x and to kD24S8 4x",
       {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, true, 0), TransferKind::kColorIntoDepth},
        {RenderTargetKey::Make(0, kPitch, Msaa::k4X, true, 0), TransferKind::kDepthIntoDepth}},
       kDepthMask},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!stencil_export && row.chain[0].first.is_depth()) {
      continue;
    }
    RunChain(row.chain, row.mask);
  }
}

// Without stencil export, depth is drawn alone and each stencil bit by a draw of its own, from
// colour and from depth sources.
TEST_F(RenderTargetCacheTransferDrawTest, StencilBitsWithoutStencilExport) {
  auto& stencil_export = const_cast<bool&>(device().extensions().ext_shader_stencil_export);
  const bool saved = stencil_export;
  stencil_export = false;
  BoolSetting always(cvars::depth_transfer_not_equal_test, false);
  ASSERT_TRUE(Initialize());
  RunChain(
      {{RenderTargetKey::Make(0, kPitch, Msaa::k1X, true, 0), TransferKind::kColorIntoDepth},
       {RenderTargetKey::Make(0, kPitch, Msaa::k1X, true, 0), TransferKind::kColorIntoStencilBit},
       {RenderTargetKey::Make(0, kPitch, Msaa::k4X, true, 0), TransferKind::kDepthIntoDepth},
       {RenderTargetKey::Make(0, kPitch, Msaa::k4X, true, 0), TransferKind::kDepthIntoStencilBit}},
      0x1FFFFFFF);
  OnGpuThread([&] { cache_.reset(); });
  stencil_export = saved;
}

// The destination's own host depth, stored in the EDRAM buffer at its samples' words: where it
// still encodes to the guest's value it is kept as it is, elsewhere the guest's value is
// expanded. Read back by the host depth store, which keeps what a dump's re-encoding would hide.
TEST_F(RenderTargetCacheTransferDrawTest, StoredHostDepthWhereItEncodesTheGuestValue) {
  ASSERT_TRUE(Initialize());
  if (!device().extensions().ext_shader_stencil_export) {
    GTEST_SKIP() << "the device cannot export stencil";
  }
  // 20e4 codes with a zero top bit.
  const std::vector<uint32_t> pattern = Pattern(0x7FFFFFFF);
  const bool round = cache_->float24_round();
  std::vector<uint32_t> host_depth(pattern.size());
  std::vector<float> expected(kPitch * 80 * kRows * 16);
  for (uint32_t i = 0; i < pattern.size(); ++i) {
    const uint32_t t = i / 1280, r = (i % 1280) / 80, c = i % 80;
    // A depth render target's column c holds the colour word of the other half.
    const uint32_t g = pattern[t * 1280 + r * 80 + DepthHalfSwapColumn(c, 1)] >> 8;
    const float exact = edram::Float20e4ToHostDepth(g);
    // Even words: one step above the guest's value, within its code; odd: an unrelated value.
    // (Depth buffers hold no denormals, so 0 stays 0.)
    const float h = (i & 1) ? 0.3f : exact > 0.0f ? std::nextafter(exact, 1.0f) : exact;
    host_depth[i] = std::bit_cast<uint32_t>(h);
    expected[((t / kPitch) * 16 + r) * kPitch * 80 + (t % kPitch) * 80 + c] =
        edram::HostDepthTo20e4(h, round) == g ? h : exact;
  }
  const RenderTargetKey dest_key = RenderTargetKey::Make(0, kPitch, Msaa::k1X, true, 1);
  std::vector<uint8_t> depth_bytes;
  OnGpuThread([&] {
    testing::TestCommandProcessor& processor = command_processor();
    ASSERT_TRUE(processor.BeginSubmission(true));
    VulkanRenderTarget* source = FillSource(pattern);
    ASSERT_NE(source, nullptr);
    VkBuffer upload;
    VkDeviceSize upload_offset;
    uint8_t* mapping = processor.RequestUpload(host_depth.size() * 4, 16, upload, upload_offset);
    ASSERT_NE(mapping, nullptr);
    std::memcpy(mapping, host_depth.data(), host_depth.size() * 4);
    cache_->SwitchEdramBufferUse(VulkanRenderTargetCache::EdramBufferUse::kTransferWrite);
    processor.FlushPendingBarriers();
    *processor.recorded_command_buffer().AppendCopyBuffer(upload, cache_->edram_buffer(), 1) = {
        upload_offset, 0, host_depth.size() * 4};
    cache_->SwitchEdramBufferUse(VulkanRenderTargetCache::EdramBufferUse::kFragmentRead);
    // Far depth, which no texel takes, so that every texel is drawn whatever the image held.
    VulkanRenderTarget* dest =
        Transfer(*source, dest_key, TransferKind::kColorPlusStoredHostDepthIntoDepth, 1.0f);
    ASSERT_NE(dest, nullptr);

    // The host depth store writes the depth's float bits back at the words the transfer read.
    Use(*dest, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    cache_->SwitchEdramBufferUse(VulkanRenderTargetCache::EdramBufferUse::kComputeWrite);
    processor.BindComputePipeline(cache_->host_depth_store_pipeline(0));
    RecordedCommandBuffer& stream = processor.recorded_command_buffer();
    const VkDescriptorSet sets[] = {cache_->edram_storage_buffer_descriptor_set(),
                                    dest->GetDescriptorSet()};
    auto* bind = stream.AppendCommand<recorded::BindDescriptorSets>(
        RecordedCommand::BindDescriptorSets, sizeof(sets));
    *bind = {VK_PIPELINE_BIND_POINT_COMPUTE, cache_->host_depth_store_pipeline_layout(), 0, 2, 0};
    std::memcpy(bind + 1, sets, sizeof(sets));
    uint32_t constants[2], groups_x, groups_y;
    cache_->GetEdramRectangleDispatchInfo({0, 0, kPitch * 80, kRows * 16}, Msaa::k1X, constants[0],
                                          groups_x, groups_y);
    constants[1] = kPitch | 1 << 10 | 1 << 13;
    auto* push = stream.AppendCommand<recorded::PushConstants>(RecordedCommand::PushConstants,
                                                               sizeof(constants));
    *push = {cache_->host_depth_store_pipeline_layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
             sizeof(constants)};
    std::memcpy(push + 1, constants, sizeof(constants));
    processor.FlushPendingBarriers();
    *stream.AppendCommand<recorded::Dispatch>(RecordedCommand::Dispatch) = {groups_x, groups_y, 1};
    cache_->NoteEdramBufferWrites(VulkanRenderTargetCache::EdramWriteState::kUnorderedWrites);
    cache_->SwitchEdramBufferUse(VulkanRenderTargetCache::EdramBufferUse::kTransferRead);
    cache_->EndSubmission();
    const std::vector<uint8_t> bytes =
        processor.ReadBuffer(cache_->edram_buffer(), 0, uint32_t(host_depth.size() * 4));
    // Back from the words' order into the image's.
    depth_bytes.resize(bytes.size());
    for (uint32_t i = 0; i < bytes.size() / 4; ++i) {
      const uint32_t t = i / 1280, r = (i % 1280) / 80, c = i % 80;
      std::memcpy(
          depth_bytes.data() + 4 * (((t / kPitch) * 16 + r) * kPitch * 80 + (t % kPitch) * 80 + c),
          bytes.data() + 4 * i, 4);
    }
    cache_->ResetOwnershipRanges();
  });
  ASSERT_EQ(depth_bytes.size(), expected.size() * 4);
  size_t mismatches = 0, kept = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    float depth;
    std::memcpy(&depth, depth_bytes.data() + i * 4, 4);
    kept += (i & 1) == 0;
    if (std::bit_cast<uint32_t>(depth) != std::bit_cast<uint32_t>(expected[i]) &&
        mismatches++ < 4) {
      ADD_FAILURE() << "texel " << i << ": " << depth << " instead of " << expected[i];
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(kept, 0u);
}

// Without sampleRateShading every host sample has a pipeline of its own, its index a
// specialization constant and its mask the one sample.
TEST_F(RenderTargetCacheTransferDrawTest, PerSamplePipelinesKeepTheEdramWords) {
  ui::vulkan::testing::CapabilityMasks masks(device());
  masks.DisableFeature(&VulkanDevice::Properties::sampleRateShading);
  ASSERT_TRUE(Initialize());
  RunChain({{RenderTargetKey::Make(0, kPitch, Msaa::k4X, false, 0), TransferKind::kColorIntoColor},
            {RenderTargetKey::Make(0, kPitch, Msaa::k2X, false, 0), TransferKind::kColorIntoColor}},
           0xFFFFFFFF);
}

// The services the transfers record through: a repeated pipeline, viewport or scissor records
// nothing within a submission; a NaN always differs; a new submission records them again.
TEST_F(RenderTargetCacheTransferPipelineTest, ServicesFilterRepeatedState) {
  OnGpuThread([&] {
    testing::TestCommandProcessor& processor = command_processor();
    ASSERT_TRUE(processor.BeginSubmission(false));
    const auto pipeline = reinterpret_cast<VkPipeline>(uintptr_t(0x1234));
    const size_t binds = processor.CountRecorded(RecordedCommand::BindPipeline);
    processor.BindNonCacheGraphicsPipeline(pipeline, false, false, false);
    processor.BindNonCacheGraphicsPipeline(pipeline, false, false, false);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::BindPipeline), binds + 1);
    // The compute bind point is tracked apart.
    processor.BindComputePipeline(pipeline);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::BindPipeline), binds + 2);

    const VkViewport viewport = {0.0f, 0.0f, 1024.0f, 512.0f, 0.0f, 1.0f};
    processor.SetViewport(viewport);
    processor.SetViewport(viewport);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::SetViewport), 1u);
    VkViewport nan = viewport;
    nan.width = std::numeric_limits<float>::quiet_NaN();
    processor.SetViewport(nan);
    processor.SetViewport(nan);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::SetViewport), 3u);
    const VkRect2D scissor = {{0, 0}, {0xFFFFFFFFu, 0}};
    processor.SetScissor(scissor);
    processor.SetScissor(scissor);
    processor.SetScissor({{INT32_MIN, 0}, {0xFFFFFFFFu, 0}});
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::SetScissor), 2u);
    const auto recorded = processor.FindRecorded(RecordedCommand::SetScissor);
    VkRect2D last;
    std::memcpy(&last, static_cast<const uint8_t*>(recorded.back()) + sizeof(recorded::SetScissor),
                sizeof(last));
    EXPECT_EQ(last.offset.x, INT32_MIN);
    // Nothing bound is drawn: end the submission without replaying the fake pipeline.
    processor.recorded_command_buffer().Reset();
    ASSERT_TRUE(processor.EndSubmission(false));

    ASSERT_TRUE(processor.BeginSubmission(false));
    processor.SetViewport(viewport);
    processor.SetScissor(scissor);
    processor.BindNonCacheGraphicsPipeline(pipeline, true, true, true);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::SetViewport), 1u);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::SetScissor), 1u);
    EXPECT_EQ(processor.CountRecorded(RecordedCommand::BindPipeline), 1u);
    processor.recorded_command_buffer().Reset();
    ASSERT_TRUE(processor.EndSubmission(false));
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
