#pragma once

// What the seed runners share: reading and writing seed files, and running a fuzz target's entry
// function over every seed of a folder without libFuzzer.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qov::fuzz {

inline std::vector<uint8_t> ReadSeedFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteSeedFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The dwords in the guest's big-endian byte order, as packets lie in guest memory and in traces.
inline std::vector<uint8_t> BigEndian(std::vector<uint32_t> dwords) {
  std::vector<uint8_t> bytes(dwords.size() * 4);
  for (uint32_t& d : dwords)
    d = __builtin_bswap32(d);
  std::memcpy(bytes.data(), dwords.data(), bytes.size());
  return bytes;
}

// Runs every seed of `folder`; prints their number. 1 when the folder holds none.
inline int RunSeedFolder(const std::filesystem::path& folder) {
  int seeds = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    const std::vector<uint8_t> bytes = ReadSeedFile(item.path());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++seeds;
  }
  std::printf("%d seeds\n", seeds);
  return seeds ? 0 : 1;
}

// The seed runners' command line: "CORPUS" runs every seed of the folder, "--write-seeds CORPUS"
// writes the seeds with `write_seeds`.
inline int SeedRunnerMain(int argc, char** argv, const char* program,
                          int (*write_seeds)(const std::filesystem::path&)) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
    return write_seeds(argv[2]);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS | --write-seeds CORPUS\n", program);
    return 2;
  }
  return RunSeedFolder(argv[1]);
}

}  // namespace qov::fuzz
