// The cost of ending a submission of 10,000 recorded commands for the thread that records them,
// through the submission worker against the synchronous path (replay and vkQueueSubmit on the
// recording thread), on the benchmarks' lavapipe device. Goal: the worker's hand-over costs at
// most 0.2x of the synchronous end. The worker is idle and every earlier submission complete at
// the start of each measured call, so the hand-over never waits for a recycled stream. The
// iteration count is fixed: with manual time, the unmeasured recording and waiting would otherwise
// run for hundreds of thousands of iterations.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench_device.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "graphics/vulkan/vulkan_command_processor.h"

namespace {

using qov::graphics::CommandProcessor;
using qov::graphics::GraphicsSystem;
using qov::graphics::vulkan::VulkanCommandProcessor;

constexpr int kRecords = 10000;

// A graphics system for a processor made on the benchmarks' device, without a runtime.
class BenchGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "Bench"; }

 protected:
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override { return nullptr; }
};

void EndSubmissionOf10000Records(benchmark::State& state, bool through_worker) {
  const qov::ui::vulkan::VulkanDevice* device = qov::ui::vulkan::bench::BenchDevice();
  if (device == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  BenchGraphicsSystem graphics;
  VulkanCommandProcessor processor(&graphics, nullptr, *device);
  if (through_worker) {
    if (!processor.async_submit_enabled()) {
      state.SkipWithError("BRENMOOR_ASYNC_SUBMIT=0 switches the worker off");
      return;
    }
    processor.StartSubmissionWorker();
  }
  VkMemoryBarrier barrier = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  for (auto _ : state) {
    if (!processor.BeginSubmission(false)) {
      state.SkipWithError("BeginSubmission failed");
      break;
    }
    for (int i = 0; i < kRecords; ++i) {
      processor.recorded_command_buffer().AppendPipelineBarrier(
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
          nullptr, 0, nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ended = processor.EndSubmission(false);
    const auto end = std::chrono::steady_clock::now();
    if (!ended) {
      state.SkipWithError("EndSubmission failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    processor.AwaitAllSubmissionsCompleted();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
  processor.TeardownContext();
}

void BM_EndSubmissionSynchronous(benchmark::State& state) {
  EndSubmissionOf10000Records(state, false);
}
BENCHMARK(BM_EndSubmissionSynchronous)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

void BM_EndSubmissionThroughTheWorker(benchmark::State& state) {
  EndSubmissionOf10000Records(state, true);
}
BENCHMARK(BM_EndSubmissionThroughTheWorker)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
