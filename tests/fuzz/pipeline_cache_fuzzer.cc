// Fuzz target for the storage files as a whole pipeline cache reads them at start: the shader
// records it keeps are analysed and translated, the stored descriptions go through the support
// filter and the creation checks, and what passes is created on the load threads, all on the fake
// device (creation stubbed by fake handles). No input may crash, hang, leak an object or destroy
// one twice, and the files left behind must load the same way at the next start.
//
// The input is the storage target's: one byte of flags (bit 0 the interlock path), a
// little-endian u32 length of the pipeline file's bytes (clamped to what follows), those bytes,
// then the shader file's bytes.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "pipeline_cache_fuzz_device.h"

namespace {

using namespace qov::graphics::vulkan;
using qov::fuzz::CacheCheck;

constexpr uint32_t kTitle = 0x6E1F0C37;

const std::filesystem::path& Root() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/qov-pcache-fuzz-XXXXXX";
    CacheCheck(mkdtemp(pattern) != nullptr);
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(Root(), error);
    });
    return std::filesystem::path(pattern);
  }();
  return root;
}

void WriteFile(const std::filesystem::path& path, const uint8_t* bytes, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes), std::streamsize(size));
  CacheCheck(bool(out));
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
  if (size < 5) {
    return 0;
  }
  qov::fuzz::FuzzCacheDevice& device = qov::fuzz::CacheDevice();
  const bool interlock = data[0] & 1;
  uint32_t pipeline_size;
  std::memcpy(&pipeline_size, data + 1, 4);
  data += 5;
  size -= 5;
  pipeline_size = uint32_t(std::min<size_t>(pipeline_size, size));

  const std::filesystem::path folder = ShaderStorageFolder(Root());
  std::filesystem::create_directories(folder);
  WriteFile(folder / PipelineStorageFileName(kTitle, interlock), data, pipeline_size);
  WriteFile(folder / ShaderStorageFileName(kTitle), data + pipeline_size, size - pipeline_size);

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
