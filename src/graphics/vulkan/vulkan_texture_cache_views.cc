// The Vulkan texture cache's textures: their images, the views translated shaders sample, the
// usage transitions between copying and sampling, and the views handed out per binding and for
// the swap.

#include <bit>
#include <cstring>

#include "core/logging.h"
#include "graphics/texture_layout.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

// Bit 0 of a view key: a signed view of a texture whose signed host format differs.
constexpr uint32_t kViewKeySigned = 1u << 0;
// The twelve swizzle bits fill bits 1 to 12 of the key, three per component, so the array flag
// starts at bit 13. GetView masks the swizzle to 0xFFF to keep the fields apart.
constexpr uint32_t kViewKeySwizzleShift = 1;
constexpr uint32_t kViewKeyArray = 1u << 13;

// The signs byte holds two bits per component, component 0 lowest, and just the value 1 counts as
// signed. 0x04 has a 1 in component 1 and gives true; 0xAA has a 2 in all four fields and gives
// false.
bool AnySignSigned(uint8_t swizzled_signs) {
  for (uint32_t c = 0; c < 4; ++c) {
    if (((swizzled_signs >> (2 * c)) & 3) == 1)
      return true;
  }
  return false;
}
// 0x55 is the value 1 in all four fields, so any other byte has a component that needs the
// unsigned view. This isn't the opposite of AnySignSigned: for 0x54 component 0 is 0 and the rest
// are 1, both tests hold, and the binding gets both views.
bool AnySignUnsigned(uint8_t swizzled_signs) {
  return swizzled_signs != 0x55;
}

// Maps one three-bit selector to Vulkan. A component that selects itself becomes IDENTITY, so an
// unswizzled view has an all-identity mapping, which is what devices without
// imageViewFormatSwizzle require.
VkComponentSwizzle ComponentOfSwizzle(uint32_t selector, uint32_t own_component) {
  if (selector == own_component)
    return VK_COMPONENT_SWIZZLE_IDENTITY;
  switch (selector) {
    case 0:
      return VK_COMPONENT_SWIZZLE_R;
    case 1:
      return VK_COMPONENT_SWIZZLE_G;
    case 2:
      return VK_COMPONENT_SWIZZLE_B;
    case 3:
      return VK_COMPONENT_SWIZZLE_A;
    case 4:
      return VK_COMPONENT_SWIZZLE_ZERO;
    case 5:
      return VK_COMPONENT_SWIZZLE_ONE;
    // Selectors 6 and 7 fit in the three bits but name no source, so the component is left as it
    // is.
    default:
      return VK_COMPONENT_SWIZZLE_IDENTITY;
  }
}

// Component 0 sits in the lowest three bits. 0x688 splits into 0, 1, 2, 3 and gives four
// identities; 0x60A splits into 2, 1, 0, 3 and gives B, identity, R, identity, which exchanges red
// and blue.
VkComponentMapping ComponentMappingOfSwizzle(uint32_t host_swizzle) {
  return {ComponentOfSwizzle(host_swizzle & 7, 0), ComponentOfSwizzle((host_swizzle >> 3) & 7, 1),
          ComponentOfSwizzle((host_swizzle >> 6) & 7, 2),
          ComponentOfSwizzle((host_swizzle >> 9) & 7, 3)};
}

