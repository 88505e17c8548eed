// The Vulkan command processor's guest pipeline layouts by texture and sampler counts, the
// transient descriptor sets of the caches' compute work, and the filter of redundant binds,
// viewports, scissors and the draw path's other dynamic state.

#include <cstring>
#include <vector>

#include "core/logging.h"
#include "graphics/vulkan/vulkan_command_processor.h"

namespace qov::graphics::vulkan {

namespace {

// Texture set layout keys: bit 31 the vertex stage, bits 0-15 the textures, 16-30 the samplers.
constexpr uint32_t kTextureSetLayoutVertexBit = uint32_t(1) << 31;
// The two caps keep each count inside its own bits of the key. A larger texture count would spill
// into the sampler bits and a larger sampler count into the stage bit, so two different layouts
// could end up under one key.
constexpr uint32_t kTextureSetLayoutMaxTextures = 0xFFFF;
constexpr uint32_t kTextureSetLayoutMaxSamplers = 0x7FFF;

}  // namespace

// Looks the set layout up by stage and counts, and creates it on the first request. The map owns
// what is created here, so callers must not destroy the handle. A null result means the counts do
// not fit the key or the driver refused the layout.
VkDescriptorSetLayout VulkanCommandProcessor::GetTextureSetLayout(bool is_vertex,
                                                                  uint32_t texture_count,
                                                                  uint32_t sampler_count) {
  // Stages without textures and samplers share one empty layout, so the pipeline layout can still
  // name a set for them. This handle never enters texture_set_layouts_, so DestroyPipelineLayouts
  // does not destroy it.
  if (texture_count == 0 && sampler_count == 0) {
    return descriptor_set_layout_empty_;
  }
  if (texture_count > kTextureSetLayoutMaxTextures ||
      sampler_count > kTextureSetLayoutMaxSamplers) {
    return VK_NULL_HANDLE;
  }
  // The shift binds tighter than the bitwise OR, so the sampler count lands at bit 16. A vertex
  // stage with 3 textures and 2 samplers gives 0x80000000 | 3 | 0x20000 = 0x80020003; the pixel
  // stage with the same counts gives 0x00020003.
  const uint32_t key =
      (is_vertex ? kTextureSetLayoutVertexBit : 0) | texture_count | sampler_count << 16;
  auto found = texture_set_layouts_.find(key);
  if (found != texture_set_layouts_.end()) {
    return found->second;
  }

  const VkShaderStageFlags stages =
      is_vertex ? guest_shader_vertex_stages_ : VkShaderStageFlags(VK_SHADER_STAGE_FRAGMENT_BIT);
  std::vector<VkDescriptorSetLayoutBinding> bindings(size_t(texture_count) + sampler_count);
  // Bindings are numbered without gaps, images first and samplers after them. With 3 textures and
  // 2 samplers, bindings 0 to 2 are sampled images and 3 to 4 are samplers. Shaders and descriptor
  // writes have to follow the same numbering. The caps above keep the 32-bit sum from wrapping.
  for (uint32_t i = 0; i < texture_count + sampler_count; ++i) {
    VkDescriptorSetLayoutBinding& binding = bindings[i];
    binding.binding = i;
    binding.descriptorType =
        i < texture_count ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLER;
    binding.descriptorCount = 1;
    binding.stageFlags = stages;
    binding.pImmutableSamplers = nullptr;
  }
  VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = uint32_t(bindings.size());
  info.pBindings = bindings.data();
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  if (device_.functions().vkCreateDescriptorSetLayout(device_.device(), &info, nullptr, &layout) !=
      VK_SUCCESS) {
    // A failure is not cached, so the next request for the same counts tries the creation again.
    return VK_NULL_HANDLE;
  }
  texture_set_layouts_.emplace(key, layout);
  return layout;
}

// Finds or builds the pipeline layout for the four counts, taking the two texture set layouts from
// GetTextureSetLayout. The returned pointer refers to the map's own entry, so callers may keep it
// until DestroyPipelineLayouts but must not free it. Null means a set layout or the pipeline
// layout could not be obtained, and nothing is stored in that case.
const VulkanPipelineCache::PipelineLayoutProvider* VulkanCommandProcessor::GetPipelineLayout(
    uint32_t texture_count_pixel, uint32_t sampler_count_pixel, uint32_t texture_count_vertex,
    uint32_t sampler_count_vertex) {
  // Counts past 16 bits cannot be in the key; the set layouts below refuse them.
  const bool keyable = (texture_count_pixel | sampler_count_pixel | texture_count_vertex |
                        sampler_count_vertex) <= 0xFFFF;
  // Each count takes 16 bits, in the order of the parameters. Pixel counts of 2 textures and 1
  // sampler with 1 vertex texture and no vertex samplers give 0x0000000100010002. The counts are
  // widened before the shifts, since shifting a 32-bit value by 32 or 48 would be undefined.
  const uint64_t key = uint64_t(texture_count_pixel) | uint64_t(sampler_count_pixel) << 16 |
                       uint64_t(texture_count_vertex) << 32 | uint64_t(sampler_count_vertex) << 48;
  if (keyable) {
    auto found = pipeline_layouts_.find(key);
    if (found != pipeline_layouts_.end()) {
      return &found->second;
    }
  }

  // Both set layouts are resolved before anything is created, so an early return has nothing to
  // undo. A set layout made for one stage stays in its own map when the other stage fails, and a
  // later call finds it there.
  const VkDescriptorSetLayout vertex_textures =
      GetTextureSetLayout(true, texture_count_vertex, sampler_count_vertex);
  if (vertex_textures == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to obtain a Vulkan descriptor set layout for {} sampled images and {} "
                  "samplers for guest vertex shaders",
                  texture_count_vertex, sampler_count_vertex);
    return nullptr;
  }
  const VkDescriptorSetLayout pixel_textures =
      GetTextureSetLayout(false, texture_count_pixel, sampler_count_pixel);
  if (pixel_textures == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to obtain a Vulkan descriptor set layout for {} sampled images and {} "
                  "samplers for guest pixel shaders",
                  texture_count_pixel, sampler_count_pixel);
    return nullptr;
  }

  // The position in this array is the descriptor set number: 0 for shared memory and EDRAM, 1 for
  // constants, 2 for vertex textures, 3 for pixel textures. Reordering it would break every shader
  // and descriptor set bind that relies on these numbers.
  const VkDescriptorSetLayout set_layouts[] = {descriptor_set_layout_shared_memory_and_edram_,
                                               descriptor_set_layout_constants_, vertex_textures,
                                               pixel_textures};
  VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = uint32_t(std::size(set_layouts));
  info.pSetLayouts = set_layouts;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  // The null tests come first in the condition, so vkCreatePipelineLayout is not reached with a
  // missing set layout, which Vulkan does not accept here without extra features.
  if (descriptor_set_layout_shared_memory_and_edram_ == VK_NULL_HANDLE ||
      descriptor_set_layout_constants_ == VK_NULL_HANDLE ||
      device_.functions().vkCreatePipelineLayout(device_.device(), &info, nullptr,
                                                 &pipeline_layout) != VK_SUCCESS) {
    QOV_LOG_ERROR(kLogGpu,
                  "Failed to create a Vulkan pipeline layout for guest drawing with {} pixel "
                  "shader and {} vertex shader textures",
                  texture_count_pixel, texture_count_vertex);
    return nullptr;
  }
  // The map's nodes do not move, so the entry's address holds until tear-down.
  return &pipeline_layouts_.try_emplace(key, pipeline_layout, vertex_textures, pixel_textures)
              .first->second;
}

