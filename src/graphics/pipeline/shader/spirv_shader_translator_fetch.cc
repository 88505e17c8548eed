// Vertex fetch of translated shaders: the element address from the fetch constant's base, the
// index register and the stride, the words of guest memory the used components need, swapped from
// the fetch constant's byte order and unpacked from the data format into floats.
//
// A full fetch remembers the element address it computed; the mini fetches after it read other
// words of the same element. Every word goes through the shared-memory word load, whose address
// mask keeps a base, index or offset from the guest inside guest physical memory: an element that
// runs past 512 MiB reads the words at the start of memory. The fetch constant's size is not
// checked.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

namespace {

using xenos::TextureFormat;

// The fetch constants the uniform block holds; a number past them (a constant index select of 3
// in the last group) reads words of zero.
constexpr uint32_t kFetchConstantCount = 96;

// A bit field inside a fetched element: `width` bits starting at bit `offset` of 32-bit word
// `word`. Offsets count from the least significant bit of the word after its byte swap. No field
// crosses a word: {1, 16, 16} is the upper half of the second word.
struct PackedField {
  uint32_t word;
  uint32_t offset;
  uint32_t width;
};

// Drives both the choice of words to load and the unpacking. Only kPacked reads `fields`; the
// other kinds imply the placement, two halves to a word for kHalf and one word per component for
// kInteger32 and kFloat32. The default, kNone with no components, leads to no word loads.
struct VertexFormatLayout {
  enum class Kind { kNone, kPacked, kHalf, kInteger32, kFloat32 };
  Kind kind = Kind::kNone;
  uint32_t component_count = 0;
  std::array<PackedField, 4> fields{};
};

// Components are listed from the lowest bits up, so the digits in a format's name need not match
// the order of the widths: k_10_11_11 gives x and y 11 bits each and z the top 10, while
// k_11_11_10 gives x the low 10.
VertexFormatLayout GetVertexFormatLayout(TextureFormat format) {
  using Kind = VertexFormatLayout::Kind;
  switch (format) {
    case TextureFormat::k_8_8_8_8:
      return {Kind::kPacked, 4, {{{0, 0, 8}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}}}};
    case TextureFormat::k_2_10_10_10:
      return {Kind::kPacked, 4, {{{0, 0, 10}, {0, 10, 10}, {0, 20, 10}, {0, 30, 2}}}};
    case TextureFormat::k_10_11_11:
      return {Kind::kPacked, 3, {{{0, 0, 11}, {0, 11, 11}, {0, 22, 10}}}};
    case TextureFormat::k_11_11_10:
      return {Kind::kPacked, 3, {{{0, 0, 10}, {0, 10, 11}, {0, 21, 11}}}};
    case TextureFormat::k_16_16:
      return {Kind::kPacked, 2, {{{0, 0, 16}, {0, 16, 16}}}};
    case TextureFormat::k_16_16_16_16:
      return {Kind::kPacked, 4, {{{0, 0, 16}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16}}}};
    case TextureFormat::k_16_16_FLOAT:
      return {Kind::kHalf, 2};
    case TextureFormat::k_16_16_16_16_FLOAT:
      return {Kind::kHalf, 4};
    case TextureFormat::k_32:
      return {Kind::kInteger32, 1};
    case TextureFormat::k_32_32:
      return {Kind::kInteger32, 2};
    case TextureFormat::k_32_32_32_32:
      return {Kind::kInteger32, 4};
    case TextureFormat::k_32_FLOAT:
      return {Kind::kFloat32, 1};
    case TextureFormat::k_32_32_FLOAT:
      return {Kind::kFloat32, 2};
    case TextureFormat::k_32_32_32_FLOAT:
      return {Kind::kFloat32, 3};
    case TextureFormat::k_32_32_32_32_FLOAT:
      return {Kind::kFloat32, 4};
    default:
      return {};
  }
}

