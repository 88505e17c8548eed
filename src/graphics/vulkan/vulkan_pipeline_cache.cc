/*
 * Turns the state of a guest draw into the values that identify its Vulkan pipeline, and
 * translates the shaders the draw needs. Control normally runs from loading a shader, through
 * building a modification from the registers and translating that variant, to packing the
 * fixed-function state into a description. The register file, the device properties and the render
 * target path feed both the modifications and the description, so they have to describe the same
 * draw. State that cannot affect the result is dropped or reduced to one value, which lets more
 * draws share a translation or pipeline. The texture binding layout table is shared by all
 * translating threads and guarded by its mutex.
 */
#include "graphics/vulkan/vulkan_pipeline_cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/logging.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/register_file.h"
#include "graphics/register_names.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/vulkan_command_processor_services.h"
#include "graphics/vulkan/vulkan_render_pass_keys.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"

QOV_DEFINE_INT32(vulkan_pipeline_creation_threads, -1,
                 "Number of pipeline creation threads for Vulkan async pipeline creation (-1 for "
                 "auto)",
                 "GPU/Vulkan");
// -1 is inside the range because it selects the automatic count; it is not an error value.
QOV_CVAR_RANGE(vulkan_pipeline_creation_threads, -1, 32);
QOV_CVAR_LIFECYCLE(vulkan_pipeline_creation_threads, qov::cvar::FlagLifecycle::kRequiresRestart);
QOV_DEFINE_BOOL(vulkan_tessellation_wireframe, false, "Render tessellation as wireframe",
                "GPU/Vulkan");
// A live change works because the value is read for each description: it changes the polygon mode
// bits, so the next tessellated draw gets a different key and the old pipelines stay valid for the
// old one.
QOV_CVAR_LIFECYCLE(vulkan_tessellation_wireframe, qov::cvar::FlagLifecycle::kLive);
QOV_DEFINE_BOOL(vulkan_float24_depth_pixel_rate, false,
                "Shade at pixel rate while converting float24 depth in Vulkan", "GPU");
// The rate is part of the pixel shader modifications and of the descriptions' marker bit, so it
// has to stay the same for a whole run.
QOV_CVAR_LIFECYCLE(vulkan_float24_depth_pixel_rate, qov::cvar::FlagLifecycle::kRequiresRestart);

