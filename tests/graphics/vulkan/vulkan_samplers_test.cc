// The Vulkan texture cache's samplers on lavapipe under the validation layer: the parameter keys
// of fetch constants and binding words (filterability, the anisotropy override, clamps and
// borders), the per-binding cache, overflow and eviction at a lowered sampler limit with work in
// flight, and custom border colours up to and past their limit, checked in the create infos the
// device receives.

#include "graphics/vulkan/vulkan_texture_cache_samplers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "graphics/register_file.h"
#include "graphics/vulkan/support/capability_masks.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_texture_cache.h"
#include "graphics/xenos.h"
#include "ui/vulkan/support/device_function_hook.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan {
namespace {

using testing::TestCommandProcessor;
using ui::vulkan::VulkanDevice;
using ui::vulkan::testing::CapabilityMasks;
using ui::vulkan::testing::DeviceFunctionHook;
using xenos::TextureFormat;

class FakeFilterability final : public SamplerFormatFilterability {
 public:
  bool IsLinearFilterable(const TextureCache::TextureKey& key, bool is_signed) const override {
    return !(is_signed ? signed_unfilterable : unsigned_unfilterable).contains(key.GetFormat());
  }
  std::set<TextureFormat> unsigned_unfilterable;
  std::set<TextureFormat> signed_unfilterable;
};

// A 2D texture fetch constant with the fields the sampler reads.
struct Fetch {
  TextureFormat format = TextureFormat::k_8_8_8_8;
  xenos::TextureDimension dimension = xenos::TextureDimension::k2D;
  uint32_t signs = 0;  // Word 0 bits 2-9: 2 bits per source component, 1 = signed.
  uint32_t clamp[3] = {0, 0, 0};
  uint32_t mag = 0, min = 0, mip = 0, aniso = 0;  // The fetch constant's own filters.
  uint32_t mip_min = 0, mip_max = 0;
  bool with_mips = false;
  uint32_t border = 0;
  uint32_t type = 2;

  xenos::TextureFetch Words() const {
    xenos::TextureFetch f = {};
    f.words[0] = type | (signs << 2) | (clamp[0] << 10) | (clamp[1] << 13) | (clamp[2] << 16) |
                 (2u << 22);  // Pitch of 64 texels.
    f.words[1] = uint32_t(format) | (0x100u << 12);
    f.words[2] = 63 | (63u << 13);
    f.words[3] = (0x688u << 1) | (mag << 19) | (min << 21) | (mip << 23) | (aniso << 25);
    f.words[4] = (mip_min << 2) | (mip_max << 6);
    f.words[5] = border | (uint32_t(dimension) << 9) | ((with_mips ? 0x200u : 0u) << 12);
    return f;
  }
};

// Binding word: fetch constant, magnification, minification, mip and anisotropic filters.
constexpr uint32_t Binding(uint32_t index, uint32_t mag, uint32_t min, uint32_t mip,
                           uint32_t aniso) {
  return index | (mag << 5) | (min << 7) | (mip << 9) | (aniso << 11);
}

// The Z clamp of a 2D fetch in a key: clamp to edge.
constexpr uint32_t kClampZ2D = 2u << 6;

class VulkanSamplersTest : public ui::vulkan::testing::VulkanTest {
 protected:
  VulkanSamplersTest() : VulkanTest(Options{false, true, false}) {}

  void SetUp() override {
    VulkanTest::SetUp();
    if (HasFatalFailure())
      return;
    saved_override_ = cvars::anisotropic_override;
    saved_non_seamless_ = cvars::non_seamless_cube_map;
    cp_ = std::make_unique<TestCommandProcessor>(device());
    ASSERT_TRUE(cp_->initialized());
    samplers_ = std::make_unique<VulkanSamplerCache>(*cp_, register_file_, filterability_);
    // As the texture cache does when the command processor opens a submission.
    cp_->AddHooks(
        {.begin_submission = [this] { samplers_->BeginSubmission(cp_->GetCurrentSubmission()); }});
  }
  void TearDown() override {
    if (cp_)
      cp_->AwaitAllSubmissionsCompleted();
    samplers_.reset();
    cp_.reset();
    cvars::anisotropic_override = saved_override_;
    cvars::non_seamless_cube_map = saved_non_seamless_;
    VulkanTest::TearDown();
  }

