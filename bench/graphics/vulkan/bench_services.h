#pragma once

// The command-processor services of the Vulkan benchmarks: submissions that complete as soon as
// they end (the stream is dropped, nothing reaches the queue), barriers and passes that record
// nothing, and nothing destroyed (the benchmarks keep their objects for the process).

#include <cstddef>
#include <cstdint>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"

namespace qov::graphics::vulkan::bench {

// Submissions that complete as soon as they end; nothing reaches the queue.
class BenchServices final : public VulkanCommandProcessorServices, public RecordedCommandOwner {
 public:
  explicit BenchServices(const ui::vulkan::VulkanDevice& device)
      : device_(device), stream_(*this, size_t{1} << 20) {}

  const ui::vulkan::VulkanDevice& GetVulkanDevice() const override { return device_; }
  RecordedCommandBuffer& recorded_command_buffer() override { return stream_; }
  bool BeginSubmission(bool) override { return true; }
  bool EndSubmission(bool) override {
    stream_.Reset();
    ++completed_;
    return true;
  }
  uint64_t GetCurrentSubmission() const override { return completed_ + 1; }
  uint64_t GetCompletedSubmission() const override { return completed_; }
  uint64_t GetSubmissionsInFlight() const override { return 0; }
  uint64_t GetCurrentFrame() const override { return 1; }
  uint64_t GetCompletedFrame() const override { return 0; }
  bool AwaitAllSubmissionsCompleted() override { return true; }
  void CheckSubmissionFenceAndDeviceLoss(uint64_t) override {}
  bool AddBufferBarrier(VkBuffer, VkDeviceSize, VkDeviceSize, VkPipelineStageFlags,
                        VkPipelineStageFlags, VkAccessFlags, VkAccessFlags, uint32_t, uint32_t,
                        bool) override {
    return true;
  }
  bool FlushPendingBarriers() override { return false; }
  void EndRenderPass() override {}
  void QueueSparseBufferBinds(VkBuffer, uint32_t, const VkSparseMemoryBind*,
                              VkPipelineStageFlags) override {}
  void SetGpuTimingBucket(uint32_t) override {}
  void DestroyBufferAfterSubmission(VkBuffer) override {}
  void FreeMemoryAfterSubmission(VkDeviceMemory) override {}
  void DestroyImageAfterSubmission(VkImage) override {}
  void DestroyImageViewAfterSubmission(VkImageView) override {}
  void DestroyFramebufferAfterSubmission(VkFramebuffer) override {}
  // Transient descriptor sets: the upload needs none.
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout) const override {
    return VK_NULL_HANDLE;
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout) override {
    return VK_NULL_HANDLE;
  }

  // Render target cache: image barriers and its own passes.
  bool AddImageBarrier(VkImage, const VkImageSubresourceRange&, VkPipelineStageFlags,
                       VkPipelineStageFlags, VkAccessFlags, VkAccessFlags, VkImageLayout,
                       VkImageLayout, uint32_t, uint32_t, bool) override {
    return true;
  }
  void BeginRenderTargetCachePass(VkRenderPass, const Framebuffer&, VkImageView, bool) override {}
  // Render target cache: compute pipeline binds, recorded as they come.
  void BindComputePipeline(VkPipeline pipeline) override {
    auto* bind = stream_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    bind->pipeline = pipeline;
  }

  const ui::vulkan::VulkanDevice::Functions& recorded_command_functions() const override {
    return device_.functions();
  }
  GpuTiming* gpu_timing() const override { return nullptr; }

  size_t CopyCommands() const {
    size_t count = 0;
    for (size_t i = 0; i < stream_.size_words(); i += 1 + (stream_.words()[i] >> 32)) {
      count += uint32_t(stream_.words()[i]) == uint32_t(RecordedCommand::CopyBuffer);
    }
    return count;
  }

 private:
  const ui::vulkan::VulkanDevice& device_;
  RecordedCommandBuffer stream_;
  uint64_t completed_ = 0;
};

}  // namespace qov::graphics::vulkan::bench
