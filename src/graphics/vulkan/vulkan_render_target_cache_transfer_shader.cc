/*
 * Generates the fragment shaders that carry memory contents from one render target to another of a
 * different layout or format. For each destination sample, a shader works out the tile word it
 * covers, finds the source texel holding that word, fetches it and re-encodes it.
 * GetTransferShader drives this on a cache miss: it gathers options, BuildTransferShader checks
 * the key, and TransferShaderBuilder emits the SPIR-V. The plain addressing functions at the top
 * compute on the CPU what Locate and Build emit as instructions, so both must change together.
 * Options are not part of the cache key, so a change in them needs DestroyTransferShaders first.
 */
#include "graphics/vulkan/vulkan_render_target_cache_transfer_shader.h"

#include <glslang/SPIRV/GLSL.std.450.h>

#include <algorithm>
#include <array>
#include <bit>

#include "core/logging.h"
#include "graphics/pipeline/shader/spirv_builder.h"
#include "graphics/pipeline/shader/spirv_gamma.h"
#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/vulkan/vulkan_render_target_cache.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {

namespace util = ui::vulkan::util;

// In-tile addressing.

uint32_t TransferTileWidthPixels(const TransferSampleLayout& layout, uint32_t scale_x) {
  // A tile is 80 words of 32 bits across. 64bpp pixels take two words and 4x pixels hold two
  // samples across, so each halves the pixel width: 64bpp at 4x and scale 1 gives 80 >> 2 = 20
  // pixels.
  return (80 * scale_x) >>
         (uint32_t{layout.is_64bpp} + uint32_t{layout.msaa == xenos::MsaaSamples::k4X});
}

// Both 2x and 4x stack two samples vertically, so either halves the 16 rows to 8 pixels at scale
// 1. The pixel size makes no difference here.
uint32_t TransferTileHeightPixels(const TransferSampleLayout& layout, uint32_t scale_y) {
  return (16 * scale_y) >> uint32_t{layout.msaa != xenos::MsaaSamples::k1X};
}

// Takes a pixel within one tile and gives the column and row of its 32-bit word. For 64bpp at 4x,
// pixel (3, 2), host sample 3, word 1 lands at column ((6 + 1) << 1) + 1 = 15 and row 2 * 2 + 1 =
// 5.
TileWordLocation SampleToTileWord(const TransferSampleLayout& layout, uint32_t pixel_x,
                                  uint32_t pixel_y, uint32_t host_sample, uint32_t word) {
  const uint32_t words_log2 = uint32_t{layout.is_64bpp};
  switch (layout.msaa) {
    case xenos::MsaaSamples::k4X:
      return {((pixel_x * 2 + (host_sample & 1)) << words_log2) + word,
              pixel_y * 2 + (host_sample >> 1)};
    case xenos::MsaaSamples::k2X:
      // Native 2x numbers its samples the other way up: sample 0 is the lower row and sample 1 the
      // upper. In a 4-sample image, samples 0 and 3 shift down to rows 0 and 1.
      return {(pixel_x << words_log2) + word,
              pixel_y * 2 + (layout.native_2x ? (host_sample & 1) ^ 1 : host_sample >> 1)};
    default:
      return {(pixel_x << words_log2) + word, pixel_y};
  }
}

// The inverse of SampleToTileWord for the same layout. Column 15, row 5 in 64bpp at 4x gives back
// word 1, sample column 7, and so pixel (3, 2) and sample 1 | 1 << 1 = 3.
TileSampleLocation TileWordToSample(const TransferSampleLayout& layout, uint32_t column,
                                    uint32_t row) {
  const uint32_t words_log2 = uint32_t{layout.is_64bpp};
  const uint32_t word = column & ((1u << words_log2) - 1);
  const uint32_t sample_column = column >> words_log2;
  switch (layout.msaa) {
    case xenos::MsaaSamples::k4X:
      return {sample_column >> 1, row >> 1, (sample_column & 1) | (row & 1) << 1, word};
    case xenos::MsaaSamples::k2X:
      // Rows 0 and 1 become host samples 1 and 0 in native 2x, or 0 and 3 in a 4-sample image;
      // samples 1 and 2 of that image are not produced.
      return {sample_column, row >> 1, layout.native_2x ? (row & 1) ^ 1 : 3 * (row & 1), word};
    default:
      return {sample_column, row, 0, word};
  }
}

// Follows one destination sample to its source texel. The address packs the destination pitch in
// tiles in bits 0 to 9, the source pitch in bits 10 to 19 and a signed tile difference in the top
// 12 bits. At 1x, 32bpp and scale 1, with pitches 10 and 4 and a difference of -2, pixel (165, 20)
// is in tile 12 at (5, 4); source tile 10 is at tile column 2, row 2, giving texel (165, 36).
TransferSourceTexel TransferSourceTexelOf(const TransferSampleLayout& dest,
                                          const TransferSampleLayout& source, uint32_t address,
                                          uint32_t dest_x, uint32_t dest_y, uint32_t dest_sample,
                                          uint32_t dest_word, uint32_t scale_x, uint32_t scale_y,
                                          uint32_t edram_tile_count) {
  const uint32_t dest_tile_width = TransferTileWidthPixels(dest, scale_x);
  const uint32_t dest_tile_height = TransferTileHeightPixels(dest, scale_y);
  const uint32_t dest_tile =
      (address & 0x3FF) * (dest_y / dest_tile_height) + dest_x / dest_tile_width;
  TileWordLocation word = SampleToTileWord(dest, dest_x % dest_tile_width,
                                           dest_y % dest_tile_height, dest_sample, dest_word);
  // Depth and colour targets keep the two halves of each tile row in opposite order, so a transfer
  // between the two kinds swaps halves. Build emits the same swap as a Select.
  if (dest.is_depth != source.is_depth) {
    word.column = DepthHalfSwapColumn(word.column, scale_x);
  }
  const TileSampleLocation in_tile = TileWordToSample(source, word.column, word.row);
  // The signed shift extends the difference, and the unsigned sum wraps correctly for negative
  // values. The mask works as a modulo only while the tile count is a power of two: with 2048
  // tiles, tile 1 moved by -2 becomes 2047.
  const uint32_t source_tile =
      (dest_tile + uint32_t(int32_t(address) >> 20)) & (edram_tile_count - 1);
  // A zero pitch would divide by zero below; Locate applies the same minimum.
  const uint32_t source_pitch = std::max((address >> 10) & 0x3FF, uint32_t{1});
  return {
      (source_tile % source_pitch) * TransferTileWidthPixels(source, scale_x) + in_tile.pixel_x,
      (source_tile / source_pitch) * TransferTileHeightPixels(source, scale_y) + in_tile.pixel_y,
      in_tile.host_sample, in_tile.word};
}

// Shader generation.

