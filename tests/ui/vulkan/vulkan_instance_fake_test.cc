// Instance creation paths that lavapipe cannot show, on a fake loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "support/fake_vulkan.h"
#include "ui/vulkan/vulkan_instance.h"

// Runs instance creation and device enumeration against a scripted loader, so that missing layers,
// extensions, functions and devices can be produced at will. A table holds the creation cases:
// each row configures the fake, creates an instance with chosen surface and validation flags, then
// inspects the instance, the calls the fake recorded and the captured log. Separate tests cover
// what does not fit the table: an incomplete loader, the messenger's switches and the enumeration
// retries. The fake must be configured and its scope entered before creation, and the instance
// must be destroyed before that scope ends.
QOV_DECLARE_BOOL(vulkan_log_debug_messages);

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::FakeVulkan;

// Exact match anywhere in the list; checks that also care about order or duplicates compare whole
// vectors instead.
bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One row of the table. `configure` runs before anything is created; `check` runs last and also
// for refused creations, where its instance argument is null, so rows with `expect_instance` false
// must look only at the fake and the log.
struct InstanceCase {
  const char* name;
  std::function<void(FakeVulkan&)> configure;
  bool with_surface;
  bool with_validation;
  bool expect_instance;
  std::function<void(const VulkanInstance*, const FakeVulkan&, const LogCapture&)> check;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const InstanceCase& c, std::ostream* os) {
  *os << c.name;
}

