// Colour on the interlock path: without colour attachments the pixel shader does the output
// merger's work itself. It converts each written colour to its render target's format, blends it
// with the colour stored in the EDRAM by the guest's blend state, keeps the bits of the channels
// the write mask excludes, and stores the result per covered guest sample, bit-exact to the
// guest's formats.

#include <glslang/SPIRV/GLSL.std.450.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"
#include "graphics/xenos.h"

namespace qov::graphics {

namespace {

// The values reaching a merge block and the blocks they come from, for its OpPhi.
class PhiSources {
 public:
  // A phi needs the block from which control arrives, which is not always the block where a case
  // began. AddFromBuildPoint therefore has to be called after the value's code is emitted, as
  // helpers that branch move the build point.
  void Add(spv::Id value, spv::Id parent) { operands_.insert(operands_.end(), {value, parent}); }
  void AddFromBuildPoint(SpirvBuilder& b, spv::Id value) { Add(value, b.getBuildPoint()->getId()); }
  // The OpPhi at the current block (the merge), of the values' type.
  spv::Id Merge(SpirvBuilder& b) const {
    // The type comes from the first value, so at least one must have been added. Calls must come
    // right after the switch ends, because phis have to stand at the start of a block. Several in
    // a row are fine.
    auto phi =
        std::make_unique<spv::Instruction>(b.getUniqueId(), b.getTypeId(operands_[0]), spv::OpPhi);
    for (spv::Id operand : operands_) {
      phi->addIdOperand(operand);
    }
    spv::Id result = phi->getResultId();
    b.getBuildPoint()->addInstruction(std::move(phi));
    return result;
  }

