// Set-up, path choice, teardown, the settings and the small queries of the Vulkan render target
// cache.

#include "graphics/vulkan/vulkan_render_target_cache.h"

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/vulkan/edram_ring_patch.h"
#include "graphics/vulkan/resolve_shaders.h"
#include "graphics/vulkan/shaders/host_depth_store_1xmsaa_comp.h"
#include "graphics/vulkan/shaders/host_depth_store_2xmsaa_comp.h"
#include "graphics/vulkan/shaders/host_depth_store_4xmsaa_comp.h"
#include "graphics/vulkan/shaders/transfer_rectangle_vert.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "ui/vulkan/vulkan_util.h"

// Only the exact text "fsi" asks for the interlock path; any other value starts from host render
// targets. Either way it is a request: Initialize ignores "fsi" on a device that lacks the
// features, and may itself move from host render targets to interlock.
QOV_DEFINE_STRING(render_target_path_vulkan, "", "Vulkan render target implementation path",
                  "GPU/Vulkan");
QOV_CVAR_LIFECYCLE(render_target_path_vulkan, qov::cvar::FlagLifecycle::kInitOnly);
QOV_DEFINE_BOOL(vulkan_rt_update_fast_path, true,
                "Skip the render target cache update for a draw whose render target inputs equal "
                "the previous draw's when nothing else changed the cache in between",
                "GPU/Vulkan");

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

// The order is that of the index given to GetResolveCopyShader and of resolve_copy_pipelines_, so
// an entry can't be moved here alone. The names serve the logs and the pipelines' debug names.
const char* const VulkanRenderTargetCache::kResolveCopyPipelineNames[kResolveCopyPipelineCount] = {
    "Resolve Copy Fast 32bpp 1x/2xMSAA",
    "Resolve Copy Fast 32bpp 4xMSAA",
    "Resolve Copy Fast 64bpp 1x/2xMSAA",
    "Resolve Copy Fast 64bpp 4xMSAA",
    "Resolve Copy Full 8bpp",
    "Resolve Copy Full 16bpp",
    "Resolve Copy Full 32bpp",
    "Resolve Copy Full 64bpp",
    "Resolve Copy Full 128bpp",
};

namespace {

// A host render target is drawn to and later sampled, by ownership transfers and dumps for
// instance, so a format needs both features to count as usable.
constexpr VkFormatFeatureFlags kRenderTargetFeatures =
    VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
// The same set layouts serve the transfers' fragment shaders and the compute shaders of the
// resolves, dumps and host depth stores, so their bindings are visible to both stages.
constexpr VkShaderStageFlags kFragmentAndCompute =
    VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
constexpr uint32_t kDescriptorSetsPerPool = 256;

const char* AvailabilityText(bool available) {
  return available ? "available" : "unavailable";
}

}  // namespace

// Only stores references and passes the scale to the base class. No Vulkan object exists until
// Initialize succeeds, and the command processor services must outlive the cache because Shutdown
// still takes the device from them.
VulkanRenderTargetCache::VulkanRenderTargetCache(const RegisterFile& register_file,
                                                 const memory::Memory& memory,
                                                 TraceWriter& trace_writer,
                                                 uint32_t draw_resolution_scale_x,
                                                 uint32_t draw_resolution_scale_y,
                                                 VulkanCommandProcessorServices& command_processor)
    : RenderTargetCache(register_file, memory, trace_writer, draw_resolution_scale_x,
                        draw_resolution_scale_y),
      command_processor_(command_processor),
      trace_writer_(trace_writer) {}

VulkanRenderTargetCache::~VulkanRenderTargetCache() {
  Shutdown(true);
}

