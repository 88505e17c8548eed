/*
 * Turns a guest texture fetch constant and a shader's binding word into a packed key of host
 * sampler parameters, and such a key into a VkSampler kept for reuse. Keys are cached per fetch
 * constant and recomputed when the constant, the binding's filters or the anisotropy override
 * change. Samplers sit in a map by key and, at the same time, in a list ordered by last use. At
 * the sampler limit the head of that list is destroyed to make room, but only once the GPU has
 * completed the submission that last used it; otherwise the caller is told of an overflow and can
 * ask which submission to wait for.
 */
#include "graphics/vulkan/vulkan_texture_cache_samplers.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "core/cvar.h"
#include "core/logging.h"
#include "graphics/texture_layout.h"
#include "graphics/xenos.h"

namespace qov::graphics::vulkan {

namespace {

// The fetch constant's filter fields (word 3) and border colour (word 5).
uint32_t FetchMagFilter(const xenos::TextureFetch& fetch) {
  return (fetch.words[3] >> 19) & 3;
}
uint32_t FetchMinFilter(const xenos::TextureFetch& fetch) {
  return (fetch.words[3] >> 21) & 3;
}
uint32_t FetchMipFilter(const xenos::TextureFetch& fetch) {
  return (fetch.words[3] >> 23) & 3;
}
uint32_t FetchAnisoFilter(const xenos::TextureFetch& fetch) {
  return (fetch.words[3] >> 25) & 7;
}
uint32_t FetchBorderColor(const xenos::TextureFetch& fetch) {
  return fetch.words[5] & 3;
}

// The binding word's filters, laid out as the parameter cache compares them.
uint32_t BindingFilterKey(uint32_t binding_word) {
  // One filter goes into each byte: with mag 1, min 1, mip 3 and aniso 7 the binding word 0x3EA0
  // gives 0x07030101. Bits 0 to 4 are left out because they choose the cache entry itself.
  return ((binding_word >> 5) & 3) | (((binding_word >> 7) & 3) << 8) |
         (((binding_word >> 9) & 3) << 16) | (((binding_word >> 11) & 7) << 24);
}

void ReadFetchConstant(const RegisterFile& register_file, uint32_t index,
                       xenos::TextureFetch& fetch_out) {
  const uint32_t first =
      TextureCache::kFetchConstantFirstRegister + TextureCache::kFetchConstantWords * index;
  for (uint32_t word = 0; word < TextureCache::kFetchConstantWords; ++word)
    fetch_out.words[word] = register_file.Get(first + word);
}

// Each component has two bits, and the value 1 marks it as signed. 0x04 has it in component 1 and
// gives true; 0x55 has it in all four.
bool AnySignSigned(uint8_t swizzled_signs) {
  for (uint32_t c = 0; c < 4; ++c) {
    if (((swizzled_signs >> (2 * c)) & 3) == 1)
      return true;
  }
  return false;
}

VkSamplerAddressMode AddressModeOfClamp(uint32_t clamp) {
  switch (clamp) {
    case 0:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case 1:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 2:
    case 4:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 6:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Among normalised clamps only 3 gets here. NormalizeClampMode lets 3 through only where the
    // device has mirror clamp to edge, so keys built from registers don't request this mode
    // without the feature.
    default:
      return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
  }
}

// Shared by every cache in the process. One flag covers both causes of the fallback, so whichever
// is met first silences the other.
std::atomic<bool> custom_border_color_warned{false};

}  // namespace

VulkanSamplerCache::VulkanSamplerCache(VulkanCommandProcessorServices& services,
                                       const RegisterFile& register_file,
                                       const SamplerFormatFilterability& filterability)
    : services_(services), register_file_(register_file), filterability_(filterability) {
  const auto& properties = services.GetVulkanDevice().properties();
  // The reserve leaves room for samplers allocated elsewhere on the device. A device limit at or
  // below the reserve gives 0 instead of wrapping around, and then UseSamplerSlow creates nothing.
  sampler_limit_ = properties.maxSamplerAllocationCount > kReservedSamplerAllocations
                       ? properties.maxSamplerAllocationCount - kReservedSamplerAllocations
                       : 0;
  anisotropy_limit_ = AnisotropyLimitOfDevice(properties);
  custom_border_color_limit_ =
      properties.customBorderColors ? properties.maxCustomBorderColorSamplers : 0;
}

VulkanSamplerCache::~VulkanSamplerCache() {
  // Waits for nothing, so the GPU must be done with the samplers by now, and the services must
  // still be alive.
  DestroyAllSamplers();
}

// Folds guest modes with the same host result into one value, so that they share a key and a
// sampler. 4 becomes 2; 3, 5 and 7 become 3 with mirror clamp to edge, or else 1, mirrored repeat,
// which differs only for coordinates beyond -1 to 1.
uint32_t VulkanSamplerCache::NormalizeClampMode(uint32_t guest_clamp, bool mirror_clamp_to_edge) {
  switch (guest_clamp & 7) {
    case 0:
    case 1:
    case 2:
    case 6:
      return guest_clamp & 7;
    case 4:
      return 2;
    default:
      return mirror_clamp_to_edge ? 3 : 1;
  }
}

// The limit uses the key's own scale: 0 is no anisotropy and n is 2^(n - 1) times. A device
// maximum of 16 gives 5, 12 gives 4 (8x, rounded down) and 1 gives 1.
uint32_t VulkanSamplerCache::AnisotropyLimitOfDevice(
    const ui::vulkan::VulkanDevice::Properties& properties) {
  if (!properties.samplerAnisotropy)
    return 0;
  // NaN falls to 1 as well.
  const float clamped = std::max(1.0f, std::min(properties.maxSamplerAnisotropy, 16.0f));
  const uint32_t anisotropy = clamped >= 1.0f ? uint32_t(clamped) : 1;
  // 1 + floor(log2(anisotropy)).
  return uint32_t(std::bit_width(anisotropy));
}

SamplerKey VulkanSamplerCache::GetSamplerParametersCached(uint32_t binding_word) {
  const uint32_t index = binding_word & 31;
  ParameterCacheEntry& entry = parameter_cache_[index];
  xenos::TextureFetch fetch;
  ReadFetchConstant(register_file_, index, fetch);
  const uint32_t filter_key = BindingFilterKey(binding_word);
  const int32_t anisotropic_override = cvars::anisotropic_override;
  // The whole constant is compared, so a change to bits unrelated to sampling also recomputes the
  // key. Device properties and format filterability feed the key too but are not compared, so they
  // must stay the same while entries are in use.
  if (entry.filter_key == filter_key && entry.anisotropic_override == anisotropic_override &&
      std::memcmp(entry.fetch, fetch.words, sizeof(entry.fetch)) == 0) [[likely]] {
    return entry.parameters;
  }
  const SamplerKey parameters = ComputeSamplerParameters(binding_word);
  std::memcpy(entry.fetch, fetch.words, sizeof(entry.fetch));
  entry.filter_key = filter_key;
  entry.anisotropic_override = anisotropic_override;
  entry.parameters = parameters;
  return parameters;
}

SamplerKey VulkanSamplerCache::ComputeSamplerParameters(uint32_t binding_word) const {
  xenos::TextureFetch fetch;
  ReadFetchConstant(register_file_, binding_word & 31, fetch);
  const bool mirror_clamp_to_edge =
      services_.GetVulkanDevice().properties().samplerMirrorClampToEdge;

  SamplerKey key;
  uint32_t clamp_x, clamp_y, clamp_z;
  texture_layout::GetFetchClampModes(fetch, &clamp_x, &clamp_y, &clamp_z);
  key.clamp_x = NormalizeClampMode(clamp_x, mirror_clamp_to_edge);
  key.clamp_y = NormalizeClampMode(clamp_y, mirror_clamp_to_edge);
  key.clamp_z = NormalizeClampMode(clamp_z, mirror_clamp_to_edge);
  // The border colour enters the key only if some axis can reach the border. Otherwise constants
  // differing just in an unused colour would each take up a sampler.
  if (key.clamp_x == 6 || key.clamp_y == 6 || key.clamp_z == 6)
    key.border_color = FetchBorderColor(fetch);

  uint32_t mag_filter = (binding_word >> 5) & 3;
  if (mag_filter == kFilterFromFetchConstant)
    mag_filter = FetchMagFilter(fetch);
  uint32_t min_filter = (binding_word >> 7) & 3;
  if (min_filter == kFilterFromFetchConstant)
    min_filter = FetchMinFilter(fetch);
  uint32_t mip_filter = (binding_word >> 9) & 3;
  if (mip_filter == kFilterFromFetchConstant)
    mip_filter = FetchMipFilter(fetch);
  key.mag_linear = mag_filter == 1;
  key.min_linear = min_filter == 1;
  key.mip_linear = mip_filter == 1;
  // Mip filter 2 means sampling the base level only. It has its own bit because nearest mip
  // selection alone would still choose among levels; CreateSampler turns the bit into a LOD clamp.
  key.mip_base_map = mip_filter == 2;

  uint32_t aniso_filter = (binding_word >> 11) & 7;
  if (aniso_filter == kAnisoFilterFromFetchConstant)
    aniso_filter = FetchAnisoFilter(fetch);
  // Limited before the filterability check, so that a device without anisotropy (limit 0) doesn't
  // enter the check for a filter it can't apply.
  aniso_filter = std::min(aniso_filter, anisotropy_limit_);

  // Pure point sampling needs no filterable format, so decoding the texture key is skipped for it.
  if (key.mag_linear || key.min_linear || key.mip_linear || aniso_filter != 0) {
    TextureCache::TextureKey texture_key;
    uint8_t swizzled_signs;
    TextureCache::BindingInfoFromFetchConstant(fetch, texture_key, &swizzled_signs);
    // Formats that cannot be filtered (32-bit floats on many devices, integers read as such) are
    // sampled with point filtering rather than leaving the result undefined.
    if (!texture_key.is_valid ||
        (swizzled_signs != 0x55 && !filterability_.IsLinearFilterable(texture_key, false)) ||
        (AnySignSigned(swizzled_signs) && !filterability_.IsLinearFilterable(texture_key, true))) {
      key.mag_linear = 0;
      key.min_linear = 0;
      key.mip_linear = 0;
      // Anisotropy has to go as well, because a nonzero value would turn the linear filters back
      // on below.
      aniso_filter = 0;
    }
  }

  uint32_t mip_min_level, mip_max_level;
  texture_layout::GetSubresourcesFromFetch(fetch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &mip_min_level, &mip_max_level);
  key.mip_min_level = mip_min_level;

  // The override applies to trilinear and bilinear-with-mips sampling of textures that have
  // mips to choose from; anisotropy over one level only costs.
  const int32_t anisotropic_override = cvars::anisotropic_override;
  // Reads the filters after the filterability check, so an unfilterable format stays point sampled
  // under any override. A mip filter of 2 is excluded as base level only. An override of 0 turns
  // anisotropy off, and values outside 0 to 5 leave the guest's choice.
  if (anisotropic_override >= 0 && anisotropic_override <= 5 && key.mag_linear && key.min_linear &&
      mip_filter <= 1 && mip_max_level > mip_min_level) {
    aniso_filter = uint32_t(anisotropic_override);
  }
  // The override has not been limited yet: 5 on a device with limit 4 becomes 4, which is 8x.
  aniso_filter = std::min(aniso_filter, anisotropy_limit_);
  key.aniso_filter = aniso_filter;
  // Anisotropic keys get the same linear filter bits whatever the guest's filters were, so they
  // don't split into several samplers.
  if (aniso_filter != 0) {
    key.mag_linear = 1;
    key.min_linear = 1;
    key.mip_linear = 1;
  }
  return key;
}

// Looks the key up in the map and creates the sampler if it is not there. A null result with
// overflow set means that waiting for the GPU can free a slot; null without it means that creation
// failed or the limit is 0, where waiting doesn't help.
VkSampler VulkanSamplerCache::UseSamplerSlow(SamplerKey parameters, bool& overflow) {
  overflow = false;
  const uint64_t current_submission = services_.GetCurrentSubmission();
  current_submission_ = current_submission;
  LookupCacheEntry& lookup = lookup_cache_[LookupCacheIndex(parameters.value)];

  if (auto found = samplers_.find(parameters.value); found != samplers_.end()) {
    Sampler& sampler = found->second;
    lookup.parameters = parameters.value;
    lookup.sampler = sampler.sampler;
    lookup.submission = current_submission;
    // The first use in a submission moves the sampler to the tail, which keeps submissions
    // non-decreasing from head to tail. Later uses in the same submission leave that order valid,
    // so the relinking is skipped.
    if (sampler.last_usage_submission < current_submission) {
      sampler.last_usage_submission = current_submission;
      UnlinkSampler(sampler);
      LinkSamplerLast(sampler);
    }
    return sampler.sampler;
  }

  const ui::vulkan::VulkanDevice& device = services_.GetVulkanDevice();
  if (samplers_.size() >= sampler_limit_) {
    Sampler* evicted = sampler_used_first_;
    if (evicted == nullptr)
      return VK_NULL_HANDLE;
    // The head has the oldest last use, so if the GPU may still need it, no sampler further down
    // the list can be freed either.
    if (evicted->last_usage_submission > services_.GetCompletedSubmission()) {
      overflow = true;
      return VK_NULL_HANDLE;
    }
    // Given back before the new sampler is created, so that the new one can take over the custom
    // border colour slot.
    if (evicted->custom_border_color)
      --custom_border_color_samplers_;
    device.functions().vkDestroySampler(device.device(), evicted->sampler, nullptr);
    // The lookup cache may hold the handle for an older submission; it only matches the current
    // one, which cannot have used this sampler, but clear it so no stale handle lingers.
    LookupCacheEntry& evicted_lookup = lookup_cache_[LookupCacheIndex(evicted->parameters)];
    // Keys can share a lookup slot, so the handle is compared to avoid clearing another sampler's
    // entry.
    if (evicted_lookup.sampler == evicted->sampler)
      evicted_lookup = LookupCacheEntry();
    // Has to come before the erase, which frees the node that the neighbours and the list ends
    // point to.
    UnlinkSampler(*evicted);
    samplers_.erase(evicted->parameters);
  }

  bool custom_border_color = false;
  const VkSampler vk_sampler = CreateSampler(parameters, custom_border_color);
  // Nothing has been stored yet, so a later request for the same key tries again.
  if (vk_sampler == VK_NULL_HANDLE)
    return VK_NULL_HANDLE;
  // The list links point straight at the map's elements, so the map must keep their addresses
  // stable when others are inserted or erased.
  Sampler& sampler = samplers_[parameters.value];
  sampler.sampler = vk_sampler;
  sampler.custom_border_color = custom_border_color;
  sampler.last_usage_submission = current_submission;
  sampler.parameters = parameters.value;
  LinkSamplerLast(sampler);
  if (custom_border_color)
    ++custom_border_color_samplers_;
  return vk_sampler;
}

// Only reports through custom_border_color_out that a custom colour was used; the caller counts
// it, and only after creation succeeds.
VkSampler VulkanSamplerCache::CreateSampler(SamplerKey parameters, bool& custom_border_color_out) {
  const ui::vulkan::VulkanDevice& device = services_.GetVulkanDevice();
  const auto& properties = device.properties();
  custom_border_color_out = false;

  VkSamplerCreateInfo info = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  if (properties.nonSeamlessCubeMap && cvars::non_seamless_cube_map)
    info.flags |= VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT;
  info.magFilter = parameters.mag_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.minFilter = parameters.min_linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.mipmapMode =
      parameters.mip_linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = AddressModeOfClamp(parameters.clamp_x);
  info.addressModeV = AddressModeOfClamp(parameters.clamp_y);
  info.addressModeW = AddressModeOfClamp(parameters.clamp_z);
  info.mipLodBias = 0.0f;
  if (parameters.aniso_filter != 0) {
    info.anisotropyEnable = VK_TRUE;
    // Undoes the key's logarithmic scale: 1 gives 1x, 3 gives 4x and 5 gives 16x.
    info.maxAnisotropy = float(1u << (parameters.aniso_filter - 1));
  }
  info.compareEnable = VK_FALSE;
  info.compareOp = VK_COMPARE_OP_NEVER;
  info.minLod = float(parameters.mip_min_level);
  // For the base level only, the range of 0.25 is too short for nearest mip selection to round up
  // to the next level, yet from a minimum of 0 it lets the LOD rise above 0, where the
  // minification filter applies. 1000 is in effect no limit.
  info.maxLod = parameters.mip_base_map ? info.minLod + 0.25f : 1000.0f;
  info.unnormalizedCoordinates = VK_FALSE;

  // Declared outside the switch because info.pNext may point to it until vkCreateSampler returns.
  VkSamplerCustomBorderColorCreateInfoEXT custom_border = {
      VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT};
  switch (parameters.border_color) {
    case 1:
      info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
      break;
    case 2:
    case 3:
      // Black of luminance-chrominance data: chrominance sits at its middle, 0.5.
      if (properties.customBorderColors &&
          custom_border_color_samplers_ < custom_border_color_limit_) {
        // Luminance is in green for 2 and in red for 3, giving (0.5, 0, 0.5, 0) and (0, 0.5, 0.5,
        // 0).
        custom_border.customBorderColor.float32[0] = parameters.border_color == 2 ? 0.5f : 0.0f;
        custom_border.customBorderColor.float32[1] = parameters.border_color == 2 ? 0.0f : 0.5f;
        custom_border.customBorderColor.float32[2] = 0.5f;
        custom_border.customBorderColor.float32[3] = 0.0f;
        // Vulkan accepts an undefined format here only with the customBorderColorWithoutFormat
        // feature.
        custom_border.format = properties.customBorderColorWithoutFormat
                                   ? VK_FORMAT_UNDEFINED
                                   : VK_FORMAT_R32G32B32A32_SFLOAT;
        info.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        info.pNext = &custom_border;
        custom_border_color_out = true;
      } else {
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        // The exchange lets one caller log even if several get here at once.
        if (!custom_border_color_warned.exchange(true, std::memory_order_relaxed)) {
          if (properties.customBorderColors) {
            QOV_LOG_WARN(kLogGpu,
                         "VulkanTextureCache: maxCustomBorderColorSamplers limit ({}) reached; "
                         "falling back to transparent black for additional YCbCr border samplers",
                         custom_border_color_limit_);
          } else {
            QOV_LOG_WARN(kLogGpu,
                         "VulkanTextureCache: VK_EXT_custom_border_color support is unavailable; "
                         "falling back to transparent black for YCbCr border color sampling");
          }
        }
      }
      break;
    default:
      info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
      break;
  }

  VkSampler sampler = VK_NULL_HANDLE;
  if (device.functions().vkCreateSampler(device.device(), &info, nullptr, &sampler) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanTextureCache: Failed to create the sampler for parameters 0x{:08X}",
                  parameters.value);
    custom_border_color_out = false;
    return VK_NULL_HANDLE;
  }
  return sampler;
}

