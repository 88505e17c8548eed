// The draw's dynamic state (viewport, scissor, depth bias, blend constants, stencil masks and
// references), recorded only where it differs from what the submission already holds.

#include <algorithm>
#include <bit>
#include <cstring>

#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_command_processor.h"
#include "graphics/vulkan/vulkan_draw_state.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "graphics/vulkan/vulkan_texture_cache.h"

namespace qov::graphics::vulkan {

namespace {

// Guest scissors of interface draws are authored for a 1280 x 720 surface.
constexpr uint64_t kRemapReferenceWidth = 1280;
// Each axis is scaled against its own reference, so the two factors differ when the target is not
// 16:9.
constexpr uint64_t kRemapReferenceHeight = 720;

// Used for left and top edges. The product is formed in 64 bits so that it cannot overflow, then
// rounded down and limited to the extent: 101 on a 1920 wide target is 151.5 and becomes 151.
uint32_t ScaleFloor(uint32_t value, uint32_t extent, uint64_t reference) {
  return uint32_t(std::min<uint64_t>(extent, uint64_t(value) * extent / reference));
}

// An edge that lies on the reference's far side maps onto the extent exactly; the others round
// outwards so that no remapped pixel is lost.
uint32_t ScaleCeil(uint32_t value, uint32_t extent, uint64_t reference) {
  if (value == extent) {
    return value;
  }
  // Adding reference - 1 before the division rounds up: 101 on a 1920 wide target becomes 152,
  // where ScaleFloor gives 151.
  return uint32_t(
      std::min<uint64_t>(extent, (uint64_t(value) * extent + reference - 1) / reference));
}

bool ViewportDiffers(const VkViewport& a, const VkViewport& b) {
  // A NaN never compares equal, so it is recorded every time.
  return !(a.x == b.x) || !(a.y == b.y) || !(a.width == b.width) || !(a.height == b.height) ||
         !(a.minDepth == b.minDepth) || !(a.maxDepth == b.maxDepth);
}

bool ScissorDiffers(const VkRect2D& a, const VkRect2D& b) {
  return a.offset.x != b.offset.x || a.offset.y != b.offset.y || a.extent.width != b.extent.width ||
         a.extent.height != b.extent.height;
}

using StencilSetter = void (DynamicStateSink::*)(VkStencilFaceFlags, uint32_t);

// One front/back pair: both faces in one command when they agree.
void RecordStencilPair(const uint32_t (&values)[2], uint32_t front_bit, uint32_t& dirty,
                       DynamicStateSink& sink, StencilSetter set) {
  // Relies on each back face bit lying directly above its front face bit in the dirty mask;
  // UpdateStencil makes the same assumption.
  const uint32_t back_bit = front_bit << 1;
  // Equal values allow the combined command even if only one face is dirty, because the other face
  // is merely set to the value it already has. If the front stays 1 and the back changes from 2 to
  // 1, one command with 1 covers both.
  const bool same = values[0] == values[1];
  if (dirty & front_bit) {
    if (same) {
      (sink.*set)(VK_STENCIL_FACE_FRONT_AND_BACK, values[0]);
    } else {
      (sink.*set)(VK_STENCIL_FACE_FRONT_BIT, values[0]);
      // With different values the back face is recorded only for its own dirty bit; a change of
      // the front alone costs one command.
      if (dirty & back_bit) {
        (sink.*set)(VK_STENCIL_FACE_BACK_BIT, values[1]);
      }
    }
  } else if (dirty & back_bit) {
    if (same) {
      (sink.*set)(VK_STENCIL_FACE_FRONT_AND_BACK, values[0]);
    } else {
      (sink.*set)(VK_STENCIL_FACE_BACK_BIT, values[1]);
    }
  }
  dirty &= ~(front_bit | back_bit);
}

// Sets a value's dirty bit when it changes, and stores it.
void UpdateStencil(uint32_t (&current)[2], uint32_t front, uint32_t back, uint32_t front_bit,
                   uint32_t& dirty) {
  // Bits are only added here. One that is already set must survive an unchanged value, because the
  // submission may not hold that value yet.
  if (current[0] != front) {
    dirty |= front_bit;
  }
  if (current[1] != back) {
    dirty |= front_bit << 1;
  }
  current[0] = front;
  current[1] = back;
}

}  // namespace

VkViewport DynamicStateViewport(const draw_util::HostViewport& viewport) {
  // Vulkan requires a viewport width above zero, so an empty guest viewport becomes a 1 x 1 one at
  // (-1, -1), which ends where the framebuffer begins and therefore covers none of its pixels.
  if (!viewport.width || !viewport.height) {
    return {-1.0f, -1.0f, 1.0f, 1.0f, viewport.z_min, viewport.z_max};
  }
  return {float(viewport.left),   float(viewport.top), float(viewport.width),
          float(viewport.height), viewport.z_min,      viewport.z_max};
}

// Scales the edges rather than the size, so that both sides round outwards. On a 1920 wide target,
// left 101 and width 100 give the edges 151 and 302, thus a width of 151; scaling the width alone
// would give 150 and lose the last column.
draw_util::Scissor RemapScissor(const draw_util::Scissor& scissor, uint32_t width,
                                uint32_t height) {
  const uint32_t right = ScaleCeil(scissor.left + scissor.width, width, kRemapReferenceWidth);
  const uint32_t bottom = ScaleCeil(scissor.top + scissor.height, height, kRemapReferenceHeight);
  const uint32_t left = ScaleFloor(scissor.left, width, kRemapReferenceWidth);
  const uint32_t top = ScaleFloor(scissor.top, height, kRemapReferenceHeight);
  draw_util::Scissor remapped;
  remapped.left = left;
  remapped.top = top;
  // Edges limited to the extent can coincide: a scissor starting at 1400 on a 1920 wide target has
  // both at 1920. The comparison yields an empty rectangle and keeps the unsigned subtraction from
  // wrapping.
  remapped.width = right > left ? right - left : 0;
  remapped.height = bottom > top ? bottom - top : 0;
  return remapped;
}

// The remap works in unscaled pixels, and the resolution scale is applied last to offset and size
// alike: at a scale of 2, left 100 and width 50 become 200 and 100.
VkRect2D DynamicStateScissor(const RegisterFile& regs, const DynamicStateDraw& draw,
                             uint32_t scale_x, uint32_t scale_y) {
  draw_util::Scissor scissor;
  if (draw.remapped) {
    // The remap's extents bound the rectangle instead of the surface pitch.
    draw_util::GetScissor(regs, scissor, false);
    scissor = RemapScissor(scissor, draw.remap_source_width, draw.remap_source_height);
  } else {
    draw_util::GetScissor(regs, scissor);
  }
  VkRect2D rect;
  rect.offset.x = int32_t(scissor.left * scale_x);
  rect.offset.y = int32_t(scissor.top * scale_y);
  rect.extent.width = scissor.width * scale_x;
  rect.extent.height = scissor.height * scale_y;
  return rect;
}

void RecordedDynamicStateSink::SetViewport(const VkViewport& viewport) {
  auto* set = commands_.AppendCommand<recorded::SetViewport>(RecordedCommand::SetViewport,
                                                             sizeof(VkViewport));
  set->first_viewport = 0;
  set->viewport_count = 1;
  // The viewport follows the fixed part of the command directly, in the extra bytes requested from
  // AppendCommand. The scissor below is stored the same way.
  std::memcpy(set + 1, &viewport, sizeof(viewport));
}

void RecordedDynamicStateSink::SetScissor(const VkRect2D& scissor) {
  auto* set =
      commands_.AppendCommand<recorded::SetScissor>(RecordedCommand::SetScissor, sizeof(VkRect2D));
  set->first_scissor = 0;
  set->scissor_count = 1;
  std::memcpy(set + 1, &scissor, sizeof(scissor));
}

void RecordedDynamicStateSink::SetDepthBias(float constant_factor, float slope_factor) {
  auto* set = commands_.AppendCommand<recorded::SetDepthBias>(RecordedCommand::SetDepthBias);
  set->constant_factor = constant_factor;
  // A clamp of zero leaves the bias unlimited in Vulkan.
  set->clamp = 0.0f;
  set->slope_factor = slope_factor;
}

void RecordedDynamicStateSink::SetBlendConstants(const float constants[4]) {
  auto* set =
      commands_.AppendCommand<recorded::SetBlendConstants>(RecordedCommand::SetBlendConstants);
  std::memcpy(set->blend_constants, constants, sizeof(set->blend_constants));
}

void RecordedDynamicStateSink::SetStencilCompareMask(VkStencilFaceFlags face_mask, uint32_t value) {
  SetStencil(RecordedCommand::SetStencilCompareMask, face_mask, value);
}

void RecordedDynamicStateSink::SetStencilWriteMask(VkStencilFaceFlags face_mask, uint32_t value) {
  SetStencil(RecordedCommand::SetStencilWriteMask, face_mask, value);
}

void RecordedDynamicStateSink::SetStencilReference(VkStencilFaceFlags face_mask, uint32_t value) {
  SetStencil(RecordedCommand::SetStencilReference, face_mask, value);
}

// The three stencil commands share one argument layout, so only the command id tells them apart
// when they are played back.
void RecordedDynamicStateSink::SetStencil(RecordedCommand command, VkStencilFaceFlags face_mask,
                                          uint32_t value) {
  auto* set = commands_.AppendCommand<recorded::SetStencilValue>(command);
  set->face_mask = face_mask;
  set->value = value;
}

// Records a state when its dirty bit is set or its value differs from current. The bit covers a
// command buffer that has not received the state yet, the comparison covers a change between
// draws. Whenever something is recorded, current is updated and the bit cleared along with it; if
// these got out of step, a later draw would run with stale state.
void RecordDynamicState(const RegisterFile& regs, const DynamicStateEnvironment& environment,
                        const DynamicStateDraw& draw, DynamicStateValues& current, uint32_t& dirty,
                        DynamicStateSink& sink) {
  const uint32_t scale_x = environment.resolution_scale_x;
  const uint32_t scale_y = environment.resolution_scale_y;

  const VkViewport viewport = DynamicStateViewport(*draw.viewport);
  if ((dirty & kDynamicStateBitViewport) || ViewportDiffers(viewport, current.viewport)) {
    current.viewport = viewport;
    sink.SetViewport(viewport);
    // Cleared only after the sink call: dirty can be the processor's own mask, and the processor's
    // viewport filter, which the sink goes through, works with the same bit. The scissor below
    // follows the same order.
    dirty &= ~uint32_t(kDynamicStateBitViewport);
  }
  const VkRect2D scissor = DynamicStateScissor(regs, draw, scale_x, scale_y);
  if ((dirty & kDynamicStateBitScissor) || ScissorDiffers(scissor, current.scissor)) {
    current.scissor = scissor;
    sink.SetScissor(scissor);
    dirty &= ~uint32_t(kDynamicStateBitScissor);
  }

  // The interlock path does depth, stencil and blending in the fragment shader.
  if (environment.interlock) {
    // The dirty bits of the states below stay set, so they are still pending for a later draw that
    // does not use this path.
    return;
  }

  float poly_offset_scale, poly_offset;
  draw_util::GetPolygonOffset(regs, draw.primitive_polygonal, poly_offset_scale, poly_offset);
  // The guest's offset is in units of the depth format's last bit: 24-bit unorm has 2^24 - 1
  // steps, the 20e4 float format is scaled by 2^24 like the host's float depth.
  const bool depth_float24 = (regs.Get(reg::RB_DEPTH_INFO) >> 16) & 1;
  // Bit 16 of RB_DEPTH_INFO selects the float format. An offset of 0.5 becomes 8388608 steps there
  // and 8388607.5 with 24-bit unorm.
  const float constant_factor = poly_offset * (depth_float24 ? 16777216.0f : 16777215.0f);
  // The slope is per guest pixel; the 1/16 is the guest's subpixel precision.
  const float slope_factor = poly_offset_scale * float(std::max(scale_x, scale_y)) * 0.0625f;
  // Written as negated equality so that a NaN counts as a change and is recorded each time, unlike
  // the blend constants below.
  if ((dirty & kDynamicStateBitDepthBias) ||
      !(constant_factor == current.depth_bias_constant_factor) ||
      !(slope_factor == current.depth_bias_slope_factor)) {
    current.depth_bias_constant_factor = constant_factor;
    current.depth_bias_slope_factor = slope_factor;
    sink.SetDepthBias(constant_factor, slope_factor);
    dirty &= ~uint32_t(kDynamicStateBitDepthBias);
  }

  float blend_constants[4];
  // The four constants lie in consecutive registers starting at RB_BLEND_RED.
  for (uint32_t i = 0; i < 4; ++i) {
    blend_constants[i] = regs.GetFloat(reg::RB_BLEND_RED + i);
  }
  // Bit for bit: a NaN constant that stays the same is not recorded again.
  if ((dirty & kDynamicStateBitBlendConstants) ||
      std::memcmp(blend_constants, current.blend_constants, sizeof(blend_constants)) != 0) {
    std::memcpy(current.blend_constants, blend_constants, sizeof(blend_constants));
    sink.SetBlendConstants(blend_constants);
    dirty &= ~uint32_t(kDynamicStateBitBlendConstants);
  }

  // Bit 0 enables the stencil test. While it is off the registers are not read and the previous
  // values stay, so draws that switch stencil on and off with the same masks record nothing new.
  if (draw.normalized_depth_control & 1) {
    uint32_t front = regs.Get(reg::RB_STENCILREFMASK);
    uint32_t back = front;
    // Bit 7 gives back faces their own register, which matters only for polygons; otherwise both
    // faces use the front one.
    if (draw.primitive_polygonal && ((draw.normalized_depth_control >> 7) & 1)) {
      if (environment.separate_stencil_mask_ref) {
        back = regs.Get(reg::RB_STENCILREFMASK_BF);
      } else {
        // One mask and reference for both faces: those of the faces that are drawn.
        const bool cull_front = regs.Get(reg::PA_SU_SC_MODE_CNTL) & 1;
        // With front faces culled only back faces reach the stencil test, so their register is
        // used for both. Otherwise the front register wins, even if back faces are drawn too.
        back = cull_front ? regs.Get(reg::RB_STENCILREFMASK_BF) : front;
        front = back;
      }
    }
    // The register packs the reference into bits 0 to 7, the compare mask into 8 to 15 and the
    // write mask into 16 to 23: 0x00F0FF01 means reference 1, compare mask 0xFF and write mask
    // 0xF0.
    UpdateStencil(current.stencil_compare_mask, (front >> 8) & 0xFF, (back >> 8) & 0xFF,
                  kDynamicStateBitStencilCompareMaskFront, dirty);
    UpdateStencil(current.stencil_write_mask, (front >> 16) & 0xFF, (back >> 16) & 0xFF,
                  kDynamicStateBitStencilWriteMaskFront, dirty);
    UpdateStencil(current.stencil_reference, front & 0xFF, back & 0xFF,
                  kDynamicStateBitStencilReferenceFront, dirty);
  }
  // Also without stencil: a new submission's states are recorded with the values kept.
  RecordStencilPair(current.stencil_compare_mask, kDynamicStateBitStencilCompareMaskFront, dirty,
                    sink, &DynamicStateSink::SetStencilCompareMask);
  RecordStencilPair(current.stencil_write_mask, kDynamicStateBitStencilWriteMaskFront, dirty, sink,
                    &DynamicStateSink::SetStencilWriteMask);
  RecordStencilPair(current.stencil_reference, kDynamicStateBitStencilReferenceFront, dirty, sink,
                    &DynamicStateSink::SetStencilReference);
}

namespace {

// Viewport and scissor through the processor's filters, which other recorders share.
class ProcessorDynamicStateSink final : public RecordedDynamicStateSink {
 public:
  // Depth bias, blend constants and stencil keep the base class's behaviour and are appended
  // straight to the processor's command buffer; only viewport and scissor are redirected.
  explicit ProcessorDynamicStateSink(VulkanCommandProcessor& processor)
      : RecordedDynamicStateSink(processor.recorded_command_buffer()), processor_(processor) {}

