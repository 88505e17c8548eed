// Device refusal and variation paths on a fake instance and physical device, and the utilities
// that need chosen memory types.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "core/cvar.h"
#include "support/fake_vulkan.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_util.h"

// Runs device creation against a fake Vulkan whose features, extensions, queue families and memory
// types are set beforehand. A table of cases drives one parameterised test: each configures the
// fake, creates an instance and then a device, and checks the device, what the fake recorded and
// the captured log. A second fixture builds a device without GPU emulation or swapchain for the
// memory and queue helpers. In both, the fake is configured before creation, its scope is active
// throughout, and the device is destroyed before the instance. The geometry shader cvar is shared
// state, so the table test sets it for each case and then puts it back to true.
QOV_DECLARE_BOOL(vulkan_require_geometry_shader);

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::FakeVulkan;

// Matches whole strings, so a lookup of "vkCmdBeginRenderingKHR" does not count towards
// "vkCmdBeginRendering". The cases use this to tell core names from suffixed ones.
size_t CountOf(const std::vector<std::string>& list, const std::string& item) {
  return std::count(list.begin(), list.end(), item);
}

bool AnyFeatureLine(const LogCapture& log) {
  // Only these five names are probed, so a false result says nothing about other features. A case
  // that relies on a different feature has to check its line itself.
  for (const char* feature : {"* robustBufferAccess", "* independentBlend", "* geometryShader",
                              "* fragmentStoresAndAtomics", "* dynamicRendering"}) {
    if (log.Has(std::string("[info] [core] ") + feature)) {
      return true;
    }
  }
  return false;
}

