#pragma once

// The Vulkan back end of the command processor. On "GPU Commands" it owns the Vulkan caches
// (shared memory, the primitive processor, the render target, pipeline and texture caches),
// records their work and the guest's into a recorded command stream while a submission is open,
// and submits it at the submission's end, on the calling thread or through the asynchronous
// submission worker. Submissions are grouped into frames, one per guest swap, and at most three
// frames are in flight. The class implements the services the caches call.
//
// Draws and copies are still accepted without executing them, and a guest swap shows the front
// buffer read from guest physical memory on the CPU (fetch constant 0: k_8_8_8_8 or
// k_2_10_10_10, tiled or linear), drawn into the presenter's guest output image.
//
// The declaration is split by concern, each block under a comment line naming it, its bodies in
// the unit named there.

#include <vulkan/vulkan_core.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/cvar.h"
#include "graphics/command_processor.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/vulkan/content_probe.h"
#include "graphics/vulkan/gpu_timing.h"
#include "graphics/vulkan/gpu_written_readback.h"
#include "graphics/vulkan/recorded_command_buffer.h"
#include "graphics/vulkan/swap_resources.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_draw_bindings.h"
#include "graphics/vulkan/vulkan_draw_state.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_readback_buffer_cache.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_resolve_readback.h"
#include "ui/vulkan/linked_type_descriptor_set_allocator.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

// The back end's settings (category "GPU/Vulkan"), for the caches and paths that read them.
QOV_DECLARE_STRING(debug_periodic_cache_clear);
QOV_DECLARE_STRING(brenmoor_ui_c0_remap);
QOV_DECLARE_INT32(debug_periodic_cache_clear_frames);
QOV_DECLARE_BOOL(vulkan_readback_resolve);
QOV_DECLARE_BOOL(vulkan_readback_memexport);
QOV_DECLARE_BOOL(vulkan_async_skip_incomplete_frames);
QOV_DECLARE_BOOL(vulkan_submit_on_primary_buffer_end);
QOV_DECLARE_BOOL(vulkan_dynamic_rendering);

namespace qov::ui::vulkan {
class GuestOutputPictureWriter;
}

namespace qov::graphics::vulkan {

class VulkanPrimitiveProcessor;
class VulkanRenderTargetCache;
class VulkanSharedMemory;
class VulkanTextureCache;

class VulkanCommandProcessor final : public CommandProcessor,
                                     public VulkanCommandProcessorServices,
                                     public RecordedCommandOwner {
 public:
  // Set-up, tear-down and object creation (vulkan_command_processor.cc)

  // Guest physical memory, which guest shaders reach as 1, 2 or 4 storage buffer ranges.
  static constexpr VkDeviceSize kGuestPhysicalMemorySize = 0x20000000;
  static constexpr uint32_t kMaxSharedMemoryBindingCount = 4;
  // The constant buffers of guest draws: system, vertex float, pixel float, bool and loop, fetch.
  static constexpr uint32_t kConstantBufferBindingCount = 5;
  // Rounded up to the device's uniform buffer offset alignment.
  static constexpr VkDeviceSize kUniformUploadPageSize = 0x200000;

  // One range when the device's storage buffer range covers guest physical memory, two when it
  // covers half of it, else four.
  static constexpr uint32_t SharedMemoryBindingCount(uint32_t max_storage_buffer_range) {
    if (max_storage_buffer_range >= kGuestPhysicalMemorySize) {
      return 1;
    }
    return max_storage_buffer_range >= kGuestPhysicalMemorySize / 2 ? 2 : 4;
  }

  // The processor on the device of the graphics system's Vulkan provider. Creates no Vulkan
  // object beyond the three descriptor set allocators (which make their pools on first use).
  VulkanCommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  // The same on `device` (which outlives the processor), for a graphics system without a Vulkan
  // provider.
  VulkanCommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state,
                         const ui::vulkan::VulkanDevice& device);
  // Stops the submission worker first, then releases what is left.
  ~VulkanCommandProcessor() override;

  // On "GPU Commands", once: the masks, layouts, caches and sets in their fixed order. False
  // (logged) when a required step failed; what was made stays for TeardownContext.
  bool SetupContext() override;
  // On "GPU Commands": awaits the submissions, stops the worker and releases everything, in
  // reverse; safe after a partial set-up.
  void TeardownContext() override;

  // The presenter's RefreshGuestOutput with the front buffer's size and the video mode's display
  // size, inside a submission of its own so that frames advance; a format other than the two
  // logs once and shows nothing. While tracing, the front buffer is recorded as a memory read.
  void IssueSwap(uint32_t frontbuffer_ptr, uint32_t frontbuffer_width,
                 uint32_t frontbuffer_height) override;
  bool IssueDraw(xenos::PrimitiveType, uint32_t, IndexBufferInfo*, bool) override { return true; }
  // A guest resolve through the render target cache, then the read-back of the written range as
  // the frame's read-back mode says (vulkan_command_processor_copy.cc).
  bool IssueCopy() override;

  const ui::vulkan::VulkanDevice& GetVulkanDevice() const override { return device_; }
  RecordedCommandBuffer& recorded_command_buffer() override { return recorded_command_buffer_; }
  // RecordedCommandOwner: the device's table and the processor's GPU timing.
  const ui::vulkan::VulkanDevice::Functions& recorded_command_functions() const override {
    return device_.functions();
  }
  GpuTiming* gpu_timing() const override { return gpu_timing_.get(); }

  // The host GPU is lost or a submission failed for good: the graphics system's report, which
  // ends the process, unless a test replaced it. From any thread.
  void ReportHostGpuLoss();
  // Tests: `reporter` instead of the graphics system's report (empty restores it). Set before
  // the worker starts.
  void SetHostGpuLossReporterForTesting(std::function<void()> reporter) {
    host_gpu_loss_reporter_ = std::move(reporter);
  }

