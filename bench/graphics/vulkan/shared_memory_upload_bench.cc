// The shared memory's upload of 64 MiB of guest pages on lavapipe's 512 MiB buffer, as one run
// and as 16,384 scattered runs of one 4 KiB page, against memcpy of the same bytes from guest
// physical memory in the same run. Each upload marks its parts valid (re-arming their write
// watches), copies them into the upload pool's pages and records the copy commands; the GPU is
// not involved (nothing is submitted, every submission counts as completed at once, so the
// pool's pages are reused). Goal: the single run at least 80% of memcpy's bandwidth, and no
// allocation in the steady state. Counters: copy commands and heap allocations per upload.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench_device.h"
#include "bench_services.h"
#include "graphics/trace_writer.h"
#include "graphics/vulkan/vulkan_shared_memory.h"
#include "system/memory.h"

namespace {

std::atomic<uint64_t> heap_allocations{0};

}  // namespace

// Every heap allocation of the program is counted (the benchmarks read the count around their
// loops).
// The replacements pair malloc with free, which GCC cannot see through once it inlines a
// new-expression next to one of these deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size ? size : 1)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
  std::free(block);
}

namespace qov::graphics::vulkan {
namespace {

constexpr uint32_t kUploadBytes = 64 << 20;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kBase = 0x04000000;

using bench::BenchServices;

class BenchSharedMemory final : public VulkanSharedMemory {
 public:
  using VulkanSharedMemory::UploadRanges;
  using VulkanSharedMemory::VulkanSharedMemory;
};

// One shared memory for the process: one 512 MiB buffer on lavapipe's heap.
struct Rig {
  memory::Memory memory;
  std::unique_ptr<TraceWriter> trace_writer;
  std::unique_ptr<BenchServices> services;
  std::unique_ptr<BenchSharedMemory> shared;
  bool ok = false;

  Rig() {
    const ui::vulkan::VulkanDevice* device = ui::vulkan::bench::BenchDevice();
    if (!device || !memory.Initialize()) {
      return;
    }
    trace_writer = std::make_unique<TraceWriter>(memory.physical_membase());
    services = std::make_unique<BenchServices>(*device);
    shared = std::make_unique<BenchSharedMemory>(*services, memory, *trace_writer,
                                                 VK_PIPELINE_STAGE_VERTEX_SHADER_BIT);
    ok = shared->Initialize();
    // Guest data to copy: every other page of 128 MiB, and the first 64 MiB whole.
    for (uint32_t offset = 0; offset < 2 * kUploadBytes; offset += 64) {
      std::memset(memory.PhysicalToHost(kBase + offset), int(offset >> 6), 64);
    }
  }
};

Rig& GetRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_MemcpyFromGuest64MiB(benchmark::State& state) {
  Rig& rig = GetRig();
  std::vector<uint8_t> dest(kUploadBytes, 1);
  const uint8_t* source = rig.memory.PhysicalToHost(kBase);
  for (auto _ : state) {
    std::memcpy(dest.data(), source, kUploadBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kUploadBytes);
}
BENCHMARK(BM_MemcpyFromGuest64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunUploads(benchmark::State& state, const std::vector<SharedMemory::Range>& ranges) {
  Rig& rig = GetRig();
  if (!rig.ok) {
    state.SkipWithError("no Vulkan device or shared memory");
    return;
  }
  // Warm-up: the pool's pages and the stream's words exist before the timed loop.
  for (int i = 0; i < 2; ++i) {
    rig.shared->UploadRanges(ranges);
    rig.shared->EndSubmission();
    rig.services->EndSubmission(false);
    rig.shared->CompletedSubmissionUpdated();
  }
  size_t copy_commands = 0;
  const uint64_t allocations_before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (!rig.shared->UploadRanges(ranges)) {
      state.SkipWithError("upload failed");
      break;
    }
    copy_commands = rig.services->CopyCommands();
    rig.shared->EndSubmission();
    rig.services->EndSubmission(false);
    rig.shared->CompletedSubmissionUpdated();
  }
  const uint64_t allocations =
      heap_allocations.load(std::memory_order_relaxed) - allocations_before;
  state.SetBytesProcessed(int64_t(state.iterations()) * kUploadBytes);
  state.counters["copy_commands"] = double(copy_commands);
  state.counters["allocations_per_upload"] =
      state.iterations() ? double(allocations) / double(state.iterations()) : 0.0;
}

void BM_UploadRangesOneRun64MiB(benchmark::State& state) {
  RunUploads(state, {{kBase / kPage, kUploadBytes / kPage}});
}
BENCHMARK(BM_UploadRangesOneRun64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadRangesScattered4KiB(benchmark::State& state) {
  std::vector<SharedMemory::Range> ranges;
  for (uint32_t page = 0; page < kUploadBytes / kPage; ++page) {
    ranges.emplace_back(kBase / kPage + 2 * page, 1);
  }
  RunUploads(state, ranges);
}
BENCHMARK(BM_UploadRangesScattered4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qov::graphics::vulkan