// Chooses the path first, from the setting and the device's formats and sample counts, then makes
// the objects both paths share, and last those of the chosen path. The path can only move from
// host render targets to interlock on the way, never back, so each later check tests path_ again.
// Every failure return calls Shutdown first, which destroys whatever was already made.
// shared_memory_binding_count is the number of storage buffers the shared memory takes up in a
// shader stage.
bool VulkanRenderTargetCache::Initialize(uint32_t shared_memory_binding_count) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  // The interlock path binds the EDRAM buffer beside the shared memory's storage buffers.
  const bool interlock_available =
      (properties.fragmentShaderSampleInterlock || properties.fragmentShaderPixelInterlock) &&
      properties.fragmentStoresAndAtomics && properties.sampleRateShading &&
      properties.standardSampleLocations &&
      shared_memory_binding_count < properties.maxPerStageDescriptorStorageBuffers;

  // The strict comparison above leaves one storage buffer binding for the EDRAM: with a limit of 4
  // per stage, 3 shared memory bindings still allow interlock and 4 don't.
  path_ = cvars::render_target_path_vulkan.get() == "fsi" && interlock_available
              ? Path::kPixelShaderInterlock
              : Path::kHostRenderTargets;

  // Only optimal tiling is looked at. A format the device doesn't support at all reports no
  // features and so fails the mask tests below.
  auto format_features = [&](VkFormat format) {
    VkFormatProperties format_properties = {};
    device.vulkan_instance()->functions().vkGetPhysicalDeviceFormatProperties(
        device.physical_device(), format, &format_properties);
    return format_properties.optimalTilingFeatures;
  };
  auto usable_as_render_target = [&](VkFormat format) {
    // Comparing with the whole mask matters: a format that can be sampled but not rendered to
    // would pass a test for nonzero.
    return (format_features(format) & kRenderTargetFeatures) == kRenderTargetFeatures;
  };

  constexpr VkFormatFeatureFlags kDepthFeatures =
      VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  // A missing D24 format doesn't fail the set-up. It is remembered for HostDepthDiffersFromGuest,
  // which then reports that kD24S8 isn't held in its own encoding.
  d24_unorm_supported_ =
      (format_features(VK_FORMAT_D24_UNORM_S8_UINT) & kDepthFeatures) == kDepthFeatures;
  const bool r16g16_snorm = usable_as_render_target(VK_FORMAT_R16G16_SNORM);
  const bool r16g16b16a16_snorm = usable_as_render_target(VK_FORMAT_R16G16B16A16_SNORM);
  const bool r16g16_sfloat = usable_as_render_target(VK_FORMAT_R16G16_SFLOAT);
  const bool r16g16b16a16_sfloat = usable_as_render_target(VK_FORMAT_R16G16B16A16_SFLOAT);
  const bool r16g16b16a16_unorm = usable_as_render_target(VK_FORMAT_R16G16B16A16_UNORM);

  // SNORM is preferred and SFLOAT is the fallback. With SNORM missing and SFLOAT usable, both the
  // flag and the supported state become true; with both missing, the flag stays false and the path
  // choice below has to deal with it. The 64-bit format is decided in the same way, independently
  // of this one.
  k_16_16_as_float_ = false;
  bool k_16_16_supported = r16g16_snorm;
  if (!r16g16_snorm && r16g16_sfloat) {
    k_16_16_as_float_ = true;
    k_16_16_supported = true;
    QOV_LOG_WARN(kLogGpu,
                 "VulkanRenderTargetCache: R16G16_SNORM render target support is unavailable; "
                 "falling back to R16G16_SFLOAT for k_16_16");
  }
  k_16_16_16_16_as_float_ = false;
  bool k_16_16_16_16_supported = r16g16b16a16_snorm;
  if (!r16g16b16a16_snorm && r16g16b16a16_sfloat) {
    k_16_16_16_16_as_float_ = true;
    k_16_16_16_16_supported = true;
    QOV_LOG_WARN(kLogGpu,
                 "VulkanRenderTargetCache: R16G16B16A16_SNORM render target support is "
                 "unavailable; falling back to R16G16B16A16_SFLOAT for k_16_16_16_16");
  }

  // Both 16-bit formats are required, as a guest may select either. Interlock needs neither of
  // them, since its pixel shaders write guest encodings into the EDRAM buffer, which makes it the
  // way out where the device has it.
  if (path_ == Path::kHostRenderTargets && (!k_16_16_supported || !k_16_16_16_16_supported)) {
    if (interlock_available) {
      QOV_LOG_WARN(kLogGpu,
                   "VulkanRenderTargetCache: Host render target 16-bit formats are unsupported "
                   "(R16G16: {}, R16G16B16A16: {}); switching to fragment shader interlock path "
                   "for D3D12 parity",
                   AvailabilityText(k_16_16_supported), AvailabilityText(k_16_16_16_16_supported));
      // From here on the checks that apply to host render targets are skipped, as they all test
      // path_.
      path_ = Path::kPixelShaderInterlock;
    } else {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Host render target 16-bit formats are unsupported "
                    "(R16G16: {}, R16G16B16A16: {}), and fragment shader interlock fallback is "
                    "unavailable",
                    AvailabilityText(k_16_16_supported), AvailabilityText(k_16_16_16_16_supported));
      // Nothing has been created yet at this point, but leaving through Shutdown keeps all failure
      // exits alike.
      Shutdown();
      return false;
    }
  } else if (path_ == Path::kHostRenderTargets && cvars::gamma_render_target_as_unorm16 &&
             !r16g16b16a16_unorm) {
    // This is reached only when the 16-bit formats above are usable and the gamma setting asks for
    // linear 16-bit storage. The setting isn't dropped silently: without the UNORM format the path
    // changes, or the set-up fails.
    if (interlock_available) {
      QOV_LOG_WARN(kLogGpu,
                   "VulkanRenderTargetCache: R16G16B16A16_UNORM render target support is "
                   "unavailable for k_8_8_8_8_GAMMA linear storage; switching to fragment shader "
                   "interlock path for D3D12 parity");
      path_ = Path::kPixelShaderInterlock;
    } else {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: R16G16B16A16_UNORM render target support is "
                    "unavailable for k_8_8_8_8_GAMMA linear storage, and fragment shader "
                    "interlock fallback is unavailable");
      Shutdown();
      return false;
    }
  }

  // Ownership transfers copy raw bits through integer formats. One flag covers the 32-bit and the
  // 64-bit format of a component size, so losing either one clears it.
  uint16_copy_formats_ok_ = usable_as_render_target(VK_FORMAT_R16G16_UINT) &&
                            usable_as_render_target(VK_FORMAT_R16G16B16A16_UINT);
  if (!uint16_copy_formats_ok_) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanRenderTargetCache: R16G16/R16G16B16A16 UINT ownership transfer formats "
                 "are not supported");
  }
  uint32_copy_formats_ok_ =
      usable_as_render_target(VK_FORMAT_R32_UINT) && usable_as_render_target(VK_FORMAT_R32G32_UINT);
  if (!uint32_copy_formats_ok_) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanRenderTargetCache: R32/R32G32 UINT ownership transfer formats are not "
                 "supported");
  }

  const VkSampleCountFlags color_counts = properties.framebufferColorSampleCounts;
  const VkSampleCountFlags integer_counts = properties.sampledImageIntegerSampleCounts;
  // Only a warning here; whether the device can still use host render targets is decided with
  // bit_exact_transfers below.
  if ((color_counts & VK_SAMPLE_COUNT_4_BIT) && !(integer_counts & VK_SAMPLE_COUNT_4_BIT)) {
    QOV_LOG_WARN(kLogGpu,
                 "VulkanRenderTargetCache: 4x integer sampled-image support is unavailable");
  }

  // Both flags are reset first, so that an Initialize after a Shutdown doesn't keep values from
  // the earlier one.
  native_2x_attachments_ = false;
  native_2x_without_attachments_ = false;
  if (cvars::native_2x_msaa) {
    // The sample counts are bit masks, so their intersection keeps the 2-sample bit only if every
    // use of a 2x image allows it: colour, depth and stencil, each as an attachment and as a
    // sampled image. One missing use turns native 2x off for all of them.
    native_2x_attachments_ =
        (color_counts & properties.framebufferDepthSampleCounts &
         properties.framebufferStencilSampleCounts & properties.sampledImageColorSampleCounts &
         properties.sampledImageDepthSampleCounts & properties.sampledImageStencilSampleCounts &
         VK_SAMPLE_COUNT_2_BIT) != 0;
    // Passes without attachments have a sample count limit of their own, so this may be true while
    // native_2x_attachments_ is false, and the other way round.
    native_2x_without_attachments_ =
        (properties.framebufferNoAttachmentsSampleCounts & VK_SAMPLE_COUNT_2_BIT) != 0;
  }

  // Whether 2x needs 2-sample integer support is decided by what 2x becomes on this device (real
  // 2-sample images only with native 2x attachments), not by the setting that asks for it: a
  // device without 2-sample support must not lose host render targets for it.
  const bool bit_exact_transfers =
      uint16_copy_formats_ok_ && uint32_copy_formats_ok_ &&
      (!(color_counts & VK_SAMPLE_COUNT_4_BIT) || (integer_counts & VK_SAMPLE_COUNT_4_BIT)) &&
      (!native_2x_attachments_ ||
       ((color_counts & VK_SAMPLE_COUNT_2_BIT) && (integer_counts & VK_SAMPLE_COUNT_2_BIT)));
  // Take a device with colour at 1, 2 and 4 samples and integer sampling at 1 and 4 only. With
  // native 2x off it passes, as no 2-sample image is made; with native 2x on it fails for want of
  // 2-sample integer sampling, and the path changes or the set-up ends.
  if (path_ == Path::kHostRenderTargets && !bit_exact_transfers) {
    if (interlock_available) {
      QOV_LOG_WARN(kLogGpu,
                   "VulkanRenderTargetCache: Host render target ownership transfers can't be "
                   "bit-exact on this device; switching to fragment shader interlock path for "
                   "D3D12 parity");
      path_ = Path::kPixelShaderInterlock;
    } else {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Bit-exact host render target ownership transfers "
                    "require UINT transfer formats and integer sampled-image MSAA support, and "
                    "fragment shader interlock fallback is unavailable");
      Shutdown();
      return false;
    }
  }

  // Transfers of float render targets at a count where integer colour attachments are missing
  // go through the host format, which may change NaNs and denormals on the way.
  if (path_ == Path::kHostRenderTargets) {
    // Unlike the check above, this one only warns: sampling integers and rendering to integer
    // attachments are separate capabilities, and losing the latter costs exactness of float
    // targets but not the path.
    for (VkSampleCountFlagBits samples : {VK_SAMPLE_COUNT_2_BIT, VK_SAMPLE_COUNT_4_BIT}) {
      // 4 samples are always checked, 2 samples only with native 2x, because otherwise no 2-sample
      // attachment is made.
      if ((samples == VK_SAMPLE_COUNT_4_BIT || native_2x_attachments_) &&
          !IntegerColorUsableAt(samples)) {
        QOV_LOG_WARN(kLogGpu,
                     "VulkanRenderTargetCache: {}-sample integer color attachments are "
                     "unavailable; {}-sample ownership transfers of 16- and 32-bit float render "
                     "targets use their host formats and are not bit-exact",
                     uint32_t(samples), uint32_t(samples));
      }
    }
  }

  // Descriptor set layouts and the render targets' descriptor set pools.
  descriptor_set_layout_storage_buffer_ = util::CreateSingleBindingDescriptorSetLayout(
      device, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kFragmentAndCompute);
  if (descriptor_set_layout_storage_buffer_ == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the descriptor set layout with one "
                  "storage buffer");
    Shutdown();
    return false;
  }
  descriptor_set_layout_sampled_image_ = util::CreateSingleBindingDescriptorSetLayout(
      device, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kFragmentAndCompute);
  if (descriptor_set_layout_sampled_image_ == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the descriptor set layout with one "
                  "sampled image");
    Shutdown();
    return false;
  }
  {
    VkDescriptorSetLayoutBinding bindings[2] = {};
    // Bindings 0 and 1 are alike, one sampled image each. Transfers from depth and the depth dumps
    // use this layout, as they need two views in one set.
    for (uint32_t i = 0; i < 2; ++i) {
      bindings[i].binding = i;
      bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      bindings[i].descriptorCount = 1;
      bindings[i].stageFlags = kFragmentAndCompute;
    }
    VkDescriptorSetLayoutCreateInfo layout_info = {
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    layout_info.bindingCount = 2;
    layout_info.pBindings = bindings;
    if (dfn.vkCreateDescriptorSetLayout(vk_device, &layout_info, nullptr,
                                        &descriptor_set_layout_sampled_image_x2_) != VK_SUCCESS) {
      descriptor_set_layout_sampled_image_x2_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the descriptor set layout with two "
                    "sampled images");
      Shutdown();
      return false;
    }
  }
  {
    // The descriptor count follows the layout's bindings, 1 image here and 2 for the second pool.
    // The layouts must exist before the pools and be destroyed after them.
    VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1};
    descriptor_set_pool_sampled_image_ =
        std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
            device, kDescriptorSetsPerPool, 1, &pool_size, descriptor_set_layout_sampled_image_);
    pool_size.descriptorCount = 2;
    descriptor_set_pool_sampled_image_x2_ =
        std::make_unique<ui::vulkan::SingleLayoutDescriptorSetPool>(
            device, kDescriptorSetsPerPool, 1, &pool_size, descriptor_set_layout_sampled_image_x2_);
  }

  // The EDRAM buffer and its descriptor set.
  edram_buffer_size_ = VkDeviceSize{xenos::GetEdramSizeBytes()} * draw_resolution_scale_x() *
                       draw_resolution_scale_y();
  // The size grows with the product of both scales, so 2x2 takes four times the guest's EDRAM.
  // Shaders reach the buffer as a storage buffer, and the transfer usages also allow copies into
  // and out of it.
  if (!util::CreateDedicatedAllocationBuffer(
          device, edram_buffer_size_,
          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
              VK_BUFFER_USAGE_TRANSFER_DST_BIT,
          util::MemoryPurpose::kDeviceLocal, edram_buffer_, edram_buffer_memory_)) {
    QOV_LOG_ERROR(kLogGpu, "VulkanRenderTargetCache: Failed to create the EDRAM buffer");
    Shutdown();
    return false;
  }
  // The tracked use starts as the one the path's fragment shaders have: interlock reads and writes
  // the buffer while drawing, host render targets only read it there. No write is pending in a new
  // buffer.
  edram_buffer_use_ = path_ == Path::kPixelShaderInterlock ? EdramBufferUse::kFragmentReadWrite
                                                           : EdramBufferUse::kFragmentRead;
  edram_write_state_ = EdramWriteState::kNone;
  {
    VkDescriptorPoolSize pool_size = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // One set is enough: it is written once, below, and binds the same buffer for as long as the
    // cache is initialized.
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (dfn.vkCreateDescriptorPool(vk_device, &pool_info, nullptr,
                                   &edram_storage_buffer_descriptor_pool_) != VK_SUCCESS) {
      edram_storage_buffer_descriptor_pool_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the EDRAM buffer storage buffer "
                    "descriptor pool");
      Shutdown();
      return false;
    }
    VkDescriptorSetAllocateInfo allocate_info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate_info.descriptorPool = edram_storage_buffer_descriptor_pool_;
    allocate_info.descriptorSetCount = 1;
    // The set uses the one-storage-buffer layout, which is also set 0 of the resolve copy, resolve
    // clear, host depth store and dump pipeline layouts, so the same set can be bound with each of
    // them.
    allocate_info.pSetLayouts = &descriptor_set_layout_storage_buffer_;
    if (dfn.vkAllocateDescriptorSets(vk_device, &allocate_info,
                                     &edram_storage_buffer_descriptor_set_) != VK_SUCCESS) {
      edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to allocate the EDRAM buffer storage buffer "
                    "descriptor set");
      Shutdown();
      return false;
    }
    // The whole buffer is bound, so shaders address EDRAM from offset 0 at any scale.
    VkDescriptorBufferInfo buffer_info = {edram_buffer_, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = edram_storage_buffer_descriptor_set_;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    write.pBufferInfo = &buffer_info;
    dfn.vkUpdateDescriptorSets(vk_device, 1, &write, 0, nullptr);
  }

  // Resolves: the copy layout, the direct-resolve layouts and the copy pipelines.
  const bool edram_scaled = draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1;
  // CreatePrebuiltEdramPipeline reads this flag and appends to the name list, so both have to be
  // set before the first pipeline is made.
  edram_4096_tiles_ = xenos::GetEdramTileCount() == 4096;
  patched_prebuilt_names_.clear();
  // Resolve destinations are the command processor's transient sets of one storage buffer.
  const VkDescriptorSetLayout destination_layout =
      command_processor_.GetTransientDescriptorSetLayout(
          VulkanCommandProcessorServices::TransientDescriptorSetLayout::kStorageBufferCompute);
  {
    // Set 0 is the EDRAM source and set 1 the destination; the order has to match the set numbers
    // in the prebuilt copy shaders.
    const VkDescriptorSetLayout set_layouts[] = {descriptor_set_layout_storage_buffer_,
                                                 destination_layout};
    // Scaled and unscaled shaders take different constants, 4 words against 5. One layout can
    // serve all the copy pipelines because edram_scaled picks the same variant for each of them.
    const VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                                edram_scaled ? 16u : 20u};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 2;
    layout_info.pSetLayouts = set_layouts;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_constants;
    // The null test comes first, so the pipeline layout is never created with a null set layout,
    // and a missing destination layout ends in the same error.
    if (destination_layout == VK_NULL_HANDLE ||
        dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr,
                                   &resolve_copy_pipeline_layout_) != VK_SUCCESS) {
      resolve_copy_pipeline_layout_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the resolve copy pipeline layout");
      Shutdown();
      return false;
    }
    // Without a direct-resolve layout only the direct resolve attempt is given up.
    const VkPushConstantRange direct_push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 32};
    const VkDescriptorSetLayout source_layouts[] = {descriptor_set_layout_sampled_image_,
                                                    descriptor_set_layout_sampled_image_x2_};
    // Index 0 has a source set of one sampled image, index 1 a set of two. Here the destination is
    // set 0, the reverse of the copy layout above. The set count of 2 and the range count of 1
    // carry over in layout_info, and only the pointers change.
    for (uint32_t i = 0; i < 2; ++i) {
      const VkDescriptorSetLayout direct_set_layouts[] = {destination_layout, source_layouts[i]};
      layout_info.pSetLayouts = direct_set_layouts;
      layout_info.pPushConstantRanges = &direct_push_constants;
      if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr,
                                     &direct_resolve_pipeline_layouts_[i]) != VK_SUCCESS) {
        direct_resolve_pipeline_layouts_[i] = VK_NULL_HANDLE;
      }
    }
  }
  // All copy pipelines are made up front and each one is required, so a resolve never has to deal
  // with a missing one.
  for (uint32_t i = 0; i < kResolveCopyPipelineCount; ++i) {
    const PrebuiltShader shader = GetResolveCopyShader(i, edram_scaled);
    // The variant in the name is for the logs and the list of patched shaders; the debug name set
    // below goes without it.
    const std::string name =
        std::string(kResolveCopyPipelineNames[i]) + (edram_scaled ? " (scaled)" : " (unscaled)");
    resolve_copy_pipelines_[i] = CreatePrebuiltEdramPipeline(
        resolve_copy_pipeline_layout_, shader.code, shader.size_bytes, edram_scaled, name.c_str());
    if (resolve_copy_pipelines_[i] == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the resolve copy pipeline {}",
                    kResolveCopyPipelineNames[i]);
      Shutdown();
      return false;
    }
    SetPipelineDebugName(resolve_copy_pipelines_[i], kResolveCopyPipelineNames[i]);
  }

  // By now the path is final and the shared set layouts, the EDRAM buffer and the copy pipelines
  // exist. The two functions don't clean up after themselves: they return false and leave that to
  // the Shutdown call here.
  if (path_ == Path::kPixelShaderInterlock) {
    if (!InitializeInterlockObjects(edram_scaled)) {
      Shutdown();
      return false;
    }
  } else if (!InitializeHostRenderTargetObjects()) {
    Shutdown();
    return false;
  }

  // The list holds each shader whose ring constant was changed, the interlock clears included,
  // which is why it is logged only after the path's own objects are made.
  if (edram_4096_tiles_) {
    QOV_LOG_INFO(kLogGpu, "[qov-edram] Vulkan 4096-tile prebuilt resolve SPIR-V patched: {}",
                 patched_prebuilt_names_);
  }
  // These come last, once the path and the settings it fixes, such as the native 2x flags, can no
  // longer change.
  ResetLastRenderPass();
  InitializeOwnership();
  return true;
}

