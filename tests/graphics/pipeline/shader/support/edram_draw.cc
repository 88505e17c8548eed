/*
 * Runs draws whose fragment shader works on the EDRAM as a storage buffer, and hands the resulting
 * dwords back. A test puts vertices into guest memory with SetVertex or SetRectangleTriangles,
 * gets a module from InterlockPixelShader and passes it to DrawIntoEdram, which uploads the
 * caller's dwords, draws and copies them back. SetUp has to prepare the guest memory before that.
 * The buffer and the pipelines are kept between draws until TearDown destroys them. FsiFlags
 * builds the system flags for the depth and stencil state.
 */
#include "graphics/pipeline/shader/support/edram_draw.h"

#include <cstring>

#include "graphics/pipeline/shader/support/export_programs.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::test {

uint32_t FsiFlags(const DepthStencilFlags& state, uint32_t msaa_samples_log2) {
  using S = QovSystemConstants;
  // With less, equal and greater all set, the alpha test passes whichever way the values compare.
  // The depth function takes bits 24 to 26: function 3 adds 0x03000000.
  uint32_t flags = S::kSysFlagAlphaPassIfLess | S::kSysFlagAlphaPassIfEqual |
                   S::kSysFlagAlphaPassIfGreater | S::kSysFlagFsiDepthStencil |
                   (msaa_samples_log2 << S::kSysFlagMsaaSamplesLog2Shift) |
                   ((state.depth_function & 7) << 24);
  flags |= state.depth_write ? S::kSysFlagFsiDepthWrite : 0;
  flags |= state.stencil ? S::kSysFlagFsiStencilTest : 0;
  flags |= state.float24 ? S::kSysFlagDepthFloat24 : 0;
  flags |= state.early_write ? S::kSysFlagFsiDepthStencilEarlyWrite : 0;
  return flags;
}

void EdramDrawTest::SetUp() {
  SpirvDrawTest::SetUp();
  // A fatal failure or a skip in the base class only returns from its own SetUp, so it has to be
  // checked before going on.
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  // The fixed vertex stage writes four interpolators; these shaders read at most one.
  AllowUnconsumedVertexOutputs();
  ASSERT_TRUE(PrepareGuestMemory());
}

void EdramDrawTest::TearDown() {
  // GoogleTest runs TearDown even after SetUp failed or skipped, so the device is used only when
  // there is something to destroy.
  if (!pipelines_.empty() || edram_buffer_) {
    const auto& functions = device().functions();
    const VkDevice vk_device = device().device();
    for (auto& [key, pass_and_pipeline] : pipelines_) {
      functions.vkDestroyPipeline(vk_device, pass_and_pipeline.second, nullptr);
      functions.vkDestroyRenderPass(vk_device, pass_and_pipeline.first, nullptr);
    }
    if (edram_buffer_) {
      functions.vkDestroyBuffer(vk_device, edram_buffer_, nullptr);
      functions.vkFreeMemory(vk_device, edram_memory_, nullptr);
    }
  }
  pipelines_.clear();
  edram_buffer_ = VK_NULL_HANDLE;
  SpirvDrawTest::TearDown();
}

VkShaderModule EdramDrawTest::InterlockPixelShader(const std::vector<uint32_t>& ucode, uint64_t key,
                                                   bool native_2x, uint32_t scale_x,
                                                   uint32_t scale_y, bool demote,
                                                   bool keep_interlock) {
  shaders_.push_back(AnalyzedShader(Shader::Type::kPixel, ucode));
  SpirvShaderTranslator::Features features = device_features();
  features.fsi_strip_interlock_for_tests = !keep_interlock;
  // The demote argument can only turn the feature off; it cannot enable what the device lacks.
  features.demote_to_helper_invocation = features.demote_to_helper_invocation && demote;
  SpirvShaderTranslator translator(features, false, native_2x, true, scale_x, scale_y);
  return TranslateToModule(translator, *shaders_.back(), key);
}

void EdramDrawTest::SetVertex(uint32_t i, float x, float y, float z,
                              const std::array<float, 4>& i0) {
  // A vertex takes 80 bytes: the position in the first 16, i0 in the next 16, and the other 48 are
  // left as they are. Vertex 2 starts 160 bytes in, and its i0 176 bytes in.
  const uint32_t address = kFixedVertexAddress + 80 * i;
  const std::array<float, 4> position = {x, y, z, 1.0f};
  for (uint32_t c = 0; c < 4; ++c) {
    SetGuestWord(address + 4 * c, Bits(position[c]));
    SetGuestWord(address + 16 + 4 * c, Bits(i0[c]));
  }
}

