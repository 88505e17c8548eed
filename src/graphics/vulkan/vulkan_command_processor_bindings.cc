// Bindings and constant buffers of guest draws: the five constant buffers uploaded when stale,
// the constants set and the two texture sets written (a texture set written earlier in the same
// submission for the same image infos is bound again instead), and the descriptor set binds.

#include <algorithm>
#include <cstring>
#include <string>

#include "core/logging.h"
#include "core/rate_census.h"
#include "graphics/register_file.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_shader.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

// Register indices of the constants.
constexpr uint32_t kFloatConstantsVertex = 0x4000;
// Each stage's float constants take 256 * 4 = 0x400 registers, matching the 256 bits of the
// used-constant bitmaps, so the pixel stage's start right after the vertex stage's.
constexpr uint32_t kFloatConstantsPixel = 0x4400;
constexpr uint32_t kFetchConstants = 0x4800;
constexpr uint32_t kBoolLoopConstants = 0x4900;
// Buffer sizes: system constants, bool and loop constants (8 + 32 dwords), fetch constants
// (32 of 6 dwords).
constexpr uint64_t kSystemConstantsSize = 512;
// UpdateBindings copies this many bytes from a span of 40 registers, 40 * 4 = 160, so the size and
// the register count there must change together.
constexpr uint64_t kBoolLoopConstantsSize = 160;
// 32 * 6 = 192 registers of 4 bytes; the copy in UpdateBindings reads exactly that many.
constexpr uint64_t kFetchConstantsSize = 768;
// The whole struct is copied into a buffer of kSystemConstantsSize bytes, so a larger struct would
// write past the end of the upload.
static_assert(sizeof(QovSystemConstants) <= kSystemConstantsSize);

// The stage's packed texture binding word: bits 0-4 fetch constant, 5-6 dimension, 7 signed.
constexpr uint32_t TextureBindingFetchConstant(uint32_t binding) {
  // A binding word of 0xA5 (binary 1 01 00101) gives fetch constant 5 here, and dimension 1 and
  // signed from the two functions below.
  return binding & 31;
}
constexpr uint32_t TextureBindingDimension(uint32_t binding) {
  return (binding >> 5) & 3;
}
constexpr bool TextureBindingSigned(uint32_t binding) {
  return (binding >> 7) & 1;
}

}  // namespace

// Empties the rings of both stages. The sets themselves are not freed here: they stay queued in
// texture_sets_in_use_ until their frame completes.
void VulkanCommandProcessor::ClearDescriptorReuseRings() {
  for (DescriptorReuseRing& ring : descriptor_reuse_rings_) {
    ring.Clear();
  }
}

// Records the layout that the next UpdateBindings binds with and drops the bound bits of the sets
// that the change disturbs. Only the bound bits change: the sets' contents remain up to date, so
// they are bound again without being written again.
void VulkanCommandProcessor::SetCurrentGuestPipelineLayout(const PipelineLayout* layout) {
  const PipelineLayout* previous = current_guest_graphics_pipeline_layout_;
  if (layout == previous) {
    return;
  }
  current_guest_graphics_pipeline_layout_ = layout;
  // With no layout on one side there is nothing to compare, so every set counts as unbound.
  if (!previous || !layout) {
    descriptor_sets_bound_ = 0;
    return;
  }
  // Sets 0 and 1 have the same layouts in every guest pipeline layout; a set stays bound across
  // a layout change only while it and every set below it keep their layouts.
  if (layout->vertex_textures() != previous->vertex_textures()) {
    // (1 << n) - 1 keeps the bits of the sets below n: for n = 2 it is binary 11, which leaves
    // sets 0 and 1 bound. A changed vertex texture layout therefore also unbinds every set above
    // it, which is why it is tested before the pixel one.
    descriptor_sets_bound_ &= uint8_t((1u << kSetTexturesVertex) - 1);
  } else if (layout->pixel_textures() != previous->pixel_textures()) {
    descriptor_sets_bound_ &= uint8_t((1u << kSetTexturesPixel) - 1);
  }
}

