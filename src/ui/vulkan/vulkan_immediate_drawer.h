#pragma once

// The immediate drawer on Vulkan. It draws inside the presenter's UI render pass, through the
// VulkanUIDrawContext of the paint: vertices and indices go into 2 MiB pages of an upload pool,
// textures are R8G8B8A8 images sampled through the UI samplers, each with a combined image
// sampler descriptor from pages of 64 sets. Texture pixels are uploaded through the presenter's
// UI setup command buffer, which runs before the paint in the same submission, at the first draw
// that needs them (or at End). Every GPU resource is released only once the presenter's UI
// submission that last used it has completed; nothing waits for the GPU except a change of the
// render target's format (the pipelines are replaced), a change of presenter and destruction.
//
// UI thread only, no locks. Textures must not outlive the drawer's device; when the drawer goes
// first, its textures are let go of and their later destruction does nothing.

#include <vulkan/vulkan_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ui/immediate_drawer.h"
#include "ui/vulkan/ui_samplers.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qov::ui::vulkan {

class VulkanPresenter;

class VulkanImmediateDrawer final : public ImmediateDrawer {
 public:
  static constexpr uint32_t kDescriptorsPerPage = 64;

  // Null when the drawer could not be initialised (logged). `device` and `ui_samplers` must
  // outlive it.
  static std::unique_ptr<VulkanImmediateDrawer> Create(const VulkanDevice& device,
                                                       const UISamplers& ui_samplers);
  // Waits for the presenter's UI submissions (when a presenter is set) and releases everything.
  ~VulkanImmediateDrawer() override;

  std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                  ImmediateTextureFilter filter, bool repeat,
                                                  const uint8_t* data) override;
  // Draws are skipped until End when the context is not a Vulkan presenter's or the pipelines
  // for its render pass could not be made.
  void Begin(UIDrawContext& context, float coordinate_width, float coordinate_height) override;
  // A batch whose vertices or indices get no upload space is dropped with its draws (logged).
  void BeginDrawBatch(const UIDrawBatch& batch) override;
  // Skipped outside a batch, for an unknown primitive and for an empty scissor.
  void Draw(const UIDrawCommand& draw) override;
  void EndDrawBatch() override;
  void End() override;

  // Observers for diagnostics and the tests.
  size_t live_texture_count() const { return textures_.size(); }
  size_t pending_upload_count() const { return pending_uploads_.size(); }
  size_t deferred_release_count() const { return deferred_releases_.size(); }
  size_t staging_buffer_count() const { return staging_buffers_.size(); }
  size_t descriptor_page_count() const { return descriptor_pages_.size(); }

 protected:
  void OnLeavePresenter() override;

 private:
  static constexpr uint32_t kNoDescriptor = UINT32_MAX;
  static constexpr size_t kNoPendingUpload = SIZE_MAX;

  struct TextureResource {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t descriptor_index = kNoDescriptor;
  };

  class VulkanImmediateTexture final : public ImmediateTexture {
   public:
    VulkanImmediateTexture(uint32_t width, uint32_t height) : ImmediateTexture(width, height) {}
    // Hands its resources back to the drawer when it is still linked to one.
    ~VulkanImmediateTexture() override;

    VulkanImmediateDrawer* drawer = nullptr;  // null when not linked
    size_t list_index = 0;
    TextureResource resource;
    size_t pending_upload_index = kNoPendingUpload;
    uint64_t last_usage_submission = 0;
  };

  struct PendingUpload {
    VulkanImmediateTexture* texture;  // null for the blank texture
    VkBuffer staging_buffer;          // null for the blank texture (cleared to white)
    VkDeviceMemory staging_memory;
    VkImage image;
    uint32_t width;
    uint32_t height;
  };

  struct StagingBuffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t submission;
  };

  struct DeferredRelease {
    TextureResource resource;
    uint64_t submission;
  };

  struct DescriptorPage {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::array<VkDescriptorSet, kDescriptorsPerPage> sets{};
    size_t index = 0;
    uint32_t unallocated_count = 0;
    uint64_t freed_mask = 0;
    DescriptorPage* next_with_unallocated = nullptr;
    DescriptorPage* next_with_freed = nullptr;
  };

  VulkanImmediateDrawer(const VulkanDevice& device, const UISamplers& ui_samplers);
  bool Initialize();

  // The image, its view and a descriptor, and a pending upload (from a staging buffer holding
  // `data`, or a white clear without data); false after an error record, with nothing left made.
  bool CreateTextureResource(uint32_t width, uint32_t height, ImmediateTextureFilter filter,
                             bool repeat, const uint8_t* data, TextureResource& resource_out,
                             size_t& pending_upload_out);
  void DestroyTextureResource(TextureResource& resource);
  // Called by a linked texture's destructor.
  void OnTextureDestroyed(VulkanImmediateTexture& texture);
  void RemovePendingUpload(size_t index);

  uint32_t AllocateTextureDescriptor();
  void FreeTextureDescriptor(uint32_t index);
  VkDescriptorSet GetTextureDescriptor(uint32_t index) const;

  // The pipelines for the current context's render pass; false when they cannot be made.
  bool EnsurePipelinesCreatedForCurrentRenderPass();
  void DestroyPipelines();
  // Records every pending upload into the presenter's UI setup command buffer; false when there
  // is none for this paint (the uploads stay pending).
  bool RecordPendingUploads();

  const VulkanDevice& device_;
  const UISamplers& ui_samplers_;

  VkDescriptorSetLayout texture_descriptor_set_layout_ = VK_NULL_HANDLE;
  std::vector<std::unique_ptr<DescriptorPage>> descriptor_pages_;
  DescriptorPage* descriptor_pages_with_unallocated_ = nullptr;
  DescriptorPage* descriptor_pages_with_freed_ = nullptr;

  TextureResource blank_texture_;
  bool blank_texture_pending_ = false;

  std::vector<VulkanImmediateTexture*> textures_;
  std::vector<PendingUpload> pending_uploads_;
  std::deque<StagingBuffer> staging_buffers_;
  std::vector<DeferredRelease> deferred_releases_;

  std::unique_ptr<VulkanUploadBufferPool> vertex_buffer_pool_;

  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkFormat pipeline_format_ = VK_FORMAT_UNDEFINED;
  VkPipeline pipeline_triangle_ = VK_NULL_HANDLE;
  VkPipeline pipeline_line_ = VK_NULL_HANDLE;

  // The paint being drawn (between Begin and End).
  VulkanPresenter* current_presenter_ = nullptr;
  VkCommandBuffer current_command_buffer_ = VK_NULL_HANDLE;
  VkRenderPass current_render_pass_ = VK_NULL_HANDLE;
  VkFormat current_render_pass_format_ = VK_FORMAT_UNDEFINED;
  bool drawing_ = false;

  uint64_t current_submission_ = 0;
  uint64_t completed_submission_ = 0;

  VkRect2D current_scissor_ = {};
  VkPipeline current_pipeline_ = VK_NULL_HANDLE;
  uint32_t current_descriptor_ = kNoDescriptor;
  bool batch_open_ = false;
  bool batch_indexed_ = false;
};

}  // namespace qov::ui::vulkan
