/*
 * Uploads a picture through a mapped storage buffer and draws it with one full-screen triangle.
 * Create builds the objects that do not depend on the picture; Write then fills the buffer,
 * records the draw, submits it and waits on the fence. That wait is what lets a single buffer,
 * descriptor set, command buffer and fence serve one write after another, and lets EnsureBuffer
 * replace the buffer without asking whether the GPU still reads it.
 */
#include "ui/vulkan/guest_output_picture_writer.h"

#include <cstring>

#include "core/logging.h"
#include "ui/vulkan/shaders/fullscreen_triangle_vert.h"
#include "ui/vulkan/shaders/picture_from_buffer_frag.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

// When Initialize stops halfway, returning null destroys the writer, and its destructor releases
// whatever had been created by then. This is why each handle must be either valid or null at every
// exit of Initialize.
std::unique_ptr<GuestOutputPictureWriter> GuestOutputPictureWriter::Create(
    const VulkanDevice& device) {
  std::unique_ptr<GuestOutputPictureWriter> writer(new GuestOutputPictureWriter(device));
  if (!writer->Initialize()) {
    return nullptr;
  }
  return writer;
}

// The order follows the dependencies: the set layout goes into the pipeline layout, that and the
// render pass go into the pipeline, and each pool comes before what is allocated from it.
bool GuestOutputPictureWriter::Initialize() {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  // Returns false so that each failing step can log and leave in one statement.
  auto fail = [](const char* what) {
    QOV_LOG_ERROR(kLogCore, "GuestOutputPictureWriter: Failed to create {}", what);
    return false;
  };

  descriptor_set_layout_ = util::CreateSingleBindingDescriptorSetLayout(
      device_, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_FRAGMENT_BIT);
  if (descriptor_set_layout_ == VK_NULL_HANDLE) {
    return fail("the descriptor set layout");
  }
  // Four bytes for the picture's width, which Write pushes with each draw; the storage buffer
  // holds bare pixels and says nothing about the row length.
  VkPushConstantRange push_constants = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(uint32_t)};
  VkPipelineLayoutCreateInfo pipeline_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &descriptor_set_layout_;
  pipeline_layout_info.pushConstantRangeCount = 1;
  pipeline_layout_info.pPushConstantRanges = &push_constants;
  if (dfn.vkCreatePipelineLayout(vk_device, &pipeline_layout_info, nullptr, &pipeline_layout_) !=
      VK_SUCCESS) {
    // A failed Vulkan create call leaves its output handle undefined, so it is set back to null
    // before the destructor can see it. The later create calls do the same.
    pipeline_layout_ = VK_NULL_HANDLE;
    return fail("the pipeline layout");
  }

  // The whole image is drawn: its earlier contents are not loaded. Painters sample it before and
  // after.
  render_pass_ = util::CreateSingleAttachmentRenderPass(
      device_, VulkanPresenter::kGuestOutputFormat, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
      util::SingleAttachmentUse::kSampled);
  if (render_pass_ == VK_NULL_HANDLE) {
    return fail("the render pass");
  }

  VkShaderModule vertex_module = util::CreateShaderModule(
      device_, shaders::fullscreen_triangle_vert, sizeof(shaders::fullscreen_triangle_vert));
  if (vertex_module == VK_NULL_HANDLE) {
    return fail("the vertex shader module");
  }
  VkShaderModule fragment_module = util::CreateShaderModule(
      device_, shaders::picture_from_buffer_frag, sizeof(shaders::picture_from_buffer_frag));
  if (fragment_module == VK_NULL_HANDLE) {
    // The modules are locals that the destructor does not know of, so this exit has to destroy the
    // first one itself.
    dfn.vkDestroyShaderModule(vk_device, vertex_module, nullptr);
    return fail("the fragment shader module");
  }
  pipeline_ = util::CreateGraphicsPipeline2D(device_, pipeline_layout_, render_pass_, vertex_module,
                                             fragment_module, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  // A pipeline does not need its shader modules once it has been created, so both go here, before
  // the result is checked, which covers success and failure alike.
  dfn.vkDestroyShaderModule(vk_device, fragment_module, nullptr);
  dfn.vkDestroyShaderModule(vk_device, vertex_module, nullptr);
  if (pipeline_ == VK_NULL_HANDLE) {
    return fail("the pipeline");
  }

  // One set with one storage buffer is enough, because a write has finished before the next one
  // points the set at another buffer.
  VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &descriptor_pool_) != VK_SUCCESS) {
    descriptor_pool_ = VK_NULL_HANDLE;
    return fail("the descriptor pool");
  }
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = descriptor_pool_;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &descriptor_set_layout_;
  // The set is not destroyed on its own in the destructor: it goes with its pool. The same holds
  // for the command buffer and the command pool.
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, &descriptor_set_) != VK_SUCCESS) {
    return fail("the descriptor set");
  }

  VkCommandPoolCreateInfo command_pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without the flag for resetting single command buffers, the command buffer can be recorded
  // again only after the whole pool is reset, as Write does.
  command_pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  // Must be the family of the queue that Write submits to, since a command buffer may only go to a
  // queue of its pool's family.
  command_pool_info.queueFamilyIndex = device_.queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(vk_device, &command_pool_info, nullptr, &command_pool_) !=
      VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
    return fail("the command pool");
  }
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &command_buffer_) != VK_SUCCESS) {
    return fail("the command buffer");
  }
  // Created unsignalled, as a queue submission requires of its fence; Write brings it back to that
  // state after each wait.
  VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence_) != VK_SUCCESS) {
    fence_ = VK_NULL_HANDLE;
    return fail("the fence");
  }
  return true;
}