namespace qov::graphics::vulkan {

namespace {

// The guest's blend factor codes as VkBlendFactor values; 17 to 31 are not factors.
constexpr uint8_t kBlendFactors[32] = {
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
    VK_BLEND_FACTOR_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
};

// The blend word of one colour render target; `color_factors` are the device's colour factors
// (kBlendFactors with the constant-alpha fallback applied).
[[gnu::always_inline]] inline uint32_t BlendWord(const uint8_t* color_factors,
                                                 uint32_t blend_control, uint32_t write_mask) {
  // A target that is bound but not written gets one fixed word, so leftover blend control bits
  // cannot split otherwise equal descriptions.
  if (!(write_mask & 0xF)) {
    return VulkanPipelineCache::kBlendOff;
  }
  // The factors fit in 4 bits because the largest VkBlendFactor in the table is 14. Codes 17 to 31
  // read the zero-filled tail of the table and become ZERO. For example, control 0x07060706 with
  // mask 0xF is source alpha and one minus source alpha for both colour and alpha: 0x76 | 6 << 11
  // | 7 << 15 | 0xF << 22 = 0x03C3B076. The alpha factors use the unmodified table, since the
  // device limitation concerns constant alpha as a colour factor.
  return uint32_t(color_factors[blend_control & 0x1F]) |
         uint32_t(color_factors[(blend_control >> 8) & 0x1F]) << 4 |
         ((blend_control >> 5) & 7) << 8 |
         uint32_t(kBlendFactors[(blend_control >> 16) & 0x1F]) << 11 |
         uint32_t(kBlendFactors[(blend_control >> 24) & 0x1F]) << 15 |
         ((blend_control >> 21) & 7) << 19 |
         (write_mask & 0xF) << VulkanPipelineCache::kBlendWriteMaskShift;
}

}  // namespace

VulkanPipelineCache::VulkanPipelineCache(VulkanCommandProcessorServices& command_processor,
                                         const RegisterFile& register_file,
                                         VulkanRenderTargetCache& render_target_cache,
                                         VkShaderStageFlags guest_shader_vertex_stages)
    : command_processor_(command_processor),
      register_file_(register_file),
      render_target_cache_(render_target_cache),
      guest_shader_vertex_stages_(guest_shader_vertex_stages) {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  depth_clamp_ = properties.depthClamp;
  fill_mode_non_solid_ = properties.fillModeNonSolid;
  // Without constant alpha as a colour factor, the colour factors take the constant colour.
  std::memcpy(blend_color_factors_, kBlendFactors, sizeof(blend_color_factors_));
  // Patching the table here keeps the fallback out of the per-draw path, and descriptions built
  // from it pass the constant-alpha check in IsPipelineDescriptionSupported.
  if (!properties.constantAlphaColorBlendFactors) {
    blend_color_factors_[14] = VK_BLEND_FACTOR_CONSTANT_COLOR;
    blend_color_factors_[15] = VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
  }
}

// Shutdown may already have run by now; it accepts repeated calls.
VulkanPipelineCache::~VulkanPipelineCache() {
  Shutdown();
}

VulkanShader* VulkanPipelineCache::LoadShader(Shader::Type type, const uint32_t* host_address,
                                              uint32_t dword_count) {
  return LoadShaderWithHash(type, host_address, dword_count,
                            XXH3_64bits(host_address, size_t(dword_count) * sizeof(uint32_t)));
}

// The hash is the whole identity of a shader: the words are not compared on a hit, so the caller
// must pass the hash of exactly these words. The map owns the shader through a unique_ptr, so the
// returned pointer stays valid when the map grows.
VulkanShader* VulkanPipelineCache::LoadShaderWithHash(Shader::Type type,
                                                      const uint32_t* host_address,
                                                      uint32_t dword_count, uint64_t data_hash) {
  auto it = shaders_.find(data_hash);
  if (it != shaders_.end()) {
    return it->second.get();
  }
  auto shader = std::make_unique<VulkanShader>(command_processor_.GetVulkanDevice(), type,
                                               data_hash, host_address, dword_count, true);
  VulkanShader* result = shader.get();
  shaders_.emplace(data_hash, std::move(shader));
  return result;
}

namespace {

using VertexModification = VertexShaderModification;
using PixelModification = PixelShaderModification;

// Compared both with the guest's draw type from VGT_DRAW_INITIATOR and with the host primitive
// type, which share this numbering.
constexpr uint32_t kPointList = 1;
// The host primitive types the state description accepts, in the guest's numbering.
constexpr uint32_t kHostLineList = 2, kHostLineStrip = 3, kHostTriangleList = 4,
                   kHostTriangleStrip = 6, kHostRectangleList = 8, kHostQuadList = 13,
                   kHostTrianglePatch = 0x11, kHostQuadPatch = 0x12;

// Exports of a vertex shader's point-size/edge-flag/kill-vertex register.
constexpr uint32_t kExportPointSize = 1u << 0, kExportKillVertex = 1u << 2;

}  // namespace

// Packs everything outside the microcode that changes the translated vertex shader into 64 bits.
// It reads the current registers, so it must be called while they hold the state of the draw.
// Draws that get the same value share one translation.
uint64_t VulkanPipelineCache::BuildVertexShaderModification(
    const Shader& shader, HostVertexShaderType host_vertex_shader_type, uint32_t interpolator_mask,
    bool param_gen_used) const {
  const RegisterFile& regs = register_file_;
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  uint32_t register_count = 0;
  if (shader.uses_register_dynamic_addressing()) {
    // The 6-bit field holds the count minus one: 0x1F means 32 registers, and a static bound of 40
    // would raise that to 40. Without dynamic addressing the count stays 0, so the register's
    // value does not split translations.
    register_count = std::max((regs.Get(reg::SQ_PROGRAM_CNTL) & 0x3F) + 1,
                              shader.register_static_address_bound());
  }
  VertexModification modification(shader_translator_->GetDefaultVertexShaderModification(
      register_count, uint32_t(host_vertex_shader_type)));
  modification.Set(VertexModification::kInterpolatorMask, interpolator_mask & 0xFFFF);

  const uint32_t exports = shader.writes_point_size_edge_flag_kill_vertex();
  bool point_size;
  // Points expanded into triangle strips have no point primitive left to take a size from, so the
  // parameters are needed here just when the pixel shader uses generated ones. In the other case
  // the shader must export a size and the guest must really be drawing points.
  if (host_vertex_shader_type == HostVertexShaderType::PointListAsTriangleStrip) {
    point_size = param_gen_used;
  } else {
    point_size =
        (exports & kExportPointSize) && (regs.Get(reg::VGT_DRAW_INITIATOR) & 0x3F) == kPointList;
  }
  modification.Set(VertexModification::kOutputPointParameters, point_size);

  const uint32_t clip_control = regs.Get(reg::PA_CL_CLIP_CNTL);
  uint32_t clip_plane_count = 0;
  bool clip_planes_cull = false;
  // Bit 16 turns clipping off as a whole, so the six plane enables below it count just while it is
  // clear. Enables of 0b100101 give a count of 3.
  if ((clip_control & 0x3F) && !(clip_control & (1u << 16))) {
    clip_plane_count = uint32_t(std::popcount(clip_control & 0x3F));
    // Cull distances drop a primitive when all its vertices are outside a plane, while clip
    // distances cut it at the plane. Bit 17 asks for culling alone; without that bit, or without
    // cull distance support, clipping is preferred.
    if ((clip_control & (1u << 17)) && properties.shaderCullDistance) {
      clip_planes_cull = true;
    } else if (properties.shaderClipDistance) {
      clip_planes_cull = false;
    } else if (properties.shaderCullDistance) {
      // Without clip distances, culling is the nearest substitute: primitives wholly outside a
      // plane disappear, but those crossing it are left uncut.
      clip_planes_cull = true;
    } else {
      // With neither feature the planes are ignored, and a zero count keeps the shader from
      // declaring distances the device does not support.
      clip_plane_count = 0;
    }
  }
  modification.Set(VertexModification::kUserClipPlaneCount, clip_plane_count);
  modification.Set(VertexModification::kUserClipPlaneCull, clip_planes_cull);
  // This form of vertex kill relies on a cull distance, which removes a primitive when every one
  // of its vertices is killed. It therefore needs the device feature, the shader's export and a
  // clear bit 21.
  modification.Set(VertexModification::kVertexKillAnd, properties.shaderCullDistance &&
                                                           (exports & kExportKillVertex) &&
                                                           !(clip_control & (1u << 21)));
  modification.Set(VertexModification::kPointUserClipMode, (clip_control >> 14) & 3);
  // Other vertex shader types store 0, so a stale VGT_HOS_CNTL does not produce extra
  // translations.
  modification.Set(
      VertexModification::kTessellationMode,
      IsHostVertexShaderTypeDomain(host_vertex_shader_type) ? regs.Get(reg::VGT_HOS_CNTL) & 3 : 0);
  return modification.value;
}

// The pixel counterpart of BuildVertexShaderModification. It also needs the normalized depth
// control, because depth conversion and early tests are decided in the shader.
// GetCurrentStateDescription later reads the depth mode and rate back from this value, so the
// description agrees with the translation.
uint64_t VulkanPipelineCache::BuildPixelShaderModification(
    const Shader& shader, uint32_t interpolator_mask, int32_t param_gen_pos,
    uint32_t normalized_depth_control) const {
  const RegisterFile& regs = register_file_;
  uint32_t register_count = 0;
  if (shader.uses_register_dynamic_addressing()) {
    register_count = std::max(((regs.Get(reg::SQ_PROGRAM_CNTL) >> 8) & 0x3F) + 1,
                              shader.register_static_address_bound());
  }
  PixelModification modification(
      shader_translator_->GetDefaultPixelShaderModification(register_count));
  interpolator_mask &= 0xFFFF;
  modification.Set(PixelModification::kInterpolatorMask, interpolator_mask);

  uint32_t centroid = 0;
  // While this field is 0, the centroid mask stays empty and the sampling registers below do not
  // affect the translation.
  if ((regs.Get(reg::RB_SURFACE_INFO) >> 16) & 3) {
    switch ((regs.Get(reg::SQ_CONTEXT_MISC) >> 2) & 3) {
      case 0:
        centroid = 0xFFFF;
        break;
      case 1:
        centroid = 0;
        break;
      default:
        // The register's upper half has a set bit for each interpolator that is not centroid,
        // hence the inversion. An upper half of 0x0003 gives 0xFFFC, and with interpolators 0x0007
        // in use just 0x0004 remains.
        centroid = ~(regs.Get(reg::SQ_INTERPOLATOR_CNTL) >> 16) & 0xFFFF;
        break;
    }
  }
  modification.Set(PixelModification::kInterpolatorsCentroid, interpolator_mask & centroid);

  // Both -1 and positions past the 16 interpolators leave parameter generation off. The point flag
  // tests the guest's draw type, so it stays set when points are expanded into triangles.
  if (param_gen_pos >= 0 && param_gen_pos < 16) {
    modification.Set(PixelModification::kParamGenEnable, 1);
    modification.Set(PixelModification::kParamGenInterpolator, uint32_t(param_gen_pos));
    modification.Set(PixelModification::kParamGenPoint,
                     (regs.Get(reg::VGT_DRAW_INITIATOR) & 0x3F) == kPointList);
  }

  // On the interlock path these two fields keep the translator's defaults.
  if (render_target_cache_.GetPath() == RenderTargetCache::Path::kHostRenderTargets) {
    using DepthStencilMode = PixelModification::DepthStencilMode;
    DepthStencilMode mode = DepthStencilMode::kNone;
    bool pixel_rate = false;
    // Conversion in the shader applies when the depth test is enabled, the render target cache
    // asks for it and bit 16 of the depth info is set.
    if ((normalized_depth_control & (1u << 1)) &&
        render_target_cache_.float24_convert_in_pixel_shader() &&
        (regs.Get(reg::RB_DEPTH_INFO) & (1u << 16))) {
      mode = render_target_cache_.float24_round() ? DepthStencilMode::kFloat24Rounding
                                                  : DepthStencilMode::kFloat24Truncating;
      // A shader that writes its own depth never gets the pixel-rate flag, as it does not depend
      // on the interpolated depth of each sample.
      pixel_rate = cvars::vulkan_float24_depth_pixel_rate && !shader.writes_depth();
    } else if (!shader.kills_pixels() && !shader.writes_depth() &&
               !shader.is_valid_memexport_used()) {
      const uint32_t color_control = regs.Get(reg::RB_COLORCONTROL);
      // The alpha test is off when bit 3 is clear or when its comparison is 7, which passes
      // everything: 0xF counts as off, 0xC as on.
      const bool alpha_test_off = !(color_control & (1u << 3)) || (color_control & 7) == 7;
      // The alpha test and the coverage bit 4 act on the output of colour target 0. A shader that
      // does not write that target cannot lose pixels to them.
      if (!(shader.writes_color_targets() & 1) ||
          (!(color_control & (1u << 4)) && alpha_test_off)) {
        mode = DepthStencilMode::kEarlyHint;
      }
    }
    modification.Set(PixelModification::kDepthStencilMode, uint32_t(mode));
    modification.Set(PixelModification::kDepthFloat24PixelRate, pixel_rate);
  }
  return modification.value;
}

// Uses the class's own translator and disassembly buffer, so it must not run on two threads at
// once. A translation already attempted without a valid result returns false with no new attempt,
// and a bad vertex shader ends the call before the pixel shader is looked at. A null pixel shader
// is accepted.
bool VulkanPipelineCache::EnsureShadersTranslated(VulkanShader::VulkanTranslation* vertex_shader,
                                                  VulkanShader::VulkanTranslation* pixel_shader) {
  if (!vertex_shader->is_translated()) {
    vertex_shader->shader().AnalyzeUcode(ucode_disasm_buffer_);
    if (!TranslateAnalyzedShader(*shader_translator_, *vertex_shader)) {
      QOV_LOG_ERROR(kLogGpu, "Failed to translate the vertex shader!");
      return false;
    }
  }
  if (!vertex_shader->is_valid()) {
    return false;
  }
  if (!pixel_shader) {
    return true;
  }
  if (!pixel_shader->is_translated()) {
    pixel_shader->shader().AnalyzeUcode(ucode_disasm_buffer_);
    if (!TranslateAnalyzedShader(*shader_translator_, *pixel_shader)) {
      QOV_LOG_ERROR(kLogGpu, "Failed to translate the pixel shader!");
      return false;
    }
  }
  return pixel_shader->is_valid();
}

// The shader's microcode must have been analysed first. Translation, module creation and layout
// registration run in that order; a failure in either of the first two returns before the shader's
// flag is touched, so another modification of the same shader can still register the layout.
bool VulkanPipelineCache::TranslateAnalyzedShader(SpirvShaderTranslator& translator,
                                                  VulkanShader::VulkanTranslation& translation) {
  VulkanShader& shader = static_cast<VulkanShader&>(translation.shader());
  if (!translator.TranslateAnalyzedShader(translation)) {
    QOV_LOG_ERROR(kLogGpu, "Shader {:016X} translation failed; marking as ignored",
                  shader.ucode_data_hash());
    return false;
  }
  if (!translation.GetOrCreateShaderModule()) {
    return false;
  }
  // A valid translation has published the shader's binding lists. The flag is exchanged under
  // the table's lock, so a thread that finds it set also sees the id and the count stored by
  // the thread that set it, and may create pipelines with them at once.
  std::lock_guard lock(texture_binding_layouts_mutex_);
  // The flag belongs to the shader and not to the translation, so the first valid modification
  // registers the layout and the later ones skip this.
  if (!shader.binding_layout_set_up().test_and_set(std::memory_order_relaxed)) {
    const std::vector<uint32_t>& bindings = shader.GetTextureBindingsAfterTranslation();
    uint32_t layout_id = 0;
    if (!bindings.empty()) {
      const size_t bytes = bindings.size() * sizeof(uint32_t);
      const uint64_t hash = XXH3_64bits(bindings.data(), bytes);
      auto [first, last] = texture_binding_layouts_.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        const TextureBindingLayout& layout = it->second;
        // Different lists can share a hash, so the words themselves decide. Testing the length
        // first keeps the memcmp inside the entry's own range of the pool.
        if (layout.word_count == bindings.size() &&
            std::memcmp(texture_binding_layout_words_.data() + layout.word_offset, bindings.data(),
                        bytes) == 0) {
          layout_id = layout.id;
          break;
        }
      }
      if (!layout_id) {
        // Id 0 is reserved for an empty list, which is never put in the table. Ids follow the
        // table's size, so the third distinct list gets 3; removing entries would make ids repeat.
        layout_id = uint32_t(texture_binding_layouts_.size() + 1);
        // The pool's size is taken as the offset before the words are appended, so it points at
        // the first of them.
        TextureBindingLayout layout{texture_binding_layout_words_.size(), bindings.size(),
                                    layout_id};
        texture_binding_layout_words_.insert(texture_binding_layout_words_.end(), bindings.begin(),
                                             bindings.end());
        texture_binding_layouts_.emplace(hash, layout);
      }
    }
    // Done for an empty texture list too, because the sampler count still has to be stored.
    shader.SetTextureBindingLayout(layout_id,
                                   uint32_t(shader.GetSamplerBindingsAfterTranslation().size()));
  }
  return true;
}