  void WriteFetch(uint32_t index, const Fetch& fetch) {
    const xenos::TextureFetch f = fetch.Words();
    for (uint32_t word = 0; word < 6; ++word) {
      register_file_.Set(TextureCache::kFetchConstantFirstRegister + 6 * index + word,
                         f.words[word]);
    }
  }
  SamplerKey Key(const Fetch& fetch, uint32_t binding_word) {
    WriteFetch(binding_word & 31, fetch);
    return samplers_->ComputeSamplerParameters(binding_word);
  }

  RegisterFile register_file_;
  FakeFilterability filterability_;
  std::unique_ptr<TestCommandProcessor> cp_;
  std::unique_ptr<VulkanSamplerCache> samplers_;
  int32_t saved_override_ = 0;
  bool saved_non_seamless_ = false;
};

TEST(VulkanSamplerLimitsTest, AnisotropyLimitOfDevice) {
  struct Case {
    bool feature;
    float max_anisotropy;
    uint32_t limit;
  } cases[] = {
      {true, 16.0f, 5},
      {true, 0.5f, 1},
      {true, 1.0f, 1},
      {true, 8.9f, 4},
      {true, 64.0f, 5},
      {true, std::numeric_limits<float>::quiet_NaN(), 1},
      {true, -std::numeric_limits<float>::infinity(), 1},
      {false, 16.0f, 0},
  };
  for (const Case& c : cases) {
    VulkanDevice::Properties properties;
    properties.samplerAnisotropy = c.feature;
    properties.maxSamplerAnisotropy = c.max_anisotropy;
    EXPECT_EQ(VulkanSamplerCache::AnisotropyLimitOfDevice(properties), c.limit)
        << c.feature << " " << c.max_anisotropy;
  }
}

TEST_F(VulkanSamplersTest, KeysOfFetchConstantsAndBindings) {
  const uint32_t aniso_limit = samplers_->anisotropy_limit();
  ASSERT_GE(aniso_limit, 4u) << "lavapipe filters anisotropically up to 16x";
  filterability_.unsigned_unfilterable = {TextureFormat::k_32_FLOAT};
  filterability_.signed_unfilterable = {TextureFormat::k_16_16};
  Fetch mipped;
  mipped.with_mips = true;
  mipped.mip_max = 6;
  Fetch one_level;
  Fetch from_fetch;
  from_fetch.mag = 1;
  from_fetch.min = 1;
  from_fetch.mip = 2;
  from_fetch.aniso = 3;
  Fetch unfilterable;
  unfilterable.format = TextureFormat::k_32_FLOAT;
  Fetch signed_unfilterable;
  signed_unfilterable.format = TextureFormat::k_16_16;
  signed_unfilterable.signs = 0x01;  // X signed: needs both interpretations.
  Fetch unsigned_side_only = signed_unfilterable;
  unsigned_side_only.signs = 0;
  Fetch invalid;
  invalid.type = 1;
  Fetch clamps;
  clamps.clamp[0] = 4;  // Clamp half-way.
  clamps.clamp[1] = 5;  // Mirror clamp half-way.
  clamps.clamp[2] = 7;  // Ignored by a 2D fetch: clamps to the edge.
  clamps.border = 3;
  Fetch border = clamps;
  border.clamp[0] = 6;
  Fetch cube_border = border;
  cube_border.dimension = xenos::TextureDimension::kCube;

  struct Case {
    const char* name;
    const Fetch* fetch;
    uint32_t binding;
    int32_t anisotropic_override;
    // Bits 11-13 linear, 14-16 anisotropy, 17-20 minimum level, 21 base map; the clamps and the
    // border colour in the low bits. Z (bits 6-8) is always 2 here: 2D and cube fetches clamp
    // it to the edge.
    uint32_t expected;
  } cases[] = {
      {"linear", &one_level, Binding(0, 1, 1, 1, 0), -1, 0x3800},
      {"point", &one_level, Binding(0, 0, 0, 0, 0), -1, 0},
      {"filters from the fetch constant", &from_fetch, Binding(1, 3, 3, 3, 7), -1,
       0x3800 | (3u << 14) | (1u << 21)},
      {"not filterable: point, no anisotropy", &unfilterable, Binding(2, 1, 1, 1, 5), -1, 0},
      {"signed side not filterable", &signed_unfilterable, Binding(3, 1, 1, 0, 0), -1, 0},
      {"unsigned side filterable", &unsigned_side_only, Binding(3, 1, 1, 0, 0), -1, 0x1800},
      {"invalid fetch: point", &invalid, Binding(4, 1, 1, 1, 0), -1, 0},
      {"override on mips", &mipped, Binding(5, 1, 1, 1, 0), 5,
       0x3800 | (std::min(5u, aniso_limit) << 14)},
      {"override with point mips", &mipped, Binding(5, 1, 1, 0, 0), 2, 0x3800 | (2u << 14)},
      {"override off", &mipped, Binding(5, 1, 1, 1, 4), 0, 0x3800},
      {"no override on one level", &one_level, Binding(0, 1, 1, 1, 0), 5, 0x3800},
      {"no override for base map", &mipped, Binding(5, 1, 1, 2, 0), 5, 0x1800 | (1u << 21)},
      {"no override when point", &mipped, Binding(5, 0, 1, 1, 0), 5, 0x3000},
      {"anisotropy sets every linear bit", &one_level, Binding(0, 0, 0, 0, 2), -1,
       0x3800 | (2u << 14)},
      {"anisotropy of 6 held at the limit", &one_level, Binding(0, 0, 0, 0, 6), -1,
       0x3800 | (std::min(6u, aniso_limit) << 14)},
      {"half-way clamps, no border", &clamps, Binding(6, 0, 0, 0, 0), -1,
       2 | (3u << 3) | (2u << 6)},
      {"border colour with a border clamp", &border, Binding(7, 0, 0, 0, 0), -1,
       6 | (3u << 3) | (2u << 6) | (3u << 9)},
      {"a cube clamps to the edge", &cube_border, Binding(8, 0, 0, 0, 0), -1,
       2 | (2u << 3) | (2u << 6)},
  };
  for (const Case& c : cases) {
    cvars::anisotropic_override = c.anisotropic_override;
    EXPECT_EQ(Key(*c.fetch, c.binding).value, c.expected | kClampZ2D) << c.name;
  }

  // Every bit set, in the fetch constant (an invalid type, a cube, levels past the last) and in
  // the binding word (constant 31, every filter from the fetch constant): point sampling of the
  // last level, the cube's clamps and no border.
  for (uint32_t r = 0; r < 6; ++r)
    register_file_.Set(TextureCache::kFetchConstantFirstRegister + 6 * 31 + r, UINT32_MAX);
  cvars::anisotropic_override = 5;
  EXPECT_EQ(samplers_->ComputeSamplerParameters(UINT32_MAX).value,
            2u | (2u << 3) | (2u << 6) | (13u << 17));

  Fetch min_level = mipped;
  min_level.mip_min = 2;
  cvars::anisotropic_override = -1;
  EXPECT_EQ(Key(min_level, Binding(9, 0, 0, 0, 0)).mip_min_level, 2u);

  // Without mirror clamp to edge the mirror-once modes repeat mirrored.
  CapabilityMasks masks(device());
  masks.DisableFeature(&VulkanDevice::Properties::samplerMirrorClampToEdge);
  EXPECT_EQ(Key(clamps, Binding(6, 0, 0, 0, 0)).clamp_y, 1u);
}

TEST(VulkanSamplerClampTest, NormalizeClampMode) {
  const uint32_t with_mirror[8] = {0, 1, 2, 3, 2, 3, 6, 3};
  const uint32_t without_mirror[8] = {0, 1, 2, 1, 2, 1, 6, 1};
  for (uint32_t guest = 0; guest < 8; ++guest) {
    EXPECT_EQ(VulkanSamplerCache::NormalizeClampMode(guest, true), with_mirror[guest]) << guest;
    EXPECT_EQ(VulkanSamplerCache::NormalizeClampMode(guest, false), without_mirror[guest]) << guest;
  }
}

TEST_F(VulkanSamplersTest, ParameterCacheFollowsFetchFiltersAndOverride) {
  Fetch fetch;
  fetch.with_mips = true;
  fetch.mip_max = 3;
  cvars::anisotropic_override = -1;
  WriteFetch(12, fetch);
  const uint32_t linear = Binding(12, 1, 1, 1, 0);
  EXPECT_EQ(samplers_->GetSamplerParametersCached(linear).value, kClampZ2D | 0x3800u);
  // Another filter of the same constant.
  EXPECT_EQ(samplers_->GetSamplerParametersCached(Binding(12, 0, 0, 0, 0)).value, kClampZ2D);
  // The override changes the cached answer.
  cvars::anisotropic_override = 1;
  EXPECT_EQ(samplers_->GetSamplerParametersCached(linear).value, kClampZ2D | 0x3800u | (1u << 14));
  // So does any word of the fetch constant: here the minimum level.
  fetch.mip_min = 1;
  WriteFetch(12, fetch);
  EXPECT_EQ(samplers_->GetSamplerParametersCached(linear).value,
            kClampZ2D | 0x3800u | (1u << 14) | (1u << 17));
}

SamplerKey Params(uint32_t value) {
  SamplerKey key;
  key.value = value;
  return key;
}

TEST_F(VulkanSamplersTest, OverflowWaitsForTheSubmissionThenEvicts) {
  samplers_->SetLimitsForTesting(2, 0);
  bool overflow = true;
  ASSERT_TRUE(cp_->BeginSubmission(true));
  const uint64_t first = cp_->GetCurrentSubmission();
  const VkSampler a = samplers_->UseSampler(Params(0x0000), overflow);
  ASSERT_NE(a, VK_NULL_HANDLE);
  EXPECT_FALSE(overflow);
  const VkSampler b = samplers_->UseSampler(Params(0x3800), overflow);
  ASSERT_NE(b, VK_NULL_HANDLE);
  // A hit, from the map and then from the lookup cache, gives the same sampler.
  EXPECT_EQ(samplers_->UseSampler(Params(0x0000), overflow), a);
  EXPECT_EQ(samplers_->UseSampler(Params(0x0000), overflow), a);
  // Full, and both samplers are in the open submission.
  EXPECT_EQ(samplers_->UseSampler(Params(0x0002), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(0), 0u);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(1), first);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(5), first);

