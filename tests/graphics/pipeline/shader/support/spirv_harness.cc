/*
 * Builds the Vulkan objects that translated shaders are checked and run against, and runs
 * memory-export compute shaders on a guest memory that the host can also read and write. SetUp
 * makes the set layouts, the common pipeline layout and a render pass; TearDown frees these
 * together with what the tests cached meanwhile. In a run, RunMemExportCompute picks a pipeline
 * layout and a cached pipeline, BindGuestResources uploads the constants and flushes guest memory,
 * and SubmitWithHangLimit waits and makes the results readable. Host writes through SetGuestWord
 * therefore belong before the run, and reads through GuestWord after it.
 */
#include "graphics/pipeline/shader/support/spirv_harness.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics/register_names.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

void SpirvGpuTest::SetUp() {
  VulkanTest::SetUp();
  // A fatal assertion in the base SetUp returns only from that function, so its outcome has to be
  // asked for here. Going on after a failure or a skip would use a device that may not exist.
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  // Set before the first assertion below. A failing ASSERT leaves SetUp at once, and TearDown
  // still has to free whatever had been made by then.
  device_ready_ = true;
  ASSERT_TRUE(device().properties().scalarBlockLayout)
      << "the system constants' layout needs scalar block layout";
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const VkShaderStageFlags stages = VK_SHADER_STAGE_ALL;

  // Set 0: the shared memory ranges and the EDRAM.
  const uint32_t shared_memory_count =
      SpirvShaderTranslator(device_features()).GetSharedMemoryStorageBufferCount();
  // Indexed by set number. The entries of sets 2 and 3 stay empty, so the loop below gives them
  // layouts with no bindings: the pipeline layout needs a layout at each of its four set numbers,
  // even where a shader uses nothing.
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

  // Four colour attachments at indices 0 to 3 and the depth buffer at index 4. The pass is never
  // begun here; CreateGraphicsPipeline only needs it to describe the targets. So the contents are
  // neither loaded nor expected in a given layout.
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
  // The 4 is the depth attachment's index in `attachments`, after the four colour targets, and has
  // to follow any change to their number.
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

// Frees in any state that SetUp or a test may have left behind. Handles still null, because a step
// failed or was never reached, are skipped or passed to a destroy function that ignores null.
void SpirvGpuTest::TearDown() {
  if (device_ready_) {
    const auto& functions = device().functions();
    const VkDevice vk_device = device().device();
    // An entry can hold a null pipeline: RunMemExportCompute inserts the key before it creates the
    // pipeline, and leaves the entry when that fails.
    for (const auto& [binary, pipeline] : compute_pipelines_) {
      if (pipeline) {
        functions.vkDestroyPipeline(vk_device, pipeline, nullptr);
      }
    }
    // The buffers stay mapped from PrepareGuestMemory until here; freeing the memory also ends its
    // mapping. A buffer bound through UseGuestMemoryBuffer is not in these arrays and stays with
    // its owner.
    for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
      if (guest_buffers_[i]) {
        functions.vkDestroyBuffer(vk_device, guest_buffers_[i], nullptr);
        functions.vkFreeMemory(vk_device, guest_memory_[i], nullptr);
      }
    }
    for (VkShaderModule module : modules_) {
      functions.vkDestroyShaderModule(vk_device, module, nullptr);
    }
    if (render_pass_) {
      functions.vkDestroyRenderPass(vk_device, render_pass_, nullptr);
    }
    if (pipeline_layout_) {
      functions.vkDestroyPipelineLayout(vk_device, pipeline_layout_, nullptr);
    }
    // Only the pipeline layouts are freed. The texture set layouts that form the key belong to
    // whoever passed them in ComputeInputs.
    for (const auto& [set_layout, layout] : texture_pipeline_layouts_) {
      functions.vkDestroyPipelineLayout(vk_device, layout, nullptr);
    }
    for (VkDescriptorSetLayout layout : set_layouts_) {
      if (layout) {
        functions.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
      }
    }
  }
  // Vulkan wants a device's objects destroyed before the device, so the base class comes last.
  VulkanTest::TearDown();
}

spv_target_env SpirvGpuTest::target_environment() const {
  return TargetEnvironmentForSpirvVersion(device_features().spirv_version);
}

