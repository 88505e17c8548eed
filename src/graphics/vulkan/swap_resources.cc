/*
 * Creates and releases the long-lived Vulkan objects that present the guest's front buffer, along
 * with the pipeline that scales down resolve read-backs. Initialize works in order of dependency:
 * ramp memory, buffer views, descriptor sets, pipeline layouts, the render pass and at last the
 * pipelines. A failure in the ramp, the sets, the layouts, the sampler, the render pass or the
 * plain graphics pipelines makes it return false, while the other pipelines are optional and stay
 * null. What was created before a failure remains in the members, where Shutdown releases it.
 */
#include "graphics/vulkan/swap_resources.h"

#include <bit>
#include <string>
#include <vector>

#include "core/logging.h"
#include "graphics/vulkan/swap_shaders.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

namespace {

// The graphics and compute paths bind the same ramp and source sets, so the layouts of those sets
// must name both stages.
constexpr VkShaderStageFlags kFragmentCompute =
    VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;

}  // namespace

// Tries to put all ramp copies into device-local memory that the CPU can map, so that a ramp
// change needs no copy command. On failure it leaves ramp_buffer_ and ramp_memory_ null, because
// CreateStagedRampBuffers then fills the same members. Nothing is logged, as failing here only
// selects the other layout.
bool SwapResources::CreateDirectRampBuffer() {
  const VkDevice device = device_.device();
  const auto& dfn = device_.functions();
  VkBufferCreateInfo buffer_info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.size = kRampCopySize * kRampCopyCount;
  buffer_info.usage = VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (dfn.vkCreateBuffer(device, &buffer_info, nullptr, &ramp_buffer_) != VK_SUCCESS) {
    ramp_buffer_ = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements requirements;
  dfn.vkGetBufferMemoryRequirements(device, ramp_buffer_, &requirements);
  // A type must be usable for this buffer, device-local and host-visible all at once. An empty
  // mask means that the device has no such memory.
  uint32_t types = requirements.memoryTypeBits & device_.memory_types_device_local() &
                   device_.memory_types_host_visible();
  // Acts as if no suitable memory type existed, which forces the staged layout.
  if (direct_layout_hidden_) {
    types = 0;
  }
  const uint32_t uncached = types & ~device_.memory_types_host_cached();
  if (types == 0) {
    util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device, ramp_buffer_);
    return false;
  }
  // Takes the lowest type that is not host-cached, or the lowest of all if every candidate is
  // cached. With candidates 2 and 4 and type 2 cached, the masks are 10100 and 10000 in binary, so
  // type 4 is chosen.
  const uint32_t memory_type = uint32_t(std::countr_zero(uncached ? uncached : types));
  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = requirements.size;
  allocate_info.memoryTypeIndex = memory_type;
  // Declared outside the condition because pNext may point at it until vkAllocateMemory has
  // returned.
  VkMemoryDedicatedAllocateInfo dedicated_info = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  if (device_.extensions().khr_dedicated_allocation) {
    dedicated_info.buffer = ramp_buffer_;
    allocate_info.pNext = &dedicated_info;
  }
  void* mapped = nullptr;
  if (dfn.vkAllocateMemory(device, &allocate_info, nullptr, &ramp_memory_) != VK_SUCCESS) {
    ramp_memory_ = VK_NULL_HANDLE;
  } else if (dfn.vkBindBufferMemory(device, ramp_buffer_, ramp_memory_, 0) != VK_SUCCESS ||
             dfn.vkMapMemory(device, ramp_memory_, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    // Covers a failed bind as well as a failed map. The null pointer sends both to the shared
    // cleanup below, together with a failed allocation.
    mapped = nullptr;
  }
  if (mapped == nullptr) {
    util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device, ramp_buffer_);
    util::DestroyAndNullHandle(dfn.vkFreeMemory, device, ramp_memory_);
    return false;
  }
  ramp_mapped_ = static_cast<uint8_t*>(mapped);
  // UploadRamp passes the size and memory type on when it flushes its writes.
  ramp_mapped_size_ = requirements.size;
  ramp_mapped_memory_type_ = memory_type;
  return true;
}

