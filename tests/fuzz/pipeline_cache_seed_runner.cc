// Runs the pipeline cache's storage fuzz target over every seed of its corpus, without libFuzzer,
// so the normal and sanitizer test runs check the seeds. With --write-seeds it writes them from
// files a cache on the fake device wrote on both render target paths: the synthetic corpus's
// shaders and the pipelines of its vertex shaders drawn with a pixel shader and without, and
// damaged forms (torn tails, a bad check value in the middle, the same damage with matching check
// values, descriptions naming shaders the shader file lacks).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/string_buffer.h"
#include "graphics/pipeline/shader/support/ucode_corpus.h"
#include "graphics/vulkan/vulkan_pipeline_storage.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "pipeline_cache_fuzz_device.h"
#include "seed_files.h"
#include "storage_fuzz_input.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::graphics;
using namespace qov::graphics::vulkan;
using qov::fuzz::MakeStorageFuzzInput;

constexpr uint32_t kTitle = qov::fuzz::kStorageFuzzTitle;

// Draws of every corpus vertex shader, with the first corpus pixel shader and without one, into
// a fresh cache's storage under `root`.
void WriteStored(const fs::path& root, bool interlock, std::vector<uint8_t>& pipelines,
                 std::vector<uint8_t>& shaders) {
  qov::fuzz::FuzzCacheDevice& device = qov::fuzz::CacheDevice();
  device.Start(interlock);
  VulkanPipelineCache& cache = device.cache();
  cache.InitializeShaderStorage(root, kTitle, true);
  qov::StringBuffer disassembly;
  std::vector<VulkanShader*> vertex, pixel;
  for (const auto& program : test::UcodeCorpus()) {
    std::vector<uint32_t> guest(program.words);
    for (uint32_t& word : guest) {
      word = __builtin_bswap32(word);
    }
    VulkanShader* shader = cache.LoadShader(program.type, guest.data(), uint32_t(guest.size()));
    shader->AnalyzeUcode(disassembly);
    (program.type == Shader::Type::kVertex ? vertex : pixel).push_back(shader);
  }
  PrimitiveProcessingResult primitives;
  primitives.guest_primitive_type = 4;
  primitives.host_primitive_type = 4;  // triangle list
  for (VulkanShader* vs : vertex) {
    for (VulkanShader* ps : {pixel.empty() ? nullptr : pixel.front(), (VulkanShader*)nullptr}) {
      auto* vt = static_cast<VulkanShader::VulkanTranslation*>(vs->GetOrCreateTranslation(
          cache.BuildVertexShaderModification(*vs, HostVertexShaderType::Vertex, 0, false)));
      auto* pt = ps ? static_cast<VulkanShader::VulkanTranslation*>(ps->GetOrCreateTranslation(
                          cache.BuildPixelShaderModification(*ps, 0, -1, 0)))
                    : nullptr;
      VkPipeline pipeline;
      const VulkanPipelineCache::PipelineLayoutProvider* layout;
      cache.ConfigurePipeline(vt, pt, primitives, 0, 0xF,
                              RenderPassKey::ColorBit(0) | RenderPassKey::kDepthBit, pipeline,
                              layout);
    }
  }
  cache.ShutdownShaderStorage();
  device.Stop();
  const fs::path folder = ShaderStorageFolder(root);
  pipelines = qov::fuzz::ReadSeedFile(folder / PipelineStorageFileName(kTitle, interlock));
  shaders = qov::fuzz::ReadSeedFile(folder / ShaderStorageFileName(kTitle));
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const fs::path root = corpus / "storage.tmp";
  std::vector<uint8_t> pipelines, shaders, fsi_pipelines, fsi_shaders;
  WriteStored(root / "host", false, pipelines, shaders);
  WriteStored(root / "fsi", true, fsi_pipelines, fsi_shaders);
  fs::remove_all(root);
  const size_t records =
      (pipelines.size() - kPipelineStorageHeaderSize) / kPipelineStorageRecordSize;
  std::printf("%zu host and %zu interlock descriptions, %zu shader file bytes\n", records,
              (fsi_pipelines.size() - kPipelineStorageHeaderSize) / kPipelineStorageRecordSize,
              shaders.size());
  if (records < 2 || shaders.size() <= kShaderStorageHeaderSize) {
    return 1;
  }
  auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
    qov::fuzz::WriteSeedFile(corpus / name, bytes);
  };
  write("stored", MakeStorageFuzzInput(0, pipelines, shaders));
  write("stored_sealed", MakeStorageFuzzInput(2, pipelines, shaders));
  write("stored_interlock", MakeStorageFuzzInput(1, fsi_pipelines, fsi_shaders));
  write("other_path", MakeStorageFuzzInput(1, pipelines, shaders));
  {
    const std::vector<uint8_t> header(shaders.begin(), shaders.begin() + kShaderStorageHeaderSize);
    write("no_shaders", MakeStorageFuzzInput(0, pipelines, header));
  }
  {
    std::vector<uint8_t> torn = pipelines;
    torn.resize(torn.size() - 5);
    std::vector<uint8_t> torn_shaders = shaders;
    torn_shaders.resize(torn_shaders.size() - 3);
    write("torn_tails", MakeStorageFuzzInput(0, torn, torn_shaders));
  }
  {
    std::vector<uint8_t> bad = pipelines;
    bad[kPipelineStorageHeaderSize + kPipelineStorageRecordSize + 30] ^= 0x10;
    std::vector<uint8_t> bad_shaders = shaders;
    bad_shaders[bad_shaders.size() / 2] ^= 0x01;
    write("bad_check_values", MakeStorageFuzzInput(0, bad, bad_shaders));
    // The same damage resealed: a flipped microcode bit and a changed description that pass
    // the check.
    write("resealed_damage", MakeStorageFuzzInput(2, bad, bad_shaders));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qov::fuzz::SeedRunnerMain(argc, argv, "pipeline_cache_fuzzer_seeds", WriteSeeds);
}
