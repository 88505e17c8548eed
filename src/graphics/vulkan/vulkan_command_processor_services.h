#pragma once

// What the Vulkan caches (shared memory, the primitive processor and the caches after them) call
// of the command processor that owns them: the device, the recorded command stream of the open
// submission, submissions and frames with their numbers, buffer barriers, the render pass,
// sparse binds, GPU timing buckets and deferred destruction. The caches hold a reference to this
// interface, so they are built and tested without the command processor's core; the command
// processor implements it, and tests implement it on lavapipe.
//
// Numbers: submissions and frames count from 1. The current submission is the one open now, or
// the next to open: completed + in flight + 1. Everything here runs on the GPU command thread.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <utility>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "ui/vulkan/vulkan_device.h"

namespace qov::graphics::draw_util {
struct ResolveInfo;
}

namespace qov::graphics::vulkan {

class ScratchGpuBufferHandle;

class VulkanCommandProcessorServices {
 public:
  virtual ~VulkanCommandProcessorServices() = default;

  virtual const ui::vulkan::VulkanDevice& GetVulkanDevice() const = 0;
  // The stream of the open submission, replayed into a command buffer when it ends.
  virtual RecordedCommandBuffer& recorded_command_buffer() = 0;

  // Opens a submission (and a frame when `is_guest_command` and none is open); true when one is
  // open afterwards. Opening an open one does nothing.
  virtual bool BeginSubmission(bool is_guest_command) = 0;
  // Closes the open submission: flushes the barriers, ends the render pass, replays and submits
  // the stream. With `is_swap` the frame ends too. False when the submission failed.
  virtual bool EndSubmission(bool is_swap) = 0;
  virtual uint64_t GetCurrentSubmission() const = 0;
  virtual uint64_t GetCompletedSubmission() const = 0;
  virtual uint64_t GetSubmissionsInFlight() const = 0;
  virtual uint64_t GetCurrentFrame() const = 0;
  virtual uint64_t GetCompletedFrame() const = 0;
  // Waits for every submitted submission; true when none remains and the device is not lost.
  virtual bool AwaitAllSubmissionsCompleted() = 0;
  // Updates the completed submission (waiting until `await_submission` completed when it was
  // submitted) and runs what depends on completion: the caches' hooks and deferred destruction.
  virtual void CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) = 0;

