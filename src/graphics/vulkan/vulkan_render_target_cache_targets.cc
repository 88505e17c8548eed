// Host render targets of the Vulkan render target cache: their host and ownership transfer
// formats, their images, views and descriptor sets.

#include <algorithm>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

// Takes over the image, its memory, the views and the descriptor slot, all of which the destructor
// gives back. Views that do not apply are null: a colour target has no depth / stencil or stencil
// view, and view_transfer is set when ownership transfers use another format than the image.
// CreateRenderTarget builds the object as its last step, so a failure before it has just raw
// handles to destroy.
VulkanRenderTargetCache::VulkanRenderTarget::VulkanRenderTarget(
    RenderTargetKey key, VulkanRenderTargetCache& owner, VkImage image, VkDeviceMemory memory,
    VkImageView view_main, VkImageView view_depth_stencil, VkImageView view_stencil,
    VkImageView view_transfer, size_t descriptor_set_index)
    : RenderTarget(key),
      owner_(owner),
      image_(image),
      memory_(memory),
      view_main_(view_main),
      view_depth_stencil_(view_depth_stencil),
      view_stencil_(view_stencil),
      view_transfer_(view_transfer),
      descriptor_set_index_(descriptor_set_index) {}

VulkanRenderTargetCache::VulkanRenderTarget::~VulkanRenderTarget() {
  // Submissions still in flight may draw into the image or sample it: its objects go once they
  // completed (at once when nothing is in flight).
  owner_.descriptor_set_pool_for(key().is_depth()).Free(descriptor_set_index_);
  VulkanCommandProcessorServices& command_processor = owner_.command_processor();
  // The views are queued ahead of the image they look into, and the image ahead of the memory
  // bound to it. Null entries are normal here, as no target has all four views.
  for (VkImageView view : {view_transfer_, view_stencil_, view_depth_stencil_, view_main_}) {
    if (view != VK_NULL_HANDLE) {
      command_processor.DestroyImageViewAfterSubmission(view);
    }
  }
  command_processor.DestroyImageAfterSubmission(image_);
  command_processor.FreeMemoryAfterSubmission(memory_);
}

// The index has a meaning just within the pool it came from, so the pool is picked by is_depth()
// as it was at allocation. The set was written at creation and is not updated afterwards by this
// class, so it can be bound without further preparation once the image is in the shader read
// layout.
VkDescriptorSet VulkanRenderTargetCache::VulkanRenderTarget::GetDescriptorSet() const {
  return owner_.descriptor_set_pool_for(key().is_depth()).GetSet(descriptor_set_index_);
}

// Gives the sample count of the host image, which can be higher than the guest's: without native
// 2x attachments a 2x target gets four samples. Code that addresses samples therefore needs
// native_2x_attachments_ besides the key, as the host depth store does through its push constant.
VkSampleCountFlagBits VulkanRenderTargetCache::HostSampleCountOf(xenos::MsaaSamples msaa) const {
  switch (msaa) {
    case xenos::MsaaSamples::k1X:
      return VK_SAMPLE_COUNT_1_BIT;
    case xenos::MsaaSamples::k2X:
      return native_2x_attachments_ ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
    // Also reached by the sample field's unused value 3, which CreateRenderTarget rejects before
    // it creates the image.
    default:
      return VK_SAMPLE_COUNT_4_BIT;
  }
}

// Picks the format of the image and of its main view. A value outside the switch gives
// VK_FORMAT_UNDEFINED, which CreateRenderTarget has to test before it uses the result.
// ResolveClearValueOf encodes clear colours for these same choices, so a format changed here must
// be changed there too.
VkFormat VulkanRenderTargetCache::HostColorFormatOf(xenos::ColorRenderTargetFormat format) const {
  using F = xenos::ColorRenderTargetFormat;
  switch (format) {
    case F::k_8_8_8_8:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case F::k_8_8_8_8_GAMMA:
      // The 16-bit image holds linear values, so clear colours are converted from gamma for it;
      // the 8-bit one keeps the guest's encoded values.
      return gamma_stored_as_unorm16_ ? VK_FORMAT_R16G16B16A16_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    case F::k_2_10_10_10:
    case F::k_2_10_10_10_AS_10_10_10_10:
      return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
    case F::k_2_10_10_10_FLOAT:
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case F::k_16_16:
      // The flag changes how the same 16 guest bits are interpreted: 0x3C00 is 1.0 as a half float
      // but 15360 / 32767, about 0.47, as a signed normalized value.
      return k_16_16_as_float_ ? VK_FORMAT_R16G16_SFLOAT : VK_FORMAT_R16G16_SNORM;
    case F::k_16_16_16_16:
      return k_16_16_16_16_as_float_ ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_R16G16B16A16_SNORM;
    case F::k_16_16_FLOAT:
      return VK_FORMAT_R16G16_SFLOAT;
    case F::k_32_FLOAT:
      return VK_FORMAT_R32_SFLOAT;
    case F::k_32_32_FLOAT:
      return VK_FORMAT_R32G32_SFLOAT;
  }
  return VK_FORMAT_UNDEFINED;
}

