#include "test_command_processor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::testing {

TestCommandProcessor::TestCommandProcessor(const ui::vulkan::VulkanDevice& device)
    : device_(device), stream_(*this), tracker_(device) {
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
  if (dfn.vkCreateCommandPool(device.device(), &pool_info, nullptr, &command_pool_) != VK_SUCCESS) {
    command_pool_ = VK_NULL_HANDLE;
    return;
  }
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  buffer_info.commandBufferCount = 1;
  if (dfn.vkAllocateCommandBuffers(device.device(), &buffer_info, &command_buffer_) != VK_SUCCESS) {
    command_buffer_ = VK_NULL_HANDLE;
  }
}

TestCommandProcessor::~TestCommandProcessor() {
  AwaitAllSubmissionsCompleted();
  tracker_.Shutdown();
  RunDeferredDestruction(true);
  if (command_pool_ != VK_NULL_HANDLE) {
    device_.functions().vkDestroyCommandPool(device_.device(), command_pool_, nullptr);
  }
}

uint64_t TestCommandProcessor::GetCurrentSubmission() const {
  return GetCompletedSubmission() + GetSubmissionsInFlight() + 1;
}

uint64_t TestCommandProcessor::GetCompletedSubmission() const {
  return tracker_.GetCompletedSubmission();
}

uint64_t TestCommandProcessor::GetSubmissionsInFlight() const {
  return tracker_.fences_in_flight();
}

bool TestCommandProcessor::BeginSubmission(bool is_guest_command) {
  if (!submission_open_) {
    submission_open_ = true;
    stream_.Reset();
    for (const Hooks& hooks : hooks_) {
      if (hooks.begin_submission) {
        hooks.begin_submission();
      }
    }
  }
  if (is_guest_command && !frame_open_) {
    frame_open_ = true;
    for (const Hooks& hooks : hooks_) {
      if (hooks.begin_frame) {
        hooks.begin_frame();
      }
    }
  }
  return true;
}

bool TestCommandProcessor::EndSubmission(bool is_swap) {
  const bool ends_frame = is_swap && frame_open_;
  if (ends_frame) {
    for (const Hooks& hooks : hooks_) {
      if (hooks.end_frame) {
        hooks.end_frame();
      }
    }
  }
  bool result = true;
  if (submission_open_) {
    FlushPendingBarriers();
    EndRenderPass();
    for (const Hooks& hooks : hooks_) {
      if (hooks.end_submission) {
        hooks.end_submission();
      }
    }
    const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
    const uint64_t submission = GetCurrentSubmission();
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    result = command_buffer_ != VK_NULL_HANDLE &&
             dfn.vkResetCommandPool(device_.device(), command_pool_, 0) == VK_SUCCESS &&
             dfn.vkBeginCommandBuffer(command_buffer_, &begin_info) == VK_SUCCESS;
    if (result) {
      stream_.Replay(command_buffer_, current_frame_, submission);
      result = dfn.vkEndCommandBuffer(command_buffer_) == VK_SUCCESS;
    }
    if (result) {
      ui::vulkan::SubmissionTracker::FenceTicket ticket = tracker_.AcquireFence();
      result = ticket.fence() != VK_NULL_HANDLE;
      if (result) {
        VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &command_buffer_;
        ui::vulkan::VulkanDevice::LockedQueue queue =
            device_.AcquireQueue(device_.queue_family_graphics_compute(), 0);
        if (device_.QueueSubmit(queue.queue(), 1, &submit, ticket.fence()) != VK_SUCCESS) {
          ticket.Abandon();
          result = false;
        }
      }
    }
    stream_.Reset();
    submission_open_ = false;
    if (result) {
      CheckSubmissionFenceAndDeviceLoss(submission);
    }
  }
  if (ends_frame) {
    frame_open_ = false;
    // Every submission is awaited: the frame completed with its last one.
    completed_frame_ = current_frame_;
    ++current_frame_;
  }
  return result;
}

bool TestCommandProcessor::AwaitAllSubmissionsCompleted() {
  const uint64_t last = tracker_.GetCurrentSubmission() - 1;
  const bool result = last == 0 || tracker_.WaitForSubmission(last);
  CheckSubmissionFenceAndDeviceLoss(0);
  return result && tracker_.fences_in_flight() == 0;
}

void TestCommandProcessor::CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) {
  const uint64_t before = tracker_.GetCompletedSubmission();
  if (await_submission != 0 && await_submission < tracker_.GetCurrentSubmission()) {
    tracker_.WaitForSubmission(await_submission);
  } else {
    tracker_.UpdateCompletedSubmission();
  }
  if (tracker_.GetCompletedSubmission() == before) {
    return;
  }
  for (const Hooks& hooks : hooks_) {
    if (hooks.completed_submission_updated) {
      hooks.completed_submission_updated();
    }
  }
  RunDeferredDestruction(false);
}

bool TestCommandProcessor::AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                                            VkPipelineStageFlags src_stage_mask,
                                            VkPipelineStageFlags dst_stage_mask,
                                            VkAccessFlags src_access_mask,
                                            VkAccessFlags dst_access_mask,
                                            uint32_t src_queue_family, uint32_t dst_queue_family,
                                            bool skip_if_equal) {
  if (skip_if_equal && src_stage_mask == dst_stage_mask && src_access_mask == dst_access_mask &&
      src_queue_family == dst_queue_family) {
    return false;
  }
  VkBufferMemoryBarrier barrier = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access_mask;
  barrier.dstAccessMask = dst_access_mask;
  barrier.srcQueueFamilyIndex = src_queue_family;
  barrier.dstQueueFamilyIndex = dst_queue_family;
  barrier.buffer = buffer;
  barrier.offset = offset;
  barrier.size = size;
  pending_buffer_barriers_.push_back(barrier);
  pending_src_stages_ |= src_stage_mask;
  pending_dst_stages_ |= dst_stage_mask;
  return true;
}

