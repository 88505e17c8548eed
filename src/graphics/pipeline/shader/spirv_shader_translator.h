#pragma once

// The SPIR-V translator: turns each analysed guest shader, per 64-bit modification key, into a
// module for the Vulkan back end. The device's features decide the SPIR-V version, extensions and
// emulation paths; the key holds the per-draw facts that change the code (its layouts below are a
// storage format of the pipeline storage files). The whole guest program runs inside one loop in
// `main`, driven by a program counter switched on per label; conditions of consecutive execs and
// instructions are merged into one if where they agree.
//
// The module's interface: set 0 holds the shared memory (binding 0, one, two or four ranges by the
// device's storage buffer range) and, on the interlock path, the EDRAM (binding 1); set 1 the
// system constants (0), the float constants of vertex (1) and pixel (2) shaders, the bool and
// loop constants (3) and the fetch constants (4); sets 2 and 3 the vertex and pixel textures then
// samplers. No push constants.
//
// One translation at a time per translator, on one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "graphics/host_vertex_shader_type.h"
#include "graphics/pipeline/shader/shader_translator.h"
#include "graphics/pipeline/shader/spirv_builder.h"

namespace qov::ui::vulkan {
class VulkanDevice;
}

namespace qov::graphics {

// One field of a modification key.
struct ModificationField {
  uint32_t shift;
  uint32_t width;
  constexpr uint64_t mask() const { return ((uint64_t{1} << width) - 1) << shift; }
  constexpr uint32_t end() const { return shift + width; }
};

// A 64-bit key read and written by field; Set returns the key for chaining.
template <typename Key>
struct ModificationBits {
  uint64_t value = 0;

  constexpr ModificationBits() = default;
  constexpr explicit ModificationBits(uint64_t key) : value(key) {}
  constexpr uint32_t Get(ModificationField field) const {
    return uint32_t((value & field.mask()) >> field.shift);
  }
  constexpr Key& Set(ModificationField field, uint32_t field_value) {
    value = (value & ~field.mask()) | ((uint64_t{field_value} << field.shift) & field.mask());
    return static_cast<Key&>(*this);
  }
};

// The key of a vertex shader translation (bits not listed stay zero).
struct VertexShaderModification : ModificationBits<VertexShaderModification> {
  static constexpr ModificationField kInterpolatorMask{0, 16};
  static constexpr ModificationField kOutputPointParameters{16, 1};
  static constexpr ModificationField kIndexableRegisterCount{17, 8};
  static constexpr ModificationField kUserClipPlaneCount{25, 3};
  static constexpr ModificationField kUserClipPlaneCull{28, 1};
  static constexpr ModificationField kVertexKillAnd{29, 1};
  static constexpr ModificationField kPointUserClipMode{30, 2};
  static constexpr ModificationField kHostVertexShaderType{32, 4};
  static constexpr ModificationField kTessellationMode{36, 2};

  using ModificationBits::ModificationBits;
  constexpr uint32_t interpolator_mask() const { return Get(kInterpolatorMask); }
  constexpr bool output_point_parameters() const { return Get(kOutputPointParameters) != 0; }
  constexpr uint32_t indexable_register_count() const { return Get(kIndexableRegisterCount); }
  constexpr uint32_t user_clip_plane_count() const { return Get(kUserClipPlaneCount); }
  constexpr bool user_clip_plane_cull() const { return Get(kUserClipPlaneCull) != 0; }
  constexpr bool vertex_kill_and() const { return Get(kVertexKillAnd) != 0; }
  constexpr uint32_t point_user_clip_mode() const { return Get(kPointUserClipMode); }
  constexpr HostVertexShaderType host_vertex_shader_type() const {
    return HostVertexShaderType(Get(kHostVertexShaderType));
  }
  constexpr uint32_t tessellation_mode() const { return Get(kTessellationMode); }
};

// The key of a pixel shader translation.
struct PixelShaderModification : ModificationBits<PixelShaderModification> {
  enum class DepthStencilMode : uint32_t {
    kNone = 0,
    // Early fragment tests may be declared.
    kEarlyHint = 1,
    // The shader writes depth converted to the guest's 20e4 format, truncating or rounding.
    kFloat24Truncating = 2,
    kFloat24Rounding = 3,
  };

  static constexpr ModificationField kInterpolatorMask{0, 16};
  static constexpr ModificationField kInterpolatorsCentroid{16, 16};
  static constexpr ModificationField kIndexableRegisterCount{32, 8};
  static constexpr ModificationField kParamGenEnable{40, 1};
  static constexpr ModificationField kParamGenInterpolator{41, 4};
  static constexpr ModificationField kParamGenPoint{45, 1};
  static constexpr ModificationField kDepthStencilMode{46, 3};
  static constexpr ModificationField kDepthFloat24PixelRate{49, 1};