// Takes the module as bytes. The validator gets a copy in words, while Vulkan reads the same bytes
// in place and takes the size in bytes, not words. Validation comes first, since giving Vulkan an
// invalid module is undefined behaviour and could crash the driver instead of failing the test.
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
    // Kept for TearDown, so callers must not destroy the module themselves.
    modules_.push_back(module);
  }
  return module;
}

namespace {
// Describes one shader stage with the entry point `main`. The name is a string literal, so the
// pointer stays valid after the function returns.
VkPipelineShaderStageCreateInfo Stage(VkShaderStageFlagBits stage, VkShaderModule module) {
  VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage = stage;
  info.module = module;
  info.pName = "main";
  return info;
}
}  // namespace

// Reports a refusal by the driver only through the result and adds no test failure, so the caller
// has to check it. The module must fit the common layout, in which sets 2 and 3 are empty.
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

// Like CreateComputePipeline, returns false without adding a test failure. The fixed state is the
// least that matches the render pass of SetUp: one sample, four colour targets and a depth test.
bool SpirvGpuTest::CreateGraphicsPipeline(VkShaderModule vertex, VkShaderModule fragment) {
  std::array<VkPipelineShaderStageCreateInfo, 2> stages = {
      Stage(VK_SHADER_STAGE_VERTEX_BIT, vertex), Stage(VK_SHADER_STAGE_FRAGMENT_BIT, fragment)};
  // No vertex attributes or buffers are declared, so the vertex shader can't take attribute inputs
  // and has to fetch its data through the descriptor sets.
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // The counts are needed although the values are dynamic: the pipeline fixes how many viewports
  // and scissors there are, and their rectangles would be set while recording.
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
  // Has to equal the subpass's number of colour attachments, four in SetUp.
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

// Copies raw register words, so floats keep their exact bits, NaNs included. All 256 float
// constants get a map entry, even those that are zero, and entries already there are overwritten.
void SpirvGpuTest::ComputeInputs::LoadConstants(const RegisterFile& registers,
                                                uint32_t float_base) {
  for (uint32_t i = 0; i < 256; ++i) {
    std::array<uint32_t, 4>& constant = float_constants[i];
    for (uint32_t j = 0; j < 4; ++j) {
      // Each constant takes four consecutive registers, x to w. With `float_base` 256, component 1
      // of constant 2 is read at 4 * (256 + 2) + 1 = 1033 registers past the first, yet it is
      // stored under key 2: the map is numbered from the base.
      constant[j] = registers.Get(reg::SHADER_CONSTANT_000_X + 4 * (float_base + i) + j);
    }
  }
  for (uint32_t i = 0; i < bool_constants.size(); ++i) {
    bool_constants[i] = registers.Get(reg::SHADER_CONSTANT_BOOL_000_031 + i);
  }
  for (uint32_t i = 0; i < loop_constants.size(); ++i) {
    loop_constants[i] = registers.Get(reg::SHADER_CONSTANT_LOOP_00 + i);
  }
  for (uint32_t i = 0; i < fetch_constants.size(); ++i) {
    fetch_constants[i] = registers.Get(reg::SHADER_CONSTANT_FETCH_00_0 + i);
  }
}

// Buffers that exist are kept and only cleared, so calling this again between runs resets guest
// memory to zero. After a failure the buffers made so far remain for TearDown.
bool SpirvGpuTest::PrepareGuestMemory() {
  const auto& functions = device().functions();
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    if (!guest_buffers_[i]) {
      VkDeviceSize size = 0;
      if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
              device(), kGuestMemoryBufferSize,
              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
              ui::vulkan::util::MemoryPurpose::kReadback, guest_buffers_[i], guest_memory_[i],
              &guest_memory_types_[i], &size)) {
        ADD_FAILURE() << "no guest memory buffer " << i;
        return false;
      }
      void* mapping = nullptr;
      if (functions.vkMapMemory(device().device(), guest_memory_[i], 0, VK_WHOLE_SIZE, 0,
                                &mapping) != VK_SUCCESS) {
        ADD_FAILURE() << "guest memory buffer " << i << " cannot be mapped";
        return false;
      }
      // The mapping is kept for the fixture's life. GuestWord and SetGuestWord go through it
      // directly, so they need a successful PrepareGuestMemory first.
      guest_mapping_[i] = static_cast<uint32_t*>(mapping);
    }
  }
  // The device clears the 512 MiB, not the host: a host memset under ThreadSanitizer writes the
  // shadow of every page as well, tripling the test's memory, and a run of several such tests
  // side by side then exhausts the machine.
  VkCommandBuffer commands = BeginOneTimeCommands();
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    functions.vkCmdFillBuffer(commands, guest_buffers_[i], 0, VK_WHOLE_SIZE, 0);
  }
  // Makes the fill's writes available to the host before it reads or overwrites them. Waiting for
  // the submission alone orders execution, but doesn't make device writes visible to the host.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT | VK_ACCESS_HOST_WRITE_BIT;
  functions.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                 nullptr);
  SubmitAndWait(commands);
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    // The barrier covers the device's side; the mapped range must also be invalidated where the
    // memory is not host-coherent, or the host could still read stale cache contents instead of
    // the zeros.
    ui::vulkan::util::InvalidateMappedMemoryRange(
        device(), guest_memory_[i], guest_memory_types_[i], 0, kGuestMemoryBufferSize);
  }
  return true;
}

