#pragma once

// What the render target benchmarks share: one command buffer into which the services' stream is
// replayed, submitted on the graphics-compute queue and waited for, and the plain copy between
// two device buffers that each of them is measured against in the same run.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_services.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan::bench {

// Kept for the process, as the benchmarks' other objects are.
struct SubmissionRig {
  const ui::vulkan::VulkanDevice* device = nullptr;
  BenchServices* submission_services = nullptr;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkBuffer copy_source = VK_NULL_HANDLE, copy_dest = VK_NULL_HANDLE;
  VkDeviceMemory copy_source_memory = VK_NULL_HANDLE, copy_dest_memory = VK_NULL_HANDLE;
  VkDeviceSize copy_size = 0;

  // The command pool, its one command buffer and the fence.
  bool Create(const ui::vulkan::VulkanDevice& vulkan_device, BenchServices& bench_services) {
    device = &vulkan_device;
    submission_services = &bench_services;
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = device->queue_family_graphics_compute();
    VkCommandBufferAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
      return false;
    }
    allocate_info.commandPool = pool;
    return dfn.vkAllocateCommandBuffers(vk_device, &allocate_info, &commands) == VK_SUCCESS &&
           dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence) == VK_SUCCESS;
  }

  // The two device-local buffers of `size` bytes the plain copy goes between.
  bool CreateCopyBuffers(VkDeviceSize size) {
    namespace util = ui::vulkan::util;
    copy_size = size;
    return util::CreateDedicatedAllocationBuffer(*device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                 util::MemoryPurpose::kDeviceLocal, copy_source,
                                                 copy_source_memory) &&
           util::CreateDedicatedAllocationBuffer(*device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                                 util::MemoryPurpose::kDeviceLocal, copy_dest,
                                                 copy_dest_memory);
  }

  // Replays the services' stream into the command buffer, submits it and waits; the stream is
  // emptied.
  bool Submit() {
    const auto& dfn = device->functions();
    const VkDevice vk_device = device->device();
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (dfn.vkBeginCommandBuffer(commands, &begin_info) != VK_SUCCESS) {
      return false;
    }
    submission_services->recorded_command_buffer().Replay(commands, 0, 0);
    if (dfn.vkEndCommandBuffer(commands) != VK_SUCCESS) {
      return false;
    }
    submission_services->EndSubmission(false);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    {
      ui::vulkan::VulkanDevice::LockedQueue queue =
          device->AcquireQueue(device->queue_family_graphics_compute(), 0);
      if (device->QueueSubmit(queue.queue(), 1, &submit, fence) != VK_SUCCESS) {
        return false;
      }
    }
    const bool done = dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
    dfn.vkResetFences(vk_device, 1, &fence);
    return done;
  }

  // The benchmark loop of the plain copy: one vkCmdCopyBuffer of the whole buffer an iteration,
  // submitted and waited for like the operation it is compared with.
  void RunCopyBuffer(benchmark::State& state) {
    const uint32_t size = uint32_t(copy_size);
    for (auto _ : state) {
      *submission_services->recorded_command_buffer().AppendCopyBuffer(copy_source, copy_dest,
                                                                       1) = {0, 0, size};
      if (!Submit()) {
        state.SkipWithError("the copy's submission failed");
        break;
      }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
  }
};

}  // namespace qov::graphics::vulkan::bench