  using ModificationBits::ModificationBits;
  constexpr uint32_t interpolator_mask() const { return Get(kInterpolatorMask); }
  constexpr uint32_t interpolators_centroid() const { return Get(kInterpolatorsCentroid); }
  constexpr uint32_t indexable_register_count() const { return Get(kIndexableRegisterCount); }
  constexpr bool param_gen_enable() const { return Get(kParamGenEnable) != 0; }
  constexpr uint32_t param_gen_interpolator() const { return Get(kParamGenInterpolator); }
  constexpr bool param_gen_point() const { return Get(kParamGenPoint) != 0; }
  constexpr DepthStencilMode depth_stencil_mode() const {
    return DepthStencilMode(Get(kDepthStencilMode));
  }
  constexpr bool depth_float24_pixel_rate() const { return Get(kDepthFloat24PixelRate) != 0; }
};

// The layouts are a storage format: the fields follow each other as listed, each half starting
// where its first field says.
namespace modification_layout {
using V = VertexShaderModification;
using P = PixelShaderModification;
static_assert(V::kOutputPointParameters.shift == V::kInterpolatorMask.end() &&
              V::kIndexableRegisterCount.shift == V::kOutputPointParameters.end() &&
              V::kUserClipPlaneCount.shift == V::kIndexableRegisterCount.end() &&
              V::kUserClipPlaneCull.shift == V::kUserClipPlaneCount.end() &&
              V::kVertexKillAnd.shift == V::kUserClipPlaneCull.end() &&
              V::kPointUserClipMode.shift == V::kVertexKillAnd.end() &&
              V::kPointUserClipMode.end() == 32 && V::kHostVertexShaderType.shift == 32 &&
              V::kTessellationMode.shift == V::kHostVertexShaderType.end() &&
              V::kTessellationMode.end() == 38);
static_assert(P::kInterpolatorsCentroid.shift == P::kInterpolatorMask.end() &&
              P::kInterpolatorsCentroid.end() == 32 && P::kIndexableRegisterCount.shift == 32 &&
              P::kParamGenEnable.shift == P::kIndexableRegisterCount.end() &&
              P::kParamGenInterpolator.shift == P::kParamGenEnable.end() &&
              P::kParamGenPoint.shift == P::kParamGenInterpolator.end() &&
              P::kDepthStencilMode.shift == P::kParamGenPoint.end() &&
              P::kDepthFloat24PixelRate.shift == P::kDepthStencilMode.end() &&
              P::kDepthFloat24PixelRate.end() == 50);
static_assert(V().Set(V::kHostVertexShaderType, 8).Set(V::kIndexableRegisterCount, 255).value ==
              ((uint64_t{8} << 32) | (uint64_t{255} << 17)));
static_assert(P().Set(P::kDepthStencilMode, 3).Set(P::kDepthFloat24PixelRate, 1).value ==
              ((uint64_t{1} << 46) | (uint64_t{1} << 47) | (uint64_t{1} << 49)));
}  // namespace modification_layout

class SpirvShaderTranslator : public ShaderTranslator {
 public:
  struct Features {
    // From a single flag: every boolean `all`, SPIR-V 1.5 and an unbounded storage buffer range
    // when set, SPIR-V 1.0 and 128 MiB when clear.
    explicit Features(bool all = false);
    // What the device enabled.
    explicit Features(const ui::vulkan::VulkanDevice& device);

    uint32_t spirv_version;
    uint32_t max_storage_buffer_range;
    bool full_draw_index_uint32;
    bool vertex_pipeline_stores_and_atomics;
    bool fragment_stores_and_atomics;
    bool clip_distance;
    bool cull_distance;
    bool image_view_format_swizzle;
    bool signed_zero_inf_nan_preserve_float32;
    bool denorm_flush_to_zero_float32;
    bool rounding_mode_rte_float32;
    bool fragment_shader_sample_interlock;
    bool demote_to_helper_invocation;
    bool sample_rate_shading;
    // EDRAM through fragment shader interlock: for tests only, the same code without the
    // interlock instructions, capability, extension and execution modes, so that it runs on a
    // device without interlock when no two invocations touch one pixel. Never set otherwise.
    bool fsi_strip_interlock_for_tests = false;
  };

  // The SPIR-V version word for a device: 1.5 from API 1.2, else 1.4 with VK_KHR_spirv_1_4, else
  // 1.3 from API 1.1, else 1.0.
  static uint32_t SpirvVersionFor(uint32_t api_version, bool khr_spirv_1_4);

  // Gamma and float encodings.
  // The guest's small unsigned floats as bit patterns, emitted at the builder's build point with
  // no state of a translation, so any builder may use them; `ext_inst_glsl_std_450` is the
  // builder's import of GLSL.std.450. Values are 32-bit scalars; a float argument may also be
  // given as its bits (any 32-bit integer type), and packed codes are 32-bit unsigned integers
  // whose field must lie within the word. The pre-clamped packers take a zero of either sign, as
  // a clamp may leave -0.
  // The 10-bit 7e3 code (bits 0-9, the rest zero) of a float already in [0, 31.875] (no NaN),
  // rounded to nearest even.
  static spv::Id PreClampedFloat32To7e3(SpirvBuilder& builder, spv::Id f32,
                                        spv::Id ext_inst_glsl_std_450);
  // As above for any float: NaN and negative values give 0, values above 31.875 every bit.
  static spv::Id Float32To7e3(SpirvBuilder& builder, spv::Id f32, spv::Id ext_inst_glsl_std_450);
  // The exact float (or its bits, with `result_as_uint`) of the 7e3 code at bit `f10_shift`.
  static spv::Id Float7e3To32(SpirvBuilder& builder, spv::Id f10_packed, uint32_t f10_shift,
                              bool result_as_uint, spv::Id ext_inst_glsl_std_450);
  // The 24-bit 20e4 code (bits 0-23, the rest zero) of a depth already in [0, 1], truncated or
  // rounded to nearest even; with `remap_from_0_5` the depth is the host's halved value in
  // [0, 0.5], giving the code of the unhalved one. Rounding just below 2 would carry out of the
  // field, hence the range.
  static spv::Id PreClampedDepthTo20e4(SpirvBuilder& builder, spv::Id f32,
                                       bool round_to_nearest_even, bool remap_from_0_5,
                                       spv::Id ext_inst_glsl_std_450);
  // The exact depth (or its bits) of the 20e4 code at bit `f24_shift`, halved exactly with
  // `remap_to_0_5`.
  static spv::Id Depth20e4To32(SpirvBuilder& builder, spv::Id f24_packed, uint32_t f24_shift,
                               bool remap_to_0_5, bool result_as_uint,
                               spv::Id ext_inst_glsl_std_450);