 private:
  std::vector<spv::Id> operands_;
};

// The format words with their flags.
constexpr uint32_t kFormat8888 = 0x60, kFormat8888Gamma = 0x61, kFormat2101010 = 0x62,
                   kFormat2101010As10101010 = 0x6A, kFormat2101010Float = 0x43,
                   kFormat2101010FloatAs16161616 = 0x4C, kFormat1616 = 0x64, kFormat16161616 = 0x75,
                   kFormat1616Float = 0x06, kFormat16161616Float = 0x17, kFormat32Float = 0x0E,
                   kFormat3232Float = 0x1F;

}  // namespace

// Turns the guest's format number, its low four bits, into the word that the generated code
// switches on and tests for flags. The low digit stays the format number and the bits above it are
// flags: 0x75, 0x17 and 0x1F, the formats with two dwords, share bit 4. The case labels in
// FsiUnpackColor and FsiPackColor include the flags, so a word without them would end in the
// default case.
uint32_t SpirvShaderTranslator::FsiColorFormatWithFlags(uint32_t color_format) {
  using F = xenos::ColorRenderTargetFormat;
  switch (F(color_format & 0xF)) {
    case F::k_8_8_8_8:
      return kFormat8888;
    case F::k_8_8_8_8_GAMMA:
      return kFormat8888Gamma;
    case F::k_2_10_10_10:
      return kFormat2101010;
    case F::k_2_10_10_10_AS_10_10_10_10:
      return kFormat2101010As10101010;
    case F::k_2_10_10_10_FLOAT:
      return kFormat2101010Float;
    case F::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return kFormat2101010FloatAs16161616;
    case F::k_16_16:
      return kFormat1616;
    case F::k_16_16_16_16:
      return kFormat16161616;
    case F::k_16_16_FLOAT:
      return kFormat1616Float;
    case F::k_16_16_16_16_FLOAT:
      return kFormat16161616Float;
    case F::k_32_FLOAT:
      return kFormat32Float;
    case F::k_32_32_FLOAT:
      return kFormat3232Float;
    default:
      // A number without a name gets no flags, so blending treats it as floating point and the
      // pack and unpack switches use their defaults.
      return color_format & 0xF;
  }
}

// Decodes a stored sample into four floats for blending. Channels that a format lacks read as 0
// for colour and 1 for alpha, so blend factors using the destination alpha see an opaque target.
// `high` matters only to the two-dword formats.
std::array<spv::Id, 4> SpirvShaderTranslator::FsiUnpackColor(spv::Id low, spv::Id high,
                                                             spv::Id format_with_flags) {
  auto& b = *builder_;
  auto field = [&](spv::Id word, uint32_t shift, uint32_t bits) {
    return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, word, b.makeUintConstant(shift),
                         b.makeUintConstant(bits));
  };
  auto scaled = [&](spv::Id value, float scale) {
    return b.createNoContractionBinOp(spv::OpFMul, type_float_, value, b.makeFloatConstant(scale));
  };
  // The factor is the reciprocal of the largest code, 1/255 for 8 bits and 1/3 for 2 bits. The
  // field is at most 10 bits wide here, so the shift cannot overflow.
  auto unorm = [&](spv::Id word, uint32_t shift, uint32_t bits) {
    return scaled(b.createUnaryOp(spv::OpConvertUToF, type_float_, field(word, shift, bits)),
                  1.0f / float((1u << bits) - 1));
  };
  // A signed 16-bit field as [-32, 32]: the most negative code lies just below -32 and is raised
  // to it.
  auto snorm16 = [&](spv::Id word, uint32_t shift) {
    spv::Id value = b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                                  b.createUnaryOp(spv::OpBitcast, type_int_, word),
                                  b.makeUintConstant(shift), b.makeUintConstant(16));
    return b.createBinaryBuiltinCall(
        type_float_, ext_inst_glsl_std_450_, GLSLstd450FMax,
        scaled(b.createUnaryOp(spv::OpConvertSToF, type_float_, value), 32.0f / 32767.0f),
        b.makeFloatConstant(-32.0f));
  };
  auto halves = [&](spv::Id word) {
    spv::Id pair = b.createUnaryBuiltinCall(type_float2_, ext_inst_glsl_std_450_,
                                            GLSLstd450UnpackHalf2x16, word);
    return std::array<spv::Id, 2>{b.createCompositeExtract(pair, type_float_, 0),
                                  b.createCompositeExtract(pair, type_float_, 1)};
  };
  auto as_float = [&](spv::Id word) { return b.createUnaryOp(spv::OpBitcast, type_float_, word); };

  std::array<PhiSources, 4> sources;
  // Records the four channels with the block that is current at the call, so each case must call
  // it last, after its conversions.
  auto add = [&](const std::array<spv::Id, 4>& rgba) {
    for (uint32_t i = 0; i < 4; ++i) {
      sources[i].AddFromBuildPoint(b, rgba[i]);
    }
  };
  // One float, also for the formats without a name: the switch's default, taken from the header.
  add({as_float(low), const_float_0_, const_float_0_, const_float_1_});
  SpirvBuilder::SwitchBuilder format_switch(format_with_flags, spv::SelectionControlDontFlattenMask,
                                            b);

  // Both 8-bit formats extract the channels alike. The gamma variant then makes red, green and
  // blue linear, so that blending works on linear values, and leaves alpha as stored.
  for (bool gamma : {false, true}) {
    format_switch.makeBeginCase(gamma ? kFormat8888Gamma : kFormat8888);
    std::array<spv::Id, 4> rgba;
    for (uint32_t i = 0; i < 4; ++i) {
      rgba[i] = unorm(low, 8 * i, 8);
    }
    if (gamma) {
      spv::Id linear = PwlGammaToLinear(
          b.createCompositeConstruct(type_float3_, {rgba[0], rgba[1], rgba[2]}), true);
      for (uint32_t i = 0; i < 3; ++i) {
        rgba[i] = b.createCompositeExtract(linear, type_float_, i);
      }
    }
    add(rgba);
  }

  // The two names of this format share the bit layout, 10 bits for each colour and 2 for alpha,
  // and therefore one case.
  format_switch.makeBeginCase(kFormat2101010);
  format_switch.addCurrentCaseLiteral(kFormat2101010As10101010);
  add({unorm(low, 0, 10), unorm(low, 10, 10), unorm(low, 20, 10), unorm(low, 30, 2)});

  // The colours are 7e3 floats of 10 bits, but alpha is a 2-bit fixed-point value. This is why
  // colour and alpha have separate fixed-point flags.
  format_switch.makeBeginCase(kFormat2101010Float);
  format_switch.addCurrentCaseLiteral(kFormat2101010FloatAs16161616);
  {
    std::array<spv::Id, 4> rgba;
    for (uint32_t i = 0; i < 3; ++i) {
      rgba[i] = Float7e3To32(b, low, 10 * i, false, ext_inst_glsl_std_450_);
    }
    rgba[3] = unorm(low, 30, 2);
    add(rgba);
  }

  format_switch.makeBeginCase(kFormat1616);
  add({snorm16(low, 0), snorm16(low, 16), const_float_0_, const_float_1_});
  // Red and green are in the low dword, blue and alpha in the high one, each pair with its first
  // channel in the lower 16 bits.
  format_switch.makeBeginCase(kFormat16161616);
  add({snorm16(low, 0), snorm16(low, 16), snorm16(high, 0), snorm16(high, 16)});

  format_switch.makeBeginCase(kFormat1616Float);
  {
    auto rg = halves(low);
    add({rg[0], rg[1], const_float_0_, const_float_1_});
  }
  format_switch.makeBeginCase(kFormat16161616Float);
  {
    auto rg = halves(low);
    auto ba = halves(high);
    add({rg[0], rg[1], ba[0], ba[1]});
  }

  format_switch.makeBeginCase(kFormat3232Float);
  add({as_float(low), as_float(high), const_float_0_, const_float_1_});

  format_switch.makeEndSwitch();
  std::array<spv::Id, 4> rgba;
  // Four phis in a row at the start of the merge block, one per channel, with no other instruction
  // between them.
  for (uint32_t i = 0; i < 4; ++i) {
    rgba[i] = sources[i].Merge(b);
  }
  return rgba;
}