  // Queues a buffer memory barrier for the next flush. With `skip_if_equal`, a barrier whose two
  // sides are equal (stages, access masks and queue families) is not needed and nothing is
  // queued. `size` may be VK_WHOLE_SIZE. True when a barrier was queued.
  virtual bool AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                                VkPipelineStageFlags src_stage_mask,
                                VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                                VkAccessFlags dst_access_mask,
                                uint32_t src_queue_family = VK_QUEUE_FAMILY_IGNORED,
                                uint32_t dst_queue_family = VK_QUEUE_FAMILY_IGNORED,
                                bool skip_if_equal = true) = 0;
  // Records the queued barriers into the stream as pipeline barriers (an empty source stage mask
  // becomes top-of-pipe, an empty destination mask bottom-of-pipe), ending the render pass first.
  // True when any were recorded.
  virtual bool FlushPendingBarriers() = 0;
  // Ends an open render pass or dynamic rendering, so that transfer commands may follow.
  virtual void EndRenderPass() = 0;
  // Keeps copies of the binds for the next queue submission, which waits for them at
  // `wait_stage_mask`.
  virtual void QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count,
                                      const VkSparseMemoryBind* binds,
                                      VkPipelineStageFlags wait_stage_mask) = 0;
  // With GPU timing on and a submission open, records a marker switching the timing bucket.
  virtual void SetGpuTimingBucket(uint32_t bucket) = 0;

  // Destroy the object once the current submission completed (at once when nothing is in
  // flight and no submission is open).
  virtual void DestroyBufferAfterSubmission(VkBuffer buffer) = 0;
  virtual void FreeMemoryAfterSubmission(VkDeviceMemory memory) = 0;
  virtual void DestroyImageAfterSubmission(VkImage image) = 0;
  virtual void DestroyImageViewAfterSubmission(VkImageView image_view) = 0;
  virtual void DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) = 0;

  // Transient descriptor sets: short-lived sets of the caches' compute work.
  // Set layouts of one storage buffer at binding 0, or two at bindings 0 and 1, each one
  // descriptor for the compute stage.
  enum class TransientDescriptorSetLayout : uint32_t {
    kStorageBufferCompute,
    kStorageBufferPairCompute,
    kCount,
  };
  // The layout, for the callers' pipeline layouts; it lives as long as the processor.
  virtual VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const = 0;
  // A set of `layout` for the current submission; the caller writes its descriptors at once. It
  // stays the caller's for the commands of that submission and is handed out again only after
  // the submission has completed. Null on failure.
  virtual VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout layout) = 0;

  // Render target cache: image barriers and its own one-attachment passes.
  // Queues an image memory barrier for the next flush, like AddBufferBarrier; with
  // `skip_if_equal` the layouts must be equal too for nothing to be queued. The level and layer
  // counts of `range` may be VK_REMAINING_MIP_LEVELS and VK_REMAINING_ARRAY_LAYERS.
  virtual bool AddImageBarrier(VkImage image, const VkImageSubresourceRange& range,
                               VkPipelineStageFlags src_stage_mask,
                               VkPipelineStageFlags dst_stage_mask, VkAccessFlags src_access_mask,
                               VkAccessFlags dst_access_mask, VkImageLayout old_layout,
                               VkImageLayout new_layout,
                               uint32_t src_queue_family = VK_QUEUE_FAMILY_IGNORED,
                               uint32_t dst_queue_family = VK_QUEUE_FAMILY_IGNORED,
                               bool skip_if_equal = true) = 0;
  // Flushes the pending barriers, then makes `render_pass` with `framebuffer` (or, with dynamic
  // rendering, `view` alone: as the depth and stencil attachment when `is_depth`, else as colour
  // attachment 0, loaded and stored) the current render pass. Beginning the current one again
  // records nothing; another one ends the current one first.
  virtual void BeginRenderTargetCachePass(VkRenderPass render_pass, const Framebuffer& framebuffer,
                                          VkImageView view, bool is_depth) = 0;

  // Render target cache: its compute pipelines (dumps, host depth stores).
  // Binds `pipeline` at the compute bind point unless it is the one bound last in the open
  // submission.
  virtual void BindComputePipeline(VkPipeline pipeline) = 0;

  // Pipeline cache: the layouts of guest shader pipelines.
  // The layout of the four guest descriptor sets for these texture and sampler counts, made on
  // first use and kept for the processor's lifetime; null when it cannot be made (and by
  // default, for processors that draw no guest shaders).
  virtual const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(
      uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
      uint32_t sampler_count_vertex) {
    return nullptr;
  }

  // Render target cache: its graphics pipelines (ownership transfers) and their dynamic state.
  // Binds a pipeline the pipeline cache does not own unless it is the one bound last in the open
  // submission. The draw path's dynamic states the pipeline does not keep (depth bias, blend
  // constants, the six stencil states, each false flag) are recorded again by the next guest
  // draw, which also binds its pipeline and layout again.
  virtual void BindNonCacheGraphicsPipeline(VkPipeline pipeline, bool has_dynamic_depth_bias,
                                            bool has_dynamic_blend_constants,
                                            bool has_dynamic_stencil) = 0;
  // Record viewport 0 or scissor 0 only when it differs from the current one (floats compared
  // as floats, so a NaN always differs) or a submission opened since it was set.
  virtual void SetViewport(const VkViewport& viewport) = 0;
  virtual void SetScissor(const VkRect2D& scissor) = 0;

  // Resolves: the content probe's read-back of a probed surface.
  // Called by the render target cache for every non-empty resolve at scale 1 while
  // `gpu_content_probe` is on. Does nothing until the content probe reads surfaces back.
  virtual void ScheduleContentProbeReadback(const draw_util::ResolveInfo& resolve_info) {}

  // Scratch GPU buffer: one device-local buffer (transfer source and storage usage) that grows
  // to the largest size asked and is held by one user at a time, such as a texture load's
  // converted data on its way into an image.
  // Empty (by default, for processors without one) when no submission is open, `size` is 0, the
  // buffer is held already or a large enough one cannot be made. Otherwise the buffer, with a
  // barrier queued from its last use to `stage_mask` and `access_mask`; the holder records its
  // later uses in the handle, and releasing the handle makes its last use the buffer's.
  virtual ScratchGpuBufferHandle AcquireScratchGpuBuffer(uint64_t size,
                                                         VkPipelineStageFlags stage_mask,
                                                         VkAccessFlags access_mask);

 protected:
  friend class ScratchGpuBufferHandle;
  // The handle's release: the buffer's last use, in the current submission.
  virtual void ReleaseScratchGpuBuffer(VkBuffer buffer, VkPipelineStageFlags stage_mask,
                                       VkAccessFlags access_mask) {}
};

// The scratch buffer while held; moving hands the hold over, destruction releases it.
class ScratchGpuBufferHandle {
 public:
  ScratchGpuBufferHandle() = default;
  ScratchGpuBufferHandle(VulkanCommandProcessorServices& owner, VkBuffer buffer,
                         VkPipelineStageFlags stage_mask, VkAccessFlags access_mask)
      : owner_(&owner), buffer_(buffer), stage_mask_(stage_mask), access_mask_(access_mask) {}
  ScratchGpuBufferHandle(ScratchGpuBufferHandle&& other) noexcept { *this = std::move(other); }
  ScratchGpuBufferHandle& operator=(ScratchGpuBufferHandle&& other) noexcept {
    if (this != &other) {
      Release();
      owner_ = std::exchange(other.owner_, nullptr);
      buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
      stage_mask_ = other.stage_mask_;
      access_mask_ = other.access_mask_;
    }
    return *this;
  }
  ScratchGpuBufferHandle(const ScratchGpuBufferHandle&) = delete;
  ScratchGpuBufferHandle& operator=(const ScratchGpuBufferHandle&) = delete;
  ~ScratchGpuBufferHandle() { Release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  VkBuffer buffer() const { return buffer_; }
  VkPipelineStageFlags stage_mask() const { return stage_mask_; }
  VkAccessFlags access_mask() const { return access_mask_; }
  // The stages and access of the holder's latest use of the buffer.
  void SetUsage(VkPipelineStageFlags stage_mask, VkAccessFlags access_mask) {
    stage_mask_ = stage_mask;
    access_mask_ = access_mask;
  }
  void Release() {
    if (owner_) {
      std::exchange(owner_, nullptr)->ReleaseScratchGpuBuffer(buffer_, stage_mask_, access_mask_);
      buffer_ = VK_NULL_HANDLE;
    }
  }

 private:
  VulkanCommandProcessorServices* owner_ = nullptr;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkPipelineStageFlags stage_mask_ = 0;
  VkAccessFlags access_mask_ = 0;
};

inline ScratchGpuBufferHandle VulkanCommandProcessorServices::AcquireScratchGpuBuffer(
    uint64_t, VkPipelineStageFlags, VkAccessFlags) {
  return {};
}

}  // namespace qov::graphics::vulkan
