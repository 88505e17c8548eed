// Gamma and float encodings in generated code: the guest's piecewise-linear gamma curve in both
// directions, and the small unsigned floats of its render targets, the 10-bit 7e3 colour and the
// 24-bit 20e4 depth, packed and unpacked bit for bit as the guest does. None of them needs
// anything from a translation, so the render target cache's own shaders use them with their own
// builder (the gamma curves through spirv_gamma.h).

#include <glslang/SPIRV/GLSL.std.450.h>

#include <vector>

#include "graphics/pipeline/shader/spirv_gamma.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

namespace {

// The 32-bit pattern of a float or integer value as an unsigned integer.
spv::Id AsUint(SpirvBuilder& b, spv::Id value) {
  spv::Id type_uint = b.makeUintType(32);
  if (b.getTypeId(value) == type_uint) {
    return value;
  }
  return b.createUnaryOp(spv::OpBitcast, type_uint, value);
}

// The bits of a float that is not negative, except that it may be -0: a clamp with NClamp leaves
// the sign of a zero to the driver (the larger of -0 and +0 may be either), and -0 taken as a
// large unsigned number would pack to a code far from 0.
spv::Id NonNegativeFloatBits(SpirvBuilder& b, spv::Id value) {
  return b.createBinOp(spv::OpBitwiseAnd, b.makeUintType(32), AsUint(b, value),
                       b.makeUintConstant(0x7FFFFFFF));
}

// The denormal form of a small unsigned float before its low bits are dropped: the float's
// mantissa with its implicit leading one (bits 23 up replaced by 1), shifted right by
// `shift_base` minus the float's biased exponent. The shift is capped at 24, which keeps it
// defined for every input; zero and the tiniest values shift out entirely.
spv::Id DenormalCandidate(SpirvBuilder& b, spv::Id bits, uint32_t shift_base,
                          spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  spv::Id source = b.createQuadOp(spv::OpBitFieldInsert, type_uint, bits, b.makeUintConstant(1),
                                  b.makeUintConstant(23), b.makeUintConstant(32 - 23));
  spv::Id exponent =
      b.createBinOp(spv::OpShiftRightLogical, type_uint, bits, b.makeUintConstant(23));
  spv::Id shift = b.createBinaryBuiltinCall(
      type_uint, ext_inst_glsl_std_450, GLSLstd450UMin,
      b.createBinOp(spv::OpISub, type_uint, b.makeUintConstant(shift_base), exponent),
      b.makeUintConstant(24));
  return b.createBinOp(spv::OpShiftRightLogical, type_uint, source, shift);
}

// The float bits of an unsigned small float's field at `shift` with `mantissa_bits` of mantissa
// and `exponent_bits` of exponent: a normal value's fields move up into the float's and the
// exponent is rebased by `exponent_rebase`; a denormal is normalised first (its leading one moved
// to the implicit position, the exponent lowered by as much); zero keeps a zero exponent.
spv::Id UnpackSmallFloat(SpirvBuilder& b, spv::Id packed, uint32_t shift, uint32_t mantissa_bits,
                         uint32_t exponent_bits, uint32_t exponent_rebase, bool result_as_uint,
                         spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  spv::Id type_bool = b.makeBoolType();
  packed = AsUint(b, packed);
  spv::Id exponent =
      b.createTriOp(spv::OpBitFieldUExtract, type_uint, packed,
                    b.makeUintConstant(shift + mantissa_bits), b.makeUintConstant(exponent_bits));
  spv::Id mantissa = b.createTriOp(spv::OpBitFieldUExtract, type_uint, packed,
                                   b.makeUintConstant(shift), b.makeUintConstant(mantissa_bits));

  // The denormal's leading one at bit p goes to bit `mantissa_bits`, where the exponent insertion
  // below overwrites it; its exponent is p - (mantissa_bits - 1) in the format's bias.
  spv::Id leading_bit =
      b.createUnaryBuiltinCall(type_uint, ext_inst_glsl_std_450, GLSLstd450FindUMsb, mantissa);
  spv::Id denormal_exponent =
      b.createBinOp(spv::OpISub, type_uint, leading_bit, b.makeUintConstant(mantissa_bits - 1));
  spv::Id denormal_mantissa = b.createBinOp(
      spv::OpShiftLeftLogical, type_uint, mantissa,
      b.createBinOp(spv::OpISub, type_uint, b.makeUintConstant(mantissa_bits), leading_bit));
  // Zero: the exponent that the rebase turns into 0, and no mantissa (FindUMsb of 0 is -1, which
  // makes the shift above meaningless but harmless).
  spv::Id is_zero = b.createBinOp(spv::OpIEqual, type_bool, mantissa, b.makeUintConstant(0));
  denormal_exponent =
      b.createTriOp(spv::OpSelect, type_uint, is_zero,
                    b.makeUintConstant(uint32_t(-int32_t(exponent_rebase))), denormal_exponent);
  denormal_mantissa =
      b.createTriOp(spv::OpSelect, type_uint, is_zero, b.makeUintConstant(0), denormal_mantissa);

  spv::Id is_normal = b.createBinOp(spv::OpINotEqual, type_bool, exponent, b.makeUintConstant(0));
  exponent = b.createTriOp(spv::OpSelect, type_uint, is_normal, exponent, denormal_exponent);
  mantissa = b.createTriOp(spv::OpSelect, type_uint, is_normal, mantissa, denormal_mantissa);

  spv::Id bits = b.createQuadOp(
      spv::OpBitFieldInsert, type_uint, mantissa,
      b.createBinOp(spv::OpIAdd, type_uint, exponent, b.makeUintConstant(exponent_rebase)),
      b.makeUintConstant(mantissa_bits), b.makeUintConstant(8));
  bits = b.createBinOp(spv::OpShiftLeftLogical, type_uint, bits,
                       b.makeUintConstant(23 - mantissa_bits));
  if (result_as_uint) {
    return bits;
  }
  return b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), bits);
}