  // Interlock colour: the format words of the render targets in the system constants.
  // A render target's format word: the guest colour format in bits 0-3 with these flags. The
  // emitters switch on the whole word, so it carries exactly the combinations that
  // FsiColorFormatWithFlags gives.
  static constexpr uint32_t kFsiFormatFlag64bpp = 0x10;
  static constexpr uint32_t kFsiFormatFlagColorFixedPoint = 0x20;
  static constexpr uint32_t kFsiFormatFlagAlphaFixedPoint = 0x40;
  // The format word of a guest colour format (0-15); the unnamed ones without flags, which the
  // emitters take as one float.
  static uint32_t FsiColorFormatWithFlags(uint32_t color_format);

  // Descriptor sets and bindings of translated shaders.
  enum DescriptorSet : uint32_t {
    kDescriptorSetSharedMemoryAndEdram = 0,
    kDescriptorSetConstants = 1,
    kDescriptorSetTexturesVertex = 2,
    kDescriptorSetTexturesPixel = 3,
    kDescriptorSetCount = 4,
  };
  enum ConstantBuffer : uint32_t {
    kConstantBufferSystem = 0,
    kConstantBufferFloatVertex = 1,
    kConstantBufferFloatPixel = 2,
    kConstantBufferBoolLoop = 3,
    kConstantBufferFetch = 4,
    kConstantBufferCount = 5,
  };
  // Bindings of set 0.
  static constexpr uint32_t kBindingSharedMemory = 0;
  static constexpr uint32_t kBindingEdram = 1;

  // The tool id of the generator word (its high half): the program has no registered id, and 0 is
  // the value for generators without one.
  static constexpr uint32_t kSpirvGeneratorToolId = 0;

  SpirvShaderTranslator(const Features& features, bool native_2x_msaa_with_attachments = false,
                        bool native_2x_msaa_no_attachments = false,
                        bool edram_fragment_shader_interlock = false,
                        uint32_t draw_resolution_scale_x = 1, uint32_t draw_resolution_scale_y = 1);
  ~SpirvShaderTranslator() override;

  uint64_t GetDefaultVertexShaderModification(uint32_t dynamic_register_count,
                                              uint32_t host_vertex_shader_type) const override;
  uint64_t GetDefaultPixelShaderModification(uint32_t dynamic_register_count) const override;

  // The SPIR-V words, as bytes, of a pixel shader without microcode for that depth mode (0-7,
  // bits 46-48 of the key) and pixel-rate flag (bit 49).
  std::vector<uint8_t> TranslateEmptyPixelShader(uint32_t depth_stencil_mode,
                                                 bool depth_float24_pixel_rate);

  // Shared-memory bindings the device's storage buffer range needs: 1, 2 or 4.
  static uint32_t GetSharedMemoryStorageBufferCountLog2(uint32_t max_storage_buffer_range);
  uint32_t GetSharedMemoryStorageBufferCount() const {
    return 1u << GetSharedMemoryStorageBufferCountLog2(features_.max_storage_buffer_range);
  }

  const Features& features() const { return features_; }
  uint32_t draw_resolution_scale_x() const { return draw_resolution_scale_x_; }
  uint32_t draw_resolution_scale_y() const { return draw_resolution_scale_y_; }
  bool edram_fragment_shader_interlock() const { return edram_fragment_shader_interlock_; }
  bool native_2x_msaa_with_attachments() const { return native_2x_msaa_with_attachments_; }
  bool native_2x_msaa_no_attachments() const { return native_2x_msaa_no_attachments_; }

 protected:
  void Reset() override;
  uint32_t GetAddressableRegisterCount() const override;
  void StartTranslation() override;
  std::vector<uint8_t> CompleteTranslation() override;

  void ProcessLabel(uint32_t cf_index) override;
  void ProcessExecBegin(const ParsedExec& instr) override;
  void ProcessExecEnd(const ParsedExec& instr) override;
  void ProcessLoopStart(const ParsedLoopStart& instr) override;
  void ProcessLoopEnd(const ParsedLoopEnd& instr) override;
  void ProcessJump(const ParsedJump& instr) override;
  void ProcessAlloc(const ParsedAlloc& instr, uint8_t export_eM_before) override;
  void ProcessAlu(const ParsedAluInstruction& instr, uint8_t export_eM_before) override;

  // Vertex fetch.
  void ProcessVertexFetch(const ParsedVertexFetch& instr) override;
  // Word 0 (base address and type) or 1 (endianness and size) of a vertex fetch constant; zero
  // for a number past the 96 constants.
  spv::Id LoadVertexFetchConstantWord(uint32_t fetch_constant, uint32_t word);

