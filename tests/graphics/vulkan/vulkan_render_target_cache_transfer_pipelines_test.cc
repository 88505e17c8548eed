// Ownership transfer pipelines made by the render target cache on lavapipe under the validation
// layer: what the device is given per destination sample count with and without
// sampleRateShading (captured at vkCreateGraphicsPipelines), the depth and stencil state per
// output, both the render-pass and the dynamic-rendering forms, and failures kept as null entries
// without a second attempt or message. Also the services' filtering of the graphics pipeline,
// viewport and scissor the transfers set.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "graphics/flags.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "system/memory.h"
#include "ui/vulkan/support/device_function_hook.h"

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
