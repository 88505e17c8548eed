#pragma once

// What the swap needs on the device beside the caches: the gamma ramp copies and their texel
// views, the presentation descriptor sets, the FXAA sampler, the gamma and FXAA pipelines (with
// red/blue forms where image views cannot swizzle), the FXAA source image, the presentation
// framebuffers, and the resolve read-back's down-scaling pipeline. The command processor owns one,
// creates it in its set-up and destroys it in its tear-down; the refresher records a swap into the
// services' stream. Everything runs on "GPU Commands".
//
// The gamma ramps live in mapped memory as three 2560-byte copies (the 256-entry table as 1024
// bytes of A2B10G10R10 texels, then the piecewise-linear ramp as 1536 bytes of R16G16 texels).
// Direct layout: the copies are the ramp buffer itself, device-local and host-visible, one view
// pair each. Staged layout: the copies are an upload buffer, copied into a single device-local
// ramp with one view pair. A copy is never rewritten while a submission that reads it (or copies
// from it) is still in flight.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "graphics/command_processor.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_presenter.h"

namespace qov::graphics::vulkan {

enum class SwapGlslShader : uint32_t;

// One axis of the picture a swap presents: from the source's scaled size, its unscaled size and
// the front buffer's size in the swap packet (0: the unscaled size). The packet's share of the
// unscaled source, scaled like the source and rounded, within 1 and the scaled size; the scaled
// size when the packet gives none, the smaller of the two when the unscaled size is unknown.
uint32_t SwapOutputSize(uint32_t scaled, uint32_t unscaled, uint32_t frontbuffer);

class SwapResources {
 public:
  static constexpr uint32_t kRampCopyCount = 3;
  static constexpr VkDeviceSize kRampTableSize = 1024;
  static constexpr VkDeviceSize kRampPwlSize = 1536;
  static constexpr VkDeviceSize kRampCopySize = kRampTableSize + kRampPwlSize;
  // Sets: 2 per ramp view pair (table, PWL) in entries 0 to 5, then per frame slot the source,
  // FXAA source, destination and FXAA destination sets.
  static constexpr uint32_t kSetSourceBase = 6;
  static constexpr uint32_t kSetFxaaSourceBase = 9;
  static constexpr uint32_t kSetDestinationBase = 12;
  static constexpr uint32_t kSetFxaaDestinationBase = 15;
  static constexpr uint32_t kSetCount = 18;
  static constexpr uint32_t kFramebufferCount = 3;

  // The ramp needs uploading (the guest wrote it since).
  static constexpr uint32_t kRampDirty = UINT32_MAX;

  // The upload markers (the copy that holds each ramp, or kRampDirty) in the object itself...
  explicit SwapResources(const ui::vulkan::VulkanDevice& device)
      : SwapResources(device, own_markers_[0], own_markers_[1]) {}
  // ...or in the owner, whose gamma ramp hooks set them to kRampDirty.
  SwapResources(const ui::vulkan::VulkanDevice& device, uint32_t& table_marker,
                uint32_t& pwl_marker)
      : device_(device), table_marker_(table_marker), pwl_marker_(pwl_marker) {}
  SwapResources(const SwapResources&) = delete;
  SwapResources& operator=(const SwapResources&) = delete;
  ~SwapResources() { Shutdown(); }

  // Tests: the direct layout is not considered (as on a device without memory that is both
  // device-local and host-visible); everything still allocates from the device's types.
  void set_direct_layout_hidden_for_testing(bool hidden) { direct_layout_hidden_ = hidden; }

  // Makes everything in its fixed order. `storage_buffer_pair_layout` is the compute set layout
  // of two storage buffers (the resolve-downscale pipeline's set 0). False (logged) when a
  // required object could not be made; what was made stays for Shutdown. Optional pipelines that
  // fail are logged as warnings and stay null.
  bool Initialize(VkDescriptorSetLayout storage_buffer_pair_layout);
  // Releases everything at once (the GPU must be done with it), in reverse; safe after a partial
  // Initialize and twice.
  void Shutdown();

  // The guest wrote a ramp: the next swap that uses it uploads it.
  void MarkTableDirty() { table_marker_ = kRampDirty; }
  void MarkPwlDirty() { pwl_marker_ = kRampDirty; }

  // The FXAA source image at exactly `width` x `height`: kept when it has that size, else
  // replaced (the old one destroyed after the submission that used it last). False for a zero
  // size (the existing image untouched) and when creating failed (logged).
  bool EnsureFxaaSourceImage(VulkanCommandProcessorServices& services, uint32_t width,
                             uint32_t height);