  // Texture fetch and the texture and sampler bindings.
  // A texture binding: dimension 1 is a 2D array image (guest 1D, 2D and stacked 3D textures),
  // 2 a 3D image, 3 a cube; signed ones read the texture's signed view.
  struct TextureBindingRecord {
    uint32_t fetch_constant;
    uint32_t dimension;
    bool is_signed;
    spv::Id variable;
  };
  // Filters 0 point, 1 linear, 2 base map, 3 from the fetch constant; the anisotropic filter
  // 0-5 (5 for 16x) or 7 from the fetch constant.
  struct SamplerBindingRecord {
    uint32_t fetch_constant;
    uint32_t mag_filter;
    uint32_t min_filter;
    uint32_t mip_filter;
    uint32_t aniso_filter;
    spv::Id variable;
  };
  void ProcessTextureFetch(const ParsedTextureFetch& instr) override;
  // Word 0-5 of texture fetch constant 0-31.
  spv::Id LoadTextureFetchConstantWord(uint32_t fetch_constant, uint32_t word);
  // An explicit-LOD sample with `image_operands` (Lod: one operand; Grad: two).
  struct TextureSampleParameters {
    spv::Id coordinates;
    uint32_t image_operands;
    spv::Id operands[2];
  };
  // The samples of the unsigned and of the signed image, each taken only when its condition holds
  // and (0, 0, 0, 0) otherwise; with a blend factor, each blends from its previous result.
  std::array<spv::Id, 2> EmitSignedAndUnsignedSamples(const TextureSampleParameters& parameters,
                                                      spv::Id image_unsigned, spv::Id image_signed,
                                                      spv::Id sampler, spv::Id any_unsigned,
                                                      spv::Id any_signed,
                                                      spv::Id blend_factor = spv::NoResult,
                                                      std::array<spv::Id, 2> previous = {});
  // The LOD, relative to the base level, that the hardware would pick, of the signed image when
  // `all_signed` holds, else of the unsigned one.
  spv::Id EmitTextureLodQuery(spv::Id image_unsigned, spv::Id image_signed, spv::Id sampler,
                              spv::Id coordinates, spv::Id all_signed);
  // The index of the binding of this key in its list, declaring its variable in the stage's
  // texture set on first use. A dimension of 0 (1D) is taken as 2D; an anisotropic filter of 6
  // as 5. Textures take bindings by index; samplers get theirs at completion, after the textures.
  size_t AcquireTextureBinding(uint32_t fetch_constant, uint32_t dimension, bool is_signed);
  size_t AcquireSamplerBinding(uint32_t fetch_constant, uint32_t mag_filter, uint32_t min_filter,
                               uint32_t mip_filter, uint32_t aniso_filter);
  // Decorates the samplers with their binding numbers; part of the completion.
  void CompleteTextureBindings();
  // Publishes a valid translation's binding lists into its shader, the first time only.
  void PostTranslation() override;
  std::vector<TextureBindingRecord> texture_bindings_;
  std::vector<SamplerBindingRecord> sampler_bindings_;
  spv::Id type_sampler_ = spv::NoType;
  // Shared texture fetch functions.
  // The function converting a fetch's unsigned and signed samples into its result, made on first
  // use for the components of `components` (bits 0-3; the others are 0.0): the swizzle when views
  // do not apply it, the sign conversion and the exponent adjustment. Its parameters are the two
  // samples, the four components' 2-bit signs, the fetch constant's 12 swizzle bits (only when
  // the swizzle is emulated) and word 3 of the fetch constant. The build point is kept.
  spv::Function* TextureResultFunction(uint32_t components);
  std::array<spv::Function*, 16> texture_result_functions_{};
  // The function sampling a 3D texture's real volume or its stack of layers, made on first use
  // for explicit gradients or an explicit LOD and the stack's layer filter (0 point, 1 linear,
  // 2 chosen by a bool parameter). Its parameters are `arguments`' types: the stack's and the
  // volume's unsigned and signed image variables, the sampler variable, the coordinates (z the
  // layer of a stack), the two gradients or the LOD, whether the texture is a real volume,
  // whether any component is unsigned and any signed, and the run-time choice of linear layers.
  // It returns the unsigned and the signed samples. The build point is kept.
  spv::Function* TextureVolumeSampleFunction(bool gradients, uint32_t layer_filter,
                                             const std::vector<spv::Id>& arguments);
  std::array<spv::Function*, 6> texture_volume_sample_functions_{};
  spv::Id type_tfetch_samples_ = spv::NoType;
  // What shapes a sampling fetch's function besides its parameters: the dimension, the computed
  // components, the flags (1 unnormalized coordinates, 2 computed LOD, 4 register LOD, 8 register
  // gradients), a 3D fetch's volume filters, and the bits of the offsets (with their texel bias)
  // and of the LOD bias.
  struct TextureFetchFunctionKey {
    uint32_t dimension;
    uint32_t components;
    uint32_t flags;
    uint32_t volume_filters;
    std::array<uint32_t, 3> offsets;
    uint32_t lod_bias;
    bool operator==(const TextureFetchFunctionKey&) const = default;
  };
  // The sampling fetches' functions made so far, in order, by key.
  std::vector<std::pair<TextureFetchFunctionKey, spv::Function*>> texture_fetch_functions_;

  // The current translation's register count from its key.
  uint32_t GetModificationRegisterCount() const;

  VertexShaderModification GetVertexModification() const {
    return VertexShaderModification(modification());
  }
  PixelShaderModification GetPixelModification() const {
    return PixelShaderModification(modification());
  }
  HostVertexShaderType host_vertex_shader_type() const {
    return GetVertexModification().host_vertex_shader_type();
  }
  bool IsSpirvVertexShader() const;
  bool IsSpirvTessEvalShader() const;
  bool IsSpirvComputeShader() const;
  bool IsSpirvFragmentShader() const { return is_pixel_shader(); }
  // The translation may write guest memory.
  bool IsMemoryExportUsed() const;

  // Control flow shared with the instruction translation.
  void UpdateExecCondition(uint32_t kind, uint32_t bool_constant_index, bool condition);
  void CloseExecCondition();
  void UpdateInstructionPredicate(bool predicated, bool condition);
  void CloseInstructionPredicate();
  void EnsureOpenBlock();

