// The four UI samplers on lavapipe: their parameters as the driver receives them, and the clean-up
// and record when one of them cannot be made.

#include "ui/vulkan/ui_samplers.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log_capture.h"
#include "support/device_function_hook.h"
#include "support/vulkan_test_fixture.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::DeviceFunctionHook;
using Functions = VulkanDevice::Functions;

// Uses the fixture's default options: surface, swap chain and GPU emulation on, synchronization
// validation off.
class UISamplersTest : public testing::VulkanTest {};

// Checked at compile time. Together the four lines pin the argument order: the first argument
// selects linear filtering, the second repeat addressing.
static_assert(UISamplers::GetSamplerIndex(true, true) == UISamplers::kLinearRepeat);
static_assert(UISamplers::GetSamplerIndex(false, false) == UISamplers::kNearestClampToEdge);
static_assert(UISamplers::GetSamplerIndex(false, true) == UISamplers::kNearestRepeat);
static_assert(UISamplers::GetSamplerIndex(true, false) == UISamplers::kLinearClampToEdge);

TEST_F(UISamplersTest, FourSamplersWithTheBaseLevelOnly) {
  std::vector<VkSamplerCreateInfo> infos;
  std::vector<VkSampler> created;
  // The hook has to be in place before UISamplers::Create runs. Inside the lambda,
  // decltype(create) only names the hook's type, so using it within the variable's own initializer
  // is valid.
  DeviceFunctionHook<&Functions::vkCreateSampler> create(
      device(), [&](VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a,
                    VkSampler* sampler) {
        // Copied, because the pointer need only stay valid during the call.
        infos.push_back(*info);
        VkResult result = decltype(create)::Original()(d, info, a, sampler);
        // Both vectors grow by one per call, so equal positions describe the same sampler.
        created.push_back(*sampler);
        return result;
      });
  std::unique_ptr<UISamplers> samplers = UISamplers::Create(device());
  ASSERT_NE(samplers, nullptr);
  ASSERT_EQ(infos.size(), 4u);
  struct Expected {
    UISamplers::SamplerIndex index;
    VkFilter filter;
    VkSamplerMipmapMode mipmap_mode;
    VkSamplerAddressMode address_mode;
  };
  const Expected kExpected[] = {
      {UISamplers::kNearestRepeat, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
       VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {UISamplers::kNearestClampToEdge, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
      {UISamplers::kLinearRepeat, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
       VK_SAMPLER_ADDRESS_MODE_REPEAT},
      {UISamplers::kLinearClampToEdge, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR,
       VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
  };
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.index);
    // Indexing by the enum value assumes that creation follows enum order, so this loop also pins
    // that order. A changed order would show up as wrong filters or address modes.
    const VkSamplerCreateInfo& info = infos[e.index];
    EXPECT_EQ(samplers->GetSampler(e.index), created[e.index]);
    EXPECT_EQ(info.pNext, nullptr);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.magFilter, e.filter);
    EXPECT_EQ(info.minFilter, e.filter);
    EXPECT_EQ(info.mipmapMode, e.mipmap_mode);
    EXPECT_EQ(info.addressModeU, e.address_mode);
    EXPECT_EQ(info.addressModeV, e.address_mode);
    EXPECT_EQ(info.addressModeW, e.address_mode);
    EXPECT_EQ(info.mipLodBias, 0.0f);
    EXPECT_EQ(info.anisotropyEnable, VK_FALSE);
    EXPECT_EQ(info.compareEnable, VK_FALSE);
    EXPECT_EQ(info.minLod, 0.0f);
    // With both LOD limits at 0 sampling stays on the base level, whatever the mipmap mode.
    EXPECT_EQ(info.maxLod, 0.0f);
    EXPECT_EQ(info.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
    EXPECT_EQ(info.unnormalizedCoordinates, VK_FALSE);
  }
}

TEST_F(UISamplersTest, FailureAtTheThirdDestroysTheFirstTwo) {
  std::vector<VkSampler> created, destroyed;
  DeviceFunctionHook<&Functions::vkCreateSampler> create(
      device(), [&](VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a,
                    VkSampler* sampler) {
        // After two successes the third call fails without reaching the driver, so `created` holds
        // exactly the handles that need cleaning up.
        if (created.size() == 2) {
          return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
        VkResult result = decltype(create)::Original()(d, info, a, sampler);
        created.push_back(*sampler);
        return result;
      });
  DeviceFunctionHook<&Functions::vkDestroySampler> destroy(
      device(), [&](VkDevice d, VkSampler sampler, const VkAllocationCallbacks* a) {
        destroyed.push_back(sampler);
        // The real destroy still runs; otherwise the validation layer would report the two
        // samplers as alive when the device goes.
        decltype(destroy)::Original()(d, sampler, a);
      });
  // Started after the fixture's setup, so the exact comparison below sees only the records of this
  // one Create call.
  LogCapture log;
  EXPECT_EQ(UISamplers::Create(device()), nullptr);
  // Vector equality also fixes the order, and shows that no handle was passed for the failed third
  // sampler or the fourth.
  EXPECT_EQ(destroyed, created);
  // Linear with Repeat is the third index, matching the call that failed. The record is tagged
  // [core], so the fixture's check of [gpu] validation messages passes over it.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[error] [core] Failed to create the Vulkan UI sampler with filter "
                             "Linear, addressing mode Repeat: ErrorOutOfDeviceMemory"});
}

}  // namespace
}  // namespace qov::ui::vulkan
