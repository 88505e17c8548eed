// The Vulkan command processor's pending barriers: adding 10 to 200 barriers before one flush,
// the cost per add (items are barriers), beside appending the same barriers to a plain vector.
// Three batches:
//   - transfer-heavy: disjoint ranges of one buffer, as uploads into the shared memory add them,
//     each add comparing the ranges of all barriers before it (goal: the cost per add grows no
//     worse than linearly with the count);
//   - one buffer each: the comparison stops at the buffer;
//   - repeated: the same barrier each time, merged into the first.
// Each iteration ends with the flush that records them (copying them into the stream once) and
// empties the stream. The processor runs on the benchmarks' lavapipe device without set-up:
// nothing is submitted.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_device.h"
#include "graphics/command_processor.h"
#include "graphics/graphics_system.h"
#include "graphics/vulkan/vulkan_command_processor.h"

namespace {

using qov::graphics::GraphicsSystem;
using qov::graphics::vulkan::VulkanCommandProcessor;

// The graphics system the processor's constructor reads (no memory, no provider).
class BenchGraphicsSystem final : public GraphicsSystem {
 public:
  std::string name() const override { return "bench"; }

 protected:
  std::unique_ptr<qov::graphics::CommandProcessor> CreateCommandProcessor() override {
    return nullptr;
  }
};

template <typename T>
T Handle(uintptr_t value) {
  return reinterpret_cast<T>(value);
}

enum class Kind { kTransferHeavy, kOneBufferEach, kRepeated };

void AddBarriers(VulkanCommandProcessor& processor, Kind kind, int count) {
  for (int i = 0; i < count; ++i) {
    const uint64_t offset = kind == Kind::kTransferHeavy ? uint64_t(i) * 4096 : 0;
    const uintptr_t buffer = kind == Kind::kOneBufferEach ? uintptr_t(0x100 + i) : 0x100;
    processor.AddBufferBarrier(
        Handle<VkBuffer>(buffer), offset, 4096, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  }
}

void BM_AddPendingBarriers(benchmark::State& state, Kind kind) {
  const qov::ui::vulkan::VulkanDevice* device = qov::ui::vulkan::bench::BenchDevice();
  if (device == nullptr) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  BenchGraphicsSystem graphics;
  VulkanCommandProcessor processor(&graphics, nullptr, *device);
  const int count = int(state.range(0));
  for (auto _ : state) {
    AddBarriers(processor, kind, count);
    processor.FlushPendingBarriers(true);
    processor.recorded_command_buffer().Reset();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The baseline: the same barriers appended to a vector whose storage is kept, no comparison.
void BM_AppendToVector(benchmark::State& state) {
  std::vector<VkBufferMemoryBarrier> barriers;
  barriers.reserve(256);
  const int count = int(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      VkBufferMemoryBarrier& barrier = barriers.emplace_back();
      barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
      barrier.pNext = nullptr;
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.buffer = Handle<VkBuffer>(0x100);
      barrier.offset = uint64_t(i) * 4096;
      barrier.size = 4096;
    }
    benchmark::DoNotOptimize(barriers.data());
    barriers.clear();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void Counts(benchmark::internal::Benchmark* benchmark) {
  for (int count : {10, 25, 50, 100, 200}) {
    benchmark->Arg(count);
  }
}

BENCHMARK_CAPTURE(BM_AddPendingBarriers, transfer_heavy, Kind::kTransferHeavy)->Apply(Counts);
BENCHMARK_CAPTURE(BM_AddPendingBarriers, one_buffer_each, Kind::kOneBufferEach)->Apply(Counts);
BENCHMARK_CAPTURE(BM_AddPendingBarriers, repeated, Kind::kRepeated)->Apply(Counts);
BENCHMARK(BM_AppendToVector)->Apply(Counts);

}  // namespace
