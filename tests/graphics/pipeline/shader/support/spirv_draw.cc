/*
 * Runs one draw with Vulkan and reads its colour and depth targets back as floats per sample. Draw
 * builds the images, render pass, pipeline and bindings for a single use, records the draw and the
 * read-back in one command buffer, and decodes the result into members that Color and Depth then
 * look up. Single-sample targets are copied to a buffer, while multisampled ones go through a
 * compute pipeline that PrepareSampleFetch makes once and TearDown destroys. Stages come from
 * translated shaders or from the fixed modules, which are cached by kind. A test therefore has to
 * see Draw succeed before it asks for a pixel.
 */
#include "graphics/pipeline/shader/support/spirv_draw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "tests/graphics/pipeline/shader/support/shaders/fetch_samples_comp.h"
#include "tests/graphics/pipeline/shader/support/shaders/guest_vertices_vert.h"
#include "tests/graphics/pipeline/shader/support/shaders/interpolator_frag.h"
#include "tests/graphics/pipeline/shader/support/shaders/interpolators_frag.h"
#include "tests/graphics/pipeline/shader/support/shaders/patch_tesc.h"
#include "tests/graphics/pipeline/shader/support/shaders/patch_vert.h"
#include "tests/graphics/pipeline/shader/support/shaders/point_coordinates_frag.h"
#include "tests/graphics/pipeline/shader/support/shaders/white_frag.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