// Makes what only the interlock path needs: the compute pipelines that clear EDRAM for resolves,
// and one render pass with one framebuffer, neither with attachments. Initialize calls it after
// the shared objects exist. On failure it returns false with the earlier objects still in place,
// for the caller's Shutdown to destroy.
bool VulkanRenderTargetCache::InitializeInterlockObjects(bool edram_scaled) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Properties& properties = device.properties();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  // Interlocked pixel shaders store the guest's own depth and colour encodings: nothing is kept
  // at host precision and 2x is always 4 host samples with sample shading.
  gamma_stored_as_unorm16_ = false;
  float24_round_ = true;
  float24_convert_in_pixel_shader_ = true;
  // This overrides what Initialize found out about the device. It has to come after the path
  // choice, which used the device's own values to judge transfers on host render targets.
  native_2x_attachments_ = false;
  native_2x_without_attachments_ = false;

  // The resolve clears of the EDRAM buffer, 32bpp and 64bpp.
  {
    // The clears touch nothing but EDRAM, so one set and 16 bytes of constants are enough for both
    // pixel sizes and for both the scaled and unscaled shaders.
    const VkPushConstantRange push_constants = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 16};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &descriptor_set_layout_storage_buffer_;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr,
                                   &resolve_clear_pipeline_layout_) != VK_SUCCESS) {
      resolve_clear_pipeline_layout_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the resolve EDRAM buffer clear "
                    "pipeline layout");
      return false;
    }
  }
  // The index is 0 for 32bpp and 1 for 64bpp. These shaders address the EDRAM ring too, so they go
  // through the same patching as the copies.
  for (uint32_t i = 0; i < 2; ++i) {
    const bool is_64bpp = i != 0;
    const PrebuiltShader shader = GetResolveClearShader(is_64bpp, edram_scaled);
    const std::string name = std::string(is_64bpp ? "resolve_clear_64bpp" : "resolve_clear_32bpp") +
                             (edram_scaled ? " (scaled)" : " (unscaled)");
    resolve_clear_pipelines_[i] = CreatePrebuiltEdramPipeline(
        resolve_clear_pipeline_layout_, shader.code, shader.size_bytes, edram_scaled, name.c_str());
    if (resolve_clear_pipelines_[i] == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(
          kLogGpu,
          "VulkanRenderTargetCache: Failed to create the {}bpp resolve EDRAM buffer clear "
          "pipeline",
          is_64bpp ? 64 : 32);
      return false;
    }
  }
  {
    // The subpass names no attachments, as colour and depth go to the EDRAM storage buffer. Vulkan
    // therefore orders nothing between passes through attachments, and the dependencies below have
    // to do it.
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkSubpassDependency dependencies[2] = {};
    // Both directions get the same masks: fragment shader reads and writes of one side must be
    // finished and visible before those of the other. Interlock orders overlapping fragments only
    // while drawing, not against work outside the pass.
    for (VkSubpassDependency& dependency : dependencies) {
      dependency.srcStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      dependency.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
      dependency.srcAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      dependency.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
      dependency.dependencyFlags = VK_DEPENDENCY_BY_REGION_BIT;
    }
    // The first dependency covers work before the pass and the second work after it.
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    VkRenderPassCreateInfo render_pass_info = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    render_pass_info.subpassCount = 1;
    render_pass_info.pSubpasses = &subpass;
    render_pass_info.dependencyCount = 2;
    render_pass_info.pDependencies = dependencies;
    if (dfn.vkCreateRenderPass(vk_device, &render_pass_info, nullptr, &fsi_render_pass_) !=
        VK_SUCCESS) {
      fsi_render_pass_ = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the fragment shader interlock "
                    "render backend render pass");
      return false;
    }
  }
  {
    VkExtent2D extent;
    // Without attachments the framebuffer's own size limits the drawing area, so it is made as
    // large as could be needed: 8192 pixels times the scale, cut to the device's limit. At scale 3
    // that is 24576, which a device with a limit of 16384 reduces to 16384.
    extent.width = std::min(8192 * draw_resolution_scale_x(), properties.maxFramebufferWidth);
    extent.height = std::min(8192 * draw_resolution_scale_y(), properties.maxFramebufferHeight);
    VkFramebufferCreateInfo framebuffer_info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer_info.renderPass = fsi_render_pass_;
    framebuffer_info.width = extent.width;
    framebuffer_info.height = extent.height;
    framebuffer_info.layers = 1;
    if (dfn.vkCreateFramebuffer(vk_device, &framebuffer_info, nullptr,
                                &fsi_framebuffer_.framebuffer) != VK_SUCCESS) {
      fsi_framebuffer_.framebuffer = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the fragment shader interlock "
                    "render backend framebuffer");
      return false;
    }
    // The extent kept is the one after the limits, which may be smaller than the scaled 8192.
    fsi_framebuffer_.host_extent = extent;
  }
  return true;
}