// Brings the descriptor state up to date with three lifetimes, from longest to shortest: the
// allocators' generation, the frame and the submission. UpdateBindings calls it first, because
// everything after it trusts the free lists and the up-to-date and bound bits.
void VulkanCommandProcessor::BeginBindingsForDraw() {
  // This must come before the frame's recycling below, which would otherwise move sets of the old
  // generation from the in-use queues to the free lists and hand them out again.
  if (bindings_generation_ != descriptor_generation_) {
    // The allocators were reset: every set handed out before is gone.
    bindings_generation_ = descriptor_generation_;
    constants_sets_free_.clear();
    constants_sets_in_use_.clear();
    texture_sets_free_.clear();
    texture_sets_in_use_.clear();
    std::fill(std::begin(current_descriptor_sets_) + 1, std::end(current_descriptor_sets_),
              VK_NULL_HANDLE);
    // Only bit 0 is kept, for the one set that does not come from these allocators and is assigned
    // again below.
    descriptor_sets_up_to_date_ &= 1;
    descriptor_sets_bound_ = 0;
  }
  const uint64_t frame = GetCurrentFrame();
  if (bindings_frame_ != frame) {
    bindings_frame_ = frame;
    // The frame start's resets (the valid bits and used-constant maps are reset with the frame).
    std::fill(std::begin(current_descriptor_sets_) + 1, std::end(current_descriptor_sets_),
              VK_NULL_HANDLE);
    descriptor_sets_up_to_date_ = 1u << kSetSharedMemoryAndEdram;
    const uint64_t completed_frame = GetCompletedFrame();
    // Sets are queued with the frame current at that time, so the front is the oldest and the loop
    // may stop at the first unfinished one. With frames 6, 7 and 8 queued and 7 completed, two
    // sets are freed and the last stays. Vulkan forbids updating such a set while a pending
    // command buffer uses it, so none may return earlier.
    while (!constants_sets_in_use_.empty() &&
           constants_sets_in_use_.front().first <= completed_frame) {
      constants_sets_free_.push_back(constants_sets_in_use_.front().second);
      constants_sets_in_use_.pop_front();
    }
    while (!texture_sets_in_use_.empty() && texture_sets_in_use_.front().frame <= completed_frame) {
      const FrameDescriptorSet& in_use = texture_sets_in_use_.front();
      // The list is chosen by the key the set was allocated under, so it is only handed out for
      // the same stage, texture count and sampler count. The reference to the queue's front is
      // dead after the pop, so the set is copied out first.
      texture_sets_free_[in_use.key].push_back(in_use.set);
      texture_sets_in_use_.pop_front();
    }
  }
  current_descriptor_sets_[kSetSharedMemoryAndEdram] = shared_memory_and_edram_descriptor_set_;
  const uint64_t submission = GetCurrentSubmission();
  // Bindings belong to a command buffer and do not carry over to the next submission. The
  // up-to-date bits are left alone, so sets written earlier in the frame only need a new bind.
  if (bindings_submission_ != submission) {
    bindings_submission_ = submission;
    descriptor_sets_bound_ = 0;
  }
}

// Acts only when single-frame tracing starts or stops: the counts are zeroed at the start and
// logged at the end. UpdateBindings calls it, so the end is noticed at the first draw after the
// trace.
void VulkanCommandProcessor::TrackUiC0RemapTrace() {
  const bool tracing_frame = trace_mode() == TraceMode::kFrame && trace_writer().is_open();
  if (tracing_frame == ui_c0_remap_trace_active_) {
    return;
  }
  ui_c0_remap_trace_active_ = tracing_frame;
  if (tracing_frame) {
    ui_c0_remap_trace_counts_.fill(0);
    return;
  }
  const UiC0RemapConfig& config = GetUiC0RemapConfig();
  if (!config.active) {
    return;
  }
  std::string counts;
  // Counts are parallel to the hashes. The second bound keeps a configured count larger than the
  // array from reading past it.
  for (uint64_t i = 0; i < config.hash_count && i < config.shader_hashes.size(); ++i) {
    if (!counts.empty()) {
      counts += ',';
    }
    // The hash is padded to 16 hex digits: hash 0xAB counted three times becomes
    // 00000000000000AB:3.
    counts += fmt::format("{:016X}:{}", config.shader_hashes[i], ui_c0_remap_trace_counts_[i]);
  }
  QOV_LOG_INFO(kLogGpu, "[brenmoor-ui-c0-remap] single-frame trace effective remap counts={}",
               counts);
}