// Users go before what they use, the buffer before its memory for example. Freeing the memory also
// ends its mapping, so there is no separate unmap.
GuestOutputPictureWriter::~GuestOutputPictureWriter() {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, buffer_memory_);
  util::DestroyAndNullHandle(dfn.vkDestroyFence, vk_device, fence_);
  util::DestroyAndNullHandle(dfn.vkDestroyCommandPool, vk_device, command_pool_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device, descriptor_pool_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline_);
  util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, vk_device, render_pass_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, pipeline_layout_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device, descriptor_set_layout_);
}

// The buffer grows but never shrinks. A 1280x720 picture needs 3,686,400 bytes; a 640x480 one
// after it (1,228,800) reuses that buffer, while a 1920x1080 one (8,294,400) replaces it.
bool GuestOutputPictureWriter::EnsureBuffer(VkDeviceSize size) {
  if (buffer_ && buffer_size_ >= size) {
    return true;
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  // The old buffer is released before the new one is made, so the two never take up memory
  // together. Mapping and size are cleared with it, so that after a failure below the next call
  // starts afresh.
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, buffer_memory_);
  buffer_mapping_ = nullptr;
  buffer_size_ = 0;
  if (!util::CreateDedicatedAllocationBuffer(device_, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                             util::MemoryPurpose::kUpload, buffer_, buffer_memory_,
                                             &buffer_memory_type_, &buffer_memory_size_)) {
    QOV_LOG_ERROR(kLogCore, "GuestOutputPictureWriter: Failed to create a {}-byte picture buffer",
                  size);
    return false;
  }
  // The mapping stays in place for the buffer's lifetime, so a write that reuses the buffer needs
  // only a copy and a flush.
  if (dfn.vkMapMemory(vk_device, buffer_memory_, 0, VK_WHOLE_SIZE, 0, &buffer_mapping_) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "GuestOutputPictureWriter: Failed to map the picture buffer");
    util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, buffer_);
    util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, buffer_memory_);
    buffer_mapping_ = nullptr;
    return false;
  }
  // Recorded only once the buffer is mapped, because the early return above takes a sufficient
  // size to mean a usable mapping.
  buffer_size_ = size;
  // The descriptor set still refers to the destroyed buffer and must be pointed at the new one
  // before the next draw. Updating it is allowed here since no submitted work is using it.
  VkDescriptorBufferInfo descriptor_buffer = {buffer_, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = descriptor_set_;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &descriptor_buffer;
  dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
  return true;
}

