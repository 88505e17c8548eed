/*
 * Builds, maintains and tears down the Vulkan objects that loading and sampling guest textures
 * rely on, and answers the generic cache's questions about what the device can hold. The host
 * format table is fitted to the device first, because its rows decide which load pipelines are
 * built, and the scaled pipelines in turn decide which formats support scaled resolves. Without
 * null descriptors, tiny images for unbound slots are made at set-up but get their contents only
 * when the first submission records a clear. Format shortages are gathered as flags per format and
 * logged when the frame ends.
 */
#include "graphics/vulkan/vulkan_texture_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/logging.h"
#include "graphics/texture_format.h"
#include "graphics/vulkan/texture_load_shaders.h"
#include "ui/vulkan/vulkan_util.h"

QOV_DEFINE_BOOL(non_seamless_cube_map, false, "Use non-seamless cube map sampling", "GPU");

namespace qov::graphics::vulkan {

// Members with initialisers in the class are built here in declaration order. The scaled resolve
// buffer and the sampler cache both take command_processor_, so it must stay declared ahead of
// them. The sampler cache therefore exists from construction on, whatever Initialize does later.
VulkanTextureCache::VulkanTextureCache(const RegisterFile& register_file,
                                       SharedMemory& shared_memory,
                                       uint32_t draw_resolution_scale_x,
                                       uint32_t draw_resolution_scale_y,
                                       VulkanCommandProcessorServices& command_processor,
                                       VkPipelineStageFlags guest_shader_pipeline_stages)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      command_processor_(command_processor),
      guest_shader_pipeline_stages_(guest_shader_pipeline_stages) {}

// Handles start out null and are tested before being destroyed, so a set-up that stopped midway
// needs no record of how far it got. Vulkan requires that no pending submission still uses these
// objects, so the GPU must be done with them before this runs.
VulkanTextureCache::~VulkanTextureCache() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  sampler_cache_->DestroyAllSamplers();

  // Views before their images, images before their memory.
  for (VkImageView* view :
       {&null_image_view_3d_, &null_image_view_cube_, &null_image_view_2d_array_}) {
    if (*view != VK_NULL_HANDLE) {
      dfn.vkDestroyImageView(vk_device, *view, nullptr);
      *view = VK_NULL_HANDLE;
    }
  }
  for (VkImage* image : {&null_image_3d_, &null_image_2d_array_cube_}) {
    if (*image != VK_NULL_HANDLE) {
      dfn.vkDestroyImage(vk_device, *image, nullptr);
      *image = VK_NULL_HANDLE;
    }
  }
  // The second slot is filled only when the two null images had to be allocated separately, so an
  // empty one is normal here.
  for (VkDeviceMemory& memory : null_images_memory_) {
    if (memory != VK_NULL_HANDLE) {
      dfn.vkFreeMemory(vk_device, memory, nullptr);
      memory = VK_NULL_HANDLE;
    }
  }

  // Both arrays are sparse even after a successful set-up: only load shaders in use get a
  // pipeline, and some of those have no scaled variant.
  for (VkPipeline* pipelines : {load_pipelines_scaled_, load_pipelines_}) {
    for (uint32_t i = 0; i < kTexLoadCount; ++i) {
      if (pipelines[i] != VK_NULL_HANDLE) {
        dfn.vkDestroyPipeline(vk_device, pipelines[i], nullptr);
        pipelines[i] = VK_NULL_HANDLE;
      }
    }
  }
  if (load_pipeline_layout_ != VK_NULL_HANDLE) {
    dfn.vkDestroyPipelineLayout(vk_device, load_pipeline_layout_, nullptr);
    load_pipeline_layout_ = VK_NULL_HANDLE;
  }

  // The textures free their images through the allocator, so they go first; the bindings are
  // not reported, nothing is left to bind them.
  ReleaseAllTextures(true);
  // If the allocator could not be created, the pointer is empty and this does nothing.
  memory_allocator_.reset();
  scaled_resolve_buffer_.Destroy();
}

