// The fragment stage's completion on the host render-target path: what the guest program left in
// the colour and depth outputs becomes what the render targets receive. The kill, the alpha test
// and alpha to coverage decide which samples are written; each colour is multiplied by its
// exponent bias and converted to the guest's gamma where the target is a gamma one; the float24
// depth modes snap the depth to the guest's 20e4 grid.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

namespace {

// A guest sample of alpha to coverage: it passes when alpha >= threshold - dither x step.
struct AlphaToCoverageSample {
  float threshold;
  float step;
  uint32_t host_bit;
};

}  // namespace

spv::Id SpirvShaderTranslator::FragmentAlphaTestPasses(spv::Id function, spv::Id alpha) {
  auto& b = *builder_;
  spv::Id reference = LoadSystemConstant(QovSystemConstants::kAlphaTestReference);
  // Not equal is an unordered compare, which a NaN alpha passes; the other functions compare
  // ordered, which it fails.
  SpirvBuilder::IfBuilder not_equal_if(
      b.createBinOp(spv::OpIEqual, type_bool_, function, b.makeUintConstant(5)),
      spv::SelectionControlDontFlattenMask, b, 1, 2);
  spv::Id pass_not_equal = b.createBinOp(spv::OpFUnordNotEqual, type_bool_, alpha, reference);
  not_equal_if.makeBeginElse();
  auto passes_if = [&](spv::Op op, uint32_t bit) {
    return b.createBinOp(
        spv::OpLogicalAnd, type_bool_, b.createBinOp(op, type_bool_, alpha, reference),
        b.createBinOp(
            spv::OpINotEqual, type_bool_,
            b.createBinOp(spv::OpBitwiseAnd, type_uint_, function, b.makeUintConstant(bit)),
            const_uint_0_));
  };
  spv::Id pass_compare =
      b.createBinOp(spv::OpLogicalOr, type_bool_,
                    b.createBinOp(spv::OpLogicalOr, type_bool_, passes_if(spv::OpFOrdLessThan, 1),
                                  passes_if(spv::OpFOrdEqual, 2)),
                    passes_if(spv::OpFOrdGreaterThan, 4));
  not_equal_if.makeEndIf();
  return not_equal_if.createMergePhi(pass_not_equal, pass_compare);
}

spv::Id SpirvShaderTranslator::FragmentAlphaToCoverageMask(spv::Id alpha, spv::Id alpha_to_mask) {
  auto& b = *builder_;
  // The pixel's dither value: two bits of the constant per position in its 2x2 quad.
  spv::Id coordinates = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
  auto quad_bit = [&](uint32_t axis) {
    return b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                         b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                                         b.createCompositeExtract(coordinates, type_float_, axis)),
                         b.makeUintConstant(1));
  };
  spv::Id quad_position = b.createBinOp(
      spv::OpBitwiseOr, type_uint_, quad_bit(0),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_, quad_bit(1), b.makeUintConstant(1)));
  spv::Id dither = b.createUnaryOp(
      spv::OpConvertUToF, type_float_,
      b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                    b.createBinOp(spv::OpShiftRightLogical, type_uint_, alpha_to_mask,
                                  b.createBinOp(spv::OpShiftLeftLogical, type_uint_, quad_position,
                                                b.makeUintConstant(1))),
                    b.makeUintConstant(3)));

  // The host bits of the samples that pass (an ordered compare: a NaN alpha passes none).
  auto mask_of = [&](std::initializer_list<AlphaToCoverageSample> samples) {
    spv::Id mask = const_uint_0_;
    for (const AlphaToCoverageSample& sample : samples) {
      spv::Id threshold = b.createNoContractionBinOp(
          spv::OpFSub, type_float_, b.makeFloatConstant(sample.threshold),
          b.createNoContractionBinOp(spv::OpFMul, type_float_, dither,
                                     b.makeFloatConstant(sample.step)));
      mask = b.createBinOp(
          spv::OpBitwiseOr, type_uint_, mask,
          b.createTriOp(spv::OpSelect, type_uint_,
                        b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, alpha, threshold),
                        b.makeUintConstant(1u << sample.host_bit), const_uint_0_));
    }
    return mask;
  };

  spv::Id samples_log2 = b.createBinOp(
      spv::OpBitwiseAnd, type_uint_,
      b.createBinOp(spv::OpShiftRightLogical, type_uint_, main_system_constant_flags_,
                    b.makeUintConstant(QovSystemConstants::kSysFlagMsaaSamplesLog2Shift)),
      b.makeUintConstant(3));
  // One sample unless the switch says otherwise: computed before it, the value of its default.
  spv::Id one_sample = mask_of({{1.0f, 0.25f, 0}});
  std::vector<spv::Id> phi_operands;
  SpirvBuilder::SwitchBuilder samples_switch(samples_log2, spv::SelectionControlDontFlattenMask, b);
  phi_operands.push_back(one_sample);
  phi_operands.push_back(samples_switch.getDefaultPhiParent());
  // Two guest samples lie on host samples 1 and 0 of a two-sample target, or on 0 and 3 of the
  // four-sample target that stands in for one.
  samples_switch.makeBeginCase(1);
  phi_operands.push_back(native_2x_msaa_with_attachments_
                             ? mask_of({{0.5f, 0.125f, 1}, {1.0f, 0.125f, 0}})
                             : mask_of({{0.5f, 0.125f, 0}, {1.0f, 0.125f, 3}}));
  phi_operands.push_back(b.getBuildPoint()->getId());
  samples_switch.makeBeginCase(2);
  phi_operands.push_back(
      mask_of({{0.75f, 0.0625f, 0}, {0.25f, 0.0625f, 2}, {0.5f, 0.0625f, 1}, {1.0f, 0.0625f, 3}}));
  phi_operands.push_back(b.getBuildPoint()->getId());
  samples_switch.makeEndSwitch();
  auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
  for (spv::Id operand : phi_operands) {
    phi->addIdOperand(operand);
  }
  spv::Id mask = phi->getResultId();
  b.getBuildPoint()->addInstruction(std::move(phi));
  return mask;
}