namespace {

using xenos::ColorRenderTargetFormat;
using xenos::DepthRenderTargetFormat;

// The fixed-point 16-bit formats may also be held as floats, depending on the options, so the
// format alone does not settle the storage.
bool IsFloat16Storage(ColorRenderTargetFormat format, const TransferShaderOptions& options) {
  return format == ColorRenderTargetFormat::k_16_16_FLOAT ||
         format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
         (format == ColorRenderTargetFormat::k_16_16 && options.k_16_16_as_float) ||
         (format == ColorRenderTargetFormat::k_16_16_16_16 && options.k_16_16_16_16_as_float);
}

edram::ColorWordOptions WordOptionsOf(ColorRenderTargetFormat format, bool is_integer,
                                      const TransferShaderOptions& options) {
  edram::ColorWordOptions word_options;
  word_options.gamma_as_linear = options.gamma_as_linear;
  // Integer storage is tested first because its components are raw bits that must pass
  // unconverted, whatever the format is called.
  word_options.component_16 = is_integer                          ? edram::Component16::kInteger
                              : IsFloat16Storage(format, options) ? edram::Component16::kFloat16
                                                                  : edram::Component16::kSnorm16;
  return word_options;
}

// Sizes the shader's colour output. Source fetches don't depend on it, as an image fetch returns
// four components.
uint32_t ColorComponentCount(ColorRenderTargetFormat format) {
  switch (format) {
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return 2;
    case ColorRenderTargetFormat::k_32_FLOAT:
      return 1;
    default:
      return 4;
  }
}

// Formats whose host components carry the same values, so that a transfer between them copies
// the components without going through the word.
uint32_t ComponentClassOf(ColorRenderTargetFormat format) {
  switch (format) {
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return uint32_t(ColorRenderTargetFormat::k_2_10_10_10);
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return uint32_t(ColorRenderTargetFormat::k_2_10_10_10_FLOAT);
    default:
      return uint32_t(format);
  }
}

// Order does not matter, but two equal formats are not a pair; Build handles those as a plain
// component copy.
bool IsGammaPair(ColorRenderTargetFormat a, ColorRenderTargetFormat b) {
  return (a == ColorRenderTargetFormat::k_8_8_8_8 &&
          b == ColorRenderTargetFormat::k_8_8_8_8_GAMMA) ||
         (a == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && b == ColorRenderTargetFormat::k_8_8_8_8);
}

// Builds one shader per object. Build fills in the ids and layouts, and the emitting helpers
// depend on them, so they can't be called before it has declared types and resources. A resource
// id of NoResult means this transfer kind doesn't use that resource, and the emitting code
// branches on that.
class TransferShaderBuilder {
 public:
  // The mode indexes the kind table directly here, so the key must be validated beforehand, as
  // BuildTransferShader does. 0x10000 selects SPIR-V 1.0, which is why the storage buffer is a
  // Uniform variable with BufferBlock, and the entry point lists only inputs and outputs.
  TransferShaderBuilder(TransferShaderKey key, const TransferShaderOptions& options)
      : key_(key),
        options_(options),
        info_(kTransferKindInfos[uint32_t(key.mode())]),
        b_(0x10000, 0, nullptr) {}

  std::vector<uint32_t> Build();

 private:
  spv::Id U(uint32_t value) { return b_.makeUintConstant(value); }
  spv::Id F(float value) { return b_.makeFloatConstant(value); }
  // The result is typed as uint whatever the operands are, so signed or float operations go
  // straight to the builder instead.
  spv::Id Op(spv::Op op, spv::Id left, spv::Id right) {
    return b_.createBinOp(op, uint_, left, right);
  }
  spv::Id Add(spv::Id l, spv::Id r) { return Op(spv::OpIAdd, l, r); }
  spv::Id Mul(spv::Id l, spv::Id r) { return Op(spv::OpIMul, l, r); }
  spv::Id And(spv::Id l, uint32_t mask) { return Op(spv::OpBitwiseAnd, l, U(mask)); }
  // A zero shift returns the operand's own id and emits no instruction, so callers can pass
  // computed shifts without a special case.
  spv::Id Shr(spv::Id l, uint32_t shift) {
    return shift ? Op(spv::OpShiftRightLogical, l, U(shift)) : l;
  }
  spv::Id Shl(spv::Id l, uint32_t shift) {
    return shift ? Op(spv::OpShiftLeftLogical, l, U(shift)) : l;
  }
  // Reinterprets the bits and does not convert the number: a float 1.0 becomes 0x3F800000. The
  // type check avoids emitting a bitcast to the same type.
  spv::Id AsUint(spv::Id value) {
    return b_.getTypeId(value) == uint_ ? value : b_.createUnaryOp(spv::OpBitcast, uint_, value);
  }
  spv::Id AsFloat(spv::Id value) {
    return b_.getTypeId(value) == float_ ? value : b_.createUnaryOp(spv::OpBitcast, float_, value);
  }
  // The result takes the type of if_true, so both values must have the same type. Both are
  // computed before the choice, as there is no branch.
  spv::Id Select(spv::Id condition, spv::Id if_true, spv::Id if_false) {
    return b_.createTriOp(spv::OpSelect, b_.getTypeId(if_true), condition, if_true, if_false);
  }
  spv::Id Image(spv::Id component_type, bool multisampled) {
    return b_.makeImageType(component_type, spv::Dim2D, false, false, multisampled, 1,
                            spv::ImageFormatUnknown);
  }
  spv::Id Resource(spv::Id type, spv::StorageClass storage_class, uint32_t set, uint32_t binding,
                   const char* name) {
    spv::Id variable = b_.createVariable(spv::NoPrecision, storage_class, type, name);
    b_.addDecoration(variable, spv::DecorationDescriptorSet, set);
    b_.addDecoration(variable, spv::DecorationBinding, binding);
    return variable;
  }
  // The member is a position in the struct Build declares, not a word flag. It must be one that
  // Build assigned, since an absent word keeps UINT32_MAX.
  spv::Id PushConstant(uint32_t member) {
    return b_.createLoad(b_.createAccessChain(spv::StorageClassPushConstant, push_constants_,
                                              {b_.makeIntConstant(int(member))}),
                         spv::NoPrecision);
  }

