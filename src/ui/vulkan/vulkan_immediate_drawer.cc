/*
 * Records 2D UI draws, as textured triangles and lines, into the command buffer of the current
 * Vulkan paint. Begin takes the submission numbers from the draw context, releases what finished
 * submissions held and readies the pipelines; each batch is then copied into pooled buffers, and
 * Draw binds only the state that changed. New textures wait in a pending list until their copies
 * are recorded into the presenter's setup command buffer, by Draw or at the latest attempt in End.
 * Objects the GPU may still use are tagged with a submission number and destroyed once that number
 * has completed.
 */
#include "ui/vulkan/vulkan_immediate_drawer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/logging.h"
#include "ui/presenter.h"
#include "ui/vulkan/shaders/immediate_frag.h"
#include "ui/vulkan/shaders/immediate_vert.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::ui::vulkan {

namespace {

// The staging size in CreateTextureResource counts 4 bytes per texel for this format, so the two
// must change together.
constexpr VkFormat kTextureFormat = VK_FORMAT_R8G8B8A8_UNORM;
// One pool serves vertices and indices alike, so its buffers need both usages.
constexpr VkBufferUsageFlags kVertexIndexUsage =
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and destruction.

VulkanImmediateDrawer::VulkanImmediateDrawer(const VulkanDevice& device,
                                             const UISamplers& ui_samplers)
    : device_(device), ui_samplers_(ui_samplers) {}

// When Initialize fails, returning null destroys the half-built drawer, and its destructor
// releases whatever had been created by then.
std::unique_ptr<VulkanImmediateDrawer> VulkanImmediateDrawer::Create(
    const VulkanDevice& device, const UISamplers& ui_samplers) {
  std::unique_ptr<VulkanImmediateDrawer> drawer(new VulkanImmediateDrawer(device, ui_samplers));
  if (!drawer->Initialize()) {
    return nullptr;
  }
  return drawer;
}

// The order matters: the blank texture takes a descriptor set, which needs the set layout, and the
// pipeline layout refers to that same set layout.
bool VulkanImmediateDrawer::Initialize() {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();

  texture_descriptor_set_layout_ = util::CreateSingleBindingDescriptorSetLayout(
      device_, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_FRAGMENT_BIT);
  if (texture_descriptor_set_layout_ == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanImmediateDrawer: Failed to create the combined image sampler descriptor "
                  "set layout");
    return false;
  }

  // The upload's position is not kept, because removing another upload may move it.
  // blank_texture_pending_ tells instead whether the blank texture still waits for its contents.
  size_t blank_upload;
  if (!CreateTextureResource(1, 1, ImmediateTextureFilter::kNearest, false, nullptr, blank_texture_,
                             blank_upload)) {
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create a blank texture");
    return false;
  }
  blank_texture_pending_ = true;

  vertex_buffer_pool_ = std::make_unique<VulkanUploadBufferPool>(
      device_, kVertexIndexUsage, GraphicsUploadBufferPool::kDefaultPageSize);

  // Two floats, 8 bytes, visible to the vertex stage. Begin pushes exactly this range, so a change
  // of size or stage has to be made in both places.
  VkPushConstantRange push_constants = {VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 2};
  VkPipelineLayoutCreateInfo pipeline_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pipeline_layout_info.setLayoutCount = 1;
  pipeline_layout_info.pSetLayouts = &texture_descriptor_set_layout_;
  pipeline_layout_info.pushConstantRangeCount = 1;
  pipeline_layout_info.pPushConstantRanges = &push_constants;
  if (dfn.vkCreatePipelineLayout(vk_device, &pipeline_layout_info, nullptr, &pipeline_layout_) !=
      VK_SUCCESS) {
    // The handle is not to be relied on after a failed call; nulling it keeps the destructor from
    // destroying garbage.
    pipeline_layout_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create the pipeline layout");
    return false;
  }
  return true;
}

