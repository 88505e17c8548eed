// A 256-byte request inside an upload page, against an uncontended std::mutex lock and unlock
// (the goal: within twice that).

#include <benchmark/benchmark.h>

#include <mutex>

#include "bench_device.h"
#include "ui/vulkan/vulkan_upload_buffer_pool.h"

namespace qov::ui::vulkan::bench {
namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_UploadBufferPoolRequest256(benchmark::State& state) {
  const VulkanDevice* device = BenchDevice();
  if (!device) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  VulkanUploadBufferPool pool(*device, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  uint64_t submission = 1;
  uint32_t requests_in_submission = 0;
  for (auto _ : state) {
    VkBuffer buffer;
    VkDeviceSize offset;
    uint8_t* pointer = pool.Request(submission, 256, 256, buffer, offset);
    benchmark::DoNotOptimize(pointer);
    // Half a page per submission, every one completed at once: two pages take turns, and the
    // page changes are part of the average.
    if (++requests_in_submission == 4096) {
      requests_in_submission = 0;
      pool.Reclaim(submission++);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploadBufferPoolRequest256);

}  // namespace
}  // namespace qov::ui::vulkan::bench