bool VulkanTextureCache::Initialize() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();

  memory_allocator_ = ui::vulkan::CreateVmaAllocator(device, true);
  if (!memory_allocator_) {
    return false;
  }

  // At 1 x 1 the test stops before the call, so the buffer is never initialised and cannot fail
  // the set-up.
  if (IsDrawResolutionScaled() && !scaled_resolve_buffer_.Initialize()) {
    return false;
  }

  // Changes the table in place, so it has to precede CreateLoadPipelines, which reads the load
  // shaders from the rows. In the opposite order, a shader brought in by the adjustment could be
  // left without a pipeline.
  if (!AdjustHostFormatsToDevice(device, host_formats_)) {
    return false;
  }

  // Loads write set 0 (the destination) and read set 1 (the source), each one storage buffer, with
  // the load constants pushed.
  const VkDescriptorSetLayout storage_buffer_layout =
      command_processor_.GetTransientDescriptorSetLayout(
          VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
  // Source and destination have the same shape, so one layout serves both. The position in this
  // array is the set number, which has to agree with the sets the load shaders declare.
  const VkDescriptorSetLayout load_set_layouts[] = {storage_buffer_layout, storage_buffer_layout};
  VkPushConstantRange load_push_constants;
  load_push_constants.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  load_push_constants.offset = 0;
  // Vulkan wants a multiple of 4 here and guarantees at least 128 bytes of push constants on every
  // device, so the 40 bytes need no limit check.
  load_push_constants.size = kTextureLoadConstantsSize;
  VkPipelineLayoutCreateInfo load_layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  load_layout_info.setLayoutCount = uint32_t(std::size(load_set_layouts));
  load_layout_info.pSetLayouts = load_set_layouts;
  load_layout_info.pushConstantRangeCount = 1;
  load_layout_info.pPushConstantRanges = &load_push_constants;
  if (device.functions().vkCreatePipelineLayout(device.device(), &load_layout_info, nullptr,
                                                &load_pipeline_layout_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the texture load pipeline layout");
    return false;
  }

  if (!CreateLoadPipelines()) {
    return false;
  }

  // Unbound slots can then be given a null view directly, so no images are made. Setting the flag
  // makes BeginSubmission skip the clear.
  if (properties.nullDescriptor) {
    null_images_cleared_ = true;
  } else if (!InitializeNullImages()) {
    return false;
  }

  // The sampler and anisotropy limits are the sampler cache's, taken from the device when it was
  // made.
  return true;
}

// Works in two passes: the first marks the wanted shaders, so one named by several rows is built
// once, and the second creates a pipeline for each marked index. Needs the adjusted format table
// and load_pipeline_layout_ to be ready.
bool VulkanTextureCache::CreateLoadPipelines() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  // Every shader a row of the table names, and the decompressing ones, which a key of a size that
  // is not a whole number of blocks may pick at any time.
  bool in_use[kTexLoadCount] = {};
  for (const HostFormatSet& set : host_formats_) {
    for (const HostFormatEntry* entry : {&set.format_unsigned, &set.format_signed}) {
      // A load_shader equal to kTexLoadCount means the entry has no loader. Without this test it
      // would index one past the end of in_use.
      if (entry->load_shader < kTexLoadCount) {
        in_use[entry->load_shader] = true;
      }
    }
  }
  for (TextureLoadShader shader :
       {kTexLoadCrY1CbY0_RGBA8, kTexLoadY1CrY0Cb_RGBA8, kTexLoadDXT1_RGBA8, kTexLoadDXT2_3_RGBA8,
        kTexLoadDXT4_5_RGBA8, kTexLoadDXN_RG8, kTexLoadDXT5A_R8}) {
    in_use[shader] = true;
  }
  const bool scaled = IsDrawResolutionScaled();
  for (uint32_t i = 0; i < kTexLoadCount; ++i) {
    if (!in_use[i]) {
      continue;
    }
    const PrebuiltShader shader = GetTextureLoadShader(TextureLoadShader(i), false);
    if (shader.code != nullptr) {
      load_pipelines_[i] = ui::vulkan::util::CreateComputePipeline(
          device, load_pipeline_layout_, shader.code, shader.size_bytes);
    }
    // Covers both a shader with no 1x code, whose handle was never set, and a failed creation.
    // Either one fails the set-up, since a shader in use must have its 1x pipeline.
    if (load_pipelines_[i] == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to create the texture loading pipeline for shader "
                    "{}",
                    i);
      return false;
    }
    if (!scaled) {
      continue;
    }
    const PrebuiltShader shader_scaled = GetTextureLoadShader(TextureLoadShader(i), true);
    // Unlike at 1x, missing scaled code is accepted: the entry stays null and
    // SupportsScaledResolve answers false for formats loaded with this shader. Code that exists
    // but fails to become a pipeline is still an error.
    if (shader_scaled.code == nullptr) {
      continue;
    }
    load_pipelines_scaled_[i] = ui::vulkan::util::CreateComputePipeline(
        device, load_pipeline_layout_, shader_scaled.code, shader_scaled.size_bytes);
    if (load_pipelines_scaled_[i] == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to create the resolution-scaled texture loading "
                    "pipeline for shader {}",
                    i);
      return false;
    }
  }
  return true;
}