namespace {

namespace util = ui::vulkan::util;

// Widens a 16-bit float exactly, since each half value is representable as a float. Example:
// 0x3C00 has exponent 15 and mantissa 0, becomes exponent 127 and so 1.0.
float HalfToFloat(uint16_t half) {
  const uint32_t sign = uint32_t(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  // Infinity and NaN keep the all-ones exponent, and the shifted mantissa keeps a NaN a NaN.
  if (exponent == 0x1F) {
    return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  }
  // Subnormals have no implicit leading one: the value is the mantissa times 2^-24, so 0x0001 is
  // 2^-24. Zero takes this path as well, and 0x8000 comes out as -0.
  if (exponent == 0) {
    const float magnitude = std::ldexp(float(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // The exponent bias changes from 15 to 127, hence the 112, and the 10 mantissa bits move to the
  // top of the 23.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// The entry point name is a string literal, so the returned structure can be copied into a vector
// without its pointer dangling.
VkPipelineShaderStageCreateInfo Stage(VkShaderStageFlagBits stage, VkShaderModule module) {
  VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage = stage;
  info.module = module;
  info.pName = "main";
  return info;
}

}  // namespace

void SpirvDrawTest::TearDown() {
  // The device is touched only when some fetch object exists, so a test that never drew
  // multisampled does not need it here. Each handle is tested separately because
  // PrepareSampleFetch can stop halfway.
  if (fetch_set_layout_ || fetch_pipeline_layout_ || fetch_pipeline_ || fetch_sampler_) {
    const auto& functions = device().functions();
    const VkDevice vk_device = device().device();
    if (fetch_pipeline_) {
      functions.vkDestroyPipeline(vk_device, fetch_pipeline_, nullptr);
    }
    if (fetch_pipeline_layout_) {
      functions.vkDestroyPipelineLayout(vk_device, fetch_pipeline_layout_, nullptr);
    }
    if (fetch_set_layout_) {
      functions.vkDestroyDescriptorSetLayout(vk_device, fetch_set_layout_, nullptr);
    }
    if (fetch_sampler_) {
      functions.vkDestroySampler(vk_device, fetch_sampler_, nullptr);
    }
  }
  // The base class comes last because the destruction above still needs the device.
  SpirvGpuTest::TearDown();
}

VkShaderModule SpirvDrawTest::FixedModule(FixedStage stage) {
  // A reference into the cache, so the assignments in the switch store the module for later calls.
  // If creation fails the entry stays null and the next call tries again.
  VkShaderModule& module = fixed_modules_[stage];
  if (module) {
    return module;
  }
  // The size is in bytes, as sizeof of the word arrays gives it; the words are copied because
  // CreateValidatedModule takes a byte vector.
  auto make = [&](const uint32_t* words, size_t size) {
    std::vector<uint8_t> bytes(size);
    std::memcpy(bytes.data(), words, size);
    return CreateValidatedModule(bytes);
  };
  switch (stage) {
    case FixedStage::kGuestVertices:
      module = make(shaders::guest_vertices_vert, sizeof(shaders::guest_vertices_vert));
      break;
    case FixedStage::kPatchVertex:
      module = make(shaders::patch_vert, sizeof(shaders::patch_vert));
      break;
    case FixedStage::kPatchControl:
      module = make(shaders::patch_tesc, sizeof(shaders::patch_tesc));
      break;
    case FixedStage::kFragmentInterpolator:
      module = make(shaders::interpolator_frag, sizeof(shaders::interpolator_frag));
      break;
    case FixedStage::kFragmentInterpolators:
      module = make(shaders::interpolators_frag, sizeof(shaders::interpolators_frag));
      break;
    case FixedStage::kFragmentPointCoordinates:
      module = make(shaders::point_coordinates_frag, sizeof(shaders::point_coordinates_frag));
      break;
    case FixedStage::kFragmentWhite:
      module = make(shaders::white_frag, sizeof(shaders::white_frag));
      break;
  }
  return module;
}

VkShaderModule SpirvDrawTest::TranslateToModule(SpirvShaderTranslator& translator, Shader& shader,
                                                uint64_t modification) {
  // The translation belongs to the shader and is looked up by the modification bits. The shader
  // must have been analysed already, because only the translation step runs here.
  Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
  if (!translator.TranslateAnalyzedShader(*translation)) {
    ADD_FAILURE() << "the translation failed";
    return VK_NULL_HANDLE;
  }
  return CreateValidatedModule(translation->translated_binary());
}

SpirvDrawTest::DrawStages SpirvDrawTest::TranslatedVertexStages(
    const Shader& shader, VkShaderModule module, bool domain, std::optional<FixedStage> fragment) {
  DrawStages stages;
  // The stages keep a pointer to the shader, not a copy, so the shader must outlive the draws that
  // use them.
  stages.vertex_shader = &shader;
  // A domain shader runs as the tessellation evaluation stage, so the fixed vertex and control
  // stages go in front of it. Otherwise the module is the vertex stage itself.
  if (domain) {
    stages.vertex = FixedModule(FixedStage::kPatchVertex);
    stages.tessellation_control = FixedModule(FixedStage::kPatchControl);
    stages.tessellation_evaluation = module;
  } else {
    stages.vertex = module;
  }
  // Without a fragment stage the handle stays null, and CreateDrawPipeline then turns
  // rasterization off.
  if (fragment) {
    stages.fragment = FixedModule(*fragment);
  }
  return stages;
}

bool SpirvDrawTest::CreateTargetImage(VkFormat format, bool depth, const DrawTarget& target,
                                      Image& image) {
  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {target.width, target.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VkSampleCountFlagBits(target.samples);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Vulkan copies images to buffers only at one sample, so a multisampled target is made for
  // sampling by the compute fetch and a single-sample one for a transfer.
  info.usage =
      (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
      (target.samples > 1 ? VK_IMAGE_USAGE_SAMPLED_BIT : VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!util::CreateDedicatedAllocationImage(device(), info, util::MemoryPurpose::kDeviceLocal,
                                            image.image, image.memory)) {
    ADD_FAILURE() << "no target image of format " << format;
    return false;
  }
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = image.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  view_info.subresourceRange = {
      VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 1, 0,
      1};
  // On failure the image and its memory stay in `image`, so the caller has to pass it to
  // DestroyImage even after a false return.
  if (device().functions().vkCreateImageView(device().device(), &view_info, nullptr, &image.view) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no view of a target image";
    return false;
  }
  return true;
}

void SpirvDrawTest::DestroyImage(Image& image) {
  const auto& functions = device().functions();
  // The view goes before the image it refers to, and the image before the memory bound to it. Null
  // checks let this run on a target that was only partly created.
  if (image.view) {
    functions.vkDestroyImageView(device().device(), image.view, nullptr);
  }
  if (image.image) {
    functions.vkDestroyImage(device().device(), image.image, nullptr);
    functions.vkFreeMemory(device().device(), image.memory, nullptr);
  }
  // Clearing the handles turns a second call on the same image into a no-op.
  image = {};
}

bool SpirvDrawTest::PrepareSampleFetch() {
  // The pipeline is created last, so its presence means that the sampler, set layout and pipeline
  // layout exist too.
  if (fetch_pipeline_) {
    return true;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  VkSamplerCreateInfo sampler_info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
  sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  if (functions.vkCreateSampler(vk_device, &sampler_info, nullptr, &fetch_sampler_) != VK_SUCCESS) {
    ADD_FAILURE() << "no sampler for the sample fetch";
    return false;
  }
  // The sampler is immutable, built into the set layout. It must therefore exist before the layout
  // is created, and the descriptor writes in Draw can leave their sampler null.
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
       &fetch_sampler_},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 2;
  set_info.pBindings = bindings;
  if (functions.vkCreateDescriptorSetLayout(vk_device, &set_info, nullptr, &fetch_set_layout_) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no set layout for the sample fetch";
    return false;
  }
  // Eight bytes hold two 32-bit values, which Draw fills with the target's width and sample count;
  // the size here and there must agree.
  const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
  VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &fetch_set_layout_;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  if (functions.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &fetch_pipeline_layout_) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no pipeline layout for the sample fetch";
    return false;
  }
  fetch_pipeline_ =
      util::CreateComputePipeline(device(), fetch_pipeline_layout_, shaders::fetch_samples_comp,
                                  sizeof(shaders::fetch_samples_comp));
  if (!fetch_pipeline_) {
    ADD_FAILURE() << "no sample fetch pipeline";
    return false;
  }
  return true;
}

// Builds the pipeline for one draw from the stages that are present. It reports no failure itself:
// a null return leaves that to the caller.
VkPipeline SpirvDrawTest::CreateDrawPipeline(const DrawStages& stages, const DrawState& state,
                                             const DrawTarget& target, VkRenderPass render_pass,
                                             VkPipelineLayout layout) {
  std::vector<VkPipelineShaderStageCreateInfo> stage_infos = {
      Stage(VK_SHADER_STAGE_VERTEX_BIT, stages.vertex)};
  // The evaluation stage alone decides whether the draw is tessellated; Draw has already rejected
  // one without a control stage.
  const bool tessellated = stages.tessellation_evaluation != VK_NULL_HANDLE;
  if (tessellated) {
    stage_infos.push_back(
        Stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, stages.tessellation_control));
    stage_infos.push_back(
        Stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, stages.tessellation_evaluation));
  }
  if (stages.geometry) {
    stage_infos.push_back(Stage(VK_SHADER_STAGE_GEOMETRY_BIT, stages.geometry));
  }
  if (stages.fragment) {
    stage_infos.push_back(Stage(VK_SHADER_STAGE_FRAGMENT_BIT, stages.fragment));
  }
  // Left empty: there are no vertex attributes, so the vertex stage has to get its data from
  // descriptors and the vertex index.
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // Vulkan requires patch lists with tessellation stages, so the state's own topology is ignored
  // then.
  input_assembly.topology = tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : state.topology;
  input_assembly.primitiveRestartEnable = state.primitive_restart;
  VkPipelineTessellationStateCreateInfo tessellation = {
      VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  tessellation.patchControlPoints = stages.patch_control_points;
  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are fixed here but the rectangles are dynamic state, which is why no pointers are
  // given. Draw must set both before drawing.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rasterization = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.polygonMode = VK_POLYGON_MODE_FILL;
  rasterization.cullMode = state.cull_mode;
  rasterization.frontFace = state.front_face;
  rasterization.lineWidth = 1.0f;
  // With no fragment stage primitives are discarded before rasterization. The vertex stages still
  // run and can write buffers, and the targets keep their clear values.
  rasterization.rasterizerDiscardEnable = stages.fragment ? VK_FALSE : VK_TRUE;
  VkPipelineMultisampleStateCreateInfo multisample = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VkSampleCountFlagBits(target.samples);
  multisample.sampleShadingEnable = state.sample_shading;
  // A fraction of 1 asks for one fragment invocation per sample. It has no effect unless sample
  // shading is enabled.
  multisample.minSampleShading = 1.0f;
  // One 32-bit word covers the sample counts Draw accepts. It is read through the pointer, so the
  // state must stay alive until the pipeline has been created.
  multisample.pSampleMask = &state.sample_mask;
  multisample.alphaToCoverageEnable = state.alpha_to_coverage;
  VkPipelineDepthStencilStateCreateInfo depth_stencil = {
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  depth_stencil.depthTestEnable = state.depth_test;
  depth_stencil.depthWriteEnable = state.depth_write;
  depth_stencil.depthCompareOp = state.depth_compare;
  std::vector<VkPipelineColorBlendAttachmentState> blend_attachments(target.color_count);
  // Blending stays disabled by zero initialisation, but a zero write mask would drop the colour
  // output, so the mask has to be set for each attachment.
  for (VkPipelineColorBlendAttachmentState& attachment : blend_attachments) {
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo blend = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = uint32_t(blend_attachments.size());
  blend.pAttachments = blend_attachments.data();
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = uint32_t(stage_infos.size());
  info.pStages = stage_infos.data();
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &input_assembly;
  info.pTessellationState = tessellated ? &tessellation : nullptr;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterization;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth_stencil;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  info.renderPass = render_pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (device().functions().vkCreateGraphicsPipelines(device().device(), VK_NULL_HANDLE, 1, &info,
                                                     nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

bool SpirvDrawTest::Draw(const DrawStages& stages, const DrawInputs& inputs,
                         const DrawTarget& target) {
  // Checked before anything is created, so these exits have nothing to destroy. A tessellation
  // evaluation stage without a control stage would make an invalid pipeline.
  if (!stages.vertex || (stages.tessellation_evaluation && !stages.tessellation_control) ||
      (target.samples != 1 && target.samples != 4) || target.color_count > 4 || !target.width ||
      !target.height) {
    ADD_FAILURE() << "an incomplete draw";
    return false;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const bool multisampled = target.samples > 1;
  // The fetch objects are shared between draws and so do not join the cleanup steps below.
  if (multisampled && !PrepareSampleFetch()) {
    return false;
  }
  // Everything the draw makes is destroyed on every way out, in reverse order; the steps hold
  // the handles themselves, or refer to what is declared before them.
  const uint32_t attachment_count = target.color_count + (target.depth ? 1 : 0);
  std::vector<Image> images(attachment_count);
  GuestBindings bindings;
  std::vector<std::function<void()>> cleanup;
  // Declared after the images, bindings and step list, so its destructor runs first, while what
  // the steps refer to is still alive.
  struct Cleanup {
    std::vector<std::function<void()>>& steps;
    ~Cleanup() {
      for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        (*it)();
      }
    }
  } run_cleanup{cleanup};

  const VkFormat color_format = target.color_format == ColorFormat::kUnorm8
                                    ? VK_FORMAT_R8G8B8A8_UNORM
                                    : VK_FORMAT_R16G16B16A16_SFLOAT;
  // Queued before the first image is created, so that a failure partway through the loop still
  // releases the targets made so far.
  cleanup.push_back([this, &images] {
    for (Image& image : images) {
      DestroyImage(image);
    }
  });
  for (uint32_t i = 0; i < attachment_count; ++i) {
    // The depth target, if there is one, is the last attachment. With two colour targets it has
    // index 2; without depth the loop ends before the index reaches color_count. The same test
    // recurs in the loops below.
    const bool depth = i == target.color_count;
    if (!CreateTargetImage(depth ? VK_FORMAT_D32_SFLOAT : color_format, depth, target, images[i])) {
      return false;
    }
  }

  // The pass leaves the targets ready for the read-back: a copy at 1 sample, a fetch at 4.
  std::vector<VkAttachmentDescription> attachments(attachment_count);
  std::vector<VkAttachmentReference> color_references;
  for (uint32_t i = 0; i < attachment_count; ++i) {
    const bool depth = i == target.color_count;
    VkAttachmentDescription& attachment = attachments[i];
    attachment.format = depth ? VK_FORMAT_D32_SFLOAT : color_format;
    attachment.samples = VkSampleCountFlagBits(target.samples);
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The depth format has no stencil part, so its stencil contents need neither loading nor
    // storing.
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // An undefined initial layout discards the old contents, which is fine because the load
    // operation clears the target anyway.
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = multisampled ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                          : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    if (!depth) {
      color_references.push_back({i, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
    }
  }
  // Filled in even for a draw without depth, where the index would name no attachment; the subpass
  // points to it only when there is a depth target.
  const VkAttachmentReference depth_reference = {target.color_count,
                                                 VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = uint32_t(color_references.size());
  subpass.pColorAttachments = color_references.data();
  subpass.pDepthStencilAttachment = target.depth ? &depth_reference : nullptr;
  // Makes the attachment and shader writes of the pass visible to the copy or fetch that follows
  // in the same command buffer. Without it the read-back could run before the targets are
  // finished.
  VkSubpassDependency dependency = {};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask =
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                             VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                             VK_ACCESS_SHADER_WRITE_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_SHADER_READ_BIT;
  VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  pass_info.attachmentCount = attachment_count;
  pass_info.pAttachments = attachments.data();
  pass_info.subpassCount = 1;
  pass_info.pSubpasses = &subpass;
  pass_info.dependencyCount = 1;
  pass_info.pDependencies = &dependency;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  if (functions.vkCreateRenderPass(vk_device, &pass_info, nullptr, &render_pass) != VK_SUCCESS) {
    ADD_FAILURE() << "no render pass";
    return false;
  }
  cleanup.push_back([&functions, vk_device, render_pass] {
    functions.vkDestroyRenderPass(vk_device, render_pass, nullptr);
  });
  std::vector<VkImageView> views;
  // The framebuffer's views must follow the order of the pass's attachments: colour targets first,
  // then depth.
  for (const Image& image : images) {
    views.push_back(image.view);
  }
  VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.attachmentCount = attachment_count;
  framebuffer_info.pAttachments = views.data();
  framebuffer_info.width = target.width;
  framebuffer_info.height = target.height;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (functions.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no framebuffer";
    return false;
  }
  cleanup.push_back([&functions, vk_device, framebuffer] {
    functions.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
  });
  // Unlike the pipeline, the layout is not handed to the cleanup steps, so this function must not
  // be taken for its owner.
  const VkPipelineLayout layout = PipelineLayoutWithTextures(inputs);
  if (!layout) {
    return false;
  }
  // The pipeline is tied to this render pass and target, which is why it is made anew for each
  // draw.
  VkPipeline pipeline = CreateDrawPipeline(stages, inputs.draw, target, render_pass, layout);
  if (!pipeline) {
    ADD_FAILURE() << "the driver made no graphics pipeline";
    return false;
  }
  cleanup.push_back([&functions, vk_device, pipeline] {
    functions.vkDestroyPipeline(vk_device, pipeline, nullptr);
  });

  // Queued before the bindings are made, so a bind that fails midway is released too. Steps run
  // backwards, so the bindings go before the pipeline and the images.
  cleanup.push_back([this, &bindings] { ReleaseGuestBindings(bindings); });
  if (!BindGuestResources(inputs, stages.vertex_shader, stages.pixel_shader,
                          inputs.pixel_float_constants, bindings)) {
    return false;
  }

  // The host index buffer and the read-back buffer: float4 per sample of each target (at 1
  // sample the copies take the start of each target's range).
  const VkDeviceSize target_bytes =
      VkDeviceSize(target.width) * target.height * target.samples * 16;
  VkBuffer readback = VK_NULL_HANDLE, index_buffer = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory = VK_NULL_HANDLE, index_memory = VK_NULL_HANDLE;
  uint32_t readback_type = 0, index_type = 0;
  VkDeviceSize readback_size = 0, index_size = 0;
  // A draw without targets would ask for a buffer of zero bytes, which Vulkan forbids, hence the
  // minimum of 16. The storage usage is for the compute fetch, the transfer usage for the copies.
  if (!util::CreateDedicatedAllocationBuffer(
          device(), std::max(target_bytes * attachment_count, VkDeviceSize{16}),
          VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
          util::MemoryPurpose::kReadback, readback, readback_memory, &readback_type,
          &readback_size)) {
    ADD_FAILURE() << "no read-back buffer";
    return false;
  }
  cleanup.push_back([&functions, vk_device, readback, readback_memory] {
    functions.vkDestroyBuffer(vk_device, readback, nullptr);
    functions.vkFreeMemory(vk_device, readback_memory, nullptr);
  });
  const std::vector<uint32_t>& host_indices = inputs.draw.host_indices;
  // The list is uploaded whenever it has entries, though a caller's own index buffer takes
  // precedence when the draw is recorded.
  if (!host_indices.empty()) {
    if (!util::CreateDedicatedAllocationBuffer(
            device(), host_indices.size() * 4, VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
            util::MemoryPurpose::kUpload, index_buffer, index_memory, &index_type, &index_size)) {
      ADD_FAILURE() << "no index buffer";
      return false;
    }
    cleanup.push_back([&functions, vk_device, index_buffer, index_memory] {
      functions.vkDestroyBuffer(vk_device, index_buffer, nullptr);
      functions.vkFreeMemory(vk_device, index_memory, nullptr);
    });
    void* mapping = nullptr;
    functions.vkMapMemory(vk_device, index_memory, 0, VK_WHOLE_SIZE, 0, &mapping);
    std::memcpy(mapping, host_indices.data(), host_indices.size() * 4);
    // Memory that is not host-coherent needs the flush before submission, or the device could read
    // stale indices. The mapping ends when the memory is freed.
    util::FlushMappedMemoryRange(device(), index_memory, index_type, 0, index_size);
  }

  // The sample fetch's sets, one per target.
  VkDescriptorPool fetch_pool = VK_NULL_HANDLE;
  // Stays a list of null handles for a single-sample draw, which copies its targets without
  // descriptors.
  std::vector<VkDescriptorSet> fetch_sets(attachment_count);
  if (multisampled) {
    // Each set takes one image and one buffer descriptor, so both pool sizes equal the number of
    // targets.
    const VkDescriptorPoolSize pool_sizes[] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, attachment_count},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, attachment_count}};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = attachment_count;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    if (functions.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &fetch_pool) !=
        VK_SUCCESS) {
      ADD_FAILURE() << "no descriptor pool for the sample fetch";
      return false;
    }
    cleanup.push_back([&functions, vk_device, fetch_pool] {
      functions.vkDestroyDescriptorPool(vk_device, fetch_pool, nullptr);
    });
    // The allocation reads one layout per set, so the shared layout is repeated for each target.
    std::vector<VkDescriptorSetLayout> layouts(attachment_count, fetch_set_layout_);
    VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate_info.descriptorPool = fetch_pool;
    allocate_info.descriptorSetCount = attachment_count;
    allocate_info.pSetLayouts = layouts.data();
    // The sets are not freed one by one; destroying the pool releases them.
    if (functions.vkAllocateDescriptorSets(vk_device, &allocate_info, fetch_sets.data()) !=
        VK_SUCCESS) {
      ADD_FAILURE() << "no descriptor sets for the sample fetch";
      return false;
    }
    for (uint32_t i = 0; i < attachment_count; ++i) {
      // The sampler is null because the set layout carries its own. The image layout must match
      // the final layout that the render pass gives multisampled targets.
      const VkDescriptorImageInfo image_info = {VK_NULL_HANDLE, images[i].view,
                                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      // Target i owns the range from target_bytes * i. An 8 x 8 target at 4 samples takes 8 * 8 *
      // 4 * 16 = 4096 bytes, so the second one starts at 4096.
      const VkDescriptorBufferInfo buffer_info = {readback, target_bytes * i, target_bytes};
      VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                        {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
      writes[0].dstSet = writes[1].dstSet = fetch_sets[i];
      writes[0].dstBinding = 0;
      writes[0].descriptorCount = 1;
      writes[0].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[0].pImageInfo = &image_info;
      writes[1].dstBinding = 1;
      writes[1].descriptorCount = 1;
      writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[1].pBufferInfo = &buffer_info;
      functions.vkUpdateDescriptorSets(vk_device, 2, writes, 0, nullptr);
    }
  }

  VkCommandBuffer commands = BeginOneTimeCommands();
  // Clear values are indexed by attachment number, so depth takes the last entry here too.
  std::vector<VkClearValue> clears(attachment_count);
  for (uint32_t i = 0; i < attachment_count; ++i) {
    if (i == target.color_count) {
      clears[i].depthStencil = {target.clear_depth, 0};
    } else {
      // The 16 bytes are the four float components. Both colour formats are read as float by the
      // clear, so one union member serves them.
      std::memcpy(clears[i].color.float32, target.clear_color.data(), 16);
    }
  }
  VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = render_pass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{0, 0}, {target.width, target.height}};
  begin.clearValueCount = attachment_count;
  begin.pClearValues = clears.data();
  functions.vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  functions.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  // Sets 0 and 1 hold the guest resources. The texture sets are bound separately, against the same
  // layout, before the draw.
  functions.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2,
                                    bindings.sets.data(), 0, nullptr);
  BindTextureSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, inputs);
  // The positive height puts NDC y = -1 at row 0, so rows count downwards as in the read-back.
  // Depth maps to [0, 1] unchanged.
  const VkViewport viewport = {0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f};
  functions.vkCmdSetViewport(commands, 0, 1, &viewport);
  const VkRect2D scissor = {{0, 0}, {target.width, target.height}};
  functions.vkCmdSetScissor(commands, 0, 1, &scissor);
  // A caller's index buffer wins over host_indices, and without either the vertices are drawn in
  // order. The caller's count and type apply only to its own buffer.
  if (inputs.draw.index_buffer) {
    functions.vkCmdBindIndexBuffer(commands, inputs.draw.index_buffer, inputs.draw.index_offset,
                                   inputs.draw.index_type);
    functions.vkCmdDrawIndexed(commands, inputs.draw.index_count, 1, 0, 0, 0);
  } else if (host_indices.empty()) {
    functions.vkCmdDraw(commands, inputs.draw.vertex_count, 1, 0, 0);
  } else {
    functions.vkCmdBindIndexBuffer(commands, index_buffer, 0, VK_INDEX_TYPE_UINT32);
    functions.vkCmdDrawIndexed(commands, uint32_t(host_indices.size()), 1, 0, 0, 0);
  }
  functions.vkCmdEndRenderPass(commands);

  // This has to come after the pass ends, since compute dispatches and image copies are not
  // allowed inside a render pass.
  if (multisampled) {
    functions.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, fetch_pipeline_);
    // The order of the two values has to match the push constant block of the fetch shader.
    const uint32_t size[2] = {target.width, target.samples};
    functions.vkCmdPushConstants(commands, fetch_pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                 8, size);
    for (uint32_t i = 0; i < attachment_count; ++i) {
      functions.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE,
                                        fetch_pipeline_layout_, 0, 1, &fetch_sets[i], 0, nullptr);
      // One workgroup is dispatched per pixel of the target. The dispatches write separate ranges
      // of the buffer, so no barrier is needed between them.
      functions.vkCmdDispatch(commands, target.width, target.height, 1);
    }
  } else {
    for (uint32_t i = 0; i < attachment_count; ++i) {
      const bool depth = i == target.color_count;
      // The zero row length and image height mean tightly packed texels, which the decoding below
      // relies on when it steps from one value to the next.
      VkBufferImageCopy region = {};
      region.bufferOffset = target_bytes * i;
      region.imageSubresource = {
          VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0,
          1};
      region.imageExtent = {target.width, target.height, 1};
      functions.vkCmdCopyImageToBuffer(commands, images[i].image,
                                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &region);
    }
  }
  // Makes the device's writes available to the host. The graphics stages are listed besides
  // compute and transfer because shaders can write guest buffers that a test reads afterwards.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  functions.vkCmdPipelineBarrier(
      commands,
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_TESSELLATION_EVALUATION_SHADER_BIT |
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT |
          VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
  // On false nothing is decoded, so the size, colours and depths of an earlier draw remain in the
  // members.
  if (!SubmitWithHangLimit(commands, "the draw")) {
    return false;
  }

  util::InvalidateMappedMemoryRange(device(), readback_memory, readback_type, 0, readback_size);
  void* mapping = nullptr;
  if (functions.vkMapMemory(vk_device, readback_memory, 0, VK_WHOLE_SIZE, 0, &mapping) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "the read-back buffer cannot be mapped";
    return false;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(mapping);
  width_ = target.width;
  height_ = target.height;
  samples_ = target.samples;
  // Values run by row, then column, then sample, and the lookups in Color and Depth use the same
  // order.
  const size_t values = size_t(target.width) * target.height * target.samples;
  colors_.assign(target.color_count, std::vector<std::array<float, 4>>(values));
  // Left empty without a depth target; Depth recognises a missing target by this.
  depth_.assign(target.depth ? values : 0, 0.0f);
  for (uint32_t i = 0; i < attachment_count; ++i) {
    const uint8_t* source = bytes + target_bytes * i;
    const bool depth = i == target.color_count;
    for (size_t v = 0; v < values; ++v) {
      std::array<float, 4> value{};
      // The stride depends on how the target was read: 16 bytes from the fetch, 4 for copied depth
      // or 8-bit colour and 8 for half floats. The fetch has already turned its texels into
      // floats.
      if (multisampled) {
        std::memcpy(value.data(), source + 16 * v, 16);
      } else if (depth) {
        std::memcpy(value.data(), source + 4 * v, 4);
      } else if (target.color_format == ColorFormat::kUnorm8) {
        for (uint32_t c = 0; c < 4; ++c) {
          // A normalised byte is divided by 255, not 256, so 255 gives exactly 1.0 and 51 gives
          // 0.2.
          value[c] = float(source[4 * v + c]) / 255.0f;
        }
      } else {
        for (uint32_t c = 0; c < 4; ++c) {
          uint16_t half;
          // Copied bytewise, which avoids reading a 16-bit value through a byte pointer of another
          // type.
          std::memcpy(&half, source + 8 * v + 2 * c, 2);
          value[c] = HalfToFloat(half);
        }
      }
      // Both read-back paths leave depth in the first component, and the other three are dropped.
      if (depth) {
        depth_[v] = value[0];
      } else {
        colors_[i][v] = value;
      }
    }
  }
  functions.vkUnmapMemory(vk_device, readback_memory);
  return true;
}

std::array<float, 4> SpirvDrawTest::Color(uint32_t x, uint32_t y, uint32_t sample,
                                          uint32_t color_target) const {
  // Bad coordinates record a failure and yield zeros instead of reading outside the vectors.
  // Before the first successful draw there are no colour targets, so the first condition catches
  // that case.
  if (color_target >= colors_.size() || x >= width_ || y >= height_ || sample >= samples_) {
    ADD_FAILURE() << "no colour at (" << x << ", " << y << ") sample " << sample << " target "
                  << color_target;
    return {};
  }
  // In an 8-wide target at 4 samples, pixel (3, 2) sample 1 is at (2 * 8 + 3) * 4 + 1 = 77. The
  // widening to size_t keeps the product from overflowing 32 bits.
  return colors_[color_target][(size_t(y) * width_ + x) * samples_ + sample];
}

float SpirvDrawTest::Depth(uint32_t x, uint32_t y, uint32_t sample) const {
  // The failure does not stop the test, so a 0 from here can still reach later comparisons.
  if (depth_.empty() || x >= width_ || y >= height_ || sample >= samples_) {
    ADD_FAILURE() << "no depth at (" << x << ", " << y << ") sample " << sample;
    return 0.0f;
  }
  return depth_[(size_t(y) * width_ + x) * samples_ + sample];
}

}  // namespace qov::graphics::test
