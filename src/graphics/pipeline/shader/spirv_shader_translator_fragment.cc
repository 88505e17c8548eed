// The fragment stage: its interface, its prologue (registers from the interpolators, the generated
// pixel parameters, the memory-export restriction) and its execution modes.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

// Decides which variables, capabilities and execution modes a SPIR-V fragment shader gets, and
// emits the code that runs ahead of the guest program. StartFragmentShaderBeforeMain has to come
// first: it leaves the ids of the declared variables in members, which the later steps load or
// test for presence. StartFragmentShaderInMain then fills the guest registers and gives the
// outputs defaults, and CompleteFragmentShaderExecutionModes fits the entry point to what was
// declared. The steps work out conditions such as param_gen_active separately from the same key
// and shader, so a change to one has to be repeated in the others.
bool SpirvShaderTranslator::FragmentShaderUsesEarlyTests() const {
  const Shader& shader = current_shader();
  return GetPixelModification().depth_stencil_mode() ==
             PixelShaderModification::DepthStencilMode::kEarlyHint &&
         !edram_fragment_shader_interlock_ && !shader.kills_pixels() && !shader.writes_depth() &&
         !shader.memexport_eM_written();
}

// Declares a variable only when a condition here says a later step will use it. Code added
// elsewhere that loads one of these inputs needs its own case in the matching condition, or it
// would load from an id that was never created.
void SpirvShaderTranslator::StartFragmentShaderBeforeMain() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  // The generated parameters go into the register with the interpolator's number, so a number at
  // or past register_count() turns them off: with 4 registers, interpolator 3 works and 4 does
  // not.
  const bool param_gen_active = !empty_pixel_shader_mode_ && key.param_gen_enable() &&
                                key.param_gen_interpolator() < register_count();
  const auto depth_mode = key.depth_stencil_mode();
  const bool early_fragment_tests = FragmentShaderUsesEarlyTests();
  // Colour target 0 alone matters because the alpha test and alpha to coverage read its alpha.
  // Early tests exclude both, since depth and stencil would already be updated before the shader
  // could drop a sample.
  const bool sample_mask_capable =
      !empty_pixel_shader_mode_ && (shader.writes_color_targets() & 1) && !early_fragment_tests;
  const bool float24_depth =
      !fsi && (depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Truncating ||
               depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Rounding);
  // Depth taken from gl_FragCoord differs between the samples of a pixel, so converting it exactly
  // needs one invocation per sample. A depth written by the guest program does not come from
  // there, and the pixel-rate key bit gives up the per-sample precision.
  const bool float24_per_sample =
      float24_depth && !key.depth_float24_pixel_rate() && !shader.writes_depth();
  const bool exports_memory = shader.memexport_eM_written() != 0;

  if (fsi) {
    if (!features_.fsi_strip_interlock_for_tests) {
      builder_->addExtension("SPV_EXT_fragment_shader_interlock");
    }
    // SPIR-V 1.3 brought the StorageBuffer class into the core. Before it, a storage buffer is a
    // Uniform variable whose type is decorated BufferBlock; from it on, a StorageBuffer variable
    // with Block. One flag picks both halves, because a mixed pair would not declare a valid
    // storage buffer.
    const bool uniform_form = features_.spirv_version < 0x10300;
    spv::Id runtime_array = builder_->makeRuntimeArray(type_uint_);
    builder_->addDecoration(runtime_array, spv::DecorationArrayStride, 4);
    spv::Id type = builder_->makeStructType({runtime_array}, "QovEdram");
    builder_->addMemberName(type, 0, "edram");
    builder_->addMemberDecoration(type, 0, spv::DecorationOffset, 0);
    builder_->addMemberDecoration(type, 0, spv::DecorationCoherent);
    builder_->addMemberDecoration(type, 0, spv::DecorationRestrict);
    builder_->addDecoration(type, uniform_form ? spv::DecorationBufferBlock : spv::DecorationBlock);
    buffer_edram_ = builder_->createVariable(
        spv::NoPrecision, uniform_form ? spv::StorageClassUniform : spv::StorageClassStorageBuffer,
        type, "qov_edram");
    builder_->addDecoration(buffer_edram_, spv::DecorationDescriptorSet,
                            kDescriptorSetSharedMemoryAndEdram);
    builder_->addDecoration(buffer_edram_, spv::DecorationBinding, kBindingEdram);
    // From SPIR-V 1.4 the entry point's interface lists all global variables it uses, buffers
    // included, and not only inputs and outputs.
    if (features_.spirv_version >= 0x10400) {
      main_interface_.push_back(buffer_edram_);
    }
  }

  // Inputs.
  const uint32_t interpolator_mask = empty_pixel_shader_mode_ ? 0 : key.interpolator_mask();
  // Locations are packed, not equal to the interpolator index: a mask of 0b1010 puts interpolator
  // 1 at location 0 and interpolator 3 at location 1, and the point coordinates then take 2. The
  // stage feeding this one has to number its outputs the same way.
  uint32_t location = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    if (!(interpolator_mask & (1u << i))) {
      continue;
    }
    const std::string name = "qov_in_interpolator_" + std::to_string(i);
    spv::Id input = DeclareStageVariable(spv::StorageClassInput, type_float4_, name.c_str());
    builder_->addDecoration(input, spv::DecorationLocation, int(location++));
    if (key.interpolators_centroid() & (1u << i)) {
      builder_->addDecoration(input, spv::DecorationCentroid);
    }
    input_output_interpolators_[i] = input;
  }
  if (param_gen_active && key.param_gen_point()) {
    input_point_coordinates_ =
        DeclareStageVariable(spv::StorageClassInput, type_float2_, "qov_in_point_coordinates");
    builder_->addDecoration(input_point_coordinates_, spv::DecorationLocation, int(location));
  }
  // The cases follow the readers: depth z for the float24 conversion, x and y for the export
  // restriction at a resolution scale, the interlock path, the generated position, and the dither
  // of alpha to coverage.
  if ((float24_depth && !shader.writes_depth()) ||
      (exports_memory && (draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1)) || fsi ||
      param_gen_active || sample_mask_capable) {
    input_fragment_coordinates_ =
        DeclareStageVariable(spv::StorageClassInput, type_float4_, "gl_FragCoord");
    builder_->addDecoration(input_fragment_coordinates_, spv::DecorationBuiltIn,
                            spv::BuiltInFragCoord);
  }
  if (fsi || (param_gen_active && !key.param_gen_point())) {
    input_front_facing_ =
        DeclareStageVariable(spv::StorageClassInput, type_bool_, "gl_FrontFacing");
    builder_->addDecoration(input_front_facing_, spv::DecorationBuiltIn, spv::BuiltInFrontFacing);
  }
  // Besides being an input, this id serves as the mark of a shader that runs per sample: the
  // memory-export restriction tests it to pick one sample. Flat is required on integer fragment
  // inputs.
  if (!fsi && float24_per_sample) {
    input_sample_id_ = DeclareStageVariable(spv::StorageClassInput, type_int_, "gl_SampleID");
    builder_->addDecoration(input_sample_id_, spv::DecorationFlat);
    builder_->addDecoration(input_sample_id_, spv::DecorationBuiltIn, spv::BuiltInSampleId);
  }
  // The SampleMask built-in is an array of 32-bit words, one bit per sample, so a single element
  // is enough for up to 32 samples.
  spv::Id type_int_array_1 = builder_->makeArrayType(type_int_, builder_->makeUintConstant(1), 0);
  if (fsi) {
    input_sample_mask_ =
        DeclareStageVariable(spv::StorageClassInput, type_int_array_1, "gl_SampleMaskIn");
    builder_->addDecoration(input_sample_mask_, spv::DecorationFlat);
    builder_->addDecoration(input_sample_mask_, spv::DecorationBuiltIn, spv::BuiltInSampleMask);
  }

  // Outputs.
  if (!fsi) {
    if (!empty_pixel_shader_mode_) {
      for (uint32_t i = 0; i < 4; ++i) {
        if (!(shader.writes_color_targets() & (1u << i))) {
          continue;
        }
        const std::string name = "qov_out_fragment_data_" + std::to_string(i);
        spv::Id output = DeclareStageVariable(spv::StorageClassOutput, type_float4_, name.c_str());
        // Here the location is the target's own index, with gaps kept: a mask of 0b0101 gives
        // locations 0 and 2.
        builder_->addDecoration(output, spv::DecorationLocation, int(i));
        builder_->addDecoration(output, spv::DecorationInvariant);
        output_fragment_data_[i] = output;
      }
    }
    // The float24 modes need this output even if the guest program writes no depth, because the
    // converted value replaces the rasterizer's.
    if (float24_depth || shader.writes_depth()) {
      output_fragment_depth_ =
          DeclareStageVariable(spv::StorageClassOutput, type_float_, "gl_FragDepth");
      builder_->addDecoration(output_fragment_depth_, spv::DecorationBuiltIn,
                              spv::BuiltInFragDepth);
    }
    // Without sample-rate shading the id stays unset, and the completion then leaves out alpha to
    // coverage while still doing the alpha test.
    if (sample_mask_capable && features_.sample_rate_shading) {
      output_fragment_sample_mask_ =
          DeclareStageVariable(spv::StorageClassOutput, type_int_array_1, "gl_SampleMask");
      builder_->addDecoration(output_fragment_sample_mask_, spv::DecorationBuiltIn,
                              spv::BuiltInSampleMask);
    }
  }
  if (fsi || float24_per_sample || (sample_mask_capable && features_.sample_rate_shading)) {
    builder_->addCapability(spv::CapabilitySampleRateShading);
  }
}