// The bool type with as many components as a float type of `count` components (the same ids
// that the translator declares up front).
spv::Id BoolTypeLike(SpirvBuilder& b, int count) {
  spv::Id type_bool = b.makeBoolType();
  return count > 1 ? b.makeVectorType(type_bool, count) : type_bool;
}

// A constant scalar repeated across a vector type (the scalar itself for a scalar type).
spv::Id SplatConstant(SpirvBuilder& b, spv::Id scalar, spv::Id type) {
  if (!b.isVectorType(type)) {
    return scalar;
  }
  return b.makeCompositeConstant(type, std::vector<spv::Id>(b.getNumTypeComponents(type), scalar));
}

}  // namespace

spv::Id SpirvShaderTranslator::PreClampedFloat32To7e3(SpirvBuilder& b, spv::Id f32,
                                                      spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  spv::Id bits = NonNegativeFloatBits(b, f32);
  // Values below 0.25 (2^-2, biased exponent 125) become denormals: m x 2^-9 with the 7 mantissa
  // bits kept in bits 16-22 of the candidate.
  spv::Id denormal = DenormalCandidate(b, bits, 125, ext_inst_glsl_std_450);
  // The exponent rebased from 127 to 3.
  spv::Id normal = b.createBinOp(spv::OpISub, type_uint, bits, b.makeUintConstant(0x3E000000));
  spv::Id is_denormal =
      b.createBinOp(spv::OpULessThan, b.makeBoolType(), bits, b.makeUintConstant(0x3E800000));
  spv::Id biased = b.createTriOp(spv::OpSelect, type_uint, is_denormal, denormal, normal);
  // Round the 16 dropped bits to nearest, ties to even.
  spv::Id odd = b.createTriOp(spv::OpBitFieldUExtract, type_uint, biased, b.makeUintConstant(16),
                              b.makeUintConstant(1));
  spv::Id rounded =
      b.createBinOp(spv::OpIAdd, type_uint,
                    b.createBinOp(spv::OpIAdd, type_uint, biased, b.makeUintConstant(0x7FFF)), odd);
  return b.createTriOp(spv::OpBitFieldUExtract, type_uint, rounded, b.makeUintConstant(16),
                       b.makeUintConstant(10));
}

