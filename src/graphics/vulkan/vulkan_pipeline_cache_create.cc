/*
 * Turns draw state into Vulkan graphics pipelines and caches them by description.
 * ConfigurePipeline tries the last used entry, then a hash index over the map, and then creates a
 * new entry, either complete or with a placeholder whose final build is queued for the worker
 * threads. One step resolves shaders, layout and render pass into creation arguments; a second
 * unpacks the description into Vulkan structures and swaps the new handle into the entry
 * atomically. Replaced placeholders wait in a retire list until their submission completes.
 * Initialize must succeed before use, and Shutdown stops the workers before it destroys what they
 * read.
 */
#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/logging.h"
#include "core/threading.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/xenos.h"
#include "ui/vulkan/vulkan_util.h"

QOV_DECLARE_BOOL(async_shader_compilation);
QOV_DECLARE_BOOL(vulkan_dynamic_rendering);

namespace qov::graphics::vulkan {

namespace {

using VertexModification = VertexShaderModification;
using StateA = VulkanPipelineCache::StateA;
using StateB = VulkanPipelineCache::StateB;

// SPIR-V is a stream of 32-bit words, so a byte count such as 10 cannot be a module and is
// rejected, as is empty translator output. Callers see both cases, like a failed module creation,
// as a null handle.
VkShaderModule CreateModuleFromBytes(const ui::vulkan::VulkanDevice& device,
                                     const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() % sizeof(uint32_t)) {
    return VK_NULL_HANDLE;
  }
  return ui::vulkan::util::CreateShaderModule(
      device, reinterpret_cast<const uint32_t*>(bytes.data()), bytes.size());
}

// The argument lookup and the pipeline build both ask this and must get the same answer: the first
// fetches a render pass only when it is false, and the second then relies on that render pass.
bool UsesDynamicRendering(const ui::vulkan::VulkanDevice& device) {
  return cvars::vulkan_dynamic_rendering && device.properties().dynamicRendering;
}

}  // namespace

bool VulkanPipelineCache::Initialize() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const bool fsi = render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  // The resolution scale is raised to at least 1 on both axes, so a scale of 0 reaches the
  // translator as 1.
  shader_translator_ = std::make_unique<SpirvShaderTranslator>(
      SpirvShaderTranslator::Features(device), render_target_cache_.native_2x_attachments(),
      render_target_cache_.native_2x_without_attachments(), fsi,
      std::max(render_target_cache_.draw_resolution_scale_x(), uint32_t(1)),
      std::max(render_target_cache_.draw_resolution_scale_y(), uint32_t(1)));

  // The interlock path needs one depth-only shader. The other path needs two, which
  // EnsurePipelineCreated indexes with float24_round(): element 0 truncates and element 1 rounds.
  // A missing module fails initialization, unlike a missing placeholder shader.
  if (fsi) {
    depth_only_fragment_shader_fsi_ =
        CreateModuleFromBytes(device, shader_translator_->TranslateEmptyPixelShader(0, false));
    if (!depth_only_fragment_shader_fsi_) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanPipelineCache: Failed to create the depth/stencil-only fragment "
                    "shader for the fragment shader interlock render backend implementation");
      return false;
    }
  } else {
    const bool pixel_rate = cvars::vulkan_float24_depth_pixel_rate;
    depth_only_fragment_shaders_float24_[0] =
        CreateModuleFromBytes(device, shader_translator_->TranslateEmptyPixelShader(2, pixel_rate));
    if (!depth_only_fragment_shaders_float24_[0]) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanPipelineCache: Failed to create the float24 truncating depth-only "
                    "fragment shader");
      return false;
    }
    depth_only_fragment_shaders_float24_[1] =
        CreateModuleFromBytes(device, shader_translator_->TranslateEmptyPixelShader(3, pixel_rate));
    if (!depth_only_fragment_shaders_float24_[1]) {
      QOV_LOG_ERROR(kLogGpu,
                    "VulkanPipelineCache: Failed to create the float24 rounding depth-only "
                    "fragment shader");
      return false;
    }
  }

  // Workers start last because pipeline builds read the shader modules made above without taking a
  // lock.
  CreatePlaceholderFragmentShader();
  StartCreationThreads();
  return true;
}

