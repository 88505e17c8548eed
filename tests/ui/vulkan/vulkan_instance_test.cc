// The instance and the debug messenger on lavapipe under the validation layer.

#include "ui/vulkan/vulkan_instance.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "support/vulkan_test_fixture.h"
#include "vulkaninfo.h"

namespace qov::ui::vulkan {
namespace {

using qov::test::LogCapture;
using testing::MessengerWarningsAndErrors;
using testing::PrepareLavapipeEnvironment;
using testing::RunVulkanInfo;
using testing::VulkanInfo;

// Checks a real instance and its debug messenger against independent evidence. The first test
// compares the enabled extensions and the logged list with what vulkaninfo reports. The second
// calls the messenger callback directly with hand-built data and compares whole log lines, which
// needs no instance. The last makes an invalid Vulkan call through the fixture's device and
// follows the resulting message from the validation layer through the log to the fixture's own
// check.
TEST(VulkanInstanceOnLavapipe, ExtensionsAgreeWithVulkanInfoAndAreLogged) {
  PrepareLavapipeEnvironment();
  VulkanInfo info = RunVulkanInfo();
  ASSERT_TRUE(info.ran);
  LogCapture log;
  auto instance = VulkanInstance::Create(true, true);
  ASSERT_NE(instance, nullptr);
  const VulkanInstance::Extensions& ext = instance->extensions();
  // The comparisons below work in both directions: an extension that is offered but not enabled
  // fails, and so does one reported as enabled but not offered.
  auto offered = [&](const char* name) { return info.instance_extensions.count(name) == 1; };
  EXPECT_EQ(ext.khr_surface, offered("VK_KHR_surface"));
  EXPECT_EQ(ext.khr_xlib_surface, offered("VK_KHR_xlib_surface"));
  EXPECT_EQ(ext.ext_debug_utils, offered("VK_EXT_debug_utils"));
  EXPECT_EQ(ext.khr_portability_enumeration, offered("VK_KHR_portability_enumeration"));
  EXPECT_GE(instance->api_version(), VK_API_VERSION_1_1);
  EXPECT_TRUE(ext.khr_get_physical_device_properties2);
  // Found under the core names on a 1.1 instance.
  EXPECT_NE(instance->functions().vkGetPhysicalDeviceProperties2, nullptr);
  EXPECT_NE(instance->functions().vkCreateXlibSurfaceKHR, nullptr);
  EXPECT_NE(instance->functions().vkGetPhysicalDeviceSurfaceSupportKHR, nullptr);

  std::vector<std::string> lines = log.Lines();
  // Other lines may precede the header, so it is searched for rather than expected first.
  auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[info] [core] Vulkan instance API version ");
  });
  // Fatal, because the header is dereferenced next and the item loop starts from the line after
  // it.
  ASSERT_NE(header, lines.end());
  EXPECT_TRUE(std::regex_match(*header, std::regex(R"(\[info\] \[core\] Vulkan instance API )"
                                                   R"(version 1\.\d+\.\d+\. Enabled layers and )"
                                                   R"(extensions:)")))
      << *header;
  // The layer first, then each enabled extension once.
  std::vector<std::string> items;
  // Takes the unbroken run of item lines after the header and strips the prefix: "[info] [core] *
  // VK_KHR_surface" becomes "VK_KHR_surface". The first line of another shape ends the list.
  for (auto it = header + 1; it != lines.end() && it->starts_with("[info] [core] * "); ++it) {
    items.push_back(it->substr(std::string("[info] [core] * ").size()));
  }
  std::vector<std::string> expected = {"VK_LAYER_KHRONOS_validation"};
  // These names must stay in alphabetical order, because they are compared with a sorted list.
  for (const char* name : {"VK_EXT_debug_utils", "VK_KHR_portability_enumeration", "VK_KHR_surface",
                           "VK_KHR_xlib_surface"}) {
    if (offered(name)) {
      expected.push_back(name);
    }
  }
  // The extensions are logged in an order that depends on the implementation, so they are sorted.
  // The layer is left out of the sort, which keeps its place at the front under test.
  std::sort(items.begin() + 1, items.end());
  EXPECT_EQ(items, expected);

  std::vector<VkPhysicalDevice> devices;
  instance->EnumeratePhysicalDevices(devices);
  EXPECT_FALSE(devices.empty());
}

