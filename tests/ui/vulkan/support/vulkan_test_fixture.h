#pragma once

// The GPU test fixture every Vulkan test builds on: lavapipe (Mesa's CPU device) under the
// validation layer, the system's own instance and device, and a check that fails the test when
// the validation layer reported a warning or an error the test did not declare.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::ui::vulkan::testing {

// Points the loader at lavapipe's ICD (VK_ICD_FILENAMES) and gives Vulkan tools a private
// runtime folder (XDG_RUNTIME_DIR), each only when the environment has not chosen already (the
// test script does), so that a bare ctest run agrees. Must run before the loader is opened; once
// per process. Under AddressSanitizer it also keeps the driver and the validation layer mapped
// after use, so that their own leaks are attributed to them (and suppressed).
void PrepareLavapipeEnvironment();

// The "Vulkan Warning (...)" and "Vulkan Error (...)" records of the debug messenger among
// recorded log lines ("[level] [gpu] ..."), each without its "[level] [gpu] " prefix.
std::vector<std::string> MessengerWarningsAndErrors(const std::vector<std::string>& lines);

// Adds a failure naming every messenger warning or error of `log` from the `checked`-th one on
// that holds none of `expected_fragments`; `checked` then counts them all.
void CheckMessengerMessages(const qov::test::LogCapture& log,
                            const std::vector<std::string>& expected_fragments, size_t& checked);

class VulkanTest : public ::testing::Test {
 protected:
  struct Options {
    bool with_surface = true;
    bool with_gpu_emulation = true;
    bool with_swapchain = true;
    // The validation layer also checks synchronization (hazards between commands that barriers
    // do not order).
    bool synchronization_validation = false;

    // The device alone, without a surface or a swapchain, for the tests that record and submit
    // work offscreen; with synchronization validation, which checks the barriers between their
    // commands.
    static Options OffscreenSynchronized() {
      return Options{.with_surface = false,
                     .with_gpu_emulation = true,
                     .with_swapchain = false,
                     .synchronization_validation = true};
    }
  };

  VulkanTest() = default;
  explicit VulkanTest(const Options& options) : options_(options) {}

  // Creates the instance (validation on) and the device on the first physical device.
  void SetUp() override;
  // Destroys the device and the instance, then runs CheckValidationMessages.
  void TearDown() override;

  // Declares a messenger warning or error that the test provokes on purpose: records that hold
  // `fragment` are not reported by the check.
  void ExpectValidationMessage(std::string fragment);
  // Adds a failure naming every messenger warning or error recorded so far that no declared
  // fragment covers; they count as reported afterwards.
  void CheckValidationMessages();

  VulkanInstance& instance() const { return *instance_; }
  VulkanDevice& device() const { return *device_; }
  const qov::test::LogCapture& log() const { return *log_; }

  // Runs a one-time command buffer on the graphics-compute queue and waits for it.
  void SubmitAndWait(VkCommandBuffer command_buffer);
  // A primary command buffer from the fixture's pool (reset before each use).
  VkCommandBuffer BeginOneTimeCommands();

  // Runs the compute shader `code` once, `groups_x` x `groups_y` x `groups_z` groups, with
  // `constant_size` bytes of `constants` pushed at offset 0 and one storage buffer bound as the
  // single binding of each set: set i holds `sets[i]`, copied into a host-visible buffer of its
  // own (a vector named by several sets shares one buffer between them). Every buffer is read
  // back into its vector afterwards. Fails the test (fatally) when a Vulkan call fails.
  void DispatchOnStorageBuffers(const uint32_t* code, size_t code_size, const void* constants,
                                uint32_t constant_size, uint32_t groups_x, uint32_t groups_y,
                                uint32_t groups_z, const std::vector<std::vector<uint8_t>*>& sets);

 private:
  Options options_;
  std::unique_ptr<qov::test::LogCapture> log_;
  std::unique_ptr<VulkanInstance> instance_;
  std::unique_ptr<VulkanDevice> device_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  std::vector<std::string> expected_fragments_;
  size_t checked_messages_ = 0;
};

}  // namespace qov::ui::vulkan::testing
