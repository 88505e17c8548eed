#pragma once

// The samplers of the Vulkan texture cache. For each draw the command processor asks for a
// 32-bit SamplerKey per sampler binding of its shaders and then for the Vulkan sampler of those
// parameters. Three levels keep that cheap: the per-binding parameter cache (recomputed only
// when the fetch constant, the binding's filters or the anisotropy override change), the
// per-submission lookup cache (no hashing and no list update for a sampler already used in this
// submission) and the map with its least-recently-used order, bounded by the device's sampler
// limit. A sampler moves in that order at most once per submission.
//
// Threads: the GPU command thread only.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <unordered_map>

#include "core/cvar.h"
#include "graphics/pipeline/texture/cache.h"
#include "graphics/register_file.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"

// Sample cube maps without filtering across their faces (where the device can).
QOV_DECLARE_BOOL(non_seamless_cube_map);

namespace qov::graphics::vulkan {

// Everything a Vulkan sampler is made from, with the device's limits and the format's
// filterability already applied, so that equal keys always make equal samplers.
union SamplerKey {
  uint32_t value;
  struct {
    // Host clamp modes (NormalizeClampMode): 0 repeat, 1 mirrored repeat, 2 clamp to edge,
    // 3 mirror clamp to edge, 6 clamp to border.
    uint32_t clamp_x : 3;
    uint32_t clamp_y : 3;
    uint32_t clamp_z : 3;
    // The fetch constant's border colour; 0 unless an axis clamps to the border.
    uint32_t border_color : 2;
    uint32_t mag_linear : 1;
    uint32_t min_linear : 1;
    uint32_t mip_linear : 1;
    // 0 off, n > 0 for 2^(n - 1)x.
    uint32_t aniso_filter : 3;
    uint32_t mip_min_level : 4;
    // Sampling the base level only: the LOD range ends a quarter level above the minimum.
    uint32_t mip_base_map : 1;
  };

  SamplerKey() : value(0) {}
  bool operator==(const SamplerKey& other) const { return value == other.value; }
};
static_assert(sizeof(SamplerKey) == sizeof(uint32_t));

// Whether the host formats of a texture key can be sampled with linear filtering, one answer per
// interpretation; the texture cache answers from its host format table.
class SamplerFormatFilterability {
 public:
  virtual bool IsLinearFilterable(const TextureCache::TextureKey& key, bool is_signed) const = 0;

 protected:
  ~SamplerFormatFilterability() = default;
};

class VulkanSamplerCache {
 public:
  // Shader sampler binding word: bits 0-4 fetch constant, 5-6 magnification, 7-8 minification,
  // 9-10 mip filter (0 point, 1 linear, 2 base map, 3 from the fetch constant), 11-13
  // anisotropic filter (0 off, 1-5 for 1x-16x, 7 from the fetch constant).
  static constexpr uint32_t kFilterFromFetchConstant = 3;
  static constexpr uint32_t kAnisoFilterFromFetchConstant = 7;
  // Samplers kept free of the device's allocation count for everything outside this cache.
  static constexpr uint32_t kReservedSamplerAllocations = 20;
  static constexpr uint32_t kLookupCacheSize = 64;

  VulkanSamplerCache(VulkanCommandProcessorServices& services, const RegisterFile& register_file,
                     const SamplerFormatFilterability& filterability);
  VulkanSamplerCache(const VulkanSamplerCache&) = delete;
  VulkanSamplerCache& operator=(const VulkanSamplerCache&) = delete;
  // Destroys every sampler: the owner makes sure no submission that used one is still running.
  ~VulkanSamplerCache();

  // Host mode of a guest clamp mode. Half-way clamps become clamp to edge; the mirror-once modes
  // become mirror clamp to edge where the device has it and mirrored repeat elsewhere.
  static uint32_t NormalizeClampMode(uint32_t guest_clamp, bool mirror_clamp_to_edge);
  // The anisotropy limit of a device: 0 without anisotropic filtering, else 1 + floor(log2(a))
  // for a = maxSamplerAnisotropy clamped to [1, 16] and truncated.
  static uint32_t AnisotropyLimitOfDevice(const ui::vulkan::VulkanDevice::Properties& properties);

