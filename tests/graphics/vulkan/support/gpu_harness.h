#pragma once

// The GPU harness of the Vulkan caches: a real runtime's guest memory and threads (the kernel
// harness) with lavapipe under the validation layer (the device fixture's instance and device,
// synchronization validation switchable per test), the GPU register file, the shared memory over
// the runtime's guest memory, the test command processor whose hooks drive the shared memory's,
// and a host thread named "GPU Commands" on which the caches run, as they do in the program.
//
//   class MyTest : public GpuHarness {};
//   TEST_F(MyTest, ...) {
//     ExecuteGuest(sample::kStoreWord, {address, value});   // a guest store
//     OnGpuThread([&] { shared_memory().MakeRangeResident(...); ... });
//   }
//
// Only the GPU thread touches the caches and the command processor while it runs work; the test
// thread waits for it. TearDown fails the test on a messenger warning or error that the test did
// not declare.
//
// The device is the one of the shader suites' offscreen draws (`draws()`), whose fixture the
// harness sets up and tears down inside its own: translated vertex and pixel shaders draw through
// it with the shared memory's buffer bound as guest memory.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/support/spirv_draw.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/support/gpu_command_thread.h"
#include "graphics/vulkan/support/test_command_processor.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "kernel_harness.h"
#include "ui/vulkan/vulkan_device.h"
#include "ui/vulkan/vulkan_instance.h"

namespace qov::graphics::vulkan::testing {

// The shader suites' draw fixture, run inside another test as the owner of its device: its set-up
// makes the instance and the device under the validation layer, its tear-down destroys them and
// checks the layer's messages.
class GpuDraws : public graphics::test::SpirvDrawTest {
 public:
  explicit GpuDraws(bool synchronization_validation) : SpirvDrawTest(synchronization_validation) {}

  using SpirvDrawTest::ColorFormat;
  using SpirvDrawTest::DrawInputs;
  using SpirvDrawTest::DrawStages;
  using SpirvDrawTest::DrawState;
  using SpirvDrawTest::DrawTarget;
  using SpirvDrawTest::FixedStage;

  using SpirvDrawTest::SetUp;
  using SpirvDrawTest::TearDown;

  using SpirvDrawTest::AllowUnconsumedVertexOutputs;
  using SpirvDrawTest::Color;
  using SpirvDrawTest::device;
  using SpirvDrawTest::device_features;
  using SpirvDrawTest::Draw;
  using SpirvDrawTest::ExpectValidationMessage;
  using SpirvDrawTest::FixedModule;
  using SpirvDrawTest::instance;
  using SpirvDrawTest::TranslatedVertexStages;
  using SpirvDrawTest::TranslateToModule;
  using SpirvDrawTest::UseGuestMemoryBuffer;

 private:
  void TestBody() override {}
};

class GpuHarness : public qov::test::KernelHarness {
 protected:
  struct Options {
    bool synchronization_validation = false;
  };

  GpuHarness() = default;
  explicit GpuHarness(const Options& options) : options_(options) {}

  void PrepareSetup(RuntimeSetup& setup) override;
  void SetUp() override;
  void TearDown() override;

  // Runs `work` on "GPU Commands" and waits for it; callers on several threads take turns.
  void OnGpuThread(std::function<void()> work) { gpu_thread_.Run(std::move(work)); }

  // Declares a messenger warning or error that the test provokes on purpose.
  void ExpectValidationMessage(std::string fragment) {
    draws_->ExpectValidationMessage(std::move(fragment));
  }

  ui::vulkan::VulkanInstance& instance() const { return draws_->instance(); }
  ui::vulkan::VulkanDevice& device() const { return draws_->device(); }
  // Offscreen draws of translated shaders; call Draw on the GPU thread, after the data it reads
  // was made resident and the shared memory's usage moved to reading.
  GpuDraws& draws() { return *draws_; }
  RegisterFile& register_file() { return register_file_; }
  TraceWriter& trace_writer() { return *trace_writer_; }
  TestCommandProcessor& command_processor() { return *command_processor_; }
  VulkanSharedMemory& shared_memory() { return *shared_memory_; }

  // The bytes of the shared memory's buffer at [address, address + length), read back on the GPU
  // thread in a submission of its own.
  std::vector<uint8_t> ReadSharedMemory(uint32_t address, uint32_t length);

 private:
  Options options_;
  std::unique_ptr<GpuDraws> draws_;
  RegisterFile register_file_;
  std::unique_ptr<TraceWriter> trace_writer_;
  std::unique_ptr<TestCommandProcessor> command_processor_;
  std::unique_ptr<VulkanSharedMemory> shared_memory_;

  // Back-end form: the recording worker's copies call OnGpuThread beside the test thread.
  GpuCommandThread gpu_thread_;
};

}  // namespace qov::graphics::vulkan::testing