struct DeviceCase {
  // Becomes the last part of the test's name, so it has to be unique in the table and use only
  // characters that GoogleTest accepts there.
  const char* name;
  std::function<void(FakeVulkan&)> configure;
  bool with_gpu_emulation;
  bool with_swapchain;
  bool expect_device;
  // Gets a null device when creation was refused, which is why the refusal cases leave that
  // parameter unnamed. It runs before the device is reset, so any destruction it sees counted
  // happened inside creation.
  std::function<void(const VulkanDevice*, const FakeVulkan&, const LogCapture&)> check;
  // Defaults to true so that an entry can leave it out. An entry that turns it off adds a trailing
  // false after its check.
  bool require_geometry_shader = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DeviceCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

const DeviceCase kDeviceCases[] = {
    {"MissingIndependentBlendReportedAlone",
     [](FakeVulkan& fake) {
       // Three features are taken away at once but the check expects a single warning, so the
       // order in which creation tests the features matters: independentBlend has to come first
       // and end the attempt.
       fake.features.independentBlend = VK_FALSE;
       fake.features.fragmentStoresAndAtomics = VK_FALSE;
       fake.features.geometryShader = VK_FALSE;
     },
     true, false, false,
     [](const VulkanDevice*, const FakeVulkan& fake, const LogCapture& log) {
       // Compares the whole captured log, so one extra line of any level fails the case, not just
       // a second warning.
       EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                  "[warning] [core] Vulkan device 'fake device' doesn't support "
                                  "the independentBlend feature required for GPU emulation"});
       EXPECT_FALSE(fake.device_created);
     }},
    {"GeometryShaderNotRequiredAccepted",
     [](FakeVulkan& fake) { fake.features.geometryShader = VK_FALSE; }, true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture& log) {
       // The feature must be absent both from the recorded properties and from what was passed to
       // device creation. independentBlend is the counterpart that must be present in both, which
       // shows that the other features still get through.
       EXPECT_FALSE(device->properties().geometryShader);
       EXPECT_FALSE(fake.enabled_features.geometryShader);
       EXPECT_TRUE(device->properties().independentBlend);
       EXPECT_TRUE(fake.enabled_features.independentBlend);
       EXPECT_TRUE(log.Has("[info] [core] * independentBlend"));
       EXPECT_FALSE(log.Has("[info] [core] * geometryShader"));
     },
     false},
    {"GeometryShaderRequiredRefused",
     [](FakeVulkan& fake) { fake.features.geometryShader = VK_FALSE; }, true, false, false,
     [](const VulkanDevice*, const FakeVulkan&, const LogCapture& log) {
       // Same fake as the case before. Only the cvar differs, here through the default of
       // require_geometry_shader.
       EXPECT_TRUE(
           log.Has("[warning] [core] Vulkan device 'fake device' doesn't support "
                   "geometryShader, but vulkan_require_geometry_shader=true"));
     }},
    {"ThirdFamilyWithAllThreeServesBothRoles",
     [](FakeVulkan& fake) {
       fake.features.sparseBinding = VK_TRUE;
       fake.features.sparseResidencyBuffer = VK_TRUE;
       // Families 0 and 1 would cover graphics, compute and sparse binding between them, but
       // family 2 has all three. It must win both roles even though it comes last.
       fake.queue_families = {
           {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1},
           {VK_QUEUE_SPARSE_BINDING_BIT | VK_QUEUE_TRANSFER_BIT, 1},
           {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_SPARSE_BINDING_BIT, 1}};
     },
     true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture&) {
       EXPECT_EQ(device->queue_family_graphics_compute(), 2u);
       EXPECT_EQ(device->queue_family_sparse_binding(), 2u);
       // Each pair is a family index and a queue count. Two roles on one family must merge into
       // one request, because Vulkan does not allow the same family twice in the plain queue
       // create infos.
       EXPECT_EQ(fake.queue_requests, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}));
       EXPECT_TRUE(device->queue_families()[0].queues.empty());
       // Stops the case before the next line indexes into the list. Families that were not asked
       // for a queue keep an empty list, as family 0 shows.
       ASSERT_EQ(device->queue_families()[2].queues.size(), 1u);
       EXPECT_NE(device->queue_families()[2].queues[0]->queue, VK_NULL_HANDLE);
       EXPECT_TRUE(device->properties().sparseBinding);
       EXPECT_TRUE(device->properties().sparseResidencyBuffer);
     }},
    {"SparseFamilyWithoutTheFeatureGivesNone",
     [](FakeVulkan& fake) {
       fake.features.sparseResidencyBuffer = VK_TRUE;  // inconsistent on purpose: cleared
       // Family 1 can do sparse binding, but sparseBinding is not switched on here. The family
       // must be neither chosen nor given a queue.
       fake.queue_families = {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1},
                              {VK_QUEUE_SPARSE_BINDING_BIT, 1}};
     },
     true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture&) {
       EXPECT_EQ(device->queue_family_graphics_compute(), 0u);
       // UINT32_MAX stands for no such family, so callers have to test for it before using the
       // value as an index.
       EXPECT_EQ(device->queue_family_sparse_binding(), UINT32_MAX);
       EXPECT_EQ(fake.queue_requests, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
       EXPECT_FALSE(device->properties().sparseResidencyBuffer);
       EXPECT_FALSE(fake.enabled_features.sparseResidencyBuffer);
     }},
    {"WithoutGpuEmulationNothingRequiredOrEnabled",
     [](FakeVulkan& fake) {
       // The first case is refused for this same gap. Here the device must be accepted, because
       // the requirement applies only with GPU emulation.
       fake.features.independentBlend = VK_FALSE;
       fake.features.robustBufferAccess = VK_TRUE;
       fake.features.sparseBinding = VK_TRUE;
       // Appends to the fake's default families instead of replacing them, so a sparse family is
       // on offer and has to be ignored.
       fake.queue_families.push_back({VK_QUEUE_SPARSE_BINDING_BIT, 1});
       fake.device_extensions = {"VK_EXT_device_fault", "VK_EXT_robustness2",
                                 "VK_KHR_sampler_mirror_clamp_to_edge"};
       fake.fault.deviceFault = VK_TRUE;
     },
     false, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture& log) {
       // The fake supports this feature, so false shows that the properties record what was
       // enabled and not what the hardware could do.
       EXPECT_FALSE(device->properties().robustBufferAccess);
       EXPECT_FALSE(device->properties().sparseBinding);
       EXPECT_EQ(device->queue_family_sparse_binding(), UINT32_MAX);
       EXPECT_FALSE(AnyFeatureLine(log));
       // Only device-fault reporting is enabled without GPU emulation.
       EXPECT_EQ(fake.enabled_device_extensions, std::vector<std::string>{"VK_EXT_device_fault"});
       EXPECT_TRUE(fake.enabled_device_fault);
       EXPECT_TRUE(device->properties().deviceFault);
       EXPECT_TRUE(log.Has("[info] [core] * VK_EXT_device_fault.deviceFault: true"));
       // Not a portability-subset device: those six read true.
       EXPECT_TRUE(device->properties().imageViewFormatSwizzle);
       EXPECT_TRUE(log.Has("[info] [core] * pointPolygons"));
     }},
    {"InstanceOneZeroLimitsAOneThreeDevice",
     [](FakeVulkan& fake) {
       // vkEnumerateInstanceVersion arrived with Vulkan 1.1, so an instance without it has to be
       // treated as 1.0.
       fake.has_enumerate_instance_version = false;
       fake.instance_extensions = {"VK_KHR_get_physical_device_properties2"};
       fake.device_extensions = {"VK_KHR_get_memory_requirements2", "VK_KHR_maintenance4",
                                 "VK_KHR_dynamic_rendering", "VK_KHR_driver_properties"};
     },
     true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture& log) {
       // The limit lowers the minor version and keeps the patch: a 1.3.250 device under a 1.0
       // instance is used as 1.0.250.
       EXPECT_EQ(device->properties().api_version, VK_MAKE_API_VERSION(0, 1, 0, 250));
       EXPECT_TRUE(
           log.Has("[info] [core] Vulkan device 'fake device': API 1.0.250, vendor "
                   "0x10005, device 0x0000, driver version 0x5C01000"));
       EXPECT_TRUE(
           log.Has("[info] [core] Device supports Vulkan API 1.3.250, but the used "
                   "version is limited by the instance"));
       // Nothing counts as core: only extensions the device offers, and maintenance4 and the
       // first dynamic rendering row not even asked for below 1.1; the second dynamic
       // rendering row (with properties2) still is.
       EXPECT_EQ(
           fake.enabled_device_extensions,
           (std::vector<std::string>{"VK_KHR_get_memory_requirements2", "VK_KHR_dynamic_rendering",
                                     "VK_KHR_driver_properties"}));
       const VulkanDevice::Extensions& ext = device->extensions();
       EXPECT_TRUE(ext.khr_get_memory_requirements2);
       // Neither core at 1.0 nor offered by the fake, so this flag and the next stay false.
       // khr_maintenance4 is offered and must still be false.
       EXPECT_FALSE(ext.khr_bind_memory2);
       EXPECT_FALSE(ext.khr_dedicated_allocation);
       EXPECT_FALSE(ext.khr_maintenance4);
       // The extension is in the enabled list above, yet the flag stays false and
       // vkCmdBeginRendering stays null. A name in that list does not by itself mean the feature
       // can be used.
       EXPECT_FALSE(ext.khr_dynamic_rendering);
       EXPECT_FALSE(ext.khr_spirv_1_4);
       const VulkanDevice::Functions& dfn = device->functions();
       EXPECT_NE(dfn.vkGetBufferMemoryRequirements2, nullptr);
       // The pointer is stored under its core name but must have been fetched through the KHR
       // name, because the function is not core at 1.0.
       EXPECT_EQ(CountOf(fake.device_lookups, "vkGetBufferMemoryRequirements2KHR"), 1u);
       EXPECT_EQ(dfn.vkBindBufferMemory2, nullptr);
       EXPECT_EQ(dfn.vkBindImageMemory2, nullptr);
       EXPECT_EQ(dfn.vkGetDeviceBufferMemoryRequirements, nullptr);
       EXPECT_EQ(dfn.vkCmdBeginRendering, nullptr);
       EXPECT_EQ(dfn.vkCreateSwapchainKHR, nullptr);
       EXPECT_TRUE(log.Has("[info] [core] * driverID: MesaLlvmpipe"));
     }},
    {"ZeroDeviceExtensionsWithoutSwapchain",
     [](FakeVulkan& fake) { fake.device_extensions.clear(); }, true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture& log) {
       // With nothing offered and no swapchain asked for, an empty list is valid. The extension
       // flags below then come from the API version alone.
       EXPECT_TRUE(fake.enabled_device_extensions.empty());
       EXPECT_FALSE(device->extensions().khr_swapchain);
       // Core in 1.3.
       EXPECT_TRUE(device->extensions().khr_dedicated_allocation);
       EXPECT_TRUE(device->extensions().khr_dynamic_rendering);
       EXPECT_NE(device->functions().vkCmdBeginRendering, nullptr);
       // The exact match proves that the unsuffixed name was asked for, and asked for once.
       EXPECT_EQ(CountOf(fake.device_lookups, "vkCmdBeginRendering"), 1u);
       EXPECT_FALSE(log.Has("[info] [core] * VK_"));
     }},
    {"RequiredSwapchainMissing", [](FakeVulkan& fake) { fake.device_extensions.clear(); }, true,
     true, false,
     [](const VulkanDevice*, const FakeVulkan& fake, const LogCapture& log) {
       EXPECT_TRUE(
           log.Has("[warning] [core] Vulkan device 'fake device' doesn't support swapchains"));
       // The refusal has to come before the device is created, so there is nothing to clean up.
       EXPECT_FALSE(fake.device_created);
     }},
    {"SwapchainWithoutXlibInstanceHasNoPresentFamily",
     [](FakeVulkan& fake) { fake.instance_extensions = {"VK_KHR_surface"}; }, true, true, false,
     [](const VulkanDevice*, const FakeVulkan&, const LogCapture& log) {
       // The device extensions are left as they were, so the refusal comes from the instance side:
       // with VK_KHR_surface alone, no queue family counts as able to present.
       EXPECT_TRUE(
           log.Has("[warning] [core] Vulkan device 'fake device' doesn't provide a queue "
                   "family that supports presentation"));
     }},
    {"SwapchainDeviceMarksGraphicsFamiliesForPresent",
     [](FakeVulkan& fake) {
       // The transfer family comes first so that the chosen family is not index 0, which a
       // forgotten assignment could produce by chance.
       fake.queue_families = {{VK_QUEUE_TRANSFER_BIT, 1},
                              {VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 1},
                              {VK_QUEUE_GRAPHICS_BIT, 1}};
     },
     true, true, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture&) {
       const auto& families = device->queue_families();
       EXPECT_FALSE(families[0].potentially_supports_present);
       EXPECT_TRUE(families[1].potentially_supports_present);
       EXPECT_TRUE(families[2].potentially_supports_present);
       // Family 1 serves graphics and compute. Family 2 has no compute but might present, so it
       // gets a queue too, while the transfer family gets none.
       EXPECT_EQ(fake.queue_requests, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 1}}));
       EXPECT_EQ(fake.enabled_device_extensions, std::vector<std::string>{"VK_KHR_swapchain"});
       EXPECT_NE(device->functions().vkQueuePresentKHR, nullptr);
     }},
    {"DynamicRenderingExtensionOnOneTwoEnabledOnce",
     [](FakeVulkan& fake) {
       // Dynamic rendering became core in 1.3, so on 1.2 it can only come from the extension, and
       // its functions carry the KHR suffix.
       fake.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
       // Listed twice on purpose. The enabled list must still hold the name once.
       fake.device_extensions = {"VK_KHR_dynamic_rendering", "VK_KHR_dynamic_rendering"};
       fake.dynamic_rendering.dynamicRendering = VK_TRUE;
     },
     true, false, true,
     [](const VulkanDevice* device, const FakeVulkan& fake, const LogCapture& log) {
       EXPECT_EQ(fake.enabled_device_extensions,
                 std::vector<std::string>{"VK_KHR_dynamic_rendering"});
       EXPECT_TRUE(device->extensions().khr_dynamic_rendering);
       EXPECT_EQ(CountOf(fake.device_lookups, "vkCmdBeginRenderingKHR"), 1u);
       EXPECT_EQ(CountOf(fake.device_lookups, "vkCmdEndRenderingKHR"), 1u);
       // Enabling an extension does not turn on its feature. The feature struct must also be in
       // the chain passed to device creation, with its flag set.
       EXPECT_NE(std::find(fake.create_chain.begin(), fake.create_chain.end(),
                           VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES),
                 fake.create_chain.end());
       EXPECT_TRUE(fake.enabled_dynamic_rendering);
       EXPECT_TRUE(device->properties().dynamicRendering);
       EXPECT_TRUE(log.Has("[info] [core] * dynamicRendering"));
     }},
    {"MissingDeviceFunction",
     [](FakeVulkan& fake) { fake.missing_functions = {"vkCmdDrawIndexed"}; }, false, false, false,
     [](const VulkanDevice*, const FakeVulkan& fake, const LogCapture& log) {
       EXPECT_TRUE(
           log.Has("[error] [core] Failed to get all Vulkan device function pointers for "
                   "'fake device'"));
       // Function pointers are fetched from a device that already exists, so this failure, unlike
       // the earlier refusals, has to destroy the device before returning null.
       EXPECT_EQ(fake.devices_destroyed, 1);
     }},
};