// The formats an image of a pair is created in: one, or the unsigned and the signed format of a
// pair that shares one image in two formats (the image is then of mutable format). The key's
// signed bit picks the side of a pair of separate images.
uint32_t ChooseImageFormats(const HostFormatSet& set, const TextureCache::TextureKey& key,
                            VkFormat formats_out[2]) {
  // Returns how many entries of formats_out were written. Entry 0 becomes the image's own format
  // and entry 1 is written just for a return of 2, so callers must not read past the count.
  const VkFormat unsigned_format = set.format_unsigned.format;
  const VkFormat signed_format = set.format_signed.format;
  if (unsigned_format == VK_FORMAT_UNDEFINED && signed_format == VK_FORMAT_UNDEFINED)
    return 0;
  // With one side missing there is nothing to choose, so the key's signed bit is not consulted
  // here or in the next case.
  if (signed_format == VK_FORMAT_UNDEFINED) {
    formats_out[0] = unsigned_format;
    return 1;
  }
  if (unsigned_format == VK_FORMAT_UNDEFINED) {
    formats_out[0] = signed_format;
    return 1;
  }
  if (!set.signed_shares_image) {
    formats_out[0] = key.signed_separate ? signed_format : unsigned_format;
    return 1;
  }
  formats_out[0] = unsigned_format;
  // One format serving both interpretations needs no mutable image. GetView follows the same rule
  // and leaves the signed bit out of its view key then.
  if (signed_format == unsigned_format)
    return 1;
  formats_out[1] = signed_format;
  return 2;
}

}  // namespace