void SpirvShaderTranslator::StartFragmentShaderInMain() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  // Demotion keeps the invocation running as a helper, so derivatives in its quad stay defined and
  // no flag is needed. Otherwise a kill sets this variable, which has to start as false because
  // the completion reads it on every path and discards the fragment there.
  if (shader.kills_pixels()) {
    if (features_.demote_to_helper_invocation) {
      builder_->addExtension("SPV_EXT_demote_to_helper_invocation");
      builder_->addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    } else if (!empty_pixel_shader_mode_) {
      var_main_kill_pixel_ = CreateFunctionVariable(type_bool_, "qov_var_kill_pixel",
                                                    builder_->makeBoolConstant(false));
    }
  }
  // Placed ahead of the return below, so that an empty pixel shader gets the interlock prologue as
  // well.
  if (fsi) {
    StartFragmentShaderInterlockInMain();
  }
  if (empty_pixel_shader_mode_) {
    return;
  }

  if (shader.memexport_eM_written()) {
    StartFragmentShaderMemoryExportRestriction();
  }

  // The registers from the interpolators, except the one receiving the generated parameters.
  const bool param_gen_active =
      key.param_gen_enable() && key.param_gen_interpolator() < register_count();
  const uint32_t param_gen_register = param_gen_active ? key.param_gen_interpolator() : UINT32_MAX;
  const uint32_t interpolator_mask = key.interpolator_mask();
  // Every register but the skipped one gets a value, since reading a function variable before a
  // write is undefined. With 20 registers and a mask of 0b101, registers 0 and 2 are loaded and
  // the others become zero. Interpolators past the last register are ignored.
  for (uint32_t i = 0; i < register_count(); ++i) {
    if (i == param_gen_register) {
      continue;
    }
    spv::Id value = const_float_vectors_0_[3];
    if (i < 16 && (interpolator_mask & (1u << i))) {
      value = builder_->createLoad(input_output_interpolators_[i], spv::NoPrecision);
    }
    builder_->createStore(
        value, builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                           {builder_->makeIntConstant(int(i))}));
  }
  // If the interpolator mask also names this register, the generated parameters win, as the loop
  // skipped it.
  if (param_gen_active) {
    builder_->createStore(
        FragmentGeneratedParameters(),
        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                    {builder_->makeIntConstant(int(param_gen_register))}));
  }

  // The guest program may leave an output unwritten on some path, yet the completion loads it back
  // to convert it, so each needs a defined start. Ids of targets the shader does not write are
  // empty and passed over.
  if (!fsi) {
    for (spv::Id output : output_fragment_data_) {
      if (output) {
        builder_->createStore(const_float_vectors_0_[3], output);
      }
    }
    if (output_fragment_depth_) {
      builder_->createStore(const_float_0_, output_fragment_depth_);
    }
  }
}