  uint32_t sampler_limit() const { return sampler_limit_; }
  uint32_t anisotropy_limit() const { return anisotropy_limit_; }
  uint32_t custom_border_color_limit() const { return custom_border_color_limit_; }
  size_t sampler_count() const { return samplers_.size(); }
  uint32_t custom_border_color_sampler_count() const { return custom_border_color_samplers_; }

  // The parameters of a binding, from the per-binding cache when neither the fetch constant, the
  // binding's filters nor anisotropic_override changed since the last call for that constant.
  SamplerKey GetSamplerParametersCached(uint32_t binding_word);
  SamplerKey ComputeSamplerParameters(uint32_t binding_word) const;

  // The sampler of the parameters, created when missing. Null with `overflow` set when the map is
  // full and its least recently used sampler may still be in use by a submission on the GPU: the
  // caller waits for SamplerOverflowWaitSubmission and tries again. Null without it on failure.
  // A sampler already used in this submission costs one compare of its lookup-cache entry.
  VkSampler UseSampler(SamplerKey parameters, bool& overflow) {
    const LookupCacheEntry& lookup = lookup_cache_[LookupCacheIndex(parameters.value)];
    if (lookup.submission == current_submission_ && lookup.parameters == parameters.value &&
        lookup.sampler != VK_NULL_HANDLE) [[likely]] {
      overflow = false;
      return lookup.sampler;
    }
    return UseSamplerSlow(parameters, overflow);
  }
  // Must be called as each submission opens (the texture cache's BeginSubmission), so that the
  // lookup cache never takes a sampler used in an earlier submission for one used in this.
  void BeginSubmission(uint64_t new_submission_index) {
    current_submission_ = new_submission_index;
  }
  // The submission to await so that `count` samplers can be evicted: the last use of the count-th
  // least recently used sampler (the most recently used one when fewer exist); 0 when there are
  // none or count is 0.
  uint64_t SamplerOverflowWaitSubmission(uint32_t count) const;

  // Destroys every sampler and empties the caches; the owner's destruction calls it first.
  void DestroyAllSamplers();

  // Tests only: lowers the sampler and custom-border-colour limits.
  void SetLimitsForTesting(uint32_t sampler_limit, uint32_t custom_border_color_limit);
  // Tests only: the custom-border-colour fallback warns again (it warns once per process).
  static void ResetWarningsForTesting();

 private:
  struct Sampler {
    VkSampler sampler;
    bool custom_border_color;
    uint64_t last_usage_submission;
    Sampler* used_previous;
    Sampler* used_next;
    uint32_t parameters;
  };
  struct ParameterCacheEntry {
    uint32_t fetch[TextureCache::kFetchConstantWords];
    // The binding's filters: magnification in bits 0-1, minification 8-9, mip 16-17,
    // anisotropic filter 24-26. All bits set matches no binding, so the first lookup computes.
    uint32_t filter_key = UINT32_MAX;
    int32_t anisotropic_override;
    SamplerKey parameters;
  };
  struct LookupCacheEntry {
    uint32_t parameters = 0;
    VkSampler sampler = VK_NULL_HANDLE;
    uint64_t submission = 0;
  };

  static uint32_t LookupCacheIndex(uint32_t parameters) {
    return (parameters ^ (parameters >> 11)) & (kLookupCacheSize - 1);
  }
  // Past the lookup cache: the map, eviction at the limit, creation.
  VkSampler UseSamplerSlow(SamplerKey parameters, bool& overflow);
  void UnlinkSampler(Sampler& sampler);
  void LinkSamplerLast(Sampler& sampler);
  VkSampler CreateSampler(SamplerKey parameters, bool& custom_border_color_out);

  VulkanCommandProcessorServices& services_;
  const RegisterFile& register_file_;
  const SamplerFormatFilterability& filterability_;
  uint32_t sampler_limit_;
  uint32_t anisotropy_limit_;
  uint32_t custom_border_color_limit_;

  // The command processor's current submission as of the last BeginSubmission or map lookup.
  uint64_t current_submission_ = 0;
  ParameterCacheEntry parameter_cache_[TextureCache::kFetchConstantCount];
  LookupCacheEntry lookup_cache_[kLookupCacheSize];
  std::unordered_map<uint32_t, Sampler> samplers_;
  Sampler* sampler_used_first_ = nullptr;
  Sampler* sampler_used_last_ = nullptr;
  uint32_t custom_border_color_samplers_ = 0;
};

}  // namespace qov::graphics::vulkan