// Gives the stages, accesses and layout that stand for a usage on either side of a barrier.
// TransitionTextureUsage calls it for the old and the new usage, so a new usage needs its entry
// here before a texture can be moved to it.
VulkanTextureCache::UsageMasks VulkanTextureCache::UsageMasksOfTexture(Usage usage) const {
  switch (usage) {
    case Usage::kCopyDestination:
      return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    case Usage::kShaderSample:
      return {guest_shader_pipeline_stages_, VK_ACCESS_SHADER_READ_BIT,
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // The layout is the one of kShaderSample but the stages are fixed to fragment and compute.
    // Since it is a usage of its own, switching between the two still produces a barrier.
    case Usage::kSwapSample:
      return {VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    case Usage::kUndefined:
      break;
  }
  // As the old side of a barrier, the undefined layout lets Vulkan discard the image's contents,
  // so it fits just an image whose data isn't needed any more or was never written.
  return {0, 0, VK_IMAGE_LAYOUT_UNDEFINED};
}

// Returns whether a barrier was added. SetUsage stores the new usage and hands back the previous
// one, so the tracked state has already changed when the barrier is built; callers must not set
// the usage themselves beforehand, or the barrier is skipped.
bool VulkanTextureCache::TransitionTextureUsage(VulkanTexture& texture, Usage new_usage) {
  const Usage old_usage = texture.SetUsage(new_usage);
  if (old_usage == new_usage)
    return false;
  const UsageMasks from = UsageMasksOfTexture(old_usage);
  const UsageMasks to = UsageMasksOfTexture(new_usage);
  // Usage is tracked for the texture as a whole, not per level or layer, so the barrier has to
  // cover all levels and layers to keep the tracked usage true for each of them.
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                         VK_REMAINING_ARRAY_LAYERS};
  command_processor_.AddImageBarrier(texture.image(), range, from.stages, to.stages, from.access,
                                     to.access, from.layout, to.layout);
  return true;
}

// Creates the image for a key, or with as_2d_slice a single-level, single-layer 2D image of the
// same width and height, whatever the key's dimension. On success the caller owns the image and
// its allocation and passes both to a VulkanTexture.
bool VulkanTextureCache::CreateTextureImage(
    const TextureKey& key, bool as_2d_slice, VkImage& image_out,
    ui::vulkan::VulkanMemoryAllocator::Allocation*& allocation_out) {
  // Both outputs are cleared first so that the early returns below leave null handles and not
  // stale ones.
  image_out = VK_NULL_HANDLE;
  allocation_out = nullptr;
  const HostFormatSet& set = LookUpHostFormats(key);
  VkFormat formats[2];
  const uint32_t format_count = ChooseImageFormats(set, key, formats);
  if (format_count == 0) {
    MarkFormatUnsupported(key.GetFormat(), kUnsupportedResource);
    return false;
  }
  if (!memory_allocator_)
    return false;
  const xenos::TextureDimension dimension = key.GetDimension();
  // Decides where the key's third size goes. For a size of 16, a 3D image gets depth 16 and one
  // layer, a 2D one depth 1 and 16 layers, and a 2D slice depth 1 and one layer.
  const bool is_3d = dimension == xenos::TextureDimension::k3D && !as_2d_slice;

  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Vulkan allows a view in a format other than the image's own just on a mutable-format image,
  // and the signed view of a shared pair is such a view.
  if (format_count > 1)
    image_info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  // A cube view can be made just on an image created with this flag. 1D textures take the 2D image
  // type below, matching the 2D view types GetView gives them.
  if (dimension == xenos::TextureDimension::kCube && !as_2d_slice)
    image_info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  image_info.imageType = is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  image_info.format = formats[0];
  image_info.extent.width = key.GetWidth();
  image_info.extent.height = key.GetHeight();
  // Textures of scaled resolves hold the enlarged pixels, while the key keeps the guest size, so
  // the scale is applied to the extent alone.
  if (key.scaled_resolve) {
    image_info.extent.width *= draw_resolution_scale_x();
    image_info.extent.height *= draw_resolution_scale_y();
  }
  image_info.extent.depth = is_3d ? key.GetDepthOrArraySize() : 1;
  // mip_max_level is the index of the last level, not a count: 0 means one level and 3 means four.
  image_info.mipLevels = as_2d_slice ? 1 : key.mip_max_level + 1;
  image_info.arrayLayers = (is_3d || as_2d_slice) ? 1 : key.GetDepthOrArraySize();
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage =
      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | extra_image_usage_;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Declared outside the condition because image_info.pNext may point to it until CreateImage
  // returns. The list tells the driver which view formats to expect, so it need not prepare a
  // mutable image for every compatible one.
  VkImageFormatListCreateInfo format_list = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  if (format_count > 1 && command_processor_.GetVulkanDevice().extensions().khr_image_format_list) {
    format_list.viewFormatCount = format_count;
    format_list.pViewFormats = formats;
    image_info.pNext = &format_list;
  }
  return memory_allocator_->CreateImage(image_info, {ui::vulkan::util::MemoryPurpose::kDeviceLocal},
                                        image_out, allocation_out) == VK_SUCCESS;
}

std::unique_ptr<TextureCache::Texture> VulkanTextureCache::CreateTexture(const TextureKey& key) {
  VkImage image;
  ui::vulkan::VulkanMemoryAllocator::Allocation* allocation;
  // The generic cache logs the failure with the key.
  if (!CreateTextureImage(key, false, image, allocation))
    return nullptr;
  // The texture takes over the image and the allocation; its destructor releases them.
  return std::make_unique<VulkanTexture>(*this, key, image, allocation);
}

VulkanTextureCache::VulkanTexture::VulkanTexture(
    VulkanTextureCache& cache, const TextureKey& key, VkImage image,
    ui::vulkan::VulkanMemoryAllocator::Allocation* allocation, bool track_usage)
    : Texture(cache, key, track_usage), image_(image), allocation_(allocation) {
  // Counts the size of the actual allocation, which can exceed the size of the texels because of
  // alignment and tiling.
  SetHostMemoryUsage(cache.memory_allocator()->GetAllocationInfo(allocation).size);
}

// No submission that samples the texture may still be running, as the handles are destroyed at
// once. The views go before the images they were made on: wrapper_views_ refer to the wrapper's
// image, so the wrapper is released last.
VulkanTextureCache::VulkanTexture::~VulkanTexture() {
  VulkanTextureCache& cache = vulkan_cache();
  const ui::vulkan::VulkanDevice& device = cache.command_processor().GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  for (const auto& [view_key, view] : views_)
    dfn.vkDestroyImageView(device.device(), view, nullptr);
  for (VkImageView view : wrapper_views_) {
    if (view != VK_NULL_HANDLE)
      dfn.vkDestroyImageView(device.device(), view, nullptr);
  }
  cache.memory_allocator()->DestroyImage(image_, allocation_);
  wrapper_3d_as_2d_.reset();
}

// Returns a view that the texture owns and keeps until its destruction, so callers must not
// destroy it. Null means that the format has no such interpretation or that creation failed.
VkImageView VulkanTextureCache::VulkanTexture::GetView(bool is_signed, uint32_t host_swizzle,
                                                       bool is_array) {
  VulkanTextureCache& cache = vulkan_cache();
  const HostFormatSet& set = cache.LookUpHostFormats(key());
  const VkFormat format = is_signed ? set.format_signed.format : set.format_unsigned.format;
  if (format == VK_FORMAT_UNDEFINED)
    return VK_NULL_HANDLE;
  const ui::vulkan::VulkanDevice& device = cache.command_processor().GetVulkanDevice();
  // Replaced before the key is built, so on such devices all requested swizzles share one view.
  if (!device.properties().imageViewFormatSwizzle)
    host_swizzle = kHostSwizzleRGBA;
  host_swizzle &= 0xFFF;
  // Cube and 3D views have no array variant here; clearing the flag keeps a second, identical view
  // from being made under another key.
  const xenos::TextureDimension dimension = key().GetDimension();
  if (dimension != xenos::TextureDimension::k1D && dimension != xenos::TextureDimension::k2D)
    is_array = false;

  // A signed array view with swizzle 0x688 and differing formats gets 0x688 << 1 = 0xD10, then bit
  // 0 and bit 13, which makes 0x2D11.
  uint32_t view_key = host_swizzle << kViewKeySwizzleShift;
  if (is_signed && set.format_signed.format != set.format_unsigned.format)
    view_key |= kViewKeySigned;
  if (is_array)
    view_key |= kViewKeyArray;
  if (auto found = views_.find(view_key); found != views_.end())
    return found->second;

  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = image_;
  switch (dimension) {
    case xenos::TextureDimension::kCube:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_CUBE;
      break;
    case xenos::TextureDimension::k3D:
      view_info.viewType = VK_IMAGE_VIEW_TYPE_3D;
      break;
    default:
      view_info.viewType = is_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
      break;
  }
  view_info.format = format;
  view_info.components = ComponentMappingOfSwizzle(host_swizzle);
  // A plain 2D view must cover exactly one layer, so it shows layer 0 of an array. The other types
  // take all layers of the image.
  view_info.subresourceRange = {
      VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
      view_info.viewType == VK_IMAGE_VIEW_TYPE_2D ? 1u : uint32_t(VK_REMAINING_ARRAY_LAYERS)};
  VkImageView view;
  if (device.functions().vkCreateImageView(device.device(), &view_info, nullptr, &view) !=
      VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanTextureCache: Failed to create an image view for Vulkan format {} "
                  "({}signed) with swizzle 0x{:3X}",
                  uint32_t(format), is_signed ? "" : "un", host_swizzle);
    // Nothing is stored on failure, so the next request for this view tries again.
    return VK_NULL_HANDLE;
  }
  views_.emplace(view_key, view);
  return view;
}