  // Ids of uint values computed in the shader. The word is 1 only for the second half of a 64bpp
  // texel and constant 0 for 32bpp.
  struct Location {
    spv::Id x, y, sample, word;
  };
  // The texel of `layout`'s render target that holds the word at column `column`, row `row` of
  // the tile `dest_tile` of the destination, with the tiles `address` relates.
  Location Locate(const TransferSampleLayout& layout, spv::Id address, spv::Id dest_tile,
                  spv::Id column, spv::Id row);
  // texelFetch of component type `component_type` at a location.
  spv::Id Fetch(spv::Id image_variable, spv::Id component_type, bool multisampled,
                const Location& location);
  // The word(s) of the source sample at a location (colour: its format's words; depth: the depth
  // word), and for a depth source its depth and stencil.
  struct SourceSample {
    std::array<spv::Id, 2> words;
    spv::Id depth = spv::NoResult;
    spv::Id stencil = spv::NoResult;
    // The components, for copies without the word.
    std::array<spv::Id, 4> components{};
  };
  // With whole_64bpp false, a 64bpp source yields only the 32-bit word named by the location; with
  // true, both words and all the components are kept.
  SourceSample FetchSource(const Location& location, bool whole_64bpp);
  // The host components of a destination colour sample from its words.
  std::array<spv::Id, 4> ColorFromWords(ColorRenderTargetFormat format,
                                        const std::array<spv::Id, 2>& words,
                                        const edram::ColorWordOptions& word_options);
  // The shift picks the low (0) or high (16) half of the word. The result is uint for integer
  // storage and float otherwise, and Build casts it to the output type.
  spv::Id Unpack16(spv::Id word, uint32_t shift, edram::Component16 storage);
  // The host depth of a 24-bit value of the destination's format.
  spv::Id HostDepthOf24(spv::Id g);

  TransferShaderKey key_;
  TransferShaderOptions options_;
  TransferKindInfo info_;
  SpirvBuilder b_;
  spv::Id glsl_ = spv::NoResult;
  spv::Id uint_ = spv::NoResult;
  spv::Id int_ = spv::NoResult;
  spv::Id float_ = spv::NoResult;
  spv::Id bool_ = spv::NoResult;

  TransferSampleLayout dest_layout_;
  TransferSampleLayout source_layout_;
  ColorRenderTargetFormat source_color_format_ = ColorRenderTargetFormat::k_8_8_8_8;
  ColorRenderTargetFormat dest_color_format_ = ColorRenderTargetFormat::k_8_8_8_8;

