#pragma once

// The command-processor services on a real device (lavapipe in the tests) for the Vulkan caches
// before the command processor's core exists: synchronous submissions with fences from a
// submission tracker, the recorded stream replayed at each submission's end, barriers batched
// into one pipeline barrier per flush without merging, deferred destruction by submission,
// frames that the test opens and closes, and sparse binds kept for the test to read (never
// executed: lavapipe has no sparse binding).
//
// Transient descriptor sets come from a linked-type allocator of storage-buffer pages and return
// to their layout's free list once the submission they were handed out for has completed; the
// upload pool's pages likewise. A test that needs work in flight holds submissions: until it
// releases them, each submitted one waits on the GPU for a host event, and EndSubmission does not
// await it. The destructor releases them, awaits everything, and only then destroys what they use.
//
// The caches' hooks are attached as Hooks, called in the order they were added:
//   begin_submission when a submission opens, begin_frame when a frame opens, end_frame when it
//   ends (before its submission closes), end_submission before the stream is replayed, and
//   completed_submission_updated after the completed number advanced.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "ui/vulkan/submission_tracker.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qov::graphics::vulkan::testing {

class TestCommandProcessor final : public VulkanCommandProcessorServices,
                                   public RecordedCommandOwner {
 public:
  struct Hooks {
    std::function<void()> begin_submission;
    std::function<void()> begin_frame;
    std::function<void()> end_frame;
    std::function<void()> end_submission;
    std::function<void()> completed_submission_updated;
  };
  struct SparseBinds {
    VkBuffer buffer;
    std::vector<VkSparseMemoryBind> binds;
    VkPipelineStageFlags wait_stage_mask;
  };

  explicit TestCommandProcessor(const ui::vulkan::VulkanDevice& device);
  // Awaits every submission, then destroys what is queued for destruction.
  ~TestCommandProcessor() override;
  // False (logged as a test failure by the caller) when the first command pool or the transient
  // set layouts could not be made.
  bool initialized() const { return initialized_; }

  void AddHooks(Hooks hooks) { hooks_.push_back(std::move(hooks)); }
  void ClearHooks() { hooks_.clear(); }

  // VulkanCommandProcessorServices.
  const ui::vulkan::VulkanDevice& GetVulkanDevice() const override { return device_; }
  RecordedCommandBuffer& recorded_command_buffer() override { return stream_; }
  bool BeginSubmission(bool is_guest_command) override;
  bool EndSubmission(bool is_swap) override;
  uint64_t GetCurrentSubmission() const override;
  uint64_t GetCompletedSubmission() const override;
  uint64_t GetSubmissionsInFlight() const override;
  uint64_t GetCurrentFrame() const override { return current_frame_; }
  uint64_t GetCompletedFrame() const override { return completed_frame_; }
  bool AwaitAllSubmissionsCompleted() override;
  void CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) override;
  bool AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                        VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                        VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                        uint32_t src_queue_family, uint32_t dst_queue_family,
                        bool skip_if_equal) override;
  bool FlushPendingBarriers() override;
  // Counts every call; records the end of the current render pass when one is active.
  void EndRenderPass() override;
  void QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count, const VkSparseMemoryBind* binds,
                              VkPipelineStageFlags wait_stage_mask) override;
  void SetGpuTimingBucket(uint32_t bucket) override { timing_buckets_.push_back(bucket); }
  void DestroyBufferAfterSubmission(VkBuffer buffer) override;
  void FreeMemoryAfterSubmission(VkDeviceMemory memory) override;
  void DestroyImageAfterSubmission(VkImage image) override;
  void DestroyImageViewAfterSubmission(VkImageView image_view) override;
  void DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) override;
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const override {
    return transient_set_layouts_[size_t(layout)];
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout layout) override;

  // Resolves: the content probe's read-backs asked for, counted.
  void ScheduleContentProbeReadback(const draw_util::ResolveInfo&) override {
    ++content_probe_readbacks_;
  }
  uint32_t content_probe_readbacks() const { return content_probe_readbacks_; }

  // Render target cache: image barriers (flushed in the one pipeline barrier with the buffer
  // barriers) and its passes (dynamic rendering when the setting and the device allow it).
  bool AddImageBarrier(VkImage image, const VkImageSubresourceRange& range,
                       VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                       VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                       VkImageLayout old_layout, VkImageLayout new_layout,
                       uint32_t src_queue_family, uint32_t dst_queue_family,
                       bool skip_if_equal) override;
  void BeginRenderTargetCachePass(VkRenderPass render_pass, const Framebuffer& framebuffer,
                                  VkImageView view, bool is_depth) override;
  // Render target cache: compute pipeline binds, repeated ones dropped within a submission.
  void BindComputePipeline(VkPipeline pipeline) override;
  // Render target cache: graphics pipeline binds, viewports and scissors, repeated ones dropped
  // within a submission. `non_cache_dynamic_state_resets` counts binds that left a dynamic
  // state for the next guest draw to record.
  void BindNonCacheGraphicsPipeline(VkPipeline pipeline, bool has_dynamic_depth_bias,
                                    bool has_dynamic_blend_constants,
                                    bool has_dynamic_stencil) override;
  void SetViewport(const VkViewport& viewport) override;
  void SetScissor(const VkRect2D& scissor) override;
  uint32_t non_cache_dynamic_state_resets() const { return non_cache_dynamic_state_resets_; }

  // Pipeline cache: the guest descriptor sets' layouts (set 0 the shared memory ranges and the
  // EDRAM, set 1 the five constant buffers, sets 2 and 3 the vertex and pixel textures then
  // samplers), made once per set of counts and kept until the processor is destroyed.
  const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(
      uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
      uint32_t sampler_count_vertex) override;
  size_t pipeline_layout_count() const { return guest_pipeline_layouts_.layouts.size(); }

  // RecordedCommandOwner: the device's table, no GPU timing.
  const ui::vulkan::VulkanDevice::Functions& recorded_command_functions() const override {
    return device_.functions();
  }
  GpuTiming* gpu_timing() const override { return nullptr; }

  // Frames opened and closed by the test: EndFrame closes the open submission as a swap.
  bool BeginFrame() { return BeginSubmission(true); }
  bool EndFrame() { return EndSubmission(true); }

  bool submission_open() const { return submission_open_; }
  bool frame_open() const { return frame_open_; }
  const std::vector<VkBufferMemoryBarrier>& pending_buffer_barriers() const {
    return pending_buffer_barriers_;
  }
  const std::vector<SparseBinds>& sparse_binds() const { return sparse_binds_; }
  const std::vector<uint32_t>& timing_buckets() const { return timing_buckets_; }
  uint32_t render_pass_ends() const { return render_pass_ends_; }
  const std::vector<VkImageMemoryBarrier>& pending_image_barriers() const {
    return pending_image_barriers_;
  }
  bool render_pass_active() const { return render_pass_active_; }
  // `length` bytes of `buffer` (made with transfer-source usage) from `offset`, copied in a
  // submission of their own after the caller's pending barriers (which must make earlier writes
  // visible to transfer reads). Empty (after a test failure) when the copy failed.
  std::vector<uint8_t> ReadBuffer(VkBuffer buffer, VkDeviceSize offset, uint32_t length);

  // `size` bytes at `alignment` of the upload pool (transfer source, uniform, storage, vertex and
  // index buffer usage) for the current submission, flushed when the submission ends. Null when
  // the pool has no room of that size.
  uint8_t* RequestUpload(uint64_t size, uint64_t alignment, VkBuffer& buffer_out,
                         VkDeviceSize& offset_out);

  // From now on every submission waits on the GPU until ReleaseSubmissions, and EndSubmission
  // leaves it in flight. Awaiting a held submission (AwaitAllSubmissionsCompleted, ReadBuffer)
  // would never return: release first. False (after a test failure) when the event cannot be
  // made.
  bool HoldSubmissions();
  // Lets the held submissions run; later ones are not held.
  void ReleaseSubmissions();
  // Transient sets handed out and not yet back in their free lists.
  size_t transient_sets_in_use() const { return transient_sets_in_use_.size(); }

  // How many records of `command` the open submission's stream holds.
  size_t CountRecorded(RecordedCommand command) const;
  // Every record of `command` in the open stream, as pointers to its arguments.
  std::vector<const void*> FindRecorded(RecordedCommand command) const;

  // Scratch buffer: grown in steps of 16 MiB; the old one is destroyed once its last use
  // completed.
  ScratchGpuBufferHandle AcquireScratchGpuBuffer(uint64_t size, VkPipelineStageFlags stage_mask,
                                                 VkAccessFlags access_mask) override;
  VkBuffer scratch_buffer() const { return scratch_.buffer; }
  uint64_t scratch_buffer_size() const { return scratch_.size; }
  bool scratch_buffer_acquired() const { return scratch_.acquired; }
  uint64_t scratch_buffer_last_submission() const { return scratch_.last_submission; }
  VkPipelineStageFlags scratch_buffer_last_stage_mask() const { return scratch_.last_stage_mask; }
  VkAccessFlags scratch_buffer_last_access_mask() const { return scratch_.last_access_mask; }

 protected:
  void ReleaseScratchGpuBuffer(VkBuffer buffer, VkPipelineStageFlags stage_mask,
                               VkAccessFlags access_mask) override;

 private:
  template <typename Handle>
  struct Deferred {
    uint64_t submission;
    Handle handle;
  };
  void RunDeferredDestruction(bool all);
  template <typename Handle>
  void Defer(std::deque<Deferred<Handle>>& queue, Handle handle);

  struct CommandBuffer {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
  };
  struct SubmittedCommandBuffer {
    uint64_t submission;
    CommandBuffer command_buffer;
  };
  struct ClosedFrame {
    uint64_t frame;
    uint64_t last_submission;
  };
  struct TransientSet {
    uint64_t submission;
    TransientDescriptorSetLayout layout;
    VkDescriptorSet set;
  };
  static constexpr size_t kTransientLayoutCount = size_t(TransientDescriptorSetLayout::kCount);

  // A command buffer that no pending submission uses, made when none is free.
  bool AcquireCommandBuffer(CommandBuffer& command_buffer);
  // What completed submissions held: command buffers, transient sets, upload pages.
  void ReclaimCompleted();

  const ui::vulkan::VulkanDevice& device_;
  RecordedCommandBuffer stream_;
  ui::vulkan::SubmissionTracker tracker_;
  std::vector<CommandBuffer> writable_command_buffers_;
  std::deque<SubmittedCommandBuffer> submitted_command_buffers_;
  bool initialized_ = false;
  VkDescriptorSetLayout transient_set_layouts_[kTransientLayoutCount] = {};
  std::unique_ptr<ui::vulkan::LinkedTypeDescriptorSetAllocator> transient_set_allocator_;
  std::vector<VkDescriptorSet> transient_sets_free_[kTransientLayoutCount];
  std::deque<TransientSet> transient_sets_in_use_;
  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> upload_pool_;
  PFN_vkCmdWaitEvents cmd_wait_events_ = nullptr;
  VkEvent hold_event_ = VK_NULL_HANDLE;
  bool holding_ = false;
  std::vector<Hooks> hooks_;
  bool submission_open_ = false;
  bool frame_open_ = false;
  uint64_t current_frame_ = 1;
  uint64_t completed_frame_ = 0;
  std::deque<ClosedFrame> closed_frames_;
  // The completed submission that the hooks and the reclaiming last ran for.
  uint64_t reported_completed_submission_ = 0;
  std::vector<VkBufferMemoryBarrier> pending_buffer_barriers_;
  VkPipelineStageFlags pending_src_stages_ = 0;
  VkPipelineStageFlags pending_dst_stages_ = 0;
  std::vector<SparseBinds> sparse_binds_;
  std::vector<uint32_t> timing_buckets_;
  uint32_t render_pass_ends_ = 0;
  // Render target cache: pending image barriers and the current render pass (null with dynamic
  // rendering).
  std::vector<VkImageMemoryBarrier> pending_image_barriers_;
  bool render_pass_active_ = false;
  VkRenderPass current_render_pass_ = VK_NULL_HANDLE;
  const Framebuffer* current_framebuffer_ = nullptr;
  // Render target cache: the compute pipeline bound last in the open submission.
  VkPipeline current_compute_pipeline_ = VK_NULL_HANDLE;
  // Render target cache: the graphics pipeline, viewport and scissor recorded last in the open
  // submission (none valid at its start).
  VkPipeline current_graphics_pipeline_ = VK_NULL_HANDLE;
  bool viewport_dirty_ = true;
  bool scissor_dirty_ = true;
  VkViewport current_viewport_{};
  VkRect2D current_scissor_{};
  uint32_t non_cache_dynamic_state_resets_ = 0;
  std::deque<Deferred<VkFramebuffer>> deferred_framebuffers_;
  std::deque<Deferred<VkImageView>> deferred_image_views_;
  std::deque<Deferred<VkBuffer>> deferred_buffers_;
  std::deque<Deferred<VkImage>> deferred_images_;
  std::deque<Deferred<VkDeviceMemory>> deferred_memory_;
  // Pipeline cache: the guest pipeline layouts by their four counts (a byte each).
  class GuestPipelineLayout final : public VulkanPipelineCache::PipelineLayoutProvider {
   public:
    VkPipelineLayout GetPipelineLayout() const override { return layout; }
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout texture_set_layouts[2] = {};
  };
  struct GuestPipelineLayouts {
    explicit GuestPipelineLayouts(const ui::vulkan::VulkanDevice& device) : device(device) {}
    ~GuestPipelineLayouts();
    const ui::vulkan::VulkanDevice& device;
    VkDescriptorSetLayout shared_memory_set_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout constants_set_layout = VK_NULL_HANDLE;
    std::unordered_map<uint32_t, std::unique_ptr<GuestPipelineLayout>> layouts;
  };
  GuestPipelineLayouts guest_pipeline_layouts_{device_};

  // Resolves.
  uint32_t content_probe_readbacks_ = 0;

  // Scratch buffer: the one buffer, destroyed with the processor after everything completed.
  struct ScratchBuffer {
    explicit ScratchBuffer(const ui::vulkan::VulkanDevice& device) : device(device) {}
    ~ScratchBuffer();
    const ui::vulkan::VulkanDevice& device;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;
    VkPipelineStageFlags last_stage_mask = 0;
    VkAccessFlags last_access_mask = 0;
    uint64_t last_submission = 0;
    bool acquired = false;
  };
  ScratchBuffer scratch_{device_};
};

}  // namespace qov::graphics::vulkan::testing