// Splits an address into a buffer and a word. The mask drops the top three bits, so addresses wrap
// at 512 MiB, and the low two, so they round down to a word. For 0xB8000005 it leaves 0x18000004:
// bits 27 and up give buffer 3, the rest gives byte 4, which is word 1.
uint32_t SpirvGpuTest::GuestWord(uint32_t byte_address) const {
  byte_address &= 0x1FFFFFFC;
  return guest_mapping_[byte_address >> 27][(byte_address & 0x7FFFFFF) >> 2];
}

// Finds the word as GuestWord does. The write reaches the device with the flush in
// BindGuestResources, so it has to come before the run that should see it.
void SpirvGpuTest::SetGuestWord(uint32_t byte_address, uint32_t value) {
  byte_address &= 0x1FFFFFFC;
  guest_mapping_[byte_address >> 27][(byte_address & 0x7FFFFFF) >> 2] = value;
}

// `shader` and `binary` have to be the same shader, before and after translation: the float
// constants are packed by the usage recorded in `shader`, while the module made of `binary` reads
// them.
bool SpirvGpuTest::RunMemExportCompute(const Shader& shader, const std::vector<uint8_t>& binary,
                                       const ComputeInputs& inputs) {
  if (!external_guest_buffer_ && !guest_buffers_[0] && !PrepareGuestMemory()) {
    return false;
  }
  if (SpirvShaderTranslator(device_features()).GetSharedMemoryStorageBufferCount() !=
          kGuestMemoryBuffers ||
      (inputs.shared_memory_bindings != 4 && inputs.shared_memory_bindings != 2)) {
    ADD_FAILURE() << "the runner binds guest memory as four ranges, or two at 0 and 256 MiB";
    return false;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  const VkPipelineLayout pipeline_layout = PipelineLayoutWithTextures(inputs);
  if (!pipeline_layout) {
    return false;
  }
  // The lookup inserts a null pipeline for a new binary and the reference writes into the map
  // entry itself. A failed creation leaves the entry null, so a later run with the same bytes
  // tries again.
  VkPipeline& pipeline = compute_pipelines_[binary];
  if (!pipeline) {
    VkShaderModule module = CreateValidatedModule(binary);
    if (!module) {
      return false;
    }
    VkComputePipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = pipeline_layout;
    if (functions.vkCreateComputePipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                           &pipeline) != VK_SUCCESS) {
      ADD_FAILURE() << "the driver made no compute pipeline";
      pipeline = VK_NULL_HANDLE;
      return false;
    }
  }
  GuestBindings bindings;
  // The compute translation reads its float constants as a vertex shader does, so the shader goes
  // in the vertex slot. Without a pixel shader, that constant buffer stays zero.
  if (!BindGuestResources(inputs, &shader, nullptr, {}, bindings)) {
    // The binding may have failed halfway, with some objects already made; the release copes with
    // any such state.
    ReleaseGuestBindings(bindings);
    return false;
  }
  VkCommandBuffer commands = BeginOneTimeCommands();
  functions.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // Binds only sets 0 and 1. Sets 2 and 3 come from the inputs and may be absent, so
  // BindTextureSets adds them one by one.
  functions.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 2,
                                    bindings.sets.data(), 0, nullptr);
  BindTextureSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, inputs);
  functions.vkCmdDispatch(commands, inputs.invocations, inputs.invocations_y, inputs.invocations_z);
  // Makes the shader's exports available to the host. SubmitWithHangLimit invalidates the mapping
  // afterwards, and GuestWord relies on both steps.
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  functions.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0,
                                 nullptr);
  const bool finished = SubmitWithHangLimit(commands, "the memory-export dispatch");
  // Only after the wait, as the dispatch uses the descriptor sets and the constant buffer until it
  // ends.
  ReleaseGuestBindings(bindings);
  return finished;
}

