/*
 * Generates, instruction by instruction, a SPIR-V compute module that copies one render target's
 * samples into the EDRAM storage buffer. BuildDumpShader checks the key, declares the resources
 * and emits the address math once per invocation: from the area's column and row to a tile, then
 * to a buffer element on one side and to a pixel and sample on the other. For each column of the
 * run, the texel then goes through EmitSampleWords, which packs it into guest words. An spv::Id is
 * a value in the generated module; plain integers such as scale, tile count and format are fixed
 * while it is built.
 */
#include "graphics/vulkan/vulkan_render_target_cache_dump_shader.h"

#include <glslang/SPIRV/GLSL.std.450.h>

#include <algorithm>

#include "graphics/pipeline/shader/spirv_builder.h"

namespace qov::graphics::vulkan {

namespace {

using xenos::ColorRenderTargetFormat;

// The words of a host sample in the key's EDRAM layout, from its fetched texel.
std::array<spv::Id, 2> EmitSampleWords(SpirvBuilder& b, spv::Id glsl, DumpShaderKey key,
                                       const DumpShaderOptions& options, spv::Id texel,
                                       spv::Id stencil_texel) {
  // makeUintType hands back the existing 32-bit type, so asking for it again here matches the one
  // BuildDumpShader uses.
  spv::Id type_uint = b.makeUintType(32);
  if (key.is_depth()) {
    spv::Id depth = b.createCompositeExtract(texel, b.makeFloatType(32), 0);
    spv::Id stencil = b.createCompositeExtract(stencil_texel, type_uint, 0);
    spv::Id g = edram::EmitDepthTo24(
        b, glsl, static_cast<xenos::DepthRenderTargetFormat>(key.resource_format()), depth,
        options.float24_round);
    // Depth fills one word. The zero only completes the pair: is_64bpp() is false for depth, so
    // the caller stores words[0] alone.
    return {edram::EmitDepthWord(b, g, stencil), b.makeUintConstant(0)};
  }
  const auto format = static_cast<ColorRenderTargetFormat>(key.resource_format());
  edram::ColorWordOptions color = options.color;
  // The integer view is tested before the format, because a float format read through it already
  // delivers raw bits and must not be encoded as a half float again. Formats that match neither
  // branch keep the component_16 setting from the options.
  if (options.source_is_integer) {
    color.component_16 = edram::Component16::kInteger;
  } else if (format == ColorRenderTargetFormat::k_16_16_FLOAT ||
             format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT) {
    color.component_16 = edram::Component16::kFloat16;
  }
  // The component type comes from the texel itself, so the same extraction serves integer and
  // float sources.
  spv::Id component_type = b.getContainedTypeId(b.getTypeId(texel));
  std::array<spv::Id, 4> components;
  for (uint32_t i = 0; i < 4; ++i) {
    components[i] = b.createCompositeExtract(texel, component_type, i);
  }
  return edram::EmitColorToWords(b, glsl, format, components, color);
}

}  // namespace

// Builds the module for one key with the options baked in as constants, so a change to any option
// needs a new module. The caller must treat an empty result as having no shader.
std::vector<uint32_t> BuildDumpShader(DumpShaderKey key, const DumpShaderOptions& options) {
  const bool is_depth = key.is_depth();
  const uint32_t format = key.resource_format();
  // The key's bit fields have room for more values than there are sample counts and formats, so
  // they are checked before anything is emitted. Depth, for instance, accepts only 0 and 1 from a
  // four-bit field.
  if (key.msaa() > xenos::MsaaSamples::k4X ||
      (is_depth ? format > 1 : !edram::IsColorFormatValid(format))) {
    return {};
  }
  const bool is_64bpp = key.is_64bpp();
  // Width in buffer elements, not in 32-bit words: at scale 2 a tile is 160 elements wide, or 80
  // for 64bpp, where each element holds two words.
  const uint32_t tile_width = options.draw_resolution_scale_x * (80u >> uint32_t{is_64bpp});
  const uint32_t tile_height = options.draw_resolution_scale_y * 16;
  // Masking replaces a modulo, which holds only for a power of two: 2048 tiles give 0x7FF.
  const uint32_t tile_mask = options.edram_tile_count - 1;

  SpirvBuilder b(0x10000, 0, nullptr);
  b.setSource(spv::SourceLanguageUnknown, 0);
  b.addCapability(spv::CapabilityShader);
  spv::Id glsl = b.import("GLSL.std.450");
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);