  // color_component_type_ has to be known before fetching colour, because the fetch result and the
  // extracted components are typed with it.
  spv::Id color_ = spv::NoResult;
  spv::Id color_component_type_ = spv::NoResult;
  spv::Id depth_ = spv::NoResult;
  spv::Id stencil_ = spv::NoResult;
  spv::Id host_depth_ = spv::NoResult;
  spv::Id host_depth_buffer_ = spv::NoResult;
  spv::Id push_constants_ = spv::NoResult;
  // Positions in the push constant struct, assigned only for the words this pipeline layout has.
  uint32_t host_depth_address_member_ = UINT32_MAX;
  uint32_t address_member_ = UINT32_MAX;
  uint32_t stencil_mask_member_ = UINT32_MAX;
};

// Emits the second half of TransferSourceTexelOf. The caller must already have swapped the column
// halves if source and destination differ in kind. It also serves the host depth texture, with
// that texture's own layout and address.
TransferShaderBuilder::Location TransferShaderBuilder::Locate(const TransferSampleLayout& layout,
                                                              spv::Id address, spv::Id dest_tile,
                                                              spv::Id column, spv::Id row) {
  const uint32_t words_log2 = uint32_t{layout.is_64bpp};
  Location location;
  location.word = layout.is_64bpp ? And(column, 1) : U(0);
  spv::Id sample_column = Shr(column, words_log2);
  spv::Id pixel_x = sample_column, pixel_y = row;
  location.sample = U(0);
  switch (layout.msaa) {
    case xenos::MsaaSamples::k4X:
      pixel_x = Shr(sample_column, 1);
      pixel_y = Shr(row, 1);
      location.sample = Op(spv::OpBitwiseOr, And(sample_column, 1), Shl(And(row, 1), 1));
      break;
    case xenos::MsaaSamples::k2X:
      pixel_y = Shr(row, 1);
      // The same sample numbering as TileWordToSample: inverted for native 2x, and 0 or 3 on a
      // 4-sample image.
      location.sample =
          layout.native_2x ? Op(spv::OpBitwiseXor, And(row, 1), U(1)) : Mul(And(row, 1), U(3));
      break;
    default:
      break;
  }
  // The signed tile difference in the top 12 bits, and the tile index wrapping around EDRAM.
  spv::Id source_to_dest = b_.createUnaryOp(
      spv::OpBitcast, uint_,
      b_.createBinOp(spv::OpShiftRightArithmetic, int_,
                     b_.createUnaryOp(spv::OpBitcast, int_, address), b_.makeIntConstant(20)));
  // The tile count must be a power of two for this mask to wrap negative or overflowing tile
  // numbers.
  spv::Id source_tile = And(Add(dest_tile, source_to_dest), options_.edram_tile_count - 1);
  // A pitch of 0 names no render target; 1 keeps the division defined.
  spv::Id source_pitch =
      b_.createBinaryBuiltinCall(uint_, glsl_, GLSLstd450UMax, And(Shr(address, 10), 0x3FF), U(1));
  // The remainder and quotient by the pitch give the tile's column and row in the source, which
  // are scaled to pixels by the source's tile size, not the destination's.
  location.x = Add(Mul(Op(spv::OpUMod, source_tile, source_pitch),
                       U(TransferTileWidthPixels(layout, options_.draw_resolution_scale_x))),
                   pixel_x);
  location.y = Add(Mul(Op(spv::OpUDiv, source_tile, source_pitch),
                       U(TransferTileHeightPixels(layout, options_.draw_resolution_scale_y))),
                   pixel_y);
  return location;
}

// Gives a four-component vector even for single-channel images, so depth and stencil callers
// extract component 0.
spv::Id TransferShaderBuilder::Fetch(spv::Id image_variable, spv::Id component_type,
                                     bool multisampled, const Location& location) {
  spv::Id coordinates = b_.createCompositeConstruct(
      b_.makeVectorType(int_, 2), {b_.createUnaryOp(spv::OpBitcast, int_, location.x),
                                   b_.createUnaryOp(spv::OpBitcast, int_, location.y)});
  std::vector<spv::IdImmediate> operands = {{true, b_.createLoad(image_variable, spv::NoPrecision)},
                                            {true, coordinates}};
  // SPIR-V takes a sample operand for multisampled images and a mip level for the others. The flag
  // in each pair tells ids (true) from literal words (false), and the operand mask is a literal.
  if (multisampled) {
    operands.push_back({false, spv::ImageOperandsSampleMask});
    operands.push_back({true, b_.createUnaryOp(spv::OpBitcast, int_, location.sample)});
  } else {
    operands.push_back({false, spv::ImageOperandsLodMask});
    operands.push_back({true, b_.makeIntConstant(0)});
  }
  return b_.createOp(spv::OpImageFetch, b_.makeVectorType(component_type, 4), operands);
}

// Reads one source sample both as host components and as guest words, so that Build can copy the
// components directly or re-encode through the words.
TransferShaderBuilder::SourceSample TransferShaderBuilder::FetchSource(const Location& location,
                                                                       bool whole_64bpp) {
  SourceSample sample;
  const bool multisampled = key_.source_msaa() != xenos::MsaaSamples::k1X;
  if (info_.source_is_depth) {
    // A stencil-bit transfer declares no depth image, and a depth transfer without stencil export
    // declares no stencil image. The missing part enters the word as 0, and Build does not write
    // it to the destination.
    if (depth_ != spv::NoResult) {
      sample.depth =
          b_.createCompositeExtract(Fetch(depth_, float_, multisampled, location), float_, 0);
    }
    if (stencil_ != spv::NoResult) {
      sample.stencil =
          b_.createCompositeExtract(Fetch(stencil_, uint_, multisampled, location), uint_, 0);
    }
    spv::Id g = sample.depth != spv::NoResult
                    ? edram::EmitDepthTo24(b_, glsl_,
                                           DepthRenderTargetFormat(key_.source_resource_format()),
                                           sample.depth, options_.float24_round)
                    : U(0);
    // Depth takes the upper 24 bits and stencil the low 8, which is how Build splits the word
    // again. The second word is only a filler, as depth is 32bpp.
    sample.words = {
        edram::EmitDepthWord(b_, g, sample.stencil != spv::NoResult ? sample.stencil : U(0)), U(0)};
    return sample;
  }
  spv::Id texel = Fetch(color_, color_component_type_, multisampled, location);
  std::array<spv::Id, 4> c;
  for (uint32_t i = 0; i < 4; ++i) {
    c[i] = b_.createCompositeExtract(texel, color_component_type_, i);
  }
  ColorRenderTargetFormat format = source_color_format_;
  if (source_layout_.is_64bpp && !whole_64bpp) {
    // Only the word the destination sample covers: the upper half's components move down, and
    // the source is then a 32bpp format of the same component storage.
    spv::Id upper = b_.createBinOp(spv::OpINotEqual, bool_, location.word, U(0));
    // 32-bit components fill a word each, so only one moves down. With 16-bit components a word
    // holds a pair: for word 1, components 2 and 3 take the places of 0 and 1.
    if (format == ColorRenderTargetFormat::k_32_32_FLOAT) {
      c[0] = Select(upper, c[1], c[0]);
      format = ColorRenderTargetFormat::k_32_FLOAT;
    } else {
      c[0] = Select(upper, c[2], c[0]);
      c[1] = Select(upper, c[3], c[1]);
      format = ColorRenderTargetFormat::k_16_16;
    }
  }
  sample.components = c;
  // The options come from the full source format, not the narrowed one. A k_16_16_16_16_FLOAT
  // source has become k_16_16 here, and asking with that name could select snorm storage for
  // components that are floats.
  sample.words = edram::EmitColorToWords(
      b_, glsl_, format, c,
      WordOptionsOf(source_color_format_, options_.source_is_integer, options_));
  return sample;
}

// Turns one 16-bit half of a guest word into the value the host image stores.
spv::Id TransferShaderBuilder::Unpack16(spv::Id word, uint32_t shift, edram::Component16 storage) {
  spv::Id field = And(Shr(word, shift), 0xFFFF);
  switch (storage) {
    case edram::Component16::kInteger:
      return field;
    case edram::Component16::kFloat16:
      // The unpack yields two floats, and the field sits in the low half, so the first one is the
      // result.
      return b_.createCompositeExtract(
          b_.createUnaryBuiltinCall(b_.makeVectorType(float_, 2), glsl_, GLSLstd450UnpackHalf2x16,
                                    field),
          float_, 0);
    case edram::Component16::kSnorm16:
      break;
  }
  // Moving the field to the top and shifting back arithmetically extends its sign: 0x8000 becomes
  // -32768.
  spv::Id value = b_.createBinOp(spv::OpShiftRightArithmetic, int_,
                                 b_.createUnaryOp(spv::OpBitcast, int_, Shl(field, 16)),
                                 b_.makeIntConstant(16));
  // The factor is 1/32767, so 0x7FFF gives 1. The lowest value, -32768, would land slightly below
  // -1, and the clamp brings it back.
  spv::Id scaled = b_.createNoContractionBinOp(
      spv::OpFMul, float_, b_.createUnaryOp(spv::OpConvertSToF, float_, value), F(3.0518509e-05f));
  return b_.createTernaryBuiltinCall(float_, glsl_, GLSLstd450NClamp, scaled, F(-1.0f), F(1.0f));
}

// Decodes guest words into host components. 32bpp formats read only words[0], and components the
// format lacks stay 0. Ids may be uint or float depending on the format, so the caller has to cast
// them.
std::array<spv::Id, 4> TransferShaderBuilder::ColorFromWords(
    ColorRenderTargetFormat format, const std::array<spv::Id, 2>& words,
    const edram::ColorWordOptions& word_options) {
  const spv::Id v = words[0];
  std::array<spv::Id, 4> c = {F(0.0f), F(0.0f), F(0.0f), F(0.0f)};
  // Extracts an unsigned field and multiplies it by the reciprocal of its maximum. NoContraction
  // keeps the driver from fusing the multiply with later arithmetic, which could change the
  // rounded result.
  auto scaled_field = [&](uint32_t shift, uint32_t mask, float scale) {
    return b_.createNoContractionBinOp(
        spv::OpFMul, float_, b_.createUnaryOp(spv::OpConvertUToF, float_, And(Shr(v, shift), mask)),
        F(scale));
  };
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA: {
      const bool curve =
          format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && word_options.gamma_as_linear;
      for (uint32_t i = 0; i < 4; ++i) {
        c[i] = scaled_field(8 * i, 0xFF, 0.003921569f);
        // The curve applies to red, green and blue only; alpha is linear in both 8-bit formats.
        if (curve && i < 3) {
          c[i] = SpirvPwlGammaToLinear(b_, glsl_, c[i], true);
        }
      }
      break;
    }
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      for (uint32_t i = 0; i < 3; ++i) {
        // Fields start at bits 0, 10 and 20 and scale by 1/1023, so 0x3FF gives 1. Alpha is the
        // top two bits, scaled by 1/3.
        c[i] = scaled_field(10 * i, 0x3FF, 0.0009775171f);
      }
      c[3] = scaled_field(30, 3, 0.33333334f);
      break;
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      for (uint32_t i = 0; i < 3; ++i) {
        // Only the three 10-bit fields are small floats; the 2-bit alpha is still a normalized
        // integer.
        c[i] = SpirvShaderTranslator::Float7e3To32(b_, v, 10 * i, false, glsl_);
      }
      c[3] = scaled_field(30, 3, 0.33333334f);
      break;
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      // Two components share a word: component 3 is words[1] shifted by 16. The 32-bit formats
      // stop at 2 because the second word holds nothing for them.
      const uint32_t count = edram::IsColorFormat64bpp(format) ? 4 : 2;
      for (uint32_t i = 0; i < count; ++i) {
        c[i] = Unpack16(words[i >> 1], 16 * (i & 1), word_options.component_16);
      }
      break;
    }
    case ColorRenderTargetFormat::k_32_FLOAT:
      // The word's bits are already the float's bits, so no conversion is made; Build bitcasts
      // them if the output is float.
      c[0] = v;
      break;
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      c[0] = v;
      c[1] = words[1];
      break;
  }
  return c;
}