// Makes what only the host render target path needs: the pipelines that store host depth into
// EDRAM, and the layouts, vertex shader and vertex buffers for ownership transfers and dumps. No
// transfer or dump pipeline is made here, only their layouts. As with the interlock objects, a
// false return leaves the cleanup to Initialize.
bool VulkanRenderTargetCache::InitializeHostRenderTargetObjects() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  // The settings are copied once, so a change while running doesn't alter how existing render
  // targets are encoded.
  gamma_stored_as_unorm16_ = cvars::gamma_render_target_as_unorm16;
  float24_round_ = cvars::depth_float24_round;
  float24_convert_in_pixel_shader_ = cvars::depth_float24_convert_in_pixel_shader;

  // Makes a layout from the given sets in order, set 0 first, with one push constant range. Vulkan
  // doesn't allow a range of zero bytes, so a push_size of 0 gives no range at all. On failure the
  // output is set to null, which keeps Shutdown from destroying a stray handle.
  auto create_layout = [&](std::initializer_list<VkDescriptorSetLayout> set_layouts,
                           VkShaderStageFlags push_stages, uint32_t push_size,
                           VkPipelineLayout& layout_out) {
    const VkPushConstantRange push_constants = {push_stages, 0, push_size};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = uint32_t(set_layouts.size());
    layout_info.pSetLayouts = set_layouts.begin();
    layout_info.pushConstantRangeCount = push_size != 0 ? 1 : 0;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr, &layout_out) != VK_SUCCESS) {
      layout_out = VK_NULL_HANDLE;
      return false;
    }
    return true;
  };

  // Set 0 is the EDRAM buffer written to and set 1 the two images of the depth render target.
  if (!create_layout(
          {descriptor_set_layout_storage_buffer_, descriptor_set_layout_sampled_image_x2_},
          VK_SHADER_STAGE_COMPUTE_BIT, 8, host_depth_store_pipeline_layout_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the host depth storing pipeline "
                  "layout");
    return false;
  }

  // Built as they are: the host depth stores address render targets, not the EDRAM ring.
  struct HostDepthStoreShader {
    const uint32_t* code;
    size_t size;
  };
  const HostDepthStoreShader host_depth_store_shaders[kHostDepthStorePipelineCount] = {
      {shaders::host_depth_store_1xmsaa_comp, sizeof(shaders::host_depth_store_1xmsaa_comp)},
      {shaders::host_depth_store_2xmsaa_comp, sizeof(shaders::host_depth_store_2xmsaa_comp)},
      {shaders::host_depth_store_4xmsaa_comp, sizeof(shaders::host_depth_store_4xmsaa_comp)},
  };
  // The index is the base-2 logarithm of the sample count, so entries 0, 1 and 2 are for 1, 2 and
  // 4 samples. The table above must keep that order.
  for (uint32_t i = 0; i < kHostDepthStorePipelineCount; ++i) {
    host_depth_store_pipelines_[i] = util::CreateComputePipeline(
        device, host_depth_store_pipeline_layout_, host_depth_store_shaders[i].code,
        host_depth_store_shaders[i].size);
    if (host_depth_store_pipelines_[i] == VK_NULL_HANDLE) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the {}-sample host depth storing "
                    "pipeline",
                    1u << i);
      return false;
    }
  }

  // Room for the transfer rectangles of every tile of EDRAM in one page (192 bytes a tile), and
  // never less than 2 MiB.
  transfer_vertex_buffer_pool_ = std::make_unique<ui::vulkan::VulkanUploadBufferPool>(
      device, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
      std::max<uint64_t>(uint64_t{2} << 20, uint64_t{192} * xenos::GetEdramTileCount()));

  // One vertex shader serves every transfer. It stays loaded as a module because the transfer
  // pipelines aren't made here, and at 2048 or 4096 tiles the pool above has its 2 MiB minimum as
  // page size, since 4096 times 192 bytes is only 786432.
  transfer_vertex_shader_ = util::CreateShaderModule(device, shaders::transfer_rectangle_vert,
                                                     sizeof(shaders::transfer_rectangle_vert));
  if (transfer_vertex_shader_ == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the render target ownership transfer "
                  "vertex shader");
    return false;
  }

  // Each layout is built from a table entry: set_mask says which descriptor sets the transfer uses
  // and push_word_mask which constants. Only the used ones take up room, so transfers with few
  // inputs get small layouts.
  for (uint32_t i = 0; i < kTransferPipelineLayoutCount; ++i) {
    const TransferPipelineLayoutInfo& info = kTransferPipelineLayoutInfos[i];
    VkDescriptorSetLayout set_layouts[4];
    uint32_t set_count = 0;
    // Set numbers are packed in bit order. A mask with bits 0 and 2 gives set 0 and set 1, not 0
    // and 2, so shaders and descriptor binding have to count the present sets in the same way.
    for (uint32_t bit = 0; bit < 4; ++bit) {
      if (!(info.set_mask & (1u << bit))) {
        continue;
      }
      switch (1u << bit) {
        // Host depth stored in EDRAM is read as a buffer, while host depth or depth and stencil
        // read from a render target take the two-image layout. The one remaining bit needs a
        // single image.
        case kHostDepthBufferSet:
          set_layouts[set_count++] = descriptor_set_layout_storage_buffer_;
          break;
        case kHostDepthTextureSet:
        case kDepthStencilTexturesSet:
          set_layouts[set_count++] = descriptor_set_layout_sampled_image_x2_;
          break;
        default:
          set_layouts[set_count++] = descriptor_set_layout_sampled_image_;
          break;
      }
    }
    // Each bit set in push_word_mask is one 32-bit word, so a mask of 0b1011 gives 12 bytes. The
    // words are packed like the sets, without gaps for absent ones. A mask of 0 leaves the range
    // out below, as its size would be zero.
    const VkPushConstantRange push_constants = {
        VK_SHADER_STAGE_FRAGMENT_BIT, 0,
        uint32_t(sizeof(uint32_t)) * std::popcount(info.push_word_mask)};
    VkPipelineLayoutCreateInfo layout_info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = set_count;
    layout_info.pSetLayouts = set_layouts;
    layout_info.pushConstantRangeCount = info.push_word_mask != 0 ? 1 : 0;
    layout_info.pPushConstantRanges = &push_constants;
    if (dfn.vkCreatePipelineLayout(vk_device, &layout_info, nullptr,
                                   &transfer_pipeline_layouts_[i]) != VK_SUCCESS) {
      transfer_pipeline_layouts_[i] = VK_NULL_HANDLE;
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Failed to create the render target ownership "
                    "transfer pipeline layout {}",
                    i);
      return false;
    }
  }

  // Dumps write render targets back to EDRAM, set 0, from the source in set 1: one image for
  // colour, two for depth. Apart from that the two layouts are the same.
  if (!create_layout({descriptor_set_layout_storage_buffer_, descriptor_set_layout_sampled_image_},
                     VK_SHADER_STAGE_COMPUTE_BIT, 8, dump_pipeline_layout_color_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the color render target dumping "
                  "pipeline layout");
    return false;
  }
  if (!create_layout(
          {descriptor_set_layout_storage_buffer_, descriptor_set_layout_sampled_image_x2_},
          VK_SHADER_STAGE_COMPUTE_BIT, 8, dump_pipeline_layout_depth_)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the depth render target dumping "
                  "pipeline layout");
    return false;
  }
  return true;
}