// Writes six vertices, so the next rectangle in the same draw starts at first_triangle + 2.
// Corners are in pixels with x1 and y1 exclusive: from 0 to 4 covers the pixels 0 to 3.
void EdramDrawTest::SetRectangleTriangles(uint32_t first_triangle, uint32_t width, uint32_t height,
                                          uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                          float z, bool back_facing,
                                          const std::array<float, 4>& i0) {
  // Both triangles of the rectangle, sharing its diagonal: the top-left rule gives each pixel
  // centre to exactly one of them.
  auto ndc_x = [width](uint32_t x) { return float(x) * 2.0f / float(width) - 1.0f; };
  // With a height of 80, row 20 maps to -0.5 and row 80 to 1. There is no flip, since y points
  // down in Vulkan's viewport of positive height.
  auto ndc_y = [height](uint32_t y) { return float(y) * 2.0f / float(height) - 1.0f; };
  const std::array<std::array<float, 2>, 6> corners = {{{ndc_x(x0), ndc_y(y0)},
                                                        {ndc_x(x0), ndc_y(y1)},
                                                        {ndc_x(x1), ndc_y(y1)},
                                                        {ndc_x(x0), ndc_y(y0)},
                                                        {ndc_x(x1), ndc_y(y1)},
                                                        {ndc_x(x1), ndc_y(y0)}}};
  for (uint32_t v = 0; v < 6; ++v) {
    // Counter-clockwise in framebuffer space (y down) is front-facing; swapping two vertices of
    // each triangle turns it.
    uint32_t corner = v;
    if (back_facing && (v % 3) != 0) {
      // Swaps places 1 and 2 of each triangle: 1 gives 2, 2 gives 1, 4 gives 5 and 5 gives 4. The
      // covered area stays the same.
      corner = v - (v % 3) + 3 - (v % 3);
    }
    SetVertex(3 * first_triangle + v, corners[corner][0], corners[corner][1], z, i0);
  }
}

