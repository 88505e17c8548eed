/*
 * Brings up the kernel harness, the GPU draws fixture, the GPU thread and the command processor in
 * that order, and takes them down in reverse. The processor is made on the test's thread, but its
 * context work and its destruction run on the GPU thread. The flag context_set_up_ decides whether
 * destruction must tear a context down first.
 */
#include "command_processor_harness.h"

#include "graphics/recording_graphics_system.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan::testing {

void CommandProcessorHarness::PrepareSetup(RuntimeSetup& setup) {
  ui::vulkan::testing::PrepareLavapipeEnvironment();
  setup.tool_mode = false;
  auto graphics = std::make_unique<recording::RecordingGraphicsSystem>();
  graphics->set_vblank_enabled(false);
  // Kept as a plain pointer because the next line gives the ownership to the setup.
  graphics_ = graphics.get();
  setup.graphics_system = std::move(graphics);
}

void CommandProcessorHarness::SetUp() {
  KernelHarness::SetUp();
  // A fatal assertion only returns from the function it is in, so each nested SetUp is followed by
  // this check.
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_NE(graphics_, nullptr);
  draws_ = std::make_unique<GpuDraws>(options_.synchronization_validation);
  draws_->SetUp();
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_TRUE(!options_.synchronization_validation ||
              draws_->instance().synchronization_validation_enabled())
      << "synchronization validation was asked for but the layer does not offer it";
  gpu_thread_.Start();
  CreateProcessor();
}

void CommandProcessorHarness::TearDown() {
  // A SetUp that stopped early never started the thread, and then there is no processor to destroy
  // either.
  if (gpu_thread_.running()) {
    DestroyProcessor();
    gpu_thread_.Stop();
  }
  // The device goes last, then the layer's messages are checked.
  if (draws_) {
    draws_->TearDown();
    draws_.reset();
  }
  KernelHarness::TearDown();
}

GraphicsSystem& CommandProcessorHarness::graphics_system() const {
  return *graphics_;
}

void CommandProcessorHarness::CreateProcessor() {
  processor_ = std::make_unique<VulkanCommandProcessor>(graphics_, kernel_state(), device());
  processor_->SetHostGpuLossReporterForTesting([this] { host_gpu_losses_.fetch_add(1); });
  context_set_up_ = false;
}

void CommandProcessorHarness::DestroyProcessor() {
  OnGpuThread([this] {
    // TeardownContext needs the processor alive, so it precedes the reset.
    if (context_set_up_) {
      processor_->TeardownContext();
      context_set_up_ = false;
    }
    processor_.reset();
  });
}

void CommandProcessorHarness::RecreateProcessor() {
  DestroyProcessor();
  CreateProcessor();
}

bool CommandProcessorHarness::SetUpContext() {
  bool result = false;
  OnGpuThread([&] {
    // Set-up that fails leaves what it made for the tear-down, as the worker's exit does.
    context_set_up_ = true;
    result = processor_->SetupContext();
  });
  return result;
}

void CommandProcessorHarness::TearDownContext() {
  OnGpuThread([this] {
    processor_->TeardownContext();
    context_set_up_ = false;
  });
}

}  // namespace qov::graphics::vulkan::testing
