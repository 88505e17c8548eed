// The utilities' names, decoders and rate-limited diagnostics.

#include "ui/vulkan/vulkan_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "core/cvar.h"
#include "support/fake_vulkan.h"
#include "ui/vulkan/vulkan_device_report.h"
#include "ui/vulkan/vulkan_names.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using testing::FakeVulkan;

// ResultName gives the enumerator's own spelling and one fixed text for every value it does not
// know. ResultToString drops the VK_ prefix, writes the words run together, and keeps an unknown
// value visible by printing it in hexadecimal.
TEST(VulkanNames, ResultNames) {
  struct Case {
    VkResult result;
    const char* name;
  };
  // The last two rows take the fallback path: 42 is no VkResult enumerator, and VK_RESULT_MAX_ENUM
  // only fixes the enum's size. The VK_ERROR_NOT_PERMITTED_KHR row expects a name without the
  // suffix, so the text is not always the spelling used in the code.
  const Case kCases[] = {
      {VK_SUCCESS, "VK_SUCCESS"},
      {VK_INCOMPLETE, "VK_INCOMPLETE"},
      {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
      {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN"},
      {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY"},
      {VK_ERROR_NOT_PERMITTED_KHR, "VK_ERROR_NOT_PERMITTED"},
      {util::kIncompatibleShaderBinaryExt, "VK_INCOMPATIBLE_SHADER_BINARY_EXT"},
      {util::kErrorNotEnoughSpaceKhr, "VK_ERROR_NOT_ENOUGH_SPACE_KHR"},
      {VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR,
       "VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
      {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
      {static_cast<VkResult>(42), "VK_RESULT_UNRECOGNIZED"},
      {VK_RESULT_MAX_ENUM, "VK_RESULT_UNRECOGNIZED"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(util::ResultName(c.result), c.name) << int32_t(c.result);
  }
  // The set-up messages' form.
  EXPECT_EQ(ResultToString(VK_ERROR_DEVICE_LOST), "ErrorDeviceLost");
  EXPECT_EQ(ResultToString(VK_ERROR_LAYER_NOT_PRESENT), "ErrorLayerNotPresent");
  EXPECT_EQ(ResultToString(static_cast<VkResult>(42)), "invalid ( 2a )");
  // A negative code is printed as its unsigned 32-bit pattern: 42 is 0x2a, so -42 is 0x100000000 -
  // 0x2a = 0xffffffd6.
  EXPECT_EQ(ResultToString(static_cast<VkResult>(-42)), "invalid ( ffffffd6 )");
}

// The ids are VkDriverId values passed as plain numbers. 28 is the highest one tested that has a
// name; 29 (0x1d) and 0 fall outside the table and come back in hexadecimal.
TEST(VulkanNames, DriverIds) {
  EXPECT_EQ(DriverIdToString(1), "AmdProprietary");
  EXPECT_EQ(DriverIdToString(13), "MesaLlvmpipe");
  EXPECT_EQ(DriverIdToString(25), "ImaginationOpenSourceMESA");
  EXPECT_EQ(DriverIdToString(26), "MesaHoneykrisp");
  EXPECT_EQ(DriverIdToString(27), "VulkanScEmulationOnVulkan");
  EXPECT_EQ(DriverIdToString(28), "MesaKosmickrisp");
  EXPECT_EQ(DriverIdToString(29), "invalid ( 1d )");
  EXPECT_EQ(DriverIdToString(0), "invalid ( 0 )");
}

TEST(VulkanDeviceReport, SampleCountsText) {
  EXPECT_EQ(SampleCountsText(VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT), "{ 1 | 4 }");
  EXPECT_EQ(SampleCountsText(VK_SAMPLE_COUNT_1_BIT), "{ 1 }");
  EXPECT_EQ(SampleCountsText(0), "{}");
  // 0x7F is 1 + 2 + 4 + 8 + 16 + 32 + 64. Each flag's value equals the sample count it stands for,
  // so the set bits can be printed as they are, from low to high.
  EXPECT_EQ(SampleCountsText(0x7F), "{ 1 | 2 | 4 | 8 | 16 | 32 | 64 }");
  EXPECT_EQ(SampleCountsText(0x180), "{}");  // bits above 64 are ignored
}

// The driver id takes precedence over the vendor id when the packing is chosen. With id 0 the
// vendor alone decides, as the second 0x10DE row shows; with id 29 the same vendor falls back to
// the VK_MAKE_VERSION layout, and the record then names both ids in numbers.
TEST(VulkanDeviceReport, DecodedDriverVersions) {
  struct Case {
    uint32_t driver_id, vendor_id, version;
    const char* record;
  };
  // The nvidia scheme packs major, minor, patch and tweak from bits 22, 14, 6 and 0: 535 << 22 is
  // 0x85C00000, 1 << 14 adds 0x4000, 2 << 6 adds 0x80 and 3 fills the low bits, giving 0x85C04083.
  // The intel-windows scheme splits at bit 14 only: 101 << 14 is 0x194000, and 4972 (0x136C) makes
  // it 0x19536C.
  const Case kCases[] = {
      {4, 0x10DE, (538u << 22) | (137u << 14),
       "VulkanDriverVersion: vendor=NVIDIA scheme=nvidia major=538 minor=137 patch=0 tweak=0 "
       "raw=0x86A24000"},
      {0, 0x10DE, (535u << 22) | (1u << 14) | (2u << 6) | 3,
       "VulkanDriverVersion: vendor=NVIDIA scheme=nvidia major=535 minor=1 patch=2 tweak=3 "
       "raw=0x85C04083"},
      {1, 0x1002, VK_MAKE_VERSION(2, 0, 279),
       "VulkanDriverVersion: vendor=AMD scheme=amd-proprietary major=2 minor=0 patch=279 "
       "raw=0x800117"},
      // RADV on AMD hardware numbers its versions like Mesa.
      {3, 0x1002, VK_MAKE_VERSION(23, 1, 5),
       "VulkanDriverVersion: vendor=0x1002 driver_id=3 scheme=VK_MAKE_VERSION major=23 minor=1 "
       "patch=5 raw=0x5C01005"},
      {5, 0x8086, (101u << 14) | 4972,
       "VulkanDriverVersion: vendor=Intel scheme=intel-windows driver=x.x.101.4972 raw=0x19536C"},
      {0, 0x8086, (101u << 14) | 4972,
       "VulkanDriverVersion: vendor=Intel scheme=intel-windows driver=x.x.101.4972 raw=0x19536C"},
      {0, 0x10005, 1,
       "VulkanDriverVersion: vendor=0x10005 driver_id=0 scheme=VK_MAKE_VERSION major=0 minor=0 "
       "patch=1 raw=0x1"},
      {29, 0x10DE, 7,
       "VulkanDriverVersion: vendor=0x10DE driver_id=29 scheme=VK_MAKE_VERSION major=0 minor=0 "
       "patch=7 raw=0x7"},
  };
  for (const Case& c : kCases) {
    // A new capture for each row keeps earlier rows' records out, so the comparison with a
    // one-element vector also proves that exactly one line was written.
    LogCapture log;
    LogDecodedDriverVersion(c.driver_id, c.vendor_id, c.version);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("[info] [core] ") + c.record});
  }
}

// A fake device for the diagnostics, optionally with fault reporting enabled.
struct FakeDevice {
  // The fake's extension, feature and fault data are filled in before the instance and device are
  // created from it. If creation fails, device stays null, and the tests that use this struct
  // check for that first.
  explicit FakeDevice(bool with_fault) {
    if (with_fault) {
      fake.device_extensions = {"VK_EXT_device_fault"};
      fake.fault.deviceFault = VK_TRUE;
      fake.fault_description = "page fault in shader";
      VkDeviceFaultAddressInfoEXT address = {};
      address.addressType = VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT;
      address.reportedAddress = 0xDEAD0000;
      address.addressPrecision = 0x1000;
      fake.fault_addresses = {address};
      VkDeviceFaultVendorInfoEXT vendor = {};
      // The description is a fixed array of VK_MAX_DESCRIPTION_SIZE (256) characters, so this
      // short literal fits together with its terminator.
      std::strcpy(vendor.description, "ring hang");
      vendor.vendorFaultCode = 0x42;
      vendor.vendorFaultData = 0x99;
      fake.fault_vendor_infos = {vendor};
    }
    scope = std::make_unique<FakeVulkan::Scope>(fake);
    instance = VulkanInstance::Create(fake.entry_points(), false, false);
    if (instance) {
      device =
          VulkanDevice::CreateIfSupported(instance.get(), fake.physical_device(), false, false);
    }
  }
  // The order of these members matters: they are destroyed from last to first, so the device goes
  // before its instance, and both go while the scope and the fake they were created from still
  // exist.
  FakeVulkan fake;
  std::unique_ptr<FakeVulkan::Scope> scope;
  std::unique_ptr<VulkanInstance> instance;
  std::unique_ptr<VulkanDevice> device;
};

TEST(VulkanResultFailure, RateLimitedToEightThenPowersOfTwo) {
  // The counts live as long as the process, so failures logged by another test would shift which
  // records are written here. A fresh process starts them at zero.
  ExpectInFreshProcess([] {
    ChildChecks checks;
    FakeDevice fake(false);
    checks.Check(fake.device != nullptr, "fake device");
    LogCapture log;
    for (int i = 0; i < 40; ++i) {
      util::LogVkResultFailure(fake.device.get(), "vkQueueSubmit (test)",
                               VK_ERROR_OUT_OF_DEVICE_MEMORY);
    }
    // The count belongs to the operation's name, not to the device or the result: a null device
    // and another code still make this number 41, which lies between 32 and 64 and is therefore
    // silent.
    util::LogVkResultFailure(nullptr, "vkQueueSubmit (test)", VK_TIMEOUT);  // the 41st
    // Another operation has a budget of its own: the old process-wide budget left the first
    // failure of an operation unwritten after eight of any other.
    util::LogVkResultFailure(nullptr, "vkAllocateMemory (test)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // Of the 40 calls, the first eight are written, then the 16th and the 32nd, which makes ten;
    // the next would be the 64th.
    checks.Check(log.Count("[error] [gpu] VulkanResult: vkQueueSubmit (test) returned "
                           "VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)") == 10,
                 "records 1-8, 16 and 32");
    // The dump is limited together with its record, hence the same ten. The reason repeats the
    // operation's name, so a dump caused by another operation would not be counted here.
    checks.Check(log.Count("VulkanMemoryBudget: reason='vkQueueSubmit (test)' device='fake "
                           "device' heaps=1 memory_types=1 extension_available=false") == 10,
                 "a budget dump with each record");
    checks.Check(!log.Has("VK_TIMEOUT"), "the 41st is rate-limited");
    checks.Check(log.Has("[error] [gpu] VulkanResult: vkAllocateMemory (test) returned "
                         "VK_ERROR_OUT_OF_DEVICE_MEMORY (-2)"),
                 "another operation's first failure is written");
    checks.Check(!log.Has("VulkanDeviceFault"), "no fault report without a device loss");
    return checks.failures();
  });
}

// A swap chain that merely no longer matches its surface (lavapipe's answer to one acquisition
// after every resize) is no failure: the old code logged each as an error with a memory dump and
// spent the budget on them, so a real failure after eight resizes went unwritten.
TEST(VulkanResultFailure, SuboptimalIsADebugNoteOutsideTheBudget) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    // Suboptimal results are written at debug level, so the capture is opened at that level to see
    // them.
    LogCapture log(spdlog::level::debug);
    // Twenty is more than the eight that are written unconditionally. If these calls used up the
    // budget, the real failure below would be the 21st of its operation and would be dropped.
    for (int i = 0; i < 20; ++i) {
      util::LogVkResultFailure(nullptr, "vkAcquireNextImageKHR", VK_SUBOPTIMAL_KHR);
    }
    util::LogVkResultFailure(nullptr, "vkAcquireNextImageKHR", VK_ERROR_OUT_OF_HOST_MEMORY);
    checks.Check(log.Count("[debug] [gpu] VulkanResult: vkAcquireNextImageKHR returned "
                           "VK_SUBOPTIMAL_KHR (1000001003)") == 20,
                 "every suboptimal result at debug level");
    checks.Check(!log.Has("[error] [gpu] VulkanResult: vkAcquireNextImageKHR returned "
                          "VK_SUBOPTIMAL_KHR"),
                 "no suboptimal result as an error");
    checks.Check(log.Has("[error] [gpu] VulkanResult: vkAcquireNextImageKHR returned "
                         "VK_ERROR_OUT_OF_HOST_MEMORY (-1)"),
                 "the failure after them is written");
    return checks.failures();
  });
}

// The fault report is written once per process, ahead of the record of the first device loss.
// Comparing all the lines fixes that order and shows that the second loss adds only its own
// record.
TEST(VulkanResultFailure, OneFaultReportForTwoDeviceLosses) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    // Both pointers may be null: a missing operation name is printed as "unknown operation", and
    // without a device the report says that the feature is unavailable.
    util::LogVkResultFailure(nullptr, nullptr, VK_ERROR_DEVICE_LOST);
    util::LogVkResultFailure(nullptr, "vkWaitForFences (test)", VK_ERROR_DEVICE_LOST);
    checks.Check(log.Lines() ==
                     std::vector<std::string>{
                         "[error] [gpu] VulkanDeviceFault: VK_EXT_device_fault deviceFault "
                         "feature is unavailable",
                         "[error] [gpu] VulkanResult: unknown operation returned "
                         "VK_ERROR_DEVICE_LOST (-4)",
                         "[error] [gpu] VulkanResult: vkWaitForFences (test) returned "
                         "VK_ERROR_DEVICE_LOST (-4)"},
                 "one report, then the two records");
    return checks.failures();
  });
}