  // Operands: storage indices, values and their swizzles and modifiers.
  spv::Id OperandStorageIndex(IndexingMode indexing, uint32_t index, bool is_float_constant);
  spv::Id LoadOperandStorage(const ParsedOperand& operand);
  // A value of as many components as `mask` has bits (a scalar for one), none for an empty mask.
  spv::Id SelectOperandComponents(spv::Id value, const ParsedOperand& operand, uint32_t mask);
  spv::Id ApplyOperandModifiers(spv::Id value, const ParsedOperand& operand,
                                bool invert_negate = false, bool force_absolute = false);
  // Operand components 0 and 1 with their modifiers; the second is the first when both select
  // the same component.
  std::array<spv::Id, 2> OperandScalarPair(spv::Id value, const ParsedOperand& operand,
                                           bool invert_negate = false, bool force_absolute = false);
  spv::Id AbsoluteOperand(spv::Id value, const ParsedOperand& operand);
  spv::Id SplatScalar(spv::Id scalar, spv::Id type);

  // Gamma and float encodings.
  // The guest's piecewise-linear gamma curve (four straight pieces, 8-bit gamma codes to 10-bit
  // linear codes) and its inverse, on a float scalar or vector of 2-4 components, per component.
  // Inputs are clamped to [0, 1] first (NaN to 0) unless the caller says they are within it.
  spv::Id PwlGammaToLinear(spv::Id gamma, bool gamma_pre_saturated);
  spv::Id LinearToPwlGamma(spv::Id linear, bool linear_pre_saturated);

  // Interlock colour: the render targets' formats, blending and colour writes in the EDRAM.
  // The colour (r, g, b, a floats) of a sample's dwords, `high` 0 for a 32bpp format.
  std::array<spv::Id, 4> FsiUnpackColor(spv::Id low, spv::Id high, spv::Id format_with_flags);
  // The low and high dwords of a float4 colour; the high one means nothing for 32bpp formats.
  std::array<spv::Id, 2> FsiPackColor(spv::Id color, spv::Id format_with_flags);
  // When `is_fixed_point` (a bool) holds: NaN components to 0, then clamped to [minimum,
  // maximum]; otherwise the value (a float or a float3) unchanged.
  spv::Id FsiClampInBlending(spv::Id value, spv::Id is_fixed_point, spv::Id minimum,
                             spv::Id maximum);
  // The term `value` times the blend factor `factor` (uint code), clamped as in blending; 0 for
  // factor 0 whatever the value. Colours are float3, alphas floats.
  spv::Id FsiColorBlendFactor(spv::Id value, spv::Id is_fixed_point, spv::Id minimum,
                              spv::Id maximum, spv::Id factor, spv::Id source_color,
                              spv::Id source_alpha, spv::Id dest_color, spv::Id dest_alpha,
                              spv::Id constant_color, spv::Id constant_alpha);
  spv::Id FsiAlphaBlendFactor(spv::Id value, spv::Id is_fixed_point, spv::Id minimum,
                              spv::Id maximum, spv::Id factor, spv::Id source_alpha,
                              spv::Id dest_alpha, spv::Id constant_alpha);
  // One blend equation, unclamped: the colour one (float3) when `source_color` is given, else the
  // alpha one (the colour arguments none).
  spv::Id FsiBlendComponent(spv::Id is_fixed_point, spv::Id minimum, spv::Id maximum,
                            spv::Id source_color, spv::Id source_alpha, spv::Id dest_color,
                            spv::Id dest_alpha, spv::Id constant_color, spv::Id constant_alpha,
                            spv::Id operation, spv::Id source_factor, spv::Id dest_factor);
  // What blending takes alike for every sample of a pixel: the format's fixed-point flags and
  // clamp ranges (float3 for colour), the fields of the blend state word, and the source colour
  // and blend constant clamped for blending.
  struct FsiBlendOperands {
    spv::Id color_fixed, alpha_fixed;
    spv::Id color_min, color_max, alpha_min, alpha_max;
    spv::Id color_operation, color_source_factor, color_dest_factor;
    spv::Id alpha_operation, alpha_source_factor, alpha_dest_factor;
    spv::Id source_rgb, source_alpha, constant_rgb, constant_alpha;
  };
  // From the float4 colour, the format word, the blend state word, the render target's clamp
  // (float4: lowest colour, lowest alpha, highest colour, highest alpha) and the blend constant.
  FsiBlendOperands FsiPrepareBlending(spv::Id source_color, spv::Id format_with_flags,
                                      spv::Id blend_state, spv::Id clamp, spv::Id constant);
  // The blended colour of one sample (float4, before packing) over the colour unpacked from its
  // dwords, by both equations.
  spv::Id FsiBlendSample(const FsiBlendOperands& operands, spv::Id low, spv::Id high,
                         spv::Id format_with_flags);

  // Results: what the result asks for, from a value carrying the used result components in
  // ascending order (or none when every written component is a constant).
  void StoreResult(const ParsedResult& result, spv::Id value,
                   bool is_memexport_address_setup = false);
  // The written components receiving a constant, and those of them receiving 1.0.
  static std::pair<uint32_t, uint32_t> ResultConstantComponents(const ParsedResult& result);
  void StoreRegisterComponent(uint32_t register_index, uint32_t component, spv::Id value);

  // Words of guest physical memory; the word address (int) wraps at 512 MiB. The masked store
  // changes only the bits of `mask`, atomically against other invocations' bits.
  spv::Id LoadSharedMemoryWord(spv::Id word_address);
  // The wrapped word address as the binding (none with one binding) and the word within it.
  struct SharedMemoryElement {
    spv::Id binding;
    spv::Id offset;
  };
  SharedMemoryElement SelectSharedMemoryElement(spv::Id word_address);
  void StoreSharedMemoryWord(spv::Id value, spv::Id word_address, spv::Id mask = spv::NoResult);
  // Endian codes 0 none, 1 bytes in 16-bit halves, 2 bytes in words, 3 halves in words; 4 and 5
  // (128-bit form only) bytes in 64 and 128 bits.
  spv::Id EndianSwap32(spv::Id value, spv::Id endian);
  spv::Id EndianSwap128(spv::Id value, spv::Id endian);