// Destroys the cached layouts and empties both maps. Pointers handed out by GetPipelineLayout
// dangle afterwards, and the GPU must have finished with command buffers that use these layouts.
void VulkanCommandProcessor::DestroyPipelineLayouts() {
  const ui::vulkan::VulkanDevice::Functions& dfn = device_.functions();
  const VkDevice vk_device = device_.device();
  for (auto& [key, layout] : pipeline_layouts_) {
    // Only the pipeline layout is destroyed through the entry. Its two texture set layouts may be
    // shared with other entries, so they are destroyed once each from texture_set_layouts_ below.
    dfn.vkDestroyPipelineLayout(vk_device, layout.GetPipelineLayout(), nullptr);
  }
  pipeline_layouts_.clear();
  // This points into the map that was just cleared, so it must not outlive the entries.
  current_guest_graphics_pipeline_layout_ = nullptr;
  for (auto& [key, layout] : texture_set_layouts_) {
    dfn.vkDestroyDescriptorSetLayout(vk_device, layout, nullptr);
  }
  texture_set_layouts_.clear();
}

// Hands out a set for the current frame, reusing a reclaimed one of the same layout before asking
// the allocator for a new one. A recycled set still refers to the buffers of its last use, so the
// caller must write its descriptors before binding it. Null means an unknown layout, a layout that
// was not created, or a failed allocation.
VkDescriptorSet VulkanCommandProcessor::AllocateTransientDescriptorSet(
    TransientDescriptorSetLayout layout) {
  const size_t index = size_t(layout);
  // The range test has to stand before the array access, which it guards by short-circuit.
  if (index >= size_t(TransientDescriptorSetLayout::kCount) ||
      transient_descriptor_set_layouts_[index] == VK_NULL_HANDLE) {
    return VK_NULL_HANDLE;
  }
  std::vector<VkDescriptorSet>& free_sets = transient_descriptor_sets_free_[index];
  VkDescriptorSet set;
  if (!free_sets.empty()) {
    set = free_sets.back();
    free_sets.pop_back();
  } else {
    // One storage buffer per binding.
    const VkDescriptorPoolSize counts = {
        VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
        layout == TransientDescriptorSetLayout::kStorageBufferPairCompute ? 2u : 1u};
    set = storage_buffer_descriptor_allocator_.Allocate(transient_descriptor_set_layouts_[index],
                                                        &counts, 1);
    if (set == VK_NULL_HANDLE) {
      return VK_NULL_HANDLE;
    }
  }
  // The frame number recorded here decides when the set may be reused. Entries are appended as
  // frames advance, so the queue stays ordered by frame, which ReclaimTransientDescriptorSets
  // relies on.
  transient_descriptor_sets_in_use_.push_back({current_frame_, layout, set});
  return set;
}