uint32_t VulkanPipelineCache::BuildRenderTargetBlendState(uint32_t blend_control,
                                                          uint32_t write_mask) const {
  return BlendWord(blend_color_factors_, blend_control, write_mask);
}

void VulkanPipelineCache::StoreDescription(PipelineDescription& description, uint64_t vertex_hash,
                                           uint64_t vertex_modification, uint64_t pixel_hash,
                                           uint64_t pixel_modification, uint32_t render_pass_key,
                                           uint32_t state_a, uint32_t state_b, uint32_t blend_0,
                                           uint32_t blend_1, uint32_t blend_2, uint32_t blend_3) {
  // Each 8-byte store carries two 32-bit fields, with the low half landing at the lower offset. On
  // little-endian hosts `render_pass_key | state_a << 32` at offset 32 puts state_a at 36; with
  // the other byte order the pairs would swap.
  static_assert(std::endian::native == std::endian::little);
  static_assert(offsetof(PipelineDescription, render_pass_key) == 32 &&
                offsetof(PipelineDescription, state_a) == 36 &&
                offsetof(PipelineDescription, state_b) == 40 &&
                offsetof(PipelineDescription, blend) == 44);
  auto* bytes = reinterpret_cast<unsigned char*>(&description);
  auto store = [bytes](size_t offset, uint64_t word) { std::memcpy(bytes + offset, &word, 8); };
  store(0, vertex_hash);
  store(8, vertex_modification);
  store(16, pixel_hash);
  store(24, pixel_modification);
  store(32, render_pass_key | uint64_t(state_a) << 32);
  store(40, state_b | uint64_t(blend_0) << 32);
  store(48, blend_1 | uint64_t(blend_2) << 32);
  std::memcpy(bytes + 56, &blend_3, 4);
}