// Finds or creates the pipeline for the current draw. pixel_shader and pipeline_record_out may be
// null. On success the pipeline handed out may still be a placeholder; the entry, returned through
// pipeline_record_out, is where the final one later appears.
bool VulkanPipelineCache::ConfigurePipeline(
    VulkanShader::VulkanTranslation* vertex_shader, VulkanShader::VulkanTranslation* pixel_shader,
    const PrimitiveProcessingResult& primitive_processing_result, uint32_t normalized_depth_control,
    uint32_t normalized_color_mask, uint32_t render_pass_key, VkPipeline& pipeline_out,
    const PipelineLayoutProvider*& pipeline_layout_out, const Pipeline** pipeline_record_out) {
  // Shaders translated before take no call.
  const bool translated =
      vertex_shader->is_translated() && vertex_shader->is_valid() &&
      (!pixel_shader || (pixel_shader->is_translated() && pixel_shader->is_valid()));
  if (!translated && !EnsureShadersTranslated(vertex_shader, pixel_shader)) {
    return false;
  }

  // Each shader goes to storage once per storage generation.
  storage_.QueueShader(vertex_shader->shader());
  if (pixel_shader) {
    storage_.QueueShader(pixel_shader->shader());
  }

  PipelineDescription description;
  if (!GetCurrentStateDescription(vertex_shader, pixel_shader, primitive_processing_result,
                                  normalized_depth_control, normalized_color_mask, render_pass_key,
                                  description)) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: GetCurrentStateDescription failed (guest_prim={}, "
                  "host_prim={}, host_vs_type={}, tess_mode={}, host_reset={}, "
                  "render_pass_key=0x{:08X})",
                  primitive_processing_result.guest_primitive_type,
                  primitive_processing_result.host_primitive_type,
                  uint32_t(primitive_processing_result.host_vertex_shader_type),
                  primitive_processing_result.tessellation_mode,
                  primitive_processing_result.host_primitive_reset, render_pass_key);
    return false;
  }

  // Remembers the entry, so a following draw with the same state needs neither a hash nor a probe.
  auto output = [&](PipelineMapEntry* entry) {
    last_pipeline_ = entry;
    GetPipelineAndLayout(&entry->second, pipeline_out, pipeline_layout_out);
    if (pipeline_record_out) {
      *pipeline_record_out = &entry->second;
    }
    return pipeline_out != VK_NULL_HANDLE && pipeline_layout_out != nullptr;
  };

  // The whole description is compared, not a hash, so a match is exact. An entry that still lacks
  // a pipeline or a layout falls through to the lookup below, which can build it.
  if (last_pipeline_ && last_pipeline_->first == description) {
    VkPipeline pipeline = last_pipeline_->second.pipeline.load(std::memory_order_acquire);
    const PipelineLayoutProvider* layout =
        last_pipeline_->second.pipeline_layout.load(std::memory_order_relaxed);
    if (pipeline && layout) {
      pipeline_out = pipeline;
      pipeline_layout_out = layout;
      if (pipeline_record_out) {
        *pipeline_record_out = &last_pipeline_->second;
      }
      return true;
    }
  }

  ++pipeline_map_lookup_count_;
  // The same hash value serves the lookup, the insertion and, after a failure, the removal; all
  // three must start probing from the same slot.
  const uint64_t hash = PipelineDescriptionHasher()(description);
  PipelineMapEntry* entry = FindPipeline(description, hash);
  if (entry) {
    // An entry can exist without a pipeline, for example after a queued build failed with no
    // placeholder to keep. It is then built here on the calling thread, with its real pixel
    // shader. A failure leaves the entry in the map, so a later draw tries again.
    if (!entry->second.pipeline.load(std::memory_order_acquire)) {
      PipelineCreationArguments arguments;
      if (!TryGetPipelineCreationArgumentsForDescription(description, entry, arguments, false) ||
          !EnsurePipelineCreated(arguments)) {
        return false;
      }
    }
    return output(entry);
  }
  if (!ConfigureNewPipeline(description, hash, pixel_shader, normalized_color_mask, entry)) {
    return false;
  }
  return output(entry);
}

// Adds an entry for a description that FindPipeline did not find. It ends with a final pipeline,
// with a placeholder and a queued request, or with the entry removed again and false returned.
// entry_out is written on success only.
bool VulkanPipelineCache::ConfigureNewPipeline(const PipelineDescription& description,
                                               uint64_t hash,
                                               VulkanShader::VulkanTranslation* pixel_shader,
                                               uint32_t normalized_color_mask,
                                               PipelineMapEntry*& entry_out) {
  // Without workers nothing would empty the queue, since EndSubmission drains it only when threads
  // exist. Without the placeholder module the entry would have nothing to bind while it waits.
  // Draws with no pixel shader are built at once.
  const bool async_possible = cvars::async_shader_compilation && pixel_shader &&
                              !creation_threads_.empty() && placeholder_fragment_shader_;
  PipelineMapEntry* entry = InsertPipeline(description, hash).first;
  PipelineCreationArguments arguments;
  // The entry is inserted before this call because the arguments carry a pointer to it, and a
  // queued request reaches the record through that pointer.
  if (!TryGetPipelineCreationArgumentsForDescription(description, entry, arguments, false)) {
    ErasePipeline(entry, hash);
    return false;
  }
  bool created = false;
  if (async_possible) {
    arguments.priority = GetPipelinePriority(&pixel_shader->shader(), normalized_color_mask);
    PipelineCreationArguments placeholder_arguments;
    if (TryGetPipelineCreationArgumentsForDescription(description, entry, placeholder_arguments,
                                                      true)) {
      entry->second.is_placeholder.store(true, std::memory_order_relaxed);
      if (EnsurePipelineCreated(placeholder_arguments, placeholder_fragment_shader_)) {
        {
          // The request is queued only after the placeholder is in the record. In the other order
          // a worker could store the final pipeline first and the placeholder would then overwrite
          // it.
          std::lock_guard lock(creation_mutex_);
          creation_queue_.push_back(arguments);
          std::push_heap(creation_queue_.begin(), creation_queue_.end(), CreationQueueLess());
        }
        creation_cv_.notify_one();
        created = true;
      } else {
        entry->second.is_placeholder.store(false, std::memory_order_relaxed);
      }
    }
  }
  // Reached when async creation is not possible and also when the placeholder could not be made,
  // so a placeholder failure costs a synchronous build, not the draw.
  if (!created) {
    if (!EnsurePipelineCreated(arguments)) {
      ErasePipeline(entry, hash);
      return false;
    }
    entry->second.is_placeholder.store(false, std::memory_order_relaxed);
  }

  // Descriptions whose creation failed have returned above and do not reach storage. The bit cast
  // requires both description types to have the same size and be trivially copyable.
  storage_.QueueDescription(std::bit_cast<StoredPipelineDescription>(description));
  entry_out = entry;
  return true;
}