// Each name becomes part of a test's name, so it must be unique in the table and use only letters,
// digits and underscores.
const InstanceCase kInstanceCases[] = {
    {"LayerMissingAtCreationRetriesOnceWithoutIt",
     [](FakeVulkan& fake) {
       // The implementation lacks debug utils; only the layer offers it.
       fake.instance_extensions = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
       fake.layers = {"VK_LAYER_KHRONOS_validation"};
       fake.layer_extensions["VK_LAYER_KHRONOS_validation"] = {"VK_EXT_debug_utils"};
       fake.layers_fail_at_creation = true;
     },
     true, true, true,
     [](const VulkanInstance* instance, const FakeVulkan& fake, const LogCapture& log) {
       // Exactly two calls: the one with the layer fails and the one without it succeeds. An
       // assertion, because both entries are indexed below.
       ASSERT_EQ(fake.create_instance_calls.size(), 2u);
       const auto& first = fake.create_instance_calls[0];
       EXPECT_EQ(first.layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
       EXPECT_TRUE(Contains(first.extensions, "VK_EXT_debug_utils"));
       const auto& retry = fake.create_instance_calls[1];
       // Dropping the layer also drops the extension only it offered. A retry that still asked for
       // VK_EXT_debug_utils would request something the implementation does not have.
       EXPECT_TRUE(retry.layers.empty());
       EXPECT_EQ(retry.extensions,
                 (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
       // The flags, function pointers and log have to describe the retry that succeeded, not the
       // first attempt. A stale flag here would let callers use a null messenger function.
       EXPECT_FALSE(instance->extensions().ext_debug_utils);
       EXPECT_EQ(instance->functions().vkCreateDebugUtilsMessengerEXT, nullptr);
       EXPECT_FALSE(log.Has("* VK_LAYER_KHRONOS_validation"));
       EXPECT_FALSE(log.Has("* VK_EXT_debug_utils"));
       EXPECT_EQ(fake.messengers_created, 0);
     }},
    {"LayerExtensionsOnlyForWhatTheImplementationLacks",
     [](FakeVulkan& fake) {
       // The unrelated layer comes first, so picking the first layer offered instead of matching
       // by name would fail the check.
       fake.layers = {"VK_LAYER_OTHER", "VK_LAYER_KHRONOS_validation"};
       fake.layer_extensions["VK_LAYER_KHRONOS_validation"] = {"VK_EXT_debug_utils",
                                                               "VK_EXT_validation_features"};
     },
     true, true, true,
     [](const VulkanInstance* instance, const FakeVulkan& fake, const LogCapture& log) {
       // VK_EXT_debug_utils is offered by both the implementation and the layer, yet may be
       // requested only once. VK_EXT_validation_features comes from the layer alone and is not
       // asked for.
       ASSERT_EQ(fake.create_instance_calls.size(), 1u);
       const auto& call = fake.create_instance_calls[0];
       EXPECT_EQ(call.layers, std::vector<std::string>{"VK_LAYER_KHRONOS_validation"});
       // Implementation order, each once; nothing unwanted.
       EXPECT_EQ(call.extensions, (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface",
                                                            "VK_EXT_debug_utils"}));
       EXPECT_EQ(call.api_version, VK_API_VERSION_1_3);
       EXPECT_EQ(fake.messengers_created, 1);
       EXPECT_TRUE(
           log.Has("[info] [core] Vulkan instance API version 1.3.0. Enabled layers and "
                   "extensions:"));
       // One line for the layer and three for the extensions.
       EXPECT_EQ(log.Count("[info] [core] * "), 4u);
     }},
    {"OneZeroLoaderAsksForOneZeroAndTheKhrQueries",
     [](FakeVulkan& fake) {
       // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so its absence has to be read as
       // version 1.0 and not as a failure.
       fake.has_enumerate_instance_version = false;
       fake.instance_extensions = {"VK_KHR_get_physical_device_properties2",
                                   "VK_KHR_portability_enumeration"};
     },
     false, false, true,
     [](const VulkanInstance* instance, const FakeVulkan& fake, const LogCapture& log) {
       EXPECT_EQ(instance->api_version(), VK_API_VERSION_1_0);
       EXPECT_EQ(fake.create_instance_calls.at(0).api_version, VK_API_VERSION_1_0);
       EXPECT_TRUE(instance->extensions().khr_get_physical_device_properties2);
       // On 1.0 the query exists only through the KHR extension, but it is exposed through the
       // same unsuffixed member as the core function.
       EXPECT_NE(instance->functions().vkGetPhysicalDeviceProperties2, nullptr);
       // Portability with properties2 sets the flag.
       EXPECT_EQ(fake.create_instance_calls.at(0).flags,
                 VkInstanceCreateFlags(VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR));
       EXPECT_TRUE(log.Has("Vulkan instance API version 1.0.0."));
     }},
    {"OneZeroLoaderWithoutPropertiesTwoLeavesTheQueriesNull",
     [](FakeVulkan& fake) {
       fake.has_enumerate_instance_version = false;
       fake.instance_extensions = {"VK_KHR_portability_enumeration"};
     },
     false, false, true,
     [](const VulkanInstance* instance, const FakeVulkan& fake, const LogCapture&) {
       // Creation still succeeds here, so code calling these queries must be ready for null
       // pointers on a 1.0 instance.
       EXPECT_FALSE(instance->extensions().khr_get_physical_device_properties2);
       EXPECT_EQ(instance->functions().vkGetPhysicalDeviceFeatures2, nullptr);
       EXPECT_EQ(instance->functions().vkGetPhysicalDeviceMemoryProperties2, nullptr);
       EXPECT_EQ(instance->functions().vkGetPhysicalDeviceProperties2, nullptr);
       // Enabled, but without properties2 the flag stays off.
       EXPECT_TRUE(instance->extensions().khr_portability_enumeration);
       EXPECT_EQ(fake.create_instance_calls.at(0).flags, 0u);
     }},
    {"NoSurfaceNoSurfaceEntries", [](FakeVulkan&) {}, false, false, true,
     [](const VulkanInstance* instance, const FakeVulkan& fake, const LogCapture&) {
       // The fake is left at its defaults, which offer the surface extensions, so their absence
       // here follows from the caller not asking for a surface.
       EXPECT_FALSE(instance->extensions().khr_surface);
       EXPECT_EQ(instance->functions().vkDestroySurfaceKHR, nullptr);
       EXPECT_EQ(instance->functions().vkCreateXlibSurfaceKHR, nullptr);
       EXPECT_FALSE(Contains(fake.create_instance_calls.at(0).extensions, "VK_KHR_surface"));
     }},
    {"SurfaceWithoutXlibIsRefused",
     [](FakeVulkan& fake) { fake.instance_extensions = {"VK_KHR_surface"}; }, true, false, false,
     [](const VulkanInstance*, const FakeVulkan&, const LogCapture& log) {
       // VK_KHR_surface alone is not enough: without a platform surface extension creation is
       // refused when a surface was requested.
       EXPECT_TRUE(log.Has(
           "[error] [core] The Vulkan instance doesn't support surface types used by Ombrel"));
     }},
    {"MissingGlobalFunction",
     [](FakeVulkan& fake) { fake.missing_functions = {"vkEnumerateInstanceLayerProperties"}; },
     false, false, false,
     [](const VulkanInstance*, const FakeVulkan&, const LogCapture& log) {
       // A single unresolved global function is enough to refuse creation.
       EXPECT_TRUE(
           log.Has("[error] [core] Failed to get Vulkan global function pointers via "
                   "vkGetInstanceProcAddr"));
     }},
    {"MissingInstanceFunction",
     [](FakeVulkan& fake) { fake.missing_functions = {"vkGetPhysicalDeviceSurfaceSupportKHR"}; },
     true, false, false,
     [](const VulkanInstance*, const FakeVulkan&, const LogCapture& log) {
       // The missing function belongs to VK_KHR_surface, so this row has to request a surface for
       // it to be needed.
       EXPECT_TRUE(log.Has("[error] [core] Failed to get all Vulkan instance function pointers"));
     }},
};

class InstanceOnFake : public ::testing::TestWithParam<InstanceCase> {};

// The locals are destroyed in reverse order: the instance first, while the log capture, the scope
// and the fake it calls into still exist.
TEST_P(InstanceOnFake, Case) {
  const InstanceCase& c = GetParam();
  FakeVulkan fake;
  c.configure(fake);
  FakeVulkan::Scope scope(fake);
  LogCapture log;
  auto instance = VulkanInstance::Create(fake.entry_points(), c.with_surface, c.with_validation);
  // Fatal on a mismatch, because the checks of successful rows dereference the instance without
  // testing it.
  ASSERT_EQ(instance != nullptr, c.expect_instance);
  c.check(instance.get(), fake, log);
}

INSTANTIATE_TEST_SUITE_P(Table, InstanceOnFake, ::testing::ValuesIn(kInstanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shares the suite name with the parameterized test without a clash, since those tests run under
// the prefix "Table/".
TEST(InstanceOnFake, MissingLoaderEntryPoint) {
  FakeVulkan fake;
  FakeVulkan::Scope scope(fake);
  LogCapture log;
  VulkanInstance::LoaderEntryPoints loader = fake.entry_points();
  // Only the copy is changed. One null entry among otherwise usable ones must already be refused.
  loader.vkDestroyInstance = nullptr;
  EXPECT_EQ(VulkanInstance::Create(loader, false, false), nullptr);
  EXPECT_TRUE(log.Has("[error] [core] Failed to get Vulkan loader function pointers"));
}

TEST(InstanceOnFake, NoMessengerWhenSwitchedOffOrGpuLoggerAboveError) {
  FakeVulkan fake;
  FakeVulkan::Scope scope(fake);
  cvars::vulkan_log_debug_messages = false;
  auto instance = VulkanInstance::Create(fake.entry_points(), false, false);
  // Put back before the assertion, which returns on failure and would otherwise leave the switch
  // off for later tests.
  cvars::vulkan_log_debug_messages = true;
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(fake.messengers_created, 0);
  // Debug utils stay enabled for object names.
  EXPECT_TRUE(instance->extensions().ext_debug_utils);
  EXPECT_NE(instance->functions().vkSetDebugUtilsObjectNameEXT, nullptr);

  spdlog::logger* gpu = GetLogger(kLogGpu);
  auto level = gpu->level();
  // The messenger logs errors at level error at most, so with the logger at critical none of its
  // lines could appear and creating it would be pointless.
  gpu->set_level(spdlog::level::critical);
  // The new instance is created before the assignment destroys the old one, so both exist for a
  // moment.
  instance = VulkanInstance::Create(fake.entry_points(), false, false);
  gpu->set_level(level);
  ASSERT_NE(instance, nullptr);
  // The fake counts over both creations, so zero covers this one and the earlier one.
  EXPECT_EQ(fake.messengers_created, 0);
}

TEST(InstanceOnFake, EnumerationRetriesWhileNoDeviceIsFound) {
  FakeVulkan fake;
  // One count per attempt: the first two find nothing, the third finds one device. That gives two
  // warnings and three recorded times.
  fake.physical_device_counts = {0, 0, 1};
  FakeVulkan::Scope scope(fake);
  auto instance = VulkanInstance::Create(fake.entry_points(), false, false);
  ASSERT_NE(instance, nullptr);
  // Started after creation so that the exact comparison of lines below sees only the enumeration.
  LogCapture log;
  // Two stale entries go in and one device must come out, which shows that old contents are
  // replaced rather than appended to.
  std::vector<VkPhysicalDevice> devices = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  instance->EnumeratePhysicalDevices(devices);
  EXPECT_EQ(devices, std::vector<VkPhysicalDevice>{fake.physical_device()});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[warning] [core] Vulkan physical device enumeration attempt 1/15 "
                             "found none (VkResult Success, count 0)",
                             "[warning] [core] Vulkan physical device enumeration attempt 2/15 "
                             "found none (VkResult Success, count 0)"}));
  ASSERT_EQ(fake.enumeration_times.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    // Three attempts leave two gaps, each at least 200 ms, so this test takes 400 ms or more.
    EXPECT_GE(fake.enumeration_times[i] - fake.enumeration_times[i - 1],
              std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace qov::ui::vulkan