// Builds one boolean in main_memexport_allowed_ by joining the conditions with a logical and. With
// both scales at 1 and no per-sample execution there are no conditions, and the member is left as
// it was.
void SpirvShaderTranslator::StartFragmentShaderMemoryExportRestriction() {
  auto& b = *builder_;
  std::vector<spv::Id> conditions;
  // At a resolution scale, a guest pixel covers s host pixels on the axis: only the middle one
  // exports, so that each guest pixel writes memory once.
  const std::array<uint32_t, 2> scales = {draw_resolution_scale_x_, draw_resolution_scale_y_};
  spv::Id coordinates = spv::NoResult;
  for (uint32_t axis = 0; axis < 2; ++axis) {
    const uint32_t scale = scales[axis];
    if (scale < 2) {
      continue;
    }
    // Loaded on first need and shared by both axes. With both scales at 1 the variable may not
    // have been declared, so the load cannot be moved out of the loop.
    if (coordinates == spv::NoResult) {
      coordinates = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
    }
    spv::Id host = b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                                   b.createCompositeExtract(coordinates, type_float_, axis));
    // At scale 3, a coordinate of 4.5 converts to 4, and 4 mod 3 equals 3 >> 1, so that pixel
    // exports; 3 and 5 do not. At scale 2 the second of the two pixels exports.
    conditions.push_back(
        b.createBinOp(spv::OpIEqual, type_bool_,
                      b.createBinOp(spv::OpUMod, type_uint_, host, b.makeUintConstant(scale)),
                      b.makeUintConstant(scale >> 1)));
  }
  // A shader running per sample exports from one sample of each pixel: host sample 3 with four
  // guest samples; with two, host sample 1 of a two-sample target or 3 of the four host samples
  // that stand in for one; sample 0 with one.
  if (!edram_fragment_shader_interlock_ && input_sample_id_) {
    spv::Id samples_log2 = b.createBinOp(
        spv::OpBitwiseAnd, type_uint_,
        b.createBinOp(spv::OpShiftRightLogical, type_uint_, main_system_constant_flags_,
                      b.makeUintConstant(QovSystemConstants::kSysFlagMsaaSamplesLog2Shift)),
        b.makeUintConstant(3));
    spv::Id sample = b.createTriOp(
        spv::OpSelect, type_int_,
        b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, samples_log2, b.makeUintConstant(2)),
        b.makeIntConstant(3),
        b.createTriOp(spv::OpSelect, type_int_,
                      b.createBinOp(spv::OpIEqual, type_bool_, samples_log2, b.makeUintConstant(1)),
                      b.makeIntConstant(native_2x_msaa_with_attachments_ ? 1 : 3), const_int_0_));
    conditions.push_back(b.createBinOp(spv::OpIEqual, type_bool_,
                                       b.createLoad(input_sample_id_, spv::NoPrecision), sample));
  }
  for (spv::Id condition : conditions) {
    main_memexport_allowed_ =
        main_memexport_allowed_ == spv::NoResult
            ? condition
            : b.createBinOp(spv::OpLogicalAnd, type_bool_, main_memexport_allowed_, condition);
  }
}