// The reverse of FsiUnpackColor: returns the low and high dword for a colour. A 32bpp format may
// return anything as its high dword, because FsiWriteColor stores that one only for 64bpp targets.
// This lets the cases pass the same word twice.
std::array<spv::Id, 2> SpirvShaderTranslator::FsiPackColor(spv::Id color,
                                                           spv::Id format_with_flags) {
  auto& b = *builder_;
  spv::Id type_uint4 = type_uint4_;
  spv::Id type_bool4 = type_bool_vectors_[3];
  auto component = [&](spv::Id vector, uint32_t i) {
    return b.createCompositeExtract(vector, b.getScalarTypeId(b.getTypeId(vector)), i);
  };
  auto float4_of = [&](float x, float y, float z, float w) {
    return b.makeCompositeConstant(type_float4_, {b.makeFloatConstant(x), b.makeFloatConstant(y),
                                                  b.makeFloatConstant(z), b.makeFloatConstant(w)});
  };
  auto splat4 = [&](float value) { return float4_of(value, value, value, value); };
  // The insert takes just the lowest `bits` of the value, so the sign bits of a negative 16-bit
  // code do not spill into the neighbouring channel.
  auto insert = [&](spv::Id base, spv::Id value, uint32_t shift, uint32_t bits) {
    return b.createQuadOp(spv::OpBitFieldInsert, type_uint_, base, value, b.makeUintConstant(shift),
                          b.makeUintConstant(bits));
  };
  // Round(NClamp(v, 0, 1) x scale): + 0.5 and truncated.
  auto unorm_codes = [&](spv::Id value, spv::Id scale) {
    // NClamp turns NaN into the lower bound, so a NaN channel is stored as 0. For 8 bits, 0.5
    // gives 127.5 + 0.5 = 128. The multiplication and addition are kept from being fused, which
    // could change the rounding of values near a half.
    spv::Id clamped =
        b.createTernaryBuiltinCall(type_float4_, ext_inst_glsl_std_450_, GLSLstd450NClamp, value,
                                   const_float_vectors_0_[3], const_float_vectors_1_[3]);
    return b.createUnaryOp(
        spv::OpConvertFToU, type_uint4,
        b.createNoContractionBinOp(
            spv::OpFAdd, type_float4_,
            b.createNoContractionBinOp(spv::OpFMul, type_float4_, clamped, scale), splat4(0.5f)));
  };
  // Red goes into the lowest byte and alpha into the highest. The clamp limits each code to 255,
  // so the first one can serve as the base without masking.
  auto pack_8888 = [&](spv::Id value) {
    spv::Id codes = unorm_codes(value, splat4(255.0f));
    spv::Id word = component(codes, 0);
    for (uint32_t i = 1; i < 4; ++i) {
      word = insert(word, component(codes, i), 8 * i, 8);
    }
    return word;
  };
  // FClamp leaves its result undefined for NaN, so the signed and half-float cases replace NaN
  // with 0 before they clamp.
  auto not_nan = [&](spv::Id value) {
    return b.createTriOp(spv::OpSelect, type_float4_,
                         b.createUnaryOp(spv::OpIsNan, type_bool4, value),
                         const_float_vectors_0_[3], value);
  };
  auto clamp4 = [&](spv::Id value, float limit) {
    return b.createTernaryBuiltinCall(type_float4_, ext_inst_glsl_std_450_, GLSLstd450FClamp, value,
                                      splat4(-limit), splat4(limit));
  };

  std::array<PhiSources, 2> sources;
  auto add = [&](spv::Id low, spv::Id high) {
    sources[0].AddFromBuildPoint(b, low);
    sources[1].AddFromBuildPoint(b, high);
  };
  // The two floats, also for the formats without a name: the switch's default.
  add(b.createUnaryOp(spv::OpBitcast, type_uint_, component(color, 0)),
      b.createUnaryOp(spv::OpBitcast, type_uint_, component(color, 1)));
  SpirvBuilder::SwitchBuilder format_switch(format_with_flags, spv::SelectionControlDontFlattenMask,
                                            b);

  format_switch.makeBeginCase(kFormat8888);
  {
    spv::Id word = pack_8888(color);
    add(word, word);
  }
  format_switch.makeBeginCase(kFormat8888Gamma);
  {
    // The gamma curve applies to red, green and blue. Alpha is stored linearly, so it bypasses the
    // conversion and joins again before packing.
    spv::Id rgb = LinearToPwlGamma(
        b.createRvalueSwizzle(spv::NoPrecision, type_float3_, color, {0, 1, 2}), false);
    spv::Id alpha =
        b.createTernaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
                                   component(color, 3), const_float_0_, const_float_1_);
    spv::Id word = pack_8888(b.createCompositeConstruct(
        type_float4_, {component(rgb, 0), component(rgb, 1), component(rgb, 2), alpha}));
    add(word, word);
  }

  format_switch.makeBeginCase(kFormat2101010);
  format_switch.addCurrentCaseLiteral(kFormat2101010As10101010);
  {
    // The 2-bit alpha has its own scale: 0.5 gives 1.5 + 0.5 = 2. The loop shifts by 10 per
    // channel, which puts alpha at bit 30.
    spv::Id codes = unorm_codes(color, float4_of(1023.0f, 1023.0f, 1023.0f, 3.0f));
    spv::Id word = component(codes, 0);
    for (uint32_t i = 1; i < 4; ++i) {
      word = insert(word, component(codes, i), 10 * i, i < 3 ? 10 : 2);
    }
    add(word, word);
  }

  format_switch.makeBeginCase(kFormat2101010Float);
  format_switch.addCurrentCaseLiteral(kFormat2101010FloatAs16161616);
  {
    // The three inserts after this overwrite bits 10 to 31, so just the lowest 10 bits of red's
    // code survive in the word.
    spv::Id word = Float32To7e3(b, component(color, 0), ext_inst_glsl_std_450_);
    for (uint32_t i = 1; i < 3; ++i) {
      word = insert(word, Float32To7e3(b, component(color, i), ext_inst_glsl_std_450_), 10 * i, 10);
    }
    spv::Id alpha =
        b.createTernaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
                                   component(color, 3), const_float_0_, const_float_1_);
    alpha = b.createUnaryOp(
        spv::OpConvertFToU, type_uint_,
        b.createNoContractionBinOp(
            spv::OpFAdd, type_float_,
            b.createNoContractionBinOp(spv::OpFMul, type_float_, alpha, b.makeFloatConstant(3.0f)),
            b.makeFloatConstant(0.5f)));
    word = insert(word, alpha, 30, 2);
    add(word, word);
  }

  format_switch.makeBeginCase(kFormat1616);
  format_switch.addCurrentCaseLiteral(kFormat16161616);
  {
    // 32767 / 32 per unit, rounded half away from zero by the truncating conversion.
    spv::Id value =
        b.createNoContractionBinOp(spv::OpVectorTimesScalar, type_float4_,
                                   clamp4(not_nan(color), 32.0f), b.makeFloatConstant(1023.96875f));
    // The conversion truncates towards zero, so the half must have the sign of the value. 1.0
    // becomes 1024.46875 and then 1024, and -1.0 becomes -1024. The limits of 32 and -32 give
    // 32767.5 and -32767.5, which truncate to 32767 and -32767.
    spv::Id half = b.createTriOp(
        spv::OpSelect, type_float4_,
        b.createBinOp(spv::OpFOrdLessThan, type_bool4, value, const_float_vectors_0_[3]),
        splat4(-0.5f), splat4(0.5f));
    spv::Id codes = b.createUnaryOp(
        spv::OpBitcast, type_uint4,
        b.createUnaryOp(spv::OpConvertFToS, type_int4_,
                        b.createNoContractionBinOp(spv::OpFAdd, type_float4_, value, half)));
    add(insert(component(codes, 0), component(codes, 1), 16, 16),
        insert(component(codes, 2), component(codes, 3), 16, 16));
  }

  format_switch.makeBeginCase(kFormat1616Float);
  format_switch.addCurrentCaseLiteral(kFormat16161616Float);
  {
    // 65504 is the largest finite half float. Infinities and larger values are held at that
    // magnitude, so no infinity is stored.
    spv::Id value = clamp4(not_nan(color), 65504.0f);
    auto pack_halves = [&](uint32_t first) {
      return b.createUnaryBuiltinCall(
          type_uint_, ext_inst_glsl_std_450_, GLSLstd450PackHalf2x16,
          b.createRvalueSwizzle(spv::NoPrecision, type_float2_, value, {first, first + 1}));
    };
    add(pack_halves(0), pack_halves(2));
  }

  format_switch.makeEndSwitch();
  // The two phis follow each other at the start of the merge block.
  return {sources[0].Merge(b), sources[1].Merge(b)};
}