// Waits for the last submission first, since everything below may still be in use by the GPU.
// Textures may outlive the drawer: their Vulkan objects are destroyed here and their back pointer
// is cleared, so their own destructors do not call into a dead drawer.
VulkanImmediateDrawer::~VulkanImmediateDrawer() {
  if (auto* presenter = dynamic_cast<VulkanPresenter*>(this->presenter());
      presenter && current_submission_) {
    presenter->ui_submission_tracker().WaitForSubmission(current_submission_);
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  DestroyPipelines();
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, pipeline_layout_);
  // After the wait the submission numbers no longer matter, so these go without a check.
  for (DeferredRelease& release : deferred_releases_) {
    DestroyTextureResource(release.resource);
  }
  deferred_releases_.clear();
  for (StagingBuffer& staging : staging_buffers_) {
    dfn.vkDestroyBuffer(vk_device, staging.buffer, nullptr);
    dfn.vkFreeMemory(vk_device, staging.memory, nullptr);
  }
  staging_buffers_.clear();
  // These uploads were never recorded, so their staging buffers are still owned by this list. The
  // images belong to the textures or to the blank texture and are destroyed with them below.
  for (PendingUpload& upload : pending_uploads_) {
    util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, upload.staging_buffer);
    util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, upload.staging_memory);
    if (upload.texture) {
      upload.texture->pending_upload_index = kNoPendingUpload;
    }
  }
  pending_uploads_.clear();
  for (VulkanImmediateTexture* texture : textures_) {
    DestroyTextureResource(texture->resource);
    texture->drawer = nullptr;
  }
  textures_.clear();
  DestroyTextureResource(blank_texture_);
  // The pages go after the textures, because DestroyTextureResource returns each descriptor to its
  // page. Destroying a pool also frees its sets.
  for (std::unique_ptr<DescriptorPage>& page : descriptor_pages_) {
    util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device, page->pool);
  }
  descriptor_pages_.clear();
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device,
                             texture_descriptor_set_layout_);
  vertex_buffer_pool_.reset();
}

// ---------------------------------------------------------------------------------------------
// Texture descriptors: pages of 64 sets; freed sets are found through a bit mask per page.

uint32_t VulkanImmediateDrawer::AllocateTextureDescriptor() {
  // Freed sets are reused before new ones are allocated. The lowest set bit is the slot, and `mask
  // & (mask - 1)` clears it: a mask of binary 1010 gives slot 1 and leaves 1000. A page whose mask
  // becomes zero leaves the list, so pages on the list have at least one free slot.
  if (DescriptorPage* page = descriptor_pages_with_freed_) {
    uint32_t slot = uint32_t(std::countr_zero(page->freed_mask));
    page->freed_mask &= page->freed_mask - 1;
    if (!page->freed_mask) {
      descriptor_pages_with_freed_ = page->next_with_freed;
      page->next_with_freed = nullptr;
    }
    // An index packs page and slot: slot 5 of page 2 is 2 * 64 + 5 = 133. FreeTextureDescriptor
    // and GetTextureDescriptor split it again by division and remainder.
    return uint32_t(page->index) * kDescriptorsPerPage + slot;
  }

  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  VkDescriptorSetAllocateInfo set_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &texture_descriptor_set_layout_;
  while (DescriptorPage* page = descriptor_pages_with_unallocated_) {
    // Slots are filled in ascending order, so the count left gives the next one: with 63
    // unallocated the next slot is 64 - 63 = 1.
    uint32_t slot = kDescriptorsPerPage - page->unallocated_count;
    set_info.descriptorPool = page->pool;
    if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, &page->sets[slot]) == VK_SUCCESS) {
      if (!--page->unallocated_count) {
        descriptor_pages_with_unallocated_ = page->next_with_unallocated;
        page->next_with_unallocated = nullptr;
      }
      return uint32_t(page->index) * kDescriptorsPerPage + slot;
    }
    // The pool is exhausted for some other reason (fragmentation, the driver's limits).
    page->sets[slot] = VK_NULL_HANDLE;
    // The page is written off for new allocations only; sets it has already handed out stay valid
    // and can still come back through the freed list.
    page->unallocated_count = 0;
    descriptor_pages_with_unallocated_ = page->next_with_unallocated;
    page->next_with_unallocated = nullptr;
  }

  // No page can supply a set, so a new pool is made. The page joins the vector and the list only
  // after its first set is allocated, so a failure leaves the bookkeeping as it was.
  VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kDescriptorsPerPage};
  VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool_info.maxSets = kDescriptorsPerPage;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  auto page = std::make_unique<DescriptorPage>();
  if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr, &page->pool) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanImmediateDrawer: Failed to create a combined image sampler descriptor "
                  "pool with {} descriptors",
                  kDescriptorsPerPage);
    return kNoDescriptor;
  }
  set_info.descriptorPool = page->pool;
  if (dfn.vkAllocateDescriptorSets(vk_device, &set_info, &page->sets[0]) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanImmediateDrawer: Failed to allocate a combined image sampler descriptor");
    dfn.vkDestroyDescriptorPool(vk_device, page->pool, nullptr);
    return kNoDescriptor;
  }
  // Taken before the push, so it equals the page's position in the vector. The lists hold raw
  // pointers to pages, which stay valid when the vector grows because each page is a separate heap
  // object.
  page->index = descriptor_pages_.size();
  page->unallocated_count = kDescriptorsPerPage - 1;
  page->next_with_unallocated = descriptor_pages_with_unallocated_;
  descriptor_pages_with_unallocated_ = page.get();
  descriptor_pages_.push_back(std::move(page));
  return uint32_t(descriptor_pages_.size() - 1) * kDescriptorsPerPage;
}