// Moves the sets of completed frames back to the free list of their layout, oldest first, and
// stops at the first newer one. With entries of frames 5, 5 and 6 and completed frame 5, two sets
// are freed and the third stays. Passing a frame the GPU still works on would let a set be
// rewritten while in use.
void VulkanCommandProcessor::ReclaimTransientDescriptorSets(uint64_t completed_frame) {
  while (!transient_descriptor_sets_in_use_.empty() &&
         transient_descriptor_sets_in_use_.front().frame <= completed_frame) {
    // This is a reference into the queue, so the set is copied to the free list before the entry
    // is popped.
    const TransientDescriptorSet& used = transient_descriptor_sets_in_use_.front();
    transient_descriptor_sets_free_[size_t(used.layout)].push_back(used.set);
    transient_descriptor_sets_in_use_.pop_front();
  }
}

// Binds a graphics pipeline from outside the guest pipeline cache. The dirty flags are raised
// before the redundancy test, so they are set even when the pipeline is already bound and the call
// records nothing.
void VulkanCommandProcessor::BindNonCacheGraphicsPipeline(VkPipeline pipeline,
                                                          bool has_dynamic_depth_bias,
                                                          bool has_dynamic_blend_constants,
                                                          bool has_dynamic_stencil) {
  // States the pipeline keeps fixed: the guest pipeline bound next expects them recorded again.
  if (!has_dynamic_depth_bias) {
    // Without this flag, a guest draw asking for the same bias as before would find the stored
    // value equal and skip the command, although the fixed state of this pipeline has replaced it.
    dynamic_state_dirty_ |= kDynamicStateDepthBias;
  }
  if (!has_dynamic_blend_constants) {
    dynamic_state_dirty_ |= kDynamicStateBlendConstants;
  }
  if (!has_dynamic_stencil) {
    dynamic_state_dirty_ |= kDynamicStateStencilAll;
  }
  if (pipeline == current_external_graphics_pipeline_) {
    return;
  }
  auto* bind =
      recorded_command_buffer_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
  bind->pipeline = pipeline;
  current_external_graphics_pipeline_ = pipeline;
  // Guest and external pipelines share the one graphics bind point, so binding either forgets the
  // other. If the old guest handle stayed here, BindGuestGraphicsPipeline would take it as still
  // bound and skip a bind that is needed.
  current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  current_guest_graphics_pipeline_layout_ = nullptr;
}

// Returns true only when a bind was recorded, so the caller can tell a change of pipeline from a
// repeat. The current layout pointer is left as it is.
bool VulkanCommandProcessor::BindGuestGraphicsPipeline(VkPipeline pipeline) {
  if (pipeline == current_guest_graphics_pipeline_) {
    return false;
  }
  auto* bind =
      recorded_command_buffer_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
  bind->pipeline = pipeline;
  current_guest_graphics_pipeline_ = pipeline;
  current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  return true;
}

// Compute has a bind point of its own, so this leaves both tracked graphics pipelines alone.
void VulkanCommandProcessor::BindComputePipeline(VkPipeline pipeline) {
  if (pipeline == current_compute_pipeline_) {
    return;
  }
  auto* bind =
      recorded_command_buffer_.AppendCommand<recorded::BindPipeline>(RecordedCommand::BindPipeline);
  bind->bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
  bind->pipeline = pipeline;
  current_compute_pipeline_ = pipeline;
}