// Limits a term to the range of a fixed-point target and lets it through untouched for a
// floating-point one. It takes a scalar or a vector, and the bounds must have the same type as the
// value. The call emits a branch, so the build point is in another block afterwards, and a caller
// collecting phi sources must ask for the block after the call.
spv::Id SpirvShaderTranslator::FsiClampInBlending(spv::Id value, spv::Id is_fixed_point,
                                                  spv::Id minimum, spv::Id maximum) {
  auto& b = *builder_;
  spv::Id type = b.getTypeId(value);
  const int count = b.getNumTypeComponents(type);
  SpirvBuilder::IfBuilder fixed_if(is_fixed_point, spv::SelectionControlDontFlattenMask, b);
  // NaN becomes 0 first, since FClamp has no defined result for it.
  spv::Id clamped = b.createTernaryBuiltinCall(
      type, ext_inst_glsl_std_450_, GLSLstd450FClamp,
      b.createTriOp(spv::OpSelect, type,
                    b.createUnaryOp(spv::OpIsNan, type_bool_vectors_[count - 1], value),
                    const_float_vectors_0_[count - 1], value),
      minimum, maximum);
  fixed_if.makeEndIf();
  return fixed_if.createMergePhi(clamped, value);
}

// Returns `value`, the source or destination term, times the factor that the code selects, clamped
// for fixed-point targets. The other operands only supply factors. Among the codes from 4 to 15 an
// even one takes an operand as it is, and the odd one after it takes one minus that operand.
spv::Id SpirvShaderTranslator::FsiColorBlendFactor(spv::Id value, spv::Id is_fixed_point,
                                                   spv::Id minimum, spv::Id maximum, spv::Id factor,
                                                   spv::Id source_color, spv::Id source_alpha,
                                                   spv::Id dest_color, spv::Id dest_alpha,
                                                   spv::Id constant_color, spv::Id constant_alpha) {
  auto& b = *builder_;
  const spv::Id one3 = const_float_vectors_1_[2];
  // Factor 0 gives 0 even where the term is NaN or infinite.
  SpirvBuilder::IfBuilder nonzero_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, factor, const_uint_0_),
      spv::SelectionControlDontFlattenMask, b);
  PhiSources sources;
  // The switch's default is the unchanged value. This covers code 1, a factor of one, and the
  // codes with no case of their own.
  sources.AddFromBuildPoint(b, value);
  SpirvBuilder::SwitchBuilder factor_switch(factor, spv::SelectionControlDontFlattenMask, b);
  auto times = [&](spv::Id color) {
    return b.createNoContractionBinOp(spv::OpFMul, type_float3_, value, color);
  };
  auto times_scalar = [&](spv::Id scalar) {
    return b.createNoContractionBinOp(spv::OpVectorTimesScalar, type_float3_, value, scalar);
  };
  // Works for a scalar alpha and for a float3 colour, picking the constant one of the same type.
  auto one_minus = [&](spv::Id x) {
    spv::Id type = b.getTypeId(x);
    return b.createNoContractionBinOp(spv::OpFSub, type,
                                      type == type_float_ ? const_float_1_ : one3, x);
  };
  factor_switch.makeBeginCase(4);
  sources.AddFromBuildPoint(b, times(source_color));
  factor_switch.makeBeginCase(5);
  sources.AddFromBuildPoint(b, times(one_minus(source_color)));
  factor_switch.makeBeginCase(6);
  sources.AddFromBuildPoint(b, times_scalar(source_alpha));
  factor_switch.makeBeginCase(7);
  sources.AddFromBuildPoint(b, times_scalar(one_minus(source_alpha)));
  factor_switch.makeBeginCase(8);
  sources.AddFromBuildPoint(b, times(dest_color));
  factor_switch.makeBeginCase(9);
  sources.AddFromBuildPoint(b, times(one_minus(dest_color)));
  factor_switch.makeBeginCase(10);
  sources.AddFromBuildPoint(b, times_scalar(dest_alpha));
  factor_switch.makeBeginCase(11);
  sources.AddFromBuildPoint(b, times_scalar(one_minus(dest_alpha)));
  factor_switch.makeBeginCase(12);
  sources.AddFromBuildPoint(b, times(constant_color));
  factor_switch.makeBeginCase(13);
  sources.AddFromBuildPoint(b, times(one_minus(constant_color)));
  factor_switch.makeBeginCase(14);
  sources.AddFromBuildPoint(b, times_scalar(constant_alpha));
  factor_switch.makeBeginCase(15);
  sources.AddFromBuildPoint(b, times_scalar(one_minus(constant_alpha)));
  // Saturation: the source alpha, but no more than the room the destination alpha leaves.
  factor_switch.makeBeginCase(16);
  // With source alpha 0.75 and destination alpha 0.5 the factor is 0.5. NMin returns the other
  // operand if one is NaN.
  sources.AddFromBuildPoint(
      b, times_scalar(b.createBinaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NMin,
                                                source_alpha, one_minus(dest_alpha))));
  factor_switch.makeEndSwitch();
  // The phis are merged before the clamp emits its branch, which would otherwise leave the merge
  // block behind.
  spv::Id result = FsiClampInBlending(sources.Merge(b), is_fixed_point, minimum, maximum);
  nonzero_if.makeEndIf();
  // Reached without a multiplication for code 0, because zero times infinity or NaN would give NaN
  // rather than 0.
  return nonzero_if.createMergePhi(result, const_float_vectors_0_[2]);
}