// Collects the state in local words and writes the output in `finish`, which has three successful
// exits: rasterization disabled, the interlock path, and the full depth and blend state. An early
// exit leaves the remaining fields 0, so draws that differ just in state without effect share one
// pipeline. The vertex shader must not be null.
bool VulkanPipelineCache::GetCurrentStateDescription(
    const VulkanShader::VulkanTranslation* vertex_shader,
    const VulkanShader::VulkanTranslation* pixel_shader,
    const PrimitiveProcessingResult& primitive_processing_result, uint32_t normalized_depth_control,
    uint32_t normalized_color_mask, uint32_t render_pass_key,
    PipelineDescription& description_out) const {
  const RegisterFile& regs = register_file_;
  // Every field is built in a register and the 60 bytes are stored at the end as the seven 8-byte
  // words and the 4-byte word that the comparisons load: a load that spans two narrower stores
  // just made cannot take its bytes from them and waits until they reach the cache, which on a map
  // hit cost more than the rest of the build.
  uint64_t pixel_hash = 0, pixel_modification = 0;
  uint32_t a = 0, b = 0;
  uint32_t blend_0 = 0, blend_1 = 0, blend_2 = 0, blend_3 = 0;
  auto finish = [&]() {
    StoreDescription(description_out, vertex_shader->shader().ucode_data_hash(),
                     vertex_shader->modification(), pixel_hash, pixel_modification, render_pass_key,
                     a, b, blend_0, blend_1, blend_2, blend_3);
    return true;
  };

  if (pixel_shader) {
    const Shader& shader = pixel_shader->shader();
    PixelModification modification(pixel_shader->modification());
    pixel_hash = shader.ucode_data_hash();
    pixel_modification = modification.value;
    // The shading rate follows the modification the shader was translated with, which keeps the
    // pipeline in line with its code. A shader that writes depth itself does not need to run per
    // sample for the conversion.
    const uint32_t mode = uint32_t(modification.depth_stencil_mode());
    if ((mode == 2 || mode == 3) && !modification.depth_float24_pixel_rate() &&
        !shader.writes_depth()) {
      b |= StateB::kSampleRateShading;
    }
  }
  // The depth-only float24 shaders are made for the pixel rate of the set-up, so this marks
  // every description made under it, with a pixel shader or without.
  if (cvars::vulkan_float24_depth_pixel_rate &&
      render_target_cache_.float24_convert_in_pixel_shader()) {
    b |= StateB::kFloat24Marker;
  }

  const HostVertexShaderType host_vs_type = primitive_processing_result.host_vertex_shader_type;
  const uint32_t host_type = primitive_processing_result.host_primitive_type;
  const bool tessellated = IsHostVertexShaderTypeDomain(host_vs_type);
  uint32_t topology, geometry = 0;
  if (tessellated) {
    if (host_type != kHostTriangleList && host_type != kHostQuadList &&
        host_type != kHostTrianglePatch && host_type != kHostQuadPatch) {
      return false;
    }
    topology = 7;
    // The mode is part of the key because the control shader and the number of patch control
    // points depend on it.
    a |= (primitive_processing_result.tessellation_mode & 3) << StateA::kTessellationModeShift;
  } else if (host_vs_type == HostVertexShaderType::PointListAsTriangleStrip ||
             host_vs_type == HostVertexShaderType::RectangleListAsTriangleStrip) {
    // Each expanded point or rectangle is a strip of its own, separated from the next by a
    // primitive restart. Without restart, neighbouring strips would join, so such a draw is
    // refused.
    if (host_type != kHostTriangleStrip || !primitive_processing_result.host_primitive_reset) {
      return false;
    }
    topology = 4;
  } else {
    switch (host_type) {
      case kPointList:
        topology = 0;
        geometry = 1;
        break;
      case kHostLineList:
        topology = 1;
        break;
      case kHostLineStrip:
        topology = 2;
        break;
      case kHostTriangleList:
        topology = 3;
        break;
      case kHostTriangleStrip:
        topology = 4;
        break;
      case kHostRectangleList:
        topology = 3;
        geometry = 2;
        break;
      case kHostQuadList:
        // A line list with adjacency delivers four vertices per primitive, which lets the geometry
        // shader receive a whole quad.
        topology = 6;
        geometry = 3;
        break;
      default:
        return false;
    }
  }
  // A quad list gives 3 | 6 << 2 = 0x1B, a rectangle list 2 | 3 << 2 = 0x0E and a plain triangle
  // list 0x0C.
  a |= geometry << StateA::kGeometryShift | topology << StateA::kTopologyShift;
  if (primitive_processing_result.host_primitive_reset) {
    a |= StateA::kRestart;
  }
  const uint32_t clip_control = regs.Get(reg::PA_CL_CLIP_CNTL);
  // Without the feature the bit is left out, since a description that carries it would be rejected
  // as unsupported.
  if (depth_clamp_ && (clip_control & (1u << 16))) {
    a |= StateA::kDepthClamp;
  }

  // Whether faces exist is judged by the guest's draw type, not by the host topology: expanded
  // points become triangles but must not be culled. The mask 0xE0F0 marks types 4 to 7 and 13 to
  // 15, so type 4 is polygonal and type 8 is not. The range test keeps larger types away from the
  // shift. Types 0x11 and 0x12 count just with output path 1.
  const uint32_t draw_type = regs.Get(reg::VGT_DRAW_INITIATOR) & 0x3F;
  bool polygonal = tessellated;
  if (!polygonal) {
    polygonal = ((regs.Get(reg::VGT_OUTPUT_PATH_CNTL) & 3) == 1 &&
                 (draw_type == 0x11 || draw_type == 0x12)) ||
                (draw_type < 16 && ((0xE0F0u >> draw_type) & 1));
  }

  // Nothing reaches the pixel stage, so culling, depth and blending are left out of the key.
  if (!draw_util::IsRasterizationEnabled(regs, polygonal)) {
    a |= StateA::kRasterizerDiscard;
    return finish();
  }

  if (polygonal) {
    const uint32_t mode_control = regs.Get(reg::PA_SU_SC_MODE_CNTL);
    if (mode_control & 1) {
      a |= StateA::kCullFront;
    }
    if (mode_control & 2) {
      a |= StateA::kCullBack;
    }
    if (mode_control & 4) {
      a |= StateA::kFrontFaceClockwise;
    }
    uint32_t polygon_mode = 0;
    if (fill_mode_non_solid_) {
      // Vulkan has a single polygon mode for both faces, so the two guest modes are merged by
      // taking the lower code. A culled face counts as 2 (filled) and has no say. With 0x228 the
      // front is 1 and the back 2, giving lines; if the front is also culled, the result is fill.
      // Codes 0 and 1 both become lines here.
      uint32_t front_type = (mode_control & 1) ? 2 : std::min((mode_control >> 5) & 7, 2u);
      uint32_t type =
          (mode_control & 2) ? front_type : std::min((mode_control >> 8) & 7, front_type);
      if (((mode_control >> 3) & 3) == 1 && type < 2) {
        polygon_mode = 1;
      }
      // Kept inside the feature test because line mode cannot be created on a device without
      // non-solid fill.
      if (tessellated && cvars::vulkan_tessellation_wireframe) {
        polygon_mode = 1;
      }
    }
    a |= polygon_mode << StateA::kPolygonModeShift;
  }

  // Depth, stencil and blending are not taken from fixed-function state on this path, so they stay
  // 0 and do not multiply pipelines.
  if (render_target_cache_.GetPath() == RenderTargetCache::Path::kPixelShaderInterlock) {
    return finish();
  }

  const RenderPassKey key{render_pass_key};
  if (key.has_depth()) {
    const uint32_t control = normalized_depth_control;
    if (!(control & (1u << 1))) {
      // Comparison 7 passes everything and the write bit stays clear, so a disabled depth test
      // equals one that has no effect. Stencil can still be enabled below.
      a |= 7u << StateA::kDepthCompareShift;
    } else {
      if (control & (1u << 2)) {
        a |= StateA::kDepthWrite;
      }
      a |= ((control >> 4) & 7) << StateA::kDepthCompareShift;
    }
    if (control & 1) {
      a |= StateA::kStencilTest;
      // Moves three adjacent 3-bit operations at once: fail, pass and depth fail go from bits
      // 11-19 to bits 20-28. The back-face words below use the same trick.
      a |= ((control >> 11) & 0x1FF) << StateA::kFrontFailShift;
      a |= ((control >> 8) & 7) << StateA::kFrontCompareShift;
      // Without separate back-face state, or for primitives without faces, the front state is
      // copied, so stale back-face bits do not reach the key.
      if (!polygonal || !(control & (1u << 7))) {
        b |= ((control >> 11) & 0x1FF) << StateB::kBackFailShift;
        b |= ((control >> 8) & 7) << StateB::kBackCompareShift;
      } else {
        b |= ((control >> 23) & 0x1FF) << StateB::kBackFailShift;
        b |= ((control >> 20) & 7) << StateB::kBackCompareShift;
      }
    }
  }

  // The colour mask holds four bits per target: 0x00F0 writes all channels of target 1 and none of
  // target 0. A target absent from the render pass gets 0, unlike one that is present but
  // unwritten, which gets kBlendOff.
  auto blend_state = [&](uint32_t i, uint32_t blend_control) {
    return key.has_color(i) ? BlendWord(blend_color_factors_, regs.Get(blend_control),
                                        (normalized_color_mask >> (4 * i)) & 0xF)
                            : 0;
  };
  blend_0 = blend_state(0, reg::RB_BLENDCONTROL0);
  blend_1 = blend_state(1, reg::RB_BLENDCONTROL1);
  blend_2 = blend_state(2, reg::RB_BLENDCONTROL2);
  blend_3 = blend_state(3, reg::RB_BLENDCONTROL3);
  return finish();
}