bool GuestOutputPictureWriter::Write(
    const VulkanPresenter::VulkanGuestOutputRefreshContext& context, uint32_t width,
    uint32_t height, const uint32_t* pixels) {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  // Widened before multiplying: 40000 x 40000 pixels take 6,400,000,000 bytes, which would wrap in
  // 32 bits. The zero check comes before EnsureBuffer because Vulkan accepts neither an empty
  // buffer nor an empty framebuffer.
  const VkDeviceSize size = VkDeviceSize(width) * height * sizeof(uint32_t);
  if (!width || !height || !EnsureBuffer(size)) {
    return false;
  }
  std::memcpy(buffer_mapping_, pixels, size_t(size));
  // Host-visible memory need not be coherent; without the flush the GPU could read stale bytes. It
  // has to come before the submission.
  util::FlushMappedMemoryRange(device_, buffer_memory_, buffer_memory_type_, 0, buffer_memory_size_,
                               size);

  VkImageView view = context.view();
  // Made anew for each write, since the view and the size come from the caller and may change
  // between refreshes.
  VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebuffer_info.renderPass = render_pass_;
  framebuffer_info.attachmentCount = 1;
  framebuffer_info.pAttachments = &view;
  framebuffer_info.width = width;
  framebuffer_info.height = height;
  framebuffer_info.layers = 1;
  VkFramebuffer framebuffer;
  if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr, &framebuffer) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore, "GuestOutputPictureWriter: Failed to create a framebuffer");
    return false;
  }

  bool written = false;
  // Returns the command buffer to its initial state, which is allowed only when it is not pending
  // on the queue.
  dfn.vkResetCommandPool(vk_device, command_pool_, 0);
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (dfn.vkBeginCommandBuffer(command_buffer_, &begin_info) == VK_SUCCESS) {
    VkRenderPassBeginInfo render_pass_begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    render_pass_begin.renderPass = render_pass_;
    render_pass_begin.framebuffer = framebuffer;
    render_pass_begin.renderArea = {{0, 0}, {width, height}};
    dfn.vkCmdBeginRenderPass(command_buffer_, &render_pass_begin, VK_SUBPASS_CONTENTS_INLINE);
    // Viewport and scissor are set while recording, so one pipeline serves pictures of any size.
    VkViewport viewport = {0.0f, 0.0f, float(width), float(height), 0.0f, 1.0f};
    dfn.vkCmdSetViewport(command_buffer_, 0, 1, &viewport);
    VkRect2D scissor = {{0, 0}, {width, height}};
    dfn.vkCmdSetScissor(command_buffer_, 0, 1, &scissor);
    dfn.vkCmdBindPipeline(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    dfn.vkCmdBindDescriptorSets(command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_,
                                0, 1, &descriptor_set_, 0, nullptr);
    dfn.vkCmdPushConstants(command_buffer_, pipeline_layout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(width), &width);
    // Three vertices with no vertex buffer bound: the vertex shader has only the vertex index to
    // build the triangle from.
    dfn.vkCmdDraw(command_buffer_, 3, 1, 0, 0);
    dfn.vkCmdEndRenderPass(command_buffer_);
    if (dfn.vkEndCommandBuffer(command_buffer_) == VK_SUCCESS) {
      VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &command_buffer_;
      VkResult result;
      {
        // The scope holds the queue just for the submission. Keeping it through the fence wait
        // would block other threads that submit to the same queue.
        VulkanDevice::LockedQueue queue =
            device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
        result = device_.QueueSubmit(queue.queue(), 1, &submit, fence_);
      }
      if (result == VK_SUCCESS) {
        // Waits without a time limit. Once the fence signals, the buffer and the command buffer
        // are free for the next write.
        result = dfn.vkWaitForFences(vk_device, 1, &fence_, VK_TRUE, UINT64_MAX);
        written = result == VK_SUCCESS;
        dfn.vkResetFences(vk_device, 1, &fence_);
      }
      if (!written) {
        util::LogVkResultFailure(&device_, "vkQueueSubmit (guest output picture)", result);
      }
    }
  }
  if (!written) {
    QOV_LOG_ERROR(kLogCore, "GuestOutputPictureWriter: Failed to draw the picture");
  }
  // Destroyed only after the wait, because a framebuffer must outlive the commands that use it.
  dfn.vkDestroyFramebuffer(vk_device, framebuffer, nullptr);
  return written;
}

}  // namespace qov::ui::vulkan