// Decodes a 24-bit guest depth by the destination's format. In the fixed-point case the sum is at
// most 2^24, which a float holds exactly: 0xFFFFFF + 1 gives 1, while 0x400000 gets nothing added
// and gives 0.25.
spv::Id TransferShaderBuilder::HostDepthOf24(spv::Id g) {
  if (DepthRenderTargetFormat(key_.dest_resource_format()) == DepthRenderTargetFormat::kD24FS8) {
    return SpirvShaderTranslator::Depth20e4To32(b_, g, 0, true, false, glsl_);
  }
  // (g + (g >> 23)) x 2^-24 makes 0xFFFFFF exactly 1.
  return b_.createNoContractionBinOp(
      spv::OpFMul, float_, b_.createUnaryOp(spv::OpConvertUToF, float_, Add(g, Shr(g, 23))),
      F(0x1p-24f));
}

// Declares everything the transfer kind needs and then emits main. The layouts are set first
// because resource types and addressing depend on them. The kind's pipeline layout masks decide
// what is declared, so the shader's sets and push constants match the layout that the pipeline is
// created with.
std::vector<uint32_t> TransferShaderBuilder::Build() {
  const TransferTarget target = info_.target;
  const bool dest_is_color = target == TransferTarget::kColor;
  const uint32_t layout_index = info_.layout_index;
  const uint32_t set_mask =
      VulkanRenderTargetCache::kTransferPipelineLayoutInfos[layout_index].set_mask;
  const uint32_t push_mask =
      VulkanRenderTargetCache::kTransferPipelineLayoutInfos[layout_index].push_word_mask;
  // Without export support a depth transfer writes depth alone, and stencil goes through the
  // separate kStencilBit draws.
  const bool writes_stencil = target == TransferTarget::kDepth && options_.stencil_export;

  dest_layout_.msaa = key_.dest_msaa();
  // Stencil-bit destinations count as depth here, since they share the depth target's tile layout
  // and its swapped halves.
  dest_layout_.is_depth = !dest_is_color;
  dest_layout_.native_2x = options_.native_2x_msaa;
  if (dest_is_color) {
    dest_color_format_ = ColorRenderTargetFormat(key_.dest_resource_format());
    dest_layout_.is_64bpp = edram::IsColorFormat64bpp(dest_color_format_);
  }
  source_layout_.msaa = key_.source_msaa();
  source_layout_.is_depth = info_.source_is_depth;
  source_layout_.native_2x = options_.native_2x_msaa;
  if (!info_.source_is_depth) {
    source_color_format_ = ColorRenderTargetFormat(key_.source_resource_format());
    source_layout_.is_64bpp = edram::IsColorFormat64bpp(source_color_format_);
  }

  b_.setSource(spv::SourceLanguageUnknown, 0);
  b_.addCapability(spv::CapabilityShader);
  glsl_ = b_.import("GLSL.std.450");
  b_.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  uint_ = b_.makeUintType(32);
  int_ = b_.makeIntType(32);
  float_ = b_.makeFloatType(32);
  bool_ = b_.makeBoolType();
  std::vector<spv::Id> interface_ids;

  // Resources: each used set kind takes the next set number.
  auto set_of = [&](uint32_t bit) { return uint32_t(std::popcount(set_mask & (bit - 1))); };
  // Set numbers have no gaps: each kind gets the number of lower bits present in the mask. With a
  // mask of 0b101, the bit 0b100 becomes set 1.
  if (set_mask & VulkanRenderTargetCache::kHostDepthBufferSet) {
    // The buffer holds host depth as raw 32-bit words; main bitcasts them to float after loading.
    spv::Id type_array = b_.makeRuntimeArray(uint_);
    b_.addDecoration(type_array, spv::DecorationArrayStride, 4);
    spv::Id type_block = b_.makeStructType({type_array}, "QovTransferHostDepthBuffer");
    b_.addMemberName(type_block, 0, "host_depth");
    b_.addMemberDecoration(type_block, 0, spv::DecorationNonWritable);
    b_.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b_.addDecoration(type_block, spv::DecorationBufferBlock);
    host_depth_buffer_ = Resource(type_block, spv::StorageClassUniform,
                                  set_of(VulkanRenderTargetCache::kHostDepthBufferSet), 0,
                                  "qov_transfer_host_depth_buffer");
  }
  if (set_mask & VulkanRenderTargetCache::kHostDepthTextureSet) {
    // Multisampling follows the host depth image's own sample count, which can differ from that of
    // the source and destination.
    host_depth_ = Resource(Image(float_, key_.host_depth_source_msaa() != xenos::MsaaSamples::k1X),
                           spv::StorageClassUniformConstant,
                           set_of(VulkanRenderTargetCache::kHostDepthTextureSet), 0,
                           "qov_transfer_host_depth");
  }
  const bool source_multisampled = key_.source_msaa() != xenos::MsaaSamples::k1X;
  if (set_mask & VulkanRenderTargetCache::kDepthStencilTexturesSet) {
    const uint32_t set = set_of(VulkanRenderTargetCache::kDepthStencilTexturesSet);
    if (target != TransferTarget::kStencilBit) {
      depth_ = Resource(Image(float_, source_multisampled), spv::StorageClassUniformConstant, set,
                        0, "qov_transfer_depth");
    }
    // A depth transfer without export has nowhere to put stencil, so it leaves binding 1
    // undeclared. Colour destinations need both aspects, because the guest word contains both.
    if (target != TransferTarget::kDepth || options_.stencil_export) {
      stencil_ = Resource(Image(uint_, source_multisampled), spv::StorageClassUniformConstant, set,
                          1, "qov_transfer_stencil");
    }
  }
  if (set_mask & VulkanRenderTargetCache::kColorTextureSet) {
    // The sampled type has to agree with the image view's format, or the fetch result is
    // undefined.
    color_component_type_ = options_.source_is_integer ? uint_ : float_;
    color_ = Resource(Image(color_component_type_, source_multisampled),
                      spv::StorageClassUniformConstant,
                      set_of(VulkanRenderTargetCache::kColorTextureSet), 0, "qov_transfer_color");
  }
  {
    std::vector<spv::Id> members;
    std::vector<const char*> names;
    // Members are packed in the order of these calls, and an absent word leaves no gap. A layout
    // with only the address and the stencil mask puts them at offsets 0 and 4, so whoever pushes
    // the constants must pack them in the same way.
    auto add = [&](uint32_t word, const char* name, uint32_t& member) {
      if (push_mask & word) {
        member = uint32_t(members.size());
        members.push_back(uint_);
        names.push_back(name);
      }
    };
    add(VulkanRenderTargetCache::kHostDepthAddressWord, "host_depth_address",
        host_depth_address_member_);
    add(VulkanRenderTargetCache::kAddressWord, "address", address_member_);
    add(VulkanRenderTargetCache::kStencilMaskWord, "stencil_mask", stencil_mask_member_);
    spv::Id type_block = b_.makeStructType(members, "QovTransferPushConstants");
    for (uint32_t i = 0; i < members.size(); ++i) {
      b_.addMemberName(type_block, i, names[i]);
      b_.addMemberDecoration(type_block, i, spv::DecorationOffset, int(4 * i));
    }
    b_.addDecoration(type_block, spv::DecorationBlock);
    push_constants_ = b_.createVariable(spv::NoPrecision, spv::StorageClassPushConstant, type_block,
                                        "qov_transfer_push_constants");
  }

  spv::Id frag_coord = b_.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                         b_.makeVectorType(float_, 4), "gl_FragCoord");
  b_.addDecoration(frag_coord, spv::DecorationBuiltIn, spv::BuiltInFragCoord);
  interface_ids.push_back(frag_coord);
  spv::Id sample_id = spv::NoResult;
  spv::Id sample_constant = spv::NoResult;
  // The shader needs its sample number in one of two forms. Reading gl_SampleID makes it run per
  // sample. Without that feature, the number is a specialization constant with id 0, which
  // GetTransferPipelines sets for each pipeline; the first one uses the default 0.
  if (key_.dest_msaa() != xenos::MsaaSamples::k1X) {
    if (options_.sample_rate_shading) {
      b_.addCapability(spv::CapabilitySampleRateShading);
      sample_id = b_.createVariable(spv::NoPrecision, spv::StorageClassInput, int_, "gl_SampleID");
      b_.addDecoration(sample_id, spv::DecorationBuiltIn, spv::BuiltInSampleId);
      // Vulkan requires integer fragment inputs to be flat.
      b_.addDecoration(sample_id, spv::DecorationFlat);
      interface_ids.push_back(sample_id);
    } else {
      sample_constant = b_.makeUintConstant(0, true);
      b_.addName(sample_constant, "qov_transfer_sample_id");
      b_.addDecoration(sample_constant, spv::DecorationSpecId, 0);
    }
  }

  spv::Id fragment_data = spv::NoResult;
  spv::Id fragment_data_component = spv::NoResult;
  const uint32_t dest_component_count = ColorComponentCount(dest_color_format_);
  spv::Id frag_depth = spv::NoResult;
  spv::Id frag_stencil = spv::NoResult;
  if (dest_is_color) {
    fragment_data_component = options_.dest_is_integer ? uint_ : float_;
    // SPIR-V vectors have at least two components, so one-component formats use a plain scalar,
    // and the store at the end makes the same distinction.
    spv::Id type = dest_component_count > 1
                       ? b_.makeVectorType(fragment_data_component, int(dest_component_count))
                       : fragment_data_component;
    fragment_data = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, type,
                                      "qov_transfer_fragment_data");
    b_.addDecoration(fragment_data, spv::DecorationLocation, int(key_.dest_color_rt_index()));
    interface_ids.push_back(fragment_data);
  } else if (target == TransferTarget::kDepth) {
    frag_depth =
        b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, float_, "gl_FragDepth");
    b_.addDecoration(frag_depth, spv::DecorationBuiltIn, spv::BuiltInFragDepth);
    interface_ids.push_back(frag_depth);
    // The capability is declared only when the option is set, because a module that asks for an
    // unsupported capability is not valid for the device.
    if (writes_stencil) {
      b_.addExtension("SPV_EXT_shader_stencil_export");
      b_.addCapability(spv::CapabilityStencilExportEXT);
      frag_stencil = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, int_,
                                       "gl_FragStencilRefARB");
      b_.addDecoration(frag_stencil, spv::DecorationBuiltIn, spv::BuiltInFragStencilRefEXT);
      interface_ids.push_back(frag_stencil);
    }
  }

  spv::Function* main = b_.makeEntryPoint("main");

  // The destination sample and the EDRAM word it covers, relative to the destination's base.
  spv::Id coord = b_.createLoad(frag_coord, spv::NoPrecision);
  // Fragment coordinates point at pixel centres, so truncating 10.5 gives pixel 10.
  spv::Id x =
      b_.createUnaryOp(spv::OpConvertFToU, uint_, b_.createCompositeExtract(coord, float_, 0));
  spv::Id y =
      b_.createUnaryOp(spv::OpConvertFToU, uint_, b_.createCompositeExtract(coord, float_, 1));
  spv::Id address = PushConstant(address_member_);
  const uint32_t dest_tile_width =
      TransferTileWidthPixels(dest_layout_, options_.draw_resolution_scale_x);
  const uint32_t dest_tile_height =
      TransferTileHeightPixels(dest_layout_, options_.draw_resolution_scale_y);
  // A linear tile index from the destination's base: its pitch times the tile row, plus the tile
  // column. The address contributes only its low 10 bits here.
  spv::Id dest_tile = Add(Mul(And(address, 0x3FF), Op(spv::OpUDiv, y, U(dest_tile_height))),
                          Op(spv::OpUDiv, x, U(dest_tile_width)));
  spv::Id dx = Op(spv::OpUMod, x, U(dest_tile_width));
  spv::Id dy = Op(spv::OpUMod, y, U(dest_tile_height));
  // The host sample number, from whichever source was declared, or 0 for a single-sampled
  // destination.
  spv::Id ds =
      sample_id != spv::NoResult
          ? b_.createUnaryOp(spv::OpBitcast, uint_, b_.createLoad(sample_id, spv::NoPrecision))
      : sample_constant != spv::NoResult ? sample_constant
                                         : U(0);
  // From here the emitted code mirrors SampleToTileWord with word 0. For a 64bpp destination the
  // column is therefore even, and the second word is at column + 1.
  const uint32_t dest_words_log2 = uint32_t{dest_layout_.is_64bpp};
  spv::Id column, row;
  switch (dest_layout_.msaa) {
    case xenos::MsaaSamples::k4X:
      column = Shl(Add(Shl(dx, 1), And(ds, 1)), dest_words_log2);
      row = Add(Shl(dy, 1), Shr(ds, 1));
      break;
    case xenos::MsaaSamples::k2X:
      column = Shl(dx, dest_words_log2);
      row = Add(Shl(dy, 1),
                options_.native_2x_msaa ? Op(spv::OpBitwiseXor, And(ds, 1), U(1)) : Shr(ds, 1));
      break;
    default:
      column = Shl(dx, dest_words_log2);
      row = dy;
      break;
  }
  // Kept without the swap for the host depth lookups, which address depth data for a depth
  // destination and so keep the same order of halves.
  const spv::Id dest_column = column;
  spv::Id source_column = column;
  if (dest_layout_.is_depth != source_layout_.is_depth) {
    // Half of a tile row is 40 words at scale 1, so column 10 becomes 50 and column 50 becomes 10.
    // The subtraction wraps for low columns, but the Select does not use it there.
    const uint32_t half = 40 * options_.draw_resolution_scale_x;
    source_column = Select(b_.createBinOp(spv::OpULessThan, bool_, column, U(half)),
                           Add(column, U(half)), Op(spv::OpISub, column, U(half)));
  }
  const Location location = Locate(source_layout_, address, dest_tile, source_column, row);

  if (dest_is_color) {
    const edram::ColorWordOptions dest_options =
        WordOptionsOf(dest_color_format_, options_.dest_is_integer, options_);
    std::array<spv::Id, 4> components;
    // Limited to 32bpp on both sides, where one source sample matches one destination sample.
    // Integer and normalized storage must agree too, since equal guest formats can still be held
    // differently.
    if (!info_.source_is_depth && !dest_layout_.is_64bpp && !source_layout_.is_64bpp &&
        ComponentClassOf(source_color_format_) == ComponentClassOf(dest_color_format_) &&
        options_.source_is_integer == options_.dest_is_integer) {
      // The same values on both sides: copied as they are.
      components = FetchSource(location, false).components;
    } else if (!info_.source_is_depth && IsGammaPair(source_color_format_, dest_color_format_)) {
      // k_8_8_8_8 and k_8_8_8_8_GAMMA hold the same bytes; where gamma render targets are held
      // linearly, the curve is applied on the way without the bytes' rounding.
      components = FetchSource(location, false).components;
      // When gamma targets hold the encoded bytes instead, both images contain the same values,
      // and the components pass through untouched.
      if (options_.gamma_as_linear) {
        const bool from_gamma = source_color_format_ == ColorRenderTargetFormat::k_8_8_8_8_GAMMA;
        for (uint32_t i = 0; i < 3; ++i) {
          // A gamma source is held linearly, so a plain k_8_8_8_8 destination needs the curve
          // encoded; the other direction decodes it. Alpha is left alone.
          components[i] = from_gamma
                              ? SpirvLinearToPwlGamma(b_, glsl_, AsFloat(components[i]), true)
                              : SpirvPwlGammaToLinear(b_, glsl_, AsFloat(components[i]), true);
        }
      }
    } else if (dest_layout_.is_64bpp && source_layout_.is_64bpp &&
               source_color_format_ == dest_color_format_ &&
               options_.source_is_integer == options_.dest_is_integer) {
      // Keeps all of the texel's components, as both sides use the same two words.
      components = FetchSource(location, true).components;
    } else {
      std::array<spv::Id, 2> words;
      // The column is even, and the half swap moves it by an even amount, so c + 1 stays in the
      // same half and tile. It is the next pixel of a 1x or 2x source and the neighbouring sample
      // of a 4x one.
      if (dest_layout_.is_64bpp && !source_layout_.is_64bpp) {
        // Two 32-bit source samples, the columns c and c + 1.
        words[0] = FetchSource(location, false).words[0];
        const Location upper =
            Locate(source_layout_, address, dest_tile, Add(source_column, U(1)), row);
        words[1] = FetchSource(upper, false).words[0];
      } else {
        // A 64bpp destination takes both words. A 32bpp destination takes the one word its column
        // selects, even from a 64bpp source.
        words = FetchSource(location, dest_layout_.is_64bpp).words;
      }
      components = ColorFromWords(dest_color_format_, words, dest_options);
    }
    std::vector<spv::Id> output;
    for (uint32_t i = 0; i < dest_component_count; ++i) {
      // Bitcasts where the type differs, so words decoded as uint, such as 32-bit floats, reach a
      // float output with their bits unchanged.
      output.push_back(fragment_data_component == uint_ ? AsUint(components[i])
                                                        : AsFloat(components[i]));
    }
    b_.createStore(dest_component_count > 1
                       ? b_.createCompositeConstruct(b_.getDerefTypeId(fragment_data), output)
                       : output[0],
                   fragment_data);
  } else if (target == TransferTarget::kStencilBit) {
    const SourceSample source = FetchSource(location, false);
    // The stencil bits are the low 8 bits of the first field of every format's word.
    spv::Id value = info_.source_is_depth ? source.stencil : source.words[0];
    // Tests the single bit pushed for this draw. With a mask of 0x04, stencil 0x05 is kept and
    // 0x03 is discarded; the surviving samples get that bit from the pipeline's fixed 0xFF
    // replace. The shader writes no output of its own.
    spv::Id bit_clear =
        b_.createBinOp(spv::OpIEqual, bool_,
                       Op(spv::OpBitwiseAnd, value, PushConstant(stencil_mask_member_)), U(0));
    spv::Builder::If discard_if(bit_clear, spv::SelectionControlMaskNone, b_);
    b_.makeStatementTerminator(spv::OpKill, "qov_transfer_discarded");
    discard_if.makeEndIf();
  } else {
    const SourceSample source = FetchSource(location, false);
    const auto dest_format = DepthRenderTargetFormat(key_.dest_resource_format());
    spv::Id depth;
    spv::Id stencil;
    // A depth24 round trip would lose precision here, so the words are not used. The stencil id
    // may be NoResult without export, which is fine because the store below is then skipped.
    if (info_.source_is_depth && key_.source_resource_format() == key_.dest_resource_format()) {
      // The same depth format: the host value as it is, more precise than any re-encoding.
      depth = source.depth;
      stencil = source.stencil;
    } else {
      // The word splits into depth in the upper 24 bits and stencil in the low 8, whether it came
      // from colour or from the other depth format.
      spv::Id g = Shr(source.words[0], 8);
      stencil = info_.source_is_depth ? source.stencil : And(source.words[0], 0xFF);
      depth = HostDepthOf24(g);
      spv::Id host_depth = spv::NoResult;
      // An earlier host depth may be available as a texture or as a buffer. Both are read at the
      // destination's own word position, and the texture has its own address word because its base
      // and pitch can differ from the source's.
      if (host_depth_ != spv::NoResult) {
        TransferSampleLayout host_layout;
        host_layout.msaa = key_.host_depth_source_msaa();
        host_layout.is_depth = true;
        host_layout.native_2x = options_.native_2x_msaa;
        const Location host_location = Locate(host_layout, PushConstant(host_depth_address_member_),
                                              dest_tile, dest_column, row);
        host_depth = b_.createCompositeExtract(
            Fetch(host_depth_, float_, host_layout.msaa != xenos::MsaaSamples::k1X, host_location),
            float_, 0);
      } else if (host_depth_buffer_ != spv::NoResult) {
        // The buffer is laid out tile after tile, each row by row: at scale 1, tile 2, row 3,
        // column 5 is word 2 * 1280 + 3 * 80 + 5 = 2805. No pitch is involved beyond the one
        // already in dest_tile.
        const uint32_t tile_width = 80 * options_.draw_resolution_scale_x;
        const uint32_t tile_words = tile_width * 16 * options_.draw_resolution_scale_y;
        spv::Id index =
            Add(Mul(dest_tile, U(tile_words)), Add(Mul(row, U(tile_width)), dest_column));
        host_depth =
            AsFloat(b_.createLoad(b_.createAccessChain(spv::StorageClassUniform, host_depth_buffer_,
                                                       {b_.makeIntConstant(0), index}),
                                  spv::NoPrecision));
      }
      // Encodes the host depth in the destination's format and compares it with the guest's 24
      // bits. Equal means the more precise host value still stands for that data; different means
      // the guest data has changed since, so the decoded value wins. The rounding option must
      // match the one used to write guest depth, or unchanged values would fail the comparison.
      if (host_depth != spv::NoResult) {
        // The host's own depth where the guest's value is still what it encodes to.
        spv::Id host_g =
            edram::EmitDepthTo24(b_, glsl_, dest_format, host_depth, options_.float24_round);
        depth = Select(b_.createBinOp(spv::OpIEqual, bool_, host_g, g), host_depth, depth);
      }
    }
    b_.createStore(depth, frag_depth);
    // The stencil reference output is declared as a signed integer, so the uint value is bitcast
    // before the store.
    if (frag_stencil != spv::NoResult) {
      b_.createStore(b_.createUnaryOp(spv::OpBitcast, int_, stencil), frag_stencil);
    }
  }
  b_.makeReturn(false);
  b_.leaveFunction();

  b_.addExecutionMode(main, spv::ExecutionModeOriginUpperLeft);
  // SPIR-V requires these modes when the shader writes depth or the stencil reference; without
  // them, the outputs are not valid.
  if (frag_depth != spv::NoResult) {
    b_.addExecutionMode(main, spv::ExecutionModeDepthReplacing);
  }
  if (frag_stencil != spv::NoResult) {
    b_.addExecutionMode(main, spv::ExecutionModeStencilRefReplacingEXT);
  }
  spv::Instruction* entry_point = b_.addEntryPoint(spv::ExecutionModelFragment, main, "main");
  // The variables have to be listed here because main uses them as inputs and outputs. Images, the
  // buffer and push constants stay out of the list in this SPIR-V version.
  for (spv::Id id : interface_ids) {
    entry_point->addIdOperand(id);
  }
  std::vector<unsigned int> module;
  b_.dump(module);
  return std::vector<uint32_t>(module.begin(), module.end());
}

}  // namespace