// Gives the submission whose completion makes the count least recently used samplers evictable,
// relying on the list's order. With last uses 3, 3, 5, 8 and a count of 3 the answer is 5; a count
// past the end gives the last one's, 8. 0 means there is nothing to wait for.
uint64_t VulkanSamplerCache::SamplerOverflowWaitSubmission(uint32_t count) const {
  if (count == 0 || sampler_used_first_ == nullptr)
    return 0;
  const Sampler* sampler = sampler_used_first_;
  while (--count != 0 && sampler->used_next != nullptr)
    sampler = sampler->used_next;
  return sampler->last_usage_submission;
}

void VulkanSamplerCache::DestroyAllSamplers() {
  const ui::vulkan::VulkanDevice& device = services_.GetVulkanDevice();
  for (auto& [parameters, sampler] : samplers_)
    device.functions().vkDestroySampler(device.device(), sampler.sampler, nullptr);
  samplers_.clear();
  sampler_used_first_ = nullptr;
  sampler_used_last_ = nullptr;
  custom_border_color_samplers_ = 0;
  // The lookup entries hold handles that were just destroyed. The parameter cache holds only keys,
  // so it remains valid.
  for (LookupCacheEntry& entry : lookup_cache_)
    entry = LookupCacheEntry();
}

void VulkanSamplerCache::SetLimitsForTesting(uint32_t sampler_limit,
                                             uint32_t custom_border_color_limit) {
  // Destroys nothing by itself: a lower limit takes effect when the next new sampler is requested.
  sampler_limit_ = sampler_limit;
  custom_border_color_limit_ = custom_border_color_limit;
}

void VulkanSamplerCache::ResetWarningsForTesting() {
  custom_border_color_warned.store(false, std::memory_order_relaxed);
}

// The sampler must be in the list. With both links null it is taken for the sole element, and the
// list's ends are set to null.
void VulkanSamplerCache::UnlinkSampler(Sampler& sampler) {
  if (sampler.used_previous != nullptr)
    sampler.used_previous->used_next = sampler.used_next;
  else
    sampler_used_first_ = sampler.used_next;
  if (sampler.used_next != nullptr)
    sampler.used_next->used_previous = sampler.used_previous;
  else
    sampler_used_last_ = sampler.used_previous;
  sampler.used_previous = nullptr;
  sampler.used_next = nullptr;
}

// The sampler must not be linked already, and its last use must be the current submission, or the
// order that eviction and the overflow wait depend on breaks.
void VulkanSamplerCache::LinkSamplerLast(Sampler& sampler) {
  sampler.used_previous = sampler_used_last_;
  sampler.used_next = nullptr;
  if (sampler_used_last_ != nullptr)
    sampler_used_last_->used_next = &sampler;
  else
    sampler_used_first_ = &sampler;
  sampler_used_last_ = &sampler;
}

}  // namespace qov::graphics::vulkan