// The scalar counterpart of FsiColorBlendFactor, with the same treatment of code 0, of the default
// and of the clamp. It needs no colour operands: codes 8 and 10, for instance, both multiply by
// the destination alpha.
spv::Id SpirvShaderTranslator::FsiAlphaBlendFactor(spv::Id value, spv::Id is_fixed_point,
                                                   spv::Id minimum, spv::Id maximum, spv::Id factor,
                                                   spv::Id source_alpha, spv::Id dest_alpha,
                                                   spv::Id constant_alpha) {
  auto& b = *builder_;
  SpirvBuilder::IfBuilder nonzero_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, factor, const_uint_0_),
      spv::SelectionControlDontFlattenMask, b);
  PhiSources sources;
  sources.AddFromBuildPoint(b, value);
  SpirvBuilder::SwitchBuilder factor_switch(factor, spv::SelectionControlDontFlattenMask, b);
  auto times = [&](spv::Id x) {
    return b.createNoContractionBinOp(spv::OpFMul, type_float_, value, x);
  };
  auto one_minus = [&](spv::Id x) {
    return b.createNoContractionBinOp(spv::OpFSub, type_float_, const_float_1_, x);
  };
  // The colour and alpha codes of each operand mean the same for alpha.
  auto begin_cases = [&](uint32_t first, uint32_t second) {
    factor_switch.makeBeginCase(first);
    factor_switch.addCurrentCaseLiteral(second);
  };
  begin_cases(4, 6);
  sources.AddFromBuildPoint(b, times(source_alpha));
  begin_cases(5, 7);
  sources.AddFromBuildPoint(b, times(one_minus(source_alpha)));
  begin_cases(8, 10);
  sources.AddFromBuildPoint(b, times(dest_alpha));
  begin_cases(9, 11);
  sources.AddFromBuildPoint(b, times(one_minus(dest_alpha)));
  begin_cases(12, 14);
  sources.AddFromBuildPoint(b, times(constant_alpha));
  begin_cases(13, 15);
  sources.AddFromBuildPoint(b, times(one_minus(constant_alpha)));
  factor_switch.makeBeginCase(16);
  sources.AddFromBuildPoint(
      b, times(b.createBinaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NMin,
                                         source_alpha, one_minus(dest_alpha))));
  factor_switch.makeEndSwitch();
  spv::Id result = FsiClampInBlending(sources.Merge(b), is_fixed_point, minimum, maximum);
  nonzero_if.makeEndIf();
  return nonzero_if.createMergePhi(result, const_float_0_);
}

