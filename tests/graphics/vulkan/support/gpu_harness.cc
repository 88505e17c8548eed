/*
 * Builds the GPU test environment in layers: the kernel harness, the draw fixture with its device,
 * the GPU thread, then the command processor and the shared memory hooked into it. Tear-down goes
 * from the shared memory back to the kernel harness. Initialisation, destruction and read-back of
 * the shared memory run through OnGpuThread, so they must not be started from work already on that
 * thread.
 */
#include "gpu_harness.h"

#include "ui/vulkan/support/vulkan_test_fixture.h"

namespace qov::graphics::vulkan::testing {

void GpuHarness::PrepareSetup(RuntimeSetup& setup) {
  ui::vulkan::testing::PrepareLavapipeEnvironment();
}

void GpuHarness::SetUp() {
  KernelHarness::SetUp();
  // A fatal assertion inside the base's SetUp only returns from that function, so it has to be
  // checked for here.
  if (HasFatalFailure()) {
    return;
  }
  draws_ = std::make_unique<GpuDraws>(options_.synchronization_validation);
  draws_->SetUp();
  if (HasFatalFailure()) {
    return;
  }
  // A test that asked for hazard checks must not pass silently without them.
  ASSERT_TRUE(!options_.synchronization_validation ||
              instance().synchronization_validation_enabled())
      << "synchronization validation was asked for but the layer does not offer it";
  gpu_thread_.Start();
  trace_writer_ = std::make_unique<TraceWriter>(memory()->physical_membase());
  command_processor_ = std::make_unique<TestCommandProcessor>(device());
  ASSERT_TRUE(command_processor_->initialized());
  shared_memory_ = std::make_unique<VulkanSharedMemory>(
      *command_processor_, *memory(), *trace_writer_,
      VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  VulkanSharedMemory* shared = shared_memory_.get();
  command_processor_->AddHooks(
      {.end_submission = [shared] { shared->EndSubmission(); },
       .completed_submission_updated = [shared] { shared->CompletedSubmissionUpdated(); }});
  bool initialized = false;
  OnGpuThread([&] { initialized = shared->Initialize(); });
  ASSERT_TRUE(initialized);
  draws_->UseGuestMemoryBuffer(shared->buffer());
}

void GpuHarness::TearDown() {
  // SetUp may have stopped before the thread was started, and Run would then wait forever.
  if (gpu_thread_.running()) {
    OnGpuThread([this] {
      if (command_processor_) {
        // The hooks hold a plain pointer to the shared memory, so submissions are waited for while
        // it still exists, and it goes before the command processor it refers to.
        command_processor_->AwaitAllSubmissionsCompleted();
      }
      shared_memory_.reset();
      command_processor_.reset();
    });
    gpu_thread_.Stop();
  }
  // The device goes last, then the layer's messages are checked.
  if (draws_) {
    draws_->TearDown();
    draws_.reset();
  }
  KernelHarness::TearDown();
}

std::vector<uint8_t> GpuHarness::ReadSharedMemory(uint32_t address, uint32_t length) {
  std::vector<uint8_t> bytes;
  OnGpuThread([&] {
    shared_memory_->TransitionUsage(VulkanSharedMemory::BufferUsage::kReadOnly);
    bytes = command_processor_->ReadBuffer(shared_memory_->buffer(), address, length);
  });
  return bytes;
}

}  // namespace qov::graphics::vulkan::testing