// Appends one info per texture binding, then one per sampler. WriteTextureSet finds the samplers
// at infos + texture_count, so this order must not change.
void VulkanCommandProcessor::AppendStageImageInfos(const VulkanShader& shader,
                                                   const std::vector<VkSampler>& samplers) {
  for (uint32_t binding : shader.GetTextureBindingsAfterTranslation()) {
    VkImageView view = VK_NULL_HANDLE;
    if (texture_cache_) {
      view = texture_cache_->GetBindingImageView(TextureBindingFetchConstant(binding),
                                                 TextureBindingDimension(binding),
                                                 TextureBindingSigned(binding));
    }
    // A texture without a view still gets an entry. Skipping it would shift the later infos and
    // break the counts that UpdateBindings takes from the shader's binding list.
    image_infos_.push_back({VK_NULL_HANDLE, view,
                            view != VK_NULL_HANDLE ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                   : VK_IMAGE_LAYOUT_UNDEFINED});
  }
  for (VkSampler sampler : samplers) {
    // Vulkan ignores the view and layout of a sampler descriptor; fixed values keep equal samplers
    // equal when the infos are hashed and compared.
    image_infos_.push_back({sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
  }
}

// Looks for a set already holding these infos and, if found, makes it the stage's current one. The
// hash is returned on a miss too, so the set written instead can be stored under it without
// hashing again.
bool VulkanCommandProcessor::ReuseTextureSet(bool is_vertex, VkDescriptorSetLayout layout,
                                             std::span<const VkDescriptorImageInfo> infos,
                                             uint64_t& hash_out) {
  hash_out = HashDescriptorImageInfos(infos);
  // The scope is part of the lookup: UpdateBindings stores sets under the same four values, so a
  // set from another layout, frame, submission or allocator generation is not a match.
  const DescriptorReuseRing::Scope scope = {layout, GetCurrentFrame(), GetCurrentSubmission(),
                                            descriptor_generation_};
  const VkDescriptorSet set =
      descriptor_reuse_rings_[is_vertex ? 0 : 1].Find(scope, hash_out, infos);
  if (set == VK_NULL_HANDLE) {
    return false;
  }
  const uint32_t index = is_vertex ? kSetTexturesVertex : kSetTexturesPixel;
  // If the same set is already current its bound bit survives and no bind is recorded; a different
  // set has to be bound.
  if (current_descriptor_sets_[index] != set) {
    descriptor_sets_bound_ &= uint8_t(~(1u << index));
  }
  current_descriptor_sets_[index] = set;
  descriptor_sets_up_to_date_ |= uint8_t(1u << index);
  diagnostics::rate_census::CountDescriptorSetUpdate(is_vertex, true);
  ++binding_counts_.texture_sets_reused;
  return true;
}

// Takes a free set of the same key or allocates one, and appends its writes without executing
// them. The infos must stay in place until the caller passes the writes to vkUpdateDescriptorSets.
// Returns null, with nothing appended or queued, if the allocation fails.
VkDescriptorSet VulkanCommandProcessor::WriteTextureSet(bool is_vertex, uint32_t texture_count,
                                                        uint32_t sampler_count,
                                                        VkDescriptorSetLayout layout,
                                                        const VkDescriptorImageInfo* infos,
                                                        std::vector<VkWriteDescriptorSet>& writes) {
  const uint32_t key = TextureSetKey(is_vertex, texture_count, sampler_count);
  VkDescriptorSet set = VK_NULL_HANDLE;
  // For a key not seen before this creates an empty list, which leads to the allocation below.
  std::vector<VkDescriptorSet>& free_sets = texture_sets_free_[key];
  if (!free_sets.empty()) {
    set = free_sets.back();
    free_sets.pop_back();
  } else {
    // A Vulkan pool size must have a nonzero descriptor count, so an absent kind is left out
    // instead of being passed as zero.
    VkDescriptorPoolSize sizes[2];
    uint32_t size_count = 0;
    if (texture_count) {
      sizes[size_count++] = {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, texture_count};
    }
    if (sampler_count) {
      sizes[size_count++] = {VK_DESCRIPTOR_TYPE_SAMPLER, sampler_count};
    }
    set = texture_descriptor_allocator_.Allocate(layout, sizes, size_count);
    if (set == VK_NULL_HANDLE) {
      return VK_NULL_HANDLE;
    }
  }
  // Recycled and new sets alike are queued under the current frame, which keeps the queue in frame
  // order for BeginBindingsForDraw.
  texture_sets_in_use_.push_back({GetCurrentFrame(), key, set});
  if (texture_count) {
    VkWriteDescriptorSet& write = writes.emplace_back();
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = texture_count;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    write.pImageInfo = infos;
  }
  if (sampler_count) {
    VkWriteDescriptorSet& write = writes.emplace_back();
    write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    // Samplers follow the textures both in the bindings and in the infos: with 3 textures and 2
    // samplers, the textures start at binding 0 and info 0, the samplers at binding 3 and info 3.
    write.dstBinding = texture_count;
    write.descriptorCount = sampler_count;
    write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
    write.pImageInfo = infos + texture_count;
  }
  return set;
}

// Prepares everything a guest draw reads: stale constant buffers are uploaded, then sets are found
// or written, then the unbound ones are bound. The pipeline layout and the stages' current
// samplers must be set beforehand. Returns false if an upload or a set allocation fails; no bind
// has been recorded then, and the bits left clear make the next call redo the missing work.
bool VulkanCommandProcessor::UpdateBindings(const VulkanShader* vertex_shader,
                                            const VulkanShader* pixel_shader, bool remapped,
                                            uint32_t c0_x_replacement, uint32_t c0_y_replacement) {
  BeginBindingsForDraw();
  TrackUiC0RemapTrace();
  const RegisterFile& regs = register_file();

  // A change of the used float constants makes the stage's buffer stale.
  if (vertex_shader) {
    const uint64_t(&used)[4] = vertex_shader->constant_usage().float_bitmap;
    bool changed = false;
    // The loop does not stop at the first difference, because all four words must also be copied
    // for the next comparison.
    for (uint32_t i = 0; i < 4; ++i) {
      changed |= float_constants_used_vertex_[i] != used[i];
      float_constants_used_vertex_[i] = used[i];
    }
    float_constant_count_vertex_ = CountUsedFloatConstants(used);
    // A shader that uses no float constants reads nothing from the buffer, so the old one may
    // stay. The stored map is then all zero, so the next shader that does use some counts as a
    // change.
    if (changed && float_constant_count_vertex_) {
      constant_buffers_valid_ &= ~kConstantBufferFloatVertex;
    }
  } else {
    // Clearing the map makes the next draw with a shader that uses float constants see a change
    // and upload them.
    std::fill(std::begin(float_constants_used_vertex_), std::end(float_constants_used_vertex_), 0);
    float_constant_count_vertex_ = 0;
  }
  if (pixel_shader) {
    const uint64_t(&used)[4] = pixel_shader->constant_usage().float_bitmap;
    bool changed = false;
    for (uint32_t i = 0; i < 4; ++i) {
      changed |= float_constants_used_pixel_[i] != used[i];
      float_constants_used_pixel_[i] = used[i];
    }
    float_constant_count_pixel_ = CountUsedFloatConstants(used);
    if (changed && float_constant_count_pixel_) {
      constant_buffers_valid_ &= ~kConstantBufferFloatPixel;
    }
  } else {
    std::fill(std::begin(float_constants_used_pixel_), std::end(float_constants_used_pixel_), 0);
    float_constant_count_pixel_ = 0;
  }
  // The buffer that carried the replacement is uploaded again without it, and a remapped draw
  // always gets its own.
  if (ui_c0_remap_applied_ || remapped) {
    constant_buffers_valid_ &= ~kConstantBufferFloatVertex;
    ui_c0_remap_applied_ = false;
  }

  // The stale constant buffers.
  if ((constant_buffers_valid_ & 0x1F) != 0x1F) {
    // Each upload gets a new place in the pool, and the constants set holds buffers and offsets,
    // so one stale buffer is enough to need another set.
    descriptor_sets_up_to_date_ &= uint8_t(~(1u << kSetConstants));
    const VkDeviceSize alignment =
        std::max<VkDeviceSize>(device_.properties().minUniformBufferOffsetAlignment, 1);
    // The index is at once the bit in constant_buffers_valid_, the case number below and the
    // binding in the constants set.
    for (uint32_t i = 0; i < kConstantBufferBindingCount; ++i) {
      const uint8_t bit = uint8_t(1u << i);
      if (constant_buffers_valid_ & bit) {
        continue;
      }
      uint64_t size = 0;
      switch (i) {
        case 0:
          size = kSystemConstantsSize;
          break;
        case 1:
          size = FloatConstantBufferSize(float_constant_count_vertex_);
          break;
        case 2:
          size = FloatConstantBufferSize(float_constant_count_pixel_);
          break;
        case 3:
          size = kBoolLoopConstantsSize;
          break;
        default:
          size = kFetchConstantsSize;
          break;
      }
      // The info outlives this call: a later constants set takes the buffer and offset of buffers
      // that are still valid from here.
      VkDescriptorBufferInfo& info = constant_buffer_infos_[i];
      uint8_t* mapping = uniform_upload_pool_
                             ? uniform_upload_pool_->Request(GetCurrentFrame(), size, alignment,
                                                             info.buffer, info.offset)
                             : nullptr;
      if (!mapping) {
        // Buffers finished earlier in the loop keep their valid bits, so the next call uploads
        // only the rest.
        return false;
      }
      info.range = size;
      switch (i) {
        case 0:
          // The struct may be smaller than the buffer; zeroing first gives the bytes after it a
          // defined value.
          std::memset(mapping, 0, size);
          std::memcpy(mapping, &system_constants_, sizeof(system_constants_));
          break;
        case 1:
          // Only the constants marked as used are packed. If packing returns false, the buffer is
          // zeroed so that the shader does not read whatever the upload memory held.
          if (!PackFloatConstants(
                  float_constants_used_vertex_,
                  regs.CommandStreamOnlyWords(kFloatConstantsVertex, kFloatConstantsPerStage * 4)
                      .data(),
                  mapping)) {
            std::memset(mapping, 0, size);
          }
          if (remapped) {
            // c0 is the first used constant of a shader the remap examines.
            std::memcpy(mapping, &c0_x_replacement, sizeof(uint32_t));
            // The replacements cover bytes 0 to 7, the x and y of the first packed constant; its z
            // and w, bytes 8 to 15, stay as packed. This has to follow the packing, which would
            // overwrite them.
            std::memcpy(mapping + sizeof(uint32_t), &c0_y_replacement, sizeof(uint32_t));
            ui_c0_remap_applied_ = true;
            if (ui_c0_remap_trace_active_ && vertex_shader) {
              const UiC0RemapConfig& config = GetUiC0RemapConfig();
              // The search goes on after a match, so a hash listed twice is counted in both
              // entries.
              for (uint64_t h = 0; h < config.hash_count && h < config.shader_hashes.size(); ++h) {
                if (config.shader_hashes[h] == vertex_shader->ucode_data_hash()) {
                  ++ui_c0_remap_trace_counts_[h];
                }
              }
            }
          }
          break;
        case 2:
          if (!PackFloatConstants(
                  float_constants_used_pixel_,
                  regs.CommandStreamOnlyWords(kFloatConstantsPixel, kFloatConstantsPerStage * 4)
                      .data(),
                  mapping)) {
            std::memset(mapping, 0, size);
          }
          break;
        case 3:
          std::memcpy(mapping, regs.CommandStreamOnlyWords(kBoolLoopConstants, 40).data(), size);
          break;
        default:
          std::memcpy(mapping, regs.CommandStreamOnlyWords(kFetchConstants, 192).data(), size);
          break;
      }
      // Set only once the contents are written, so a failed request never leaves a buffer marked
      // valid.
      constant_buffers_valid_ |= bit;
      ++binding_counts_.constant_buffer_uploads;
    }
  }

  // The image infos, vertex textures and samplers then pixel textures and samplers.
  const uint32_t texture_count_vertex =
      vertex_shader ? uint32_t(vertex_shader->GetTextureBindingsAfterTranslation().size()) : 0;
  const uint32_t sampler_count_vertex =
      vertex_shader ? uint32_t(current_samplers_vertex_.size()) : 0;
  const uint32_t texture_count_pixel =
      pixel_shader ? uint32_t(pixel_shader->GetTextureBindingsAfterTranslation().size()) : 0;
  const uint32_t sampler_count_pixel = pixel_shader ? uint32_t(current_samplers_pixel_.size()) : 0;
  image_infos_.clear();
  image_infos_.reserve(texture_count_vertex + sampler_count_vertex + texture_count_pixel +
                       sampler_count_pixel);
  if (vertex_shader) {
    AppendStageImageInfos(*vertex_shader, current_samplers_vertex_);
  }
  if (pixel_shader) {
    AppendStageImageInfos(*pixel_shader, current_samplers_pixel_);
  }
  const uint32_t info_count_vertex = texture_count_vertex + sampler_count_vertex;
  const uint32_t info_count_pixel = texture_count_pixel + sampler_count_pixel;
  // The spans are taken after the last append, since growing the vector could move its data. The
  // lookup, the descriptor writes and the reuse rings all read through them, so image_infos_ must
  // not change until the end of this function. With 5 vertex infos, the pixel span starts at
  // element 5.
  const std::span<const VkDescriptorImageInfo> infos_vertex(image_infos_.data(), info_count_vertex);
  const std::span<const VkDescriptorImageInfo> infos_pixel(image_infos_.data() + info_count_vertex,
                                                           info_count_pixel);

  const PipelineLayout* layout = current_guest_graphics_pipeline_layout_;
  const VkDescriptorSetLayout layout_vertex = layout ? layout->vertex_textures() : VK_NULL_HANDLE;
  const VkDescriptorSetLayout layout_pixel = layout ? layout->pixel_textures() : VK_NULL_HANDLE;
  const bool reuse = IsDescriptorSetReuseEnabled();
  uint64_t hash_vertex = 0;
  uint64_t hash_pixel = 0;
  const bool reused_vertex =
      info_count_vertex && reuse && ReuseTextureSet(true, layout_vertex, infos_vertex, hash_vertex);
  const bool reused_pixel =
      info_count_pixel && reuse && ReuseTextureSet(false, layout_pixel, infos_pixel, hash_pixel);
  // This also covers a stage without textures and samplers. Its bit is cleared too, which costs
  // nothing because the set is not among the needed ones below.
  if (!reused_vertex) {
    descriptor_sets_up_to_date_ &= uint8_t(~(1u << kSetTexturesVertex));
  }
  if (!reused_pixel) {
    descriptor_sets_up_to_date_ &= uint8_t(~(1u << kSetTexturesPixel));
  }
  // Runs after both lookups have settled the up-to-date bits: a set about to be replaced must not
  // count as bound, or its successor would not be bound.
  descriptor_sets_bound_ &= descriptor_sets_up_to_date_;

  descriptor_writes_.clear();
  uint8_t sets_written = 0;
  VkDescriptorSet constants_set = VK_NULL_HANDLE;
  if (!(descriptor_sets_up_to_date_ & (1u << kSetConstants))) {
    if (!constants_sets_free_.empty()) {
      constants_set = constants_sets_free_.back();
      constants_sets_free_.pop_back();
    } else {
      const VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                         kConstantBufferBindingCount};
      constants_set =
          uniform_buffer_descriptor_allocator_.Allocate(descriptor_set_layout_constants_, &size, 1);
      if (constants_set == VK_NULL_HANDLE) {
        return false;
      }
    }
    constants_sets_in_use_.emplace_back(GetCurrentFrame(), constants_set);
    // All bindings are written even if only one buffer changed, because this is a different set
    // from the previous draw's, which recorded commands may still use.
    for (uint32_t i = 0; i < kConstantBufferBindingCount; ++i) {
      VkWriteDescriptorSet& write = descriptor_writes_.emplace_back();
      write = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      write.dstSet = constants_set;
      write.dstBinding = i;
      write.descriptorCount = 1;
      write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      write.pBufferInfo = &constant_buffer_infos_[i];
    }
    current_descriptor_sets_[kSetConstants] = constants_set;
    // Collected separately and merged into the up-to-date bits only after the update. If a texture
    // set allocation fails below, the constants set is still considered stale and is written again
    // by the next call.
    sets_written |= 1u << kSetConstants;
  }
  VkDescriptorSet written_vertex = VK_NULL_HANDLE;
  VkDescriptorSet written_pixel = VK_NULL_HANDLE;
  if (info_count_vertex && !reused_vertex) {
    written_vertex = WriteTextureSet(true, texture_count_vertex, sampler_count_vertex,
                                     layout_vertex, infos_vertex.data(), descriptor_writes_);
    if (written_vertex == VK_NULL_HANDLE) {
      return false;
    }
    current_descriptor_sets_[kSetTexturesVertex] = written_vertex;
    sets_written |= 1u << kSetTexturesVertex;
  }
  if (info_count_pixel && !reused_pixel) {
    written_pixel = WriteTextureSet(false, texture_count_pixel, sampler_count_pixel, layout_pixel,
                                    infos_pixel.data(), descriptor_writes_);
    if (written_pixel == VK_NULL_HANDLE) {
      return false;
    }
    current_descriptor_sets_[kSetTexturesPixel] = written_pixel;
    sets_written |= 1u << kSetTexturesPixel;
  }
  if (!descriptor_writes_.empty()) {
    // Descriptor writes take effect at once: nothing is recorded for them.
    device_.functions().vkUpdateDescriptorSets(device_.device(),
                                               uint32_t(descriptor_writes_.size()),
                                               descriptor_writes_.data(), 0, nullptr);
    ++binding_counts_.descriptor_set_updates;
  }
  // Remembers a newly written set for ReuseTextureSet and counts it. A null set means that the
  // stage had no infos or reused a set, so there is nothing to store; the counting happens even
  // with reuse turned off.
  auto store = [&](bool is_vertex, VkDescriptorSet set, VkDescriptorSetLayout set_layout,
                   std::span<const VkDescriptorImageInfo> infos, uint64_t hash) {
    if (set == VK_NULL_HANDLE) {
      return;
    }
    if (reuse) {
      descriptor_reuse_rings_[is_vertex ? 0 : 1].Store(
          {set_layout, GetCurrentFrame(), GetCurrentSubmission(), descriptor_generation_},
          hash ? hash : HashDescriptorImageInfos(infos), infos, set);
    }
    diagnostics::rate_census::CountDescriptorSetUpdate(is_vertex, false);
    ++binding_counts_.texture_sets_written;
  };
  store(true, written_vertex, layout_vertex, infos_vertex, hash_vertex);
  store(false, written_pixel, layout_pixel, infos_pixel, hash_pixel);
  descriptor_sets_up_to_date_ |= sets_written;

  // Binds, one per contiguous run of needed sets not bound yet.
  uint8_t needed = (1u << kSetSharedMemoryAndEdram) | (1u << kSetConstants);
  if (info_count_vertex) {
    needed |= 1u << kSetTexturesVertex;
  }
  if (info_count_pixel) {
    needed |= 1u << kSetTexturesPixel;
  }
  // The needed sets minus those still bound from earlier draws of this submission.
  const uint8_t to_bind = needed & ~descriptor_sets_bound_;
  // Without a layout nothing can be bound. The bound bits stay as they are, so the sets are bound
  // by a later call that has one.
  if (to_bind && layout) {
    uint32_t set = 0;
    while (set < kSetCount) {
      if (!(to_bind & (1u << set))) {
        ++set;
        continue;
      }
      uint32_t end = set + 1;
      // Extends the run while the next set also needs binding: for binary 1011 one command binds
      // sets 0 and 1 and another binds set 3.
      while (end < kSetCount && (to_bind & (1u << end))) {
        ++end;
      }
      const uint32_t count = end - set;
      // The command is allocated with room for the set handles directly behind it, and the copy to
      // bind + 1 fills that space.
      auto* bind = recorded_command_buffer_.AppendCommand<recorded::BindDescriptorSets>(
          RecordedCommand::BindDescriptorSets, sizeof(VkDescriptorSet) * count);
      *bind = {VK_PIPELINE_BIND_POINT_GRAPHICS, layout->GetPipelineLayout(), set, count, 0};
      std::memcpy(bind + 1, &current_descriptor_sets_[set], sizeof(VkDescriptorSet) * count);
      set = end;
    }
    // Done after all runs are recorded. The needed sets left out of to_bind were bound already, so
    // adding the whole mask is correct.
    descriptor_sets_bound_ |= needed;
  }
  return true;
}

}  // namespace qov::graphics::vulkan