// Packs flags into the sign bits of a position, so the magnitude and the sign of a component have
// separate meanings. Call it only when the parameters are active: the inputs it loads are declared
// under that condition, the point coordinates or the front-facing flag according to
// param_gen_point().
spv::Id SpirvShaderTranslator::FragmentGeneratedParameters() {
  auto& b = *builder_;
  const PixelShaderModification key = GetPixelModification();
  const bool point = key.param_gen_point();
  const spv::Id sign_bit = b.makeUintConstant(0x80000000u);
  spv::Id coordinates = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
  // The guest pixel's position: the host pixel's, divided by the resolution scale.
  auto guest_position = [&](uint32_t axis, uint32_t scale) {
    // The floor comes before the scaling, so a fraction can remain: at scale 2, 7.5 becomes 7 and
    // then 3.5.
    spv::Id value =
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor,
                                 b.createCompositeExtract(coordinates, type_float_, axis));
    if (scale >= 2) {
      value = b.createNoContractionBinOp(spv::OpFMul, type_float_, value,
                                         b.makeFloatConstant(1.0f / float(scale)));
    }
    // Clears the sign, which is left free to carry a flag.
    return b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, value);
  };
  // The sign bit set, as a bit operation so that it holds for zero too.
  auto negated_if = [&](spv::Id value, spv::Id condition) {
    spv::Id bits = b.createUnaryOp(spv::OpBitcast, type_uint_, value);
    bits = b.createTriOp(spv::OpSelect, type_uint_, condition,
                         b.createBinOp(spv::OpBitwiseOr, type_uint_, bits, sign_bit), bits);
    return b.createUnaryOp(spv::OpBitcast, type_float_, bits);
  };
  spv::Id x = guest_position(0, draw_resolution_scale_x_);
  spv::Id y = guest_position(1, draw_resolution_scale_y_);
  spv::Id z, w;
  if (point) {
    // Points: y negative, and the sprite coordinates.
    y = negated_if(y, b.makeBoolConstant(true));
    // Values interpolated at a pixel centre outside the primitive can leave the range, hence the
    // clamp to [0, 1]. NClamp also turns a NaN into 0.
    spv::Id sprite =
        b.createTernaryBuiltinCall(type_float2_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
                                   b.createLoad(input_point_coordinates_, spv::NoPrecision),
                                   const_float_vectors_0_[1], const_float_vectors_1_[1]);
    z = b.createCompositeExtract(sprite, type_float_, 0);
    w = b.createCompositeExtract(sprite, type_float_, 1);
  } else {
    // Back faces of polygons: x negative. Lines: z is -0.0.
    x = negated_if(
        x, b.createBinOp(spv::OpLogicalAnd, type_bool_,
                         SystemFlagSet(QovSystemConstants::kSysFlagPrimitivePolygonal),
                         b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                                         b.createLoad(input_front_facing_, spv::NoPrecision))));
    z = negated_if(const_float_0_, SystemFlagSet(QovSystemConstants::kSysFlagPrimitiveLine));
    w = const_float_0_;
  }
  return b.createCompositeConstruct(type_float4_, {x, y, z, w});
}