// The set is not returned to Vulkan, as the pool is created without the flag for freeing single
// sets; it is only marked for reuse and gets rewritten for its next texture. The caller must
// therefore be sure that no pending command buffer still uses it. Index 133 sets bit 5 of page 2.
void VulkanImmediateDrawer::FreeTextureDescriptor(uint32_t index) {
  if (index == kNoDescriptor) {
    return;
  }
  DescriptorPage& page = *descriptor_pages_[index / kDescriptorsPerPage];
  // A page is linked only when its mask goes from empty to non-empty; linking it again on later
  // frees would corrupt the list.
  if (!page.freed_mask) {
    page.next_with_freed = descriptor_pages_with_freed_;
    descriptor_pages_with_freed_ = &page;
  }
  page.freed_mask |= uint64_t(1) << (index % kDescriptorsPerPage);
}

VkDescriptorSet VulkanImmediateDrawer::GetTextureDescriptor(uint32_t index) const {
  return descriptor_pages_[index / kDescriptorsPerPage]->sets[index % kDescriptorsPerPage];
}

// ---------------------------------------------------------------------------------------------
// Textures.

bool VulkanImmediateDrawer::CreateTextureResource(uint32_t width, uint32_t height,
                                                  ImmediateTextureFilter filter, bool repeat,
                                                  const uint8_t* data,
                                                  TextureResource& resource_out,
                                                  size_t& pending_upload_out) {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();

  // Built in a local and copied out only on success, so a failure leaves both output parameters
  // untouched. Success also queues an upload, without which the image would stay in the undefined
  // layout and could not be sampled.
  TextureResource resource;
  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = kTextureFormat;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Vulkan does not allow a zero extent, so an empty size is refused before any object is created
  // and takes the same failure path.
  if (!width || !height ||
      !util::CreateDedicatedAllocationImage(device_, image_info, util::MemoryPurpose::kDeviceLocal,
                                            resource.image, resource.memory)) {
    QOV_LOG_ERROR(kLogCore,
                  "VulkanImmediateDrawer: Failed to create an image with dedicated memory for a "
                  "{}x{} texture",
                  width, height);
    return false;
  }

  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = resource.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = kTextureFormat;
  // The blank texture reads as white whatever its contents where views may swizzle; it is also
  // cleared to white, for devices where they may not.
  const VkComponentSwizzle swizzle = (!data && device_.properties().imageViewFormatSwizzle)
                                         ? VK_COMPONENT_SWIZZLE_ONE
                                         : VK_COMPONENT_SWIZZLE_IDENTITY;
  // The choice hangs on null `data`, so a texture created by CreateTexture without pixels also
  // reads as white.
  view_info.components = {swizzle, swizzle, swizzle, swizzle};
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &resource.view) != VK_SUCCESS) {
    resource.view = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore,
                  "VulkanImmediateDrawer: Failed to create an image view for a {}x{} image", width,
                  height);
    DestroyTextureResource(resource);
    return false;
  }

  resource.descriptor_index = AllocateTextureDescriptor();
  if (resource.descriptor_index == kNoDescriptor) {
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to allocate a descriptor for an image");
    DestroyTextureResource(resource);
    return false;
  }
  // The set may be a reused one, and updating it is only allowed once the GPU has finished with
  // its former texture; the deferred releases ensure that. The layout named here is the one the
  // image will have after RecordPendingUploads, not the one it has now.
  VkDescriptorImageInfo descriptor_image = {};
  descriptor_image.sampler = ui_samplers_.GetSampler(
      UISamplers::GetSamplerIndex(filter == ImmediateTextureFilter::kLinear, repeat));
  descriptor_image.imageView = resource.view;
  descriptor_image.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = GetTextureDescriptor(resource.descriptor_index);
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &descriptor_image;
  dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);

  // The texture pointer starts null and is filled in by CreateTexture; for the blank texture it
  // stays null. A null staging buffer tells RecordPendingUploads to clear the image to white
  // instead of copying.
  PendingUpload upload = {nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, resource.image, width, height};
  if (data) {
    // `data` must hold this many tightly packed bytes: 256x128 texels take 131072. The cast comes
    // first so that the product is computed in 64 bits; 65536 * 65536 would wrap to 0 in 32 bits.
    const VkDeviceSize size = VkDeviceSize(width) * height * 4;
    uint32_t memory_type = 0;
    VkDeviceSize memory_size = 0;
    if (!util::CreateDedicatedAllocationBuffer(device_, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                               util::MemoryPurpose::kUpload, upload.staging_buffer,
                                               upload.staging_memory, &memory_type, &memory_size)) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanImmediateDrawer: Failed to create an upload buffer for a {}x{} image",
                    width, height);
      DestroyTextureResource(resource);
      return false;
    }
    void* mapping;
    if (dfn.vkMapMemory(vk_device, upload.staging_memory, 0, VK_WHOLE_SIZE, 0, &mapping) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogCore,
                    "VulkanImmediateDrawer: Failed to map upload buffer memory for a {}x{} image",
                    width, height);
      dfn.vkDestroyBuffer(vk_device, upload.staging_buffer, nullptr);
      dfn.vkFreeMemory(vk_device, upload.staging_memory, nullptr);
      DestroyTextureResource(resource);
      return false;
    }
    std::memcpy(mapping, data, size_t(size));
    // Upload memory need not be host-coherent, so the write is flushed, and this must happen while
    // the memory is still mapped.
    util::FlushMappedMemoryRange(device_, upload.staging_memory, memory_type, 0, memory_size);
    dfn.vkUnmapMemory(vk_device, upload.staging_memory);
  }
  pending_uploads_.push_back(upload);
  // Valid only until an upload is removed from the list; RemovePendingUpload keeps the index
  // stored in a moved upload's texture up to date.
  pending_upload_out = pending_uploads_.size() - 1;
  resource_out = resource;
  return true;
}

