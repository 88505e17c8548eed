// The storage writer's appending, beside the plain operation it stands in for, in the same run:
// 10,000 pipeline records queued on the calling thread and written by the writer thread, through
// to the flushed and closed file, against fwrite of the same 68-byte records into a stream opened
// the same way, flushed and closed (goal: within 1.5x). Compare the figures of one run as ratios
// (items are records).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/filesystem.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"

namespace {

using namespace qov::graphics::vulkan;

constexpr int kRecords = 10000;
constexpr uint32_t kTitle = 0x6E1F0C37;

class BenchFolder {
 public:
  BenchFolder() {
    char pattern[] = "/tmp/qov-pstore-bench-XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~BenchFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }
  // Leaves an empty storage folder behind.
  void Clear() const {
    std::error_code error;
    std::filesystem::remove_all(path_ / "shaders", error);
  }

 private:
  std::filesystem::path path_;
};

std::vector<StoredPipelineDescription> Descriptions() {
  std::vector<StoredPipelineDescription> descriptions(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    for (size_t b = 0; b < kStoredPipelineDescriptionSize; ++b) {
      descriptions[i][b] = uint8_t(i * 7 + b);
    }
  }
  return descriptions;
}

void BM_StorageWriterAppend(benchmark::State& state) {
  const BenchFolder folder;
  const std::vector<StoredPipelineDescription> descriptions = Descriptions();
  PipelineStorage::Hooks hooks;
  for (auto _ : state) {
    state.PauseTiming();
    folder.Clear();
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    if (!storage.Open(folder.path(), kTitle, false, hooks, result)) {
      state.SkipWithError("the storage did not open");
      break;
    }
    storage.StartWriting();
    state.ResumeTiming();
    for (const StoredPipelineDescription& description : descriptions) {
      storage.QueueDescription(description);
    }
    storage.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StorageWriterAppend)->Unit(benchmark::kMicrosecond);

void BM_FwriteRecords(benchmark::State& state) {
  const BenchFolder folder;
  const std::vector<StoredPipelineDescription> descriptions = Descriptions();
  const std::filesystem::path path = folder.path() / "records";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    FILE* file = qov::filesystem::OpenFile(path, "a+b");
    state.ResumeTiming();
    for (const StoredPipelineDescription& description : descriptions) {
      uint8_t record[kPipelineStorageRecordSize];
      const uint64_t check = XXH3_64bits(description.data(), description.size());
      std::memcpy(record, &check, sizeof(check));
      std::memcpy(record + 8, description.data(), description.size());
      std::fwrite(record, 1, sizeof(record), file);
    }
    std::fflush(file);
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FwriteRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