void SpirvShaderTranslator::CompleteFragmentShaderInMain() {
  if (edram_fragment_shader_interlock_) {
    // Without attachments the shader tests, blends and writes into the EDRAM buffer itself.
    CompleteFragmentShaderInterlockInMain();
    return;
  }
  auto& b = *builder_;
  const Shader& shader = current_shader();
  EnsureOpenBlock();

  // A kill without demotion only marks the invocation, which ran on to here for its derivatives.
  if (var_main_kill_pixel_) {
    SpirvBuilder::IfBuilder kill_if(b.createLoad(var_main_kill_pixel_, spv::NoPrecision),
                                    spv::SelectionControlDontFlattenMask, b);
    b.createNoResultOp(spv::OpKill);
    kill_if.makeEndIf(false);
  }

  if (!empty_pixel_shader_mode_ && (shader.writes_color_targets() & 1) &&
      !FragmentShaderUsesEarlyTests()) {
    spv::Id sample_mask_element = spv::NoResult;
    if (output_fragment_sample_mask_) {
      // Every sample, unless alpha to coverage narrows it below.
      sample_mask_element = b.createAccessChain(spv::StorageClassOutput,
                                                output_fragment_sample_mask_, {const_int_0_});
      b.createStore(b.makeIntConstant(-1), sample_mask_element);
    }
    auto load_alpha = [&]() {
      return b.createLoad(b.createAccessChain(spv::StorageClassOutput, output_fragment_data_[0],
                                              {b.makeIntConstant(3)}),
                          spv::NoPrecision);
    };

    // The alpha test: bits 16-18 of the flags pass if less, equal and greater.
    spv::Id function =
        b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                      b.createBinOp(spv::OpShiftRightLogical, type_uint_,
                                    main_system_constant_flags_, b.makeUintConstant(16)),
                      b.makeUintConstant(7));
    {
      SpirvBuilder::IfBuilder test_if(
          b.createBinOp(spv::OpINotEqual, type_bool_, function, b.makeUintConstant(7)),
          spv::SelectionControlDontFlattenMask, b);
      spv::Id pass = FragmentAlphaTestPasses(function, load_alpha());
      SpirvBuilder::IfBuilder fail_if(b.createUnaryOp(spv::OpLogicalNot, type_bool_, pass),
                                      spv::SelectionControlDontFlattenMask, b);
      b.createNoResultOp(spv::OpKill);
      fail_if.makeEndIf(false);
      test_if.makeEndIf();
    }

    // Alpha to coverage, through the sample mask: a fragment left without samples is killed
    // rather than written with an empty mask.
    if (sample_mask_element) {
      spv::Id alpha_to_mask = LoadSystemConstant(QovSystemConstants::kAlphaToMask);
      SpirvBuilder::IfBuilder coverage_if(
          b.createBinOp(spv::OpINotEqual, type_bool_, alpha_to_mask, const_uint_0_),
          spv::SelectionControlDontFlattenMask, b);
      spv::Id mask = FragmentAlphaToCoverageMask(load_alpha(), alpha_to_mask);
      SpirvBuilder::IfBuilder empty_if(
          b.createBinOp(spv::OpIEqual, type_bool_, mask, const_uint_0_),
          spv::SelectionControlDontFlattenMask, b);
      b.createNoResultOp(spv::OpKill);
      empty_if.makeBeginElse(false);
      b.createStore(b.createUnaryOp(spv::OpBitcast, type_int_, mask), sample_mask_element);
      empty_if.makeEndIf();
      coverage_if.makeEndIf();
    }
  }

  // Colours: times the exponent bias of their target, then to gamma where the target is one.
  for (uint32_t i = 0; i < 4; ++i) {
    const spv::Id output = output_fragment_data_[i];
    if (!output) {
      continue;
    }
    spv::Id bias = b.createLoad(
        b.createAccessChain(
            spv::StorageClassUniform, uniform_system_constants_,
            {b.makeIntConstant(int(QovSystemConstants::kColorExpBias)), b.makeIntConstant(int(i))}),
        spv::NoPrecision);
    spv::Id color = b.createNoContractionBinOp(spv::OpVectorTimesScalar, type_float4_,
                                               b.createLoad(output, spv::NoPrecision), bias);
    spv::Id rgb = b.createRvalueSwizzle(spv::NoPrecision, type_float3_, color, {0, 1, 2});
    SpirvBuilder::IfBuilder gamma_if(
        SystemFlagSet(QovSystemConstants::kSysFlagConvertColor0ToGamma << i),
        spv::SelectionControlDontFlattenMask, b);
    spv::Id gamma = LinearToPwlGamma(rgb, false);
    gamma_if.makeEndIf();
    rgb = gamma_if.createMergePhi(gamma, rgb);
    b.createStore(
        b.createCompositeConstruct(type_float4_, {b.createCompositeExtract(rgb, type_float_, 0),
                                                  b.createCompositeExtract(rgb, type_float_, 1),
                                                  b.createCompositeExtract(rgb, type_float_, 2),
                                                  b.createCompositeExtract(color, type_float_, 3)}),
        output);
  }

  // Float24 depth: the depth on the guest's 20e4 grid, truncated or rounded, and back in the
  // host's range of [0, 0.5].
  const auto depth_mode = GetPixelModification().depth_stencil_mode();
  if (output_fragment_depth_ &&
      (depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Truncating ||
       depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Rounding)) {
    spv::Id depth;
    if (shader.writes_depth()) {
      // Clamped to [0, 1] when the guest program stored it.
      depth = b.createLoad(output_fragment_depth_, spv::NoPrecision);
    } else {
      if (input_sample_id_) {
        // Reading the sample index makes the shader run per sample, so the depth interpolated
        // below is that of the sample; the value itself is not needed.
        b.createLoad(input_sample_id_, spv::NoPrecision);
      }
      depth = b.createTernaryBuiltinCall(
          type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
          b.createNoContractionBinOp(
              spv::OpFMul, type_float_, b.makeFloatConstant(2.0f),
              b.createCompositeExtract(b.createLoad(input_fragment_coordinates_, spv::NoPrecision),
                                       type_float_, 2)),
          const_float_0_, const_float_1_);
    }
    spv::Id code = PreClampedDepthTo20e4(
        b, depth, depth_mode == PixelShaderModification::DepthStencilMode::kFloat24Rounding, false,
        ext_inst_glsl_std_450_);
    b.createStore(Depth20e4To32(b, code, 0, true, false, ext_inst_glsl_std_450_),
                  output_fragment_depth_);
  }
}

}  // namespace qov::graphics