// Stored descriptions do not pass through the fallbacks of GetCurrentStateDescription, so each
// feature a description can ask for is checked again here before anything is created from it.
bool VulkanPipelineCache::IsPipelineDescriptionSupported(
    const PipelineDescription& description) const {
  const ui::vulkan::VulkanDevice::Properties& properties =
      command_processor_.GetVulkanDevice().properties();
  // The state words do not hold the vertex shader type, so it is unpacked from the modification.
  // It decides which stage the guest shader runs in.
  const HostVertexShaderType host_vs_type =
      VertexModification(description.vertex_shader_modification).host_vertex_shader_type();
  if (IsHostVertexShaderTypeDomain(host_vs_type)) {
    if (!(guest_shader_vertex_stages_ & VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT)) {
      return false;
    }
  } else if (!(guest_shader_vertex_stages_ & VK_SHADER_STAGE_VERTEX_BIT)) {
    return false;
  }
  const uint32_t a = description.state_a;
  if (((a >> StateA::kGeometryShift) & 3) && !properties.geometryShader) {
    return false;
  }
  // Triangle fans have a code in the format, but GetCurrentStateDescription does not produce them,
  // so they are turned down on every device.
  if (((a >> StateA::kTopologyShift) & 7) == 5) {
    return false;
  }
  if ((a & StateA::kDepthClamp) && !properties.depthClamp) {
    return false;
  }
  const uint32_t polygon_mode = (a >> StateA::kPolygonModeShift) & 3;
  // Point mode needs its own feature in addition to the non-solid fill checked next.
  if (polygon_mode == 2 && !properties.pointPolygons) {
    return false;
  }
  if (polygon_mode && !properties.fillModeNonSolid) {
    return false;
  }
  if (!properties.constantAlphaColorBlendFactors) {
    const RenderPassKey key{description.render_pass_key};
    for (uint32_t i = 0; i < 4; ++i) {
      if (!key.has_color(i)) {
        continue;
      }
      // These are the source and destination colour factors. The alpha factors are not tested,
      // since constant alpha remains usable there.
      for (uint32_t factor : {description.blend[i] & 0xF, (description.blend[i] >> 4) & 0xF}) {
        if (factor == VK_BLEND_FACTOR_CONSTANT_ALPHA ||
            factor == VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA) {
          return false;
        }
      }
    }
  }
  return true;
}