// Relies on the output ids from the interface and on function_main_. Depth replacing and early
// tests cannot meet here: the early hint is a different mode from the float24 ones, and a shader
// that writes depth is refused early tests.
void SpirvShaderTranslator::CompleteFragmentShaderExecutionModes() {
  const PixelShaderModification key = GetPixelModification();
  const Shader& shader = current_shader();
  const bool fsi = edram_fragment_shader_interlock_;
  if (output_fragment_depth_) {
    builder_->addExecutionMode(function_main_, spv::ExecutionModeDepthReplacing);
    // DepthLess promises a depth no greater than the rasterized one, which lets the host still
    // reject fragments early. Truncation per sample keeps that promise. Rounding may go up, a
    // guest depth may be anything, and at pixel rate the one value may exceed that of some sample;
    // breaking the promise makes the result undefined.
    if (!shader.writes_depth() &&
        key.depth_stencil_mode() == PixelShaderModification::DepthStencilMode::kFloat24Truncating &&
        !key.depth_float24_pixel_rate()) {
      builder_->addExecutionMode(function_main_, spv::ExecutionModeDepthLess);
    }
  }
  if (FragmentShaderUsesEarlyTests()) {
    builder_->addExecutionMode(function_main_, spv::ExecutionModeEarlyFragmentTests);
  }
  if (fsi && !features_.fsi_strip_interlock_for_tests) {
    // Sample interlock orders only invocations that cover the same sample, so it allows more
    // overlap than the pixel form, which is the fallback. Both are the ordered variants, which
    // keep overlapping fragments in primitive order, as blending requires.
    if (features_.fragment_shader_sample_interlock) {
      builder_->addCapability(spv::CapabilityFragmentShaderSampleInterlockEXT);
      builder_->addExecutionMode(function_main_, spv::ExecutionModeSampleInterlockOrderedEXT);
    } else {
      builder_->addCapability(spv::CapabilityFragmentShaderPixelInterlockEXT);
      builder_->addExecutionMode(function_main_, spv::ExecutionModePixelInterlockOrderedEXT);
    }
  }
}

}  // namespace qov::graphics