// Linear probing over a table whose size is a power of two, so the mask replaces a modulo. With 64
// slots, hash 127 starts at slot 63 and the next probe wraps to slot 0. The loop has no bound of
// its own: it ends because InsertPipeline keeps at least half the slots empty.
VulkanPipelineCache::PipelineMapEntry* VulkanPipelineCache::FindPipeline(
    const PipelineDescription& description, uint64_t hash) const {
  if (pipeline_index_.empty()) {
    return nullptr;
  }
  const size_t mask = pipeline_index_.size() - 1;
  for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
    const PipelineIndexSlot& slot = pipeline_index_[i];
    if (!slot.entry) {
      return nullptr;
    }
    // Comparing the stored hash first skips most full comparisons; the description then settles
    // hashes that collide.
    if (slot.hash == hash && slot.entry->first == description) {
      return slot.entry;
    }
  }
}

// Returns the entry and whether it is new; a duplicate description yields the existing entry and
// leaves the index alone. The index stores raw pointers to map entries, so pipelines_ must be a
// container that keeps its elements in place as it grows.
std::pair<VulkanPipelineCache::PipelineMapEntry*, bool> VulkanPipelineCache::InsertPipeline(
    const PipelineDescription& description, uint64_t hash) {
  auto [it, inserted] = pipelines_.try_emplace(description);
  PipelineMapEntry* entry = &*it;
  if (!inserted) {
    return {entry, false};
  }
  auto place = [](std::vector<PipelineIndexSlot>& index, uint64_t slot_hash,
                  PipelineMapEntry* slot_entry) {
    const size_t mask = index.size() - 1;
    size_t i = size_t(slot_hash) & mask;
    while (index[i].entry) {
      i = (i + 1) & mask;
    }
    index[i] = {slot_hash, slot_entry};
  };
  // At most half full, so every probe ends at an empty slot soon.
  if (pipelines_.size() * 2 > pipeline_index_.size()) {
    // The map already counts the new entry here. The first one gives 2 > 0 and creates 64 slots;
    // the 33rd gives 66 > 64 and doubles them to 128. Starting at 64 and doubling keeps the size a
    // power of two, which the masks depend on.
    std::vector<PipelineIndexSlot> grown(std::max<size_t>(64, pipeline_index_.size() * 2));
    // Growing changes the mask, so entries are placed anew. The hash kept in each slot avoids
    // hashing the descriptions again.
    for (const PipelineIndexSlot& slot : pipeline_index_) {
      if (slot.entry) {
        place(grown, slot.hash, slot.entry);
      }
    }
    pipeline_index_ = std::move(grown);
  }
  place(pipeline_index_, hash, entry);
  return {entry, true};
}

// Removes an entry from the index and the map. It destroys no Vulkan pipeline:
// ConfigureNewPipeline calls it only after creation failed, when the record holds none.
void VulkanPipelineCache::ErasePipeline(PipelineMapEntry* entry, uint64_t hash) {
  // Otherwise the shortcut in ConfigurePipeline would read through a pointer to a freed entry.
  if (last_pipeline_ == entry) {
    last_pipeline_ = nullptr;
  }
  const size_t mask = pipeline_index_.size() - 1;
  size_t hole = size_t(hash) & mask;
  // The entry must be in the index and hash must be the one it was inserted with, as the loop
  // stops at nothing else.
  while (pipeline_index_[hole].entry != entry) {
    hole = (hole + 1) & mask;
  }
  // Backward shift: each later slot of the run whose home is not within (hole, slot] moves into
  // the hole, so no probe meets an empty slot before its entry.
  pipeline_index_[hole] = {};
  for (size_t i = (hole + 1) & mask; pipeline_index_[i].entry; i = (i + 1) & mask) {
    const size_t home = size_t(pipeline_index_[i].hash) & mask;
    // With the hole at 5, the entry in slot 6 stays if its home is 6 but moves if its home is 5.
    // The second form handles wrap-around: with 64 slots, hole 62 and slot 1, a home of 63 lies
    // between them and stays.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (!stays) {
      pipeline_index_[hole] = pipeline_index_[i];
      pipeline_index_[i] = {};
      hole = i;
    }
  }
  // The key is copied because entry->first is part of the element that erase destroys.
  const PipelineDescription key = entry->first;
  pipelines_.erase(key);
}