  // What the swap hands the refresher.
  struct SwapSource {
    uint32_t width = 0;
    uint32_t height = 0;
    xenos::TextureFormat format = xenos::TextureFormat::k_8_8_8_8;
    // In VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL.
    VkImageView view = VK_NULL_HANDLE;
    CommandProcessor::SwapPostEffect post_effect = CommandProcessor::SwapPostEffect::kNone;
    // The source's red and blue must be exchanged on presentation.
    bool swap_red_blue = false;
    // The guest's ramps: 256 table entries, 128 x 3 PWL entries (base in the low 16 bits).
    const uint32_t* gamma_table = nullptr;
    const uint32_t* gamma_pwl = nullptr;
  };
  // The refresher: opens a frame's submission, records the gamma pass (and FXAA) from the source
  // into the context's image, ending in shader-read layout, and ends the submission as the
  // frame's last. False when no submission could be opened or the framebuffer could not be made.
  bool Refresh(VulkanCommandProcessorServices& services,
               ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
               const SwapSource& source);
  // A cache clear: the presentation framebuffers go (after their last submission).
  void DestroyFramebuffers(VulkanCommandProcessorServices& services);

  // For the processor and tests.
  bool direct_layout() const { return ramp_upload_buffer_ == VK_NULL_HANDLE; }
  uint32_t ramp_view_pair_count() const { return direct_layout() ? kRampCopyCount : 1; }
  VkBuffer ramp_buffer() const { return ramp_buffer_; }
  VkBuffer ramp_upload_buffer() const { return ramp_upload_buffer_; }
  VkDeviceSize ramp_mapped_allocation_size() const { return ramp_mapped_size_; }
  uint32_t ramp_mapped_memory_type() const { return ramp_mapped_memory_type_; }
  const uint8_t* ramp_mapped() const { return ramp_mapped_; }
  uint32_t table_marker() const { return table_marker_; }
  uint32_t pwl_marker() const { return pwl_marker_; }
  VkBufferView ramp_table_view(uint32_t pair) const { return ramp_table_views_[pair]; }
  VkBufferView ramp_pwl_view(uint32_t pair) const { return ramp_pwl_views_[pair]; }
  VkDescriptorSet set(uint32_t index) const { return sets_[index]; }
  VkDescriptorPool descriptor_pool() const { return descriptor_pool_; }
  VkSampler fxaa_sampler() const { return fxaa_sampler_; }
  VkPipelineLayout gamma_layout() const { return gamma_layout_; }
  VkPipelineLayout gamma_compute_layout() const { return gamma_compute_layout_; }
  VkPipelineLayout fxaa_layout() const { return fxaa_layout_; }
  VkRenderPass gamma_render_pass() const { return gamma_render_pass_; }
  VkPipeline gamma_pipeline(bool pwl, bool red_blue) const {
    return gamma_pipelines_[red_blue][pwl];
  }
  VkPipeline gamma_compute_pipeline(bool pwl, bool luma, bool red_blue) const {
    return gamma_compute_pipelines_[red_blue][luma][pwl];
  }
  VkPipeline fxaa_pipeline(bool extreme) const { return fxaa_pipelines_[extreme]; }
  VkPipelineLayout resolve_downscale_layout() const { return resolve_downscale_layout_; }
  VkPipeline resolve_downscale_pipeline() const { return resolve_downscale_pipeline_; }
  VkImage fxaa_source_image() const { return fxaa_image_; }
  uint32_t fxaa_source_width() const { return fxaa_width_; }
  uint32_t fxaa_source_height() const { return fxaa_height_; }
  struct Framebuffer {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    uint64_t version = 0;
    uint64_t last_submission = 0;
  };
  const Framebuffer& framebuffer(uint32_t index) const { return framebuffers_[index]; }
  // The submission that reads (or copies from) the mapped copy's table or PWL part last.
  uint64_t ramp_copy_last_use(uint32_t copy, bool pwl) const {
    return ramp_copy_last_use_[copy][pwl];
  }

  // Tests: forget a pipeline (destroying it), as when its creation failed.
  void DestroyPipelineForTesting(VkPipeline& pipeline);
  VkPipeline& gamma_compute_pipeline_slot(bool pwl, bool luma, bool red_blue) {
    return gamma_compute_pipelines_[red_blue][luma][pwl];
  }
  VkPipeline& fxaa_pipeline_slot(bool extreme) { return fxaa_pipelines_[extreme]; }