// Sets up one device-local copy of the ramps for the shaders and kRampCopyCount mapped upload
// copies. UploadRamp fills an upload copy that is not in use and records a transfer to the device
// copy. Several upload copies are kept so that a new ramp need not overwrite one whose transfer is
// still pending.
bool SwapResources::CreateStagedRampBuffers() {
  if (!util::CreateDedicatedAllocationBuffer(
          device_, kRampCopySize,
          VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT,
          util::MemoryPurpose::kDeviceLocal, ramp_buffer_, ramp_memory_)) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp buffer");
    return false;
  }
  if (!util::CreateDedicatedAllocationBuffer(
          device_, kRampCopySize * kRampCopyCount, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
          util::MemoryPurpose::kUpload, ramp_upload_buffer_, ramp_upload_memory_,
          &ramp_mapped_memory_type_, &ramp_mapped_size_)) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp upload buffer");
    return false;
  }
  void* mapped = nullptr;
  // The mapping is kept until the memory is freed in Shutdown, so uploads do not map and unmap
  // each time.
  if (device_.functions().vkMapMemory(device_.device(), ramp_upload_memory_, 0, VK_WHOLE_SIZE, 0,
                                      &mapped) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "Failed to map the gamma ramp upload buffer");
    return false;
  }
  ramp_mapped_ = static_cast<uint8_t*>(mapped);
  return true;
}