// Bit i: word i of the element holds a component of `used` (bit n: component n). 0 for an empty
// `used`, for components all outside the format and for formats a vertex cannot be fetched in.
uint32_t GetVertexFetchWordsNeeded(TextureFormat format, uint32_t used) {
  const VertexFormatLayout layout = GetVertexFormatLayout(format);
  // Drops components the format does not have: with 3 components the mask is 0b111, so a used w
  // asks for no word. The 32-bit kinds return this masked value directly, as component n is word
  // n.
  used &= (1u << layout.component_count) - 1;
  switch (layout.kind) {
    case VertexFormatLayout::Kind::kNone:
      return 0;
    case VertexFormatLayout::Kind::kPacked: {
      uint32_t words = 0;
      // Fields in the same word set the same bit: for k_16_16_16_16 with x, y and w used (0b1011),
      // x and y both set bit 0 and w sets bit 1, giving 0b11.
      for (uint32_t i = 0; i < layout.component_count; ++i) {
        if (used & (1u << i)) {
          words |= 1u << layout.fields[i].word;
        }
      }
      return words;
    }
    case VertexFormatLayout::Kind::kHalf:
      // x and y are the halves of word 0, z and w those of word 1. Using only w (0b1000) gives
      // 0b10, so word 0 is not loaded.
      return ((used & 0b0011) ? 0b01 : 0) | ((used & 0b1100) ? 0b10 : 0);
    case VertexFormatLayout::Kind::kInteger32:
    case VertexFormatLayout::Kind::kFloat32:
      return used;
  }
  return 0;
}

}  // namespace

// The constant's number is known at translation, so the range check adds nothing to the shader.
// Without the uniform block, or with a number of 96 or more, the caller gets the constant 0, which
// it uses as base address 0 and swap code 0.
spv::Id SpirvShaderTranslator::LoadVertexFetchConstantWord(uint32_t fetch_constant, uint32_t word) {
  if (!uniform_fetch_constants_ || fetch_constant >= kFetchConstantCount) {
    return const_uint_0_;
  }
  EnsureOpenBlock();
  // Two words per constant, four per element of the block's array.
  const uint32_t index = 2 * fetch_constant + word;
  return builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_fetch_constants_,
                                  {const_int_0_, builder_->makeIntConstant(int(index >> 2)),
                                   builder_->makeIntConstant(int(index & 3))}),
      spv::NoPrecision);
}