// The GPU must be done with the resource, since its descriptor slot can be handed out again at
// once. The view goes before its image and the image before its memory. Fields are reset, so a
// second call finds nothing to release.
void VulkanImmediateDrawer::DestroyTextureResource(TextureResource& resource) {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  FreeTextureDescriptor(resource.descriptor_index);
  resource.descriptor_index = kNoDescriptor;
  util::DestroyAndNullHandle(dfn.vkDestroyImageView, vk_device, resource.view);
  util::DestroyAndNullHandle(dfn.vkDestroyImage, vk_device, resource.image);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, resource.memory);
}

// Returns a texture object even when its Vulkan resources could not be made. Such a texture is not
// attached to this drawer, so Draw uses the blank texture in its place and callers need no null
// check.
std::unique_ptr<ImmediateTexture> VulkanImmediateDrawer::CreateTexture(
    uint32_t width, uint32_t height, ImmediateTextureFilter filter, bool repeat,
    const uint8_t* data) {
  auto texture = std::make_unique<VulkanImmediateTexture>(width, height);
  size_t upload_index;
  if (CreateTextureResource(width, height, filter, repeat, data, texture->resource, upload_index)) {
    texture->drawer = this;
    // The texture remembers its place in the list, which lets OnTextureDestroyed remove it without
    // a search. The list does not own the textures; the caller does.
    texture->list_index = textures_.size();
    textures_.push_back(texture.get());
    texture->pending_upload_index = upload_index;
    pending_uploads_[upload_index].texture = texture.get();
  }
  return texture;
}

// The pointer is null when the texture was never attached or the drawer was destroyed first; in
// both cases nothing is left to release.
VulkanImmediateDrawer::VulkanImmediateTexture::~VulkanImmediateTexture() {
  if (drawer) {
    drawer->OnTextureDestroyed(*this);
  }
}

// Drops an upload that has not been recorded. No command refers to its staging buffer yet, so that
// can be destroyed at once. The last entry fills the gap: removing index 0 of three moves upload 2
// to index 0, and its texture is told the new index. The order of uploads does not matter.
void VulkanImmediateDrawer::RemovePendingUpload(size_t index) {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  PendingUpload& upload = pending_uploads_[index];
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, upload.staging_buffer);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, upload.staging_memory);
  if (index + 1 != pending_uploads_.size()) {
    upload = pending_uploads_.back();
    if (upload.texture) {
      upload.texture->pending_upload_index = index;
    }
  }
  pending_uploads_.pop_back();
}

void VulkanImmediateDrawer::OnTextureDestroyed(VulkanImmediateTexture& texture) {
  // A pending upload has to go first: it names the image released below, and recording it later
  // would use a destroyed image.
  if (texture.pending_upload_index != kNoPendingUpload) {
    RemovePendingUpload(texture.pending_upload_index);
    texture.pending_upload_index = kNoPendingUpload;
  }
  if (texture.list_index + 1 != textures_.size()) {
    VulkanImmediateTexture* moved = textures_.back();
    textures_[texture.list_index] = moved;
    moved->list_index = texture.list_index;
  }
  textures_.pop_back();
  texture.drawer = nullptr;
  // The completed number is the one seen by the latest Begin. A texture last used in submission 7
  // while 5 is completed is deferred until a Begin reports at least 7.
  if (completed_submission_ >= texture.last_usage_submission) {
    DestroyTextureResource(texture.resource);
  } else {
    // The handles and the descriptor index move to the deferred list together, so the slot cannot
    // be given to another texture early. Clearing the texture's copy leaves a single owner.
    deferred_releases_.push_back({texture.resource, texture.last_usage_submission});
    texture.resource = {};
  }
}