VkPipeline SwapResources::CreateGammaGraphicsPipeline(VkShaderModule vertex,
                                                      VkShaderModule fragment) const {
  return util::CreateGraphicsPipeline2D(device_, gamma_layout_, gamma_render_pass_, vertex,
                                        fragment, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

// Compiles the fragment shader from GLSL at run time, unlike the prebuilt shaders. Each failure is
// logged as a warning and returns null, which RecordGraphics answers by using the plain pipeline.
// The vertex module stays with the caller.
VkPipeline SwapResources::CreateRedBlueGraphicsPipeline(SwapGlslShader glsl,
                                                        VkShaderModule vertex) const {
  const char* name = GetSwapGlslShaderName(glsl);
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileSwapGlslShader(glsl, spirv, error)) {
    QOV_LOG_WARN(kLogGpu, "Failed to compile {} shader to SPIR-V: {}", name, error);
    return VK_NULL_HANDLE;
  }
  VkShaderModule fragment =
      util::CreateShaderModule(device_, spirv.data(), spirv.size() * sizeof(uint32_t));
  if (fragment == VK_NULL_HANDLE) {
    QOV_LOG_WARN(kLogGpu, "Failed to create {} shader module", name);
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline = CreateGammaGraphicsPipeline(vertex, fragment);
  // A module is needed only while the pipeline is being created, so it is released whether or not
  // that worked.
  device_.functions().vkDestroyShaderModule(device_.device(), fragment, nullptr);
  if (pipeline == VK_NULL_HANDLE) {
    QOV_LOG_WARN(kLogGpu, "Failed to create {} pipeline", name);
  }
  return pipeline;
}

// Compiles GLSL and builds a compute pipeline from it. The result is null after any failure, and
// the branches on the shader only choose the wording of the warning. Refresh tests for null before
// it picks a compute path.
VkPipeline SwapResources::CreateGlslComputePipeline(SwapGlslShader glsl,
                                                    VkPipelineLayout layout) const {
  const char* name = GetSwapGlslShaderName(glsl);
  std::vector<uint32_t> spirv;
  std::string error;
  if (!CompileSwapGlslShader(glsl, spirv, error)) {
    if (glsl == SwapGlslShader::kFxaa) {
      QOV_LOG_WARN(kLogGpu, "Failed to compile FXAA compute shader to SPIR-V: {}", error);
    } else if (glsl == SwapGlslShader::kFxaaExtreme) {
      QOV_LOG_WARN(kLogGpu, "Failed to compile extreme FXAA compute shader to SPIR-V: {}", error);
    } else {
      QOV_LOG_WARN(kLogGpu, "Failed to compile {} shader to SPIR-V: {}", name, error);
    }
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline =
      util::CreateComputePipeline(device_, layout, spirv.data(), spirv.size() * sizeof(uint32_t));
  if (pipeline == VK_NULL_HANDLE) {
    if (glsl == SwapGlslShader::kFxaa) {
      QOV_LOG_WARN(kLogGpu, "Failed to create the FXAA compute pipeline");
    } else if (glsl == SwapGlslShader::kFxaaExtreme) {
      QOV_LOG_WARN(kLogGpu, "Failed to create the extreme-quality FXAA compute pipeline");
    } else {
      QOV_LOG_WARN(kLogGpu, "Failed to create {} pipeline", name);
    }
  }
  return pipeline;
}

// Builds everything that does not depend on the size of the front buffer; the FXAA source image
// and the framebuffers are made during swaps. The layout passed in serves only the resolve
// down-scaling, may be null, and is not kept or destroyed here.
bool SwapResources::Initialize(VkDescriptorSetLayout storage_buffer_pair_layout) {
  const VkDevice device = device_.device();
  const auto& dfn = device_.functions();

  // Dirty markers make the first swap upload its ramp, and zero last uses mean that every copy is
  // free.
  table_marker_ = kRampDirty;
  pwl_marker_ = kRampDirty;
  ramp_copy_last_use_ = {};

  // The ramp copies: mapped device-local memory when there is some, else a staged upload.
  if (!CreateDirectRampBuffer() && !CreateStagedRampBuffers()) {
    return false;
  }
  const uint32_t pair_count = ramp_view_pair_count();
  VkBufferViewCreateInfo view_info = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
  view_info.buffer = ramp_buffer_;
  view_info.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  view_info.range = kRampTableSize;
  // Each copy in ramp_buffer_ gets two views, one of its table part and one of its PWL part. The
  // offsets must follow the placement that UploadRamp writes to.
  for (uint32_t i = 0; i < pair_count; ++i) {
    view_info.offset = kRampCopySize * i;
    if (dfn.vkCreateBufferView(device, &view_info, nullptr, &ramp_table_views_[i]) != VK_SUCCESS) {
      // A failed call leaves no usable handle, so null is stored and Shutdown will not try to
      // destroy it.
      ramp_table_views_[i] = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "Failed to create a 256-entry table gamma ramp buffer view");
      return false;
    }
  }
  // The PWL part is read as pairs of 16-bit integers rather than normalized colors, and its views
  // start behind the table of the same copy.
  view_info.format = VK_FORMAT_R16G16_UINT;
  view_info.range = kRampPwlSize;
  for (uint32_t i = 0; i < pair_count; ++i) {
    view_info.offset = kRampCopySize * i + kRampTableSize;
    if (dfn.vkCreateBufferView(device, &view_info, nullptr, &ramp_pwl_views_[i]) != VK_SUCCESS) {
      ramp_pwl_views_[i] = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "Failed to create a PWL gamma ramp buffer view");
      return false;
    }
  }

  // The presentation set layouts, pool and sets.
  struct LayoutStep {
    // Points at the member to fill, so the loop below can create the layouts and report their
    // failures in one place.
    VkDescriptorSetLayout* layout;
    VkDescriptorType type;
    VkShaderStageFlags stages;
    const char* failure;
  };
  const LayoutStep layout_steps[] = {
      {&set_layout_sampled_image_, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kFragmentCompute,
       "Failed to create the presentation sampled image descriptor set layout"},
      {&set_layout_uniform_texel_buffer_, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, kFragmentCompute,
       "Failed to create the presentation uniform texel buffer descriptor set layout"},
      {&set_layout_combined_image_sampler_, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
       VK_SHADER_STAGE_COMPUTE_BIT,
       "Failed to create the presentation combined image sampler descriptor set layout"},
      {&set_layout_storage_image_, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_SHADER_STAGE_COMPUTE_BIT,
       "Failed to create the presentation storage image descriptor set layout"},
  };
  for (const LayoutStep& step : layout_steps) {
    *step.layout = util::CreateSingleBindingDescriptorSetLayout(device_, step.type, step.stages);
    if (*step.layout == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu, "{}", step.failure);
      return false;
    }
  }
  // The counts must cover the allocations below: three sets for each image use, where storage
  // images have two uses and so need six, and two ramp sets per view pair.
  const VkDescriptorPoolSize pool_sizes[] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 3},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 6},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, 2 * pair_count},
  };
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Twelve is four groups of three image sets. With one view pair the pool holds 14 sets.
  pool_info.maxSets = 2 * pair_count + 12;
  pool_info.poolSizeCount = uint32_t(std::size(pool_sizes));
  pool_info.pPoolSizes = pool_sizes;
  if (dfn.vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool_) != VK_SUCCESS) {
    descriptor_pool_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogGpu, "Failed to create the presentation descriptor pool");
    return false;
  }
  struct SetStep {
    // Index in sets_ where the group starts. The ranges must not overlap, as each group is written
    // to consecutive elements.
    uint32_t first;
    uint32_t count;
    VkDescriptorSetLayout layout;
    const char* failure;
  };
  const SetStep set_steps[] = {
      {0, 2 * pair_count, set_layout_uniform_texel_buffer_,
       "Failed to allocate the gamma ramp descriptor sets"},
      {kSetSourceBase, 3, set_layout_sampled_image_,
       "Failed to allocate the presentation source image descriptor sets"},
      {kSetFxaaSourceBase, 3, set_layout_combined_image_sampler_,
       "Failed to allocate the presentation FXAA source image descriptor sets"},
      {kSetDestinationBase, 3, set_layout_storage_image_,
       "Failed to allocate the presentation destination storage image descriptor sets"},
      {kSetFxaaDestinationBase, 3, set_layout_storage_image_,
       "Failed to allocate the presentation FXAA destination storage image descriptor sets"},
  };
  for (const SetStep& step : set_steps) {
    // Vulkan wants one layout per set even if all are the same. The array is sized for the ramp
    // sets with a view pair for every copy.
    VkDescriptorSetLayout layouts[kRampCopyCount * 2];
    for (uint32_t i = 0; i < step.count; ++i) {
      layouts[i] = step.layout;
    }
    VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate_info.descriptorPool = descriptor_pool_;
    allocate_info.descriptorSetCount = step.count;
    allocate_info.pSetLayouts = layouts;
    if (dfn.vkAllocateDescriptorSets(device, &allocate_info, &sets_[step.first]) != VK_SUCCESS) {
      for (uint32_t i = 0; i < step.count; ++i) {
        sets_[step.first + i] = VK_NULL_HANDLE;
      }
      QOV_LOG_ERROR(kLogGpu, "{}", step.failure);
      return false;
    }
  }
  // Even sets get the table view and odd sets the PWL view of copy i / 2, so set 3 is the PWL ramp
  // of copy 1. UploadRamp returns indices in this numbering. The sets are written once, as later
  // uploads change only the buffer behind the views.
  for (uint32_t i = 0; i < 2 * pair_count; ++i) {
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = sets_[i];
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
    write.pTexelBufferView = (i & 1) ? &ramp_pwl_views_[i >> 1] : &ramp_table_views_[i >> 1];
    dfn.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
  }

  // The FXAA sampler, the pipeline layouts and the gamma render pass.
  VkSamplerCreateInfo sampler_info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Linear filtering lets the FXAA shader blend neighboring texels with one fetch, and clamping
  // keeps fetches past the border on the edge texel.
  sampler_info.magFilter = VK_FILTER_LINEAR;
  sampler_info.minFilter = VK_FILTER_LINEAR;
  sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.maxAnisotropy = 1.0f;
  sampler_info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  if (dfn.vkCreateSampler(device, &sampler_info, nullptr, &fxaa_sampler_) != VK_SUCCESS) {
    fxaa_sampler_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogGpu, "Failed to create the presentation FXAA sampler");
    return false;
  }
  struct PipelineLayoutStep {
    VkPipelineLayout* layout;
    // Position in the vector is the set number, so it must agree with the lists that RecordCompute
    // and RecordGraphics bind.
    std::vector<VkDescriptorSetLayout> sets;
    uint32_t push_constants_size;
    const char* failure;
  };
  const PipelineLayoutStep pipeline_layout_steps[] = {
      {&gamma_layout_,
       {set_layout_uniform_texel_buffer_, set_layout_sampled_image_},
       0,
       "Failed to create the gamma ramp application pipeline layout"},
      {&gamma_compute_layout_,
       {set_layout_uniform_texel_buffer_, set_layout_sampled_image_, set_layout_storage_image_},
       uint32_t(sizeof(SwapGammaConstants)),
       "Failed to create the gamma ramp application compute pipeline layout"},
      {&fxaa_layout_,
       {set_layout_combined_image_sampler_, set_layout_storage_image_},
       uint32_t(sizeof(SwapFxaaConstants)),
       "Failed to create the FXAA compute pipeline layout"},
  };
  for (const PipelineLayoutStep& step : pipeline_layout_steps) {
    const VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                                step.push_constants_size};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = uint32_t(step.sets.size());
    layout_info.pSetLayouts = step.sets.data();
    // The graphics layout has no push constants. Its range would have size zero, which Vulkan does
    // not accept, so the count is zero and the pointer is ignored.
    layout_info.pushConstantRangeCount = step.push_constants_size ? 1 : 0;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(device, &layout_info, nullptr, step.layout) != VK_SUCCESS) {
      *step.layout = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu, "{}", step.failure);
      return false;
    }
  }
  VkAttachmentDescription attachment = {};
  attachment.format = VK_FORMAT_A2B10G10R10_UNORM_PACK32;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  // The old content is not loaded, which fits the undefined initial layout and the draw that
  // replaces the picture.
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The pass leaves the image in the attachment layout. The change to the sampling layout is the
  // barrier at the end of RecordGraphics.
  attachment.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  const VkAttachmentReference color_reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass = {};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_reference;
  // These dependencies order only color writes against color writes. Waiting for the presenter's
  // fragment shader reads is left to the barriers that RecordGraphics adds around the pass.
  VkSubpassDependency dependencies[2] = {};
  for (VkSubpassDependency& dependency : dependencies) {
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
  }
  dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  dependencies[0].dstSubpass = 0;
  dependencies[1].srcSubpass = 0;
  dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  VkRenderPassCreateInfo render_pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  render_pass_info.attachmentCount = 1;
  render_pass_info.pAttachments = &attachment;
  render_pass_info.subpassCount = 1;
  render_pass_info.pSubpasses = &subpass;
  render_pass_info.dependencyCount = 2;
  render_pass_info.pDependencies = dependencies;
  if (dfn.vkCreateRenderPass(device, &render_pass_info, nullptr, &gamma_render_pass_) !=
      VK_SUCCESS) {
    gamma_render_pass_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp application render pass");
    return false;
  }

  // The graphics gamma pipelines (required), then their red/blue forms where views cannot swizzle.
  const bool red_blue_forms = !device_.properties().imageViewFormatSwizzle;
  VkShaderModule pixel_modules[2] = {};
  for (uint32_t pwl = 0; pwl < 2; ++pwl) {
    const PrebuiltShader shader = GetSwapGammaPixelShader(pwl != 0);
    pixel_modules[pwl] = util::CreateShaderModule(device_, shader.code, shader.size_bytes);
    if (pixel_modules[pwl] == VK_NULL_HANDLE) {
      // When the second module fails, the first one already exists and has to be released before
      // returning.
      for (VkShaderModule& module : pixel_modules) {
        util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, device, module);
      }
      QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp application pixel shader modules");
      return false;
    }
  }
  const PrebuiltShader vertex_shader = GetSwapVertexShader();
  VkShaderModule vertex_module =
      util::CreateShaderModule(device_, vertex_shader.code, vertex_shader.size_bytes);
  if (vertex_module == VK_NULL_HANDLE) {
    for (VkShaderModule& module : pixel_modules) {
      util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, device, module);
    }
    QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp application vertex shader module");
    return false;
  }
  for (uint32_t pwl = 0; pwl < 2; ++pwl) {
    // The result is not tested here, so that the modules below are released in every case before
    // Initialize can return.
    gamma_pipelines_[0][pwl] = CreateGammaGraphicsPipeline(vertex_module, pixel_modules[pwl]);
  }
  if (red_blue_forms) {
    gamma_pipelines_[1][0] =
        CreateRedBlueGraphicsPipeline(SwapGlslShader::kGammaTableRedBlue, vertex_module);
    gamma_pipelines_[1][1] =
        CreateRedBlueGraphicsPipeline(SwapGlslShader::kGammaPwlRedBlue, vertex_module);
  }
  // The pipelines no longer need their modules once created, so all three go here on success and
  // on failure.
  util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, device, vertex_module);
  for (VkShaderModule& module : pixel_modules) {
    util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, device, module);
  }
  // Only the plain pipelines are tested. They are the last resort of RecordGraphics, while a
  // missing red/blue form is tolerated there.
  if (gamma_pipelines_[0][0] == VK_NULL_HANDLE || gamma_pipelines_[0][1] == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu, "Failed to create the gamma ramp application pipelines");
    return false;
  }

  // The compute gamma pipelines, each optional (the graphics path stands in).
  const char* compute_failures[2][2] = {
      {"Failed to create the 256-entry table gamma ramp application compute pipeline, keeping "
       "graphics fallback",
       "Failed to create the PWL gamma ramp application compute pipeline"},
      {"Failed to create the 256-entry table gamma ramp application compute pipeline with luma "
       "output",
       "Failed to create the PWL gamma ramp application compute pipeline with luma output"},
  };
  // The indices are [red_blue][luma][pwl]. Refresh asks for luma output only when FXAA follows, so
  // losing a luma variant turns off FXAA for that ramp and leaves plain compute presentation
  // working.
  for (uint32_t luma = 0; luma < 2; ++luma) {
    for (uint32_t pwl = 0; pwl < 2; ++pwl) {
      const PrebuiltShader shader = GetSwapGammaComputeShader(pwl != 0, luma != 0);
      gamma_compute_pipelines_[0][luma][pwl] = util::CreateComputePipeline(
          device_, gamma_compute_layout_, shader.code, shader.size_bytes);
      if (gamma_compute_pipelines_[0][luma][pwl] == VK_NULL_HANDLE) {
        QOV_LOG_WARN(kLogGpu, "{}", compute_failures[luma][pwl]);
      }
    }
  }
  // On devices whose views can swizzle, the entries under index 1 are not created, and Refresh
  // does not ask for them.
  if (red_blue_forms) {
    gamma_compute_pipelines_[1][0][0] =
        CreateGlslComputePipeline(SwapGlslShader::kGammaTableComputeRedBlue, gamma_compute_layout_);
    gamma_compute_pipelines_[1][0][1] =
        CreateGlslComputePipeline(SwapGlslShader::kGammaPwlComputeRedBlue, gamma_compute_layout_);
    gamma_compute_pipelines_[1][1][0] = CreateGlslComputePipeline(
        SwapGlslShader::kGammaTableFxaaLumaComputeRedBlue, gamma_compute_layout_);
    gamma_compute_pipelines_[1][1][1] = CreateGlslComputePipeline(
        SwapGlslShader::kGammaPwlFxaaLumaComputeRedBlue, gamma_compute_layout_);
  }
  // Element 0 is the normal quality and element 1 the extreme one, the order in which
  // RecordCompute indexes them. If either is null, Refresh does without FXAA altogether.
  fxaa_pipelines_[0] = CreateGlslComputePipeline(SwapGlslShader::kFxaa, fxaa_layout_);
  fxaa_pipelines_[1] = CreateGlslComputePipeline(SwapGlslShader::kFxaaExtreme, fxaa_layout_);

  // The resolve read-back's down-scaling, optional.
  const VkPushConstantRange downscale_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                                   uint32_t(sizeof(ResolveDownscaleConstants))};
  VkPipelineLayoutCreateInfo downscale_layout_info = {
      VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  downscale_layout_info.setLayoutCount = 1;
  downscale_layout_info.pSetLayouts = &storage_buffer_pair_layout;
  downscale_layout_info.pushConstantRangeCount = 1;
  downscale_layout_info.pPushConstantRanges = &downscale_constants;
  // The null test comes first, so that vkCreatePipelineLayout is not called with a null set
  // layout.
  if (storage_buffer_pair_layout == VK_NULL_HANDLE ||
      dfn.vkCreatePipelineLayout(device, &downscale_layout_info, nullptr,
                                 &resolve_downscale_layout_) != VK_SUCCESS) {
    resolve_downscale_layout_ = VK_NULL_HANDLE;
    QOV_LOG_WARN(kLogGpu, "Failed to create Vulkan resolve-downscale pipeline layout");
  } else {
    const PrebuiltShader shader = GetResolveDownscaleShader();
    resolve_downscale_pipeline_ = util::CreateComputePipeline(device_, resolve_downscale_layout_,
                                                              shader.code, shader.size_bytes);
    // Without its pipeline the layout has no use. Dropping it keeps the two in step: after
    // Initialize returns true both exist or both are null.
    if (resolve_downscale_pipeline_ == VK_NULL_HANDLE) {
      util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, device, resolve_downscale_layout_);
      QOV_LOG_WARN(kLogGpu, "Failed to create Vulkan resolve-downscale readback pipeline");
    }
  }
  return true;
}