// Floating-point guest depth gets the 32-bit float format whatever the host supports, and so does
// kD24S8 where the 24-bit format is missing. Both results carry stencil, so the views and barriers
// can name both aspects.
VkFormat VulkanRenderTargetCache::HostDepthFormatOf(xenos::DepthRenderTargetFormat format) const {
  if (format == xenos::DepthRenderTargetFormat::kD24S8 && d24_unorm_supported_) {
    return VK_FORMAT_D24_UNORM_S8_UINT;
  }
  return VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// The sample count must be in the intersection of the three masks. With 1, 2 and 4 samples allowed
// for colour and for integer sampling (7) but just 1 for integer attachments, a query for 4 gives
// 7 & 7 & 1 & 4 = 0, and the caller falls back to the ordinary format.
bool VulkanRenderTargetCache::IntegerColorUsableAt(VkSampleCountFlagBits samples) const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  // Sampling an integer image at the count is not enough: ownership transfers also draw into it,
  // and integer colour attachments may be limited to fewer samples than float ones.
  return (properties.framebufferColorSampleCounts & properties.sampledImageIntegerSampleCounts &
          properties.framebufferIntegerColorSampleCounts & samples) != 0;
}

// Prefers an unsigned integer format of the same size, because a copy through it keeps the exact
// bits. Float or normalized formats may not: the signed normalized codes 0x8000 and 0x8001 both
// read as -1, and NaN bits may change. The answer depends on the sample count too, so one guest
// format can transfer as integer at 1x and as its own format at 4x.
VkFormat VulkanRenderTargetCache::OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat format,
                                                            xenos::MsaaSamples msaa,
                                                            bool* is_integer_out) const {
  using F = xenos::ColorRenderTargetFormat;
  VkFormat integer_format = VK_FORMAT_UNDEFINED;
  bool formats_ok = false;
  switch (format) {
    case F::k_16_16:
    case F::k_16_16_FLOAT:
      integer_format = VK_FORMAT_R16G16_UINT;
      formats_ok = uint16_copy_formats_ok_;
      break;
    case F::k_16_16_16_16:
    case F::k_16_16_16_16_FLOAT:
      integer_format = VK_FORMAT_R16G16B16A16_UINT;
      formats_ok = uint16_copy_formats_ok_;
      break;
    case F::k_32_FLOAT:
      integer_format = VK_FORMAT_R32_UINT;
      formats_ok = uint32_copy_formats_ok_;
      break;
    case F::k_32_32_FLOAT:
      integer_format = VK_FORMAT_R32G32_UINT;
      formats_ok = uint32_copy_formats_ok_;
      break;
    default:
      break;
  }
  // The test uses the host's count, not the guest's: a 2x target on a host without 2x attachments
  // is checked at 4 samples.
  const bool is_integer = formats_ok && IntegerColorUsableAt(HostSampleCountOf(msaa));
  if (is_integer_out != nullptr) {
    *is_integer_out = is_integer;
  }
  return is_integer ? integer_format : HostColorFormatOf(format);
}