  // ALU operations: the value of each half (none when nothing is needed), and whether it wrote
  // the predicate. The scalar half takes the storage of its operands when the caller loaded it
  // already (null: it loads it itself).
  spv::Id EmitVectorAluOperation(const ParsedAluInstruction& instr, uint8_t pending_export_mask,
                                 bool* predicate_written);
  spv::Id EmitScalarAluOperation(const ParsedAluInstruction& instr, uint8_t pending_export_mask,
                                 bool* predicate_written,
                                 const std::array<spv::Id, 2>* loaded_storage = nullptr);
  spv::Id EmitCube(spv::Id storage, const ParsedOperand& operand, uint32_t used);
  // +0.0 where the smaller factor magnitude is zero (a NaN factor loses to a zero one).
  spv::Id ZeroIfEitherFactorIsZero(spv::Id product, spv::Id absolute_a, spv::Id absolute_b);
  // The conditional kill, writing the data exported so far first.
  void EmitPixelKill(spv::Id condition, uint8_t pending_export_mask);
  // a0 = int(clamp(floor(value), -256, 255)).
  void StoreAddressRegister(spv::Id value);
  spv::Id OperandComponentsWithModifiers(spv::Id storage, const ParsedOperand& operand,
                                         uint32_t mask);
  // Bit i: both operands read the same value at swizzle position i.
  static uint32_t IdenticalComponentMask(const ParsedOperand& p, const ParsedOperand& q);
  // Writes the memory-export data registers of `export_eM` that were written to guest memory,
  // by a call of the export function of those registers, under the invocation's conditions.
  void ExportToMemory(uint8_t export_eM);
  // The function storing the registers of `registers` (bits 0-4) by eA, made on first use; its
  // parameters are eA, the written set and the registers' values in ascending order. The build
  // point is kept.
  spv::Function* MemoryExportFunction(uint32_t registers);

  // The guest vertex index of a host vertex index, as a float for r0: when `load_condition`
  // holds, the guest's index at that position of the index buffer in guest memory (32-bit when
  // `index_is_32bit`, else 16-bit, swapped by the system constants' index endianness), else the
  // host index itself; then offset by `base` (int), masked to 24 bits and clamped to
  // [`min`, `max`] (uint).
  spv::Id ProcessGuestVertexIndex(spv::Id index, spv::Id load_condition, spv::Id index_is_32bit,
                                  spv::Id base, spv::Id min, spv::Id max);
  // The two halves of ProcessGuestVertexIndex: the index value as read (or `index` when not
  // loaded), and the guest vertex of such a value.
  spv::Id LoadGuestIndex(spv::Id index, spv::Id load_condition, spv::Id index_is_32bit);
  spv::Id GuestVertexOfIndex(spv::Id value, spv::Id base, spv::Id min, spv::Id max);
  spv::Id LoadSystemConstant(uint32_t member);
  // Whether a bit of the system flags is set.
  spv::Id SystemFlagSet(uint32_t flag);

  std::unique_ptr<SpirvBuilder> builder_;
  spv::Id ext_inst_glsl_std_450_ = spv::NoResult;

  spv::Id type_void_ = spv::NoType;
  std::array<spv::Id, 4> type_bool_vectors_{};
  std::array<spv::Id, 4> type_int_vectors_{};
  std::array<spv::Id, 4> type_uint_vectors_{};
  std::array<spv::Id, 4> type_float_vectors_{};
  spv::Id& type_bool_ = type_bool_vectors_[0];
  spv::Id& type_int_ = type_int_vectors_[0];
  spv::Id& type_uint_ = type_uint_vectors_[0];
  spv::Id& type_float_ = type_float_vectors_[0];
  spv::Id type_int4_ = spv::NoType;
  spv::Id type_uint4_ = spv::NoType;
  spv::Id type_float2_ = spv::NoType;
  spv::Id type_float3_ = spv::NoType;
  spv::Id type_float4_ = spv::NoType;

  spv::Id const_int_0_ = spv::NoResult;
  spv::Id const_int4_0_ = spv::NoResult;
  spv::Id const_uint_0_ = spv::NoResult;
  spv::Id const_uint4_0_ = spv::NoResult;
  std::array<spv::Id, 4> const_float_vectors_0_{};
  std::array<spv::Id, 4> const_float_vectors_1_{};
  spv::Id& const_float_0_ = const_float_vectors_0_[0];
  spv::Id& const_float_1_ = const_float_vectors_1_[0];
  spv::Id const_float2_0_1_ = spv::NoResult;

  spv::Id uniform_system_constants_ = spv::NoResult;
  spv::Id uniform_float_constants_ = spv::NoResult;
  spv::Id uniform_bool_loop_constants_ = spv::NoResult;
  spv::Id uniform_fetch_constants_ = spv::NoResult;
  spv::Id buffers_shared_memory_ = spv::NoResult;
  spv::Id buffer_edram_ = spv::NoResult;

