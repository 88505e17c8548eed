// Runs the storage files' fuzz target over every seed of its corpus, without libFuzzer, so the
// normal and sanitizer test runs check the seeds. With --write-seeds it writes them from files
// the storage itself wrote: the synthetic corpus's shaders and a few descriptions on both render
// target paths, and damaged forms (a torn tail in each file, a bad check value in the middle, a
// dword count of 0x7FFFFFFF, foreign headers, empty files).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include <xxhash.h>

#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "seed_files.h"
#include "storage_fuzz_input.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::graphics;
using namespace qov::graphics::vulkan;
using qov::fuzz::MakeStorageFuzzInput;

constexpr uint32_t kTitle = qov::fuzz::kStorageFuzzTitle;

// What a run of the storage writes: every corpus shader and `descriptions` descriptions.
void WriteStored(const fs::path& root, bool interlock, uint32_t descriptions,
                 std::vector<uint8_t>& pipelines, std::vector<uint8_t>& shaders) {
  std::vector<std::unique_ptr<Shader>> owned;
  PipelineStorage::Hooks hooks;
  hooks.is_supported = [](const StoredPipelineDescription&) { return true; };
  {
    PipelineStorage storage;
    PipelineStorage::LoadResult result;
    if (!storage.Open(root, kTitle, interlock, hooks, result)) {
      return;
    }
    storage.StartWriting();
    for (const auto& program : test::UcodeCorpus()) {
      std::vector<uint32_t> guest(program.words);
      for (uint32_t& word : guest) {
        word = __builtin_bswap32(word);
      }
      const uint64_t hash = XXH3_64bits(guest.data(), guest.size() * 4);
      owned.push_back(
          std::make_unique<Shader>(program.type, hash, guest.data(), guest.size(), true));
      storage.QueueShader(*owned.back());
    }
    for (uint32_t i = 0; i < descriptions; ++i) {
      StoredPipelineDescription description;
      for (size_t b = 0; b < description.size(); ++b) {
        description[b] = uint8_t(i * 13 + b);
      }
      storage.QueueDescription(description);
    }
    storage.Close();
  }
  const fs::path folder = ShaderStorageFolder(root);
  pipelines = qov::fuzz::ReadSeedFile(folder / PipelineStorageFileName(kTitle, interlock));
  shaders = qov::fuzz::ReadSeedFile(folder / ShaderStorageFileName(kTitle));
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const fs::path root = corpus / "storage.tmp";
  std::vector<uint8_t> pipelines;
  std::vector<uint8_t> shaders;
  std::vector<uint8_t> fsi_pipelines;
  std::vector<uint8_t> fsi_shaders;
  WriteStored(root, false, 6, pipelines, shaders);
  WriteStored(root / "fsi", true, 2, fsi_pipelines, fsi_shaders);
  fs::remove_all(root);
  if (pipelines.empty() || shaders.empty() || fsi_pipelines.empty()) {
    return 1;
  }
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    qov::fuzz::WriteSeedFile(corpus / name, bytes);
  };
  write("stored", MakeStorageFuzzInput(0, pipelines, shaders));
  write("stored_filtered", MakeStorageFuzzInput(2, pipelines, shaders));
  write("stored_interlock", MakeStorageFuzzInput(1, fsi_pipelines, fsi_shaders));
  write("other_path", MakeStorageFuzzInput(1, pipelines, shaders));
  write("empty", MakeStorageFuzzInput(0, {}, {}));
  {
    std::vector<uint8_t> torn = pipelines;
    torn.resize(torn.size() - 5);
    std::vector<uint8_t> torn_shaders = shaders;
    torn_shaders.resize(torn_shaders.size() - 3);
    write("torn_tails", MakeStorageFuzzInput(0, torn, torn_shaders));
  }
  {
    std::vector<uint8_t> bad = pipelines;
    bad[12 + 68 * 2 + 30] ^= 0x10;
    std::vector<uint8_t> bad_shaders = shaders;
    bad_shaders[bad_shaders.size() / 2] ^= 0x01;
    write("bad_check_values", MakeStorageFuzzInput(0, bad, bad_shaders));
  }
  {
    std::vector<uint8_t> huge = shaders;
    const uint8_t record[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    huge.insert(huge.end(), std::begin(record), std::end(record));
    huge.resize(huge.size() + 40, 0xAB);
    write("huge_dword_count", MakeStorageFuzzInput(0, pipelines, huge));
  }
  {
    std::vector<uint8_t> foreign = pipelines;
    foreign[9] ^= 1;  // version
    std::vector<uint8_t> foreign_shaders = shaders;
    foreign_shaders[0] = 'X';  // magic
    write("foreign_headers", MakeStorageFuzzInput(0, foreign, foreign_shaders));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "pipeline_storage_fuzzer_seeds", WriteSeeds);
}
