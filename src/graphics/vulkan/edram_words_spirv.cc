// The EDRAM word emitters: the same steps as the CPU functions of edram_words.cc, one scalar at a
// time, with every multiply and add marked so that the driver cannot fuse them.

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/pipeline/shader/spirv_gamma.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/edram_words.h"

namespace qov::graphics::vulkan::edram {

namespace {

using xenos::ColorRenderTargetFormat;

// Appends instructions to the shader under construction; every helper returns the id of its
// result, so the order of calls is the order of instructions. The two type ids are looked up once
// here and double as the test for whether a value needs a bitcast. It keeps a reference to the
// builder, which therefore has to outlive it.
class WordEmitter {
 public:
  WordEmitter(SpirvBuilder& b, spv::Id glsl)
      : b_(b), glsl_(glsl), uint_(b.makeUintType(32)), float_(b.makeFloatType(32)) {}

  spv::Id Uint(uint32_t value) { return b_.makeUintConstant(value); }
  spv::Id Float(float value) { return b_.makeFloatConstant(value); }

  spv::Id AsUint(spv::Id value) {
    // Any type other than the 32-bit unsigned one is bitcast, signed integers included, which
    // Snorm16 relies on. Bits are reinterpreted, with no numeric conversion.
    return b_.getTypeId(value) == uint_ ? value : b_.createUnaryOp(spv::OpBitcast, uint_, value);
  }
  spv::Id AsFloat(spv::Id value) {
    return b_.getTypeId(value) == float_ ? value : b_.createUnaryOp(spv::OpBitcast, float_, value);
  }
  spv::Id Or(spv::Id a, spv::Id b) { return b_.createBinOp(spv::OpBitwiseOr, uint_, a, b); }
  spv::Id And(spv::Id a, uint32_t mask) {
    return b_.createBinOp(spv::OpBitwiseAnd, uint_, a, Uint(mask));
  }
  spv::Id Shl(spv::Id a, uint32_t shift) {
    // A zero shift emits nothing and hands back the operand's own id.
    return shift ? b_.createBinOp(spv::OpShiftLeftLogical, uint_, a, Uint(shift)) : a;
  }
  spv::Id NClamp(spv::Id x, float low, float high) {
    // NClamp, unlike FClamp, has a defined result for NaN: the low bound.
    return b_.createTernaryBuiltinCall(float_, glsl_, GLSLstd450NClamp, AsFloat(x), Float(low),
                                       Float(high));
  }

  // unsigned(x * scale + 0.5).
  spv::Id Unorm(spv::Id x, float scale) {
    // 0.5 with scale 255 becomes 127.5, then 128.0, code 128; 1.0 becomes 255.5, truncated to 255.
    // Negative input has to be excluded beforehand, as OpConvertFToU is undefined for values the
    // unsigned type can't hold.
    spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, float_, AsFloat(x), Float(scale));
    return b_.createUnaryOp(spv::OpConvertFToU, uint_,
                            b_.createNoContractionBinOp(spv::OpFAdd, float_, scaled, Float(0.5f)));
  }

  // The two 16-bit fields of a pair of components, first in the low half.
  spv::Id Pack16Pair(spv::Id c0, spv::Id c1, Component16 storage) {
    switch (storage) {
      case Component16::kInteger:
        // Only the first component needs the mask; the shift pushes the upper half of the second
        // out of the word.
        return Or(And(AsUint(c0), 0xFFFF), Shl(AsUint(c1), 16));
      case Component16::kFloat16: {
        // PackHalf2x16 places the first vector element in the low 16 bits, so the order matches
        // the other two cases without shifts.
        spv::Id pair =
            b_.createCompositeConstruct(b_.makeVectorType(float_, 2), {AsFloat(c0), AsFloat(c1)});
        return b_.createUnaryBuiltinCall(uint_, glsl_, GLSLstd450PackHalf2x16, pair);
      }
      case Component16::kSnorm16:
        break;
    }
    return Or(Snorm16(c0), Shl(Snorm16(c1), 16));
  }

  SpirvBuilder& builder() { return b_; }
  spv::Id glsl() const { return glsl_; }

 private:
  // The field of int(RoundEven(NClamp(x, -1, 1) * 32767)).
  spv::Id Snorm16(spv::Id x) {
    // NaN turns into -1 here. 0.5 gives 16383.5, which rounds to the even 16384.
    spv::Id scaled =
        b_.createNoContractionBinOp(spv::OpFMul, float_, NClamp(x, -1.0f, 1.0f), Float(32767.0f));
    spv::Id rounded = b_.createUnaryBuiltinCall(float_, glsl_, GLSLstd450RoundEven, scaled);
    spv::Id value = b_.createUnaryOp(spv::OpConvertFToS, b_.makeIntType(32), rounded);
    // Drops the sign extension, which would otherwise overwrite the neighbouring field in the OR:
    // -1 gives -32767, or 0xFFFF8001, and is stored as 0x8001.
    return And(AsUint(value), 0xFFFF);
  }

