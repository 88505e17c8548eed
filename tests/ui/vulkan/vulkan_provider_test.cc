// The Vulkan provider: the vulkan_device_id text, the automatic ranking of physical devices, and
// the choice on lavapipe by index, by identity and automatically.

#include "ui/vulkan/vulkan_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "support/vulkan_test_fixture.h"
#include "ui/surface.h"

// Tests the provider at two levels. The id parser, the ranking and the type names are static
// functions, fed here with plain values and made-up handles, so those tests touch no Vulkan
// device. The fixture tests build whole providers after preparing the lavapipe environment and
// steer the choice through the cvars declared here. Cvars outlive a single test, so the fixture
// saves them before the test body and puts them back afterwards. Which device was taken, and
// whether a setting was rejected, is read from the captured log lines.
QOV_DECLARE_BOOL(vulkan_validation_enabled);
QOV_DECLARE_INT32(vulkan_device);
QOV_DECLARE_STRING(vulkan_device_id);

namespace qov::ui::vulkan::testing {
namespace {

// Accepted halves have four to eight hexadecimal digits in either case, with no prefix and no
// spaces: 278 has three digits and 000010DE0 has nine, so both are refused. A vendor may exceed 16
// bits, as 10005 does.
TEST(VulkanProviderDeviceId, ParsesVendorColonDeviceInHexadecimal) {
  struct Case {
    const char* text;
    bool valid;
    // Left out in the refused rows, where the test does not read them.
    uint32_t vendor, device;
  };
  const Case kCases[] = {
      {"10DE:2783", true, 0x10DE, 0x2783},
      {"10de:2783", true, 0x10DE, 0x2783},
      {"000010DE:00002783", true, 0x10DE, 0x2783},
      {"FFFFFFFF:ffffffff", true, 0xFFFFFFFF, 0xFFFFFFFF},
      {"10005:0000", true, 0x10005, 0},
      {"10DE:278", false},
      {"0x10DE:2783", false},
      {"10DE:2783:1", false},
      {" 10DE:2783", false},
      {"10DE:2783 ", false},
      {"10DE", false},
      {"10DE:", false},
      {":2783", false},
      {"000010DE0:2783", false},
      {"10DG:2783", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    // No row expects 7, so a successful parse must have written both outputs to pass.
    uint32_t vendor = 7;
    uint32_t device = 7;
    EXPECT_EQ(VulkanProvider::ParseDeviceId(c.text, vendor, device), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(vendor, c.vendor) << c.text;
      EXPECT_EQ(device, c.device) << c.text;
    } else {
      EXPECT_EQ(vendor, 7u) << c.text << ": unchanged";
    }
  }
}

// Candidates named by fake handles in enumeration order; the order the ranking tries them in.
std::vector<uintptr_t> Rank(std::vector<VulkanProvider::DeviceCandidate> candidates) {
  // Sorts the by-value parameter in place, so the caller's list is not touched.
  VulkanProvider::RankCandidates(candidates);
  std::vector<uintptr_t> order;
  for (const VulkanProvider::DeviceCandidate& candidate : candidates) {
    order.push_back(reinterpret_cast<uintptr_t>(candidate.physical_device));
  }
  return order;
}

// The value is only compared as a number and not passed to a Vulkan call, so distinct integers are
// enough to tell candidates apart.
VkPhysicalDevice Handle(uintptr_t value) {
  return reinterpret_cast<VkPhysicalDevice>(value);
}

// Being discrete outweighs the score, and the score decides within each group. In the last list, 2
// and 5 are discrete with equal scores and keep their order; of the rest, 3 leads with a score of
// 3, and 1 and 4 tie at 2 and also keep their order, which gives 2, 5, 3, 1, 4.
TEST(VulkanProviderRanking, DiscreteFirstThenFeatureScoreStably) {
  VkPhysicalDeviceFeatures all = {};
  all.geometryShader = all.fragmentStoresAndAtomics = all.vertexPipelineStoresAndAtomics =
      all.fillModeNonSolid = VK_TRUE;
  VkPhysicalDeviceFeatures none = {};
  VkPhysicalDeviceFeatures geometry = {};
  geometry.geometryShader = VK_TRUE;
  // Default-constructed preferences have all four features wanted, as the score of 4 below
  // requires.
  const VulkanProvider::FeaturePreferences on;
  const VulkanProvider::FeaturePreferences off = {false, false, false, false};

  // A feature earns one point when it is both present and preferred, so geometry shaders alone
  // give 1 and all four give 4.
  EXPECT_EQ(VulkanProvider::ScoreFeatures(all, true, on), 4u);
  EXPECT_EQ(VulkanProvider::ScoreFeatures(geometry, true, on), 1u);
  EXPECT_EQ(VulkanProvider::ScoreFeatures(all, true, off), 0u);
  EXPECT_EQ(VulkanProvider::ScoreFeatures(all, false, on), 0u) << "without GPU emulation";
  VulkanProvider::FeaturePreferences only_fill = off;
  only_fill.fill_mode_non_solid = true;
  EXPECT_EQ(VulkanProvider::ScoreFeatures(all, true, only_fill), 1u);

  using Order = std::vector<uintptr_t>;
  // An integrated GPU with every preferred feature, a discrete one with none.
  EXPECT_EQ(Rank({{Handle(1), VulkanProvider::ScoreFeatures(all, true, on), false},
                  {Handle(2), VulkanProvider::ScoreFeatures(none, true, on), true}}),
            (Order{2, 1}));
  // Two discrete GPUs, only the second with geometry shaders; with the preferences off (or
  // without GPU emulation) every score is 0 and the enumeration order stays.
  EXPECT_EQ(Rank({{Handle(1), VulkanProvider::ScoreFeatures(none, true, on), true},
                  {Handle(2), VulkanProvider::ScoreFeatures(geometry, true, on), true}}),
            (Order{2, 1}));
  // Candidate 2 still has geometry shaders, but both scores are 0, so the expected order rests on
  // the sort being stable.
  EXPECT_EQ(Rank({{Handle(1), VulkanProvider::ScoreFeatures(none, true, off), true},
                  {Handle(2), VulkanProvider::ScoreFeatures(geometry, true, off), true}}),
            (Order{1, 2}));
  EXPECT_EQ(Rank({{Handle(1), VulkanProvider::ScoreFeatures(none, false, on), true},
                  {Handle(2), VulkanProvider::ScoreFeatures(geometry, false, on), true}}),
            (Order{1, 2}));
  // Non-discrete kinds are not ranked among themselves; equal candidates keep their order.
  EXPECT_EQ(Rank({{Handle(1), 2, false},
                  {Handle(2), 0, true},
                  {Handle(3), 3, false},
                  {Handle(4), 2, false},
                  {Handle(5), 0, true}}),
            (Order{2, 5, 3, 1, 4}));
}

TEST(VulkanProviderRanking, DeviceTypeTexts) {
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU),
               "integrated GPU");
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
               "discrete GPU");
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU), "virtual GPU");
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VK_PHYSICAL_DEVICE_TYPE_CPU), "CPU");
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VK_PHYSICAL_DEVICE_TYPE_OTHER), "other");
  // 77 names no enumerator; a driver may report a type these headers do not know, and the text
  // must still be usable.
  EXPECT_STREQ(VulkanProvider::DeviceTypeText(VkPhysicalDeviceType(77)), "other");
}

