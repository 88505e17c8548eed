// Runs the game-folder fuzz target's entry function over every seed of its corpus, without
// libFuzzer, so the normal and sanitizer test runs check the seeds. With --write-seeds it writes
// the seeds: folders made by the image writer (the supported set, a wrong title, a foreign patch,
// an image without its patch), in the target's input form.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "seed_files.h"
#include "system/executable_image.h"
#include "tools/xex_writer/xex_writer.h"

namespace {

namespace fs = std::filesystem;
using qov::tools::XexPatchOptions;
using qov::tools::XexWriteOptions;

std::vector<uint8_t> Seed(const std::vector<uint8_t>& image, const std::vector<uint8_t>& patch) {
  std::vector<uint8_t> seed(4);
  const uint32_t size = static_cast<uint32_t>(image.size());
  std::memcpy(seed.data(), &size, 4);
  seed.insert(seed.end(), image.begin(), image.end());
  seed.insert(seed.end(), patch.begin(), patch.end());
  return seed;
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const std::vector<uint8_t> code(0x400, 0x60);
  struct Folder {
    const char* name;
    uint32_t title_id;
    uint32_t target_version;
    bool patch;
  };
  const Folder folders[] = {
      {"supported_set", 0x6E1F0C37, 0x00000102, true},
      {"wrong_title", 0x4D5307E6, 0x00000102, true},
      {"foreign_patch", 0x6E1F0C37, 0x00000202, true},
      {"no_patch", 0x6E1F0C37, 0, false},
  };
  for (const Folder& folder : folders) {
    XexWriteOptions options;
    options.title_id = folder.title_id;
    options.version = 0x00000002;
    options.base_version = 0x00000002;
    const std::vector<uint8_t> image = qov::tools::WriteXex(code, options);
    std::vector<uint8_t> patch;
    if (folder.patch) {
      qov::system::ImageKeys keys;
      keys.xex2 = {options.console_key};
      qov::system::ExecutableImage base;
      std::string error;
      if (!qov::system::DecodeXex(image, keys, &base, &error)) {
        std::fprintf(stderr, "the written image does not decode: %s\n", error.c_str());
        return 1;
      }
      std::vector<uint8_t> updated = code;
      updated[0x10] = 0x4E;
      XexWriteOptions new_headers = options;
      new_headers.version = folder.target_version;
      XexPatchOptions patch_options;
      patch_options.target_version = folder.target_version;
      patch = qov::tools::WriteXexPatch(base, updated, new_headers, patch_options);
    }
    qov::fuzz::WriteSeedFile(corpus / folder.name, Seed(image, patch));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "game_folder_fuzzer_seeds", WriteSeeds);
}