// ---------------------------------------------------------------------------------------------
// Pipelines.

void VulkanImmediateDrawer::DestroyPipelines() {
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline_line_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline_triangle_);
}

bool VulkanImmediateDrawer::EnsurePipelinesCreatedForCurrentRenderPass() {
  // The pipelines are cached by format rather than by render pass handle, so render passes with
  // the same format must be compatible. After a failed creation the format still matches, so this
  // returns false without trying again until the format changes.
  if (current_render_pass_format_ == pipeline_format_) {
    return pipeline_triangle_ && pipeline_line_;
  }
  if (pipeline_triangle_ && pipeline_line_ && current_submission_ && current_presenter_) {
    // Earlier UI submissions may still use the old pipelines.
    current_presenter_->ui_submission_tracker().WaitForSubmission(current_submission_ - 1);
  }
  DestroyPipelines();
  pipeline_format_ = current_render_pass_format_;

  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  VkShaderModule vertex_module =
      util::CreateShaderModule(device_, shaders::immediate_vert, sizeof(shaders::immediate_vert));
  if (vertex_module == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create the vertex shader module");
    return false;
  }
  VkShaderModule fragment_module =
      util::CreateShaderModule(device_, shaders::immediate_frag, sizeof(shaders::immediate_frag));
  if (fragment_module == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create the fragment shader module");
    dfn.vkDestroyShaderModule(vk_device, vertex_module, nullptr);
    return false;
  }

  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_module;
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_module;
  stages[1].pName = "main";

  VkVertexInputBindingDescription vertex_binding = {0, sizeof(UIVertex),
                                                    VK_VERTEX_INPUT_RATE_VERTEX};
  // Locations 0, 1 and 2 are position, texture coordinates and colour, and must match the inputs
  // of the vertex shader. The colour is four bytes in R, G, B, A memory order, normalised to 0 to
  // 1.
  VkVertexInputAttributeDescription vertex_attributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(UIVertex, x)},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(UIVertex, u)},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(UIVertex, color)},
  };
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &vertex_binding;
  vertex_input.vertexAttributeDescriptionCount = 3;
  vertex_input.pVertexAttributeDescriptions = vertex_attributes;
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Colour: source over destination by the source's alpha; alpha: added up.
  util::GraphicsPipeline2DState fixed_state;
  VkPipelineColorBlendAttachmentState& blend_attachment = fixed_state.blend_attachment;
  blend_attachment.blendEnable = VK_TRUE;
  // For example, a source of 1.0 with alpha 0.25 over a destination of 0.2 gives 1.0 * 0.25 + 0.2
  // * 0.75 = 0.4.
  blend_attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend_attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend_attachment.colorBlendOp = VK_BLEND_OP_ADD;
  blend_attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend_attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend_attachment.alphaBlendOp = VK_BLEND_OP_ADD;

  VkGraphicsPipelineCreateInfo pipeline_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  pipeline_info.flags = VK_PIPELINE_CREATE_ALLOW_DERIVATIVES_BIT;
  pipeline_info.stageCount = 2;
  pipeline_info.pStages = stages;
  pipeline_info.pVertexInputState = &vertex_input;
  pipeline_info.pInputAssemblyState = &input_assembly;
  fixed_state.Apply(pipeline_info);
  pipeline_info.layout = pipeline_layout_;
  pipeline_info.renderPass = current_render_pass_;
  pipeline_info.subpass = 0;
  // Vulkan requires -1 here when the base pipeline is given by handle, as it is for the line
  // pipeline below.
  pipeline_info.basePipelineIndex = -1;
  bool created = true;
  if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                    &pipeline_triangle_) != VK_SUCCESS) {
    pipeline_triangle_ = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create the triangle list pipeline");
    created = false;
  } else {
    pipeline_info.flags = VK_PIPELINE_CREATE_DERIVATIVE_BIT;
    pipeline_info.basePipelineHandle = pipeline_triangle_;
    // pipeline_info points at this structure, so changing the topology in place is enough for the
    // second creation.
    input_assembly.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    if (dfn.vkCreateGraphicsPipelines(vk_device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                      &pipeline_line_) != VK_SUCCESS) {
      pipeline_line_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to create the line list pipeline");
      // Both pipelines exist or neither does, so the triangle pipeline is dropped along with the
      // failed line one.
      DestroyPipelines();
      created = false;
    }
  }
  // Shader modules are needed only while pipelines are being created, so they go on success and
  // failure alike.
  dfn.vkDestroyShaderModule(vk_device, fragment_module, nullptr);
  dfn.vkDestroyShaderModule(vk_device, vertex_module, nullptr);
  return created;
}

