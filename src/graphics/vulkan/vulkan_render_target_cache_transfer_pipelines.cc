// The graphics pipelines of ownership transfers: one transfer shader in the one-attachment render
// pass of its destination, per sample where the device cannot shade every sample.

#include <array>

#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"

namespace qov::graphics::vulkan {

// Decides how many pipelines one transfer needs. A single pipeline is enough when the destination
// has one sample, or when the device can run the shader per sample; otherwise each guest sample
// gets its own draw with its own pipeline. GetTransferPipelines fills exactly this many array
// entries and leaves the rest null.
uint32_t VulkanRenderTargetCache::GetTransferPipelineCount(TransferShaderKey key) const {
  if (key.dest_msaa() == xenos::MsaaSamples::k1X ||
      command_processor_.GetVulkanDevice().properties().sampleRateShading) {
    return 1;
  }
  return key.dest_msaa() == xenos::MsaaSamples::k2X ? 2 : 4;
}

// Maps a pipeline index to the host sample that pipeline writes. Callers must use the result, not
// the index, for sample masks: with guest 2x on a 4-sample image, index 1 is host sample 3, while
// native 2x and 4x map one to one.
uint32_t VulkanRenderTargetCache::GetTransferPipelineHostSample(xenos::MsaaSamples dest_msaa,
                                                                uint32_t index) const {
  if (dest_msaa == xenos::MsaaSamples::k2X && !native_2x_attachments_) {
    // Guest 2x held by a 4-sample image: its samples are host samples 0 and 3.
    return index * 3;
  }
  return index;
}

// Returns the cached pipelines for a key, creating them on first use. The pointer refers to the
// cache entry itself, so DestroyTransferPipelines invalidates it. Entry 0 doubles as the success
// flag: null there means creation failed, and callers get nullptr.
const std::array<VkPipeline, 4>* VulkanRenderTargetCache::GetTransferPipelines(
    TransferPipelineKey key) {
  auto it = transfer_pipelines_.find(key);
  if (it != transfer_pipelines_.end()) {
    return it->second[0] != VK_NULL_HANDLE ? &it->second : nullptr;
  }
  // The entry goes in before anything can fail, so every early return below leaves a null first
  // pipeline behind. The next request with that key then ends at the lookup instead of repeating
  // the failed work.
  std::array<VkPipeline, 4>& pipelines = transfer_pipelines_[key];
  pipelines = {};

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const RenderPassKey render_pass_key = key.render_pass_key;
  const TransferShaderKey shader_key = key.shader_key;
  const uint32_t mode = uint32_t(shader_key.mode());
  // The mode comes from key bits and indexes a fixed table below, so it has to be checked first.
  if (mode >= kTransferKindCount) {
    return nullptr;
  }
  const TransferKindInfo& info = kTransferKindInfos[mode];

  const bool dynamic_rendering =
      cvars::vulkan_dynamic_rendering && device.properties().dynamicRendering;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  // With dynamic rendering the render pass stays null, and the attachment formats chained through
  // pNext take its place.
  if (!dynamic_rendering) {
    render_pass = GetHostRenderTargetsRenderPass(render_pass_key);
    if (render_pass == VK_NULL_HANDLE) {
      return nullptr;
    }
  }
  VkShaderModule fragment_shader = GetTransferShader(shader_key);
  if (fragment_shader == VK_NULL_HANDLE) {
    return nullptr;
  }

  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = transfer_vertex_shader_;
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_shader;
  stages[1].pName = "main";

  // Vertices are bare two-float positions, tightly packed with a stride of 8 bytes.
  const VkVertexInputBindingDescription vertex_binding = {0, sizeof(float) * 2,
                                                          VK_VERTEX_INPUT_RATE_VERTEX};
  const VkVertexInputAttributeDescription vertex_attribute = {0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
  VkPipelineVertexInputStateCreateInfo vertex_input = {};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &vertex_binding;
  vertex_input.vertexAttributeDescriptionCount = 1;
  vertex_input.pVertexAttributeDescriptions = &vertex_attribute;

  VkPipelineInputAssemblyStateCreateInfo input_assembly = {};
  input_assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

  // Only the counts are given here; the rectangles are dynamic state and must be set on the
  // command buffer before each draw.
  VkPipelineViewportStateCreateInfo viewport = {};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  VkPipelineRasterizationStateCreateInfo rasterization = {};
  rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = VK_CULL_MODE_NONE;
  rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rasterization.lineWidth = 1.0f;

  const xenos::MsaaSamples dest_msaa = shader_key.dest_msaa();
  const uint32_t pipeline_count = GetTransferPipelineCount(shader_key);
  const bool per_sample = pipeline_count > 1;
  // Declared outside the branches because the multisample state keeps a pointer to it. The
  // per-sample loop at the end changes this variable and reuses the same structure.
  VkSampleMask sample_mask = 0;
  VkPipelineMultisampleStateCreateInfo multisample = {};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = HostSampleCountOf(dest_msaa);
  if (dest_msaa != xenos::MsaaSamples::k1X) {
    if (per_sample) {
      // The first pipeline covers host sample 0, which is what GetTransferPipelineHostSample gives
      // for index 0 in both 2x layouts.
      sample_mask = 1;
      multisample.pSampleMask = &sample_mask;
    } else {
      multisample.sampleShadingEnable = VK_TRUE;
      // A fraction of 1.0 asks for one shader invocation per sample, which is needed because each
      // sample reads a different source texel through gl_SampleID.
      multisample.minSampleShading = 1.0f;
      if (dest_msaa == xenos::MsaaSamples::k2X && !native_2x_attachments_) {
        // Guest 2x on a 4-sample image: only host samples 0 and 3 hold guest samples.
        sample_mask = 0b1001;
        multisample.pSampleMask = &sample_mask;
      }
    }
  }

  VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
  depth_stencil.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Vulkan writes depth only while the depth test is enabled, so the test stays on even where the
  // comparison accepts everything. With NOT_EQUAL, samples that already hold the right depth are
  // not rewritten.
  if (info.target == TransferTarget::kDepth) {
    depth_stencil.depthTestEnable = VK_TRUE;
    depth_stencil.depthWriteEnable = VK_TRUE;
    depth_stencil.depthCompareOp =
        cvars::depth_transfer_not_equal_test ? VK_COMPARE_OP_NOT_EQUAL : VK_COMPARE_OP_ALWAYS;
  }
  // Stencil is written in one of two ways. With stencil export the shader supplies the whole
  // value. Otherwise each kStencilBit draw replaces with 0xFF under a dynamic write mask, and the
  // shader discards samples whose bit is clear: a mask of 0x04 sets only bit 2. Such draws can set
  // bits but not clear them, so the bits must be 0 beforehand.
  if ((info.target == TransferTarget::kDepth && device.extensions().ext_shader_stencil_export) ||
      info.target == TransferTarget::kStencilBit) {
    depth_stencil.stencilTestEnable = VK_TRUE;
    // Depth-fail replaces too: the exported stencil lands where the depth test rejects.
    depth_stencil.front.failOp = VK_STENCIL_OP_KEEP;
    depth_stencil.front.passOp = VK_STENCIL_OP_REPLACE;
    depth_stencil.front.depthFailOp = VK_STENCIL_OP_REPLACE;
    depth_stencil.front.compareOp = VK_COMPARE_OP_ALWAYS;
    depth_stencil.front.compareMask = 0;
    depth_stencil.front.writeMask = 0xFF;
    depth_stencil.front.reference = 0xFF;
    depth_stencil.back = depth_stencil.front;
  }

  std::array<VkPipelineColorBlendAttachmentState, 4> blend_attachments = {};
  // Every other attachment keeps a zero write mask. The index must equal the output location that
  // the shader declares, and both take it from dest_color_rt_index.
  if (info.target == TransferTarget::kColor) {
    blend_attachments[shader_key.dest_color_rt_index()].colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
        VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo color_blend = {};
  color_blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  color_blend.attachmentCount = render_pass_key.color_attachment_count();
  color_blend.pAttachments = blend_attachments.data();

  VkDynamicState dynamic_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                      VK_DYNAMIC_STATE_STENCIL_WRITE_MASK};
  VkPipelineDynamicStateCreateInfo dynamic = {};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  // The stencil write mask is last in the array so that a count of 2 leaves it out. Only
  // kStencilBit pipelines need the mask set before drawing.
  dynamic.dynamicStateCount = info.target == TransferTarget::kStencilBit ? 3 : 2;
  dynamic.pDynamicStates = dynamic_states;

  VkFormat color_format = VK_FORMAT_UNDEFINED;
  VkPipelineRenderingCreateInfo rendering = {};
  rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  if (render_pass_key.has_depth()) {
    const VkFormat depth_format = render_pass_key.depth_is_float24() || !d24_unorm_supported_
                                      ? VK_FORMAT_D32_SFLOAT_S8_UINT
                                      : VK_FORMAT_D24_UNORM_S8_UINT;
    rendering.depthAttachmentFormat = depth_format;
    rendering.stencilAttachmentFormat = depth_format;
  } else {
    // GetTransferShaderOptions calls the same function to choose between integer and float shader
    // output, which keeps the output type compatible with the attachment format.
    color_format =
        OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat(render_pass_key.color_format(0)),
                                  xenos::MsaaSamples(render_pass_key.msaa_samples()));
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &color_format;
  }

  // Backs specialization constant 0, the sample number in the shader. Vulkan reads it through the
  // pointer at each creation call, so changing the variable between calls is enough to specialize
  // the next pipeline.
  uint32_t sample_index = 0;
  VkSpecializationMapEntry specialization_entry = {0, 0, sizeof(uint32_t)};
  VkSpecializationInfo specialization = {1, &specialization_entry, sizeof(uint32_t), &sample_index};
  if (per_sample) {
    stages[1].pSpecializationInfo = &specialization;
  }

  VkGraphicsPipelineCreateInfo pipeline_info = {};
  pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pipeline_info.pNext = dynamic_rendering ? &rendering : nullptr;
  pipeline_info.flags = per_sample ? VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT : 0;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  pipeline_info.pViewportState = &viewport;
  pipeline_info.pRasterizationState = &rasterization;
  pipeline_info.pMultisampleState = &multisample;
  pipeline_info.pDepthStencilState = &depth_stencil;
  pipeline_info.pColorBlendState = &color_blend;
  pipeline_info.pDynamicState = &dynamic;
  pipeline_info.layout = transfer_pipeline_layouts_[info.layout_index];
  pipeline_info.renderPass = render_pass;
  // Vulkan takes the base pipeline either by handle or by index; -1 marks the index as unused, as
  // the derivatives below use the handle.
  pipeline_info.basePipelineIndex = -1;
  if (dfn.vkCreateGraphicsPipelines(device.device(), VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipelines[0]) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the render target ownership transfer "
                  "pipeline for render pass 0x{:08X}, shader 0x{:08X}",
                  render_pass_key.key, shader_key.key);
    // Restores the null that marks this cache entry as failed.
    pipelines[0] = VK_NULL_HANDLE;
    return nullptr;
  }
  if (per_sample) {
    pipeline_info.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
    pipeline_info.basePipelineHandle = pipelines[0];
    for (uint32_t i = 1; i < pipeline_count; ++i) {
      // Both values are reached by pointer from pipeline_info. For guest 2x on a 4-sample image, i
      // = 1 gives sample 3 and mask 0b1000; for 4x, the loop gives masks 0b0010, 0b0100 and
      // 0b1000.
      sample_index = GetTransferPipelineHostSample(dest_msaa, i);
      sample_mask = uint32_t(1) << sample_index;
      if (dfn.vkCreateGraphicsPipelines(device.device(), VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                        &pipelines[i]) != VK_SUCCESS) {
        QOV_LOG_ERROR(kLogGpu,
                      "VulkanRenderTargetCache: Failed to create the render target ownership "
                      "transfer pipeline for render pass 0x{:08X}, shader 0x{:08X}, sample {}",
                      render_pass_key.key, shader_key.key, sample_index);
        // A partial set would leave some samples untransferred, so one failure discards the
        // pipelines built so far, and clearing the array marks the whole entry as failed.
        for (uint32_t j = 0; j < i; ++j) {
          dfn.vkDestroyPipeline(device.device(), pipelines[j], nullptr);
        }
        pipelines = {};
        return nullptr;
      }
    }
  }
  return &pipelines;
}

// Unused and failed slots are null and skipped. Vulkan requires that no pending command buffer
// still uses these pipelines. Clearing the map also forgets failures, so later requests try again.
void VulkanRenderTargetCache::DestroyTransferPipelines() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, pipelines] : transfer_pipelines_) {
    for (VkPipeline pipeline : pipelines) {
      if (pipeline != VK_NULL_HANDLE) {
        device.functions().vkDestroyPipeline(device.device(), pipeline, nullptr);
      }
    }
  }
  transfer_pipelines_.clear();
}

}  // namespace qov::graphics::vulkan