// Resolves a description to the objects the build needs. arguments_out is also an input, as its
// priority is carried over; it is overwritten only on success. Shaders must be translated
// beforehand, because this looks translations up and rejects those that are not ready.
bool VulkanPipelineCache::TryGetPipelineCreationArgumentsForDescription(
    const PipelineDescription& description, PipelineMapEntry* pipeline,
    PipelineCreationArguments& arguments_out, bool for_placeholder) {
  const uint32_t a = description.state_a;
  auto fail = [&](const char* reason) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: TryGetPipelineCreationArgumentsForDescription failed: {} "
                  "(vs={:016X}, ps={:016X}, topo={}, geom={}, tess_mode={}, for_placeholder={}, "
                  "render_pass_key=0x{:08X})",
                  reason, description.vertex_shader_hash, description.pixel_shader_hash,
                  (a >> StateA::kTopologyShift) & 7, (a >> StateA::kGeometryShift) & 3,
                  (a >> StateA::kTessellationModeShift) & 3, for_placeholder,
                  description.render_pass_key);
    return false;
  };
  if (!pipeline) {
    return fail("null_pipeline_storage");
  }
  if (!IsPipelineDescriptionSupported(description)) {
    return fail("pipeline_requirements_not_met");
  }
  PipelineCreationArguments arguments;
  arguments.priority = arguments_out.priority;
  arguments.pipeline = pipeline;

  // GetOrCreateTranslation can return a translation that has only just been created, so a non-null
  // result is not enough and the callers also check that it is translated and valid.
  auto find_translation = [&](uint64_t hash,
                              uint64_t modification) -> VulkanShader::VulkanTranslation* {
    auto it = shaders_.find(hash);
    if (it == shaders_.end()) {
      return nullptr;
    }
    return static_cast<VulkanShader::VulkanTranslation*>(
        it->second->GetOrCreateTranslation(modification));
  };
  if (shaders_.find(description.vertex_shader_hash) == shaders_.end()) {
    return fail("vertex_shader_not_found");
  }
  arguments.vertex_shader =
      find_translation(description.vertex_shader_hash, description.vertex_shader_modification);
  if (!arguments.vertex_shader || !arguments.vertex_shader->is_translated() ||
      !arguments.vertex_shader->is_valid()) {
    return fail("vertex_shader_translation_missing_or_invalid");
  }
  // A pixel shader hash of 0 means the draw has no pixel shader. For a placeholder the shader is
  // left out even if there is one, so that its translation and bindings play no part in the
  // result.
  if (description.pixel_shader_hash && !for_placeholder) {
    if (shaders_.find(description.pixel_shader_hash) == shaders_.end()) {
      return fail("pixel_shader_not_found");
    }
    arguments.pixel_shader =
        find_translation(description.pixel_shader_hash, description.pixel_shader_modification);
    if (!arguments.pixel_shader || !arguments.pixel_shader->is_translated() ||
        !arguments.pixel_shader->is_valid()) {
      return fail("pixel_shader_translation_missing_or_invalid");
    }
  }

  const VertexModification vertex_modification(description.vertex_shader_modification);
  const HostVertexShaderType host_vs_type = vertex_modification.host_vertex_shader_type();
  // A domain type means the guest vertex shader runs as the tessellation evaluation stage, so the
  // vertex and control stages in front of it have to come from the host. Lacking either, or a
  // patch size, fails the request.
  if (IsHostVertexShaderTypeDomain(host_vs_type)) {
    const uint32_t tessellation_mode = (a >> StateA::kTessellationModeShift) & 3;
    arguments.patch_control_points =
        GetTessellationPatchControlPoints(host_vs_type, tessellation_mode);
    if (!arguments.patch_control_points) {
      return fail("tessellation_patch_control_points_zero");
    }
    arguments.tessellation_vertex_shader = GetTessellationVertexShader(tessellation_mode == 2);
    if (!arguments.tessellation_vertex_shader) {
      return fail("tessellation_vertex_shader_unavailable");
    }
    arguments.tessellation_control_shader =
        GetTessellationControlShader(host_vs_type, tessellation_mode);
    if (!arguments.tessellation_control_shader) {
      return fail("tessellation_control_shader_unavailable");
    }
  }
  // Has no value until ComputeGeometryShaderKey returns true, so it must not be read outside this
  // branch.
  uint32_t geometry_shader_key;
  if (ComputeGeometryShaderKey((a >> StateA::kGeometryShift) & 3,
                               description.vertex_shader_modification,
                               description.pixel_shader_modification, geometry_shader_key)) {
    arguments.geometry_shader = GetGeometryShader(geometry_shader_key);
    if (!arguments.geometry_shader) {
      return fail("geometry_shader_unavailable");
    }
  }

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  // With dynamic rendering the build describes attachments by format, so a render pass is looked
  // up only without it. The interlock path uses its one shared pass; the other path picks a pass
  // by the description's key.
  if (!UsesDynamicRendering(device)) {
    if (render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock) {
      arguments.render_pass = render_target_cache_.fsi_render_pass();
    } else {
      arguments.render_pass = render_target_cache_.GetHostRenderTargetsRenderPass(
          RenderPassKey{description.render_pass_key});
    }
    if (!arguments.render_pass) {
      return fail("render_pass_unavailable");
    }
  }

  const VulkanShader* vertex = static_cast<const VulkanShader*>(&arguments.vertex_shader->shader());
  // Both counts stay 0 for a placeholder, so its layout can differ from that of the final
  // pipeline. This is why the layout is stored in the record beside the handle and replaced along
  // with it.
  uint32_t pixel_textures = 0, pixel_samplers = 0;
  if (arguments.pixel_shader) {
    const VulkanShader& pixel = static_cast<const VulkanShader&>(arguments.pixel_shader->shader());
    pixel_textures = uint32_t(pixel.GetTextureBindingsAfterTranslation().size());
    pixel_samplers = pixel.sampler_binding_count();
  }
  arguments.pipeline_layout = command_processor_.GetPipelineLayout(
      pixel_textures, pixel_samplers, uint32_t(vertex->GetTextureBindingsAfterTranslation().size()),
      vertex->sampler_binding_count());
  if (!arguments.pipeline_layout) {
    return fail("pipeline_layout_unavailable");
  }
  arguments_out = arguments;
  return true;
}