class DeviceOnFake : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceOnFake, Case) {
  const DeviceCase& c = GetParam();
  FakeVulkan fake;
  c.configure(fake);
  // Declared before the instance and the device, so that if an assertion returns early they are
  // destroyed while the scope is still active.
  FakeVulkan::Scope scope(fake);
  // With surfaces where the fake instance offers them.
  auto instance = VulkanInstance::Create(fake.entry_points(), true, false);
  // Some cases replace the instance extensions. If the first attempt gives null, this one asks for
  // no surfaces, so those cases still reach device creation.
  if (!instance) {
    instance = VulkanInstance::Create(fake.entry_points(), false, false);
  }
  ASSERT_NE(instance, nullptr);
  cvars::vulkan_require_geometry_shader = c.require_geometry_shader;
  // Starts after the instance exists, so that cases comparing the whole log see only the lines of
  // device creation.
  LogCapture log;
  auto device = VulkanDevice::CreateIfSupported(instance.get(), fake.physical_device(),
                                                c.with_gpu_emulation, c.with_swapchain);
  // Put back before the next assertion, which returns on failure. Otherwise a failing case would
  // leave its setting to the tests that follow.
  cvars::vulkan_require_geometry_shader = true;
  // Has to be fatal: the checks of accepted cases dereference the device without testing it.
  ASSERT_EQ(device != nullptr, c.expect_device);
  c.check(device.get(), fake, log);
  if (device) {
    device.reset();
    // The count includes creation, so exactly one also shows that a successful creation destroyed
    // no device along the way.
    EXPECT_EQ(fake.devices_destroyed, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceOnFake, ::testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device on the fake with a chosen memory layout, for the utilities.
class FakeDeviceTest : public ::testing::Test {
 protected:
  // Called by each test instead of from SetUp, so that the test can fill in fake_ first. An ASSERT
  // in here only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void Create() {
    scope_ = std::make_unique<FakeVulkan::Scope>(fake_);
    instance_ = VulkanInstance::Create(fake_.entry_points(), false, false);
    ASSERT_NE(instance_, nullptr);
    device_ =
        VulkanDevice::CreateIfSupported(instance_.get(), fake_.physical_device(), false, false);
    ASSERT_NE(device_, nullptr);
  }
  // Goes in the reverse order of Create. It also runs after a Create that failed halfway, where
  // resetting the pointers still null does nothing.
  void TearDown() override {
    device_.reset();
    instance_.reset();
    scope_.reset();
  }

  // Declared first so that it is destroyed last, since the scope refers to it.
  FakeVulkan fake_;
  std::unique_ptr<FakeVulkan::Scope> scope_;
  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
};

TEST_F(FakeDeviceTest, MemoryMasksAndTypeChoice) {
  const VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  fake_.memory.memoryTypeCount = 4;
  fake_.memory.memoryTypes[0] = {kLocal, 0};
  fake_.memory.memoryTypes[1] = {kLocal | kVisible | kCoherent, 0};
  fake_.memory.memoryTypes[2] = {kVisible | kCached, 0};
  fake_.memory.memoryTypes[3] = {kVisible | kCoherent | kCached, 0};
  ASSERT_NO_FATAL_FAILURE(Create());
  // Bit i stands for memory type i. Types 0 and 1 are device-local, which gives 0b0011, and types
  // 1 and 3 are coherent, which gives 0b1010.
  EXPECT_EQ(device_->memory_types_device_local(), 0b0011u);
  EXPECT_EQ(device_->memory_types_host_visible(), 0b1110u);
  EXPECT_EQ(device_->memory_types_host_coherent(), 0b1010u);
  EXPECT_EQ(device_->memory_types_host_cached(), 0b1100u);

  using util::MemoryPurpose;
  struct Choice {
    // A mask with one bit per memory type, laid out like memoryTypeBits. The expected value is a
    // type index, or -1 when no type fits.
    uint32_t allowed;
    MemoryPurpose purpose;
    int32_t expected;
  };
  // Readback prefers cached memory: with all four types allowed it takes 2, the lowest visible and
  // cached one, although 3 is coherent too. With only type 1 allowed it settles for uncached
  // memory. A purpose outside the enum gives -1, as does an empty mask.
  const Choice kChoices[] = {
      {0b1111, MemoryPurpose::kDeviceLocal, 0},
      {0b1100, MemoryPurpose::kDeviceLocal, 2},  // nothing local allowed: lowest allowed
      {0b1111, MemoryPurpose::kUpload, 1},       // visible, not cached
      {0b1100, MemoryPurpose::kUpload, 2},       // only cached ones visible: still an upload type
      {0b0001, MemoryPurpose::kUpload, -1},      // nothing visible
      {0b1111, MemoryPurpose::kReadback, 2},
      {0b0010, MemoryPurpose::kReadback, 1},
      {0b1111, static_cast<MemoryPurpose>(3), -1},
      {0, MemoryPurpose::kDeviceLocal, -1},
  };
  for (const Choice& c : kChoices) {
    // The trace prints the mask in decimal, so a failure in a 0b1100 row shows as 12.
    EXPECT_EQ(util::ChooseMemoryType(*device_, c.allowed, c.purpose), c.expected)
        << c.allowed << " " << uint32_t(c.purpose);
  }
}

// Flushing before the GPU reads and invalidating before the CPU reads (a capture from
// host-cached readback memory) make the same decision over the same widened range.
TEST_F(FakeDeviceTest, FlushAndInvalidateWidenToAtomsAndSkipCoherentMemory) {
  fake_.memory.memoryTypeCount = 2;
  fake_.memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
  fake_.memory.memoryTypes[1] = {
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
  ASSERT_NO_FATAL_FAILURE(Create());
  // The expected ranges in the table are worked out for 64-byte atoms, so another value would make
  // the rows meaningless.
  ASSERT_EQ(device_->properties().nonCoherentAtomSize, 64u);
  // A made-up handle that is only compared with what the fake recorded. No memory stands behind
  // it.
  VkDeviceMemory memory = reinterpret_cast<VkDeviceMemory>(uintptr_t(0x7000));
  struct Flush {
    uint32_t type;
    VkDeviceSize offset, allocation_size, length;
    bool flushed;
    VkDeviceSize expected_offset, expected_size;
  };
  // Offset 70 rounds down to 64 and the end, 80, rounds up to 128. In an allocation of 1000 that
  // gives 64 bytes; in one of 100 the end is cut to 100, which leaves 36. VK_WHOLE_SIZE passes
  // through with only the offset rounded. Rows that expect no flush leave the last two values
  // unused.
  const Flush kFlushes[] = {
      {0, 70, 100, 10, true, 64, 36},    {0, 70, 1000, 10, true, 64, 64},
      {0, 128, 1000, 64, true, 128, 64}, {0, 70, 100, VK_WHOLE_SIZE, true, 64, VK_WHOLE_SIZE},
      {0, 70, 100, 0, false, 0, 0},      {1, 70, 100, 10, false, 0, 0},  // host-coherent
      {0, 200, 100, 10, false, 0, 0},  // past the allocation's end
  };
  for (const Flush& f : kFlushes) {
    // Cleared for each row, so the sizes below count the calls of this row alone.
    fake_.flushed_ranges.clear();
    fake_.invalidated_ranges.clear();
    util::FlushMappedMemoryRange(*device_, memory, f.type, f.offset, f.allocation_size, f.length);
    util::InvalidateMappedMemoryRange(*device_, memory, f.type, f.offset, f.allocation_size,
                                      f.length);
    SCOPED_TRACE(::testing::Message() << f.offset << "+" << f.length);
    // Fatal, because the code below reads element 0 of both lists.
    ASSERT_EQ(fake_.flushed_ranges.size(), f.flushed ? 1u : 0u);
    ASSERT_EQ(fake_.invalidated_ranges.size(), f.flushed ? 1u : 0u);
    if (f.flushed) {
      for (const VkMappedMemoryRange& range :
           {fake_.flushed_ranges[0], fake_.invalidated_ranges[0]}) {
        EXPECT_EQ(range.memory, memory);
        EXPECT_EQ(range.offset, f.expected_offset);
        EXPECT_EQ(range.size, f.expected_size);
      }
    }
  }
}

TEST_F(FakeDeviceTest, AcquireQueueIsRecursiveOnOneThread) {
  ASSERT_NO_FATAL_FAILURE(Create());
  VulkanDevice::LockedQueue outer = device_->AcquireQueue(0, 0);
  // The first lock is still held here. With a mutex that is not recursive, this call would hang
  // the test or be undefined.
  VulkanDevice::LockedQueue inner = device_->AcquireQueue(0, 0);
  EXPECT_EQ(outer.queue(), inner.queue());
  EXPECT_NE(outer.queue(), VK_NULL_HANDLE);
  VulkanDevice::LockedQueue moved = std::move(inner);
  // Reads the moved-from object on purpose: the move must hand over its level of the lock, so that
  // level is released once. The outer lock keeps its own.
  EXPECT_FALSE(inner.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
}

}  // namespace
}  // namespace qov::ui::vulkan