// Blends either the colour or the alpha, which have separate operations and factors in the guest's
// state. NoResult as source_color selects alpha. In that mode the destination and constant colour
// are not used and may be NoResult too, while the alphas are needed in both modes, as colour
// factors can refer to them.
spv::Id SpirvShaderTranslator::FsiBlendComponent(spv::Id is_fixed_point, spv::Id minimum,
                                                 spv::Id maximum, spv::Id source_color,
                                                 spv::Id source_alpha, spv::Id dest_color,
                                                 spv::Id dest_alpha, spv::Id constant_color,
                                                 spv::Id constant_alpha, spv::Id operation,
                                                 spv::Id source_factor, spv::Id dest_factor) {
  auto& b = *builder_;
  const bool is_color = source_color != spv::NoResult;
  spv::Id type = is_color ? type_float3_ : type_float_;
  spv::Id source = is_color ? source_color : source_alpha;
  spv::Id dest = is_color ? dest_color : dest_alpha;
  auto equals = [&](uint32_t code) {
    return b.createBinOp(spv::OpIEqual, type_bool_, operation, b.makeUintConstant(code));
  };
  // Selects between float3 values take a bool3 before SPIR-V 1.4.
  auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    if (is_color) {
      condition = b.smearScalar(spv::NoPrecision, condition, type_bool_vectors_[2]);
    }
    return b.createTriOp(spv::OpSelect, type, condition, if_true, if_false);
  };
  // Minimum (2) and maximum (3) take the source and destination without their factors.
  spv::Id is_min = equals(2);
  // The operation is known only at run time. The branch avoids both factor switches when it is a
  // minimum or maximum.
  SpirvBuilder::IfBuilder min_max_if(b.createBinOp(spv::OpLogicalOr, type_bool_, is_min, equals(3)),
                                     spv::SelectionControlDontFlattenMask, b);
  spv::Id min_max = select(
      is_min, b.createBinaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450FMin, source, dest),
      b.createBinaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450FMax, source, dest));
  min_max_if.makeBeginElse();
  // Each term is multiplied by its own factor and clamped separately, before the two are combined.
  spv::Id s, d;
  if (is_color) {
    s = FsiColorBlendFactor(source, is_fixed_point, minimum, maximum, source_factor, source_color,
                            source_alpha, dest_color, dest_alpha, constant_color, constant_alpha);
    d = FsiColorBlendFactor(dest, is_fixed_point, minimum, maximum, dest_factor, source_color,
                            source_alpha, dest_color, dest_alpha, constant_color, constant_alpha);
  } else {
    s = FsiAlphaBlendFactor(source, is_fixed_point, minimum, maximum, source_factor, source_alpha,
                            dest_alpha, constant_alpha);
    d = FsiAlphaBlendFactor(dest, is_fixed_point, minimum, maximum, dest_factor, source_alpha,
                            dest_alpha, constant_alpha);
  }
  // Subtract (1) and reverse subtract (4); every other code adds.
  spv::Id combined = select(equals(1), b.createNoContractionBinOp(spv::OpFSub, type, s, d),
                            select(equals(4), b.createNoContractionBinOp(spv::OpFSub, type, d, s),
                                   b.createNoContractionBinOp(spv::OpFAdd, type, s, d)));
  min_max_if.makeEndIf();
  // The sum is not clamped here. With fixed-point terms of 0.75 and 0.75 it is 1.5, which
  // FsiPackColor brings back into range when the result is stored.
  return min_max_if.createMergePhi(min_max, combined);
}

// Gathers what is the same for all samples of a pixel, so it is decoded and clamped once and not
// per sample. It has to be called in a block that dominates every FsiBlendSample using the result.
SpirvShaderTranslator::FsiBlendOperands SpirvShaderTranslator::FsiPrepareBlending(
    spv::Id source_color, spv::Id format_with_flags, spv::Id blend_state, spv::Id clamp,
    spv::Id constant) {
  auto& b = *builder_;
  auto flag_set = [&](uint32_t flag) {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, format_with_flags, b.makeUintConstant(flag)),
        const_uint_0_);
  };
  auto blend_field = [&](uint32_t shift, uint32_t bits) {
    return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, blend_state,
                         b.makeUintConstant(shift), b.makeUintConstant(bits));
  };
  auto rgb_of = [&](spv::Id color) {
    return b.createRvalueSwizzle(spv::NoPrecision, type_float3_, color, {0, 1, 2});
  };
  auto alpha_of = [&](spv::Id color) { return b.createCompositeExtract(color, type_float_, 3); };
  // The clamp vector holds the minimum of colour and of alpha, then the maximum of colour and of
  // alpha.
  auto clamp_bound = [&](uint32_t i) { return b.createCompositeExtract(clamp, type_float_, i); };
  FsiBlendOperands o;
  o.color_fixed = flag_set(kFsiFormatFlagColorFixedPoint);
  o.alpha_fixed = flag_set(kFsiFormatFlagAlphaFixedPoint);
  o.color_min = b.smearScalar(spv::NoPrecision, clamp_bound(0), type_float3_);
  o.alpha_min = clamp_bound(1);
  o.color_max = b.smearScalar(spv::NoPrecision, clamp_bound(2), type_float3_);
  o.alpha_max = clamp_bound(3);
  // Each half of the state holds a 5-bit source factor, a 3-bit operation and a 5-bit destination
  // factor, colour in the low half and alpha from bit 16. In 0x00010001 both source factors are 1,
  // and the operations and destination factors are 0.
  o.color_source_factor = blend_field(0, 5);
  o.color_operation = blend_field(5, 3);
  o.color_dest_factor = blend_field(8, 5);
  o.alpha_source_factor = blend_field(16, 5);
  o.alpha_operation = blend_field(21, 3);
  o.alpha_dest_factor = blend_field(24, 5);
  // The source and the constant are limited to the target's range before they act as terms or
  // factors. With bounds of 0 and 1, a source of 2.0 blends as 1.0. The colour and alpha flags are
  // applied separately, since a format can be fixed-point in alpha alone.
  o.source_rgb = FsiClampInBlending(rgb_of(source_color), o.color_fixed, o.color_min, o.color_max);
  o.source_alpha =
      FsiClampInBlending(alpha_of(source_color), o.alpha_fixed, o.alpha_min, o.alpha_max);
  o.constant_rgb = FsiClampInBlending(rgb_of(constant), o.color_fixed, o.color_min, o.color_max);
  o.constant_alpha =
      FsiClampInBlending(alpha_of(constant), o.alpha_fixed, o.alpha_min, o.alpha_max);
  return o;
}

