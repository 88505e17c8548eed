#pragma once

// The GPU harness's form that owns the real Vulkan command processor: a runtime's guest memory
// and threads (the kernel harness) with the recording graphics system (no vertical blanks, its
// own processor idle), lavapipe under the validation layer, and a host thread named "GPU
// Commands" on which the processor's slots run, as they do in the program. The processor is made
// on that device; its set-up is the test's to call.
//
//   class MyTest : public CommandProcessorHarness {};
//   TEST_F(MyTest, ...) {
//     ASSERT_TRUE(SetUpContext());
//     OnGpuThread([&] { processor().BeginSubmission(true); ... });
//   }
//
// A GPU loss is counted instead of ending the process. TearDown runs TeardownContext when the
// test left the context set up, destroys the processor on the GPU thread and then the device,
// whose destruction makes the layer report any object still alive; a messenger warning or error
// that the test did not declare fails it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "graphics/vulkan/support/gpu_command_thread.h"
#include "graphics/vulkan/support/gpu_harness.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "kernel_harness.h"

namespace qov::graphics::recording {
class RecordingGraphicsSystem;
}

namespace qov::graphics::vulkan::testing {

class CommandProcessorHarness : public qov::test::KernelHarness {
 protected:
  struct Options {
    bool synchronization_validation = false;
  };

  CommandProcessorHarness() = default;
  explicit CommandProcessorHarness(const Options& options) : options_(options) {}

  void PrepareSetup(RuntimeSetup& setup) override;
  void SetUp() override;
  void TearDown() override;

  // Runs `work` on "GPU Commands" and waits for it; callers on several threads take turns.
  void OnGpuThread(std::function<void()> work) { gpu_thread_.Run(std::move(work)); }

  // SetupContext and TeardownContext on the GPU thread.
  bool SetUpContext();
  void TearDownContext();
  // Tears the context down when it is set up and replaces the processor by a new one.
  void RecreateProcessor();

  VulkanCommandProcessor& processor() const { return *processor_; }
  GraphicsSystem& graphics_system() const;
  ui::vulkan::VulkanDevice& device() const { return draws_->device(); }
  // The GPU losses the processor reported.
  uint32_t host_gpu_losses() const { return host_gpu_losses_.load(); }

  // Declares a messenger warning or error that the test provokes on purpose.
  void ExpectValidationMessage(std::string fragment) {
    draws_->ExpectValidationMessage(std::move(fragment));
  }

 private:
  void CreateProcessor();
  void DestroyProcessor();

  Options options_;
  recording::RecordingGraphicsSystem* graphics_ = nullptr;
  std::unique_ptr<GpuDraws> draws_;
  std::unique_ptr<VulkanCommandProcessor> processor_;
  bool context_set_up_ = false;
  std::atomic<uint32_t> host_gpu_losses_{0};

  GpuCommandThread gpu_thread_;
};

}  // namespace qov::graphics::vulkan::testing