spv::Id SpirvShaderTranslator::Float32To7e3(SpirvBuilder& b, spv::Id f32,
                                            spv::Id ext_inst_glsl_std_450) {
  spv::Id type_float = b.makeFloatType(32);
  if (b.getTypeId(f32) != type_float) {
    f32 = b.createUnaryOp(spv::OpBitcast, type_float, f32);
  }
  // NaN and negative values to 0, beyond the largest value (every bit set) to it.
  spv::Id clamped =
      b.createTernaryBuiltinCall(type_float, ext_inst_glsl_std_450, GLSLstd450NClamp, f32,
                                 b.makeFloatConstant(0.0f), b.makeFloatConstant(31.875f));
  return PreClampedFloat32To7e3(b, clamped, ext_inst_glsl_std_450);
}

spv::Id SpirvShaderTranslator::Float7e3To32(SpirvBuilder& b, spv::Id f10_packed, uint32_t f10_shift,
                                            bool result_as_uint, spv::Id ext_inst_glsl_std_450) {
  // Bias 3 to 127.
  return UnpackSmallFloat(b, f10_packed, f10_shift, 7, 3, 124, result_as_uint,
                          ext_inst_glsl_std_450);
}

spv::Id SpirvShaderTranslator::PreClampedDepthTo20e4(SpirvBuilder& b, spv::Id f32,
                                                     bool round_to_nearest_even,
                                                     bool remap_from_0_5,
                                                     spv::Id ext_inst_glsl_std_450) {
  spv::Id type_uint = b.makeUintType(32);
  spv::Id bits = NonNegativeFloatBits(b, f32);
  // A halved value takes one less in the exponent's rebase, so the same code comes out: the
  // smallest normal is 2^-15 then instead of 2^-14.
  const uint32_t remap = remap_from_0_5 ? 1 : 0;
  spv::Id denormal = DenormalCandidate(b, bits, 113 - remap, ext_inst_glsl_std_450);
  // The exponent rebased from 127 to 15 (the mantissa keeps 3 bits more than the format).
  spv::Id normal =
      b.createBinOp(spv::OpISub, type_uint, bits, b.makeUintConstant((112 - remap) << 23));
  spv::Id is_denormal = b.createBinOp(spv::OpULessThan, b.makeBoolType(), bits,
                                      b.makeUintConstant((113 - remap) << 23));
  spv::Id biased = b.createTriOp(spv::OpSelect, type_uint, is_denormal, denormal, normal);
  if (round_to_nearest_even) {
    spv::Id odd = b.createTriOp(spv::OpBitFieldUExtract, type_uint, biased, b.makeUintConstant(3),
                                b.makeUintConstant(1));
    biased =
        b.createBinOp(spv::OpIAdd, type_uint,
                      b.createBinOp(spv::OpIAdd, type_uint, biased, b.makeUintConstant(3)), odd);
  }
  return b.createTriOp(spv::OpBitFieldUExtract, type_uint, biased, b.makeUintConstant(3),
                       b.makeUintConstant(24));
}

spv::Id SpirvShaderTranslator::Depth20e4To32(SpirvBuilder& b, spv::Id f24_packed,
                                             uint32_t f24_shift, bool remap_to_0_5,
                                             bool result_as_uint, spv::Id ext_inst_glsl_std_450) {
  // Bias 15 to 127, or to 126 for the halved value.
  return UnpackSmallFloat(b, f24_packed, f24_shift, 20, 4, remap_to_0_5 ? 111 : 112, result_as_uint,
                          ext_inst_glsl_std_450);
}

