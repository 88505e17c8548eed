#pragma once

// What the two fuzz targets of the pipeline storage files share (the storage's own and the whole
// cache's), and their seed runners: the input's layout, the title the files are named for, and
// the folder of one process that the files are written to.
//
// The input: one byte of flags (bit 0 the interlock path; bit 1 is the target's own), a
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
#include <span>
#include <vector>

namespace qov::fuzz {

constexpr uint32_t kStorageFuzzTitle = 0x6E1F0C37;

struct StorageFuzzInput {
  uint8_t flags = 0;
  bool interlock = false;
  std::span<const uint8_t> pipelines;
  std::span<const uint8_t> shaders;
};

// False for an input too short to hold the flags and the length.
inline bool SplitStorageFuzzInput(const uint8_t* data, size_t size, StorageFuzzInput& input) {
  if (size < 5) {
    return false;
  }
  input.flags = data[0];
  input.interlock = data[0] & 1;
  uint32_t pipeline_size;
  std::memcpy(&pipeline_size, data + 1, 4);
  data += 5;
  size -= 5;
  pipeline_size = uint32_t(std::min<size_t>(pipeline_size, size));
  input.pipelines = {data, pipeline_size};
  input.shaders = {data + pipeline_size, size - pipeline_size};
  return true;
}

// The input that makes the two files `pipelines` and `shaders`.
inline std::vector<uint8_t> MakeStorageFuzzInput(uint8_t flags, std::span<const uint8_t> pipelines,
                                                 std::span<const uint8_t> shaders) {
  std::vector<uint8_t> bytes(5);
  bytes[0] = flags;
  const uint32_t size = uint32_t(pipelines.size());
  std::memcpy(&bytes[1], &size, 4);
  bytes.insert(bytes.end(), pipelines.begin(), pipelines.end());
  bytes.insert(bytes.end(), shaders.begin(), shaders.end());
  return bytes;
}

// One folder per process (made from the mkdtemp `pattern` on the first call), removed at exit.
inline const std::filesystem::path& StorageFuzzRoot(const char* pattern) {
  static const std::filesystem::path root = [pattern] {
    std::vector<char> name(pattern, pattern + std::strlen(pattern) + 1);
    if (!mkdtemp(name.data())) {
      std::abort();
    }
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(StorageFuzzRoot(nullptr), error);
    });
    return std::filesystem::path(name.data());
  }();
  return root;
}

inline void WriteStorageFuzzFile(const std::filesystem::path& path,
                                 std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) {
    std::abort();
  }
}

}  // namespace qov::fuzz