// Checks the key before anything is built and returns an empty vector if it is unusable, which
// GetTransferShader turns into a null module.
std::vector<uint32_t> BuildTransferShader(TransferShaderKey key,
                                          const TransferShaderOptions& options) {
  const uint32_t mode = uint32_t(key.mode());
  // Bits from 20 up must be zero, and the sample counts are limited to the three values the layout
  // switches handle. The mode check protects the table lookups here and in the builder's
  // constructor.
  if (mode >= kTransferKindCount || (key.key >> 20) != 0 || uint32_t(key.dest_msaa()) > 2 ||
      uint32_t(key.source_msaa()) > 2 || uint32_t(key.host_depth_source_msaa()) > 2) {
    return {};
  }
  const TransferKindInfo& info = kTransferKindInfos[mode];
  // The format field means a depth or a colour format depending on the kind, so each side is
  // checked against its own set. Only 0 and 1 are depth formats.
  const bool source_ok = info.source_is_depth
                             ? key.source_resource_format() <= 1
                             : edram::IsColorFormatValid(key.source_resource_format());
  const bool dest_ok = info.target == TransferTarget::kColor
                           ? edram::IsColorFormatValid(key.dest_resource_format())
                           : key.dest_resource_format() <= 1;
  if (!source_ok || !dest_ok) {
    return {};
  }
  return TransferShaderBuilder(key, options).Build();
}