  // Stage inputs and outputs.
  spv::Id input_global_invocation_id_ = spv::NoResult;
  spv::Id input_primitive_id_ = spv::NoResult;
  spv::Id input_tess_coord_ = spv::NoResult;
  spv::Id input_patch_control_point_indices_ = spv::NoResult;
  spv::Id input_vertex_index_ = spv::NoResult;
  std::array<spv::Id, 16> input_output_interpolators_{};
  spv::Id output_point_coordinates_ = spv::NoResult;
  spv::Id output_point_size_ = spv::NoResult;
  spv::Id type_output_per_vertex_ = spv::NoType;
  spv::Id output_per_vertex_ = spv::NoResult;
  int32_t output_per_vertex_clip_distance_member_ = -1;
  int32_t output_per_vertex_cull_distance_member_ = -1;
  spv::Id input_point_coordinates_ = spv::NoResult;
  spv::Id input_fragment_coordinates_ = spv::NoResult;
  spv::Id input_front_facing_ = spv::NoResult;
  spv::Id input_sample_id_ = spv::NoResult;
  spv::Id input_sample_mask_ = spv::NoResult;
  std::array<spv::Id, 4> output_fragment_data_{};
  spv::Id output_fragment_depth_ = spv::NoResult;
  spv::Id output_fragment_sample_mask_ = spv::NoResult;

  std::vector<spv::Id> main_interface_;
  spv::Function* function_main_ = nullptr;
  spv::Id main_system_constant_flags_ = spv::NoResult;
  // A bool, or none when every invocation may export.
  spv::Id main_memexport_allowed_ = spv::NoResult;

  spv::Id var_main_predicate_ = spv::NoResult;
  spv::Id var_main_loop_count_ = spv::NoResult;
  spv::Id var_main_address_register_ = spv::NoResult;
  spv::Id var_main_loop_address_ = spv::NoResult;
  spv::Id var_main_previous_scalar_ = spv::NoResult;
  spv::Id var_main_vfetch_address_ = spv::NoResult;
  spv::Id var_main_tfetch_lod_ = spv::NoResult;
  spv::Id var_main_tfetch_gradients_h_ = spv::NoResult;
  spv::Id var_main_tfetch_gradients_v_ = spv::NoResult;
  spv::Id var_main_registers_ = spv::NoResult;
  spv::Id var_main_point_size_edge_flag_kill_vertex_ = spv::NoResult;
  spv::Id var_main_memexport_address_ = spv::NoResult;
  std::array<spv::Id, 5> var_main_memexport_data_{};
  spv::Id var_main_memexport_data_written_ = spv::NoResult;
  spv::Id var_main_kill_pixel_ = spv::NoResult;
  // The memory export functions made so far, by their set of registers.
  std::array<spv::Function*, 32> memexport_functions_{};

  // The main loop and the switch on the program counter.
  spv::Block* main_loop_header_ = nullptr;
  spv::Block* main_loop_continue_ = nullptr;
  spv::Block* main_loop_merge_ = nullptr;  // the OpLoopMerge target
  spv::Block* main_program_end_ = nullptr;
  spv::Id main_loop_pc_next_ = spv::NoResult;
  spv::Block* main_switch_header_ = nullptr;
  std::unique_ptr<spv::Instruction> main_switch_op_;
  spv::Block* main_switch_merge_ = nullptr;
  // (next program counter as an int constant, block branching to the continue block) pairs.
  std::vector<spv::Id> main_switch_next_pc_phi_operands_;

  // The open exec-level condition and instruction-level predicate check.
  spv::Block* cf_exec_conditional_merge_ = nullptr;
  uint32_t cf_exec_bool_constant_or_predicate_ = 0;
  bool cf_exec_condition_ = false;
  spv::Block* cf_instruction_predicate_merge_ = nullptr;
  bool cf_instruction_predicate_condition_ = false;
  bool cf_exec_predicate_written_ = false;