// Destroys everything at once, without waiting for submissions, so the GPU must have finished with
// these objects. Users go before what they use. Handles are nulled and containers emptied, so the
// function also works after an Initialize that failed halfway, and again from the destructor after
// an explicit call.
void VulkanRenderTargetCache::Shutdown(bool from_destructor) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanDevice::Functions& dfn = device.functions();
  const VkDevice vk_device = device.device();

  // Render targets give their descriptor sets back to the pools, so they go first.
  DeleteAllRenderTargets();
  DestroyEdramSnapshotObjects();

  for (auto it = resolve_clear_pipelines_.rbegin(); it != resolve_clear_pipelines_.rend(); ++it) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, *it);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device,
                             resolve_clear_pipeline_layout_);
  // The framebuffer goes before the render pass it was made with. Its extent is cleared as well,
  // so no stale size remains next to a null handle.
  util::DestroyAndNullHandle(dfn.vkDestroyFramebuffer, vk_device, fsi_framebuffer_.framebuffer);
  fsi_framebuffer_.host_extent = {};
  util::DestroyAndNullHandle(dfn.vkDestroyRenderPass, vk_device, fsi_render_pass_);

  DestroyTransferPipelines();
  DestroyTransferShaders();
  DestroyDumpPipelines();
  // The cache holds copies of the resolve copy pipelines, destroyed with them below.
  for (auto& [key, pipeline] : direct_resolve_pipelines_) {
    // The comparison needs the copy pipelines' handles still in place. If those were destroyed and
    // nulled first, a shared pipeline would no longer be found among them and would be destroyed
    // twice.
    if (std::find(resolve_copy_pipelines_.begin(), resolve_copy_pipelines_.end(), pipeline) ==
        resolve_copy_pipelines_.end()) {
      util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
    }
  }
  direct_resolve_pipelines_.clear();
  for (VkPipelineLayout& layout : direct_resolve_pipeline_layouts_) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, layout);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, dump_pipeline_layout_depth_);
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, dump_pipeline_layout_color_);
  for (VkPipelineLayout& layout : transfer_pipeline_layouts_) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, layout);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyShaderModule, vk_device, transfer_vertex_shader_);
  transfer_vertex_buffer_pool_.reset();
  for (VkPipeline& pipeline : host_depth_store_pipelines_) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device,
                             host_depth_store_pipeline_layout_);

  // The framebuffers refer to the render passes, and to views of the render targets deleted at the
  // start.
  DestroyFramebuffers();
  DestroyRenderPasses();

  for (VkPipeline& pipeline : resolve_copy_pipelines_) {
    util::DestroyAndNullHandle(dfn.vkDestroyPipeline, vk_device, pipeline);
  }
  util::DestroyAndNullHandle(dfn.vkDestroyPipelineLayout, vk_device, resolve_copy_pipeline_layout_);

  // The EDRAM descriptor set goes with its pool.
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorPool, vk_device,
                             edram_storage_buffer_descriptor_pool_);
  edram_storage_buffer_descriptor_set_ = VK_NULL_HANDLE;
  // The buffer goes before the memory bound to it, and after the descriptor set that refers to it.
  util::DestroyAndNullHandle(dfn.vkDestroyBuffer, vk_device, edram_buffer_);
  util::DestroyAndNullHandle(dfn.vkFreeMemory, vk_device, edram_buffer_memory_);
  edram_buffer_size_ = 0;

  // The pools allocate from the set layouts, so they go first. By now every render target has
  // returned its sets.
  descriptor_set_pool_sampled_image_x2_.reset();
  descriptor_set_pool_sampled_image_.reset();
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device,
                             descriptor_set_layout_sampled_image_x2_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device,
                             descriptor_set_layout_sampled_image_);
  util::DestroyAndNullHandle(dfn.vkDestroyDescriptorSetLayout, vk_device,
                             descriptor_set_layout_storage_buffer_);

  if (!from_destructor) {
    DeleteAllRenderTargets();
  }
}

