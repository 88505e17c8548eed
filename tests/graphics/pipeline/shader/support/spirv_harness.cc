#include "graphics/pipeline/shader/support/spirv_harness.h"

#include <string>

#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

void SpirvGpuTest::SetUp() {
  VulkanTest::SetUp();
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  device_ready_ = true;
  ASSERT_TRUE(device().properties().scalarBlockLayout)
      << "the system constants' layout needs scalar block layout";
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const VkShaderStageFlags stages = VK_SHADER_STAGE_ALL;

  // Set 0: the shared memory ranges and the EDRAM.
  const uint32_t shared_memory_count =
      SpirvShaderTranslator(device_features()).GetSharedMemoryStorageBufferCount();
  std::vector<std::vector<VkDescriptorSetLayoutBinding>> bindings(4);
  bindings[SpirvShaderTranslator::kDescriptorSetSharedMemoryAndEdram] = {
      {SpirvShaderTranslator::kBindingSharedMemory, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
       shared_memory_count, stages, nullptr},
      {SpirvShaderTranslator::kBindingEdram, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
       VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  // Set 1: the system, float (vertex, pixel), bool and loop, and fetch constants.
  for (uint32_t binding = 0; binding < SpirvShaderTranslator::kConstantBufferCount; ++binding) {
    bindings[SpirvShaderTranslator::kDescriptorSetConstants].push_back(
        {binding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr});
  }
  // Sets 2 and 3: textures and samplers, none in these shaders yet.
  for (size_t set = 0; set < 4; ++set) {
    VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = uint32_t(bindings[set].size());
    info.pBindings = bindings[set].data();
    ASSERT_EQ(functions.vkCreateDescriptorSetLayout(vk_device, &info, nullptr, &set_layouts_[set]),
              VK_SUCCESS);
  }
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 4;
  layout_info.pSetLayouts = set_layouts_.data();
  ASSERT_EQ(functions.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &pipeline_layout_),
            VK_SUCCESS);

  std::array<VkAttachmentDescription, 5> attachments{};
  std::array<VkAttachmentReference, 4> color_references{};
  for (uint32_t i = 0; i < 5; ++i) {
    VkAttachmentDescription& attachment = attachments[i];
    attachment.format = i < 4 ? VK_FORMAT_R8G8B8A8_UNORM : VK_FORMAT_D32_SFLOAT;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = i < 4 ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                   : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    if (i < 4) {
      color_references[i] = {i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    }
  }
  VkAttachmentReference depth_reference = {4, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 4;
  subpass.pColorAttachments = color_references.data();
  subpass.pDepthStencilAttachment = &depth_reference;
  VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  pass_info.attachmentCount = uint32_t(attachments.size());
  pass_info.pAttachments = attachments.data();
  pass_info.subpassCount = 1;
  pass_info.pSubpasses = &subpass;
  ASSERT_EQ(functions.vkCreateRenderPass(vk_device, &pass_info, nullptr, &render_pass_),
            VK_SUCCESS);
}

void SpirvGpuTest::TearDown() {
  if (device_ready_) {
    const auto& functions = device().functions();
    const VkDevice vk_device = device().device();
    for (VkShaderModule module : modules_) {
      functions.vkDestroyShaderModule(vk_device, module, nullptr);
    }
    if (render_pass_) {
      functions.vkDestroyRenderPass(vk_device, render_pass_, nullptr);
    }
    if (pipeline_layout_) {
      functions.vkDestroyPipelineLayout(vk_device, pipeline_layout_, nullptr);
    }
    for (VkDescriptorSetLayout layout : set_layouts_) {
      if (layout) {
        functions.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
      }
    }
  }
  VulkanTest::TearDown();
}

spv_target_env SpirvGpuTest::target_environment() const {
  return TargetEnvironmentForSpirvVersion(device_features().spirv_version);
}

VkShaderModule SpirvGpuTest::CreateValidatedModule(const std::vector<uint8_t>& binary) {
  std::string messages;
  if (!ValidateSpirv(BytesToWords(binary), target_environment(), true, &messages)) {
    ADD_FAILURE() << "the module is not valid: " << messages;
    return VK_NULL_HANDLE;
  }
  VkShaderModule module = ui::vulkan::util::CreateShaderModule(
      device(), reinterpret_cast<const uint32_t*>(binary.data()), binary.size());
  EXPECT_NE(module, VK_NULL_HANDLE);
  if (module) {
    modules_.push_back(module);
  }
  return module;
}

namespace {
VkPipelineShaderStageCreateInfo Stage(VkShaderStageFlagBits stage, VkShaderModule module) {
  VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage = stage;
  info.module = module;
  info.pName = "main";
  return info;
}
}  // namespace

bool SpirvGpuTest::CreateComputePipeline(VkShaderModule compute) {
  VkComputePipelineCreateInfo info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = Stage(VK_SHADER_STAGE_COMPUTE_BIT, compute);
  info.layout = pipeline_layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const auto& functions = device().functions();
  if (functions.vkCreateComputePipelines(device().device(), VK_NULL_HANDLE, 1, &info, nullptr,
                                         &pipeline) != VK_SUCCESS) {
    return false;
  }
  functions.vkDestroyPipeline(device().device(), pipeline, nullptr);
  return true;
}

bool SpirvGpuTest::CreateGraphicsPipeline(VkShaderModule vertex, VkShaderModule fragment) {
  std::array<VkPipelineShaderStageCreateInfo, 2> stages = {
      Stage(VK_SHADER_STAGE_VERTEX_BIT, vertex), Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fragment)};
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDepthStencilStateCreateInfo depth_stencil = {
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth_stencil.depthTestEnable = VK_TRUE;
  depth_stencil.depthWriteEnable = VK_TRUE;
  depth_stencil.depthCompareOp = VK_COMPARE_OP_LESS;
  // No colour writes: a shader need not write every target of the pass then.
  std::array<VkPipelineColorBlendAttachmentState, 4> blend_attachments{};
  VkPipelineColorBlendStateCreateInfo blend = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = uint32_t(blend_attachments.size());
  blend.pAttachments = blend_attachments.data();
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = uint32_t(stages.size());
  info.pStages = stages.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterization;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth_stencil;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = pipeline_layout_;
  info.renderPass = render_pass_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const auto& functions = device().functions();
  if (functions.vkCreateGraphicsPipelines(device().device(), VK_NULL_HANDLE, 1, &info, nullptr,
                                          &pipeline) != VK_SUCCESS) {
    return false;
  }
  functions.vkDestroyPipeline(device().device(), pipeline, nullptr);
  return true;
}

}  // namespace qov::graphics::test