  spv::Id type_uint = b.makeUintType(32);
  spv::Id type_int = b.makeIntType(32);
  spv::Id type_float = b.makeFloatType(32);
  spv::Id type_bool = b.makeBoolType();
  spv::Id type_uint2 = b.makeVectorType(type_uint, 2);
  spv::Id type_int2 = b.makeVectorType(type_int, 2);
  auto u = [&](uint32_t value) { return b.makeUintConstant(value); };

  // The EDRAM buffer, written only.
  spv::Id type_element = is_64bpp ? type_uint2 : type_uint;
  spv::Id type_edram_array = b.makeRuntimeArray(type_element);
  // The stride matches the element type, so the indices computed below count elements and not
  // bytes.
  b.addDecoration(type_edram_array, spv::DecorationArrayStride, is_64bpp ? 8 : 4);
  spv::Id type_edram = b.makeStructType({type_edram_array}, "QovEdram");
  b.addMemberName(type_edram, 0, "edram");
  b.addMemberDecoration(type_edram, 0, spv::DecorationNonReadable);
  b.addMemberDecoration(type_edram, 0, spv::DecorationOffset, 0);
  // In SPIR-V 1.0, the version given to the builder, a storage buffer is a Uniform variable whose
  // structure is decorated BufferBlock. Plain Block would declare a uniform buffer instead.
  b.addDecoration(type_edram, spv::DecorationBufferBlock);
  spv::Id edram =
      b.createVariable(spv::NoPrecision, spv::StorageClassUniform, type_edram, "qov_edram");
  b.addDecoration(edram, spv::DecorationDescriptorSet, 0);
  b.addDecoration(edram, spv::DecorationBinding, 0);