size_t VulkanPipelineCache::texture_binding_layout_count() const {
  // Translating threads may be adding layouts at the same time, so even reading the size needs the
  // lock.
  std::lock_guard lock(texture_binding_layouts_mutex_);
  return texture_binding_layouts_.size();
}

// Does not wait for creation: a record whose pipeline has not been stored yet gives a null handle,
// so callers must check the handle as well as the record.
void VulkanPipelineCache::GetPipelineAndLayout(const Pipeline* pipeline_record,
                                               VkPipeline& pipeline_out,
                                               const PipelineLayoutProvider*& pipeline_layout_out,
                                               bool* is_placeholder_out) {
  if (!pipeline_record) {
    pipeline_out = VK_NULL_HANDLE;
    pipeline_layout_out = nullptr;
    if (is_placeholder_out) {
      *is_placeholder_out = false;
    }
    return;
  }
  // The pipeline first: its release store published the provider and the flag.
  pipeline_out = pipeline_record->pipeline.load(std::memory_order_acquire);
  pipeline_layout_out = pipeline_record->pipeline_layout.load(std::memory_order_relaxed);
  if (is_placeholder_out) {
    *is_placeholder_out = pipeline_record->is_placeholder.load(std::memory_order_relaxed);
  }
}

}  // namespace qov::graphics::vulkan