  // The masks and values set-up derived from the device.
  VkPipelineStageFlags guest_shader_pipeline_stages() const {
    return guest_shader_pipeline_stages_;
  }
  VkShaderStageFlags guest_shader_vertex_stages() const { return guest_shader_vertex_stages_; }
  uint32_t shared_memory_binding_count() const { return shared_memory_binding_count_; }
  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  // The caches (null before set-up and after tear-down).
  VulkanSharedMemory* shared_memory() const { return shared_memory_.get(); }
  VulkanPrimitiveProcessor* primitive_processor() const { return primitive_processor_.get(); }
  VulkanRenderTargetCache* render_target_cache() const { return render_target_cache_.get(); }
  VulkanPipelineCache* pipeline_cache() const { return pipeline_cache_.get(); }
  VulkanTextureCache* texture_cache() const { return texture_cache_.get(); }
  VkDescriptorSet shared_memory_and_edram_descriptor_set() const {
    return shared_memory_and_edram_descriptor_set_;
  }
  // Whether the submission worker is enabled (BRENMOOR_ASYNC_SUBMIT, read once per process).
  bool async_submit_enabled() const { return async_submit_enabled_; }

  // Submissions, frames and deferred destruction (vulkan_command_processor_submission.cc)

  // The base's word-budget submission of a ring batch or replay range.
  using CommandProcessor::BeginSubmission;
  bool BeginSubmission(bool is_guest_command) override;
  bool EndSubmission(bool is_swap) override;
  uint64_t GetCurrentSubmission() const override;
  uint64_t GetCompletedSubmission() const override { return completed_submission_; }
  uint64_t GetSubmissionsInFlight() const override { return submissions_in_flight_fences_.size(); }
  uint64_t GetCurrentFrame() const override { return current_frame_; }
  uint64_t GetCompletedFrame() const override { return completed_frame_; }
  // The current submission.
  uint64_t GetSubmissionNumber() const override { return GetCurrentSubmission(); }
  bool AwaitAllSubmissionsCompleted() override;
  void CheckSubmissionFenceAndDeviceLoss(uint64_t await_submission) override;
  // Ends the open submission after a primary ring batch when the setting asks for it and the
  // end is allowed.
  void AfterPrimaryBuffer() override;
  // True when no submission is open; false while the scratch buffer is held or pipelines are
  // still being created asynchronously.
  bool IsSubmissionEndAllowed() const;
  // The pipeline cache's shader.
  Shader* LoadGuestShader(uint32_t shader_type, uint32_t guest_address,
                          const uint32_t* host_address, uint32_t dword_count) override;

  void DestroyBufferAfterSubmission(VkBuffer buffer) override;
  void FreeMemoryAfterSubmission(VkDeviceMemory memory) override;
  void DestroyImageAfterSubmission(VkImage image) override;
  void DestroyImageViewAfterSubmission(VkImageView image_view) override;
  void DestroyFramebufferAfterSubmission(VkFramebuffer framebuffer) override;

  ScratchGpuBufferHandle AcquireScratchGpuBuffer(uint64_t size, VkPipelineStageFlags stage_mask,
                                                 VkAccessFlags access_mask) override;

  bool submission_open() const { return submission_open_; }
  bool frame_open() const { return frame_open_; }
  bool device_lost() const { return device_lost_; }
  bool submit_failed() const { return submit_failed_; }
  VkBuffer scratch_buffer() const { return scratch_buffer_; }
  uint64_t scratch_buffer_size() const { return scratch_buffer_size_; }

  // The asynchronous submission worker (vulkan_command_processor_worker.cc)

  // At the end of set-up: the worker thread with three recycled streams, when enabled.
  void StartSubmissionWorker();
  // Submits what is queued, joins the thread and releases the jobs and streams left.
  void StopSubmissionWorker();
  // Waits until the worker has submitted everything queued up to `submission` (UINT64_MAX:
  // everything). False after a failure.
  bool AwaitSubmittedByWorker(uint64_t submission);
  // Turns a worker failure into the sticky failure flags and the GPU-loss report, once.
  void ObserveSubmissionWorkerFailure();
  bool submission_worker_running() const { return submission_worker_thread_.joinable(); }

  // Barriers and render passes (vulkan_command_processor_barriers.cc)