// Blends the prepared source with one sample's stored dwords and returns a float4 that is still to
// be packed. The destination needs no clamp of its own, as decoding a fixed-point format already
// gives values within its range.
spv::Id SpirvShaderTranslator::FsiBlendSample(const FsiBlendOperands& o, spv::Id low, spv::Id high,
                                              spv::Id format_with_flags) {
  auto& b = *builder_;
  const std::array<spv::Id, 4> dest = FsiUnpackColor(low, high, format_with_flags);
  spv::Id dest_rgb = b.createCompositeConstruct(type_float3_, {dest[0], dest[1], dest[2]});
  spv::Id rgb =
      FsiBlendComponent(o.color_fixed, o.color_min, o.color_max, o.source_rgb, o.source_alpha,
                        dest_rgb, dest[3], o.constant_rgb, o.constant_alpha, o.color_operation,
                        o.color_source_factor, o.color_dest_factor);
  // The three NoResult arguments switch FsiBlendComponent to its scalar form, with the alpha half
  // of the state.
  spv::Id alpha =
      FsiBlendComponent(o.alpha_fixed, o.alpha_min, o.alpha_max, spv::NoResult, o.source_alpha,
                        spv::NoResult, dest[3], spv::NoResult, o.constant_alpha, o.alpha_operation,
                        o.alpha_source_factor, o.alpha_dest_factor);
  return b.createCompositeConstruct(
      type_float4_,
      {b.createCompositeExtract(rgb, type_float_, 0), b.createCompositeExtract(rgb, type_float_, 1),
       b.createCompositeExtract(rgb, type_float_, 2), alpha});
}