// Without texture layouts the common layout serves. Otherwise the pair of handles is the key, and
// a null in the pair keeps the empty layout of that set: with only the second given, set 2 stays
// empty and the pixel shader's set is replaced.
VkPipelineLayout SpirvGpuTest::PipelineLayoutWithTextures(const ComputeInputs& inputs) {
  if (!inputs.texture_set_layouts[0] && !inputs.texture_set_layouts[1]) {
    return pipeline_layout_;
  }
  VkPipelineLayout& layout = texture_pipeline_layouts_[inputs.texture_set_layouts];
  if (!layout) {
    std::array<VkDescriptorSetLayout, 4> layouts = set_layouts_;
    for (uint32_t i = 0; i < 2; ++i) {
      if (inputs.texture_set_layouts[i]) {
        layouts[SpirvShaderTranslator::kDescriptorSetTexturesVertex + i] =
            inputs.texture_set_layouts[i];
      }
    }
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 4;
    layout_info.pSetLayouts = layouts.data();
    if (device().functions().vkCreatePipelineLayout(device().device(), &layout_info, nullptr,
                                                    &layout) != VK_SUCCESS) {
      ADD_FAILURE() << "no pipeline layout with the texture sets";
      layout = VK_NULL_HANDLE;
    }
  }
  return layout;
}

// `layout` should be what PipelineLayoutWithTextures returned for the same inputs, so that each
// set matches the layout at its number. Null sets are passed over, since Vulkan doesn't accept
// them in a plain bind.
void SpirvGpuTest::BindTextureSets(VkCommandBuffer commands, VkPipelineBindPoint bind_point,
                                   VkPipelineLayout layout, const ComputeInputs& inputs) const {
  for (uint32_t i = 0; i < 2; ++i) {
    if (inputs.texture_sets[i]) {
      device().functions().vkCmdBindDescriptorSets(
          commands, bind_point, layout, SpirvShaderTranslator::kDescriptorSetTexturesVertex + i, 1,
          &inputs.texture_sets[i], 0, nullptr);
    }
  }
}