TEST(VulkanResultFailure, FaultReportFromTheDevice) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    FakeDevice fake(true);
    // Confirms that the device picked up the fake's feature; without it the report would be a
    // single "unavailable" line and the checks below would fail for a less obvious reason.
    checks.Check(fake.device && fake.device->properties().deviceFault, "fault-reporting device");
    LogCapture log;
    util::LogVkResultFailure(fake.device.get(), "vkQueueSubmit (test)", VK_ERROR_DEVICE_LOST);
    // The expected numbers come from FakeDevice's constructor; type=1 is the value of
    // VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT. Each line is looked up by itself, so other
    // records may stand between them.
    for (const char* line :
         {"[error] [gpu] VulkanDeviceFault: description='page fault in shader' addresses=1 "
          "vendor_infos=1 binary_bytes=0",
          "[error] [gpu] VulkanDeviceFault: address[0] type=1 reported=0xDEAD0000 "
          "precision=0x1000",
          "[error] [gpu] VulkanDeviceFault: vendor[0] description='ring hang' code=0x42 "
          "data=0x99"}) {
      checks.Check(log.Has(line), line);
    }
    return checks.failures();
  });
}

TEST(VulkanSettings, RegisteredInOrderUnderUiVulkan) {
  const char* kNames[] = {"vulkan_log_debug_messages",
                          "vulkan_stencil_export",
                          "vulkan_require_fragment_stores_and_atomics",
                          "vulkan_require_vertex_pipeline_stores_and_atomics",
                          "vulkan_require_geometry_shader",
                          "vulkan_require_fill_mode_non_solid"};
  const std::vector<cvar::FlagInfo>& registry = cvar::GetRegistry();
  std::vector<size_t> positions;
  for (const char* name : kNames) {
    auto found = std::find_if(registry.begin(), registry.end(),
                              [&](const cvar::FlagInfo& flag) { return flag.name == name; });
    // This has to be an ASSERT: the checks below dereference the iterator, which must not be the
    // end.
    ASSERT_NE(found, registry.end()) << name;
    EXPECT_EQ(found->category, "UI/Vulkan") << name;
    EXPECT_EQ(found->type, cvar::FlagType::kBool) << name;
    EXPECT_EQ(found->default_value, "true") << name;
    EXPECT_EQ(found->lifecycle, cvar::FlagLifecycle::kLive) << name;
    // Indices are collected in the order of kNames, so an ascending run means that the registry
    // keeps that order. Other settings may lie in between. The first name is left out of the
    // comparison.
    positions.push_back(size_t(found - registry.begin()));
  }
  // The device unit's five in the order of their table.
  EXPECT_TRUE(std::is_sorted(positions.begin() + 1, positions.end()));
}

}  // namespace
}  // namespace qov::ui::vulkan
