#pragma once

// The per-draw state decisions of the Vulkan command processor, as functions of the register
// file and the draw's derived inputs alone: the system constants block, the dynamic state to
// record given what is already recorded, and the UI c0 remap of a draw. The processor's members
// gather the inputs from its caches and device and call these; tests call them directly.
//
// All of them run on the "GPU Commands" thread; none allocates.

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/primitive_processor.h"
#include "graphics/register_file.h"
#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor_switches.h"
#include "graphics/vulkan/recorded_command_buffer.h"

namespace qov::graphics::vulkan {

// System constants

// What the system constants need of one texture binding.
struct SystemConstantsTexture {
  bool valid = false;
  uint8_t swizzled_signs = 0;
  // The unsigned version, or else the signed one, reads scaled resolve output.
  bool resolution_scaled = false;
  // Four 3-bit selectors; 0x924 (all zero) for an invalid binding.
  uint32_t host_swizzle = 0x924;
};

// The device's and the caches' facts that stay fixed for a run.
struct SystemConstantsEnvironment {
  uint32_t resolution_scale_x = 1;
  uint32_t resolution_scale_y = 1;
  // The render target cache writes EDRAM from the fragment shader (interlock path).
  bool interlock = false;
  // The render target cache keeps gamma render targets as 16-bit unorm (no gamma conversion in
  // the shader).
  bool gamma_render_targets_as_unorm16 = false;
  bool k_16_16_as_float = false;
  bool k_16_16_16_16_as_float = false;
  bool snorm16_render_target_full_range = false;
  // Without it the shaders swizzle texels themselves, from `texture_swizzles`.
  bool image_view_format_swizzle = true;
};

// One draw's inputs beside the registers.
struct SystemConstantsDraw {
  bool primitive_polygonal = false;
  const PrimitiveProcessingResult* primitive = nullptr;
  // The vertex shader loads its 32-bit index from guest memory itself.
  bool vertex_index_load = false;
  uint32_t compute_memexport_vertex_count = 0;
  const draw_util::HostViewport* viewport = nullptr;
  // Bit n: the draw's shaders sample fetch constant n.
  uint32_t used_texture_mask = 0;
  uint32_t normalized_depth_control = 0;
  uint32_t normalized_color_mask = 0;
  // 32 entries by fetch constant, read for the bits of `used_texture_mask`; null: all invalid.
  const SystemConstantsTexture* textures = nullptr;
};

// Writes every member the draw determines into `constants`, member by member; members the draw
// does not determine keep their contents. True when any written member changed (a float that
// compares unequal, or either value not a number), so that the block must be uploaded again.
bool FillSystemConstants(const RegisterFile& regs, const SystemConstantsEnvironment& environment,
                         const SystemConstantsDraw& draw, QovSystemConstants& constants);

// Dynamic state

// The dynamic state a draw needs, and the last recorded values with their dirty bits.
struct DynamicStateValues {
  VkViewport viewport = {};
  VkRect2D scissor = {};
  float depth_bias_constant_factor = 0.0f;
  float depth_bias_slope_factor = 0.0f;
  float blend_constants[4] = {};
  // [0] front, [1] back.
  uint32_t stencil_compare_mask[2] = {};
  uint32_t stencil_write_mask[2] = {};
  uint32_t stencil_reference[2] = {};
};

// The dirty bits of the recorded values, in the order the draw path records them (the
// processor's own bits have the same values).
enum DynamicStateBit : uint32_t {
  kDynamicStateBitViewport = 1u << 0,
  kDynamicStateBitScissor = 1u << 1,
  kDynamicStateBitDepthBias = 1u << 2,
  kDynamicStateBitBlendConstants = 1u << 3,
  kDynamicStateBitStencilCompareMaskFront = 1u << 4,
  kDynamicStateBitStencilCompareMaskBack = 1u << 5,
  kDynamicStateBitStencilWriteMaskFront = 1u << 6,
  kDynamicStateBitStencilWriteMaskBack = 1u << 7,
  kDynamicStateBitStencilReferenceFront = 1u << 8,
  kDynamicStateBitStencilReferenceBack = 1u << 9,
  kDynamicStateBitAll = (1u << 10) - 1,
};

struct DynamicStateEnvironment {
  uint32_t resolution_scale_x = 1;
  uint32_t resolution_scale_y = 1;
  // On the interlock path only viewport and scissor are dynamic.
  bool interlock = false;
  bool separate_stencil_mask_ref = true;
};

struct DynamicStateDraw {
  const draw_util::HostViewport* viewport = nullptr;
  bool primitive_polygonal = false;
  uint32_t normalized_depth_control = 0;
  // The UI c0 remap applies (the scissor maps from 1280 x 720 into the source extents).
  bool remapped = false;
  uint32_t remap_source_width = 0;
  uint32_t remap_source_height = 0;
};

// The host viewport of a draw: a zero-sized one lies off every render area (x = y = -1, 1 x 1).
VkViewport DynamicStateViewport(const draw_util::HostViewport& viewport);
// The host scissor of a draw, in host pixels.
VkRect2D DynamicStateScissor(const RegisterFile& regs, const DynamicStateDraw& draw,
                             uint32_t scale_x, uint32_t scale_y);
// Maps a guest scissor from the 1280 x 720 space into `width` x `height`.
draw_util::Scissor RemapScissor(const draw_util::Scissor& scissor, uint32_t width, uint32_t height);

// Where the draw's values go: the processor's viewport and scissor filters and its recorded
// command stream. A stencil call carries the face mask (1 front, 2 back, 3 both).
class DynamicStateSink {
 public:
  virtual void SetViewport(const VkViewport& viewport) = 0;
  virtual void SetScissor(const VkRect2D& scissor) = 0;
  virtual void SetDepthBias(float constant_factor, float slope_factor) = 0;
  virtual void SetBlendConstants(const float constants[4]) = 0;
  virtual void SetStencilCompareMask(VkStencilFaceFlags face_mask, uint32_t value) = 0;
  virtual void SetStencilWriteMask(VkStencilFaceFlags face_mask, uint32_t value) = 0;
  virtual void SetStencilReference(VkStencilFaceFlags face_mask, uint32_t value) = 0;