// Builds the pipeline for an entry and publishes it in the record. It runs on the calling thread
// and on the workers. A non-null placeholder module replaces the fragment stage and marks the
// result as a placeholder. On failure the record keeps what it had.
bool VulkanPipelineCache::EnsurePipelineCreated(const PipelineCreationArguments& arguments,
                                                VkShaderModule placeholder_fragment_shader) {
  Pipeline& record = arguments.pipeline->second;
  // An existing pipeline is enough unless it is a placeholder and this call is for the final one.
  // A second placeholder request therefore returns early, while a queued final build goes on and
  // replaces the placeholder.
  if (record.pipeline.load(std::memory_order_acquire) &&
      !(record.is_placeholder.load(std::memory_order_relaxed) && !placeholder_fragment_shader)) {
    return true;
  }
  const PipelineDescription& description = arguments.pipeline->first;
  if (arguments.pixel_shader) {
    QOV_LOG_INFO(kLogGpu, "Creating graphics pipeline state with VS {:016X}, PS {:016X}",
                 description.vertex_shader_hash, description.pixel_shader_hash);
  } else {
    QOV_LOG_INFO(kLogGpu, "Creating graphics pipeline state with VS {:016X}",
                 description.vertex_shader_hash);
  }
  if (!IsPipelineDescriptionSupported(description) || !arguments.vertex_shader ||
      !arguments.vertex_shader->is_valid()) {
    return false;
  }

  const uint32_t a = description.state_a, b = description.state_b;
  const RenderPassKey key{description.render_pass_key};
  const bool fsi = render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  const uint32_t topology = (a >> StateA::kTopologyShift) & 7;

  // Four is the most that can be filled: tessellation takes three stages plus the fragment stage.
  // A geometry shader is refused together with tessellation, so the other branch needs three at
  // most.
  VkPipelineShaderStageCreateInfo stages[4];
  uint32_t stage_count = 0;
  auto add_stage = [&](VkShaderStageFlagBits stage, VkShaderModule module) {
    VkPipelineShaderStageCreateInfo& info = stages[stage_count++];
    info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage = stage;
    info.module = module;
    info.pName = "main";
  };
  VkShaderModule vertex_module = arguments.vertex_shader->shader_module();
  if (!vertex_module) {
    return false;
  }
  // Topology 7 is the patch list. The translated guest shader then moves to the evaluation stage,
  // behind the host's vertex and control shaders.
  if (topology == 7) {
    if (!arguments.tessellation_vertex_shader || !arguments.tessellation_control_shader ||
        !arguments.patch_control_points || arguments.geometry_shader) {
      return false;
    }
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, arguments.tessellation_vertex_shader);
    add_stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, arguments.tessellation_control_shader);
    add_stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, vertex_module);
  } else {
    add_stage(VK_SHADER_STAGE_VERTEX_BIT, vertex_module);
    if (arguments.geometry_shader) {
      add_stage(VK_SHADER_STAGE_GEOMETRY_BIT, arguments.geometry_shader);
    }
  }
  // Chosen by precedence: the placeholder, then the guest pixel shader, then a depth-only shader
  // if the render path needs one. If it stays null, the pipeline has no fragment stage, which
  // Vulkan allows for depth-only drawing.
  VkShaderModule fragment_module = VK_NULL_HANDLE;
  if (placeholder_fragment_shader) {
    fragment_module = placeholder_fragment_shader;
  } else if (arguments.pixel_shader) {
    if (!arguments.pixel_shader->is_valid() || !arguments.pixel_shader->shader_module()) {
      return false;
    }
    fragment_module = arguments.pixel_shader->shader_module();
  } else if (fsi) {
    fragment_module = depth_only_fragment_shader_fsi_;
  } else if (render_target_cache_.float24_convert_in_pixel_shader() && key.has_depth() &&
             key.depth_is_float24() &&
             !(((a >> StateA::kDepthCompareShift) & 7) == 7 && !(a & StateA::kDepthWrite))) {
    // The conversion shader is used only if depth matters. Compare value 7 is
    // VK_COMPARE_OP_ALWAYS, and together with disabled writes it neither tests nor changes depth,
    // so that case goes without a fragment shader.
    fragment_module = depth_only_fragment_shaders_float24_[render_target_cache_.float24_round()];
    if (!fragment_module) {
      return false;
    }
  }
  if (fragment_module) {
    add_stage(VK_SHADER_STAGE_FRAGMENT_BIT, fragment_module);
  }

  // Left without bindings or attributes, so no vertex data arrives through fixed-function vertex
  // input.
  VkPipelineVertexInputStateCreateInfo vertex_input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};

  // Indexed by the 3-bit topology field. Entry 5 is not a usable topology and only keeps 6 and 7
  // in place; the check below rejects it before the table is read.
  static constexpr VkPrimitiveTopology kTopologies[8] = {
      VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
      VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
      VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
      VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
      VK_PRIMITIVE_TOPOLOGY_MAX_ENUM,
      VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY,
      VK_PRIMITIVE_TOPOLOGY_PATCH_LIST};
  if (topology == 5) {
    return false;
  }
  const bool restart = (a & StateA::kRestart) != 0;
  // Restart is defined for strips only.
  if (restart &&
      (topology == 0 || topology == 1 || topology == 3 || topology == 6 || topology == 7)) {
    return false;
  }
  VkPipelineInputAssemblyStateCreateInfo input_assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  input_assembly.topology = kTopologies[topology];
  input_assembly.primitiveRestartEnable = restart;

  VkPipelineTessellationStateCreateInfo tessellation = {
      VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO};
  tessellation.patchControlPoints = arguments.patch_control_points;

  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  // Only the counts are fixed here. The rectangles are dynamic state, so the pointers to them may
  // stay null.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  const uint32_t polygon_mode = (a >> StateA::kPolygonModeShift) & 3;
  // The field is cast straight to VkPolygonMode, where 0 to 2 are fill, line and point. The value
  // 3 fits the two bits but is no core mode.
  if (polygon_mode == 3) {
    return false;
  }
  const bool discard = (a & StateA::kRasterizerDiscard) != 0;
  VkPipelineRasterizationStateCreateInfo rasterization = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rasterization.depthClampEnable = (a & StateA::kDepthClamp) != 0;
  rasterization.rasterizerDiscardEnable = discard;
  rasterization.polygonMode = VkPolygonMode(polygon_mode);
  // Bits 11 and 12 match Vulkan's cull flags: 1 culls front faces, 2 back faces and 3 both. Bit 13
  // matches VkFrontFace, where 0 is counter-clockwise and 1 clockwise.
  rasterization.cullMode = VkCullModeFlags((a >> 11) & 3);
  rasterization.frontFace = VkFrontFace((a >> 13) & 1);
  rasterization.depthBiasEnable = !fsi && key.has_depth();
  rasterization.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // Binary 1001, which enables samples 0 and 3 of a 4x target. It must outlive the create call,
  // because the multisample structure keeps a pointer to it.
  const VkSampleMask sample_mask_0_3 = 0x9;
  // Sample field 3 names no guest mode; only a stored description can carry it.
  if (key.msaa_samples() == 3) {
    return false;
  }
  // The field is a power of two: 0, 1 and 2 give 1, 2 and 4 samples.
  uint32_t guest_samples = 1u << key.msaa_samples();
  if (discard || (!fsi && !key.has_attachments())) {
    guest_samples = 1;
  }
  uint32_t host_samples = guest_samples;
  // Where the host has no native 2x, a 2x guest draw runs at 4x. Outside the interlock path the
  // mask then limits coverage to two of the four samples; the interlock path keeps the full mask.
  if (guest_samples == 2 && !(fsi ? render_target_cache_.native_2x_without_attachments()
                                  : render_target_cache_.native_2x_attachments())) {
    host_samples = 4;
    if (!fsi) {
      multisample.pSampleMask = &sample_mask_0_3;
    }
  }
  multisample.rasterizationSamples = VkSampleCountFlagBits(host_samples);
  // Tests the guest count, not the host count. A minimum of 1.0 asks for a separate fragment
  // shader run for each covered sample.
  if (guest_samples > 1 && (b & StateB::kSampleRateShading)) {
    multisample.sampleShadingEnable = VK_TRUE;
    multisample.minSampleShading = 1.0f;
  }

  VkPipelineDepthStencilStateCreateInfo depth_stencil = {
      VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // On the interlock path the structure stays zeroed, which leaves the fixed-function depth and
  // stencil tests off.
  if (!fsi) {
    const uint32_t compare = (a >> StateA::kDepthCompareShift) & 7;
    const bool write = (a & StateA::kDepthWrite) != 0;
    // The test is enabled even for an always-pass compare if depth is written, because Vulkan
    // writes depth only while the depth test is on.
    if (!(compare == 7 && !write)) {
      depth_stencil.depthTestEnable = VK_TRUE;
      depth_stencil.depthWriteEnable = write;
      depth_stencil.depthCompareOp = VkCompareOp(compare);
    }
    if (a & StateA::kStencilTest) {
      // Front fields come from state_a and back fields from state_b. Three bits hold exactly the
      // eight values of VkStencilOp or VkCompareOp, so the casts stay in range. Compare masks,
      // write masks and references are dynamic.
      depth_stencil.stencilTestEnable = VK_TRUE;
      depth_stencil.front.failOp = VkStencilOp((a >> StateA::kFrontFailShift) & 7);
      depth_stencil.front.passOp = VkStencilOp((a >> StateA::kFrontPassShift) & 7);
      depth_stencil.front.depthFailOp = VkStencilOp((a >> StateA::kFrontDepthFailShift) & 7);
      depth_stencil.front.compareOp = VkCompareOp((a >> StateA::kFrontCompareShift) & 7);
      depth_stencil.back.failOp = VkStencilOp((b >> StateB::kBackFailShift) & 7);
      depth_stencil.back.passOp = VkStencilOp((b >> StateB::kBackPassShift) & 7);
      depth_stencil.back.depthFailOp = VkStencilOp((b >> StateB::kBackDepthFailShift) & 7);
      depth_stencil.back.compareOp = VkCompareOp((b >> StateB::kBackCompareShift) & 7);
    }
  }

  // The packed order is not Vulkan's: 2 means minimum here but reverse subtract in VkBlendOp, so a
  // plain cast would pick wrong operations. Values 5 to 7 fall back to add and keep the table in
  // range.
  static constexpr VkBlendOp kBlendOps[8] = {VK_BLEND_OP_ADD,
                                             VK_BLEND_OP_SUBTRACT,
                                             VK_BLEND_OP_MIN,
                                             VK_BLEND_OP_MAX,
                                             VK_BLEND_OP_REVERSE_SUBTRACT,
                                             VK_BLEND_OP_ADD,
                                             VK_BLEND_OP_ADD,
                                             VK_BLEND_OP_ADD};
  VkPipelineColorBlendAttachmentState attachments[4] = {};
  VkPipelineColorBlendStateCreateInfo color_blend = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  if (!fsi) {
    const uint32_t count = key.color_attachment_count();
    for (uint32_t i = 0; i < count; ++i) {
      // A skipped slot keeps its zeroed state, whose write mask of 0 writes nothing, so later
      // targets keep their own index.
      if (!key.has_color(i)) {
        continue;
      }
      const uint32_t word = description.blend[i];
      VkPipelineColorBlendAttachmentState& attachment = attachments[i];
      // The mask covers 22 bits, the factor and operation fields decoded below (4+4+3+4+4+3).
      // Comparing just these lets the write mask vary without affecting whether blending is on.
      attachment.blendEnable = (word & 0x3FFFFF) != kBlendOff;
      // Factors are stored with Vulkan's numbering. A low byte of 0x76 gives source factor 6,
      // source alpha, and destination factor 7, one minus source alpha.
      attachment.srcColorBlendFactor = VkBlendFactor(word & 0xF);
      attachment.dstColorBlendFactor = VkBlendFactor((word >> 4) & 0xF);
      attachment.colorBlendOp = kBlendOps[(word >> 8) & 7];
      attachment.srcAlphaBlendFactor = VkBlendFactor((word >> 11) & 0xF);
      attachment.dstAlphaBlendFactor = VkBlendFactor((word >> 15) & 0xF);
      attachment.alphaBlendOp = kBlendOps[(word >> 19) & 7];
      attachment.colorWriteMask = (word >> kBlendWriteMaskShift) & 0xF;
    }
    color_blend.attachmentCount = count;
    color_blend.pAttachments = attachments;
  }

  // Seven slots hold the two initial states and the five added below. The interlock path leaves
  // those five out, since it uses no fixed-function depth bias, stencil or blending. States listed
  // here must be set on the command buffer before drawing.
  VkDynamicState dynamic_states[7] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  uint32_t dynamic_state_count = 2;
  if (!fsi) {
    for (VkDynamicState state :
         {VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
          VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK, VK_DYNAMIC_STATE_STENCIL_WRITE_MASK,
          VK_DYNAMIC_STATE_STENCIL_REFERENCE}) {
      dynamic_states[dynamic_state_count++] = state;
    }
  }
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = dynamic_state_count;
  dynamic.pDynamicStates = dynamic_states;

  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const bool dynamic_rendering = UsesDynamicRendering(device);
  VkFormat color_formats[4] = {};
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  // Takes the place of the render pass: the formats must match the attachments bound when drawing
  // starts. Undefined marks an unused color slot without shifting those after it. On the interlock
  // path no attachments are declared.
  if (dynamic_rendering && !fsi) {
    const uint32_t count = key.color_attachment_count();
    for (uint32_t i = 0; i < count; ++i) {
      color_formats[i] = key.has_color(i) ? render_target_cache_.HostColorFormatOf(
                                                xenos::ColorRenderTargetFormat(key.color_format(i)))
                                          : VK_FORMAT_UNDEFINED;
    }
    rendering.colorAttachmentCount = count;
    rendering.pColorAttachmentFormats = color_formats;
    if (key.has_depth()) {
      VkFormat depth_format = render_target_cache_.HostDepthFormatOf(
          xenos::DepthRenderTargetFormat(key.depth_is_float24() ? 1 : 0));
      // Depth and stencil share one host image, so both get the same format.
      rendering.depthAttachmentFormat = depth_format;
      rendering.stencilAttachmentFormat = depth_format;
    }
  }

  const PipelineLayoutProvider* layout = arguments.pipeline_layout;
  VkGraphicsPipelineCreateInfo create_info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  create_info.pNext = dynamic_rendering ? &rendering : nullptr;
  create_info.stageCount = stage_count;
  create_info.pStages = stages;
  create_info.pVertexInputState = &vertex_input;
  create_info.pInputAssemblyState = &input_assembly;
  create_info.pTessellationState = topology == 7 ? &tessellation : nullptr;
  create_info.pViewportState = &viewport;
  create_info.pRasterizationState = &rasterization;
  create_info.pMultisampleState = &multisample;
  create_info.pDepthStencilState = &depth_stencil;
  create_info.pColorBlendState = &color_blend;
  create_info.pDynamicState = &dynamic;
  create_info.layout = layout ? layout->GetPipelineLayout() : VK_NULL_HANDLE;
  create_info.renderPass = dynamic_rendering ? VK_NULL_HANDLE : arguments.render_pass;
  create_info.subpass = 0;
  create_info.basePipelineHandle = VK_NULL_HANDLE;
  create_info.basePipelineIndex = -1;

  VkPipeline pipeline = VK_NULL_HANDLE;
  VkResult result = device.functions().vkCreateGraphicsPipelines(device.device(), VK_NULL_HANDLE, 1,
                                                                 &create_info, nullptr, &pipeline);
  // Returning here leaves the record untouched, so an entry that showed a placeholder goes on
  // showing it, and CreateQueuedPipeline decides what happens next.
  if (result != VK_SUCCESS || !pipeline) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanPipelineCache: vkCreateGraphicsPipelines failed (result={}, vs={:016X}, "
                  "ps={:016X}, topo={}, geom={}, tess_mode={}, patch_cp={}, "
                  "render_pass_key=0x{:08X}, dynamic_rendering={})",
                  int32_t(result), description.vertex_shader_hash,
                  arguments.pixel_shader ? description.pixel_shader_hash : 0, topology,
                  (a >> StateA::kGeometryShift) & 3, (a >> StateA::kTessellationModeShift) & 3,
                  arguments.patch_control_points, description.render_pass_key, dynamic_rendering);
    return false;
  }

  // The provider and the flag before the pipeline: a reader that sees the new pipeline (acquire)
  // sees them too.
  record.pipeline_layout.store(layout, std::memory_order_relaxed);
  record.is_placeholder.store(placeholder_fragment_shader != VK_NULL_HANDLE,
                              std::memory_order_relaxed);
  // The exchange hands the old handle to this thread alone, so it cannot be retired twice.
  VkPipeline old_pipeline = record.pipeline.exchange(pipeline, std::memory_order_acq_rel);
  if (!placeholder_fragment_shader && old_pipeline) {
    // Commands already recorded may use the placeholder, so it is not destroyed here but tagged
    // with the current submission. RetirePipelines frees it once that submission has completed.
    // The lock is needed because workers append while EndSubmission removes.
    const uint64_t submission = command_processor_.GetCurrentSubmission();
    std::lock_guard lock(retire_mutex_);
    pipelines_to_retire_.emplace_back(submission, old_pipeline);
  }
  return true;
}