// Two images back three views: the six-layer 2D image serves as both array and cube, while a 3D
// view needs a 3D image. Their memory comes straight from the device and not from
// memory_allocator_, which is why the destructor frees it by hand.
bool VulkanTextureCache::InitializeNullImages() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // A cube view can be made only of an image with this flag, which in turn demands a square extent
  // and at least six layers.
  image_info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {1, 1, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 6;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Transfer destination is for the clear in BeginSubmission, sampled for the shaders that read
  // the image afterwards.
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (dfn.vkCreateImage(vk_device, &image_info, nullptr, &null_image_2d_array_cube_) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the null 2D array and cube image");
    return false;
  }
  // The rest of image_info is reused. The cube flag is valid only for 2D images and a 3D image
  // must have exactly one array layer, so both are reset.
  image_info.flags = 0;
  image_info.imageType = VK_IMAGE_TYPE_3D;
  image_info.arrayLayers = 1;
  if (dfn.vkCreateImage(vk_device, &image_info, nullptr, &null_image_3d_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the null 3D image");
    return false;
  }

  VkMemoryRequirements requirements_2d_array_cube, requirements_3d;
  dfn.vkGetImageMemoryRequirements(vk_device, null_image_2d_array_cube_,
                                   &requirements_2d_array_cube);
  dfn.vkGetImageMemoryRequirements(vk_device, null_image_3d_, &requirements_3d);
  // Intersecting the masks leaves the types that both images accept. A negative result means there
  // is none, and each image then gets its own allocation.
  const int32_t common_type = ui::vulkan::util::ChooseMemoryType(
      device, requirements_2d_array_cube.memoryTypeBits & requirements_3d.memoryTypeBits,
      ui::vulkan::util::MemoryPurpose::kDeviceLocal);
  VkMemoryAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  if (common_type >= 0) {
    const VkDeviceSize alignment_3d = std::max(requirements_3d.alignment, VkDeviceSize(1));
    // Rounds the end of the 2D image up to the 3D image's alignment. With a size of 5120 and an
    // alignment of 4096, (5120 + 4095) / 4096 is 2 in integer division, giving 8192; a size of
    // exactly 4096 gives 4096, with no gap. Both images are optimally tiled, so
    // bufferImageGranularity adds no further spacing between them.
    const VkDeviceSize offset_3d =
        (requirements_2d_array_cube.size + alignment_3d - 1) / alignment_3d * alignment_3d;
    allocate_info.allocationSize = offset_3d + requirements_3d.size;
    allocate_info.memoryTypeIndex = uint32_t(common_type);
    if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &null_images_memory_[0]) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to allocate the memory for the null images");
      return false;
    }
    if (dfn.vkBindImageMemory(vk_device, null_image_2d_array_cube_, null_images_memory_[0], 0) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to bind the memory to the null 2D array and cube "
                    "image");
      return false;
    }
    if (dfn.vkBindImageMemory(vk_device, null_image_3d_, null_images_memory_[0], offset_3d) !=
        VK_SUCCESS) {
      QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to bind the memory to the null 3D image");
      return false;
    }
  } else {
    const int32_t type_2d_array_cube =
        ui::vulkan::util::ChooseMemoryType(device, requirements_2d_array_cube.memoryTypeBits,
                                           ui::vulkan::util::MemoryPurpose::kDeviceLocal);
    const int32_t type_3d = ui::vulkan::util::ChooseMemoryType(
        device, requirements_3d.memoryTypeBits, ui::vulkan::util::MemoryPurpose::kDeviceLocal);
    // Checked for both images before anything is allocated, so the casts to uint32_t below never
    // see a negative type.
    if (type_2d_array_cube < 0 || type_3d < 0) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanTextureCache: Failed to get the memory types for the null images");
      return false;
    }
    // Declared outside the loop because allocate_info keeps pointing at it; each pass only swaps
    // the image. A dedicated allocation must match its image's required size and be bound at
    // offset 0, and the loop does both.
    VkMemoryDedicatedAllocateInfo dedicated_info = {
        VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    if (device.extensions().khr_dedicated_allocation) {
      allocate_info.pNext = &dedicated_info;
    }
    // The memory member is a reference to an element of null_images_memory_, so a new allocation
    // is stored in the cache at once and the destructor frees it even if the bind after it fails.
    // Being const does not stop the write, as constness does not reach through a reference.
    struct Separate {
      VkImage image;
      const VkMemoryRequirements& requirements;
      int32_t type;
      VkDeviceMemory& memory;
      const char* allocate_error;
      const char* bind_error;
    };
    for (const Separate& separate : {
             Separate{null_image_2d_array_cube_, requirements_2d_array_cube, type_2d_array_cube,
                      null_images_memory_[0],
                      "VulkanTextureCache: Failed to allocate the memory for the null 2D array and "
                      "cube image",
                      "VulkanTextureCache: Failed to bind the memory to the null 2D array and cube "
                      "image"},
             Separate{null_image_3d_, requirements_3d, type_3d, null_images_memory_[1],
                      "VulkanTextureCache: Failed to allocate the memory for the null 3D image",
                      "VulkanTextureCache: Failed to bind the memory to the null 3D image"},
         }) {
      dedicated_info.image = separate.image;
      allocate_info.allocationSize = separate.requirements.size;
      allocate_info.memoryTypeIndex = uint32_t(separate.type);
      if (dfn.vkAllocateMemory(vk_device, &allocate_info, nullptr, &separate.memory) !=
          VK_SUCCESS) {
        QOV_LOG_ERROR(kLogGpu, "{}", separate.allocate_error);
        return false;
      }
      if (dfn.vkBindImageMemory(vk_device, separate.image, separate.memory, 0) != VK_SUCCESS) {
        QOV_LOG_ERROR(kLogGpu, "{}", separate.bind_error);
        return false;
      }
    }
  }

  // One structure is edited for three views in turn. Format, swizzle and mip range carry over, so
  // each step has to set again whatever differs: the image, the view type or the layer count.
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = null_image_2d_array_cube_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  // Without view swizzles the images' own zeros give the same answer, alpha included.
  const VkComponentSwizzle component = device.properties().imageViewFormatSwizzle
                                           ? VK_COMPONENT_SWIZZLE_ZERO
                                           : VK_COMPONENT_SWIZZLE_IDENTITY;
  view_info.components = {component, component, component, component};
  // A single layer is enough for the array view, as sampling clamps the layer index to the view.
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_2d_array_) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the null 2D array image view");
    return false;
  }
  view_info.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
  // A cube view must cover exactly six layers, one per face.
  view_info.subresourceRange.layerCount = 6;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_cube_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the null cube image view");
    return false;
  }
  view_info.image = null_image_3d_;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
  // The 3D image has a single array layer, so the six left from the cube view would reach beyond
  // it.
  view_info.subresourceRange.layerCount = 1;
  if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &null_image_view_3d_) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create the null 3D image view");
    return false;
  }

  // Cleared by the first submission.
  null_images_cleared_ = false;
  return true;
}