// The edram vector is both input and output: it fills the buffer before the draw and is
// overwritten only when this returns true. The bindings are made for last_pixel_shader(), so that
// has to be the shader behind the fragment module.
bool EdramDrawTest::DrawIntoEdram(VkShaderModule fragment, const DrawInputs& inputs,
                                  const EdramTarget& target, uint32_t vertex_count,
                                  std::vector<uint32_t>& edram) {
  namespace util = ui::vulkan::util;
  const auto& functions = device().functions();
  const VkDevice vk_device = device().device();
  if (!fragment || (target.samples != 1 && target.samples != 4)) {
    ADD_FAILURE() << "an incomplete draw";
    return false;
  }
  const VkDeviceSize size = VkDeviceSize(edram.size()) * 4;
  // The buffer is reused while the size stays the same. Its handle stands for the memory too, so
  // clearing it makes the next block allocate both.
  if (edram_buffer_ && edram_size_ != size) {
    functions.vkDestroyBuffer(vk_device, edram_buffer_, nullptr);
    functions.vkFreeMemory(vk_device, edram_memory_, nullptr);
    edram_buffer_ = VK_NULL_HANDLE;
  }
  if (!edram_buffer_) {
    if (!util::CreateDedicatedAllocationBuffer(
            device(), size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, util::MemoryPurpose::kReadback,
            edram_buffer_, edram_memory_, &edram_memory_type_, &edram_allocation_size_)) {
      ADD_FAILURE() << "no EDRAM buffer";
      return false;
    }
    edram_size_ = size;
  }
  void* mapping = nullptr;
  if (functions.vkMapMemory(vk_device, edram_memory_, 0, VK_WHOLE_SIZE, 0, &mapping) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "the EDRAM buffer cannot be mapped";
    return false;
  }
  std::memcpy(mapping, edram.data(), size_t(size));
  // The memory may not be host-coherent, so the writes are flushed; the queue submission then
  // makes them visible to the device without a barrier.
  util::FlushMappedMemoryRange(device(), edram_memory_, edram_memory_type_, 0,
                               edram_allocation_size_);

  // A new key gives an entry with null handles, and these references store the created objects
  // straight into the map. The target's size is not in the key, as viewport and scissor are
  // dynamic. The module's handle is, so a module must not be destroyed and its handle reused while
  // the entry lives.
  auto& [render_pass, pipeline] = pipelines_[{fragment, target.samples, target.sample_mask}];
  if (!pipeline) {
    // No attachments: the sample count is the pipeline's alone.
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    // Makes the shader's buffer writes available to host reads; waiting for the submission to
    // finish would not do that alone.
    VkSubpassDependency dependency = {};
    dependency.srcSubpass = 0;
    dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
    dependency.srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    dependency.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_HOST_BIT;
    dependency.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    VkRenderPassCreateInfo pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &dependency;
    if (functions.vkCreateRenderPass(vk_device, &pass_info, nullptr, &render_pass) != VK_SUCCESS) {
      ADD_FAILURE() << "no render pass";
      // Each exit after the mapping has to unmap, because mapping memory that is already mapped is
      // invalid.
      functions.vkUnmapMemory(vk_device, edram_memory_);
      return false;
    }
    std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
    for (VkPipelineShaderStageCreateInfo& stage : stages) {
      stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
      stage.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = FixedModule(FixedStage::kGuestVertices);
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragment;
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
    // Back-facing triangles have to reach the shader too; the front face below matches the winding
    // in SetRectangleTriangles.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rasterization.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VkSampleCountFlagBits(target.samples);
    // The mask is fixed in the pipeline, which is why it is part of the key.
    multisample.pSampleMask = &target.sample_mask;
    // Depth, stencil and blend states stay zeroed: without attachments the fixed functions have
    // nothing to test or blend, and the results come from the shader's buffer writes.
    VkPipelineDepthStencilStateCreateInfo depth_stencil = {
        VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    VkPipelineColorBlendStateCreateInfo blend = {
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {
        VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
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
    info.layout = pipeline_layout();
    info.renderPass = render_pass;
    if (functions.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &info, nullptr,
                                            &pipeline) != VK_SUCCESS) {
      ADD_FAILURE() << "the driver made no graphics pipeline";
      pipeline = VK_NULL_HANDLE;
      functions.vkUnmapMemory(vk_device, edram_memory_);
      return false;
    }
  }

  VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebuffer_info.renderPass = render_pass;
  framebuffer_info.width = target.width;
  framebuffer_info.height = target.height;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  GuestBindings bindings;
  bool drawn = false;
  if (functions.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) !=
      VK_SUCCESS) {
    ADD_FAILURE() << "no framebuffer";
  } else if (BindGuestResources(inputs, nullptr, last_pixel_shader(), inputs.pixel_float_constants,
                                bindings)) {
    // This has to follow BindGuestResources, which provides the sets, and come before they are
    // bound in the command buffer, since updating a bound set would invalidate the recording.
    const VkDescriptorBufferInfo edram_info = {edram_buffer_, 0, size};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = bindings.sets[0];
    write.dstBinding = SpirvShaderTranslator::kBindingEdram;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &edram_info;
    functions.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);

    VkCommandBuffer commands = BeginOneTimeCommands();
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = render_pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {target.width, target.height}};
    functions.vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    functions.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    functions.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout(),
                                      0, 2, bindings.sets.data(), 0, nullptr);
    const VkViewport viewport = {0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f};
    functions.vkCmdSetViewport(commands, 0, 1, &viewport);
    const VkRect2D scissor = {{0, 0}, {target.width, target.height}};
    functions.vkCmdSetScissor(commands, 0, 1, &scissor);
    functions.vkCmdDraw(commands, vertex_count, 1, 0, 0);
    functions.vkCmdEndRenderPass(commands);
    drawn = SubmitWithHangLimit(commands, "the EDRAM draw");
  }
  // This also runs when the framebuffer or the binding failed, so ReleaseGuestBindings has to
  // accept bindings that were never filled.
  ReleaseGuestBindings(bindings);
  if (framebuffer) {
    functions.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
  }
  // If the draw failed, the caller's dwords stay as they were. The invalidation comes before the
  // copy so that the host does not read stale data from non-coherent memory.
  if (drawn) {
    util::InvalidateMappedMemoryRange(device(), edram_memory_, edram_memory_type_, 0,
                                      edram_allocation_size_);
    std::memcpy(edram.data(), mapping, size_t(size));
  }
  functions.vkUnmapMemory(vk_device, edram_memory_);
  return drawn;
}

}  // namespace qov::graphics::test