// The choice settings as a test sets them, restored afterwards.
class VulkanProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the environment has to be in place before a test creates its Vulkan
    // instance.
    PrepareLavapipeEnvironment();
    saved_validation_ = cvars::vulkan_validation_enabled;
    saved_device_ = cvars::vulkan_device;
    saved_device_id_ = cvars::vulkan_device_id.get();
    // Stays on for the whole test body, and TearDown then requires that the messenger reported
    // nothing.
    cvars::vulkan_validation_enabled = true;
  }
  // Runs after the locals of the test body are gone, so messages logged while the last provider is
  // destroyed are checked too.
  void TearDown() override {
    cvars::vulkan_validation_enabled = saved_validation_;
    cvars::vulkan_device = saved_device_;
    cvars::vulkan_device_id = saved_device_id_;
    EXPECT_TRUE(MessengerWarningsAndErrors(log_.Lines()).empty());
  }

  // Logged at info level, so this line does not add to the count of core warnings in the test
  // below.
  static constexpr const char* kSelected =
      "[info] [core] [brenmoor-profile:gpu] Selected Vulkan physical device: llvmpipe";

  // Constructed with the fixture, before SetUp, so it is already capturing when a provider is
  // created.
  qov::test::LogCapture log_;
  bool saved_validation_ = false;
  int32_t saved_device_ = -1;
  std::string saved_device_id_;
};