// The messenger's line format, called directly with chosen callback data.
TEST(VulkanDebugMessenger, LineFormat) {
  VkDebugUtilsLabelEXT queue_label = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  queue_label.pLabelName = "frame 7";
  VkDebugUtilsLabelEXT command_labels[2] = {{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT},
                                            {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT}};
  command_labels[0].pLabelName = "draw";
  command_labels[1].pLabelName = "resolve";
  VkDebugUtilsObjectNameInfoEXT objects[2] = {{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT},
                                              {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT}};
  // This object gets no name, so its entry ends after the handle; the named one below adds its
  // name in quotes.
  objects[0].objectType = VK_OBJECT_TYPE_DEVICE;
  objects[0].objectHandle = 0x5566;
  objects[1].objectType = VK_OBJECT_TYPE_IMAGE;
  // Wider than 32 bits, so a handle cut to 32 bits would show up as a wrong line.
  objects[1].objectHandle = 0xABCDEF0012;
  objects[1].pObjectName = "guest output";

  // Everything after the structure type is zero: no message, no identifier name and no labels or
  // objects. The expected line then ends after the ID, without a colon or parentheses.
  VkDebugUtilsMessengerCallbackDataEXT bare = {
      VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT};
  VkDebugUtilsMessengerCallbackDataEXT full = bare;
  // The message ID is a signed integer and must be printed with its sign.
  full.messageIdNumber = -1234;
  full.pMessageIdName = "VUID-x";
  full.pMessage = "bad thing";
  full.queueLabelCount = 1;
  full.pQueueLabels = &queue_label;
  full.cmdBufLabelCount = 2;
  full.pCmdBufLabels = command_labels;
  full.objectCount = 2;
  full.pObjects = objects;
  // A message without an identifier name: the ID stands alone, as in "ID 5): hello".
  VkDebugUtilsMessengerCallbackDataEXT text_only = bare;
  text_only.messageIdNumber = 5;
  text_only.pMessage = "hello";

  struct Case {
    VkDebugUtilsMessageSeverityFlagBitsEXT severity;
    VkDebugUtilsMessageTypeFlagsEXT types;
    const VkDebugUtilsMessengerCallbackDataEXT* data;
    const char* line;
  };
  // The rows cover how severity selects the log level, with verbose going to debug and an unknown
  // severity to info, its value printed in hexadecimal: 0x20 gives "invalid ( 20 )". Types are
  // listed from the lowest bit up, and no types give "{}".
  const Case kCases[] = {
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
       &bare, "[info] [gpu] Vulkan Info ({ General }, ID 0)"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
       VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT,
       &full,
       "[error] [gpu] Vulkan Error ({ General | Validation }, ID -1234: VUID-x): bad thing "
       "(queue label 0: frame 7, command buffer label 0: draw, command buffer label 1: resolve, "
       "object 0: Device 0x5566, object 1: Image 0xabcdef0012 'guest output')"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT |
           VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT,
       &text_only,
       "[warning] [gpu] Vulkan Warning ({ Performance | DeviceAddressBinding }, ID 5): hello"},
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, 0, &bare,
       "[debug] [gpu] Vulkan Verbose ({}, ID 0)"},
      {static_cast<VkDebugUtilsMessageSeverityFlagBitsEXT>(0x20), 0, &bare,
       "[info] [gpu] Vulkan invalid ( 20 ) ({}, ID 0)"},
      // A layer that passes no callback data still gets a line, not a crash.
      {VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
       nullptr, "[error] [gpu] Vulkan Error ({ General }, ID 0)"},
  };
  spdlog::logger* gpu = GetLogger(kLogGpu);
  auto level = gpu->level();
  // The verbose case is logged at debug level and would be filtered out under a higher logger
  // level.
  gpu->set_level(spdlog::level::trace);
  for (const Case& c : kCases) {
    // A fresh capture for each case, so the comparison proves that one call writes exactly one
    // line.
    LogCapture log;
    // VK_FALSE lets the Vulkan call that triggered the message go on; VK_TRUE would ask the layer
    // to abort it.
    EXPECT_EQ(VulkanInstance::DebugUtilsMessengerCallback(c.severity, c.types, c.data, nullptr),
              VK_FALSE);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
  gpu->set_level(level);
}

// Adds one deliberate mistake to the common fixture, which supplies the device, the log and the
// check for validation messages.
class VulkanMessengerOnLavapipe : public testing::VulkanTest {
 protected:
  // An invalid call: a buffer of size 0.
  void CreateEmptyBuffer() {
    VkBufferCreateInfo info = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 0;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    device().functions().vkCreateBuffer(device().device(), &info, nullptr, &buffer);
    // The layer reports the error but does not stop the call, so the driver may still return a
    // buffer. It must be destroyed, or the leak could cause a further validation message.
    if (buffer) {
      device().functions().vkDestroyBuffer(device().device(), buffer, nullptr);
    }
  }
};

TEST_F(VulkanMessengerOnLavapipe, InvalidCallGivesOneErrorRecordThatTheCheckReports) {
  CreateEmptyBuffer();
  std::vector<std::string> messages = MessengerWarningsAndErrors(log().Lines());
  // Fatal, because the first message is indexed next. More than one would mean that the call was
  // reported twice or that something else went wrong.
  ASSERT_EQ(messages.size(), 1u);
  // The whole message must match, including the device as its only object. The ID is matched
  // loosely as any signed number.
  EXPECT_TRUE(std::regex_match(
      messages[0], std::regex(R"(Vulkan Error \(\{ Validation \}, ID -?\d+: )"
                              R"(VUID-VkBufferCreateInfo-size-00912\): .+ \(object 0: Device )"
                              R"(0x[0-9a-f]+\))")))
      << messages[0];
  // Not declared: the fixture's check reports it (once).
  EXPECT_NONFATAL_FAILURE(CheckValidationMessages(), "VUID-VkBufferCreateInfo-size-00912");
  // Must pass: the check above has already consumed the message, and reporting it again here would
  // fail the test.
  CheckValidationMessages();

  // Declared: accepted.
  ExpectValidationMessage("VUID-VkBufferCreateInfo-size-00912");
  CreateEmptyBuffer();
}

}  // namespace
}  // namespace qov::ui::vulkan