// The base and the sampler cache must hear of every submission, so they come before the early
// return, which skips only the null image work. Anything else needed per submission belongs above
// that return too.
void VulkanTextureCache::BeginSubmission(uint64_t new_submission_index) {
  TextureCache::BeginSubmission(new_submission_index);
  sampler_cache_->BeginSubmission(new_submission_index);

  if (null_images_cleared_ || null_image_3d_ == VK_NULL_HANDLE) [[likely]] {
    return;
  }
  // Once in the cache's life: the null images hold zeros before anything can sample them.
  const VkImage null_images[] = {null_image_2d_array_cube_, null_image_3d_};
  // The same range fits both images: the remaining layers come to six for the 2D image and one for
  // the 3D image.
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS};
  for (VkImage image : null_images) {
    // Coming from the undefined layout discards the old contents, which is fine as the clear
    // overwrites all of them. There are no earlier writes to wait for, hence the empty source
    // access.
    command_processor_.AddImageBarrier(image, range, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  }
  // AddImageBarrier only queues, so without this flush the clears would be recorded ahead of the
  // layout change they depend on. Queuing both images first lets one flush cover them.
  command_processor_.FlushPendingBarriers();
  RecordedCommandBuffer& stream = command_processor_.recorded_command_buffer();
  for (VkImage image : null_images) {
    // The ranges are stored directly behind the command, so the extra size requested, range_count
    // and the bytes copied to clear + 1 must agree: one range here.
    auto* clear = stream.AppendCommand<recorded::ClearColorImage>(RecordedCommand::ClearColorImage,
                                                                  sizeof(VkImageSubresourceRange));
    clear->image = image;
    clear->image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    clear->color = {};
    clear->range_count = 1;
    std::memcpy(clear + 1, &range, sizeof(range));
  }
  for (VkImage image : null_images) {
    // Makes the cleared zeros visible to texture reads in the guest shader stages. These barriers
    // stay queued here, to go out with a later flush.
    command_processor_.AddImageBarrier(
        image, range, VK_PIPELINE_STAGE_TRANSFER_BIT, guest_shader_pipeline_stages_,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  // Set once the clear is recorded, not once the GPU has run it; the barriers above order later
  // shader reads after it.
  null_images_cleared_ = true;
}

void VulkanTextureCache::BeginFrame() {
  TextureCache::BeginFrame();
  // Also drops anything marked since the last EndFrame, so the report covers this frame alone.
  std::fill(std::begin(unsupported_format_flags_), std::end(unsupported_format_flags_), 0);
}

bool VulkanTextureCache::EndFrame() {
  bool any_reported = false;
  for (uint32_t i = 0; i < xenos::kTextureFormatCount; ++i) {
    const uint8_t flags = unsupported_format_flags_[i];
    if (!flags) {
      continue;
    }
    // The heading is held back until the first format with flags, so a frame without shortages
    // logs nothing.
    if (!any_reported) {
      QOV_LOG_ERROR(kLogGpu, "Unsupported texture formats used in the frame:");
      any_reported = true;
    }
    // The flags are independent bits and may combine: a value of 5 is resource (1) plus signed
    // (4), so the format's name is followed by " resource signed".
    QOV_LOG_ERROR(kLogGpu, "* {}{}{}{}", TextureFormatInfo::Get(i).name,
                  (flags & kUnsupportedResource) ? " resource" : "",
                  (flags & kUnsupportedUnsigned) ? " unsigned" : "",
                  (flags & kUnsupportedSigned) ? " signed" : "");
    unsupported_format_flags_[i] = 0;
  }
  return any_reported;
}

bool VulkanTextureCache::NeedsSeparateSignedTexture(const TextureKey& key) const {
  const HostFormatSet& set = host_formats_[key.format];
  return set.format_unsigned.format != VK_FORMAT_UNDEFINED &&
         set.format_signed.format != VK_FORMAT_UNDEFINED && !set.signed_shares_image;
}

bool VulkanTextureCache::SupportsScaledResolve(const TextureKey& key) const {
  if (!IsDrawResolutionScaled()) {
    return false;
  }
  // Goes by the row the key really uses, since blocks of a size that is not a whole number of them
  // load through a decompressing shader, which may differ from the format's usual one in having a
  // scaled pipeline.
  const HostFormatSet& set = LookUpHostFormats(key);
  const HostFormatEntry& own = IsLoadedAsSigned(set, key) ? set.format_signed : set.format_unsigned;
  // The first test has to come first: kTexLoadCount is no valid index into the pipeline array.
  return own.load_shader != kTexLoadCount &&
         load_pipelines_scaled_[own.load_shader] != VK_NULL_HANDLE;
}

uint32_t VulkanTextureCache::HostFormatSwizzle(const TextureKey& key) const {
  return host_formats_[key.format].swizzle;
}

// A 1D texture gets the 2D limit, as the cache presents 1D textures to shaders as 2D arrays. The
// switch has no default, so compilers can warn about an unhandled dimension; a value outside the
// enumeration falls through to 0.
uint32_t VulkanTextureCache::MaxHostWidthHeight(xenos::TextureDimension dimension) const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  switch (dimension) {
    case xenos::TextureDimension::k1D:
    case xenos::TextureDimension::k2D:
      return properties.maxImageDimension2D;
    case xenos::TextureDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::TextureDimension::kCube:
      return properties.maxImageDimensionCube;
  }
  return 0;
}

// The meaning of the result follows the dimension: array layers for 1D and 2D, depth in texels for
// 3D. For a cube it is the fixed number of faces and not a device limit.
uint32_t VulkanTextureCache::MaxHostDepthOrArraySize(xenos::TextureDimension dimension) const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  switch (dimension) {
    case xenos::TextureDimension::k1D:
    case xenos::TextureDimension::k2D:
      return properties.maxImageArrayLayers;
    case xenos::TextureDimension::k3D:
      return properties.maxImageDimension3D;
    case xenos::TextureDimension::kCube:
      return 6;
  }
  return 0;
}

}  // namespace qov::graphics::vulkan
