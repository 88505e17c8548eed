#pragma once

// The command-processor services of the Vulkan benchmarks: submissions that complete as soon as
// they end (the stream is dropped, nothing reaches the queue), barriers and passes that record
// nothing, and nothing destroyed (the benchmarks keep their objects for the process).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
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
    next_transient_set_ = 0;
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
  // Transient descriptor sets: the layouts, which the render target cache builds its pipeline
  // layouts from, and no sets unless a benchmark provides one.
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const override {
    VkDescriptorSetLayout& result = transient_set_layouts_[size_t(layout)];
    if (!result) {
      const VkDescriptorSetLayoutBinding bindings[2] = {
          {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
          {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
      VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
      info.bindingCount = layout == TransientDescriptorSetLayout::kStorageBufferPairCompute ? 2 : 1;
      info.pBindings = bindings;
      device_.functions().vkCreateDescriptorSetLayout(device_.device(), &info, nullptr, &result);
    }
    return result;
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout) override {
    if (!transient_sets.empty()) {
      return transient_sets[next_transient_set_++ % transient_sets.size()];
    }
    return transient_set;
  }
  // Resolve benchmark: the one set every allocation returns (null: none). The benchmark writes
  // it again only after the submission that used it completed.
  VkDescriptorSet transient_set = VK_NULL_HANDLE;
  // Texture load benchmark: sets handed out in turn, from the first again in each submission.
  std::vector<VkDescriptorSet> transient_sets;

  // Texture load benchmark: the benchmark's scratch buffer for any size it holds (none by
  // default); releases change nothing.
  ScratchGpuBufferHandle AcquireScratchGpuBuffer(uint64_t size, VkPipelineStageFlags stage_mask,
                                                 VkAccessFlags access_mask) override {
    if (scratch_buffer == VK_NULL_HANDLE || size == 0 || size > scratch_buffer_size) {
      return {};
    }
    return ScratchGpuBufferHandle(*this, scratch_buffer, stage_mask, access_mask);
  }
  VkBuffer scratch_buffer = VK_NULL_HANDLE;
  uint64_t scratch_buffer_size = 0;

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
  // Render target cache: graphics pipelines and their dynamic state, recorded as they come.
  void BindNonCacheGraphicsPipeline(VkPipeline pipeline, bool, bool, bool) override {
    auto* bind = stream_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
    bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    bind->pipeline = pipeline;
  }
  void SetViewport(const VkViewport& viewport) override {
    auto* set = stream_.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                             sizeof(VkViewport));
    set->first_viewport = 0;
    set->viewport_count = 1;
    std::memcpy(set + 1, &viewport, sizeof(viewport));
  }
  void SetScissor(const VkRect2D& scissor) override {
    auto* set =
        stream_.AppendCommand<recorded::SetScissor>(RecordedCommand::SetScissor, sizeof(VkRect2D));
    set->first_scissor = 0;
    set->scissor_count = 1;
    std::memcpy(set + 1, &scissor, sizeof(scissor));
  }

  // Pipeline cache: one layout of the guest descriptor sets for shaders without textures.
  const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(
      uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
      uint32_t sampler_count_vertex) override {
    if (texture_count_pixel | sampler_count_pixel | texture_count_vertex | sampler_count_vertex) {
      return nullptr;
    }
    if (!guest_layout_.layout) {
      guest_layout_.layout = CreateGuestPipelineLayout();
    }
    return guest_layout_.layout ? &guest_layout_ : nullptr;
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
  class GuestLayout final : public VulkanPipelineCache::PipelineLayoutProvider {
   public:
    VkPipelineLayout GetPipelineLayout() const override { return layout; }
    VkPipelineLayout layout = VK_NULL_HANDLE;
  };
  // Set 0 the shared memory ranges and the EDRAM, set 1 the five constant buffers, sets 2 and 3
  // empty.
  VkPipelineLayout CreateGuestPipelineLayout() const {
    const auto& dfn = device_.functions();
    const VkShaderStageFlags stages = VK_SHADER_STAGE_ALL_GRAPHICS;
    const VkDescriptorSetLayoutBinding shared_memory[2] = {
        {SpirvShaderTranslator::kBindingSharedMemory, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
         SpirvShaderTranslator(SpirvShaderTranslator::Features(device_))
             .GetSharedMemoryStorageBufferCount(),
         stages, nullptr},
        {SpirvShaderTranslator::kBindingEdram, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
         VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
    VkDescriptorSetLayoutBinding constants[SpirvShaderTranslator::kConstantBufferCount];
    for (uint32_t i = 0; i < SpirvShaderTranslator::kConstantBufferCount; ++i) {
      constants[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, stages, nullptr};
    }
    VkDescriptorSetLayout sets[4] = {};
    const std::pair<const VkDescriptorSetLayoutBinding*, uint32_t> bindings[4] = {
        {shared_memory, 2}, {constants, SpirvShaderTranslator::kConstantBufferCount}, {}, {}};
    for (uint32_t i = 0; i < 4; ++i) {
      VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
      info.bindingCount = bindings[i].second;
      info.pBindings = bindings[i].first;
      if (dfn.vkCreateDescriptorSetLayout(device_.device(), &info, nullptr, &sets[i]) !=
          VK_SUCCESS) {
        return VK_NULL_HANDLE;
      }
    }
    VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = 4;
    info.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    dfn.vkCreatePipelineLayout(device_.device(), &info, nullptr, &layout);
    return layout;
  }

  const ui::vulkan::VulkanDevice& device_;
  RecordedCommandBuffer stream_;
  uint64_t completed_ = 0;
  size_t next_transient_set_ = 0;
  GuestLayout guest_layout_;
  mutable VkDescriptorSetLayout
      transient_set_layouts_[size_t(TransientDescriptorSetLayout::kCount)] = {};
};

}  // namespace qov::graphics::vulkan::bench
