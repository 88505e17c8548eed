// The pipeline cache's side of the storage files: at start-up the stored shaders come back into
// the shader map, the modifications that the stored descriptions need are translated, and the
// descriptions' pipelines are created on the load threads before the first draw; afterwards
// every new shader and description is appended by the storage's writer.

#include <bit>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/memory.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"

namespace qov::graphics::vulkan {

static_assert(sizeof(VulkanPipelineCache::PipelineDescription) == kStoredPipelineDescriptionSize);

void VulkanPipelineCache::InitializeShaderStorage(const std::filesystem::path& cache_root,
                                                  uint32_t title_id, bool blocking) {
  const auto start = std::chrono::steady_clock::now();
  ShutdownShaderStorage();
  {
    std::lock_guard lock(creation_mutex_);
    creation_loading_ = false;
  }

  PipelineStorage::Hooks hooks;
  hooks.is_supported = [this](const StoredPipelineDescription& stored) {
    return IsPipelineDescriptionSupported(std::bit_cast<PipelineDescription>(stored));
  };
  hooks.load_shader = [this](Shader::Type type, const uint32_t* guest_dwords, uint32_t count,
                             uint64_t hash) -> Shader* {
    return LoadShaderWithHash(type, guest_dwords, count, hash);
  };
  const bool interlock_path =
      render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  PipelineStorage::LoadResult loaded;
  if (!storage_.Open(cache_root, title_id, interlock_path, hooks, loaded)) {
    return;
  }

  // The modifications the kept descriptions need, each once, by shader and modification.
  std::set<std::pair<uint64_t, uint64_t>> translations;
  for (const StoredPipelineDescription& stored : loaded.kept) {
    const auto description = std::bit_cast<PipelineDescription>(stored);
    translations.emplace(description.vertex_shader_hash, description.vertex_shader_modification);
    if (description.pixel_shader_hash) {
      translations.emplace(description.pixel_shader_hash, description.pixel_shader_modification);
    }
  }
  for (const auto& [hash, modification] : translations) {
    auto it = shaders_.find(hash);
    if (it == shaders_.end()) {
      continue;
    }
    VulkanShader& shader = *it->second;
    if (!shader.is_ucode_analyzed()) {
      shader.AnalyzeUcode(ucode_disasm_buffer_);
    }
    bool created = false;
    auto* translation = static_cast<VulkanShader::VulkanTranslation*>(
        shader.GetOrCreateTranslation(modification, &created));
    if (!translation->is_translated() &&
        !TranslateAnalyzedShader(*shader_translator_, *translation) && created) {
      // A stored shader that no longer translates: the descriptions needing it fail to resolve.
      shader.DestroyTranslation(modification);
    }
  }

  std::vector<PipelineCreationArguments> creation_list;
  for (const StoredPipelineDescription& stored : loaded.kept) {
    const auto description = std::bit_cast<PipelineDescription>(stored);
    const uint64_t hash = PipelineDescriptionHasher()(description);
    auto [entry, inserted] = InsertPipeline(description, hash);
    if (!inserted) {
      continue;
    }
    PipelineCreationArguments arguments;
    if (TryGetPipelineCreationArgumentsForDescription(description, entry, arguments, false)) {
      creation_list.push_back(arguments);
    } else {
      ErasePipeline(entry, hash);
    }
  }

  uint32_t created = 0;
  if (!creation_list.empty()) {
    {
      std::lock_guard lock(creation_mutex_);
      creation_loading_ = true;
    }
    // Asynchronous creation off still loads on one thread.
    const uint32_t thread_count = std::max<uint32_t>(
        1, GetPipelineCreationThreadCount(cvars::vulkan_pipeline_creation_threads,
                                          qov::thread::LogicalProcessorCount()));
    created = RunPipelineLoadThreads(creation_list.size(), thread_count, [&](size_t index) {
      return EnsurePipelineCreated(creation_list[index]);
    });
    {
      std::lock_guard lock(creation_mutex_);
      creation_loading_ = false;
    }
  }

  storage_.StartWriting();
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  storage_.LogLoad(created, loaded.shaders_loaded, elapsed_ms);
}

void VulkanPipelineCache::ShutdownShaderStorage() {
  storage_.Close();
}

}  // namespace qov::graphics::vulkan