  bool AddBufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size,
                        VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                        VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                        uint32_t src_queue_family = VK_QUEUE_FAMILY_IGNORED,
                        uint32_t dst_queue_family = VK_QUEUE_FAMILY_IGNORED,
                        bool skip_if_equal = true) override;
  bool AddImageBarrier(VkImage image, const VkImageSubresourceRange& range,
                       VkPipelineStageFlags src_stage_mask, VkPipelineStageFlags dst_stage_mask,
                       VkAccessFlags src_access_mask, VkAccessFlags dst_access_mask,
                       VkImageLayout old_layout, VkImageLayout new_layout,
                       uint32_t src_queue_family = VK_QUEUE_FAMILY_IGNORED,
                       uint32_t dst_queue_family = VK_QUEUE_FAMILY_IGNORED,
                       bool skip_if_equal = true) override;
  // Closes the current batch when it is not empty.
  void CloseBarrierBatch();
  bool FlushPendingBarriers() override { return FlushPendingBarriers(false); }
  // Records the pending barriers, one pipeline barrier per batch; with nothing pending, ends the
  // render pass only when `end_render_pass`. True when any were recorded.
  bool FlushPendingBarriers(bool end_render_pass);
  void EndRenderPass() override;
  // For guest draws: the render pass and framebuffer, or dynamic rendering with the render
  // target cache's attachments.
  void BeginGuestRenderPass(VkRenderPass render_pass, const Framebuffer& framebuffer);
  void BeginRenderTargetCachePass(VkRenderPass render_pass, const Framebuffer& framebuffer,
                                  VkImageView view, bool is_depth) override;
  // Dynamic rendering instead of render passes: the setting and the device's feature.
  bool UseDynamicRendering() const;
  bool render_pass_active() const { return render_pass_active_; }
  size_t pending_buffer_barrier_count() const { return pending_buffer_barriers_.size(); }
  size_t pending_image_barrier_count() const { return pending_image_barriers_.size(); }

  // Layouts, transient descriptor sets and dynamic state (vulkan_command_processor_layouts.cc)

  // A guest pipeline layout: the four sets (shared memory and EDRAM, constants, vertex
  // textures, pixel textures). Kept until tear-down; its address stays valid.
  class PipelineLayout final : public VulkanPipelineCache::PipelineLayoutProvider {
   public:
    PipelineLayout(VkPipelineLayout pipeline_layout, VkDescriptorSetLayout vertex_textures,
                   VkDescriptorSetLayout pixel_textures)
        : pipeline_layout_(pipeline_layout),
          vertex_textures_(vertex_textures),
          pixel_textures_(pixel_textures) {}
    VkPipelineLayout GetPipelineLayout() const override { return pipeline_layout_; }
    VkDescriptorSetLayout vertex_textures() const { return vertex_textures_; }
    VkDescriptorSetLayout pixel_textures() const { return pixel_textures_; }

   private:
    VkPipelineLayout pipeline_layout_;
    VkDescriptorSetLayout vertex_textures_;
    VkDescriptorSetLayout pixel_textures_;
  };

  const VulkanPipelineCache::PipelineLayoutProvider* GetPipelineLayout(
      uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
      uint32_t sampler_count_vertex) override;
  // The textures-then-samplers set layout of one stage; the empty layout for no bindings. Null
  // on failure.
  VkDescriptorSetLayout GetTextureSetLayout(bool is_vertex, uint32_t texture_count,
                                            uint32_t sampler_count);
  VkDescriptorSetLayout GetTransientDescriptorSetLayout(
      TransientDescriptorSetLayout layout) const override {
    return transient_descriptor_set_layouts_[size_t(layout)];
  }
  VkDescriptorSet AllocateTransientDescriptorSet(TransientDescriptorSetLayout layout) override;
  void BindNonCacheGraphicsPipeline(VkPipeline pipeline, bool has_dynamic_depth_bias,
                                    bool has_dynamic_blend_constants,
                                    bool has_dynamic_stencil) override;
  void BindComputePipeline(VkPipeline pipeline) override;
  // The draw path's pipeline: bound unless it is the guest pipeline bound last in the
  // submission (a non-cache bind in between makes it bind again). True when recorded.
  bool BindGuestGraphicsPipeline(VkPipeline pipeline);
  // The draw path's other dynamic state, each recorded only when it changed or a submission or
  // a non-cache pipeline bind since made it dirty. Depth bias with a clamp of 0; blend constants
  // compared bit for bit; the stencil compare masks, write masks and references of both faces,
  // one front-and-back command where the faces agree.
  struct StencilFaceValues {
    uint32_t front = 0;
    uint32_t back = 0;
  };
  void SetDepthBias(float constant_factor, float slope_factor);
  void SetBlendConstants(const float (&constants)[4]);
  void SetStencilState(const StencilFaceValues& compare_mask, const StencilFaceValues& write_mask,
                       const StencilFaceValues& reference);
  // The stencil states left dirty, with their current values, for draws without stencil: a new
  // submission's states are recorded all the same.
  void RecordPendingStencilState();
  // Transient sets handed out and not yet back in their free lists.
  size_t transient_descriptor_sets_in_use() const {
    return transient_descriptor_sets_in_use_.size();
  }
  void SetViewport(const VkViewport& viewport) override;
  void SetScissor(const VkRect2D& scissor) override;

  // Swap (vulkan_command_processor_swap.cc)

  // Set-up: the swap's gamma ramps, presentation sets, pipelines and the resolve read-back's
  // down-scaling pipeline, after the transient set layouts. False (logged) when a required one
  // failed; what was made stays for ShutdownSwapResources.
  bool SetupSwapResources();
  // Tear-down, with nothing in flight; safe after a partial set-up.
  void ShutdownSwapResources();
  // The FXAA source image at exactly this size (the replaced one destroyed after its last use).
  bool EnsureSwapFxaaSourceImage(uint32_t width, uint32_t height);
  // The presenter's refresher body: gamma (and FXAA) from `source` into the context's image,
  // then the frame's end.
  bool RefreshSwapOutput(ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
                         const SwapResources::SwapSource& source);
  // Null before set-up and after tear-down.
  SwapResources* swap_resources() const { return swap_resources_.get(); }

  // Register-write hooks and small overrides (vulkan_command_processor_registers.cc)

  void ClearCaches() override;
  void InvalidateGpuMemory() override;
  void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id,
                               bool blocking) override;
  void NotifyTraceMemoryWritten(uint32_t base_ptr, uint32_t length) override;
  void RestoreEdramSnapshot(const void* snapshot) override;
  void WriteRegister(uint32_t index, uint32_t value) override;
  void WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                uint32_t num_registers) override;
  void OnGammaTableWritten() override;
  void OnGammaPwlWritten() override;

  void QueueSparseBufferBinds(VkBuffer buffer, uint32_t bind_count, const VkSparseMemoryBind* binds,
                              VkPipelineStageFlags wait_stage_mask) override;
  void SetGpuTimingBucket(uint32_t bucket) override;
  // The scene-draw bucket of a render width.
  void SetGpuTimingBucketForSize(uint32_t width);

  // The 96 vertex-fetch validity bits clear, no resident range recorded.
  void ResetVertexFetchState();
  void InvalidateVertexFetchConstant(uint32_t index);
  // The bits from min(a, b) to min(max(a, b), 95).
  void InvalidateVertexFetchConstantRange(uint32_t a, uint32_t b);
  void ClearDescriptorReuseRings();
  // Every descriptor set handed out before is invalid afterwards.
  void ClearDescriptorCaches();
  // Destroys the scratch buffer and its memory at once and forgets its size and last use (the
  // GPU must be done with it).
  void ReleaseScratchGpuBuffer();

  // Tests: the state the register hooks clear. SetFrameOpenForTesting stands in for an open
  // frame on a processor whose submissions the test does not run.
  struct RegisterHookState {
    uint8_t constant_buffers_valid = 0;
    uint64_t float_constants_used_vertex[4] = {};
    uint64_t float_constants_used_pixel[4] = {};
    uint64_t vertex_fetch_valid[2] = {};
  };
  RegisterHookState GetRegisterHookStateForTesting() const;
  void SetRegisterHookStateForTesting(const RegisterHookState& state);
  void SetFrameOpenForTesting(bool open) { frame_open_ = open; }

 protected:
  // Submissions, frames and deferred destruction (vulkan_command_processor_submission.cc)

  // The handle's release: its stages and access become the buffer's last use, in the current
  // submission.
  void ReleaseScratchGpuBuffer(VkBuffer buffer, VkPipelineStageFlags stage_mask,
                               VkAccessFlags access_mask) override;

 private:
  // Set-up, tear-down and object creation (vulkan_command_processor.cc)

  // The device of the graphics system's provider; the constructor's other form passes its own.
  static const ui::vulkan::VulkanDevice& ProviderDevice(GraphicsSystem* graphics_system);

  // Tear-down's last step: everything of the submissions and frames released or reset.
  void ReleaseSubmissionObjects();

  // The caches, each constructed with its arguments (and the texture cache initialised too:
  // null when that failed). The caller initialises the others.
  std::unique_ptr<VulkanSharedMemory> CreateSharedMemory();
  std::unique_ptr<VulkanPrimitiveProcessor> CreatePrimitiveProcessor();
  std::unique_ptr<VulkanRenderTargetCache> CreateRenderTargetCache();
  std::unique_ptr<VulkanPipelineCache> CreatePipelineCache();
  std::unique_ptr<VulkanTextureCache> CreateTextureCache();

  const ui::vulkan::VulkanDevice& device_;
  std::function<void()> host_gpu_loss_reporter_;
  bool async_submit_enabled_ = true;

  RecordedCommandBuffer recorded_command_buffer_;
  std::unique_ptr<GpuTiming> gpu_timing_;
  ui::vulkan::LinkedTypeDescriptorSetAllocator uniform_buffer_descriptor_allocator_;
  ui::vulkan::LinkedTypeDescriptorSetAllocator storage_buffer_descriptor_allocator_;
  ui::vulkan::LinkedTypeDescriptorSetAllocator texture_descriptor_allocator_;

  VkPipelineStageFlags guest_shader_pipeline_stages_ = 0;
  VkShaderStageFlags guest_shader_vertex_stages_ = 0;
  uint32_t shared_memory_binding_count_ = 1;
  uint32_t draw_resolution_scale_x_ = 1;
  uint32_t draw_resolution_scale_y_ = 1;

  std::unique_ptr<ui::vulkan::VulkanUploadBufferPool> uniform_upload_pool_;
  VkDescriptorSetLayout descriptor_set_layout_empty_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout_constants_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout
      transient_descriptor_set_layouts_[size_t(TransientDescriptorSetLayout::kCount)] = {};
  VkDescriptorSetLayout descriptor_set_layout_shared_memory_and_edram_ = VK_NULL_HANDLE;
  VkDescriptorPool shared_memory_and_edram_descriptor_pool_ = VK_NULL_HANDLE;
  VkDescriptorSet shared_memory_and_edram_descriptor_set_ = VK_NULL_HANDLE;

  std::unique_ptr<VulkanSharedMemory> shared_memory_;
  std::unique_ptr<VulkanPrimitiveProcessor> primitive_processor_;
  std::unique_ptr<VulkanRenderTargetCache> render_target_cache_;
  std::unique_ptr<VulkanPipelineCache> pipeline_cache_;
  std::unique_ptr<VulkanTextureCache> texture_cache_;

  // The system constants as last uploaded for the guest's draws.
  QovSystemConstants system_constants_ = {};

  // The interim CPU swap: the front buffer read from guest memory into the presenter's guest
  // output.
  void RefreshGuestOutputOnCpu();
  std::unique_ptr<ui::vulkan::GuestOutputPictureWriter> picture_writer_;
  std::vector<uint32_t> front_buffer_pixels_;
  bool unsupported_format_logged_ = false;

  // Submissions, frames and deferred destruction (vulkan_command_processor_submission.cc)

  struct CommandBuffer {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
  };
  template <typename Handle>
  struct Deferred {
    uint64_t submission;
    Handle handle;
  };

  bool submission_open_ = false;
  bool frame_open_ = false;
  bool frame_used_placeholder_pipeline_ = false;
  // Sticky: once set, nothing more is opened or submitted.
  bool device_lost_ = false;
  bool submit_failed_ = false;
  bool clear_caches_pending_ = false;
  uint64_t completed_submission_ = 0;
  // One per submitted submission not known to be complete, oldest first.
  std::deque<VkFence> submissions_in_flight_fences_;
  uint64_t current_frame_ = 1;
  uint64_t completed_frame_ = 0;
  // Entry F % 3: the last submission of frame F.
  uint64_t closed_frame_submissions_[3] = {};
  uint32_t periodic_clear_frames_ = 0;
  uint64_t periodic_clear_count_ = 0;

  std::vector<VkFence> fences_free_;
  std::vector<VkSemaphore> semaphores_free_;
  std::vector<CommandBuffer> command_buffers_writable_;
  std::deque<std::pair<uint64_t, VkSemaphore>> semaphores_in_flight_;
  std::deque<std::pair<uint64_t, CommandBuffer>> command_buffers_submitted_;
  std::vector<VkSemaphore> current_submission_wait_semaphores_;
  std::vector<VkPipelineStageFlags> current_submission_wait_stage_masks_;

  std::deque<Deferred<VkFramebuffer>> destroy_framebuffers_;
  std::deque<Deferred<VkImageView>> destroy_image_views_;
  std::deque<Deferred<VkBuffer>> destroy_buffers_;
  std::deque<Deferred<VkImage>> destroy_images_;
  std::deque<Deferred<VkDeviceMemory>> destroy_memory_;

  // Sparse binds waiting for the next queue submission.
  struct SparseBufferBind {
    VkBuffer buffer;
    size_t bind_offset;
    uint32_t bind_count;
  };
  std::vector<VkSparseMemoryBind> sparse_memory_binds_;
  std::vector<SparseBufferBind> sparse_buffer_binds_;
  VkPipelineStageFlags sparse_bind_wait_stage_mask_ = 0;

  // The scratch buffer: grows to the largest size asked, held by one user at a time.
  VkBuffer scratch_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory scratch_buffer_memory_ = VK_NULL_HANDLE;
  uint64_t scratch_buffer_size_ = 0;
  VkPipelineStageFlags scratch_buffer_last_stage_mask_ = 0;
  VkAccessFlags scratch_buffer_last_access_mask_ = 0;
  uint64_t scratch_buffer_last_submission_ = 0;
  bool scratch_buffer_acquired_ = false;

  // A free fence, a free semaphore when sparse binds are pending, and a writable command buffer;
  // false (logged) when one cannot be made.
  bool EnsureSubmissionObjects();
  // The sticky flags after a failed queue operation.
  void OnQueueFailure(VkResult result);
  // The pending sparse binds on the sparse-binding queue, signalling a semaphore that the
  // submission then waits for.
  bool SubmitSparseBinds();
  // Replays the recorded stream into `command_buffer` and submits it on this thread.
  bool SubmitOnThisThread(const CommandBuffer& command_buffer, VkFence fence);
  // The requested whole-cache clear, with no submission in flight.
  void ClearCachesWhileIdle();
  // The debugging clear of debug_periodic_cache_clear at a frame end.
  void PeriodicCacheClear();
  // The submission of the latest possible GPU use of an object released now: the open one, else
  // the last submitted one.
  uint64_t LastPossibleUseSubmission() const;
  // `handle` destroyed now when `submission` has completed, else queued until it has.
  template <typename Handle, typename Destroy>
  void DestroyAfter(std::deque<Deferred<Handle>>& queue, Destroy destroy, Handle handle,
                    uint64_t submission) {
    if (submission <= completed_submission_) {
      destroy(device_.device(), handle, nullptr);
    } else {
      queue.push_back({submission, handle});
    }
  }
  // The queue's entries up to the first whose submission has not completed yet.
  template <typename Handle, typename Destroy>
  void DestroyCompleted(std::deque<Deferred<Handle>>& queue, Destroy destroy) {
    while (!queue.empty() && queue.front().submission <= completed_submission_) {
      destroy(device_.device(), queue.front().handle, nullptr);
      queue.pop_front();
    }
  }

  // The fences of one blocking wait, kept to reuse the storage.
  std::vector<VkFence> fence_wait_list_;

  // The asynchronous submission worker (vulkan_command_processor_worker.cc)

  struct SubmissionJob {
    CommandBuffer command_buffer;
    VkFence fence = VK_NULL_HANDLE;
    uint64_t frame = 0;
    uint64_t submission = 0;
    std::vector<VkSemaphore> wait_semaphores;
    std::vector<VkPipelineStageFlags> wait_stage_masks;
    std::unique_ptr<RecordedCommandBuffer> commands;
  };
  void SubmissionWorkerMain();
  // Empties `commands` (keeping its storage) and returns it to the recycled list.
  void RecycleRecordedCommandBuffer(std::unique_ptr<RecordedCommandBuffer> commands);
  // EndSubmission's hand-over of the open submission as a job: the recorded words go with it
  // (exchanged, not copied). False, with the submission still open and its commands kept, when
  // the worker has failed or is stopping.
  bool HandOverToSubmissionWorker(const CommandBuffer& command_buffer, VkFence fence);

  std::thread submission_worker_thread_;
  // Guards the jobs, the recycled streams, the queued mark and the failure state; the queue
  // lock is never taken while it is held.
  std::mutex submission_worker_mutex_;
  std::condition_variable submission_worker_cv_;
  std::deque<SubmissionJob> submission_worker_jobs_;
  std::vector<std::unique_ptr<RecordedCommandBuffer>> submission_worker_recycled_;
  uint64_t submission_worker_queued_ = 0;
  std::atomic<uint64_t> submission_worker_submitted_{0};
  bool submission_worker_failed_ = false;
  bool submission_worker_stop_ = false;
  bool submission_worker_failure_observed_ = false;
  VkResult submission_worker_failure_result_ = VK_SUCCESS;

  // Barriers and render passes (vulkan_command_processor_barriers.cc)

  struct BarrierBatch {
    VkPipelineStageFlags src_stage_mask = 0;
    VkPipelineStageFlags dst_stage_mask = 0;
    size_t first_buffer_barrier = 0;
    size_t first_image_barrier = 0;
  };
  // Forgets the current render pass without recording anything (a new submission).
  void ResetRenderPassState();
  // Flushes the barriers, then keeps the current pass when it is the one asked for or ends it
  // and makes this one current: a render pass is begun at once, while for dynamic rendering
  // (`rendering_view`: the render target cache's one attachment, null for guest draws) true
  // leaves the begin-rendering record to the caller.
  bool SwitchRenderPass(VkRenderPass render_pass, const Framebuffer& framebuffer,
                        VkImageView rendering_view, bool rendering_is_depth);

  std::vector<VkBufferMemoryBarrier> pending_buffer_barriers_;
  std::vector<VkImageMemoryBarrier> pending_image_barriers_;
  std::vector<BarrierBatch> closed_barrier_batches_;
  BarrierBatch current_barrier_batch_;
  bool render_pass_active_ = false;
  // Null while dynamic rendering is used.
  VkRenderPass current_render_pass_ = VK_NULL_HANDLE;
  const Framebuffer* current_framebuffer_ = nullptr;
  // Dynamic rendering of the render target cache's passes: their one attachment.
  VkImageView current_rendering_view_ = VK_NULL_HANDLE;
  bool current_rendering_is_depth_ = false;

  // Layouts, transient descriptor sets and dynamic state (vulkan_command_processor_layouts.cc)

  // The bound pipelines forgotten and every dynamic state dirty (a new submission).
  void ResetBindingsAndDynamicState();
  // The transient sets handed out in frames up to `completed_frame` back to their free lists.
  void ReclaimTransientDescriptorSets(uint64_t completed_frame);
  // Tear-down: every pipeline layout and texture set layout made on demand.
  void DestroyPipelineLayouts();

  struct TransientDescriptorSet {
    uint64_t frame;
    TransientDescriptorSetLayout layout;
    VkDescriptorSet set;
  };
  // Dirty bits of the dynamic state, in the order the draw path records them.
  enum DynamicStateDirtyBit : uint32_t {
    kDynamicStateViewport = 1u << 0,
    kDynamicStateScissor = 1u << 1,
    kDynamicStateDepthBias = 1u << 2,
    kDynamicStateBlendConstants = 1u << 3,
    kDynamicStateStencilCompareMaskFront = 1u << 4,
    kDynamicStateStencilCompareMaskBack = 1u << 5,
    kDynamicStateStencilWriteMaskFront = 1u << 6,
    kDynamicStateStencilWriteMaskBack = 1u << 7,
    kDynamicStateStencilReferenceFront = 1u << 8,
    kDynamicStateStencilReferenceBack = 1u << 9,
    kDynamicStateStencilAll = ((1u << 6) - 1) << 4,
    kDynamicStateAll = (1u << 10) - 1,
  };
  // FNV-1a (64-bit) over a key's bytes in memory order.
  struct Fnv1aKeyHasher {
    template <typename Key>
    size_t operator()(Key key) const {
      const auto* bytes = reinterpret_cast<const uint8_t*>(&key);
      uint64_t hash = 0xCBF29CE484222325;
      for (size_t i = 0; i < sizeof(key); ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3;
      }
      return size_t(hash);
    }
  };

  std::unordered_map<uint32_t, VkDescriptorSetLayout, Fnv1aKeyHasher> texture_set_layouts_;
  std::unordered_map<uint64_t, PipelineLayout, Fnv1aKeyHasher> pipeline_layouts_;
  std::vector<VkDescriptorSet>
      transient_descriptor_sets_free_[size_t(TransientDescriptorSetLayout::kCount)];
  std::deque<TransientDescriptorSet> transient_descriptor_sets_in_use_;
  VkPipeline current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  VkPipeline current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  VkPipeline current_compute_pipeline_ = VK_NULL_HANDLE;
  const PipelineLayout* current_guest_graphics_pipeline_layout_ = nullptr;
  VkViewport dynamic_viewport_ = {};
  VkRect2D dynamic_scissor_ = {};
  uint32_t dynamic_state_dirty_ = kDynamicStateAll;
  float dynamic_depth_bias_constant_factor_ = 0.0f;
  float dynamic_depth_bias_slope_factor_ = 0.0f;
  float dynamic_blend_constants_[4] = {};
  StencilFaceValues dynamic_stencil_compare_mask_;
  StencilFaceValues dynamic_stencil_write_mask_;
  StencilFaceValues dynamic_stencil_reference_;

  // Register-write hooks and small overrides (vulkan_command_processor_registers.cc)

  // Bits of the constant buffers current on the GPU.
  static constexpr uint8_t kConstantBufferSystem = 1u << 0;
  static constexpr uint8_t kConstantBufferFloatVertex = 1u << 1;
  static constexpr uint8_t kConstantBufferFloatPixel = 1u << 2;
  static constexpr uint8_t kConstantBufferBoolLoop = 1u << 3;
  static constexpr uint8_t kConstantBufferFetch = 1u << 4;
  struct VertexFetchResidency {
    uint32_t base;
    uint32_t size;
  };

  uint8_t constant_buffers_valid_ = 0;
  // Bit c: the current shader reads float constant c.
  uint64_t float_constants_used_vertex_[4] = {};
  uint64_t float_constants_used_pixel_[4] = {};
  // Bit k: vertex fetch constant k unchanged since the draw path last read it.
  uint64_t vertex_fetch_valid_[2] = {};
  // All bytes 0xFF: no resident range recorded.
  std::array<VertexFetchResidency, 96> vertex_fetch_residency_;
  // All bits set: the swap uploads the table (or the PWL) again.
  uint32_t gamma_ramp_table_upload_needed_ = UINT32_MAX;
  uint32_t gamma_ramp_pwl_upload_needed_ = UINT32_MAX;
  uint64_t descriptor_generation_ = 0;

  // Swap (vulkan_command_processor_swap.cc)

  std::unique_ptr<SwapResources> swap_resources_;

  // The copy operation (vulkan_command_processor_copy.cc)

  // Makes the copy component over the render target cache, after the caches; false with its
  // message when it cannot be made.
  bool SetupCopy();
  // Releases the read-back buffers through deferred destruction, before the caches go.
  void ShutdownCopy();

  // The resolve the read-back component runs (the render target cache's).
  std::unique_ptr<VulkanResolveReadback::Resolver> copy_resolver_;
  std::unique_ptr<VulkanResolveReadback> resolve_readback_;

  // Per-draw dynamic state (vulkan_command_processor_dynamic_state.cc)

  // Records the draw's viewport and scissor through the SetViewport and SetScissor filters and,
  // off the interlock path, its depth bias, blend constants and stencil values into the recorded
  // command stream, each only where it changed or a new submission left it dirty.
  void RecordDynamicState(const draw_util::HostViewport& viewport, bool primitive_polygonal,
                          uint32_t normalized_depth_control, bool remapped);

  // System constants (vulkan_command_processor_system_constants.cc)

  // Fills system_constants_ for the draw and clears valid bit 0 of the constant buffers when
  // any member changed.
  void FillSystemConstants(bool primitive_polygonal, const PrimitiveProcessingResult& primitive,
                           bool vertex_index_load, uint32_t compute_memexport_vertex_count,
                           const draw_util::HostViewport& viewport, uint32_t used_texture_mask,
                           uint32_t normalized_depth_control, uint32_t normalized_color_mask);

  // UI c0 remap (vulkan_command_processor_ui_remap.cc)

  // The remap decision of a draw (none unless the vertex shader reads c0), and the draw log's
  // line when BRENMOOR_UI_C0_LOG is set.
  UiC0RemapDecision DecideUiC0RemapForDraw(uint64_t vertex_shader_hash, bool reads_c0);

  UiC0LogCombinations ui_c0_log_combinations_;

  // Guest occlusion queries (vulkan_command_processor_occlusion.cc)

  // The sample-count event: with host queries usable, a begin opens a host occlusion query and an
  // end reads its count back into the guest's record; anything else turns host queries off for
  // the run and is answered with the fake count. With host queries off, the base's handler.
  bool ExecutePacketType3_EVENT_WRITE_ZPD(RingBuffer* reader, uint32_t packet,
                                          uint32_t count) override;
  // Set-up: the query pool and its mapped read-back buffer. False (logged as a warning) when any
  // of them could not be made, which leaves host queries off and never fails the set-up.
  bool InitializeOcclusionQueryResources();
  // Tear-down: drops an open query, then releases the pool and the buffer.
  void ShutdownOcclusionQueryResources();
  // False when the caller has to write the fake count.
  bool BeginGuestOcclusionQuery(uint32_t guest_address);
  bool EndGuestOcclusionQuery(uint32_t guest_address);
  // The record at `guest_address` from a host count: scaled to guest samples, saturated to 32
  // bits; nothing is written outside the physical view.
  void WriteOcclusionQueryResult(uint32_t guest_address, uint64_t host_count);
  // The fake count (query_occlusion_fake_sample_count) into the record when the guest marked it
  // ended, the record zeroed otherwise; a negative setting leaves it untouched. Returns the count.
  int32_t WriteFakeOcclusionSampleCount(uint32_t guest_address);
  // Ends an open query without reading it and turns host queries off for the run.
  void DropGuestOcclusionQuery();
  // At a submission's end, before its render pass ends: an open query ends with the command
  // buffer it began in, unread, and is no longer open (its guest end then gets the fake count).
  void EndOcclusionQueryForSubmissionEnd();

  friend class OcclusionQueryTestAccess;

  VkQueryPool occlusion_query_pool_ = VK_NULL_HANDLE;
  VkBuffer occlusion_query_readback_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory occlusion_query_readback_memory_ = VK_NULL_HANDLE;
  // All bits set when there is no memory.
  uint32_t occlusion_query_readback_memory_type_ = UINT32_MAX;
  VkDeviceSize occlusion_query_readback_memory_size_ = 0;
  const uint8_t* occlusion_query_readback_mapping_ = nullptr;
  bool occlusion_queries_usable_ = false;
  uint32_t occlusion_query_next_index_ = 0;
  bool occlusion_query_active_ = false;
  uint32_t occlusion_query_active_address_ = 0;
  uint32_t occlusion_query_active_index_ = UINT32_MAX;

  // Bindings and constant buffers (vulkan_command_processor_bindings.cc)

 public:
  // Uploads the stale constant buffers, writes the constants set and the texture sets the draw
  // needs (reusing an identical texture set written earlier in the submission), and binds every
  // needed set not bound yet, one bind per contiguous run. With `remapped`, c0.x and c0.y of the
  // vertex float constants are replaced. False when an upload or a set allocation failed.
  // Needs an open submission and the draw's pipeline layout bound (BindGuestGraphicsPipeline
  // through the draw path's layout).
  bool UpdateBindings(const VulkanShader* vertex_shader, const VulkanShader* pixel_shader,
                      bool remapped, uint32_t c0_x_replacement, uint32_t c0_y_replacement);
  // The draw's pipeline layout for UpdateBindings; a different one marks every set unbound.
  void SetCurrentGuestPipelineLayout(const PipelineLayout* layout);
  // The draw's samplers in the order of the shaders' sampler bindings, filled by the draw path
  // before UpdateBindings.
  std::vector<VkSampler>& current_samplers_vertex() { return current_samplers_vertex_; }
  std::vector<VkSampler>& current_samplers_pixel() { return current_samplers_pixel_; }

  // Tests: how often the bindings wrote descriptor sets and uploaded constant buffers.
  struct BindingCounts {
    uint64_t descriptor_set_updates = 0;
    uint64_t texture_sets_written = 0;
    uint64_t texture_sets_reused = 0;
    uint64_t constant_buffer_uploads = 0;
  };
  const BindingCounts& binding_counts_for_testing() const { return binding_counts_; }
  uint8_t constant_buffers_valid_for_testing() const { return constant_buffers_valid_; }
  VkDescriptorSet current_descriptor_set_for_testing(uint32_t set) const {
    return current_descriptor_sets_[set];
  }

 private:
  static constexpr uint32_t kSetSharedMemoryAndEdram = 0;
  static constexpr uint32_t kSetConstants = 1;
  static constexpr uint32_t kSetTexturesVertex = 2;
  static constexpr uint32_t kSetTexturesPixel = 3;
  static constexpr uint32_t kSetCount = 4;

  struct FrameDescriptorSet {
    uint64_t frame;
    uint32_t key;
    VkDescriptorSet set;
  };

  // At the first call in a new frame, submission or descriptor generation: the per-frame and
  // per-submission resets, and the sets of completed frames back in their free lists.
  void BeginBindingsForDraw();
  // The image infos of one stage appended to image_infos_: its textures, then its samplers.
  void AppendStageImageInfos(const VulkanShader& shader, const std::vector<VkSampler>& samplers);
  // Installs the ring's set for the stage when one matches. `hash_out` gets the infos' hash.
  bool ReuseTextureSet(bool is_vertex, VkDescriptorSetLayout layout,
                       std::span<const VkDescriptorImageInfo> infos, uint64_t& hash_out);
  // A set for the stage's key from its free list or the allocator, with up to two writes
  // (textures, samplers) appended to `writes`. Null when the allocation failed.
  VkDescriptorSet WriteTextureSet(bool is_vertex, uint32_t texture_count, uint32_t sampler_count,
                                  VkDescriptorSetLayout layout, const VkDescriptorImageInfo* infos,
                                  std::vector<VkWriteDescriptorSet>& writes);
  // Single-frame traces: the remap counters zeroed as one starts, logged once as it ends.
  void TrackUiC0RemapTrace();

  std::vector<VkSampler> current_samplers_vertex_;
  std::vector<VkSampler> current_samplers_pixel_;
  VkDescriptorBufferInfo constant_buffer_infos_[kConstantBufferBindingCount] = {};
  VkDescriptorSet current_descriptor_sets_[kSetCount] = {};
  uint8_t descriptor_sets_up_to_date_ = 0;
  uint8_t descriptor_sets_bound_ = 0;
  bool ui_c0_remap_applied_ = false;
  uint32_t float_constant_count_vertex_ = 0;
  uint32_t float_constant_count_pixel_ = 0;
  // The frame, submission and generation the state above was last used in.
  uint64_t bindings_frame_ = 0;
  uint64_t bindings_submission_ = 0;
  uint64_t bindings_generation_ = 0;
  std::vector<VkDescriptorImageInfo> image_infos_;
  std::vector<VkWriteDescriptorSet> descriptor_writes_;
  std::vector<VkDescriptorSet> constants_sets_free_;
  std::deque<std::pair<uint64_t, VkDescriptorSet>> constants_sets_in_use_;
  std::unordered_map<uint32_t, std::vector<VkDescriptorSet>> texture_sets_free_;
  std::deque<FrameDescriptorSet> texture_sets_in_use_;
  DescriptorReuseRing descriptor_reuse_rings_[2];
  // Single-frame traces of the UI c0 remap: remapped draws per configured shader hash.
  bool ui_c0_remap_trace_active_ = false;
  std::array<uint64_t, UiC0RemapConfig::kMaxShaderHashes> ui_c0_remap_trace_counts_ = {};
  BindingCounts binding_counts_;

  // Memory-export read-back (vulkan_command_processor_memexport.cc)

 public:
  // The draw's memory-export destinations copied from the shared memory buffer back into guest
  // memory, after the draw was recorded: the fast double-buffered way with readback_memexport_fast
  // (the previous execution's data, without waiting, where the GPU already completed it), else
  // the full one, which submits and waits. Every range is first masked into guest physical memory
  // and cut where it ends, alike for both sides of the copies; an empty list reads nothing back.
  // Always true: a failed read-back only leaves guest memory without the exported data.
  bool IssueDraw_MemexportReadback(std::span<const draw_util::MemExportRange> ranges);
  // Both ways on ranges already clipped, `total` their summed length.
  bool IssueDraw_MemexportReadbackFastPath(std::span<const ClippedMemExportRange> ranges,
                                           uint64_t total);
  bool IssueDraw_MemexportReadbackFullPath(std::span<const ClippedMemExportRange> ranges,
                                           uint64_t total);
  const ReadbackBufferCache& memexport_readback_cache() const { return memexport_readback_cache_; }

 private:
  // The copies of the ranges from the shared memory buffer into `buffer`, back to back, then the
  // barrier that makes them visible to the host.
  void RecordMemexportReadbackCopies(std::span<const ClippedMemExportRange> ranges, uint64_t total,
                                     VkBuffer buffer);
  // The ranges from `source` (packed back to back) into guest memory.
  void CopyMemexportReadbackToGuest(std::span<const ClippedMemExportRange> ranges,
                                    const uint8_t* source);
  // Tear-down: every cached read-back buffer released.
  void ShutdownMemexportReadback();

  ReadbackBufferCache memexport_readback_cache_{*this};
  // The frame whose start evicted the cache last.
  uint64_t memexport_readback_evicted_frame_ = 0;
  std::vector<ClippedMemExportRange> memexport_readback_ranges_;
  bool memexport_readback_too_large_logged_ = false;

  // Read-back of GPU-written ranges and trace-start downloads
  // (vulkan_command_processor_readback.cc)

  // The GPU-written runs of [physical_address, physical_address + size) copied into guest memory
  // through one packed read-back buffer, in one submission and one wait; at a draw resolution
  // scale above 1, runs over scaled resolve output go through ReadbackScaledGpuWrittenRanges.
  // True when nothing needed reading or everything was read back.
  bool ReadbackGpuWrittenRange(uint32_t physical_address, uint32_t size) override;
  // The planned segments: scaled ones shrunk to guest size by the resolve-downscale shader into
  // the downscale buffer and copied from there, unscaled ones copied from the shared memory.
  bool ReadbackScaledGpuWrittenRanges(
      const std::vector<SharedMemory::Range>& runs,
      const std::vector<TextureCache::ScaledResolveRange>& scaled_ranges,
      const std::vector<SharedMemory::Range>& unscaled_ranges);
  // The downscale buffer holding at least `size` bytes; an old one is replaced only once the GPU
  // is idle. False (logged) when it cannot be made.
  bool EnsureReadbackDownscaleBuffer(uint64_t size);
  // A trace's start: the base's records, then the EDRAM and the GPU-written shared memory
  // downloaded into the trace in one submission and one wait, then every cache emptied so the
  // traced frames fetch (and record) everything again. A failed start or wait leaves the trace
  // without the downloads and the caches as they were.
  void InitializeTrace() override;
  // Tear-down: the downscale buffer (nothing may be in flight).
  void ShutdownGpuWrittenReadback();

  VkBuffer readback_downscale_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory readback_downscale_memory_ = VK_NULL_HANDLE;
  uint64_t readback_downscale_size_ = 0;
  // Kept between calls so that a read-back allocates nothing for its run lists.
  std::vector<SharedMemory::Range> readback_runs_;
  std::vector<TextureCache::ScaledResolveRange> readback_scaled_ranges_;
  std::vector<SharedMemory::Range> readback_unscaled_ranges_;
  GpuWrittenReadbackPlan readback_plan_;

  // Content probe (vulkan_command_processor_content_probe.cc)

  // After a resolve at 1x while `gpu_content_probe` is on: a resolve that writes a probed surface
  // at its base with its expected size is counted and, once a second, its bytes are copied into
  // the probe's host-readable buffer for the evaluation to read.
  void ScheduleContentProbeReadback(const draw_util::ResolveInfo& resolve_info) override;
  // At a swap, with the host time in nanoseconds: the first call logs the start; each call at
  // least a second after the last report reads the copies whose submissions completed (without
  // waiting), logs the "CONTENT_PROBE" line with the per-second counters and resets them.
  void EvaluateContentProbe(uint64_t now_ns);
  // Tear-down: the probes' buffers (nothing may be in flight).
  void ShutdownContentProbe();

 public:
  // Tests: the capture and the evaluation with a host time of the test's choosing.
  void ScheduleContentProbeReadbackForTesting(const draw_util::ResolveInfo& resolve_info) {
    ScheduleContentProbeReadback(resolve_info);
  }
  void EvaluateContentProbeForTesting(uint64_t now_ns) { EvaluateContentProbe(now_ns); }

 private:
  struct ContentProbeSlot {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint32_t memory_type = 0;
    VkDeviceSize memory_size = 0;
    void* mapping = nullptr;
    uint64_t capacity = 0;
    // The submission of its last copy, and the copy's length.
    uint64_t submission = 0;
    uint32_t copied_length = 0;
    ContentProbeRecord record;
  };
  struct ContentProbeState {
    ContentProbeSlot slots[2];
    // The slot that receives captures; the evaluation reads the other.
    uint32_t current_slot = 0;
    bool armed = true;
    // Qualifying resolves since the last report.
    uint32_t resolve_count = 0;
    uint64_t first_resolve_frame = 0;
    uint64_t last_resolve_frame = 0;
  };
  ContentProbeState content_probes_[kContentProbeCount];
  bool content_probe_started_ = false;
  uint64_t content_probe_last_report_ns_ = 0;
};

}  // namespace qov::graphics::vulkan