bool TestCommandProcessor::FlushPendingBarriers() {
  if (pending_buffer_barriers_.empty()) {
    return false;
  }
  EndRenderPass();
  stream_.AppendPipelineBarrier(
      pending_src_stages_ ? pending_src_stages_
                          : VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT},
      pending_dst_stages_ ? pending_dst_stages_
                          : VkPipelineStageFlags{VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT},
      0, 0, nullptr, uint32_t(pending_buffer_barriers_.size()), pending_buffer_barriers_.data(), 0,
      nullptr);
  pending_buffer_barriers_.clear();
  pending_src_stages_ = 0;
  pending_dst_stages_ = 0;
  return true;
}

void TestCommandProcessor::QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count,
                                                  const VkSparseMemoryBind* binds,
                                                  VkPipelineStageFlags wait_stage_mask) {
  sparse_binds_.push_back({buffer, {binds, binds + bind_count}, wait_stage_mask});
}

template <typename Handle>
void TestCommandProcessor::Defer(std::deque<Deferred<Handle>>& queue, Handle handle) {
  if (handle == VK_NULL_HANDLE) {
    return;
  }
  queue.push_back({GetCurrentSubmission(), handle});
  if (!submission_open_ && GetSubmissionsInFlight() == 0) {
    // Nothing can still use it: the current submission has not started.
    queue.back().submission = GetCompletedSubmission();
    RunDeferredDestruction(false);
  }
}

void TestCommandProcessor::DestroyBufferAfterSubmission(VkBuffer buffer) {
  Defer(deferred_buffers_, buffer);
}
void TestCommandProcessor::FreeMemoryAfterSubmission(VkDeviceMemory memory) {
  Defer(deferred_memory_, memory);
}
void TestCommandProcessor::DestroyImageAfterSubmission(VkImage image) {
  Defer(deferred_images_, image);
}
void TestCommandProcessor::DestroyImageViewAfterSubmission(VkImageView image_view) {
  Defer(deferred_image_views_, image_view);
}
void TestCommandProcessor::DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) {
  Defer(deferred_framebuffers_, framebuffer);
}

void TestCommandProcessor::RunDeferredDestruction(bool all) {
  const uint64_t completed = GetCompletedSubmission();
  const VkDevice vk_device = device_.device();
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  auto run = [&](auto& queue, auto destroy) {
    while (!queue.empty() && (all || queue.front().submission <= completed)) {
      destroy(vk_device, queue.front().handle, nullptr);
      queue.pop_front();
    }
  };
  run(deferred_framebuffers_, dfn.vkDestroyFramebuffer);
  run(deferred_image_views_, dfn.vkDestroyImageView);
  run(deferred_buffers_, dfn.vkDestroyBuffer);
  run(deferred_images_, dfn.vkDestroyImage);
  run(deferred_memory_, dfn.vkFreeMemory);
}

std::vector<uint8_t> TestCommandProcessor::ReadBuffer(VkBuffer buffer, VkDeviceSize offset,
                                                      uint32_t length) {
  VkBuffer readback;
  VkDeviceMemory readback_memory;
  if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
          device_, length, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          ui::vulkan::util::MemoryPurpose::kReadback, readback, readback_memory)) {
    ADD_FAILURE() << "no read-back buffer of " << length << " bytes";
    return {};
  }
  BeginSubmission(false);
  FlushPendingBarriers();
  *stream_.AppendCopyBuffer(buffer, readback, 1) = {offset, 0, length};
  AddBufferBarrier(readback, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                   VK_ACCESS_HOST_READ_BIT, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                   false);
  std::vector<uint8_t> bytes;
  void* mapping = nullptr;
  if (!EndSubmission(false)) {
    ADD_FAILURE() << "the read-back submission failed";
  } else if (device_.functions().vkMapMemory(device_.device(), readback_memory, 0, VK_WHOLE_SIZE, 0,
                                             &mapping) != VK_SUCCESS) {
    ADD_FAILURE() << "the read-back memory cannot be mapped";
  } else {
    bytes.assign(static_cast<const uint8_t*>(mapping),
                 static_cast<const uint8_t*>(mapping) + length);
  }
  // Awaited already: destroyed at once.
  DestroyBufferAfterSubmission(readback);
  FreeMemoryAfterSubmission(readback_memory);
  return bytes;
}

std::vector<const void*> TestCommandProcessor::FindRecorded(RecordedCommand command) const {
  std::vector<const void*> found;
  const uint64_t* words = stream_.words();
  for (size_t i = 0; i < stream_.size_words();) {
    const uint64_t header = words[i];
    if (uint32_t(header) == uint32_t(command)) {
      found.push_back(words + i + 1);
    }
    i += 1 + size_t(header >> 32);
  }
  return found;
}

size_t TestCommandProcessor::CountRecorded(RecordedCommand command) const {
  return FindRecorded(command).size();
}

}  // namespace qov::graphics::vulkan::testing