// Destroys at once, so the GPU must have finished with the image or the handles must have been
// cleared after a deferred destruction. The view goes before its image and the image before its
// memory. The zeroed size stops EnsureFxaaSourceImage from taking a missing image for a match.
void SwapResources::DestroyFxaaSourceImage() {
  const VkDevice device = device_.device();
  const auto& dfn = device_.functions();
  util::DestroyAndNullHandle(dfn.vkDestroyImageView, device, fxaa_view_);
  util::DestroyAndNullHandle(dfn.vkDestroyImage, device, fxaa_image_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, device, fxaa_memory_);
  fxaa_width_ = 0;
  fxaa_height_ = 0;
}

// Takes the member by reference and leaves it null, so the code that tests for a missing pipeline
// takes its fallback afterwards.
void SwapResources::DestroyPipelineForTesting(VkPipeline& pipeline) {
  util::DestroyAndNullHandle(device_.functions().vkDestroyPipeline, device_.device(), pipeline);
}

// Releases everything immediately, without regard to last submissions, so the GPU must be done
// with all of it. The order runs roughly from users to what they use: pipelines before their
// layouts, and views before buffers.
void SwapResources::Shutdown() {
  const VkDevice device = device_.device();
  const auto& dfn = device_.functions();
  for (Framebuffer& framebuffer : framebuffers_) {
    util::DestroyAndNullHandle(dfn.vkDestroyFramebuffer, device, framebuffer.framebuffer);
    framebuffer = {};
  }
  DestroyFxaaSourceImage();
  // The tracked access described an image that no longer exists. These are the values that
  // EnsureFxaaSourceImage gives to a new one.
  fxaa_last_submission_ = 0;
  fxaa_last_stage_ = 0;
  fxaa_last_access_ = 0;
  fxaa_layout_state_ = VK_IMAGE_LAYOUT_UNDEFINED;

  util::DestroyAndNullHandle(dfn.vkDestroyPipeline, device, resolve_downscale_pipeline_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, device, resolve_downscale_layout_);
  for (VkPipeline& pipeline : fxaa_pipelines_) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipeline, device, pipeline);
  }
  for (auto& red_blue : gamma_compute_pipelines_) {
    for (auto& luma : red_blue) {
      for (VkPipeline& pipeline : luma) {
        util::DestroyAndNullHandle(dfn.vkDestroyPipeline, device, pipeline);
      }
    }
  }
  for (auto& red_blue : gamma_pipelines_) {
    for (VkPipeline& pipeline : red_blue) {
      util::DestroyAndNullHandle(dfn.vkDestroyPipeline, device, pipeline);
    }
  }
  util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, device, gamma_render_pass_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, device, fxaa_layout_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, device, gamma_compute_layout_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, device, gamma_layout_);
  util::DestroyAndNullHandle(dfn.vkDestroySampler, device, fxaa_sampler_);
  // The sets go with their pool.
  sets_ = {};
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, device, descriptor_pool_);
  // The set layouts go only after the pipeline layouts and the descriptor pool that were made with
  // them.
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device, set_layout_storage_image_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device,
                             set_layout_combined_image_sampler_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device,
                             set_layout_uniform_texel_buffer_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, device, set_layout_sampled_image_);
  // Buffer views refer to ramp_buffer_ and must be gone before it is destroyed below.
  for (VkBufferView& view : ramp_pwl_views_) {
    util::DestroyAndNullHandle(dfn.vkDestroyBufferView, device, view);
  }
  for (VkBufferView& view : ramp_table_views_) {
    util::DestroyAndNullHandle(dfn.vkDestroyBufferView, device, view);
  }
  // Freeing mapped memory unmaps it.
  ramp_mapped_ = nullptr;
  ramp_mapped_size_ = 0;
  ramp_mapped_memory_type_ = 0;
  // In the direct layout there is no upload buffer or upload memory, so both handles are null
  // here.
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device, ramp_upload_buffer_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, device, ramp_upload_memory_);
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, device, ramp_buffer_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, device, ramp_memory_);
  // Back to the state that Initialize starts from. The ramp contents went with the memory, so a
  // marker that still named a copy would be wrong.
  table_marker_ = kRampDirty;
  pwl_marker_ = kRampDirty;
  ramp_copy_last_use_ = {};
}

}  // namespace qov::graphics::vulkan