// Gives a 2D view of a 3D texture through a separate 2D image, created and loaded on first need
// and owned by this texture. A 3D image can't simply be given a plain 2D view.
VkImageView VulkanTextureCache::VulkanTexture::GetOrCreate3DAs2DImageView(bool is_signed,
                                                                          uint32_t host_swizzle) {
  if (!cvars::gpu_3d_to_2d_texture)
    return VK_NULL_HANDLE;
  VkImageView& cached_view = wrapper_views_[is_signed ? 1 : 0];
  if (cached_view != VK_NULL_HANDLE)
    return cached_view;
  VulkanTextureCache& cache = vulkan_cache();
  const ui::vulkan::VulkanDevice& device = cache.command_processor().GetVulkanDevice();
  const HostFormatSet& set = cache.LookUpHostFormats(key());

  if (!wrapper_3d_as_2d_) {
    // The wrapper is cut down to one slice and one level, but its key still says 3D. The true
    // passed to CreateTextureImage is what makes the image 2D.
    TextureKey wrapper_key = key();
    wrapper_key.depth_or_array_size_minus_1 = 0;
    wrapper_key.mip_max_level = 0;
    // The same format choice as the texture itself: when the pair shares one image in two
    // formats the wrapper is of mutable format too, since views of both are made on it.
    VkImage image;
    ui::vulkan::VulkanMemoryAllocator::Allocation* allocation;
    if (!cache.CreateTextureImage(wrapper_key, true, image, allocation)) {
      QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create 3D-as-2D wrapper image");
      return VK_NULL_HANDLE;
    }
    auto wrapper = std::make_unique<VulkanTexture>(cache, wrapper_key, image, allocation, false);
    wrapper->is_3d_as_2d_wrapper_ = true;
    for (VkImageView& view : wrapper_views_) {
      if (view != VK_NULL_HANDLE) {
        device.functions().vkDestroyImageView(device.device(), view, nullptr);
        view = VK_NULL_HANDLE;
      }
    }
    wrapper_3d_as_2d_ = std::move(wrapper);
    // The wrapper has an image of its own, so its data has to be loaded separately from the 3D
    // texture's. If that fails the wrapper is dropped, and a later call starts again with a new
    // image.
    if (!cache.LoadTextureData(*wrapper_3d_as_2d_)) {
      QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to load 3D-as-2D wrapper data");
      wrapper_3d_as_2d_.reset();
      return VK_NULL_HANDLE;
    }
    // Must follow the load, which writes the image; this moves the wrapper to the layout in which
    // shaders sample it.
    cache.TransitionTextureUsage(*wrapper_3d_as_2d_, Usage::kShaderSample);
  }

  const VkFormat format = is_signed ? set.format_signed.format : set.format_unsigned.format;
  if (format == VK_FORMAT_UNDEFINED)
    return VK_NULL_HANDLE;
  VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = wrapper_3d_as_2d_->image();
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  view_info.components = ComponentMappingOfSwizzle(
      device.properties().imageViewFormatSwizzle ? host_swizzle : kHostSwizzleRGBA);
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  if (device.functions().vkCreateImageView(device.device(), &view_info, nullptr, &cached_view) !=
      VK_SUCCESS) {
    // The handle's content can't be relied on after a failed creation. Null keeps it from being
    // returned as a cached view or destroyed later.
    cached_view = VK_NULL_HANDLE;
    QOV_LOG_ERROR(kLogGpu, "VulkanTextureCache: Failed to create 3D-as-2D wrapper image view");
    return VK_NULL_HANDLE;
  }
  return cached_view;
}