// Creates the image, then its views, then its descriptor set, and returns null when a step fails,
// after destroying what the earlier steps made.
VulkanRenderTargetCache::RenderTarget* VulkanRenderTargetCache::CreateRenderTarget(
    RenderTargetKey key) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  const xenos::MsaaSamples msaa = key.msaa();
  const uint32_t width = key.width() * draw_resolution_scale_x();
  const uint32_t height =
      ComputeRenderTargetHeight(key.pitch_tiles_32(), msaa) * draw_resolution_scale_y();
  const uint32_t guest_samples = 1u << uint32_t(msaa);

  VkImageCreateInfo image_info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = HostSampleCountOf(msaa);
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkFormat transfer_format = VK_FORMAT_UNDEFINED;
  if (key.is_depth()) {
    image_info.format =
        HostDepthFormatOf(static_cast<xenos::DepthRenderTargetFormat>(key.resource_format()));
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  } else {
    const auto color_format = static_cast<xenos::ColorRenderTargetFormat>(key.resource_format());
    image_info.format = HostColorFormatOf(color_format);
    if (image_info.format == VK_FORMAT_UNDEFINED) {
      QOV_LOG_ERROR(kLogGpu, "VulkanRenderTargetCache: Unknown {} render target format {}", "color",
                    key.resource_format());
      return nullptr;
    }
    transfer_format = OwnershipTransferFormatOf(color_format, msaa);
    // A view in a format other than the image's requires the mutable flag, so the transfer format
    // has to be known before the image is created.
    if (transfer_format != image_info.format) {
      image_info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  }
  const char* format_name = GetRenderTargetKeyFormatName(key);

  // The update never asks for an empty render target, one wider than the host allows or one of
  // the sample field's unused value 3, but a key can name one (a pitch of 0 or 255 tiles): such
  // an image would be invalid to create.
  VkImage image;
  VkDeviceMemory memory;
  // The cheap checks stand first in the chain, so an invalid size or sample field is rejected
  // before the allocation is attempted. The image and memory handles are not read on this path.
  if (uint32_t(msaa) > uint32_t(xenos::MsaaSamples::k4X) || width == 0 || height == 0 ||
      width > MaxRenderTargetWidth() || height > MaxRenderTargetHeight() ||
      !util::CreateDedicatedAllocationImage(device, image_info, util::MemoryPurpose::kDeviceLocal,
                                            image, memory)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTarget: Failed to create a {}x{} {}xMSAA {} render target image",
                  width, height, guest_samples, format_name);
    return nullptr;
  }

  VkImageView view_main = VK_NULL_HANDLE;
  VkImageView view_depth_stencil = VK_NULL_HANDLE;
  VkImageView view_stencil = VK_NULL_HANDLE;
  VkImageView view_transfer = VK_NULL_HANDLE;
  // Destroys at once instead of after a submission, which is valid because no command has used the
  // image yet. It must not run once the VulkanRenderTarget exists, as that owns the handles.
  auto destroy_all = [&]() {
    for (VkImageView* view : {&view_transfer, &view_stencil, &view_depth_stencil, &view_main}) {
      util::DestroyAndNullHandle(dfn.vkDestroyImageView, vk_device, *view);
    }
    dfn.vkDestroyImage(vk_device, image, nullptr);
    dfn.vkFreeMemory(vk_device, memory, nullptr);
  };
  auto create_view = [&](VkFormat format, VkImageAspectFlags aspects, VkImageView& view_out) {
    VkImageViewCreateInfo view_info = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {aspects, 0, VK_REMAINING_MIP_LEVELS, 0,
                                  VK_REMAINING_ARRAY_LAYERS};
    if (dfn.vkCreateImageView(vk_device, &view_info, nullptr, &view_out) != VK_SUCCESS) {
      // Reset to null so that destroy_all does not take a failed view for a created one.
      view_out = VK_NULL_HANDLE;
      return false;
    }
    return true;
  };

  const char* role = key.is_depth() ? "depth" : "color";
  // A depth target's main view has the depth aspect alone, because a sampled image descriptor may
  // name just one of depth and stencil. The attachment needs both, hence the separate
  // view_depth_stencil.
  if (!create_view(image_info.format,
                   key.is_depth() ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT,
                   view_main)) {
    QOV_LOG_ERROR(
        kLogGpu,
        "VulkanRenderTarget: Failed to create a {} view for a {}x{} {}xMSAA {} render target", role,
        width, height, guest_samples, format_name);
    destroy_all();
    return nullptr;
  }
  if (key.is_depth()) {
    if (!create_view(image_info.format, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT,
                     view_depth_stencil)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTarget: Failed to create a depth / stencil view for a {}x{} "
                    "{}xMSAA {} render target",
                    width, height, guest_samples, format_name);
      destroy_all();
      return nullptr;
    }
    if (!create_view(image_info.format, VK_IMAGE_ASPECT_STENCIL_BIT, view_stencil)) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTarget: Failed to create a stencil view for a {}x{} {}xMSAA "
                    "render target",
                    width, height, guest_samples);
      destroy_all();
      return nullptr;
    }
  } else if (transfer_format != image_info.format &&
             !create_view(transfer_format, VK_IMAGE_ASPECT_COLOR_BIT, view_transfer)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTarget: Failed to create a transfer view for a {}x{} {}xMSAA {} "
                  "render target",
                  width, height, guest_samples, format_name);
    destroy_all();
    return nullptr;
  }

  ui::vulkan::SingleLayoutDescriptorSetPool& pool = descriptor_set_pool_for(key.is_depth());
  // Allocated after everything else that can fail, so no error path has to return a slot to the
  // pool.
  const size_t descriptor_set_index = pool.Allocate();
  if (descriptor_set_index == ui::vulkan::SingleLayoutDescriptorSetPool::kInvalidIndex) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to allocate sampled image descriptors for a {} "
                  "render target",
                  key.is_depth() ? "depth/stencil" : "color");
    destroy_all();
    return nullptr;
  }
  VkDescriptorImageInfo image_infos[2] = {};
  // Transfers sample a colour source through its integer view where it has one, which keeps the
  // bits exact; the main view serves when both formats are the same.
  image_infos[0].imageView = key.is_depth()                    ? view_main
                             : view_transfer != VK_NULL_HANDLE ? view_transfer
                                                               : view_main;
  // This is the layout that read_barrier puts a source into before it is sampled; the two must
  // stay the same.
  image_infos[0].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  image_infos[1].imageView = view_stencil;
  image_infos[1].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = pool.GetSet(descriptor_set_index);
  // Depth targets fill two descriptors, depth and then stencil. For colour the second entry has a
  // null view and is left out by the count of 1.
  write.descriptorCount = key.is_depth() ? 2 : 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  write.pImageInfo = image_infos;
  dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);

  return new VulkanRenderTarget(key, *this, image, memory, view_main, view_depth_stencil,
                                view_stencil, view_transfer, descriptor_set_index);
}

}  // namespace qov::graphics::vulkan
