// Retiring finished submissions with UpdateCompletedSubmission, per retired fence, against a bare
// vkGetFenceStatus of a signalled fence (the goal: within 1.5 times that). Only the polling is
// timed; the submissions are made and finished outside the measurement. The first submission of
// a batch waits for an event that is set once the batch is queued, so that no fence retires
// early in AcquireFence.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_device.h"
#include "ui/vulkan/submission_tracker.h"

namespace qov::ui::vulkan::bench {
namespace {

// Both benchmarks queue this many submissions per iteration and report iterations times this count
// as items, so their times per item compare directly: 10 iterations count as 2560 items.
constexpr int kBatch = 256;

// A submission of `command_buffer` (none when null) with `fence` on the graphics-compute queue.
bool Submit(const VulkanDevice& device, VkFence fence,
            VkCommandBuffer command_buffer = VK_NULL_HANDLE) {
  // With a null command buffer the count is 0 and Vulkan does not read the pointer; the fence is
  // still signalled once the earlier work on the queue is done.
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = command_buffer ? 1 : 0;
  submit.pCommandBuffers = &command_buffer;
  // Held in a local, so the queue stays acquired across the submit: Vulkan does not allow two
  // threads to use one queue at the same time.
  VulkanDevice::LockedQueue queue = device.AcquireQueue(device.queue_family_graphics_compute(), 0);
  return device.QueueSubmit(queue.queue(), 1, &submit, fence) == VK_SUCCESS;
}

// A command buffer that waits for an event set from the host, reusable after each wait.
struct HoldingCommands {
  // Records the buffer once; the benchmarks then submit it again in each iteration. `device` is
  // kept by reference and must outlive this object, as the destructor uses it.
  explicit HoldingCommands(const VulkanDevice& device) : device(device) {
    const VulkanDevice::Functions& dfn = device.functions();
    VkDevice vk_device = device.device();
    auto get = device.vulkan_instance()->functions().vkGetDeviceProcAddr;
    auto create_event = reinterpret_cast<PFN_vkCreateEvent>(get(vk_device, "vkCreateEvent"));
    auto cmd_wait_events = reinterpret_cast<PFN_vkCmdWaitEvents>(get(vk_device, "vkCmdWaitEvents"));
    set_event = reinterpret_cast<PFN_vkSetEvent>(get(vk_device, "vkSetEvent"));
    reset_event = reinterpret_cast<PFN_vkResetEvent>(get(vk_device, "vkResetEvent"));
    destroy_event = reinterpret_cast<PFN_vkDestroyEvent>(get(vk_device, "vkDestroyEvent"));
    VkEventCreateInfo event_info = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
    create_event(vk_device, &event_info, nullptr, &event);
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = device.queue_family_graphics_compute();
    dfn.vkCreateCommandPool(vk_device, &pool_info, nullptr, &pool);
    VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    buffer_info.commandPool = pool;
    buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer_info.commandBufferCount = 1;
    dfn.vkAllocateCommandBuffers(vk_device, &buffer_info, &commands);
    // Without usage flags the buffer may be submitted again, but not while an earlier submission
    // of it is still pending.
    VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    dfn.vkBeginCommandBuffer(commands, &begin_info);
    // The source stage is the host stage, as Vulkan requires for an event set with vkSetEvent
    // rather than by a command.
    cmd_wait_events(commands, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                    0, nullptr, 0, nullptr, 0, nullptr);
    dfn.vkEndCommandBuffer(commands);
  }
  // Destroying the pool also frees the command buffer allocated from it.
  ~HoldingCommands() {
    device.functions().vkDestroyCommandPool(device.device(), pool, nullptr);
    destroy_event(device.device(), event, nullptr);
  }
  const VulkanDevice& device;
  PFN_vkSetEvent set_event;
  PFN_vkResetEvent reset_event;
  PFN_vkDestroyEvent destroy_event;
  VkEvent event = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
};

void BM_BareGetFenceStatus(benchmark::State& state) {
  const VulkanDevice* device = BenchDevice();
  if (!device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const VulkanDevice::Functions& dfn = device->functions();
  VkDevice vk_device = device->device();
  HoldingCommands holding(*device);
  std::vector<VkFence> fences(kBatch);
  VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  for (VkFence& fence : fences) {
    dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence);
  }
  // The same batches as the tracker's below, so that each fence is queried once after its
  // submission finished.
  for (auto _ : state) {
    // From the second iteration on the event is still set, and the first submission would run
    // straight through. Resetting it and the fences relies on the previous iteration having waited
    // for its batch to finish.
    holding.reset_event(vk_device, holding.event);
    dfn.vkResetFences(vk_device, kBatch, fences.data());
    for (int i = 0; i < kBatch; ++i) {
      Submit(*device, fences[i], i ? VK_NULL_HANDLE : holding.commands);
    }
    holding.set_event(vk_device, holding.event);
    // A fence signal on a queue comes after those of earlier submissions there, so waiting for the
    // last fence covers the whole batch.
    dfn.vkWaitForFences(vk_device, 1, &fences.back(), VK_TRUE, UINT64_MAX);
    // One pair of clock reads surrounds the whole batch, which spreads their cost: 5120 ns for 256
    // queries works out at 20 ns per fence.
    auto start = std::chrono::steady_clock::now();
    for (VkFence fence : fences) {
      benchmark::DoNotOptimize(dfn.vkGetFenceStatus(vk_device, fence));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  for (VkFence fence : fences) {
    dfn.vkDestroyFence(vk_device, fence, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareGetFenceStatus)->UseManualTime();

void BM_UpdateCompletedSubmissionPerRetiredFence(benchmark::State& state) {
  const VulkanDevice* device = BenchDevice();
  if (!device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  const VulkanDevice::Functions& dfn = device->functions();
  HoldingCommands holding(*device);
  // Declared after `holding` and so destroyed before it, while the event and the command buffer
  // still exist.
  SubmissionTracker tracker(*device);
  for (auto _ : state) {
    holding.reset_event(device->device(), holding.event);
    VkFence last = VK_NULL_HANDLE;
    for (int i = 0; i < kBatch; ++i) {
      SubmissionTracker::FenceTicket ticket = tracker.AcquireFence();
      if (!ticket.fence() ||
          !Submit(*device, ticket.fence(), i ? VK_NULL_HANDLE : holding.commands)) {
        ticket.Abandon();
        // Submissions queued earlier in this batch may still be waiting for the event; without
        // this they would never finish.
        holding.set_event(device->device(), holding.event);
        state.SkipWithError("submission failed");
        return;
      }
      last = ticket.fence();
    }
    holding.set_event(device->device(), holding.event);
    // Waits through Vulkan and not through the tracker, so that the retiring is left to the timed
    // call.
    dfn.vkWaitForFences(device->device(), 1, &last, VK_TRUE, UINT64_MAX);
    const uint64_t before = tracker.GetCompletedSubmission();
    auto start = std::chrono::steady_clock::now();
    const uint64_t completed = tracker.UpdateCompletedSubmission();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The time is reported for 256 items, so the timed call must have retired that many: from 512
    // the number has to reach 768. A difference of 200 would spread 200 retirements over 256 items
    // and look too fast.
    if (completed - before != kBatch) {
      state.SkipWithError("a fence retired outside the measurement");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpdateCompletedSubmissionPerRetiredFence)->UseManualTime();

}  // namespace
}  // namespace qov::ui::vulkan::bench
