// Fuzz target for the pipeline cache's storage files, which the program reads back at every start
// and which a torn write, a full disk or anyone with access to the user's folder can damage: the
// pipeline description file and the shader file are opened, checked, loaded and cut, and the
// microcode of every verified shader record is analysed as the cache analyses it. No input may
// make the reader allocate what the file does not hold, crash or hang; what is left must be two
// files with good headers that the next start takes whole, handing back the same descriptions
// and shaders.
//
// The input is that of storage_fuzz_input.h; flag bit 1 makes descriptions whose first byte is odd
// count as unsupported.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "core/string_buffer.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "storage_fuzz_input.h"

namespace {

using namespace qov::graphics;
using namespace qov::graphics::vulkan;

constexpr uint32_t kTitle = qov::fuzz::kStorageFuzzTitle;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// One folder per process, removed at exit.
const std::filesystem::path& Root() {
  return qov::fuzz::StorageFuzzRoot("/tmp/qov-pstore-fuzz-XXXXXX");
}

// The cache's shader map as the storage sees it: a record's shader made once per hash and
// analysed.
class ShaderMap {
 public:
  Shader* Load(Shader::Type type, const uint32_t* guest_dwords, uint32_t count, uint64_t hash) {
    auto& shader = shaders_[hash];
    if (!shader) {
      shader = std::make_unique<Shader>(type, hash, guest_dwords, count, true);
      shader->AnalyzeUcode(buffer_);
      Check(shader->is_ucode_analyzed());
    }
    return shader.get();
  }
  size_t size() const { return shaders_.size(); }

 private:
  std::unordered_map<uint64_t, std::unique_ptr<Shader>> shaders_;
  qov::StringBuffer buffer_;
};

struct Run {
  PipelineStorage::LoadResult result;
  uintmax_t pipeline_length = 0;
  uintmax_t shader_length = 0;
  size_t shaders = 0;
};

Run OpenAndClose(bool interlock, bool filter) {
  Run run;
  ShaderMap map;
  PipelineStorage::Hooks hooks;
  hooks.is_supported = [filter](const StoredPipelineDescription& description) {
    return !filter || !(description[0] & 1);
  };
  hooks.load_shader = [&map](Shader::Type type, const uint32_t* dwords, uint32_t count,
                             uint64_t hash) { return map.Load(type, dwords, count, hash); };
  {
    PipelineStorage storage;
    Check(storage.Open(Root(), kTitle, interlock, hooks, run.result));
    storage.StartWriting();
    storage.Close();
  }
  const std::filesystem::path folder = ShaderStorageFolder(Root());
  run.pipeline_length =
      std::filesystem::file_size(folder / PipelineStorageFileName(kTitle, interlock));
  run.shader_length = std::filesystem::file_size(folder / ShaderStorageFileName(kTitle));
  run.shaders = map.size();
  Check(run.result.shaders_loaded == run.shaders);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qov::fuzz::StorageFuzzInput input;
  if (!qov::fuzz::SplitStorageFuzzInput(data, size, input)) {
    return 0;
  }
  const bool interlock = input.interlock;
  const bool filter = input.flags & 2;

  const std::filesystem::path folder = ShaderStorageFolder(Root());
  std::filesystem::create_directories(folder);
  qov::fuzz::WriteStorageFuzzFile(folder / PipelineStorageFileName(kTitle, interlock),
                                  input.pipelines);
  qov::fuzz::WriteStorageFuzzFile(folder / ShaderStorageFileName(kTitle), input.shaders);

  const Run first = OpenAndClose(interlock, filter);
  Check(first.pipeline_length >= kPipelineStorageHeaderSize);
  Check((first.pipeline_length - kPipelineStorageHeaderSize) % kPipelineStorageRecordSize == 0);
  Check(first.pipeline_length <=
        std::max<uintmax_t>(input.pipelines.size(), kPipelineStorageHeaderSize));
  Check(first.shader_length >= kShaderStorageHeaderSize);
  Check(first.result.kept.size() + first.result.unsupported ==
        (first.pipeline_length - kPipelineStorageHeaderSize) / kPipelineStorageRecordSize);

  const Run second = OpenAndClose(interlock, filter);
  Check(second.result.corrupted == 0);
  Check(second.result.kept == first.result.kept);
  Check(second.result.unsupported == first.result.unsupported);
  Check(second.pipeline_length == first.pipeline_length);
  Check(second.shader_length == first.shader_length);
  Check(second.shaders == first.shaders);
  return 0;
}