spv::Id SpirvPwlGammaToLinear(SpirvBuilder& b, spv::Id ext_inst_glsl_std_450, spv::Id gamma,
                              bool gamma_pre_saturated) {
  spv::Id type = b.getTypeId(gamma);
  const int count = b.getNumTypeComponents(type);
  spv::Id type_bool = BoolTypeLike(b, count);
  auto constant = [&](float value) { return SplatConstant(b, b.makeFloatConstant(value), type); };
  auto at_least = [&](spv::Id value, float threshold) {
    return b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool, value, constant(threshold));
  };
  auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    return b.createTriOp(spv::OpSelect, type, condition, if_true, if_false);
  };
  auto times_scalar = [&](spv::Id value, float factor) {
    return b.createNoContractionBinOp(count > 1 ? spv::OpVectorTimesScalar : spv::OpFMul, type,
                                      value, b.makeFloatConstant(factor));
  };

  if (!gamma_pre_saturated) {
    gamma = b.createTernaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450NClamp, gamma,
                                       constant(0.0f), constant(1.0f));
  }
  spv::Id piece_3 = at_least(gamma, 192.0f / 255.0f);
  spv::Id piece_1 = at_least(gamma, 64.0f / 255.0f);
  spv::Id piece_2_or_3 = at_least(gamma, 96.0f / 255.0f);
  // 1 / 1024, 1 / 512, 1 / 256 and 1 / 128 of 255 x 1024 make a slope of 1, 2, 4 and 8 over
  // 10-bit codes.
  spv::Id scale =
      select(piece_2_or_3, select(piece_3, constant(1.0f / 128.0f), constant(1.0f / 256.0f)),
             select(piece_1, constant(1.0f / 512.0f), constant(1.0f / 1024.0f)));
  spv::Id offset = select(piece_2_or_3, select(piece_3, constant(-1024.0f), constant(-256.0f)),
                          select(piece_1, constant(-64.0f), constant(0.0f)));
  spv::Id code = b.createNoContractionBinOp(
      spv::OpFAdd, type,
      b.createNoContractionBinOp(spv::OpFMul, type, times_scalar(gamma, 261120.0f), scale), offset);
  // The two steeper pieces add a rising correction (nothing in the others, where the code times
  // the scale stays below 1), which takes gamma 255 to linear 1023 exactly.
  spv::Id correction =
      b.createUnaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450Trunc,
                               b.createNoContractionBinOp(spv::OpFMul, type, code, scale));
  return times_scalar(b.createNoContractionBinOp(spv::OpFAdd, type, code, correction),
                      1.0f / 1023.0f);
}

spv::Id SpirvLinearToPwlGamma(SpirvBuilder& b, spv::Id ext_inst_glsl_std_450, spv::Id linear,
                              bool linear_pre_saturated) {
  spv::Id type = b.getTypeId(linear);
  const int count = b.getNumTypeComponents(type);
  spv::Id type_bool = BoolTypeLike(b, count);
  auto constant = [&](float value) { return SplatConstant(b, b.makeFloatConstant(value), type); };
  auto at_least = [&](spv::Id value, float threshold) {
    return b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool, value, constant(threshold));
  };
  auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    return b.createTriOp(spv::OpSelect, type, condition, if_true, if_false);
  };

  if (!linear_pre_saturated) {
    linear = b.createTernaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450NClamp, linear,
                                        constant(0.0f), constant(1.0f));
  }
  spv::Id piece_3 = at_least(linear, 512.0f / 1023.0f);
  spv::Id piece_1 = at_least(linear, 64.0f / 1023.0f);
  spv::Id piece_2_or_3 = at_least(linear, 128.0f / 1023.0f);
  // 1023 over 1, 2, 4 and 8: the linear code, or its half, quarter or eighth.
  spv::Id scale = select(piece_2_or_3, select(piece_3, constant(127.875f), constant(255.75f)),
                         select(piece_1, constant(511.5f), constant(1023.0f)));
  spv::Id offset =
      select(piece_2_or_3, select(piece_3, constant(128.0f / 255.0f), constant(64.0f / 255.0f)),
             select(piece_1, constant(32.0f / 255.0f), constant(0.0f)));
  spv::Id steps =
      b.createUnaryBuiltinCall(type, ext_inst_glsl_std_450, GLSLstd450Trunc,
                               b.createNoContractionBinOp(spv::OpFMul, type, linear, scale));
  spv::Id gamma = b.createNoContractionBinOp(count > 1 ? spv::OpVectorTimesScalar : spv::OpFMul,
                                             type, steps, b.makeFloatConstant(1.0f / 255.0f));
  return b.createNoContractionBinOp(spv::OpFAdd, type, gamma, offset);
}

spv::Id SpirvShaderTranslator::PwlGammaToLinear(spv::Id gamma, bool gamma_pre_saturated) {
  return SpirvPwlGammaToLinear(*builder_, ext_inst_glsl_std_450_, gamma, gamma_pre_saturated);
}

spv::Id SpirvShaderTranslator::LinearToPwlGamma(spv::Id linear, bool linear_pre_saturated) {
  return SpirvLinearToPwlGamma(*builder_, ext_inst_glsl_std_450_, linear, linear_pre_saturated);
}

}  // namespace qov::graphics
