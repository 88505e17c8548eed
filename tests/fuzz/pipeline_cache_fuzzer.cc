// Fuzz target for the storage files as a whole pipeline cache reads them at start: the shader
// records it keeps are analysed and translated, the stored descriptions go through the support
// filter and the creation checks, and what passes is created on the load threads, all on the fake
// device (creation stubbed by fake handles). No input may crash, hang, leak an object or destroy
// one twice, and the files left behind must load the same way at the next start.
//
// The input is the storage target's (storage_fuzz_input.h). With flag bit 1 the check values are
// made to match before the files are written (and descriptions naming a resealed shader follow its
// new hash), so that mutated microcode and descriptions get past the check and into analysis,
// translation and creation.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include <xxhash.h>

#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "pipeline_cache_fuzz_device.h"
#include "storage_fuzz_input.h"

namespace {

using namespace qov::graphics::vulkan;
using qov::fuzz::CacheCheck;

constexpr uint32_t kTitle = qov::fuzz::kStorageFuzzTitle;

const std::filesystem::path& Root() {
  return qov::fuzz::StorageFuzzRoot("/tmp/qov-pcache-fuzz-XXXXXX");
}

uint64_t LoadU64(const uint8_t* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value;
}
void StoreU64(uint8_t* bytes, uint64_t value) {
  std::memcpy(bytes, &value, 8);
}

// Every whole shader record gets the check value of its microcode, and every pipeline record
// the check value of its description after its shader hashes follow the resealed shaders.
void Seal(std::vector<uint8_t>& pipelines, std::vector<uint8_t>& shaders) {
  std::unordered_map<uint64_t, uint64_t> rehashed;
  size_t position = kShaderStorageHeaderSize;
  while (position + kShaderStorageRecordHeaderSize <= shaders.size()) {
    uint32_t type_and_count;
    std::memcpy(&type_and_count, &shaders[position + 8], 4);
    const uint64_t bytes = uint64_t(type_and_count & 0x7FFFFFFF) * 4;
    if (bytes > shaders.size() - position - kShaderStorageRecordHeaderSize) {
      break;
    }
    uint8_t* record = &shaders[position];
    const uint64_t check = XXH3_64bits(record + kShaderStorageRecordHeaderSize, size_t(bytes));
    rehashed.emplace(LoadU64(record), check);
    StoreU64(record, check);
    position += kShaderStorageRecordHeaderSize + size_t(bytes);
  }
  for (size_t record = kPipelineStorageHeaderSize;
       record + kPipelineStorageRecordSize <= pipelines.size();
       record += kPipelineStorageRecordSize) {
    uint8_t* description = &pipelines[record + 8];
    for (size_t hash_offset : {size_t(0), size_t(16)}) {
      if (auto it = rehashed.find(LoadU64(description + hash_offset)); it != rehashed.end()) {
        StoreU64(description + hash_offset, it->second);
      }
    }
    StoreU64(&pipelines[record], XXH3_64bits(description, kStoredPipelineDescriptionSize));
  }
}

struct Lengths {
  uintmax_t pipelines = 0;
  uintmax_t shaders = 0;
  size_t created = 0;
  bool operator==(const Lengths&) const = default;
};

Lengths LoadAndClose(qov::fuzz::FuzzCacheDevice& device, bool interlock) {
  Lengths lengths;
  device.Start(interlock);
  const size_t made = device.pipelines_made();
  device.cache().InitializeShaderStorage(Root(), kTitle, true);
  device.cache().ShutdownShaderStorage();
  lengths.created = device.pipelines_made() - made;
  device.Stop();
  const std::filesystem::path folder = ShaderStorageFolder(Root());
  lengths.pipelines =
      std::filesystem::file_size(folder / PipelineStorageFileName(kTitle, interlock));
  lengths.shaders = std::filesystem::file_size(folder / ShaderStorageFileName(kTitle));
  return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qov::fuzz::StorageFuzzInput input;
  if (!qov::fuzz::SplitStorageFuzzInput(data, size, input)) {
    return 0;
  }
  qov::fuzz::FuzzCacheDevice& device = qov::fuzz::CacheDevice();
  const bool interlock = input.interlock;
  std::vector<uint8_t> pipelines(input.pipelines.begin(), input.pipelines.end());
  std::vector<uint8_t> shaders(input.shaders.begin(), input.shaders.end());
  if (input.flags & 2) {
    Seal(pipelines, shaders);
  }
  const std::filesystem::path folder = ShaderStorageFolder(Root());
  std::filesystem::create_directories(folder);
  qov::fuzz::WriteStorageFuzzFile(folder / PipelineStorageFileName(kTitle, interlock), pipelines);
  qov::fuzz::WriteStorageFuzzFile(folder / ShaderStorageFileName(kTitle), shaders);

  const Lengths first = LoadAndClose(device, interlock);
  CacheCheck(first.pipelines >= kPipelineStorageHeaderSize);
  CacheCheck((first.pipelines - kPipelineStorageHeaderSize) % kPipelineStorageRecordSize == 0);
  CacheCheck(first.created <=
             (first.pipelines - kPipelineStorageHeaderSize) / kPipelineStorageRecordSize);
  CacheCheck(first.shaders >= kShaderStorageHeaderSize);
  // The next start takes the files as they were left, and creates the same pipelines.
  CacheCheck(LoadAndClose(device, interlock) == first);
  return 0;
}