// ---------------------------------------------------------------------------------------------
// Drawing.

void VulkanImmediateDrawer::Begin(UIDrawContext& context, float coordinate_width,
                                  float coordinate_height) {
  ImmediateDrawer::Begin(context, coordinate_width, coordinate_height);
  // Both flags are cleared before any early return, so a paint that cannot draw turns the later
  // BeginDrawBatch and Draw calls into no-ops.
  drawing_ = false;
  batch_open_ = false;
  auto* vulkan_context = dynamic_cast<VulkanPresenter::VulkanUIDrawContext*>(&context);
  auto* presenter = dynamic_cast<VulkanPresenter*>(&context.presenter());
  if (!vulkan_context || !presenter) {
    current_presenter_ = nullptr;
    return;
  }
  // Set before the pipelines are checked, so End can still record pending uploads in a paint that
  // draws nothing.
  current_presenter_ = presenter;
  current_command_buffer_ = vulkan_context->command_buffer();
  current_render_pass_ = vulkan_context->render_pass();
  current_render_pass_format_ = vulkan_context->render_pass_format();
  current_submission_ = vulkan_context->submission_index_current();
  completed_submission_ = vulkan_context->submission_index_completed();

  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  // Textures may be destroyed in any order, so the whole list is scanned. A released entry is
  // replaced by the last one, and `i` stays put so that the moved entry is checked as well.
  for (size_t i = 0; i < deferred_releases_.size();) {
    if (deferred_releases_[i].submission > completed_submission_) {
      ++i;
      continue;
    }
    DestroyTextureResource(deferred_releases_[i].resource);
    if (i + 1 != deferred_releases_.size()) {
      deferred_releases_[i] = deferred_releases_.back();
    }
    deferred_releases_.pop_back();
  }
  // Staging buffers are appended in submission order, so the scan can stop at the first unfinished
  // one.
  while (!staging_buffers_.empty() &&
         staging_buffers_.front().submission <= completed_submission_) {
    dfn.vkDestroyBuffer(vk_device, staging_buffers_.front().buffer, nullptr);
    dfn.vkFreeMemory(vk_device, staging_buffers_.front().memory, nullptr);
    staging_buffers_.pop_front();
  }
  vertex_buffer_pool_->Reclaim(completed_submission_);

  if (!EnsurePipelinesCreatedForCurrentRenderPass()) {
    return;
  }
  drawing_ = true;
  VkViewport viewport = {
      0.0f, 0.0f, float(context.render_target_width()), float(context.render_target_height()),
      0.0f, 1.0f};
  dfn.vkCmdSetViewport(current_command_buffer_, 0, 1, &viewport);
  // Reciprocals of the coordinate space size, so that a multiplication brings positions to the 0
  // to 1 range: with a width of 1280, x = 640 becomes 0.5.
  const float coordinate_space_size_inv[2] = {1.0f / coordinate_space_width(),
                                              1.0f / coordinate_space_height()};
  dfn.vkCmdPushConstants(current_command_buffer_, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0,
                         sizeof(coordinate_space_size_inv), coordinate_space_size_inv);
  // A command buffer starts without bound state. These values match no real draw, so the first one
  // sets the scissor, the pipeline and the descriptor set.
  current_scissor_ = {{-1, -1}, {0, 0}};
  current_pipeline_ = VK_NULL_HANDLE;
  current_descriptor_ = kNoDescriptor;
}

void VulkanImmediateDrawer::BeginDrawBatch(const UIDrawBatch& batch) {
  // Set again only at the end, once all buffers are filled and bound; after a failure the batch's
  // draws are dropped instead of reading stale buffers.
  batch_open_ = false;
  if (!drawing_) {
    return;
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkBuffer vertex_buffer;
  VkDeviceSize vertex_offset;
  // The space is tagged with the current submission, and Begin lets the pool reclaim it after that
  // has completed. The data is copied, so the batch's arrays are not needed after this call.
  uint8_t* vertices = vertex_buffer_pool_->Request(current_submission_,
                                                   uint64_t(batch.vertex_count) * sizeof(UIVertex),
                                                   alignof(float), vertex_buffer, vertex_offset);
  if (!vertices) {
    QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to get a buffer for {} vertices",
                  batch.vertex_count);
    return;
  }
  // An empty batch may carry a null pointer, which memcpy must not be given even for a size of
  // zero.
  if (batch.vertex_count) {
    std::memcpy(vertices, batch.vertices, size_t(batch.vertex_count) * sizeof(UIVertex));
  }
  dfn.vkCmdBindVertexBuffers(current_command_buffer_, 0, 1, &vertex_buffer, &vertex_offset);
  batch_indexed_ = batch.indices != nullptr;
  if (batch_indexed_) {
    VkBuffer index_buffer;
    VkDeviceSize index_offset;
    // Vulkan requires the index buffer offset to be a multiple of the index size, hence the 2-byte
    // alignment.
    uint8_t* indices = vertex_buffer_pool_->Request(current_submission_,
                                                    uint64_t(batch.index_count) * sizeof(uint16_t),
                                                    sizeof(uint16_t), index_buffer, index_offset);
    if (!indices) {
      QOV_LOG_ERROR(kLogCore, "VulkanImmediateDrawer: Failed to get a buffer for {} indices",
                    batch.index_count);
      return;
    }
    if (batch.index_count) {
      std::memcpy(indices, batch.indices, size_t(batch.index_count) * sizeof(uint16_t));
    }
    dfn.vkCmdBindIndexBuffer(current_command_buffer_, index_buffer, index_offset,
                             VK_INDEX_TYPE_UINT16);
  }
  batch_open_ = true;
}