// Records the viewport only when it differs from the last one recorded or its flag is already
// raised. The flag takes precedence: after ResetBindingsAndDynamicState an equal viewport is
// recorded too, because the stored copy no longer describes the command buffer. The other setters
// below follow the same scheme.
void VulkanCommandProcessor::SetViewport(const VkViewport& viewport) {
  // Compared as floats: a NaN never equals the current value and is recorded each time.
  if (!(dynamic_state_dirty_ & kDynamicStateViewport) &&
      (viewport.x != dynamic_viewport_.x || viewport.y != dynamic_viewport_.y ||
       viewport.width != dynamic_viewport_.width || viewport.height != dynamic_viewport_.height ||
       viewport.minDepth != dynamic_viewport_.minDepth ||
       viewport.maxDepth != dynamic_viewport_.maxDepth)) {
    dynamic_state_dirty_ |= kDynamicStateViewport;
  }
  if (!(dynamic_state_dirty_ & kDynamicStateViewport)) {
    return;
  }
  dynamic_viewport_ = viewport;
  // The extra size reserves room directly behind the command's fixed part, and set + 1 points at
  // that room. The count written here must match the number of viewports that follow.
  auto* set = recorded_command_buffer_.AppendCommand<recorded::SetViewport>(
      RecordedCommand::SetViewport, sizeof(VkViewport));
  set->first_viewport = 0;
  set->viewport_count = 1;
  std::memcpy(set + 1, &viewport, sizeof(viewport));
  dynamic_state_dirty_ &= ~uint32_t(kDynamicStateViewport);
}

void VulkanCommandProcessor::SetScissor(const VkRect2D& scissor) {
  if (!(dynamic_state_dirty_ & kDynamicStateScissor) &&
      (scissor.offset.x != dynamic_scissor_.offset.x ||
       scissor.offset.y != dynamic_scissor_.offset.y ||
       scissor.extent.width != dynamic_scissor_.extent.width ||
       scissor.extent.height != dynamic_scissor_.extent.height)) {
    dynamic_state_dirty_ |= kDynamicStateScissor;
  }
  if (!(dynamic_state_dirty_ & kDynamicStateScissor)) {
    return;
  }
  dynamic_scissor_ = scissor;
  auto* set = recorded_command_buffer_.AppendCommand<recorded::SetScissor>(
      RecordedCommand::SetScissor, sizeof(VkRect2D));
  set->first_scissor = 0;
  set->scissor_count = 1;
  std::memcpy(set + 1, &scissor, sizeof(scissor));
  dynamic_state_dirty_ &= ~uint32_t(kDynamicStateScissor);
}

// Both factors share one flag, so a change in either records the whole command. The clamp is
// always recorded as zero, which in Vulkan turns clamping off, so it needs no comparison.
void VulkanCommandProcessor::SetDepthBias(float constant_factor, float slope_factor) {
  if (!(dynamic_state_dirty_ & kDynamicStateDepthBias) &&
      (constant_factor != dynamic_depth_bias_constant_factor_ ||
       slope_factor != dynamic_depth_bias_slope_factor_)) {
    dynamic_state_dirty_ |= kDynamicStateDepthBias;
  }
  if (!(dynamic_state_dirty_ & kDynamicStateDepthBias)) {
    return;
  }
  dynamic_depth_bias_constant_factor_ = constant_factor;
  dynamic_depth_bias_slope_factor_ = slope_factor;
  auto* set =
      recorded_command_buffer_.AppendCommand<recorded::SetDepthBias>(RecordedCommand::SetDepthBias);
  set->constant_factor = constant_factor;
  set->clamp = 0.0f;
  set->slope_factor = slope_factor;
  dynamic_state_dirty_ &= ~uint32_t(kDynamicStateDepthBias);
}

void VulkanCommandProcessor::SetBlendConstants(const float (&constants)[4]) {
  // Bit for bit, as the registers hold them.
  if (!(dynamic_state_dirty_ & kDynamicStateBlendConstants) &&
      std::memcmp(constants, dynamic_blend_constants_, sizeof(constants)) != 0) {
    dynamic_state_dirty_ |= kDynamicStateBlendConstants;
  }
  if (!(dynamic_state_dirty_ & kDynamicStateBlendConstants)) {
    return;
  }
  std::memcpy(dynamic_blend_constants_, constants, sizeof(constants));
  auto* set = recorded_command_buffer_.AppendCommand<recorded::SetBlendConstants>(
      RecordedCommand::SetBlendConstants);
  std::memcpy(set->blend_constants, constants, sizeof(constants));
  dynamic_state_dirty_ &= ~uint32_t(kDynamicStateBlendConstants);
}

