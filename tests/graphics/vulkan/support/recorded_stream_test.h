#pragma once

// The fixture of the Vulkan back end's GPU tests: lavapipe under the validation layer (the device
// fixture of the UI tests), a stream owner that needs no command processor, and a command pool,
// command buffer and fence of its own, so that a recorded stream is replayed, submitted and read
// back in a few lines:
//
//   RecordedCommandBuffer stream(owner());
//   ... append records ...
//   ASSERT_TRUE(ReplayAndSubmit(stream));
//   ... read the mapped buffers, or ReadImage ...
//
// Objects made through the fixture are destroyed at tear-down, before the device.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/vulkan/recorded_command_buffer.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan::testing {

// A stream owner for tests: any function table (the device's, or one that captures calls), and
// GPU timing when the test gives one.
class TestStreamOwner : public RecordedCommandOwner {
 public:
  explicit TestStreamOwner(const ui::vulkan::VulkanDevice::Functions& functions,
                           GpuTiming* gpu_timing = nullptr)
      : functions_(&functions), gpu_timing_(gpu_timing) {}

  const ui::vulkan::VulkanDevice::Functions& recorded_command_functions() const override {
    return *functions_;
  }
  GpuTiming* gpu_timing() const override { return gpu_timing_; }
  void set_gpu_timing(GpuTiming* gpu_timing) { gpu_timing_ = gpu_timing; }

 private:
  const ui::vulkan::VulkanDevice::Functions* functions_;
  GpuTiming* gpu_timing_;
};

// A buffer in host-visible, host-coherent memory, mapped for its whole life.
struct TestBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;

  template <typename T>
  T* data() const {
    return static_cast<T*>(mapped);
  }
};

// A 2D image with one mip level and layer, and a colour view of it when its usage allows one.
struct TestImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
};

// spirv-val's verdict on a module for a Vulkan target environment ("vulkan1.0"): empty when
// valid, else its output (or why it could not run).
std::string ValidateSpirv(const std::vector<uint32_t>& spirv, const char* target_env,
                          const std::vector<std::string>& options = {});

class RecordedStreamTest : public ui::vulkan::testing::VulkanTest {
 protected:
  // No window surface and no swapchain: the tests run without a display.
  RecordedStreamTest() : VulkanTest(Options{false, true, false}) {}
  // Other device options, such as Options::OffscreenSynchronized().
  explicit RecordedStreamTest(const Options& options) : VulkanTest(options) {}

  void SetUp() override;
  // Destroys what the fixture made (newest first), then the device.
  void TearDown() override;

  TestStreamOwner& owner() { return *owner_; }
  const ui::vulkan::VulkanDevice::Functions& dfn() const { return device().functions(); }
  VkDevice vk_device() const { return device().device(); }

  // Begins the fixture's command buffer, replays `stream` into it, ends it, submits it with the
  // fixture's fence and waits. False (after a test failure) when a step failed.
  bool ReplayAndSubmit(const RecordedCommandBuffer& stream, uint64_t frame = 0,
                       uint64_t submission = 0);
  // The same with commands that `record` writes straight into the command buffer.
  bool RunCommands(const std::function<void(VkCommandBuffer)>& record);

  // The objects below fail the test (and are null) when they cannot be made.
  TestBuffer CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage);
  TestImage CreateImage(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage);
  VkShaderModule CreateShaderModule(const std::vector<uint32_t>& spirv);
  // Compiles `source` with the system's GLSL compiler into a module.
  VkShaderModule CompileShaderModule(VkShaderStageFlagBits stage, const char* source);
  // Destroys `destroy` at tear-down (for objects the test makes itself).
  void DestroyAtTearDown(std::function<void()> destroy);

  // Copies a whole colour image in `layout` (left as it is) into host memory, row by row with no
  // padding, `bytes_per_pixel` each.
  std::vector<uint8_t> ReadImage(const TestImage& image, VkImageLayout layout,
                                 uint32_t bytes_per_pixel);

 private:
  uint32_t HostVisibleMemoryType(uint32_t allowed_types) const;
  uint32_t DeviceMemoryType(uint32_t allowed_types) const;

  std::unique_ptr<TestStreamOwner> owner_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<std::function<void()>> cleanup_;
};

}  // namespace qov::graphics::vulkan::testing