// The cache's shaders.

TransferShaderOptions VulkanRenderTargetCache::GetTransferShaderOptions(
    TransferShaderKey key) const {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  TransferShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.edram_tile_count = xenos::GetEdramTileCount();
  options.native_2x_msaa = native_2x_attachments_;
  options.sample_rate_shading = device.properties().sampleRateShading;
  options.stencil_export = device.extensions().ext_shader_stencil_export;
  // This runs before BuildTransferShader has checked the mode, so the index is clamped to keep an
  // invalid key from reading past the table; such a key is rejected afterwards.
  const TransferKindInfo& info = kTransferKindInfos[std::min(uint32_t(key.mode()), 9u)];
  if (!info.source_is_depth) {
    // Called only for the integer flag it writes; the returned format is dropped. Depth sources
    // skip it because their format number would be read as a colour format.
    OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat(key.source_resource_format()),
                              key.source_msaa(), &options.source_is_integer);
  }
  if (info.target == TransferTarget::kColor) {
    OwnershipTransferFormatOf(xenos::ColorRenderTargetFormat(key.dest_resource_format()),
                              key.dest_msaa(), &options.dest_is_integer);
  }
  options.k_16_16_as_float = k_16_16_as_float_;
  options.k_16_16_16_16_as_float = k_16_16_16_16_as_float_;
  // Gamma targets are treated as linear exactly when they are stored as 16-bit unorm, so that
  // choice changes the emitted curve code.
  options.gamma_as_linear = gamma_stored_as_unorm16_;
  options.float24_round = float24_round_;
  return options;
}