void VulkanImmediateDrawer::Draw(const UIDrawCommand& draw) {
  if (!batch_open_) {
    return;
  }
  VkPipeline pipeline;
  switch (draw.primitive) {
    case UIPrimitive::kLineList:
      pipeline = pipeline_line_;
      break;
    case UIPrimitive::kTriangleList:
      pipeline = pipeline_triangle_;
      break;
    default:
      return;
  }
  if (!pipeline) {
    return;
  }
  int32_t x, y, width, height;
  if (!ScissorToRenderTarget(draw, x, y, width, height)) {
    return;
  }

  // A texture is sampled only once its upload has been recorded: an image whose upload is still
  // pending is in the undefined layout. The upload goes into the UI setup command buffer, which
  // runs before this paint's command buffer; without one the texture draws blank this time.
  uint32_t descriptor = blank_texture_.descriptor_index;
  auto* texture = dynamic_cast<VulkanImmediateTexture*>(draw.texture);
  // A texture of another drawer, or one whose creation failed, is drawn with the blank texture.
  if (texture && texture->drawer == this) {
    // RecordPendingUploads handles the whole list, so a single success readies this texture and
    // the others too. The usage mark then keeps the texture's resources alive until this
    // submission completes, even if the caller destroys the texture right after the draw.
    if (texture->pending_upload_index == kNoPendingUpload || RecordPendingUploads()) {
      descriptor = texture->resource.descriptor_index;
      texture->last_usage_submission = current_submission_;
    }
  }
  if (descriptor == blank_texture_.descriptor_index && blank_texture_pending_ &&
      !RecordPendingUploads()) {
    // Not even the blank texture has its contents yet.
    return;
  }

  const VulkanDevice::Functions& dfn = device_.functions();
  // State is recorded only when it differs from the last draw's, so runs of draws with the same
  // texture and clipping cost one draw command each.
  if (x != current_scissor_.offset.x || y != current_scissor_.offset.y ||
      uint32_t(width) != current_scissor_.extent.width ||
      uint32_t(height) != current_scissor_.extent.height) {
    current_scissor_ = {{x, y}, {uint32_t(width), uint32_t(height)}};
    dfn.vkCmdSetScissor(current_command_buffer_, 0, 1, &current_scissor_);
  }
  if (pipeline != current_pipeline_) {
    current_pipeline_ = pipeline;
    dfn.vkCmdBindPipeline(current_command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  }
  // Comparing indices is enough: a texture bound in this paint is marked with the current
  // submission, so its slot cannot pass to another texture meanwhile.
  if (descriptor != current_descriptor_) {
    current_descriptor_ = descriptor;
    VkDescriptorSet set = GetTextureDescriptor(descriptor);
    dfn.vkCmdBindDescriptorSets(current_command_buffer_, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                pipeline_layout_, 0, 1, &set, 0, nullptr);
  }
  if (batch_indexed_) {
    // The base vertex is added to each 16-bit index, so a batch can reach beyond 65536 vertices:
    // base 70000 with index 5 reads vertex 70005. Without indices it is simply the first vertex.
    dfn.vkCmdDrawIndexed(current_command_buffer_, draw.count, 1, draw.index_offset,
                         int32_t(draw.base_vertex), 0);
  } else {
    dfn.vkCmdDraw(current_command_buffer_, draw.count, 1, draw.base_vertex, 0);
  }
}

void VulkanImmediateDrawer::EndDrawBatch() {
  batch_open_ = false;
}

// Records every pending upload or none. True means that nothing is pending any more; on false the
// list is unchanged and a later call can try again.
bool VulkanImmediateDrawer::RecordPendingUploads() {
  if (pending_uploads_.empty()) {
    return true;
  }
  if (!current_presenter_) {
    return false;
  }
  // The copies and clears below are not allowed inside a render pass, so they cannot go into the
  // command buffer that Draw is recording.
  VkCommandBuffer command_buffer = current_presenter_->AcquireUISetupCommandBufferFromUIThread();
  if (!command_buffer) {
    return false;
  }
  const VulkanDevice::Functions& dfn = device_.functions();

  std::vector<VkImageMemoryBarrier> barriers(pending_uploads_.size(),
                                             {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER});
  for (size_t i = 0; i < pending_uploads_.size(); ++i) {
    VkImageMemoryBarrier& barrier = barriers[i];
    // The images are new and have no earlier access to wait for. The undefined old layout discards
    // their contents, which the copy or clear replaces entirely.
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = pending_uploads_[i].image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                           uint32_t(barriers.size()), barriers.data());
  for (PendingUpload& upload : pending_uploads_) {
    if (upload.staging_buffer) {
      VkBufferImageCopy region = {};
      // Row length and image height are in texels; matching the image's size means tightly packed
      // rows, as the memcpy wrote them.
      region.bufferRowLength = upload.width;
      region.bufferImageHeight = upload.height;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {upload.width, upload.height, 1};
      dfn.vkCmdCopyBufferToImage(command_buffer, upload.staging_buffer, upload.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      // Ownership of the staging buffer passes to this queue, where Begin destroys it once the
      // submission has completed. That is why the pending list can be cleared below without
      // destroying anything.
      staging_buffers_.push_back(
          {upload.staging_buffer, upload.staging_memory, current_submission_});
    } else {
      const VkClearColorValue white = {{1.0f, 1.0f, 1.0f, 1.0f}};
      const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      dfn.vkCmdClearColorImage(command_buffer, upload.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &white, 1, &range);
    }
    if (upload.texture) {
      upload.texture->pending_upload_index = kNoPendingUpload;
      // Recording the upload already counts as a use: a texture destroyed before it is ever drawn
      // must still outlive the copy into its image.
      upload.texture->last_usage_submission = current_submission_;
    }
  }
  // The same barriers are reused with their images and ranges kept. They make the transfer writes
  // visible to the fragment shader and bring the images to the layout named in their descriptors.
  for (VkImageMemoryBarrier& barrier : barriers) {
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  }
  dfn.vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr,
                           uint32_t(barriers.size()), barriers.data());
  pending_uploads_.clear();
  blank_texture_pending_ = false;
  return true;
}

void VulkanImmediateDrawer::End() {
  if (current_presenter_) {
    // Uploads that no draw asked for are recorded here, ready for later paints. The result can be
    // ignored, because a failure leaves them pending.
    RecordPendingUploads();
  }
  // Vertex and index data written during the paint must reach the GPU before the command buffer is
  // submitted.
  vertex_buffer_pool_->FlushWrites();
  drawing_ = false;
  batch_open_ = false;
  current_command_buffer_ = VK_NULL_HANDLE;
  ImmediateDrawer::End();
}

// Submission numbers belong to one presenter, so every tag is cleared before another takes over;
// otherwise a texture tagged 500 would be held until the new presenter completed its own
// submission 500. The wait makes this valid. Uploads not yet recorded stay pending for the next
// presenter, and the pipelines are kept for as long as the format matches.
void VulkanImmediateDrawer::OnLeavePresenter() {
  if (auto* presenter = dynamic_cast<VulkanPresenter*>(this->presenter());
      presenter && current_submission_) {
    presenter->ui_submission_tracker().WaitForSubmission(current_submission_);
  }
  for (VulkanImmediateTexture* texture : textures_) {
    // With the completed number also reset to 0 below, a texture destroyed between presenters is
    // released at once.
    texture->last_usage_submission = 0;
  }
  const VulkanDevice::Functions& dfn = device_.functions();
  VkDevice vk_device = device_.device();
  for (StagingBuffer& staging : staging_buffers_) {
    dfn.vkDestroyBuffer(vk_device, staging.buffer, nullptr);
    dfn.vkFreeMemory(vk_device, staging.memory, nullptr);
  }
  staging_buffers_.clear();
  // The deferred releases wait for submissions of the old presenter, all done now.
  for (DeferredRelease& release : deferred_releases_) {
    DestroyTextureResource(release.resource);
  }
  deferred_releases_.clear();
  vertex_buffer_pool_->RestartSubmissionNumbering();
  // Zero also tells the destructor and a repeated call that there is no submission to wait for.
  current_submission_ = 0;
  completed_submission_ = 0;
  current_presenter_ = nullptr;
}

}  // namespace qov::ui::vulkan