  // The next submission uses `a` again while the first is still on the GPU: `b` is now the least
  // recently used, still in flight.
  ASSERT_TRUE(cp_->HoldSubmissions());
  ASSERT_TRUE(cp_->EndSubmission(false));
  ASSERT_TRUE(cp_->BeginSubmission(true));
  const uint64_t second = cp_->GetCurrentSubmission();
  ASSERT_GT(second, first);
  EXPECT_EQ(samplers_->UseSampler(Params(0x0000), overflow), a);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(1), first);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(2), second);
  EXPECT_EQ(samplers_->UseSampler(Params(0x0002), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);

  // Once the first submission completed the retry evicts `b`.
  std::vector<VkSampler> destroyed;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroySampler> hook(
      device(), [&](VkDevice vk_device, VkSampler sampler, const VkAllocationCallbacks* callbacks) {
        destroyed.push_back(sampler);
        decltype(hook)::Original()(vk_device, sampler, callbacks);
      });
  cp_->ReleaseSubmissions();
  cp_->CheckSubmissionFenceAndDeviceLoss(first);
  ASSERT_GE(cp_->GetCompletedSubmission(), first);
  const VkSampler c = samplers_->UseSampler(Params(0x0002), overflow);
  EXPECT_NE(c, VK_NULL_HANDLE);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(destroyed, std::vector<VkSampler>{b});
  EXPECT_EQ(samplers_->sampler_count(), 2u);
  EXPECT_EQ(samplers_->UseSampler(Params(0x0000), overflow), a);
  // `b` was really removed: asking for it again needs another eviction, of `a` or `c`, both in
  // this submission.
  EXPECT_EQ(samplers_->UseSampler(Params(0x3800), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);
  ASSERT_TRUE(cp_->EndSubmission(false));
  cp_->AwaitAllSubmissionsCompleted();
}

TEST_F(VulkanSamplersTest, ZeroLimitFailsWithoutOverflow) {
  samplers_->SetLimitsForTesting(0, 0);
  bool overflow = true;
  EXPECT_EQ(samplers_->UseSampler(Params(0), overflow), VK_NULL_HANDLE);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(samplers_->SamplerOverflowWaitSubmission(1), 0u);
}

TEST_F(VulkanSamplersTest, CreateInfosOfParameters) {
  ASSERT_TRUE(device().properties().customBorderColors);
  ASSERT_TRUE(device().properties().nonSeamlessCubeMap);
  std::vector<VkSamplerCreateInfo> infos;
  std::vector<VkClearColorValue> custom_colors;
  std::vector<VkFormat> custom_formats;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateSampler> hook(
      device(), [&](VkDevice vk_device, const VkSamplerCreateInfo* info,
                    const VkAllocationCallbacks* callbacks, VkSampler* sampler) {
        infos.push_back(*info);
        if (info->pNext != nullptr) {
          const auto* custom =
              static_cast<const VkSamplerCustomBorderColorCreateInfoEXT*>(info->pNext);
          EXPECT_EQ(custom->sType, VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT);
          custom_colors.push_back(custom->customBorderColor);
          custom_formats.push_back(custom->format);
        }
        infos.back().pNext = nullptr;
        return decltype(hook)::Original()(vk_device, info, callbacks, sampler);
      });
  samplers_->SetLimitsForTesting(100, 1);
  VulkanSamplerCache::ResetWarningsForTesting();
  bool overflow = false;
  cvars::non_seamless_cube_map = true;
  // Trilinear at the device's highest anisotropy from level 3, mirror clamp to edge on X, border
  // clamp on Y, border colour 3.
  const uint32_t aniso_limit = samplers_->anisotropy_limit();
  ASSERT_GE(aniso_limit, 1u);
  SamplerKey aniso = Params(3 | (6u << 3) | (3u << 9) | 0x3800 | (aniso_limit << 14) | (3u << 17));
  ASSERT_NE(samplers_->UseSampler(aniso, overflow), VK_NULL_HANDLE);
  cvars::non_seamless_cube_map = false;
  // Point, base map from level 1, border colour 2: past the custom-border limit of 1.
  SamplerKey base_map = Params(6 | (2u << 9) | (1u << 17) | (1u << 21));
  ASSERT_NE(samplers_->UseSampler(base_map, overflow), VK_NULL_HANDLE);
  SamplerKey white = Params(6 | (1u << 9));
  ASSERT_NE(samplers_->UseSampler(white, overflow), VK_NULL_HANDLE);
  ASSERT_EQ(infos.size(), 3u);

  EXPECT_EQ(infos[0].flags, VkSamplerCreateFlags(VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT));
  EXPECT_EQ(infos[0].magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(infos[0].mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_EQ(infos[0].addressModeU, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE);
  EXPECT_EQ(infos[0].addressModeV, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  EXPECT_EQ(infos[0].addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  EXPECT_TRUE(infos[0].anisotropyEnable);
  EXPECT_EQ(infos[0].maxAnisotropy, float(1u << (aniso_limit - 1)));
  EXPECT_EQ(infos[0].minLod, 3.0f);
  EXPECT_EQ(infos[0].maxLod, 1000.0f);
  EXPECT_EQ(infos[0].borderColor, VK_BORDER_COLOR_FLOAT_CUSTOM_EXT);
  ASSERT_EQ(custom_colors.size(), 1u);
  EXPECT_EQ(custom_colors[0].float32[0], 0.0f);
  EXPECT_EQ(custom_colors[0].float32[1], 0.5f);
  EXPECT_EQ(custom_colors[0].float32[2], 0.5f);
  EXPECT_EQ(custom_colors[0].float32[3], 0.0f);
  EXPECT_EQ(custom_formats[0], device().properties().customBorderColorWithoutFormat
                                   ? VK_FORMAT_UNDEFINED
                                   : VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 1u);

  EXPECT_EQ(infos[1].flags, 0u);
  EXPECT_EQ(infos[1].magFilter, VK_FILTER_NEAREST);
  EXPECT_FALSE(infos[1].anisotropyEnable);
  EXPECT_EQ(infos[1].minLod, 1.0f);
  EXPECT_EQ(infos[1].maxLod, 1.25f);
  EXPECT_EQ(infos[1].borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  EXPECT_EQ(infos[2].borderColor, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
  EXPECT_EQ(log().Count("maxCustomBorderColorSamplers limit (1) reached"), 1u);

  // Another sampler past the limit warns no more; the count stays.
  ASSERT_NE(samplers_->UseSampler(Params(6 | (3u << 9) | (2u << 17)), overflow), VK_NULL_HANDLE);
  EXPECT_EQ(log().Count("maxCustomBorderColorSamplers limit"), 1u);
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 1u);
}

TEST_F(VulkanSamplersTest, WithoutCustomBorderColorsYCbCrBordersAreTransparentBlack) {
  CapabilityMasks masks(device());
  masks.DisableFeature(&VulkanDevice::Properties::customBorderColors);
  samplers_ = std::make_unique<VulkanSamplerCache>(*cp_, register_file_, filterability_);
  EXPECT_EQ(samplers_->custom_border_color_limit(), 0u);
  VulkanSamplerCache::ResetWarningsForTesting();
  std::vector<VkBorderColor> borders;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCreateSampler> hook(
      device(), [&](VkDevice vk_device, const VkSamplerCreateInfo* info,
                    const VkAllocationCallbacks* callbacks, VkSampler* sampler) {
        EXPECT_EQ(info->pNext, nullptr);
        borders.push_back(info->borderColor);
        return decltype(hook)::Original()(vk_device, info, callbacks, sampler);
      });
  bool overflow = false;
  ASSERT_NE(samplers_->UseSampler(Params(6 | (2u << 9)), overflow), VK_NULL_HANDLE);
  ASSERT_NE(samplers_->UseSampler(Params(6 | (3u << 9)), overflow), VK_NULL_HANDLE);
  EXPECT_EQ(borders, std::vector<VkBorderColor>(2, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK));
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 0u);
  EXPECT_EQ(log().Count("VK_EXT_custom_border_color support is unavailable"), 1u);
  // The samplers go while the mask still holds.
  samplers_.reset();
}

TEST_F(VulkanSamplersTest, EvictingACustomBorderSamplerFreesItsPlace) {
  samplers_->SetLimitsForTesting(1, 1);
  bool overflow = false;
  const SamplerKey custom = Params(6 | (2u << 9));
  ASSERT_NE(samplers_->UseSampler(custom, overflow), VK_NULL_HANDLE);
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 1u);
  // Nothing submitted: submission 1 is open in name only, and the completed count is 0, so the
  // sampler's last use is later than the completed one.
  EXPECT_EQ(samplers_->UseSampler(Params(0), overflow), VK_NULL_HANDLE);
  EXPECT_TRUE(overflow);
  ASSERT_TRUE(cp_->BeginSubmission(true));
  ASSERT_TRUE(cp_->EndSubmission(false));
  cp_->AwaitAllSubmissionsCompleted();
  ASSERT_NE(samplers_->UseSampler(Params(0), overflow), VK_NULL_HANDLE);
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 0u);
  ASSERT_TRUE(cp_->BeginSubmission(true));
  ASSERT_TRUE(cp_->EndSubmission(false));
  cp_->AwaitAllSubmissionsCompleted();
  ASSERT_NE(samplers_->UseSampler(custom, overflow), VK_NULL_HANDLE);
  EXPECT_EQ(samplers_->custom_border_color_sampler_count(), 1u);
}

// The texture cache's own answers: a format the device cannot filter linearly samples with point
// filtering, and the cache's submissions reach the lookup cache.
class VulkanTextureCacheSamplersTest : public testing::GpuHarness {};

TEST_F(VulkanTextureCacheSamplersTest, UnfilterableHostFormatGivesPointSampling) {
  CapabilityMasks masks(device());
  masks.HideFormatFeatures(VK_FORMAT_R32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  OnGpuThread([&] {
    VulkanTextureCache cache(register_file(), shared_memory(), 1, 1, command_processor(),
                             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    ASSERT_TRUE(cache.Initialize());
    Fetch r32;
    r32.format = TextureFormat::k_32_FLOAT;
    Fetch rgba8;
    const uint32_t linear = Binding(0, 1, 1, 1, 0);
    for (const auto& [fetch, expected_linear] : {std::pair{&r32, false}, std::pair{&rgba8, true}}) {
      const xenos::TextureFetch f = fetch->Words();
      for (uint32_t word = 0; word < 6; ++word)
        register_file().Set(TextureCache::kFetchConstantFirstRegister + word, f.words[word]);
      const SamplerKey key = cache.GetSamplerParametersCached(linear);
      EXPECT_EQ(bool(key.mag_linear), expected_linear) << uint32_t(fetch->format);
      EXPECT_EQ(bool(key.min_linear), expected_linear) << uint32_t(fetch->format);
    }

    // Two submissions: a sampler used in the first is moved to the end of the list by its use in
    // the second, which the lookup cache alone would miss.
    cache.sampler_cache().SetLimitsForTesting(2, 0);
    bool overflow = false;
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    cache.BeginSubmission(command_processor().GetCurrentSubmission());
    const VkSampler a = cache.UseSampler(Params(0), overflow);
    ASSERT_NE(a, VK_NULL_HANDLE);
    ASSERT_NE(cache.UseSampler(Params(1), overflow), VK_NULL_HANDLE);
    EXPECT_EQ(cache.UseSampler(Params(0), overflow), a);
    ASSERT_TRUE(command_processor().EndSubmission(false));
    ASSERT_TRUE(command_processor().BeginSubmission(true));
    const uint64_t second = command_processor().GetCurrentSubmission();
    cache.BeginSubmission(second);
    EXPECT_EQ(cache.UseSampler(Params(0), overflow), a);
    EXPECT_EQ(cache.SamplerOverflowWaitSubmission(2), second);
    EXPECT_LT(cache.SamplerOverflowWaitSubmission(1), second);
    ASSERT_TRUE(command_processor().EndSubmission(false));
    command_processor().AwaitAllSubmissionsCompleted();
  });
}

}  // namespace
}  // namespace qov::graphics::vulkan