// Stores the requested values and raises a flag for each face that changed, then lets
// RecordPendingStencilState write the commands. Flags that were raised earlier are kept, so values
// invalidated by a pipeline bind are recorded even when they are unchanged.
void VulkanCommandProcessor::SetStencilState(const StencilFaceValues& compare_mask,
                                             const StencilFaceValues& write_mask,
                                             const StencilFaceValues& reference) {
  auto update = [this](const StencilFaceValues& requested, StencilFaceValues& current,
                       uint32_t front_bit) {
    // Each pair's back flag is the bit after its front flag.
    if (requested.front != current.front) {
      dynamic_state_dirty_ |= front_bit;
    }
    if (requested.back != current.back) {
      dynamic_state_dirty_ |= front_bit << 1;
    }
    current = requested;
  };
  update(compare_mask, dynamic_stencil_compare_mask_, kDynamicStateStencilCompareMaskFront);
  update(write_mask, dynamic_stencil_write_mask_, kDynamicStateStencilWriteMaskFront);
  update(reference, dynamic_stencil_reference_, kDynamicStateStencilReferenceFront);
  RecordPendingStencilState();
}

// Turns the stencil flags into as few commands as it can, reading the values from the stored
// state. For each pair it records nothing, one face, both faces in one command, or two commands
// when both changed to different values.
void VulkanCommandProcessor::RecordPendingStencilState() {
  struct Pair {
    const StencilFaceValues& current;
    uint32_t front_bit;
    RecordedCommand command;
  };
  const Pair pairs[] = {
      {dynamic_stencil_compare_mask_, kDynamicStateStencilCompareMaskFront,
       RecordedCommand::SetStencilCompareMask},
      {dynamic_stencil_write_mask_, kDynamicStateStencilWriteMaskFront,
       RecordedCommand::SetStencilWriteMask},
      {dynamic_stencil_reference_, kDynamicStateStencilReferenceFront,
       RecordedCommand::SetStencilReference},
  };
  auto record = [this](RecordedCommand command, VkStencilFaceFlags faces, uint32_t value) {
    auto* set = recorded_command_buffer_.AppendCommand<recorded::SetStencilValue>(command);
    set->face_mask = faces;
    set->value = value;
  };
  for (const Pair& pair : pairs) {
    const uint32_t back_bit = pair.front_bit << 1;
    const bool front_dirty = (dynamic_state_dirty_ & pair.front_bit) != 0;
    const bool back_dirty = (dynamic_state_dirty_ & back_bit) != 0;
    const bool same = pair.current.front == pair.current.back;
    if (front_dirty) {
      // Equal values go out as one command for both faces. If both faces change to 0x0F, one
      // command is recorded; if only the front does and the back stays 0xFF, only the front face
      // is written. Rewriting a back face that is not dirty does no harm, because it already holds
      // the same value.
      if (same) {
        record(pair.command, VK_STENCIL_FACE_FRONT_AND_BACK, pair.current.front);
      } else {
        record(pair.command, VK_STENCIL_FACE_FRONT_BIT, pair.current.front);
        if (back_dirty) {
          record(pair.command, VK_STENCIL_FACE_BACK_BIT, pair.current.back);
        }
      }
    } else if (back_dirty) {
      if (same) {
        record(pair.command, VK_STENCIL_FACE_FRONT_AND_BACK, pair.current.front);
      } else {
        record(pair.command, VK_STENCIL_FACE_BACK_BIT, pair.current.back);
      }
    }
    dynamic_state_dirty_ &= ~(pair.front_bit | back_bit);
  }
}

// Forgets everything tracked as bound and marks all dynamic state dirty. It belongs with the start
// of a command buffer, since Vulkan carries neither bindings nor dynamic state over from another
// one.
void VulkanCommandProcessor::ResetBindingsAndDynamicState() {
  current_guest_graphics_pipeline_ = VK_NULL_HANDLE;
  current_external_graphics_pipeline_ = VK_NULL_HANDLE;
  current_compute_pipeline_ = VK_NULL_HANDLE;
  current_guest_graphics_pipeline_layout_ = nullptr;
  dynamic_state_dirty_ = kDynamicStateAll;
}

}  // namespace qov::graphics::vulkan
