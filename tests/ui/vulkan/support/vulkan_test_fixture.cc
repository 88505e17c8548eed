/*
 * Gives each test a Vulkan instance, a device and one reusable command buffer, and turns
 * validation records into test failures. SetUp prepares the environment, starts the log capture
 * and then creates the objects whose messages it records; TearDown destroys them and reads the log
 * last. Tests record between BeginOneTimeCommands and SubmitAndWait, which work on the same
 * command buffer, so one submission has to finish before the next recording begins. The message
 * check is a free function that takes the log and counter as arguments, which lets another fixture
 * use it with its own.
 */
#include "vulkan_test_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string_view>

namespace qov::ui::vulkan::testing {

namespace {
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
}  // namespace

void PrepareLavapipeEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0);
    if (!getenv("XDG_RUNTIME_DIR")) {
      // mkdtemp replaces the X characters in place, so this must be a writable array and not a
      // pointer to a literal. If it fails, the variable stays unset.
      char folder[] = "/tmp/qov-xdg.XXXXXX";
      if (mkdtemp(folder)) {
        chmod(folder, 0700);
        setenv("XDG_RUNTIME_DIR", folder, 1);
      }
    }
#if defined(QOV_SANITIZER_ADDRESS)
    // RTLD_NODELETE keeps a library mapped even after its last dlclose, so addresses in leak
    // stacks still resolve to it at exit. The results are ignored: a library that does not load
    // here is no error at this point.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
    dlopen(VulkanInstance::kLoaderLibraryName, RTLD_NOW | RTLD_NODELETE);
#endif
  });
}

std::vector<std::string> MessengerWarningsAndErrors(const std::vector<std::string>& lines) {
  std::vector<std::string> messages;
  for (const std::string& line : lines) {
    for (std::string_view prefix :
         {"[warning] [gpu] Vulkan Warning (", "[error] [gpu] Vulkan Error ("}) {
      // The prefix must open the line, and the two prefixes exclude each other, so a line yields
      // at most one message. "[warning] [gpu] Vulkan Warning (x" is stored as "Vulkan Warning (x".
      if (std::string_view(line).starts_with(prefix)) {
        messages.push_back(line.substr(line.find("Vulkan ")));
      }
    }
  }
  return messages;
}

void VulkanTest::SetUp() {
  PrepareLavapipeEnvironment();
  // Must precede the instance: the layer check below searches the log for a line written during
  // its creation.
  log_ = std::make_unique<qov::test::LogCapture>();
  // The packages are part of the build's dependencies: a missing piece is a failure, not a
  // reason to skip.
  instance_ =
      VulkanInstance::Create(options_.with_surface, true, options_.synchronization_validation);
  ASSERT_NE(instance_, nullptr) << "no Vulkan instance";
  ASSERT_TRUE(log_->Has("* VK_LAYER_KHRONOS_validation")) << "validation layer missing";
  ASSERT_TRUE(instance_->extensions().ext_debug_utils) << "no debug messenger";
  std::vector<VkPhysicalDevice> physical_devices;
  instance_->EnumeratePhysicalDevices(physical_devices);
  ASSERT_FALSE(physical_devices.empty()) << "no Vulkan physical device";
  device_ = VulkanDevice::CreateIfSupported(instance_.get(), physical_devices.front(),
                                            options_.with_gpu_emulation, options_.with_swapchain);
  ASSERT_NE(device_, nullptr);
  const VulkanDevice::Functions& dfn = device_->functions();
  VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = device_->queue_family_graphics_compute();
  ASSERT_EQ(dfn.vkCreateCommandPool(device_->device(), &pool_info, nullptr, &command_pool_),
            VK_SUCCESS);
  VkCommandBufferAllocateInfo buffer_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  buffer_info.commandPool = command_pool_;
  buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  // This single buffer is freed along with its pool, so TearDown has no separate call for it.
  buffer_info.commandBufferCount = 1;
  ASSERT_EQ(dfn.vkAllocateCommandBuffers(device_->device(), &buffer_info, &command_buffer_),
            VK_SUCCESS);
}

void VulkanTest::TearDown() {
  // An assertion in SetUp can leave either of these null, and TearDown still runs.
  if (device_ && command_pool_) {
    device_->functions().vkDestroyCommandPool(device_->device(), command_pool_, nullptr);
  }
  // The device and instance go first: the layer reports objects left alive when they do.
  device_.reset();
  instance_.reset();
  if (log_) {
    CheckValidationMessages();
  }
  log_.reset();
}

void VulkanTest::ExpectValidationMessage(std::string fragment) {
  expected_fragments_.push_back(std::move(fragment));
}

void CheckMessengerMessages(const qov::test::LogCapture& log,
                            const std::vector<std::string>& expected_fragments, size_t& checked) {
  std::vector<std::string> messages = MessengerWarningsAndErrors(log.Lines());
  std::string unexpected;
  // `checked` indexes the filtered messages, not the log lines, which relies on the log only
  // growing. With 3 messages and `checked` at 2, only the last is examined, and `checked` becomes
  // 3.
  for (size_t i = checked; i < messages.size(); ++i) {
    bool declared = false;
    for (const std::string& fragment : expected_fragments) {
      // A fragment matches anywhere in a message and covers any number of them. One that never
      // appears is not reported.
      declared |= messages[i].find(fragment) != std::string::npos;
    }
    if (!declared) {
      unexpected += "\n  " + messages[i];
    }
  }
  // Advanced even when messages are about to be reported, so a later check does not repeat them.
  checked = messages.size();
  if (!unexpected.empty()) {
    ADD_FAILURE() << "unexpected validation messages:" << unexpected;
  }
}

void VulkanTest::CheckValidationMessages() {
  CheckMessengerMessages(*log_, expected_fragments_, checked_messages_);
}

VkCommandBuffer VulkanTest::BeginOneTimeCommands() {
  const VulkanDevice::Functions& dfn = device_->functions();
  // Returns the command buffer to its initial state. This is valid only when no earlier submission
  // of it is still pending, which the wait in SubmitAndWait provides for.
  dfn.vkResetCommandPool(device_->device(), command_pool_, 0);
  VkCommandBufferBeginInfo begin_info = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must return
  // the buffer.
  EXPECT_EQ(dfn.vkBeginCommandBuffer(command_buffer_, &begin_info), VK_SUCCESS);
  return command_buffer_;
}

void VulkanTest::SubmitAndWait(VkCommandBuffer command_buffer) {
  const VulkanDevice::Functions& dfn = device_->functions();
  VkDevice vk_device = device_->device();
  ASSERT_EQ(dfn.vkEndCommandBuffer(command_buffer), VK_SUCCESS);
  VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence;
  ASSERT_EQ(dfn.vkCreateFence(vk_device, &fence_info, nullptr, &fence), VK_SUCCESS);
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command_buffer;
  {
    // The queue is held for the submission alone. The inner scope releases it before the fence
    // wait, so other threads can submit meanwhile.
    VulkanDevice::LockedQueue queue =
        device_->AcquireQueue(device_->queue_family_graphics_compute(), 0);
    EXPECT_EQ(device_->QueueSubmit(queue.queue(), 1, &submit, fence), VK_SUCCESS);
  }
  EXPECT_EQ(dfn.vkWaitForFences(vk_device, 1, &fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
  dfn.vkDestroyFence(vk_device, fence, nullptr);
}

}  // namespace qov::ui::vulkan::testing