// Returns the module for a key, or null if it can't be made. Failures are cached as well, so each
// bad key is built and logged once, and GetTransferPipelines has to check for null.
VkShaderModule VulkanRenderTargetCache::GetTransferShader(TransferShaderKey key) {
  auto it = transfer_shaders_.find(key);
  if (it != transfer_shaders_.end()) {
    return it->second;
  }
  const std::vector<uint32_t> code = BuildTransferShader(key, GetTransferShaderOptions(key));
  VkShaderModule module = VK_NULL_HANDLE;
  if (!code.empty()) {
    module = util::CreateShaderModule(command_processor_.GetVulkanDevice(), code.data(),
                                      code.size() * sizeof(uint32_t));
  }
  if (module == VK_NULL_HANDLE) {
    QOV_LOG_ERROR(kLogGpu,
                  "VulkanRenderTargetCache: Failed to create the render target ownership "
                  "transfer shader 0x{:08X}",
                  key.key);
  }
  transfer_shaders_.emplace(key, module);
  return module;
}

// Vulkan allows modules to be destroyed while pipelines made from them remain in use. Clearing the
// map makes later requests regenerate shaders with the current options and retry the keys that
// failed.
void VulkanRenderTargetCache::DestroyTransferShaders() {
  const ui::vulkan::VulkanDevice& device = command_processor_.GetVulkanDevice();
  for (auto& [key, module] : transfer_shaders_) {
    if (module != VK_NULL_HANDLE) {
      device.functions().vkDestroyShaderModule(device.device(), module, nullptr);
    }
  }
  transfer_shaders_.clear();
}

}  // namespace qov::graphics::vulkan