// Prepares the textures in the mask for sampling. The base class goes first because the loops
// below read the bindings it maintains.
void VulkanTextureCache::RequestTextures(uint32_t used_texture_mask) {
  TextureCache::RequestTextures(used_texture_mask);

  if (cvars::gpu_3d_to_2d_texture) {
    // Creates the wrappers ahead of GetBindingImageView, which otherwise would have to create and
    // load them itself. Each round handles the lowest set bit and then clears it: 0b1010 visits
    // bindings 1 and 3.
    for (uint32_t mask = used_texture_mask; mask != 0; mask &= mask - 1) {
      const TextureBinding& binding = texture_binding(uint32_t(std::countr_zero(mask)));
      if (!binding.key.is_valid || binding.key.GetDimension() != xenos::TextureDimension::k3D)
        continue;
      if (binding.texture != nullptr) {
        static_cast<VulkanTexture*>(binding.texture)
            ->GetOrCreate3DAs2DImageView(false, binding.host_swizzle);
      }
      if (binding.texture_signed != nullptr) {
        static_cast<VulkanTexture*>(binding.texture_signed)
            ->GetOrCreate3DAs2DImageView(true, binding.host_swizzle);
      }
    }
  }

  for (uint32_t mask = used_texture_mask; mask != 0; mask &= mask - 1) {
    const TextureBinding& binding = texture_binding(uint32_t(std::countr_zero(mask)));
    if (!binding.key.is_valid)
      continue;
    // Separate signed and unsigned images each have their own usage and need their own barrier.
    // When a texture has the usage already, the transition does nothing.
    for (Texture* texture : {binding.texture, binding.texture_signed}) {
      if (texture == nullptr)
        continue;
      texture->MarkUsed();
      TransitionTextureUsage(*static_cast<VulkanTexture*>(texture), Usage::kShaderSample);
    }
  }
}