// Emits all the work for one target: the run-time checks, the address, and then a blended, a
// partly masked or a plain write per covered sample. It reads fsi_sample_mask_ and the colour
// offsets, so those must be final, and it has to run inside the interlock, because another
// invocation on the same pixel could otherwise come between a read and its write.
void SpirvShaderTranslator::FsiWriteColor(uint32_t color_target, spv::Id color) {
  auto& b = *builder_;
  const uint32_t n = color_target;
  // Follows the member index with the array and component indices, if there are any, and loads a
  // single value or a whole vector accordingly.
  auto load_constant = [&](QovSystemConstants::Member member,
                           std::initializer_list<uint32_t> indices) {
    std::vector<spv::Id> chain = {b.makeIntConstant(int(member))};
    for (uint32_t index : indices) {
      chain.push_back(b.makeIntConstant(int(index)));
    }
    return b.createLoad(
        b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_, chain),
        spv::NoPrecision);
  };
  auto bit_set = [&](spv::Id value, uint32_t bit) {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, value, b.makeUintConstant(bit)),
        const_uint_0_);
  };
  auto not_all_ones = [&](spv::Id value) {
    return b.createBinOp(spv::OpINotEqual, type_bool_, value, b.makeUintConstant(0xFFFFFFFF));
  };
  // (new & not keep) | (old & keep).
  auto kept = [&](spv::Id packed, spv::Id old, spv::Id keep) {
    return b.createBinOp(spv::OpBitwiseOr, type_uint_,
                         b.createBinOp(spv::OpBitwiseAnd, type_uint_, packed,
                                       b.createUnaryOp(spv::OpNot, type_uint_, keep)),
                         b.createBinOp(spv::OpBitwiseAnd, type_uint_, old, keep));
  };

  // Only when the guest program wrote the target at run time.
  SpirvBuilder::IfBuilder written_if(
      bit_set(b.createLoad(var_main_fsi_color_written_, spv::NoPrecision), 1u << n),
      spv::SelectionControlDontFlattenMask, b, 2, 1);
  // The bits of the low and high dword that the write mask keeps; with all of both kept the
  // sample is neither read nor written, not even for blending.
  spv::Id keep_low = load_constant(QovSystemConstants::kEdramRtKeepMask, {n >> 1, 2 * (n & 1)});
  // Each element of the constant serves two targets with a low and high pair each: target 3 uses
  // components 2 and 3 of element 1.
  spv::Id keep_high =
      load_constant(QovSystemConstants::kEdramRtKeepMask, {n >> 1, 2 * (n & 1) + 1});
  SpirvBuilder::IfBuilder changes_if(
      b.createBinOp(spv::OpLogicalOr, type_bool_, not_all_ones(keep_low), not_all_ones(keep_high)),
      spv::SelectionControlDontFlattenMask, b);

  spv::Id format = load_constant(QovSystemConstants::kEdramRtFormatFlags, {n});
  // The format comes from the constants and is not known at translation, so the width is a
  // run-time condition and both colour offsets have to exist.
  spv::Id is_64bpp = bit_set(format, kFsiFormatFlag64bpp);
  // The sample-0 dword of the pixel in this target, wrapping at the end of the EDRAM.
  const uint32_t edram_dwords =
      1280 * draw_resolution_scale_x_ * draw_resolution_scale_y_ * xenos::GetEdramTileCount();
  // The tile size, 1280 dwords times both scales, must match the layout in
  // FsiComputeEdramAddresses. The base and the offset are added as unsigned values and wrapped
  // together.
  spv::Id address = b.createUnaryOp(
      spv::OpBitcast, type_int_,
      b.createBinOp(spv::OpUMod, type_uint_,
                    b.createBinOp(spv::OpIAdd, type_uint_,
                                  load_constant(QovSystemConstants::kEdramRtBaseDwordsScaled, {n}),
                                  b.createTriOp(spv::OpSelect, type_uint_, is_64bpp,
                                                fsi_color_offset_64bpp_, fsi_color_offset_32bpp_)),
                    b.makeUintConstant(edram_dwords)));
  auto high_address = [&](spv::Id sample_address) {
    return b.createBinOp(spv::OpIAdd, type_int_, sample_address, b.makeIntConstant(1));
  };
  // For each covered sample, `write` with its dword address.
  auto for_each_sample = [&](const std::function<void(spv::Id)>& write) {
    for (uint32_t i = 0; i < 4; ++i) {
      SpirvBuilder::IfBuilder covered_if(bit_set(fsi_sample_mask_, 1u << i),
                                         spv::SelectionControlDontFlattenMask, b);
      write(FsiSampleAddress(address, i, is_64bpp));
      covered_if.makeEndIf();
    }
  };
  // The sample's high dword, 0 for a 32bpp target (which must not read past its own dword).
  auto load_high = [&](spv::Id sample_address) {
    // The load has to sit in the branch. A select would still read the following dword, which at
    // 32bpp belongs to another sample.
    SpirvBuilder::IfBuilder wide_if(is_64bpp, spv::SelectionControlDontFlattenMask, b);
    spv::Id high = b.createLoad(FsiEdramDword(high_address(sample_address)), spv::NoPrecision);
    wide_if.makeEndIf();
    return wide_if.createMergePhi(high, const_uint_0_);
  };
  auto store_high = [&](spv::Id value, spv::Id sample_address) {
    SpirvBuilder::IfBuilder wide_if(is_64bpp, spv::SelectionControlDontFlattenMask, b);
    b.createStore(value, FsiEdramDword(high_address(sample_address)));
    wide_if.makeEndIf();
  };
  // Stores `packed` over the sample with the kept bits of what it held (`low` and `high`).
  auto merge_sample = [&](spv::Id sample_address, spv::Id low, spv::Id high,
                          const std::array<spv::Id, 2>& packed) {
    // With keep 0xFFFFFF00, a packed 0x11223344 over an old 0xAABBCCDD is stored as 0xAABBCC44:
    // the lowest byte is new and the rest stays.
    b.createStore(kept(packed[0], low, keep_low), FsiEdramDword(sample_address));
    store_high(kept(packed[1], high, keep_high), sample_address);
  };

  spv::Id blend_state = load_constant(QovSystemConstants::kEdramRtBlendFactorsOps, {n});
  // 0x00010001 is source times one plus destination times zero for colour and alpha, which leaves
  // the source as it is. Any other state has to read the stored colour.
  SpirvBuilder::IfBuilder blend_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, blend_state, b.makeUintConstant(0x00010001)),
      spv::SelectionControlDontFlattenMask, b);
  {
    // Emitted ahead of the sample loop, so that its ids dominate all four sample blocks.
    const FsiBlendOperands operands = FsiPrepareBlending(
        color, format, blend_state, load_constant(QovSystemConstants::kEdramRtClamp, {n}),
        load_constant(QovSystemConstants::kEdramBlendConstant, {}));
    // Every sample can hold a different stored colour, so reading, blending and packing are done
    // for each one. The write mask is applied after packing, to the bits of the target's format.
    for_each_sample([&](spv::Id sample_address) {
      spv::Id low = b.createLoad(FsiEdramDword(sample_address), spv::NoPrecision);
      spv::Id high = load_high(sample_address);
      spv::Id blended = FsiBlendSample(operands, low, high, format);
      merge_sample(sample_address, low, high, FsiPackColor(blended, format));
    });
  }
  blend_if.makeBeginElse();
  {
    // Without blending all samples get the same bits, so the colour is packed once, before the
    // branch, and both sides of it can use the result.
    const std::array<spv::Id, 2> packed = FsiPackColor(color, format);
    // Any kept bit makes the old contents necessary, so this side reads each sample before writing
    // it.
    SpirvBuilder::IfBuilder partial_if(
        b.createBinOp(spv::OpLogicalOr, type_bool_,
                      b.createBinOp(spv::OpINotEqual, type_bool_, keep_low, const_uint_0_),
                      b.createBinOp(spv::OpINotEqual, type_bool_, keep_high, const_uint_0_)),
        spv::SelectionControlDontFlattenMask, b);
    for_each_sample([&](spv::Id sample_address) {
      merge_sample(sample_address, b.createLoad(FsiEdramDword(sample_address), spv::NoPrecision),
                   load_high(sample_address), packed);
    });
    // Every bit written: nothing to read.
    partial_if.makeBeginElse();
    for_each_sample([&](spv::Id sample_address) {
      b.createStore(packed[0], FsiEdramDword(sample_address));
      store_high(packed[1], sample_address);
    });
    partial_if.makeEndIf();
  }
  // The branches close from the inside out: blending, then the write mask test, then the test for
  // a run-time write. No value leaves them, since the results go to the EDRAM buffer, and so no
  // phi is needed.
  blend_if.makeEndIf();

  changes_if.makeEndIf();
  written_if.makeEndIf();
}

}  // namespace qov::graphics