// Gives the pipeline a name that debugging tools can show. It does nothing if the debug utils
// extension or its function is absent, so callers needn't check.
void VulkanRenderTargetCache::SetPipelineDebugName(VkPipeline pipeline, const char* name) const {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const ui::vulkan::VulkanInstance* instance = device.vulkan_instance();
  if (!instance->extensions().ext_debug_utils ||
      !instance->functions().vkSetDebugUtilsObjectNameEXT) {
    return;
  }
  VkDebugUtilsObjectNameInfoEXT name_info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  name_info.objectType = VK_OBJECT_TYPE_PIPELINE;
  // Vulkan takes handles of every object type here as a 64-bit integer, with objectType telling
  // them apart.
  name_info.objectHandle = reinterpret_cast<uint64_t>(pipeline);
  name_info.pObjectName = name;
  instance->functions().vkSetDebugUtilsObjectNameEXT(device.device(), &name_info);
}

// Makes a compute pipeline from a prebuilt shader that addresses the EDRAM ring. With the usual
// tile count the code is used unchanged; with 4096 tiles the ring size in it is doubled first. A
// null return means that patching or creation failed, and both make Initialize fail. The name is
// used for the logs only.
VkPipeline VulkanRenderTargetCache::CreatePrebuiltEdramPipeline(VkPipelineLayout layout,
                                                                const uint32_t* code,
                                                                size_t code_size, bool scaled,
                                                                const char* name) {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  if (!edram_4096_tiles_) {
    return util::CreateComputePipeline(device, layout, code, code_size);
  }
  // The ring is 2048 tiles in the shaders of scaled EDRAM, 2048 tiles of 1280 dwords in the
  // others.
  const uint32_t ring_constant = scaled ? 2048 : 0x280000;
  std::vector<uint32_t> patched;
  // Exactly one match is demanded. With none, the shader would still wrap at half of the EDRAM;
  // with several, a constant that has nothing to do with the ring might be changed too.
  switch (PatchEdramRingConstant(code, code_size, ring_constant, ring_constant * 2, patched)) {
    case EdramRingPatchResult::kPatched:
      break;
    case EdramRingPatchResult::kInvalidSize:
      QOV_LOG_ERROR(kLogGpu, "VulkanRenderTargetCache: Invalid SPIR-V size for {}", name);
      return VK_NULL_HANDLE;
    default:
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanRenderTargetCache: Expected exactly one EDRAM ring constant {} in {}, "
                    "refusing the 4096-tile shader",
                    ring_constant, name);
      return VK_NULL_HANDLE;
  }
  // The name is added as soon as the patch succeeds, before the pipeline is made, so the list
  // tells which shaders were patched.
  if (!patched_prebuilt_names_.empty()) {
    patched_prebuilt_names_ += ", ";
  }
  patched_prebuilt_names_ += name;
  // The size is passed in bytes, while patched counts 32-bit words.
  return util::CreateComputePipeline(device, layout, patched.data(),
                                     patched.size() * sizeof(uint32_t));
}