// Fills `bindings` step by step and returns false at the first failure without freeing anything.
// The caller calls ReleaseGuestBindings in either case, after a success only once the device has
// finished.
bool SpirvGpuTest::BindGuestResources(
    const ComputeInputs& inputs, const Shader* vertex_shader, const Shader* pixel_shader,
    const std::map<uint32_t, std::array<uint32_t, 4>>& pixel_float_constants,
    GuestBindings& bindings) {
  if (!external_guest_buffer_ && !guest_buffers_[0] && !PrepareGuestMemory()) {
    return false;
  }
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  namespace util = ui::vulkan::util;

  // The constant buffers, each at a 256-byte aligned offset of one upload buffer.
  constexpr VkDeviceSize kSlot = 4096;
  // Starts as zeros, so constants that nobody supplies read as zero. Constant buffer n begins at n
  // * 4096, for example 8192 for n = 2, and whatever is copied into it has to fit those 4096
  // bytes.
  std::vector<uint8_t> constants(kSlot * SpirvShaderTranslator::kConstantBufferCount);
  std::memcpy(&constants[kSlot * SpirvShaderTranslator::kConstantBufferSystem],
              &inputs.system_constants, sizeof(inputs.system_constants));
  // Packs the constants that the shader reads without gaps, in rising order. If it reads only 3
  // and 70, the bits are bit 3 of word 0 and bit 6 of word 1, and the constants land at bytes 0
  // and 16. With dynamic addressing the index is unknown beforehand, so all 256 are kept at their
  // own numbers and fill the 4096 bytes exactly.
  auto pack_floats = [&](const Shader* shader,
                         const std::map<uint32_t, std::array<uint32_t, 4>>& values,
                         uint32_t buffer) {
    if (!shader) {
      return;
    }
    const Shader::ConstantUsageMap& usage = shader->constant_usage();
    uint32_t packed = 0;
    for (uint32_t i = 0; i < 256 && packed * 16 < kSlot; ++i) {
      const bool read = usage.float_dynamic_addressing ||
                        (usage.float_bitmap[i >> 6] & (uint64_t{1} << (i & 63)));
      if (!read) {
        continue;
      }
      auto it = values.find(i);
      if (it != values.end()) {
        std::memcpy(&constants[kSlot * buffer + packed * 16], it->second.data(), 16);
      }
      // Advances even when no value was given. The shader counts that constant too, and skipping
      // it would shift all later ones by 16 bytes.
      ++packed;
    }
  };
  pack_floats(vertex_shader, inputs.float_constants,
              SpirvShaderTranslator::kConstantBufferFloatVertex);
  pack_floats(pixel_shader, pixel_float_constants,
              SpirvShaderTranslator::kConstantBufferFloatPixel);
  // The bool and loop constants share one buffer: 8 bool words in bytes 0 to 31, then 32 loop
  // words in bytes 32 to 159.
  std::memcpy(&constants[kSlot * SpirvShaderTranslator::kConstantBufferBoolLoop],
              inputs.bool_constants.data(), 32);
  std::memcpy(&constants[kSlot * SpirvShaderTranslator::kConstantBufferBoolLoop + 32],
              inputs.loop_constants.data(), 128);
  std::memcpy(&constants[kSlot * SpirvShaderTranslator::kConstantBufferFetch],
              inputs.fetch_constants.data(), sizeof(inputs.fetch_constants));
  VkBuffer& constant_buffer = bindings.constant_buffer;
  VkDeviceMemory& constant_memory = bindings.constant_memory;
  uint32_t constant_type = 0;
  VkDeviceSize constant_size = 0;
  if (!util::CreateDedicatedAllocationBuffer(device(), constants.size(),
                                             VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                             util::MemoryPurpose::kUpload, constant_buffer,
                                             constant_memory, &constant_type, &constant_size)) {
    ADD_FAILURE() << "no constant buffer";
    return false;
  }
  void* mapping = nullptr;
  functions.vkMapMemory(vk_device, constant_memory, 0, VK_WHOLE_SIZE, 0, &mapping);
  std::memcpy(mapping, constants.data(), constants.size());
  util::FlushMappedMemoryRange(device(), constant_memory, constant_type, 0, constant_size);
  // Hands the host's writes to guest memory over to the device where the memory isn't coherent.
  // With an external buffer the handles are null and nothing is flushed: its owner sees to that.
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    if (guest_memory_[i]) {
      util::FlushMappedMemoryRange(device(), guest_memory_[i], guest_memory_types_[i], 0,
                                   kGuestMemoryBufferSize);
    }
  }

  // The pool has to cover each descriptor in the two layouts, written or not, hence one storage
  // buffer more than the guest ranges, for the EDRAM binding.
  const VkDescriptorPoolSize pool_sizes[] = {
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kGuestMemoryBuffers + 1},
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, SpirvShaderTranslator::kConstantBufferCount}};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 2;
  pool_info.poolSizeCount = 2;
  pool_info.pPoolSizes = pool_sizes;
  VkDescriptorPool& pool = bindings.pool;
  if (functions.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    ADD_FAILURE() << "no descriptor pool";
    return false;
  }
  const VkDescriptorSetLayout layouts[] = {
      set_layouts_[SpirvShaderTranslator::kDescriptorSetSharedMemoryAndEdram],
      set_layouts_[SpirvShaderTranslator::kDescriptorSetConstants]};
  VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate_info.descriptorPool = pool;
  allocate_info.descriptorSetCount = 2;
  allocate_info.pSetLayouts = layouts;
  std::array<VkDescriptorSet, 2>& sets = bindings.sets;
  if (functions.vkAllocateDescriptorSets(vk_device, &allocate_info, sets.data()) != VK_SUCCESS) {
    ADD_FAILURE() << "no descriptor sets";
    return false;
  }
  std::array<VkDescriptorBufferInfo, kGuestMemoryBuffers> guest_infos;
  // Two bindings take the ranges of guest bytes 0 and 256 MiB; the layout's other two
  // descriptors, which such a module does not declare, keep their ranges.
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    // With two bindings, descriptors 0 to 3 get the ranges 0, 2, 2 and 3, so descriptor 1 starts
    // at 2 * 128 MiB = 256 MiB. With four, each gets the range of its own number.
    const uint32_t range = inputs.shared_memory_bindings == 2 && i < 2 ? 2 * i : i;
    guest_infos[i] =
        external_guest_buffer_
            ? VkDescriptorBufferInfo{external_guest_buffer_, kGuestMemoryBufferSize * range,
                                     kGuestMemoryBufferSize}
            : VkDescriptorBufferInfo{guest_buffers_[range], 0, kGuestMemoryBufferSize};
  }
  std::array<VkDescriptorBufferInfo, SpirvShaderTranslator::kConstantBufferCount> constant_infos;
  for (uint32_t i = 0; i < SpirvShaderTranslator::kConstantBufferCount; ++i) {
    constant_infos[i] = {constant_buffer, kSlot * i, kSlot};
  }
  std::array<VkWriteDescriptorSet, 1 + SpirvShaderTranslator::kConstantBufferCount> writes{};
  writes[0] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  writes[0].dstSet = sets[0];
  writes[0].dstBinding = SpirvShaderTranslator::kBindingSharedMemory;
  // One write fills the whole descriptor array of the binding, so the layout must hold four
  // descriptors there. RunMemExportCompute checks that count before it comes here.
  writes[0].descriptorCount = kGuestMemoryBuffers;
  writes[0].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  writes[0].pBufferInfo = guest_infos.data();
  for (uint32_t i = 0; i < SpirvShaderTranslator::kConstantBufferCount; ++i) {
    VkWriteDescriptorSet& write = writes[1 + i];
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = sets[1];
    write.dstBinding = i;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &constant_infos[i];
  }
  // Has to happen before the sets are bound in a command buffer. The info arrays are read during
  // this call only, so they may be local.
  functions.vkUpdateDescriptorSets(vk_device, uint32_t(writes.size()), writes.data(), 0, nullptr);

  return true;
}