  void SetViewport(const VkViewport& viewport) override { processor_.SetViewport(viewport); }
  void SetScissor(const VkRect2D& scissor) override { processor_.SetScissor(scissor); }

 private:
  VulkanCommandProcessor& processor_;
};

}  // namespace

// Gathers the device and cache settings, loads the processor's recorded values into a
// DynamicStateValues, lets the free function decide what to record, and stores the results back.
void VulkanCommandProcessor::RecordDynamicState(const draw_util::HostViewport& viewport,
                                                bool primitive_polygonal,
                                                uint32_t normalized_depth_control, bool remapped) {
  DynamicStateEnvironment environment;
  // Without a texture cache the scale keeps the environment's defaults, and without a render
  // target cache the interlock path counts as unused.
  if (texture_cache_) {
    environment.resolution_scale_x = texture_cache_->draw_resolution_scale_x();
    environment.resolution_scale_y = texture_cache_->draw_resolution_scale_y();
  }
  environment.interlock =
      render_target_cache_ &&
      render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  environment.separate_stencil_mask_ref = device_.properties().separateStencilMaskRef;

  DynamicStateDraw draw;
  // Only the address is kept, so the caller's viewport must outlive the draw structure, which it
  // does because the structure does not leave this call.
  draw.viewport = &viewport;
  draw.primitive_polygonal = primitive_polygonal;
  draw.normalized_depth_control = normalized_depth_control;
  draw.remapped = remapped;
  // The source size is filled in only for remapped draws; DynamicStateScissor does not read it for
  // others.
  if (remapped) {
    const UiC0RemapConfig& config = GetUiC0RemapConfig();
    draw.remap_source_width = config.source_width;
    draw.remap_source_height = config.source_height;
  }

  // The processor's recorded values are the only copy: other recorders (transfers, resolves, the
  // swap) set them through the same filters and dirty bits, so the decisions start from them and
  // what the draw records is stored back into them.
  DynamicStateValues values;
  values.viewport = dynamic_viewport_;
  values.scissor = dynamic_scissor_;
  values.depth_bias_constant_factor = dynamic_depth_bias_constant_factor_;
  values.depth_bias_slope_factor = dynamic_depth_bias_slope_factor_;
  std::memcpy(values.blend_constants, dynamic_blend_constants_, sizeof(values.blend_constants));
  // Converts named faces to the array form of the free function: index 0 is the front and index 1
  // the back, the same order as the dirty bits.
  const auto load_stencil = [](const StencilFaceValues& from, uint32_t(&to)[2]) {
    to[0] = from.front;
    to[1] = from.back;
  };
  load_stencil(dynamic_stencil_compare_mask_, values.stencil_compare_mask);
  load_stencil(dynamic_stencil_write_mask_, values.stencil_write_mask);
  load_stencil(dynamic_stencil_reference_, values.stencil_reference);
  ProcessorDynamicStateSink sink(*this);
  // The namespace is needed because the unqualified name would find this member function first.
  // The dirty mask is passed by reference, so bits cleared during recording are cleared in the
  // processor as well.
  vulkan::RecordDynamicState(register_file(), environment, draw, values, dynamic_state_dirty_,
                             sink);
  // Viewport and scissor are not copied back, since they went through the processor's own
  // SetViewport and SetScissor. The other states bypassed the processor and would be compared with
  // outdated values at the next draw without these stores.
  dynamic_depth_bias_constant_factor_ = values.depth_bias_constant_factor;
  dynamic_depth_bias_slope_factor_ = values.depth_bias_slope_factor;
  std::memcpy(dynamic_blend_constants_, values.blend_constants, sizeof(values.blend_constants));
  const auto store_stencil = [](const uint32_t(&from)[2], StencilFaceValues& to) {
    to.front = from[0];
    to.back = from[1];
  };
  store_stencil(values.stencil_compare_mask, dynamic_stencil_compare_mask_);
  store_stencil(values.stencil_write_mask, dynamic_stencil_write_mask_);
  store_stencil(values.stencil_reference, dynamic_stencil_reference_);
}

}  // namespace qov::graphics::vulkan