// A render target has to fit both as an image and inside a framebuffer, so the smaller limit
// counts. The height below follows the same rule.
uint32_t VulkanRenderTargetCache::MaxRenderTargetWidth() const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  return std::min(properties.maxImageDimension2D, properties.maxFramebufferWidth);
}

uint32_t VulkanRenderTargetCache::MaxRenderTargetHeight() const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  return std::min(properties.maxImageDimension2D, properties.maxFramebufferHeight);
}

// Tells whether the host depth image holds values other than the guest's encoding. For kD24S8 that
// depends on the device's 24-bit format, for kD24FS8 on whether pixel shaders convert depth to
// 24-bit float; the interlock path sets that conversion flag, so there the second case gives
// false.
bool VulkanRenderTargetCache::HostDepthDiffersFromGuest(
    xenos::DepthRenderTargetFormat format) const {
  switch (format) {
    case xenos::DepthRenderTargetFormat::kD24S8:
      return !d24_unorm_supported_;
    case xenos::DepthRenderTargetFormat::kD24FS8:
      return !float24_convert_in_pixel_shader_;
  }
  // Reached only with a value outside the two formats, which is treated as not differing.
  return false;
}

// Depth and colour formats are numbered separately, so the same resource_format value names a
// different format in each. The depth flag has to choose the table.
const char* VulkanRenderTargetCache::GetRenderTargetKeyFormatName(RenderTargetKey key) {
  return key.is_depth() ? xenos::GetDepthRenderTargetFormatName(key.resource_format())
                        : xenos::GetColorRenderTargetFormatName(key.resource_format());
}

}  // namespace qov::graphics::vulkan
