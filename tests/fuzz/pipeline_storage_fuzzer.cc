// Fuzz target for the pipeline cache's storage files, which the program reads back at every start
// and which a torn write, a full disk or anyone with access to the user's folder can damage: the
// pipeline description file and the shader file are opened, checked, loaded and cut, and the
// microcode of every verified shader record is analysed as the cache analyses it. No input may
// make the reader allocate what the file does not hold, crash or hang; what is left must be two
// files with good headers that the next start takes whole, handing back the same descriptions
// and shaders.
//
// The input: one byte of flags (bit 0 the interlock path, bit 1 descriptions whose first byte is
// odd count as unsupported), a little-endian u32 length of the pipeline file's bytes (clamped to
// what follows), those bytes, then the shader file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "core/string_buffer.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"

namespace {

using namespace qov::graphics;
using namespace qov::graphics::vulkan;

constexpr uint32_t kTitle = 0x6E1F0C37;

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// One folder per process, removed at exit.
const std::filesystem::path& Root() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/qov-pstore-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr);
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
  Check(bool(out));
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
  if (size < 5) {
    return 0;
  }
  const bool interlock = data[0] & 1;
  const bool filter = data[0] & 2;
  uint32_t pipeline_size;
  std::memcpy(&pipeline_size, data + 1, 4);
  data += 5;
  size -= 5;
  pipeline_size = uint32_t(std::min<size_t>(pipeline_size, size));

  const std::filesystem::path folder = ShaderStorageFolder(Root());
  std::filesystem::create_directories(folder);
  WriteFile(folder / PipelineStorageFileName(kTitle, interlock), data, pipeline_size);
  WriteFile(folder / ShaderStorageFileName(kTitle), data + pipeline_size, size - pipeline_size);

  const Run first = OpenAndClose(interlock, filter);
  Check(first.pipeline_length >= kPipelineStorageHeaderSize);
  Check((first.pipeline_length - kPipelineStorageHeaderSize) % kPipelineStorageRecordSize == 0);
  Check(first.pipeline_length <= std::max<uintmax_t>(pipeline_size, kPipelineStorageHeaderSize));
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