  SpirvBuilder& b_;
  spv::Id glsl_;
  spv::Id uint_;
  spv::Id float_;
};

}  // namespace

// The switch runs while the shader is being built, so the shader holds only the chosen format's
// instructions and no branch. A value outside the cases yields two zero constants.
std::array<spv::Id, 2> EmitColorToWords(SpirvBuilder& b, spv::Id glsl,
                                        ColorRenderTargetFormat format,
                                        const std::array<spv::Id, 4>& c,
                                        const ColorWordOptions& options) {
  WordEmitter e(b, glsl);
  const spv::Id zero = e.Uint(0);
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA: {
      const bool curve =
          format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && options.gamma_as_linear;
      spv::Id word = zero;
      for (uint32_t i = 0; i < 4; ++i) {
        spv::Id value = e.AsFloat(c[i]);
        if (curve && i < 3) {
          // Host values of a normalized format are already within [0, 1].
          value = SpirvLinearToPwlGamma(b, glsl, value, true);
        }
        // Component i lands in bits 8i to 8i + 7, so alpha takes the top byte, and it never passes
        // the curve.
        spv::Id code = e.Shl(e.Unorm(value, 255.0f), 8 * i);
        word = i ? e.Or(word, code) : code;
      }
      return {word, zero};
    }
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10: {
      // No clamp is emitted: with inputs in [0, 1] the codes stop at 1023 and 3, so none spills
      // into the next field.
      spv::Id word = e.Unorm(c[0], 1023.0f);
      word = e.Or(word, e.Shl(e.Unorm(c[1], 1023.0f), 10));
      word = e.Or(word, e.Shl(e.Unorm(c[2], 1023.0f), 20));
      return {e.Or(word, e.Shl(e.Unorm(c[3], 3.0f), 30)), zero};
    }
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16: {
      spv::Id word = SpirvShaderTranslator::Float32To7e3(b, e.AsFloat(c[0]), glsl);
      for (uint32_t i = 1; i < 3; ++i) {
        word = e.Or(word,
                    e.Shl(SpirvShaderTranslator::Float32To7e3(b, e.AsFloat(c[i]), glsl), 10 * i));
      }
      // Alpha comes from a float host format and may exceed 1 or be NaN. Unclamped, 2.0 would give
      // code 6, of which the shift keeps only 2; clamped, it gives 3.
      return {e.Or(word, e.Shl(e.Unorm(e.NClamp(c[3], 0.0f, 1.0f), 3.0f), 30)), zero};
    }
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      return {e.Pack16Pair(c[0], c[1], options.component_16), zero};
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return {e.Pack16Pair(c[0], c[1], options.component_16),
              e.Pack16Pair(c[2], c[3], options.component_16)};
    case ColorRenderTargetFormat::k_32_FLOAT:
      return {e.AsUint(c[0]), zero};
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return {e.AsUint(c[0]), e.AsUint(c[1])};
  }
  return {zero, zero};
}

spv::Id EmitDepthTo24(SpirvBuilder& b, spv::Id glsl, xenos::DepthRenderTargetFormat format,
                      spv::Id host_depth, bool round_to_nearest_even) {
  WordEmitter e(b, glsl);
  host_depth = e.AsFloat(host_depth);
  if (format == xenos::DepthRenderTargetFormat::kD24FS8) {
    // The host holds half the guest's value.
    return SpirvShaderTranslator::PreClampedDepthTo20e4(b, host_depth, round_to_nearest_even, true,
                                                        glsl);
  }
  spv::Id type_float = b.makeFloatType(32);
  // 1.0 gives exactly 0xFFFFFF, and 0.5 gives 8388607.5, which rounds to the even 8388608. The
  // depth has to be in [0, 1] already, and round_to_nearest_even has no effect on this format.
  spv::Id scaled =
      b.createNoContractionBinOp(spv::OpFMul, type_float, host_depth, e.Float(16777215.0f));
  return b.createUnaryOp(spv::OpConvertFToU, b.makeUintType(32),
                         b.createUnaryBuiltinCall(type_float, glsl, GLSLstd450RoundEven, scaled));
}

spv::Id EmitDepthWord(SpirvBuilder& b, spv::Id g, spv::Id stencil) {
  // No GLSL.std.450 import is needed, because the helpers used below emit core instructions only.
  WordEmitter e(b, 0);
  // The shift discards anything above bit 23 of g: g 0x123456 with stencil 0x7F gives 0x1234567F.
  return e.Or(e.And(e.AsUint(stencil), 0xFF), e.Shl(e.AsUint(g), 8));
}

}  // namespace qov::graphics::vulkan::edram