 private:
  void StartVertexOrTessEvalShaderBeforeMain();
  void StartVertexOrTessEvalShaderInMain();
  void StartMemExportComputeShaderInMain();
  void StartFragmentShaderBeforeMain();
  void StartFragmentShaderInMain();
  // The fragment stage's prologue and completion on the host render-target path.
  void StartFragmentShaderMemoryExportRestriction();
  // float4(x, y, z, w) of the guest's generated pixel parameters.
  spv::Id FragmentGeneratedParameters();
  // The shader may run its depth and stencil tests before it: it neither kills, nor writes depth,
  // nor exports to memory, and the key hints it.
  bool FragmentShaderUsesEarlyTests() const;
  // The kill, the alpha test and alpha to coverage, exponent bias and gamma, and float24 depth.
  void CompleteFragmentShaderInMain();
  // The host sample mask from alpha to coverage (uint), by the guest sample count at run time.
  spv::Id FragmentAlphaToCoverageMask(spv::Id alpha, spv::Id alpha_to_mask);
  // Whether `alpha` passes the alpha test of `function` (flags bits 16-18: less, equal, greater;
  // not 7, which always passes and is tested by the caller), as a bool.
  spv::Id FragmentAlphaTestPasses(spv::Id function, spv::Id alpha);
  void CompleteFragmentShaderExecutionModes();
  // EDRAM through fragment shader interlock: addressing, depth and stencil, the early and late
  // paths. The values that pass between the emitters are SPIR-V ids of the current translation.
  // The guest sample count code (bits 13-14 of the flags), a uint: 0, 1 or 2.
  spv::Id LoadMsaaSampleCountLog2();
  // fsi_sample_mask_ from the host coverage.
  void FsiLoadSampleMask(spv::Id msaa_samples_log2);
  // fsi_depth_address_ and, when the shader writes colour, the colour offsets.
  void FsiComputeEdramAddresses(spv::Id msaa_samples_log2);
  // The dword address (int) of guest sample `sample` (0-3) from that of sample 0; `is_64bpp` is
  // a bool id, or none for a 32bpp surface.
  spv::Id FsiSampleAddress(spv::Id sample_0_address, uint32_t sample,
                           spv::Id is_64bpp = spv::NoResult);
  // Tests and writes (or, early, defers) depth and stencil per covered sample, narrowing
  // fsi_sample_mask_; with `sample_mask_potentially_narrowed` nothing runs for an empty mask.
  void FsiDepthStencilTest(spv::Id msaa_samples_log2, bool sample_mask_potentially_narrowed);
  // A pointer to the EDRAM dword at `address` (int or uint).
  spv::Id FsiEdramDword(spv::Id address);
  // The interlock's begin and end, unless stripped for tests.
  void FsiBeginInterlock();
  void FsiEndInterlock();
  // The early test runs in the prologue: not the empty shader, no depth written, no memory export.
  bool FsiDepthStencilEarly() const;
  // The prologue's interlock variables, early depth and stencil test and early skip.
  void StartFragmentShaderInterlockInMain();
  // The interlock path's completion: the mask narrowed by the kill, the alpha test and alpha to
  // coverage, the late test or the deferred writes, the colour writes, the interlock end.
  void CompleteFragmentShaderInterlockInMain();
  // The alpha test and alpha to coverage on fsi_sample_mask_ when colour 0 was written; the
  // sample count code is loaded when none is given.
  void FsiNarrowSampleMaskByAlpha(spv::Id msaa_samples_log2);
  // The colour write of colour target `color_target` of the float4 `color` (already times its
  // exponent bias) into the EDRAM for the samples left in fsi_sample_mask_.
  void FsiWriteColor(uint32_t color_target, spv::Id color);
  void ResetFsiState();
  // Bits 0-3: guest samples still covered; bits 4-7: their depth/stencil write deferred.
  spv::Id fsi_sample_mask_ = spv::NoResult;
  spv::Id fsi_depth_address_ = spv::NoResult;
  spv::Id fsi_color_offset_32bpp_ = spv::NoResult;
  spv::Id fsi_color_offset_64bpp_ = spv::NoResult;
  std::array<spv::Id, 4> fsi_deferred_depth_stencil_{};
  spv::Block* fsi_early_skip_merge_block_ = nullptr;
  spv::Id var_main_fragment_depth_ = spv::NoResult;
  std::array<spv::Id, 4> var_main_fragment_data_{};
  spv::Id var_main_fsi_color_written_ = spv::NoResult;
  void CompleteVertexOrTessEvalShaderInMain();
  // Vertex-side stages: the host vertex index, the position completion and rectangle expansion.
  // gl_VertexIndex as a uint.
  spv::Id LoadHostVertexIndex();
  // Decorates the result NoContraction and returns it.
  spv::Id NoContraction(spv::Id value);
  // The guest position export to a host clip-space position, with the clip and cull distances, the
  // vertex kill, the point size and a point's corner; emitted into the current block.
  void CompleteVertexPosition();
  // The rectangle expansion's variables, made among main's variables.
  void CreateRectangleVariables();
  // Opens the loop over a rectangle's three guest vertices around the main loop, after the
  // prologue.
  void StartRectangleGuestVertexLoop();
  // In the program-end block, after each pass of the guest program over a rectangle's vertex:
  // keeps the vertex's outputs and starts the program again for the next vertex, or, after the
  // third, writes this host vertex's corner and closes the loop over the vertices.
  void CompleteRectangleGuestVertex();
  // Over the three kept vertices (`vertex` an int value): a component of the position; a member
  // of the output block, or its element.
  spv::Id LoadRectangleVertexPositionComponent(spv::Id vertex, uint32_t component);
  spv::Id LoadRectangleVertexMember(spv::Id vertex, uint32_t member,
                                    spv::Id element = spv::NoResult);
  // Elements 0 to count - 1 of a distance member of the output block from the kept vertices A, B
  // and C: A when `first`, else B when `second`, else C, or B - A + C when `fourth`.
  void WriteRectangleCornerDistances(uint32_t member, uint32_t count, spv::Id a, spv::Id b,
                                     spv::Id c, spv::Id first, spv::Id second, spv::Id fourth);
  // The lengths of the output block's distance arrays by the key.
  uint32_t RectangleClipDistanceCount() const;
  uint32_t RectangleCullDistanceCount() const;
  void ResetVertexStageState();
  spv::Block* rectangle_loop_header_ = nullptr;
  spv::Block* rectangle_loop_continue_ = nullptr;
  spv::Block* rectangle_loop_merge_ = nullptr;
  spv::Id var_main_rectangle_guest_vertex_index_ = spv::NoResult;
  spv::Id var_main_rectangle_per_vertex_ = spv::NoResult;
  std::array<spv::Id, 16> var_main_rectangle_interpolators_{};
  // The (next program counter, block) pair of a branch to the continue block from the current
  // block, then the branch.
  void BranchToMainLoopContinue(uint32_t next_pc);
  spv::Id LoadBoolConstant(uint32_t index);
  spv::Id LoadLoopConstant(uint32_t index);
  spv::Id CreateFunctionVariable(spv::Id type, const char* name, spv::Id initializer);
  // A variable of the entry point's interface.
  spv::Id DeclareStageVariable(spv::StorageClass storage_class, spv::Id type, const char* name);
  void DeclareSharedMemory();
  // Branch with weights, recording the edges.
  void CreateWeightedConditionalBranch(spv::Id condition, spv::Block& true_block,
                                       spv::Block& false_block, uint32_t true_weight,
                                       uint32_t false_weight);

  Features features_;
  bool native_2x_msaa_with_attachments_;
  bool native_2x_msaa_no_attachments_;
  bool edram_fragment_shader_interlock_;
  uint32_t draw_resolution_scale_x_;
  uint32_t draw_resolution_scale_y_;
  bool empty_pixel_shader_mode_ = false;
};

}  // namespace qov::graphics