// With lavapipe as the sole device, every row ends in the same choice; what tells the paths apart
// is the extra warning. A rejected id is reported, while an index beyond the list is not.
TEST_F(VulkanProviderTest, ChoosesLavapipeByIndexIdentityOrAutomatically) {
  struct Case {
    int32_t index;
    const char* id;
    const char* warning;  // null: none besides the device list
  };
  const Case kCases[] = {
      {-1, "", nullptr},
      {0, "", nullptr},
      {3, "", nullptr},  // beyond the list: silently automatic
      {-1, "10005:0000", nullptr},
      {5, "00010005:0000", nullptr},  // the index is not consulted
      {-1, "10DE:278",
       "Ignoring malformed vulkan_device_id '10DE:278'; falling back to automatic selection"},
      {0, "10DE:2783",
       "No Vulkan physical device matches vulkan_device_id '10DE:2783'; falling back to automatic "
       "selection"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.index << " '" << c.id << "'");
    cvars::vulkan_device = c.index;
    cvars::vulkan_device_id = c.id;
    // The counts below are exact, so lines from the previous row must go first.
    log_.Clear();
    std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(true, false);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(log_.Count(kSelected), 1u);
    EXPECT_EQ(log_.Count("[warning] [core] Available Vulkan physical devices (use 'vulkan_device' "
                         "for an index or 'vulkan_device_id' for vendor:device identity):"),
              1u);
    EXPECT_EQ(log_.Count("[warning] [core] * 0: llvmpipe"), 1u);
    EXPECT_TRUE(log_.Has("(type: CPU, id: 10005:0000)"));
    size_t warnings = 0;
    for (const std::string& line : log_.Lines()) {
      // The comparison yields a bool, which adds 1 for a matching line and 0 otherwise.
      warnings += line.starts_with("[warning] [core] ");
    }
    // Two warnings come from the device list, its heading and one line for the single device. A
    // malformed or unmatched id adds one, making 3.
    EXPECT_EQ(warnings, 2u + (c.warning ? 1 : 0));
    if (c.warning) {
      EXPECT_TRUE(log_.Has(c.warning));
    }
    EXPECT_EQ(provider->ui_samplers(), nullptr) << "made without presentation";
    // Asking for a presenter or drawer without presentation yields null rather than a failure.
    EXPECT_EQ(provider->CreatePresenter(), nullptr);
    EXPECT_EQ(provider->CreateImmediateDrawer(), nullptr);
  }
}

// The second argument of Create is what differs from the test above: with it set, the surface and
// swapchain extensions must be enabled and all three UI objects must exist.
TEST_F(VulkanProviderTest, WithPresentationMakesTheSamplersThePresenterAndTheDrawer) {
  std::unique_ptr<VulkanProvider> provider = VulkanProvider::Create(true, true);
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->instance().extensions().khr_xlib_surface);
  EXPECT_TRUE(provider->device().extensions().khr_swapchain);
  ASSERT_NE(provider->ui_samplers(), nullptr);
  std::unique_ptr<Presenter> presenter = provider->CreatePresenter();
  ASSERT_NE(presenter, nullptr);
  EXPECT_EQ(presenter->GetSupportedSurfaceTypes(), Surface::kTypeFlagWindowHandle);
  std::unique_ptr<ImmediateDrawer> drawer = provider->CreateImmediateDrawer();
  ASSERT_NE(drawer, nullptr);
  // Takes a raw pointer, so the presenter stays owned by this test and has to outlive the
  // attachment.
  drawer->SetPresenter(presenter.get());
  // Detaches before the locals are destroyed in reverse order: the drawer, then the presenter,
  // then the provider.
  drawer->SetPresenter(nullptr);
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