  // The render target's samples.
  const bool is_multisampled = key.msaa() != xenos::MsaaSamples::k1X;
  // An integer view applies to colour alone; depth is fetched as float even when source_is_integer
  // is set.
  spv::Id source_component_type = !is_depth && options.source_is_integer ? type_uint : type_float;
  // The 1 declares an image used as a sampled image, as OpImageFetch needs; no sampler is bound.
  // The multisampled flag must agree with the operand that fetch chooses below.
  spv::Id type_source = b.makeImageType(source_component_type, spv::Dim2D, false, false,
                                        is_multisampled, 1, spv::ImageFormatUnknown);
  spv::Id source = b.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant, type_source,
                                    "qov_edram_dump_source");
  b.addDecoration(source, spv::DecorationDescriptorSet, 1);
  b.addDecoration(source, spv::DecorationBinding, 0);
  spv::Id stencil = spv::NoResult;
  spv::Id type_stencil = spv::NoResult;
  // A sampled view reads a single aspect, so stencil needs its own image and binding beside depth.
  if (is_depth) {
    type_stencil = b.makeImageType(type_uint, spv::Dim2D, false, false, is_multisampled, 1,
                                   spv::ImageFormatUnknown);
    stencil = b.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant, type_stencil,
                               "qov_edram_dump_stencil");
    b.addDecoration(stencil, spv::DecorationDescriptorSet, 1);
    b.addDecoration(stencil, spv::DecorationBinding, 1);
  }

  spv::Id type_push_constants =
      b.makeStructType({type_uint, type_uint}, "QovEdramDumpPushConstants");
  b.addMemberName(type_push_constants, 0, "pitches");
  b.addMemberDecoration(type_push_constants, 0, spv::DecorationOffset, 0);
  b.addMemberName(type_push_constants, 1, "offsets");
  b.addMemberDecoration(type_push_constants, 1, spv::DecorationOffset, 4);
  b.addDecoration(type_push_constants, spv::DecorationBlock);
  spv::Id push_constants = b.createVariable(spv::NoPrecision, spv::StorageClassPushConstant,
                                            type_push_constants, "qov_edram_dump_push_constants");

  spv::Id invocation_id = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                           b.makeVectorType(type_uint, 3), "gl_GlobalInvocationID");
  b.addDecoration(invocation_id, spv::DecorationBuiltIn, spv::BuiltInGlobalInvocationId);

  spv::Function* main = b.makeEntryPoint("main");
  auto binary = [&](spv::Op op, spv::Id left, spv::Id right) {
    return b.createBinOp(op, type_uint, left, right);
  };
  spv::Id invocation = b.createLoad(invocation_id, spv::NoPrecision);
  // Each invocation takes a run of consecutive columns of one row; a run never crosses a tile or
  // the middle of a depth tile, so the tile math is done once for the run.
  spv::Id x = binary(spv::OpIMul, b.createCompositeExtract(invocation, type_uint, 0),
                     u(kDumpColumnsPerInvocation));
  // One invocation covers one row, so y needs no scaling, unlike x.
  spv::Id y = b.createCompositeExtract(invocation, type_uint, 1);
  spv::Id pitches = b.createLoad(
      b.createAccessChain(spv::StorageClassPushConstant, push_constants, {b.makeIntConstant(0)}),
      spv::NoPrecision);
  spv::Id offsets = b.createLoad(
      b.createAccessChain(spv::StorageClassPushConstant, push_constants, {b.makeIntConstant(1)}),
      spv::NoPrecision);

  // The tile of the area, and the run's position in it.
  spv::Id tile_x = binary(spv::OpUDiv, x, u(tile_width));
  spv::Id element_x = binary(spv::OpUMod, x, u(tile_width));
  spv::Id tile_y = binary(spv::OpUDiv, y, u(tile_height));
  spv::Id element_y = binary(spv::OpUMod, y, u(tile_height));
  // The sum is left unwrapped, since the EDRAM side and the render target side each mask it
  // themselves. With a start of 2040, a pitch of 10, tile_x 3 and tile_y 1 it is 2053, which the
  // mask of 2048 tiles turns into tile 5.
  spv::Id tile = binary(
      spv::OpIAdd, binary(spv::OpBitwiseAnd, offsets, u(0xFFF)),
      binary(spv::OpIAdd, binary(spv::OpIMul, binary(spv::OpBitwiseAnd, pitches, u(0x3FF)), tile_y),
             tile_x));

  // Depth samples lie in EDRAM with the two halves of the tile exchanged.
  spv::Id edram_x = element_x;
  // At scale 1 column 5 moves to 45 and column 45 to 5. Only the first column of the run is moved;
  // the others follow by adding i, which works because a run stays within one half.
  if (is_depth) {
    const uint32_t half = tile_width / 2;
    spv::Id in_left_half = b.createBinOp(spv::OpULessThan, type_bool, element_x, u(half));
    edram_x = b.createTriOp(spv::OpSelect, type_uint, in_left_half,
                            binary(spv::OpIAdd, element_x, u(half)),
                            binary(spv::OpISub, element_x, u(half)));
  }
  // Tiles lie one after another, each stored row by row. For a 32bpp colour format at scale 1,
  // tile 3, row 2 and column 5 give 3 * 1280 + 2 * 80 + 5 = 4005.
  spv::Id element_index =
      binary(spv::OpIAdd,
             binary(spv::OpIMul, binary(spv::OpBitwiseAnd, tile, u(tile_mask)),
                    u(tile_width * tile_height)),
             binary(spv::OpIAdd, binary(spv::OpIMul, element_y, u(tile_width)), edram_x));

  // The tile of the render target. The area may start before the render target's base in
  // absolute tiles when it lies after the EDRAM's wrap, so the difference wraps too.
  spv::Id rt_tile = binary(
      spv::OpBitwiseAnd,
      binary(spv::OpISub, tile,
             binary(spv::OpBitwiseAnd, binary(spv::OpShiftRightLogical, offsets, u(12)), u(0x7FF))),
      u(tile_mask));
  // A pitch of 0 names no render target; 1 keeps the division defined.
  spv::Id rt_pitch = b.createBinaryBuiltinCall(
      type_uint, glsl, GLSLstd450UMax,
      binary(spv::OpBitwiseAnd, binary(spv::OpShiftRightLogical, pitches, u(10)), u(0x3FF)), u(1));
  // Tile 23 of a render target 10 tiles wide is in tile row 2. The multiplication and subtraction
  // below recover tile column 3 without a second division, so at 80 columns a tile and element_x 5
  // the run starts at sample column 245.
  spv::Id rt_tile_row = binary(spv::OpUDiv, rt_tile, rt_pitch);
  spv::Id first_sample_x = binary(
      spv::OpIAdd,
      binary(spv::OpIMul, binary(spv::OpISub, rt_tile, binary(spv::OpIMul, rt_tile_row, rt_pitch)),
             u(tile_width)),
      element_x);
  spv::Id sample_y =
      binary(spv::OpIAdd, binary(spv::OpIMul, rt_tile_row, u(tile_height)), element_y);

  // Rows to pixel rows and, for 2 samples, host samples; the same for the whole run.
  spv::Id row_sample_index = spv::NoResult;
  spv::Id pixel_y = sample_y;
  switch (key.msaa()) {
    case xenos::MsaaSamples::k4X:
      // The row supplies bit 1 of the sample index, and the column loop adds bit 0. Sample column
      // 5, row 3 is thus sample 3 of pixel (2, 1).
      row_sample_index =
          binary(spv::OpShiftLeftLogical, binary(spv::OpBitwiseAnd, sample_y, u(1)), u(1));
      pixel_y = binary(spv::OpShiftRightLogical, sample_y, u(1));
      break;
    case xenos::MsaaSamples::k2X: {
      // The upper row of a pixel is host sample 1 of a real 2-sample image, 0 of the 4-sample
      // one standing in for it; the lower row sample 0, or 3.
      spv::Id row = binary(spv::OpBitwiseAnd, sample_y, u(1));
      row_sample_index = options.native_2x_msaa ? binary(spv::OpBitwiseXor, row, u(1))
                                                : binary(spv::OpIMul, row, u(3));
      pixel_y = binary(spv::OpShiftRightLogical, sample_y, u(1));
      break;
    }
    // Only 1x gets here, as the key was checked at the start. row_sample_index stays NoResult,
    // which makes fetch use a mip level instead of a sample.
    default:
      break;
  }
  spv::Id pixel_y_int = b.createUnaryOp(spv::OpBitcast, type_int, pixel_y);
  // The images are loaded once, outside the column loop, and shared by its fetches.
  spv::Id source_image = b.createLoad(source, spv::NoPrecision);
  spv::Id stencil_image = is_depth ? b.createLoad(stencil, spv::NoPrecision) : spv::NoResult;
  auto fetch = [&](spv::Id image, spv::Id component_type, spv::Id coordinates,
                   spv::Id sample_index) {
    // The flag in each operand tells an id from a literal word: the image operands mask is a
    // literal, the others are ids.
    std::vector<spv::IdImmediate> operands = {{true, image}, {true, coordinates}};
    if (sample_index != spv::NoResult) {
      // SPIR-V requires the Sample operand for a multisampled image and does not allow Lod with
      // it; a single-sampled image is read at level 0.
      operands.push_back({false, spv::ImageOperandsSampleMask});
      operands.push_back({true, b.createUnaryOp(spv::OpBitcast, type_int, sample_index)});
    } else {
      operands.push_back({false, spv::ImageOperandsLodMask});
      operands.push_back({true, b.makeIntConstant(0)});
    }
    return b.createOp(spv::OpImageFetch, b.makeVectorType(component_type, 4), operands);
  };

  // This loop runs in the generator, so the module holds one copy of the body per column and no
  // loop of its own.
  for (uint32_t i = 0; i < kDumpColumnsPerInvocation; ++i) {
    spv::Id sample_x = i ? binary(spv::OpIAdd, first_sample_x, u(i)) : first_sample_x;
    spv::Id sample_index = row_sample_index;
    spv::Id pixel_x = sample_x;
    // With 4x two neighbouring columns share a pixel, and a run may start on the second of them:
    // column 5 is pixel 2, sample bit 1. Pixel and sample are therefore worked out for each
    // column.
    if (key.msaa() == xenos::MsaaSamples::k4X) {
      sample_index =
          binary(spv::OpBitwiseOr, binary(spv::OpBitwiseAnd, sample_x, u(1)), row_sample_index);
      pixel_x = binary(spv::OpShiftRightLogical, sample_x, u(1));
    }
    spv::Id coordinates = b.createCompositeConstruct(
        type_int2, {b.createUnaryOp(spv::OpBitcast, type_int, pixel_x), pixel_y_int});
    spv::Id texel = fetch(source_image, source_component_type, coordinates, sample_index);
    // Stencil is fetched at the same pixel and sample as depth, because both end up in one guest
    // word.
    spv::Id stencil_texel =
        is_depth ? fetch(stencil_image, type_uint, coordinates, sample_index) : spv::NoResult;
    std::array<spv::Id, 2> words = EmitSampleWords(b, glsl, key, options, texel, stencil_texel);
    spv::Id element =
        is_64bpp ? b.createCompositeConstruct(type_uint2, {words[0], words[1]}) : words[0];
    b.createStore(element, b.createAccessChain(
                               spv::StorageClassUniform, edram,
                               {b.makeIntConstant(0),
                                i ? binary(spv::OpIAdd, element_index, u(i)) : element_index}));
  }
  b.makeReturn(false);
  b.leaveFunction();

  // The 8 and 16 are also the basis of kDumpColumnsPerGroup and of the dispatch's group counts, so
  // they must change together.
  b.addExecutionMode(main, spv::ExecutionModeLocalSize, 8, 16, 1);
  spv::Instruction* entry_point = b.addEntryPoint(spv::ExecutionModelGLCompute, main, "main");
  // An entry point must list the Input variables it uses. In SPIR-V 1.0 the buffer, images and
  // push constants do not belong in that list.
  entry_point->addIdOperand(invocation_id);

  std::vector<unsigned int> module;
  b.dump(module);
  return std::vector<uint32_t>(module.begin(), module.end());
}

}  // namespace qov::graphics::vulkan