 private:
  bool CreateDirectRampBuffer();
  bool CreateStagedRampBuffers();
  // A graphics gamma pipeline with `fragment`; null on failure (nothing logged).
  VkPipeline CreateGammaGraphicsPipeline(VkShaderModule vertex, VkShaderModule fragment) const;
  // A red/blue form compiled from GLSL (logged on failure; null then).
  VkPipeline CreateRedBlueGraphicsPipeline(SwapGlslShader shader, VkShaderModule vertex) const;
  VkPipeline CreateGlslComputePipeline(SwapGlslShader shader, VkPipelineLayout layout) const;
  // Writes the ramp into a mapped copy no uncompleted submission reads and records what makes it
  // visible; returns the set index of the ramp to bind.
  uint32_t UploadRamp(VulkanCommandProcessorServices& services, bool pwl, uint32_t frame_slot,
                      const SwapSource& source);
  void RecordBindDescriptorSets(VulkanCommandProcessorServices& services,
                                VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                                std::initializer_list<VkDescriptorSet> sets);
  void RecordPushConstants(VulkanCommandProcessorServices& services, VkPipelineLayout layout,
                           const void* data, uint32_t size);
  void RecordDispatch(VulkanCommandProcessorServices& services, uint32_t width, uint32_t height);
  void WriteImageSet(VkDescriptorSet set, VkDescriptorType type, VkImageView view,
                     VkImageLayout layout, VkSampler sampler = VK_NULL_HANDLE) const;
  bool RecordCompute(VulkanCommandProcessorServices& services,
                     ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
                     const SwapSource& source, uint32_t frame_slot, uint32_t ramp_set, bool pwl,
                     bool red_blue, bool fxaa);
  bool RecordGraphics(VulkanCommandProcessorServices& services,
                      ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext& context,
                      const SwapSource& source, uint32_t frame_slot, uint32_t ramp_set, bool pwl,
                      bool red_blue);
  void DestroyFxaaSourceImage();

  const ui::vulkan::VulkanDevice& device_;
  bool direct_layout_hidden_ = false;

  uint32_t own_markers_[2] = {kRampDirty, kRampDirty};
  uint32_t& table_marker_;
  uint32_t& pwl_marker_;
  std::array<std::array<uint64_t, 2>, kRampCopyCount> ramp_copy_last_use_ = {};

  VkBuffer ramp_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory ramp_memory_ = VK_NULL_HANDLE;
  VkBuffer ramp_upload_buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory ramp_upload_memory_ = VK_NULL_HANDLE;
  uint8_t* ramp_mapped_ = nullptr;
  VkDeviceSize ramp_mapped_size_ = 0;
  uint32_t ramp_mapped_memory_type_ = 0;
  std::array<VkBufferView, kRampCopyCount> ramp_table_views_ = {};
  std::array<VkBufferView, kRampCopyCount> ramp_pwl_views_ = {};

  VkDescriptorSetLayout set_layout_sampled_image_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_uniform_texel_buffer_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_combined_image_sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_storage_image_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, kSetCount> sets_ = {};

  VkSampler fxaa_sampler_ = VK_NULL_HANDLE;
  VkPipelineLayout gamma_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout gamma_compute_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout fxaa_layout_ = VK_NULL_HANDLE;
  VkRenderPass gamma_render_pass_ = VK_NULL_HANDLE;
  // [red/blue][PWL].
  VkPipeline gamma_pipelines_[2][2] = {};
  // [red/blue][luma][PWL].
  VkPipeline gamma_compute_pipelines_[2][2][2] = {};
  // [extreme].
  VkPipeline fxaa_pipelines_[2] = {};
  VkPipelineLayout resolve_downscale_layout_ = VK_NULL_HANDLE;
  VkPipeline resolve_downscale_pipeline_ = VK_NULL_HANDLE;

  VkImage fxaa_image_ = VK_NULL_HANDLE;
  VkDeviceMemory fxaa_memory_ = VK_NULL_HANDLE;
  VkImageView fxaa_view_ = VK_NULL_HANDLE;
  uint32_t fxaa_width_ = 0;
  uint32_t fxaa_height_ = 0;
  uint64_t fxaa_last_submission_ = 0;
  VkPipelineStageFlags fxaa_last_stage_ = 0;
  VkAccessFlags fxaa_last_access_ = 0;
  VkImageLayout fxaa_layout_state_ = VK_IMAGE_LAYOUT_UNDEFINED;

  std::array<Framebuffer, kFramebufferCount> framebuffers_ = {};
};

}  // namespace qov::graphics::vulkan