// Releases everything in dependency order. The GPU must have finished with these pipelines, since
// they are destroyed here without a check for completed submissions.
void VulkanPipelineCache::Shutdown() {
  // Joins the workers first; they use the shaders, modules and map entries released below.
  // Requests still queued are dropped.
  ShutdownCreationThreads();
  creation_idle_event_.reset();
  ShutdownShaderStorage();
  RetirePipelines(true);
  last_pipeline_ = nullptr;
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  const auto& dfn = device.functions();
  VkDevice vk_device = device.device();
  for (auto& [description, pipeline] : pipelines_) {
    // Placeholders still in the map are destroyed here as well, because the retire list receives a
    // handle only when it is replaced.
    VkPipeline vk_pipeline = pipeline.pipeline.exchange(VK_NULL_HANDLE);
    if (vk_pipeline) {
      dfn.vkDestroyPipeline(vk_device, vk_pipeline, nullptr);
    }
  }
  pipelines_.clear();
  // The slots point into the map just cleared, so the index has to be emptied with it.
  pipeline_index_.clear();
  auto destroy_module = [&](VkShaderModule& module) {
    if (module) {
      dfn.vkDestroyShaderModule(vk_device, module, nullptr);
      // Nulling the handle makes a second call harmless for that module and stops later code from
      // treating it as present.
      module = VK_NULL_HANDLE;
    }
  };
  destroy_module(depth_only_fragment_shader_fsi_);
  destroy_module(depth_only_fragment_shaders_float24_[0]);
  destroy_module(depth_only_fragment_shaders_float24_[1]);
  destroy_module(placeholder_fragment_shader_);
  for (TessellationVertexShader& shader : tessellation_vertex_shaders_) {
    destroy_module(shader.module);
    shader.made = false;
  }
  for (auto& [key, module] : tessellation_control_shaders_) {
    destroy_module(module);
  }
  tessellation_control_shaders_.clear();
  for (auto& [key, module] : geometry_shaders_) {
    destroy_module(module);
  }
  geometry_shaders_.clear();
  shaders_.clear();
  {
    std::lock_guard lock(texture_binding_layouts_mutex_);
    texture_binding_layouts_.clear();
    texture_binding_layout_words_.clear();
  }
  shader_translator_.reset();
}

// Destroys replaced pipelines from the front of the list and stops at the first whose submission
// is not complete. With 7 completed and entries tagged 5, 7 and 8, the first two go and the last
// waits. Passing true ignores completion and empties the list.
void VulkanPipelineCache::RetirePipelines(bool all) {
  // Handles are collected under the lock but destroyed after it is released, so a worker adding to
  // the list does not wait for the driver.
  std::vector<VkPipeline> retired;
  {
    uint64_t completed = command_processor_.GetCompletedSubmission();
    std::lock_guard lock(retire_mutex_);
    while (!pipelines_to_retire_.empty() &&
           (all || pipelines_to_retire_.front().first <= completed)) {
      retired.push_back(pipelines_to_retire_.front().second);
      pipelines_to_retire_.pop_front();
    }
  }
  if (retired.empty()) {
    return;
  }
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (VkPipeline pipeline : retired) {
    if (pipeline) {
      device.functions().vkDestroyPipeline(device.device(), pipeline, nullptr);
    }
  }
}

}  // namespace qov::graphics::vulkan