// Rebuilds the views of the bindings in the mask, which GetBindingImageView then hands out. It has
// to run again when a binding's texture, swizzle or signs change.
void VulkanTextureCache::RefreshTextureBindings(uint32_t binding_mask) {
  for (uint32_t mask = binding_mask; mask != 0; mask &= mask - 1) {
    const uint32_t index = uint32_t(std::countr_zero(mask));
    BindingViews& views = binding_views_[index];
    // Cleared before the validity check so that a binding that became invalid doesn't keep views
    // of its former texture.
    views = BindingViews();
    const TextureBinding& binding = texture_binding(index);
    if (!binding.key.is_valid)
      continue;
    const HostFormatSet& set = LookUpHostFormats(binding.key);
    const bool needs_unsigned = AnySignUnsigned(binding.swizzled_signs);
    const bool needs_signed = AnySignSigned(binding.swizzled_signs);
    const bool has_unsigned = set.format_unsigned.format != VK_FORMAT_UNDEFINED;
    const bool has_signed = set.format_signed.format != VK_FORMAT_UNDEFINED;
    // Needed but missing interpretations are recorded and their view stays null;
    // GetBindingImageView then substitutes a null view.
    if (needs_unsigned && !has_unsigned)
      MarkFormatUnsupported(binding.key.GetFormat(), kUnsupportedUnsigned);
    if (needs_signed && !has_signed)
      MarkFormatUnsupported(binding.key.GetFormat(), kUnsupportedSigned);
    auto* texture = static_cast<VulkanTexture*>(binding.texture);
    // A pair of separate images keeps the signed data in the binding's signed texture.
    auto* texture_signed = has_unsigned && has_signed && !set.signed_shares_image
                               ? static_cast<VulkanTexture*>(binding.texture_signed)
                               : texture;
    if (needs_unsigned && has_unsigned && texture != nullptr)
      views.view_unsigned = texture->GetView(false, binding.host_swizzle);
    if (needs_signed && has_signed && texture_signed != nullptr)
      views.view_signed = texture_signed->GetView(true, binding.host_swizzle);
  }
}

// Picks the view whose type matches what the shader declares: 0 and 1 for 1D and 2D, 2 for 3D, 3
// for cube. A texture of another dimension isn't bound, except for a 3D texture read as 2D.
VkImageView VulkanTextureCache::GetBindingImageView(uint32_t binding_index,
                                                    uint32_t expected_dimension, bool is_signed) {
  const TextureBinding& binding = texture_binding(binding_index & (kFetchConstantCount - 1));
  VkImageView view = VK_NULL_HANDLE;
  if (binding.key.is_valid) {
    const xenos::TextureDimension dimension = binding.key.GetDimension();
    const BindingViews& views = binding_views_[binding_index & (kFetchConstantCount - 1)];
    const VkImageView binding_view = is_signed ? views.view_signed : views.view_unsigned;
    switch (expected_dimension) {
      case 0:
      case 1:
        if (dimension == xenos::TextureDimension::k1D ||
            dimension == xenos::TextureDimension::k2D) {
          view = binding_view;
        } else if (dimension == xenos::TextureDimension::k3D) {
          // A 2D fetch of a 3D texture reads its first slice through the 2D wrapper.
          if (is_signed && AnySignSigned(binding.swizzled_signs)) {
            // Chooses between the two textures by the same rule as RefreshTextureBindings: the
            // signed one just when both formats exist in separate images.
            const HostFormatSet& set = LookUpHostFormats(binding.key);
            auto* texture = static_cast<VulkanTexture*>(
                set.format_unsigned.format != VK_FORMAT_UNDEFINED &&
                        set.format_signed.format != VK_FORMAT_UNDEFINED && !set.signed_shares_image
                    ? binding.texture_signed
                    : binding.texture);
            if (texture != nullptr)
              view = texture->GetOrCreate3DAs2DImageView(true, binding.host_swizzle);
          } else if (binding.texture != nullptr) {
            view = static_cast<VulkanTexture*>(binding.texture)
                       ->GetOrCreate3DAs2DImageView(false, binding.host_swizzle);
          }
        }
        break;
      case 2:
        if (dimension == xenos::TextureDimension::k3D)
          view = binding_view;
        break;
      case 3:
        if (dimension == xenos::TextureDimension::kCube)
          view = binding_view;
        break;
      default:
        break;
    }
  }
  if (view != VK_NULL_HANDLE)
    return view;
  // With the nullDescriptor feature a null handle may be written to a descriptor. Without it a
  // real view is required, and its type must fit the shader's declaration, hence one per
  // dimension.
  if (command_processor_.GetVulkanDevice().properties().nullDescriptor)
    return VK_NULL_HANDLE;
  switch (expected_dimension) {
    case 2:
      return null_image_view_3d_;
    case 3:
      return null_image_view_cube_;
    default:
      return null_image_view_2d_array_;
  }
}