 protected:
  ~DynamicStateSink() = default;
};

// Every call as its command in a recorded command stream (viewport and scissor with first index
// 0 and count 1, depth bias with a clamp of 0).
class RecordedDynamicStateSink : public DynamicStateSink {
 public:
  explicit RecordedDynamicStateSink(RecordedCommandBuffer& commands) : commands_(commands) {}

  void SetViewport(const VkViewport& viewport) override;
  void SetScissor(const VkRect2D& scissor) override;
  void SetDepthBias(float constant_factor, float slope_factor) override;
  void SetBlendConstants(const float constants[4]) override;
  void SetStencilCompareMask(VkStencilFaceFlags face_mask, uint32_t value) override;
  void SetStencilWriteMask(VkStencilFaceFlags face_mask, uint32_t value) override;
  void SetStencilReference(VkStencilFaceFlags face_mask, uint32_t value) override;

 private:
  void SetStencil(RecordedCommand command, VkStencilFaceFlags face_mask, uint32_t value);

  RecordedCommandBuffer& commands_;
};

// Compares the draw's values with `current`, whose bits in `dirty` (all set at a submission's
// start) force a record, hands what changed to `sink`, and leaves `current` holding the values
// handed over with their bits in `dirty` cleared. The stencil states left dirty are handed over
// also while stencil is off, with the values `current` keeps.
void RecordDynamicState(const RegisterFile& regs, const DynamicStateEnvironment& environment,
                        const DynamicStateDraw& draw, DynamicStateValues& current, uint32_t& dirty,
                        DynamicStateSink& sink);

// UI c0 remap

struct UiC0RemapDecision {
  // The draw's vertex shader and c0 match the configuration.
  bool matched = false;
  bool remapped = false;
  // The bit patterns that replace c0.x and c0.y (0 without a match).
  uint32_t replacement_c0_x = 0;
  uint32_t replacement_c0_y = 0;
};

// The remap decision of one draw whose vertex shader has microcode hash `vertex_shader_hash`
// and reads c0 (`reads_c0`). A matching draw that samples, through fetch constant 0, a 2D
// texture of exactly the source extents smaller than 1280 x 720 is matched but not remapped.
UiC0RemapDecision DecideUiC0Remap(const UiC0RemapConfig& config, const RegisterFile& regs,
                                  uint64_t vertex_shader_hash, bool reads_c0);

// The draw log's set of up to 256 remembered combinations. Insert is true (the caller logs)
// for a combination not seen before while the set has room.
class UiC0LogCombinations {
 public:
  static constexpr uint32_t kCapacity = 256;
  struct Combination {
    uint64_t hash;
    uint32_t width;
    uint32_t height;
    uint32_t type;
    bool remapped;
    bool operator==(const Combination&) const = default;
  };
  bool Insert(const Combination& combination);
  uint32_t size() const { return count_; }

 private:
  Combination combinations_[kCapacity];
  uint32_t count_ = 0;
};

// For a matched draw: remembers its combination in `combinations` and, when new, logs the
// "[brenmoor-ui-c0-log]" line. True when it logged.
bool LogUiC0RemapDraw(const RegisterFile& regs, uint64_t vertex_shader_hash,
                      const UiC0RemapDecision& decision, UiC0LogCombinations& combinations);

}  // namespace qov::graphics::vulkan