// Accepts bindings that are only partly made. Destroying the pool frees its sets as well, and
// clearing the struct at the end makes a second call harmless.
void SpirvGpuTest::ReleaseGuestBindings(GuestBindings& bindings) {
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  if (bindings.pool) {
    functions.vkDestroyDescriptorPool(vk_device, bindings.pool, nullptr);
  }
  if (bindings.constant_buffer) {
    functions.vkDestroyBuffer(vk_device, bindings.constant_buffer, nullptr);
    functions.vkFreeMemory(vk_device, bindings.constant_memory, nullptr);
  }
  bindings = {};
}

bool SpirvGpuTest::SubmitWithHangLimit(VkCommandBuffer commands, const char* what) {
  namespace util = ui::vulkan::util;
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  bool finished = false;
  if (functions.vkEndCommandBuffer(commands) == VK_SUCCESS) {
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    functions.vkCreateFence(vk_device, &fence_info, nullptr, &fence);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    {
      // The queue is held only for the submission; the inner scope gives it back before the long
      // wait.
      auto queue = device().AcquireQueue(device().queue_family_graphics_compute(), 0);
      EXPECT_EQ(device().QueueSubmit(queue.queue(), 1, &submit, fence), VK_SUCCESS);
    }
    // 60 s is 60,000,000,000 ns, more than 32 bits hold, so the product is computed in 64 bits
    // from its first factor on.
    constexpr uint64_t kHangLimitNs = uint64_t{60} * 1000 * 1000 * 1000;
    const VkResult wait = functions.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, kHangLimitNs);
    if (wait == VK_TIMEOUT) {
      std::fprintf(stderr, "%s did not finish within 60 s: a hang\n", what);
      std::fflush(stderr);
      // Ends the process without destructors or TearDown, which would destroy objects that the
      // device still uses. This exit need not flush streams, so stderr is flushed by hand first.
      std::_Exit(1);
    }
    // A wait that ends in an error, such as a lost device, is not a hang: it fails the test and
    // returns false, and the process goes on.
    finished = wait == VK_SUCCESS;
    EXPECT_TRUE(finished);
    functions.vkDestroyFence(vk_device, fence, nullptr);
  }
  // Lets GuestWord see the device's writes on memory that isn't coherent. The commands themselves
  // must end with a barrier to the host, as this step doesn't replace it.
  for (uint32_t i = 0; i < kGuestMemoryBuffers; ++i) {
    if (guest_memory_[i]) {
      util::InvalidateMappedMemoryRange(device(), guest_memory_[i], guest_memory_types_[i], 0,
                                        kGuestMemoryBufferSize);
    }
  }
  return finished;
}

}  // namespace qov::graphics::test