// Finds, loads and transitions the texture to present, described by the first fetch constant. It
// does the work itself, without RequestTextures. Null means there is nothing to show; the sizes
// and the format are written on success alone, so callers must check the view first.
VkImageView VulkanTextureCache::GetSwapTextureView(uint32_t& width_out, uint32_t& height_out,
                                                   xenos::TextureFormat& format_out,
                                                   uint32_t* unscaled_width_out,
                                                   uint32_t* unscaled_height_out,
                                                   bool* red_blue_swap_out) {
  xenos::TextureFetch fetch;
  for (uint32_t word = 0; word < kFetchConstantWords; ++word)
    fetch.words[word] = register_file().Get(kFetchConstantFirstRegister + word);
  TextureKey key;
  BindingInfoFromFetchConstant(fetch, key, nullptr);
  if (!key.is_valid || key.GetDimension() != xenos::TextureDimension::k2D || key.base_page == 0)
    return VK_NULL_HANDLE;
  auto* texture = static_cast<VulkanTexture*>(FindOrCreateTexture(key));
  if (texture == nullptr)
    return VK_NULL_HANDLE;
  // The guest swizzle is in bits 1 to 12 of word 3. It is combined with the swizzle of the host
  // format, since that format may store the components in another order.
  const uint32_t swizzle =
      GuestToHostSwizzle((fetch.words[3] >> 1) & 0xFFF, LookUpHostFormats(texture->key()).swizzle);
  // The mask keeps the first three selectors and ignores alpha. 0xA is 2, 1, 0: red reads
  // component 2 and blue component 0. 0x60A therefore reports a swap, while 0x688 leaves 0x88 and
  // doesn't.
  if (red_blue_swap_out != nullptr)
    *red_blue_swap_out = (swizzle & 0x1FF) == 0xA;
  // Asked for before the load, so a texture that can't be viewed costs no upload. The presenter
  // gets a plain 2D view, not an array.
  const VkImageView view = texture->GetView(false, swizzle, false);
  if (view == VK_NULL_HANDLE)
    return VK_NULL_HANDLE;
  if (!LoadTextureData(*texture))
    return VK_NULL_HANDLE;
  texture->MarkUsed();
  // Comes after the load, because loading may leave the image as a copy destination.
  TransitionTextureUsage(*texture, Usage::kSwapSample);

  // The main outputs give the size of the host image and the optional ones the guest size. At a
  // scale of 2x2, a 1280x720 scaled resolve reports 2560x1440 and 1280x720; other textures report
  // the same size in both.
  const TextureKey& texture_key = texture->key();
  width_out = texture_key.GetWidth();
  height_out = texture_key.GetHeight();
  if (texture_key.scaled_resolve) {
    width_out *= draw_resolution_scale_x();
    height_out *= draw_resolution_scale_y();
  }
  format_out = texture_key.GetFormat();
  if (unscaled_width_out != nullptr)
    *unscaled_width_out = texture_key.GetWidth();
  if (unscaled_height_out != nullptr)
    *unscaled_height_out = texture_key.GetHeight();
  return view;
}

}  // namespace qov::graphics::vulkan