// Emits, in order, the element address, the word loads, the byte swap, the unpacking, the exponent
// adjustment and the zero fill. From the unpacking on, `value` holds just the used components of
// the format, densely and in ascending order, so its width is format_used_count and not the
// format's component count.
void SpirvShaderTranslator::ProcessVertexFetch(const ParsedVertexFetch& instr) {
  UpdateInstructionPredicate(instr.is_predicated, instr.predicate_condition);

  const ParsedVertexFetch::Attributes& attributes = instr.attributes;
  const VertexFormatLayout layout = GetVertexFormatLayout(attributes.data_format);
  const uint32_t used = instr.result.GetUsedResultComponents();
  const uint32_t words_needed = GetVertexFetchWordsNeeded(attributes.data_format, used);
  // A mini fetch with nothing to load can end here because it changes no state. A full fetch
  // cannot: mini fetches after it need the element address it stores below, even if its own result
  // uses no component.
  if (!words_needed && instr.is_mini_fetch) {
    StoreResult(instr.result, spv::NoResult);
    return;
  }
  EnsureOpenBlock();
  const uint32_t fetch_constant = instr.operands[1].index;
  // NoContraction forbids fusing a multiplication with a following addition, which would round
  // differently and could give slightly different values for the same vertex data in two shaders.
  auto no_contraction = [this](spv::Op op, spv::Id type, spv::Id a, spv::Id b) {
    return builder_->createNoContractionBinOp(op, type, a, b);
  };

  // The element address in words.
  spv::Id address;
  if (instr.is_mini_fetch) {
    // Relies on a full fetch having stored the variable earlier. The mini fetch ignores its own
    // index operand and stride; its offset, format and fetch constant's byte order still apply.
    address = builder_->createLoad(var_main_vfetch_address_, spv::NoPrecision);
  } else {
    // The shift drops the two low bits of the constant's word 0 and turns a byte address into a
    // word index: 0x1007 becomes 0x401. The cast to signed matches the index and offset, which may
    // be negative.
    address = builder_->createUnaryOp(
        spv::OpBitcast, type_int_,
        builder_->createBinOp(spv::OpShiftRightLogical, type_uint_,
                              LoadVertexFetchConstantWord(fetch_constant, 0),
                              builder_->makeUintConstant(2)));
    // With a stride of 0 every vertex reads the same element, so the index register is not even
    // loaded.
    if (attributes.stride) {
      const ParsedOperand& index_operand = instr.operands[0];
      spv::Id index = ApplyOperandModifiers(
          SelectOperandComponents(LoadOperandStorage(index_operand), index_operand, 0b0001),
          index_operand);
      // The index is a float. Rounding turns 2.7 into floor(3.2) = 3, where plain flooring gives
      // 2. The floor must precede the conversion because OpConvertFToS truncates toward zero: -0.5
      // would become 0 instead of -1.
      if (attributes.is_index_rounded) {
        index = no_contraction(spv::OpFAdd, type_float_, index, builder_->makeFloatConstant(0.5f));
      }
      index = builder_->createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor,
                                               index);
      index = builder_->createNoContractionUnaryOp(spv::OpConvertFToS, type_int_, index);
      // The stride counts words: index 3 with stride 5 adds 15 to the address.
      if (attributes.stride >= 2) {
        index = no_contraction(spv::OpIMul, type_int_, index,
                               builder_->makeIntConstant(int(attributes.stride)));
      }
      address = no_contraction(spv::OpIAdd, type_int_, address, index);
    }
    // Stored before the attribute's offset is added, so a later mini fetch applies its own offset
    // to the start of the element and not on top of this one's.
    builder_->createStore(address, var_main_vfetch_address_);
  }
  if (!words_needed) {
    StoreResult(instr.result, spv::NoResult);
    return;
  }

  // The words, in ascending order, each at its position among the loaded ones.
  std::vector<spv::Id> word_values;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(words_needed & (1u << i))) {
      continue;
    }
    // The offset is in words and may be negative. Summing it with the word number at translation
    // leaves one addition in the shader, or none when the sum is 0.
    const int32_t word_offset = attributes.offset + int32_t(i);
    word_values.push_back(LoadSharedMemoryWord(
        word_offset ? builder_->createBinOp(spv::OpIAdd, type_int_, address,
                                            builder_->makeIntConstant(word_offset))
                    : address));
  }
  const uint32_t word_count = uint32_t(word_values.size());
  spv::Id words = word_count > 1 ? builder_->createCompositeConstruct(
                                       type_uint_vectors_[word_count - 1], word_values)
                                 : word_values[0];
  // Bits 0 and 1 of the constant's word 1 choose the byte order at run time, for all loaded words
  // at once. The swap must come before the unpacking, whose bit offsets refer to swapped words.
  words = EndianSwap32(words, builder_->createBinOp(spv::OpBitwiseAnd, type_uint_,
                                                    LoadVertexFetchConstantWord(fetch_constant, 1),
                                                    builder_->makeUintConstant(3)));
  // Counts the loaded words below `word`: with words_needed 0b1010, word 3 has one below it and
  // sits at position 1. The result has meaning only for a word that was loaded.
  auto word_position = [words_needed](uint32_t word) {
    return uint32_t(std::popcount(words_needed & ((1u << word) - 1)));
  };

  const uint32_t format_mask = (1u << layout.component_count) - 1;
  const uint32_t format_used = used & format_mask;
  const uint32_t format_used_count = uint32_t(std::popcount(format_used));
  // words_needed is nonzero here, which implies at least one used component inside the format, so
  // the index cannot wrap below 0.
  const spv::Id type_float_value = type_float_vectors_[format_used_count - 1];
  auto make_float_vector = [this](const std::vector<float>& values) {
    if (values.size() == 1) {
      return builder_->makeFloatConstant(values[0]);
    }
    std::vector<spv::Id> constants;
    for (float value : values) {
      constants.push_back(builder_->makeFloatConstant(value));
    }
    return builder_->makeCompositeConstant(type_float_vectors_[values.size() - 1], constants);
  };
  // The whole value times one scalar factor.
  auto scale = [&](spv::Id value, float factor) {
    return no_contraction(format_used_count > 1 ? spv::OpVectorTimesScalar : spv::OpFMul,
                          type_float_value, value, builder_->makeFloatConstant(factor));
  };

  spv::Id value = spv::NoResult;
  switch (layout.kind) {
    case VertexFormatLayout::Kind::kPacked: {
      const bool is_signed = attributes.is_signed;
      const spv::Id type_part = is_signed ? type_int_ : type_uint_;
      if (is_signed) {
        words = builder_->createUnaryOp(spv::OpBitcast, type_int_vectors_[word_count - 1], words);
      }
      std::vector<spv::Id> parts;
      std::vector<float> factors, offsets;
      uint32_t extracted_word = UINT32_MAX;
      spv::Id word = spv::NoResult;
      for (uint32_t i = 0; i < layout.component_count; ++i) {
        if (!(format_used & (1u << i))) {
          continue;
        }
        const PackedField& field = layout.fields[i];
        // Fields are listed in ascending word order, so remembering the last word is enough to
        // extract each word once. The initial UINT32_MAX equals no field's word, so the first used
        // field extracts.
        if (field.word != extracted_word) {
          extracted_word = field.word;
          word = word_count > 1
                     ? builder_->createCompositeExtract(words, type_part, word_position(field.word))
                     : words;
        }
        parts.push_back(builder_->createTriOp(
            is_signed ? spv::OpBitFieldSExtract : spv::OpBitFieldUExtract, type_part, word,
            builder_->makeUintConstant(field.offset), builder_->makeUintConstant(field.width)));
        // For 8 bits `codes` is 256. Unsigned divides by 255. Signed without signed_mode divides
        // by 127, so 127 gives 1.0 and -128 about -1.008, which the maximum below raises to -1.
        const double codes = double(1u << field.width);
        if (!is_signed) {
          factors.push_back(float(1.0 / (codes - 1.0)));
        } else if (!attributes.signed_mode) {
          factors.push_back(float(1.0 / (codes * 0.5 - 1.0)));
        } else {
          // (2 x value + 1) / (2^width - 1): the codes spread evenly over [-1, 1].
          const float factor = float(1.0 / (codes * 0.5 - 0.5));
          // For 8 bits the factor is 1/127.5 and the offset 1/255: -128 gives -1, 127 gives 1 and
          // 0 gives 1/255, so no code maps to exactly zero.
          factors.push_back(factor);
          offsets.push_back(0.5f * factor);
        }
      }
      value = format_used_count > 1
                  ? builder_->createCompositeConstruct(
                        (is_signed ? type_int_vectors_ : type_uint_vectors_)[format_used_count - 1],
                        parts)
                  : parts[0];
      value = builder_->createNoContractionUnaryOp(
          is_signed ? spv::OpConvertSToF : spv::OpConvertUToF, type_float_value, value);
      if (!attributes.is_integer) {
        value = no_contraction(spv::OpFMul, type_float_value, value, make_float_vector(factors));
        if (is_signed && !attributes.signed_mode) {
          // The most negative code lies below -1 and gives -1.
          value = builder_->createBinaryBuiltinCall(
              type_float_value, ext_inst_glsl_std_450_, GLSLstd450FMax, value,
              make_float_vector(std::vector<float>(format_used_count, -1.0f)));
        } else if (!offsets.empty()) {
          value = no_contraction(spv::OpFAdd, type_float_value, value, make_float_vector(offsets));
        }
      }
      break;
    }
    case VertexFormatLayout::Kind::kHalf: {
      std::vector<spv::Id> pairs;
      // A pair with one used half contributes a scalar, and OpCompositeConstruct accepts scalars
      // and vectors together: y, z and w used join a float and a float2 into a float3. The sign
      // and integer attributes have no effect on this kind.
      for (uint32_t pair = 0; pair < 2; ++pair) {
        const uint32_t pair_used = (format_used >> (2 * pair)) & 0b11;
        if (!pair_used) {
          continue;
        }
        spv::Id word = word_count > 1 ? builder_->createCompositeExtract(words, type_uint_,
                                                                         word_position(pair))
                                      : words;
        spv::Id halves = builder_->createUnaryBuiltinCall(type_float2_, ext_inst_glsl_std_450_,
                                                          GLSLstd450UnpackHalf2x16, word);
        if (pair_used != 0b11) {
          halves = builder_->createCompositeExtract(halves, type_float_, pair_used == 0b01 ? 0 : 1);
        }
        pairs.push_back(halves);
      }
      value =
          pairs.size() > 1 ? builder_->createCompositeConstruct(type_float_value, pairs) : pairs[0];
      break;
    }
    case VertexFormatLayout::Kind::kInteger32: {
      // Each component is a whole word, so word_count equals format_used_count and the loaded
      // vector converts without any extraction.
      if (attributes.is_signed) {
        value = builder_->createNoContractionUnaryOp(
            spv::OpConvertSToF, type_float_value,
            builder_->createUnaryOp(spv::OpBitcast, type_int_vectors_[word_count - 1], words));
      } else {
        value = builder_->createNoContractionUnaryOp(spv::OpConvertUToF, type_float_value, words);
      }
      if (!attributes.is_integer) {
        if (!attributes.is_signed) {
          // The float nearest to 1 / (2^32 - 1) is 2^-32 itself, so 0xFFFFFFFF, which rounds to
          // 2^32 as a float, gives 1.0.
          value = scale(value, 0x1p-32f);
        } else {
          value = scale(value, 0x1p-31f);
          // Together with the scale this makes (2 x value + 1) / 2^32. Without signed_mode no
          // clamp is needed, unlike for packed fields, because the most negative integer scales to
          // exactly -1.
          if (attributes.signed_mode) {
            value =
                no_contraction(spv::OpFAdd, type_float_value, value,
                               make_float_vector(std::vector<float>(format_used_count, 0x1p-32f)));
          }
        }
      }
      break;
    }
    case VertexFormatLayout::Kind::kFloat32:
      value = builder_->createUnaryOp(spv::OpBitcast, type_float_value, words);
      break;
    case VertexFormatLayout::Kind::kNone:
      break;
  }

  // The factor is a power of two computed at translation: 3 multiplies by 8, -1 by 0.5. It applies
  // to every kind, including integers left unnormalized.
  if (value != spv::NoResult && attributes.exp_adjust) {
    value = scale(value, std::ldexp(1.0f, attributes.exp_adjust));
  }

  // Components past the format's read 0.
  const uint32_t zero_count = uint32_t(std::popcount(used & ~format_mask));
  // A format's components are its lowest ones, so the missing ones all follow those present and
  // the zeros can be appended: k_32_32_FLOAT with y, z and w used gives (y, 0, 0).
  if (value != spv::NoResult && zero_count) {
    value =
        builder_->createCompositeConstruct(type_float_vectors_[format_used_count + zero_count - 1],
                                           {value, const_float_vectors_0_[zero_count - 1]});
  }
  StoreResult(instr.result, value);
}

}  // namespace qov::graphics
