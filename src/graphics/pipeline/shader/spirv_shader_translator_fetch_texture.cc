// Texture fetch of translated shaders: the register writes that set an explicit level of detail
// or gradients, the gradient query, and the images and samplers every sampling fetch and
// level-of-detail query binds.
//
// The host holds each texture as an unsigned and a signed view: guest 1D and 2D textures as 2D
// arrays, 3D ones both as a real 3D image and as a stack of 2D layers, so a fetch binds both views
// of each image it may read and decides at run time, from the fetch constant and the system
// constants, which to sample.
//
// That selection, with the sign conversion, the swizzle and the exponent adjustment, is most of a
// fetch's code, so a sampling fetch is emitted once per module for each kind of fetch (what the
// instruction fixes: dimension, components, coordinate and LOD flags, filters of the layers,
// offsets and LOD bias) as a function that every fetch of that kind calls with its own image and
// sampler variables, coordinates and fetch-constant words. The conversion of the two samples and
// the sampling of a 3D texture are functions of their own, shared across kinds.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

using ucode::FetchOpcode;

namespace {
constexpr uint32_t kTextureFilterLinear = 1;
// How the layers of a stacked 3D texture are filtered.
constexpr uint32_t kLayerFilterPoint = 0;
// The three filter values also index layer_filter_names and, offset by 3 for gradients,
// texture_volume_sample_functions_, so they must stay 0, 1 and 2.
constexpr uint32_t kLayerFilterLinear = 1;
constexpr uint32_t kLayerFilterRunTime = 2;
}  // namespace

// Each kind of instruction returns as early as it can: register writes, then the gradient query,
// the weights and the LOD query; only a sampling fetch reaches the end. Once a sampling fetch
// opens its function, the code below emits into that function and no longer into the shader, so
// from there it may use only parameters, constants and module-level ids, never a value computed in
// the caller.
void SpirvShaderTranslator::ProcessTextureFetch(const ParsedTextureFetch& instr) {
  UpdateInstructionPredicate(instr.is_predicated, instr.predicate_condition);
  EnsureOpenBlock();

  const ParsedOperand& coordinates_operand = instr.operands[0];
  switch (instr.opcode) {
    // These writes produce no result. They set variables that later fetches with use_register_lod
    // or use_register_gradients load, so a fetch sees whichever write was emitted before it. The
    // LOD is one float; a gradient takes the operand's first three components, whatever dimension
    // the later fetch has.
    case FetchOpcode::kSetTextureLod:
      builder_->createStore(
          ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                        coordinates_operand, 0b0001),
                                coordinates_operand),
          var_main_tfetch_lod_);
      return;
    case FetchOpcode::kSetTextureGradientsHorz:
    case FetchOpcode::kSetTextureGradientsVert:
      builder_->createStore(
          ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                        coordinates_operand, 0b0111),
                                coordinates_operand),
          instr.opcode == FetchOpcode::kSetTextureGradientsHorz ? var_main_tfetch_gradients_h_
                                                                : var_main_tfetch_gradients_v_);
      return;
    default:
      break;
  }

  const uint32_t used = instr.result.GetUsedResultComponents();
  // `used` decides how many values the result has, `used_nonzero` which of them are computed: with
  // 0b1111 and 0b0001, StoreResult gets x and three zeros.
  const uint32_t used_nonzero = used & GetNonZeroResultComponents(instr);
  // Components outside the computed ones read 0.0.
  std::array<spv::Id, 4> components{const_float_0_, const_float_0_, const_float_0_, const_float_0_};
  // Packs the used components densely in ascending order: used 0b1010 gives a float2 of y and w.
  // The lambda reads `components` when it is called, so each path fills in its values first.
  auto store_components = [&]() {
    std::vector<spv::Id> values;
    for (uint32_t i = 0; i < 4; ++i) {
      if (used & (1u << i)) {
        values.push_back(components[i]);
      }
    }
    if (values.empty()) {
      StoreResult(instr.result, spv::NoResult);
      return;
    }
    StoreResult(instr.result, values.size() > 1
                                  ? builder_->createCompositeConstruct(
                                        type_float_vectors_[values.size() - 1], values)
                                  : values[0]);
  };

  switch (instr.opcode) {
    case FetchOpcode::kTextureFetch:
    case FetchOpcode::kGetTextureComputedLod:
    case FetchOpcode::kGetTextureWeights:
    case FetchOpcode::kGetTextureGradients:
      break;
    // An instruction that cannot be translated still stores zeros after reporting the error, so
    // the code that follows has a result to work with.
    case FetchOpcode::kGetTextureBorderColorFrac:
      EmitTranslationError("getBCF is unimplemented", false);
      store_components();
      return;
    default:
      EmitTranslationError("Unknown texture fetch operation");
      store_components();
      return;
  }
  // Placed after the opcode switch, so an unsupported opcode is reported even if its result is
  // unused, and before the bindings, so a fetch that computes nothing acquires no image or
  // sampler.
  if (!used_nonzero) {
    store_components();
    return;
  }

  if (instr.opcode == FetchOpcode::kGetTextureGradients) {
    if (!is_pixel_shader()) {
      // Derivatives exist only between the pixels of a quad: other stages read 0.
      store_components();
      return;
    }
    // (ddx(x), ddy(x), ddx(y), ddy(y)) of the coordinates.
    const uint32_t coordinates_needed =
        (used_nonzero & 0b0011 ? 0b01 : 0) | (used_nonzero & 0b1100 ? 0b10 : 0);
    spv::Id loaded =
        ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                      coordinates_operand, coordinates_needed),
                              coordinates_operand);
    std::array<spv::Id, 2> coordinates{};
    // Two coordinates arrive as a vector, a single one as a scalar that must go to its own slot:
    // with only component 2 used, coordinates_needed is 0b10 and the loaded value is y, for slot
    // 1.
    if (coordinates_needed == 0b11) {
      coordinates[0] = builder_->createCompositeExtract(loaded, type_float_, 0);
      coordinates[1] = builder_->createCompositeExtract(loaded, type_float_, 1);
    } else {
      coordinates[coordinates_needed == 0b01 ? 0 : 1] = loaded;
    }
    // The coarse derivative instructions require this capability. In the loop, bit 0 of the
    // component number picks the screen direction and bit 1 the coordinate, so component 2 is the
    // horizontal derivative of y.
    builder_->addCapability(spv::CapabilityDerivativeControl);
    for (uint32_t i = 0; i < 4; ++i) {
      if (used_nonzero & (1u << i)) {
        components[i] = builder_->createUnaryOp((i & 1) ? spv::OpDPdyCoarse : spv::OpDPdxCoarse,
                                                type_float_, coordinates[i >> 1]);
      }
    }
    store_components();
    return;
  }

  const ParsedTextureFetch::Attributes& attributes = instr.attributes;
  // The mask keeps the number within 0 to 31. The resolution scale test below shifts 1 by it, and
  // the words of signs and swizzles are indexed with it.
  const uint32_t fetch_constant = instr.operands[1].index & 31;
  const uint32_t dimension = instr.dimension;
  const bool is_1d = dimension == 0, is_3d = dimension == 2, is_cube = dimension == 3;
  const bool is_get_lod = instr.opcode == FetchOpcode::kGetTextureComputedLod;
  const bool is_get_weights = instr.opcode == FetchOpcode::kGetTextureWeights;
  // The hardware's LOD applies in pixel shaders and with gradients from registers.
  const bool lod_computed =
      attributes.use_computed_lod && (is_pixel_shader() || attributes.use_register_gradients);
  if (is_get_lod &&
      (!attributes.use_computed_lod || !is_pixel_shader() || attributes.use_register_gradients)) {
    EmitTranslationError("getCompTexLOD used with explicit LOD or gradients - contradicts MSDN",
                         false);
    store_components();
    return;
  }

  SpirvBuilder& b = *builder_;
  auto no_contraction = [&b](spv::Op op, spv::Id type, spv::Id x, spv::Id y) {
    return b.createNoContractionBinOp(op, type, x, y);
  };
  auto float_constant = [&b](float value) { return b.makeFloatConstant(value); };
  auto uint_constant = [&b](uint32_t value) { return b.makeUintConstant(value); };
  auto extract_bits = [&](spv::Id word, uint32_t offset, uint32_t count) {
    return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, word, uint_constant(offset),
                         uint_constant(count));
  };

  // Bindings and their loads.
  struct Images {
    // The variables are pointers that can be passed to a function. The images are loaded values,
    // valid only inside the function that loaded them, and stay NoResult until a load is emitted.
    spv::Id unsigned_variable = spv::NoResult;
    spv::Id signed_variable = spv::NoResult;
    spv::Id unsigned_image = spv::NoResult;
    spv::Id signed_image = spv::NoResult;
  };
  Images images_2d_or_cube, images_3d;
  spv::Id sampler_variable = spv::NoResult, sampler = spv::NoResult;
  // The weights follow from the coordinates, the size and the offsets alone, so that instruction
  // binds nothing.
  if (!is_get_weights) {
    // Anisotropy is requested only together with gradients; an explicit LOD passes 0. A LOD query
    // binds a linear mip filter whatever the instruction says.
    const size_t sampler_index =
        AcquireSamplerBinding(fetch_constant, attributes.mag_filter, attributes.min_filter,
                              is_get_lod ? kTextureFilterLinear : attributes.mip_filter,
                              lod_computed ? attributes.aniso_filter : 0);
    auto texture_variable = [&](uint32_t view_dimension, bool is_signed) {
      return texture_bindings_[AcquireTextureBinding(fetch_constant, view_dimension, is_signed)]
          .variable;
    };
    // View 3 is the cube, 2 the real volume and 1 the 2D array that 1D, 2D and stacked 3D textures
    // share. A 3D fetch therefore acquires four views, unsigned and signed of both 1 and 2,
    // because the texture's form is known only at run time.
    const uint32_t view_dimension = is_cube ? 3 : 1;
    images_2d_or_cube.unsigned_variable = texture_variable(view_dimension, false);
    images_2d_or_cube.signed_variable = texture_variable(view_dimension, true);
    if (is_3d) {
      images_3d.unsigned_variable = texture_variable(2, false);
      images_3d.signed_variable = texture_variable(2, true);
    }
    sampler_variable = sampler_bindings_[sampler_index].variable;
    // A sampling fetch is emitted as a shared function, which loads the images itself.
    if (is_get_lod) {
      for (Images* images : {&images_2d_or_cube, &images_3d}) {
        if (images->unsigned_variable != spv::NoResult) {
          images->unsigned_image = b.createLoad(images->unsigned_variable, spv::NoPrecision);
          images->signed_image = b.createLoad(images->signed_variable, spv::NoPrecision);
        }
      }
      sampler = b.createLoad(sampler_variable, spv::NoPrecision);
    }
  }

  // Offsets in texels; the 3/2048 texel bias lies on every coordinate but the cube's face.
  const uint32_t coordinate_count = is_1d ? 1 : (is_3d || is_cube) ? 3 : 2;
  float offsets[3] = {};
  if (!is_get_lod) {
    offsets[0] = attributes.offset_x;
    offsets[1] = attributes.offset_y;
    offsets[2] = attributes.offset_z;
    // With the bias, a coordinate that rounding left at 7.9995 texels becomes about 8.00096 and
    // falls in texel 8 instead of 7.
    constexpr float kTexelBias = 0.00146484375f;
    for (uint32_t i = 0; i < coordinate_count; ++i) {
      if (!(is_cube && i == 2)) {
        offsets[i] += kTexelBias;
        if (is_get_weights) {
          // Texel centers lie at halves, and a weight is the fraction of the way between two
          // centers. Taking off half a texel makes a coordinate of 4.5 give a weight of 0, apart
          // from the bias.
          offsets[i] -= 0.5f;
        }
      } else if (is_get_weights) {
        offsets[i] = 0.0f;
      }
    }
  }

  // Which sizes are needed.
  uint32_t sizes_needed = 0;
  // Normalized coordinates have to be multiplied by the size to find the position in texels;
  // unnormalized ones already are that position.
  if (is_get_weights) {
    if (!attributes.unnormalized_coordinates) {
      sizes_needed = used_nonzero & (is_1d ? 0b001 : is_3d ? 0b111 : 0b011);
    }
  } else {
    const uint32_t offset_coordinates = is_cube ? 2 : coordinate_count;
    for (uint32_t i = 0; i < offset_coordinates; ++i) {
      // A LOD query has zero offsets, so with normalized coordinates it needs no width or height.
      // A sampling fetch has at least the bias on these axes, unless its own offset cancels it
      // exactly.
      if (offsets[i] != 0.0f || attributes.unnormalized_coordinates) {
        sizes_needed |= 1u << i;
      }
    }
    // The depth is needed whatever the offsets are: a stack multiplies normalized z by it, a real
    // volume divides unnormalized z by it, and the choice between the two is made in the shader.
    if (is_3d) {
      sizes_needed |= 0b100;
    }
  }
  // Coordinates and the resolution scale of the axes.
  const uint32_t coordinates_needed =
      is_get_weights ? used_nonzero & ((1u << coordinate_count) - 1) : (1u << coordinate_count) - 1;
  // For a sampling fetch this must run before the function is opened: it reads the shader's
  // operand, which differs from one call to the next, and its value is passed as an argument.
  auto load_coordinates = [&]() {
    return ApplyOperandModifiers(SelectOperandComponents(LoadOperandStorage(coordinates_operand),
                                                         coordinates_operand, coordinates_needed),
                                 coordinates_operand);
  };
  const uint32_t scales[2] = {draw_resolution_scale_x(), draw_resolution_scale_y()};
  // One bit per fetch constant: constant 5 tests the mask 1 << 5 = 32. The result selects between
  // scaled and unscaled values, so one shader serves textures of both kinds.
  auto load_is_scaled = [&]() {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                      LoadSystemConstant(QovSystemConstants::kTexturesResolutionScaled),
                      uint_constant(1u << fetch_constant)),
        const_uint_0_);
  };

  // A sampling fetch is emitted once per module for each kind of fetch: a function called with
  // the variables of the images and the sampler, the coordinates, the words of the fetch constant
  // and the system constants it reads, and the registers' LOD and gradients. The rest of this
  // function then builds the function's body, from those parameters.
  const bool is_fetch = instr.opcode == FetchOpcode::kTextureFetch;
  // Both stay null unless the instruction is a sampling fetch. fetch_call_block remembers where in
  // the shader emission continues once the function's body is finished.
  spv::Function* fetch_function = nullptr;
  spv::Block* fetch_call_block = nullptr;
  std::vector<spv::Id> fetch_arguments;
  spv::Id loaded_coordinates = spv::NoResult;
  std::array<spv::Id, 6> fetch_words{};
  spv::Id signs_field = spv::NoResult, swizzles_field = spv::NoResult;
  spv::Id is_scaled = spv::NoResult, register_lod = spv::NoResult;
  std::array<spv::Id, 2> register_gradients{};
  auto store_fetch_result = [&](spv::Id result) {
    if (used == 0b1111) {
      // The function gives 0.0 outside the computed components already.
      StoreResult(instr.result, result);
      return;
    }
    for (uint32_t i = 0; i < 4; ++i) {
      if (used_nonzero & (1u << i)) {
        components[i] = b.createCompositeExtract(result, type_float_, i);
      }
    }
    store_components();
  };
  if (is_fetch) {
    std::vector<const char*> names;
    // Arguments must be added in the same order and under the same conditions as next_parameter
    // reads them back further down. If the two sequences differ, the body takes one word for
    // another, for example word 4 for word 3, without any error here.
    auto argument = [&](spv::Id value, const char* name) {
      fetch_arguments.push_back(value);
      names.push_back(name);
    };
    // The variables are passed as pointers and loaded in the body, so fetches from different
    // bindings can call the same function.
    argument(images_2d_or_cube.unsigned_variable, "qov_param_tfetch_unsigned");
    argument(images_2d_or_cube.signed_variable, "qov_param_tfetch_signed");
    if (is_3d) {
      argument(images_3d.unsigned_variable, "qov_param_tfetch_3d_unsigned");
      argument(images_3d.signed_variable, "qov_param_tfetch_3d_signed");
    }
    argument(sampler_variable, "qov_param_tfetch_sampler");
    argument(load_coordinates(), "qov_param_tfetch_coordinates");
    if (sizes_needed) {
      argument(LoadTextureFetchConstantWord(fetch_constant, 2), "qov_param_tfetch_word_2");
    }
    argument(LoadTextureFetchConstantWord(fetch_constant, 3), "qov_param_tfetch_word_3");
    argument(LoadTextureFetchConstantWord(fetch_constant, 4), "qov_param_tfetch_word_4");
    if (is_3d) {
      argument(LoadTextureFetchConstantWord(fetch_constant, 5), "qov_param_tfetch_word_5");
    }
    // The fetch constant's byte of signs and 12 bits of swizzle at the bottom of their words.
    spv::Id signs_word = b.createLoad(
        b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                            {b.makeIntConstant(int(QovSystemConstants::kTextureSwizzledSigns)),
                             b.makeIntConstant(int(fetch_constant >> 4)),
                             b.makeIntConstant(int((fetch_constant >> 2) & 3))}),
        spv::NoPrecision);
    // One byte per constant, four to a word, four words to an array element: constant 22 is in
    // element 1, component 1, shifted right by 16. Other constants' bytes may remain above it; no
    // mask is needed since the body extracts bits 0 to 7 only.
    if (fetch_constant & 3) {
      signs_word = b.createBinOp(spv::OpShiftRightLogical, type_uint_, signs_word,
                                 uint_constant((fetch_constant & 3) * 8));
    }
    argument(signs_word, "qov_param_tfetch_signs");
    if (!features().image_view_format_swizzle) {
      spv::Id swizzles_word = b.createLoad(
          b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                              {b.makeIntConstant(int(QovSystemConstants::kTextureSwizzles)),
                               b.makeIntConstant(int(fetch_constant >> 3)),
                               b.makeIntConstant(int((fetch_constant >> 1) & 3))}),
          spv::NoPrecision);
      // Two swizzles share a word: constant 23 is in element 2, component 3, in the field that
      // starts at bit 12. The reader extracts three bits at a time from the low 12, so what lies
      // above is ignored.
      if (fetch_constant & 1) {
        swizzles_word =
            b.createBinOp(spv::OpShiftRightLogical, type_uint_, swizzles_word, uint_constant(12));
      }
      argument(swizzles_word, "qov_param_tfetch_swizzles");
    }
    if (scales[0] > 1 || scales[1] > 1) {
      argument(load_is_scaled(), "qov_param_tfetch_is_scaled");
    }
    if (attributes.use_register_lod) {
      argument(b.createLoad(var_main_tfetch_lod_, spv::NoPrecision), "qov_param_tfetch_lod");
    }
    if (lod_computed && attributes.use_register_gradients) {
      argument(b.createLoad(var_main_tfetch_gradients_h_, spv::NoPrecision),
               "qov_param_tfetch_gradients_h");
      argument(b.createLoad(var_main_tfetch_gradients_v_, spv::NoPrecision),
               "qov_param_tfetch_gradients_v");
    }

    // What shapes the body besides the parameters.
    TextureFetchFunctionKey key{};
    // Whatever changes the body or the parameter list must be in the key, or a fetch would call a
    // function built for another kind. The view swizzle feature and the resolution scales change
    // both and are not in it, so they have to stay the same for a whole module. The fetch
    // constant's number and the sampler's filters are left out because they reach the body through
    // arguments.
    key.dimension = dimension;
    key.components = used_nonzero;
    key.flags = (attributes.unnormalized_coordinates ? 1u : 0u) | (lod_computed ? 2u : 0u) |
                (attributes.use_register_lod ? 4u : 0u) |
                (attributes.use_register_gradients ? 8u : 0u);
    // Left at 0 for other dimensions, so that fetches differing only in volume filters, which they
    // do not use, still share a function.
    if (is_3d) {
      key.volume_filters = attributes.vol_mag_filter | (attributes.vol_min_filter << 4);
    }
    // These are the offsets with the bias already added. Floats are compared by their bits, so
    // equality is exact and 0.0 and -0.0 count as different kinds.
    for (uint32_t i = 0; i < 3; ++i) {
      key.offsets[i] = std::bit_cast<uint32_t>(offsets[i]);
    }
    key.lod_bias = std::bit_cast<uint32_t>(attributes.lod_bias);
    // On a match just the call is emitted. The arguments were built under conditions that the key
    // or the module fixes, so their number and types agree with the function's parameters.
    for (const auto& [function_key, function] : texture_fetch_functions_) {
      if (function_key == key) {
        store_fetch_result(b.createFunctionCall(function, fetch_arguments));
        return;
      }
    }

    // Must be saved before makeFunctionEntry, which moves the build point into the new function.
    // Nothing may be emitted for the caller from there until the build point is restored at the
    // end.
    fetch_call_block = b.getBuildPoint();
    std::vector<spv::Id> parameter_types;
    for (spv::Id value : fetch_arguments) {
      // Taking the types from the arguments themselves keeps the signature in step with the calls
      // when an argument is added or removed.
      parameter_types.push_back(b.getTypeId(value));
    }
    const char* const dimension_names[] = {"1d", "2d", "3d", "cube"};
    // The running count makes the name unique: if the third function of a module is for a cube, it
    // is qov_tfetch_cube_2.
    const std::string name = fmt::format("qov_tfetch_{}_{}", dimension_names[dimension & 3],
                                         texture_fetch_functions_.size());
    spv::Block* entry_block;
    fetch_function = b.makeFunctionEntry(spv::NoPrecision, type_float4_, name.c_str(),
                                         parameter_types, {}, {}, &entry_block);
    texture_fetch_functions_.emplace_back(key, fetch_function);
    for (size_t i = 0; i < names.size(); ++i) {
      b.addName(fetch_function->getParamId(int(i)), names[i]);
    }
    int parameter = 0;
    auto next_parameter = [&]() { return fetch_function->getParamId(parameter++); };
    // The variables that held the caller's ids are overwritten with the parameters, so the code
    // below reads the same names and refers to the function's own values.
    images_2d_or_cube.unsigned_variable = next_parameter();
    images_2d_or_cube.signed_variable = next_parameter();
    if (is_3d) {
      images_3d.unsigned_variable = next_parameter();
      images_3d.signed_variable = next_parameter();
    }
    sampler_variable = next_parameter();
    loaded_coordinates = next_parameter();
    if (sizes_needed) {
      fetch_words[2] = next_parameter();
    }
    fetch_words[3] = next_parameter();
    fetch_words[4] = next_parameter();
    if (is_3d) {
      fetch_words[5] = next_parameter();
    }
    signs_field = next_parameter();
    if (!features().image_view_format_swizzle) {
      swizzles_field = next_parameter();
    }
    if (scales[0] > 1 || scales[1] > 1) {
      is_scaled = next_parameter();
    }
    if (attributes.use_register_lod) {
      register_lod = next_parameter();
    }
    if (lod_computed && attributes.use_register_gradients) {
      register_gradients[0] = next_parameter();
      register_gradients[1] = next_parameter();
    }
    // A 3D texture's samples are taken in a further function, which loads the images itself.
    if (!is_3d) {
      images_2d_or_cube.unsigned_image =
          b.createLoad(images_2d_or_cube.unsigned_variable, spv::NoPrecision);
      images_2d_or_cube.signed_image =
          b.createLoad(images_2d_or_cube.signed_variable, spv::NoPrecision);
      sampler = b.createLoad(sampler_variable, spv::NoPrecision);
    }
  } else {
    // The weights and the LOD query are emitted in place and load their words directly. Words 3
    // and 4 are not loaded for them, since the result exponent, the LOD bias and the volume
    // filters matter only when sampling.
    fetch_words[2] = sizes_needed ? LoadTextureFetchConstantWord(fetch_constant, 2) : spv::NoResult;
    fetch_words[5] = is_3d ? LoadTextureFetchConstantWord(fetch_constant, 5) : spv::NoResult;
  }

  spv::Id word_2 = fetch_words[2];
  spv::Id is_real_3d = spv::NoResult;
  if (is_3d) {
    // The instruction asks for a 3D texture, but bits 9 and 10 of the constant's word 5 decide at
    // run time what is sampled: 2 means a real volume, and other values take the stacked path.
    is_real_3d = b.createBinOp(spv::OpIEqual, type_bool_, extract_bits(fetch_words[5], 9, 2),
                               uint_constant(2));
  }
  std::array<spv::Id, 3> sizes{};
  for (uint32_t i = 0; i < 3; ++i) {
    if (!(sizes_needed & (1u << i))) {
      continue;
    }
    spv::Id size_minus_1;
    // Sizes are stored minus one, in widths that depend on the form: 24 bits for 1D; 13, 13 and 6
    // for 2D and stacks; 11, 11 and 10 for a real volume. A depth of 16 is thus the value 15 at
    // bit 26 in a stack, but at bit 22 in a volume, so both are extracted and is_real_3d selects.
    if (is_1d) {
      size_minus_1 = extract_bits(word_2, 0, 24);
    } else {
      size_minus_1 = extract_bits(word_2, 13 * i, i < 2 ? 13 : 6);
      if (is_3d) {
        size_minus_1 = b.createTriOp(spv::OpSelect, type_uint_, is_real_3d,
                                     extract_bits(word_2, 11 * i, i < 2 ? 11 : 10), size_minus_1);
      }
    }
    sizes[i] =
        b.createUnaryOp(spv::OpConvertUToF, type_float_,
                        no_contraction(spv::OpIAdd, type_uint_, size_minus_1, uint_constant(1)));
  }

  // Coordinates.
  std::array<spv::Id, 3> coordinates{const_float_0_, const_float_0_, const_float_0_};
  if (coordinates_needed) {
    const spv::Id loaded = is_fetch ? loaded_coordinates : load_coordinates();
    // `loaded` holds only the needed coordinates, so its position advances separately from i:
    // weights for x and z (0b101) find z at position 1.
    const uint32_t loaded_count = uint32_t(std::popcount(coordinates_needed));
    uint32_t position = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      if (coordinates_needed & (1u << i)) {
        coordinates[i] =
            loaded_count > 1 ? b.createCompositeExtract(loaded, type_float_, position++) : loaded;
      }
    }
  }

  // Resolution scaling of the axes.
  if (!is_fetch && (scales[0] > 1 || scales[1] > 1)) {
    is_scaled = load_is_scaled();
  }
  // z has no resolution scale. The weights below are the only user and test the x axis of a 1D
  // texture separately.
  auto axis_scaled = [&](uint32_t i) { return i < 2 && !is_1d && scales[i] > 1; };

  if (is_get_weights) {
    for (uint32_t i = 0; i < 3; ++i) {
      if (!(used_nonzero & (1u << i))) {
        continue;
      }
      // A weight is the fraction of the position in host texels. Normalized x = 0.5 with a size of
      // 256 and a scale of 2 gives 0.5 x 512 = 256; the offset of -0.5 plus the bias makes
      // 255.50146, so the weight is 0.50146. The offsets are added after scaling and so count host
      // texels.
      spv::Id t = coordinates[i];
      if (attributes.unnormalized_coordinates) {
        if (axis_scaled(i) || (is_1d && i == 0 && scales[0] > 1)) {
          t = b.createTriOp(
              spv::OpSelect, type_float_, is_scaled,
              no_contraction(spv::OpFMul, type_float_, t, float_constant(float(scales[i]))), t);
        }
      } else {
        spv::Id size = sizes[i];
        if (axis_scaled(i) || (is_1d && i == 0 && scales[0] > 1)) {
          size = b.createTriOp(
              spv::OpSelect, type_float_, is_scaled,
              no_contraction(spv::OpFMul, type_float_, size, float_constant(float(scales[i]))),
              size);
        }
        t = no_contraction(spv::OpFMul, type_float_, t, size);
      }
      if (offsets[i] != 0.0f) {
        t = no_contraction(spv::OpFAdd, type_float_, t, float_constant(offsets[i]));
      }
      components[i] =
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Fract, t);
    }
    store_components();
    return;
  }

  // x and y in normalized coordinates.
  const uint32_t planar_count = is_1d ? 1 : 2;
  for (uint32_t i = 0; i < planar_count; ++i) {
    spv::Id offset = spv::NoResult;
    if (offsets[i] != 0.0f) {
      offset = float_constant(offsets[i]);
      // sizes[i] is the guest size while the offset counts host texels, so on a scaled texture it
      // is divided by the scale: 0.5 at scale 2 becomes 0.25, and 0.25 / 256 equals 0.5 / 512.
      // is_scaled exists whenever either scale is above 1, so it is set here.
      const uint32_t scale = scales[i];
      if (scale > 1) {
        offset = b.createTriOp(spv::OpSelect, type_float_, is_scaled,
                               float_constant(offsets[i] / float(scale)), offset);
      }
    }
    spv::Id& coordinate = coordinates[i];
    // Both branches give (texel position + offset) / size. Normalized coordinates already contain
    // the division, so only the offset is divided for them.
    if (attributes.unnormalized_coordinates) {
      if (offset != spv::NoResult) {
        coordinate = no_contraction(spv::OpFAdd, type_float_, coordinate, offset);
      }
      coordinate = no_contraction(spv::OpFDiv, type_float_, coordinate, sizes[i]);
    } else if (offset != spv::NoResult) {
      coordinate = no_contraction(spv::OpFAdd, type_float_, coordinate,
                                  no_contraction(spv::OpFDiv, type_float_, offset, sizes[i]));
    }
  }

  // z of a 3D texture: a normalized coordinate of a real volume, a layer of a stacked one.
  if (is_3d) {
    spv::Id z = coordinates[2];
    spv::Id offset = offsets[2] != 0.0f ? float_constant(offsets[2]) : spv::NoResult;
    if (attributes.unnormalized_coordinates) {
      if (offset != spv::NoResult) {
        z = no_contraction(spv::OpFAdd, type_float_, z, offset);
      }
      // There is no else branch: an unnormalized z already is the layer position a stack needs.
      // The phi takes z_real from the branch and the unchanged z when it is skipped.
      SpirvBuilder::IfBuilder if_real(is_real_3d, spv::SelectionControlDontFlattenMask, b);
      spv::Id z_real = no_contraction(spv::OpFDiv, type_float_, z, sizes[2]);
      if_real.makeEndIf();
      z = if_real.createMergePhi(z_real, z);
    } else {
      SpirvBuilder::IfBuilder if_real(is_real_3d, spv::SelectionControlDontFlattenMask, b);
      spv::Id z_real = z;
      if (offset != spv::NoResult) {
        z_real = no_contraction(spv::OpFAdd, type_float_, z,
                                no_contraction(spv::OpFDiv, type_float_, offset, sizes[2]));
      }
      if_real.makeBeginElse();
      // Normalized z = 0.5 in a stack of 8 layers gives layer position 4. The offset is added
      // after the multiplication because it counts layers; with the bias alone, a product that
      // came out as 3.9999 becomes about 4.0014, and flooring it still picks layer 4.
      spv::Id layer = no_contraction(spv::OpFMul, type_float_, z, sizes[2]);
      if (offset != spv::NoResult) {
        layer = no_contraction(spv::OpFAdd, type_float_, layer, offset);
      }
      if_real.makeEndIf();
      z = if_real.createMergePhi(z_real, layer);
    }
    coordinates[2] = z;
  }

  // A cube's face from z and the direction of the face coordinates (s, t) in [-1, 1].
  if (is_cube) {
    // Maps face coordinates from the range [1, 2] to [-1, 1]: 1 gives -1, 1.5 gives 0 and 2 gives
    // 1.
    auto face_coordinate = [&](spv::Id value) {
      return no_contraction(spv::OpFSub, type_float_,
                            no_contraction(spv::OpFMul, type_float_, value, float_constant(2.0f)),
                            float_constant(3.0f));
    };
    spv::Id s = face_coordinate(coordinates[0]);
    spv::Id t = face_coordinate(coordinates[1]);
    spv::Id face_z = coordinates[2];
    if (offsets[2] != 0.0f) {
      face_z = no_contraction(spv::OpFAdd, type_float_, face_z, float_constant(offsets[2]));
    }
    // The clamp must come before the conversion, because converting a float that does not fit the
    // integer type is undefined. NClamp returns its lower bound for a NaN, so the face is within 0
    // to 5 for any input. The conversion truncates: 2.9 is face 2.
    spv::Id face = b.createUnaryOp(
        spv::OpConvertFToU, type_uint_,
        b.createTernaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, face_z,
                                   const_float_0_, float_constant(5.0f)));
    // The faces come in pairs, positive then negative, for x, y and z. Face 3 has axis 1 and is
    // odd, so it is -y, and the second row gives the direction (s, -1, -t).
    spv::Id axis = b.createBinOp(spv::OpShiftRightLogical, type_uint_, face, uint_constant(1));
    spv::Id negative = b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, face, uint_constant(1)), const_uint_0_);
    spv::Id sign =
        b.createTriOp(spv::OpSelect, type_float_, negative, float_constant(-1.0f), const_float_1_);
    spv::Id minus_s = b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, s);
    spv::Id minus_t = b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, t);
    auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
      return b.createTriOp(spv::OpSelect, type_float_, condition, if_true, if_false);
    };
    // Rows by axis (x, y, z); the face's sign lies on its own axis.
    const std::array<std::array<spv::Id, 3>, 3> directions = {{
        {sign, minus_t, select(negative, s, minus_s)},
        {s, sign, select(negative, minus_t, t)},
        {select(negative, minus_s, s), minus_t, sign},
    }};
    spv::Id is_x = b.createBinOp(spv::OpIEqual, type_bool_, axis, const_uint_0_);
    spv::Id is_y = b.createBinOp(spv::OpIEqual, type_bool_, axis, uint_constant(1));
    // Replaces the face coordinates with the direction vector. Derivatives taken further down are
    // therefore those of the direction, which is what a cube image expects as gradients.
    for (uint32_t i = 0; i < 3; ++i) {
      coordinates[i] =
          select(is_x, directions[0][i], select(is_y, directions[1][i], directions[2][i]));
    }
  }

  // getCompTexLOD.
  const uint32_t signs_shift = (fetch_constant & 3) * 8;
  // Used by the LOD query alone, which is emitted in place; a sampling fetch gets its byte of
  // signs, already shifted, as a parameter.
  auto load_signs_word = [&]() {
    return b.createLoad(
        b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                            {b.makeIntConstant(int(QovSystemConstants::kTextureSwizzledSigns)),
                             b.makeIntConstant(int(fetch_constant >> 4)),
                             b.makeIntConstant(int((fetch_constant >> 2) & 3))}),
        spv::NoPrecision);
  };
  // Captures `coordinates` by reference, so it returns them as they stand at the call, after
  // normalization and the cube conversion. A single component is returned as a scalar because
  // SPIR-V has no one-component vectors.
  auto make_vector = [&](uint32_t count) {
    std::vector<spv::Id> values(coordinates.begin(), coordinates.begin() + count);
    return count > 1 ? b.createCompositeConstruct(type_float_vectors_[count - 1], values)
                     : values[0];
  };
  if (is_get_lod) {
    // Each component has a 2-bit sign code and 1 means signed, so 0x55, binary 01010101, means all
    // four are signed. Any other combination queries the unsigned view.
    spv::Id all_signed =
        b.createBinOp(spv::OpIEqual, type_bool_, extract_bits(load_signs_word(), signs_shift, 8),
                      uint_constant(0x55));
    spv::Id lod;
    // OpImageQueryLod takes no array layer, so a stack is queried with x and y only and a volume
    // with all three. A 1D texture, seen through a 2D array view, also passes two components, the
    // second being the constant 0.
    if (is_3d) {
      SpirvBuilder::IfBuilder if_real(is_real_3d, spv::SelectionControlDontFlattenMask, b);
      spv::Id lod_3d = EmitTextureLodQuery(images_3d.unsigned_image, images_3d.signed_image,
                                           sampler, make_vector(3), all_signed);
      if_real.makeBeginElse();
      spv::Id lod_stacked =
          EmitTextureLodQuery(images_2d_or_cube.unsigned_image, images_2d_or_cube.signed_image,
                              sampler, make_vector(2), all_signed);
      if_real.makeEndIf();
      lod = if_real.createMergePhi(lod_3d, lod_stacked);
    } else {
      lod = EmitTextureLodQuery(images_2d_or_cube.unsigned_image, images_2d_or_cube.signed_image,
                                sampler, is_cube ? make_vector(3) : make_vector(2), all_signed);
    }
    components[0] = lod;
    store_components();
    return;
  }

  // Signs of the computed components.
  std::array<spv::Id, 4> signs{};
  std::array<spv::Id, 4> is_signed{};
  spv::Id any_signed = spv::NoResult, all_signed = spv::NoResult;
  // used_nonzero is not 0 here, so both any_signed and all_signed are set when the loop ends.
  // Codes 0, 2 and 3 all read the unsigned view and differ only in the conversion that
  // TextureResultFunction applies.
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(used_nonzero & (1u << i))) {
      continue;
    }
    signs[i] = extract_bits(signs_field, 2 * i, 2);
    is_signed[i] = b.createBinOp(spv::OpIEqual, type_bool_, signs[i], uint_constant(1));
    any_signed = any_signed == spv::NoResult
                     ? is_signed[i]
                     : b.createBinOp(spv::OpLogicalOr, type_bool_, any_signed, is_signed[i]);
    all_signed = all_signed == spv::NoResult
                     ? is_signed[i]
                     : b.createBinOp(spv::OpLogicalAnd, type_bool_, all_signed, is_signed[i]);
  }
  // This is not the opposite of any_signed. With x signed and y gamma both are true, and both
  // views are sampled.
  spv::Id any_unsigned = b.createUnaryOp(spv::OpLogicalNot, type_bool_, all_signed);

  // The LOD: the fetch constant's bias, the register's, the instruction's.
  const spv::Id word_4 = fetch_words[4];
  auto signed_bits = [&](spv::Id word, uint32_t offset, uint32_t count) {
    return b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                         b.createUnaryOp(spv::OpBitcast, type_int_, word), uint_constant(offset),
                         uint_constant(count));
  };
  // Bits 12 to 21 of word 4 hold a signed number in steps of 1/32 of a level: -16 gives a bias of
  // -0.5.
  spv::Id lod =
      no_contraction(spv::OpFMul, type_float_,
                     b.createUnaryOp(spv::OpConvertSToF, type_float_, signed_bits(word_4, 12, 10)),
                     float_constant(0.03125f));
  if (attributes.use_register_lod) {
    lod = no_contraction(spv::OpFAdd, type_float_, lod, register_lod);
  }
  if (attributes.lod_bias != 0.0f) {
    lod = no_contraction(spv::OpFAdd, type_float_, lod, float_constant(attributes.lod_bias));
  }

  // Gradients with a computed LOD, else the explicit LOD.
  std::array<spv::Id, 2> gradients{};
  if (lod_computed) {
    // Sampling with gradients gets no separate LOD here, so the bias goes into the gradients. The
    // LOD grows with the base-2 logarithm of their length, so scaling both by 2^lod adds lod to
    // it: a bias of 1 doubles them.
    spv::Id factor =
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Exp2, lod);
    const uint32_t gradient_count = is_1d ? 1 : is_3d || is_cube ? 3 : 2;
    for (uint32_t direction = 0; direction < 2; ++direction) {
      spv::Id gradient;
      if (attributes.use_register_gradients) {
        const spv::Id stored = register_gradients[direction];
        std::vector<spv::Id> parts;
        for (uint32_t i = 0; i < gradient_count; ++i) {
          spv::Id part = b.createCompositeExtract(stored, type_float_, i);
          // Gradients in registers are in the units of the coordinates, so unnormalized ones are
          // divided by the size as the coordinates were. Gradients of a cube are used as they are.
          if (attributes.unnormalized_coordinates && !is_cube && sizes[i] != spv::NoResult) {
            part = no_contraction(spv::OpFDiv, type_float_, part, sizes[i]);
          }
          parts.push_back(part);
        }
        gradient = gradient_count > 1
                       ? b.createCompositeConstruct(type_float_vectors_[gradient_count - 1], parts)
                       : parts[0];
      } else {
        b.addCapability(spv::CapabilityDerivativeControl);
        // The derivatives are taken of the converted coordinates, after normalization and the cube
        // direction, so they need no conversion of their own.
        gradient =
            b.createUnaryOp(direction ? spv::OpDPdyCoarse : spv::OpDPdxCoarse,
                            type_float_vectors_[gradient_count - 1], make_vector(gradient_count));
      }
      gradient = no_contraction(gradient_count > 1 ? spv::OpVectorTimesScalar : spv::OpFMul,
                                type_float_vectors_[gradient_count - 1], gradient, factor);
      // A 1D texture is sampled through a 2D array view, whose gradients need two components. y is
      // constant for it, so its gradient is 0.
      if (is_1d) {
        gradient = b.createCompositeConstruct(type_float2_, {gradient, const_float_0_});
      }
      gradients[direction] = gradient;
    }
  }
  std::array<spv::Id, 2> samples;
  if (!is_3d) {
    // A cube takes its direction; 1D and 2D textures take x, y and layer 0 of their array view.
    // The image operand mask set below must agree with the operands filled in: two gradients for
    // Grad, one LOD for Lod.
    TextureSampleParameters parameters{
        is_cube ? make_vector(3)
                : b.createCompositeConstruct(type_float3_,
                                             {coordinates[0], coordinates[1], const_float_0_}),
        0,
        {}};
    if (lod_computed) {
      parameters.image_operands = spv::ImageOperandsGradMask;
      parameters.operands[0] = gradients[0];
      parameters.operands[1] = gradients[1];
    } else {
      parameters.image_operands = spv::ImageOperandsLodMask;
      parameters.operands[0] = lod;
    }
    samples = EmitSignedAndUnsignedSamples(parameters, images_2d_or_cube.unsigned_image,
                                           images_2d_or_cube.signed_image, sampler, any_unsigned,
                                           any_signed);
  } else {
    // The layers of a stack are blended when the volume filter is linear: fixed by the
    // instruction, or chosen here by whether the fetch magnifies along z.
    const uint32_t volume_mag = attributes.vol_mag_filter, volume_min = attributes.vol_min_filter;
    spv::Id linear = spv::NoResult;
    bool linear_fixed = false, linear_value = false;
    // A filter fixed by the instruction becomes a constant. Otherwise a bit of word 4 decides at
    // run time, bit 0 for magnification and bit 1 for minification, with 1 meaning linear.
    auto filter_linear = [&](uint32_t filter, uint32_t word_bit) {
      if (filter != ucode::kTextureFilterUseFetchConst) {
        return b.makeBoolConstant(filter == kTextureFilterLinear);
      }
      return b.createBinOp(spv::OpINotEqual, type_bool_, extract_bits(word_4, word_bit, 1),
                           const_uint_0_);
    };
    if (!lod_computed) {
      // With an explicit LOD there are no gradients to tell magnification from minification, so
      // the magnification filter alone decides.
      if (volume_mag != ucode::kTextureFilterUseFetchConst) {
        linear_fixed = true;
        linear_value = volume_mag == kTextureFilterLinear;
      } else {
        linear = filter_linear(volume_mag, 0);
      }
    } else if (volume_mag != ucode::kTextureFilterUseFetchConst &&
               volume_min != ucode::kTextureFilterUseFetchConst &&
               (volume_mag == kTextureFilterLinear) == (volume_min == kTextureFilterLinear)) {
      // When the instruction fixes both filters and they agree, the direction no longer matters,
      // so the choice is made at translation and the shader needs no comparison.
      linear_fixed = true;
      linear_value = volume_mag == kTextureFilterLinear;
    } else {
      // Magnifying while less than one layer passes per pixel.
      auto z_gradient = [&](uint32_t direction) {
        return b.createUnaryBuiltinCall(
            type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs,
            b.createCompositeExtract(gradients[direction], type_float_, 2));
      };
      spv::Id layers_per_pixel = b.createBinaryBuiltinCall(
          type_float_, ext_inst_glsl_std_450_, GLSLstd450NMax, z_gradient(0), z_gradient(1));
      if (!attributes.unnormalized_coordinates) {
        layers_per_pixel = no_contraction(spv::OpFMul, type_float_, layers_per_pixel, sizes[2]);
      }
      spv::Id magnifying =
          b.createBinOp(spv::OpFOrdLessThan, type_bool_, layers_per_pixel, const_float_1_);
      linear = b.createTriOp(spv::OpSelect, type_bool_, magnifying, filter_linear(volume_mag, 0),
                             filter_linear(volume_min, 1));
    }
    // A fixed filter picks a function without the extra flag, and the point variant takes one
    // layer sample per view where the linear one takes two.
    const uint32_t layer_filter = !linear_fixed  ? kLayerFilterRunTime
                                  : linear_value ? kLayerFilterLinear
                                                 : kLayerFilterPoint;
    // TextureVolumeSampleFunction reads these by position, so order and conditions must match its
    // own: stack views, volume views, sampler, coordinates, then the gradients or the LOD, the
    // three flags, and `linear` in the run-time variant only.
    std::vector<spv::Id> volume_arguments = {images_2d_or_cube.unsigned_variable,
                                             images_2d_or_cube.signed_variable,
                                             images_3d.unsigned_variable,
                                             images_3d.signed_variable,
                                             sampler_variable,
                                             make_vector(3)};
    if (lod_computed) {
      volume_arguments.push_back(gradients[0]);
      volume_arguments.push_back(gradients[1]);
    } else {
      volume_arguments.push_back(lod);
    }
    volume_arguments.push_back(is_real_3d);
    volume_arguments.push_back(any_unsigned);
    volume_arguments.push_back(any_signed);
    if (layer_filter == kLayerFilterRunTime) {
      volume_arguments.push_back(linear);
    }
    // The callee may be built while this statement is evaluated. It saves and restores the build
    // point, so the call itself still lands in the body of this fetch's function.
    spv::Id volume_samples = b.createFunctionCall(
        TextureVolumeSampleFunction(lod_computed, layer_filter, volume_arguments),
        volume_arguments);
    // Member 0 is the unsigned sample and member 1 the signed one, the same order as
    // EmitSignedAndUnsignedSamples returns for the other dimensions.
    for (uint32_t i = 0; i < 2; ++i) {
      samples[i] = b.createCompositeExtract(volume_samples, type_float4_, i);
    }
  }

  // Swizzle, sign conversion and the exponent adjustment: one function per set of components,
  // shared by every fetch of the module.
  std::vector<spv::Id> arguments = {samples[0], samples[1]};
  // Unused components pass a constant 0 to keep the position of each sign fixed. The callee is
  // chosen by the same mask and does not read them.
  for (uint32_t i = 0; i < 4; ++i) {
    arguments.push_back((used_nonzero & (1u << i)) ? signs[i] : const_uint_0_);
  }
  if (!features().image_view_format_swizzle) {
    arguments.push_back(swizzles_field);
  }
  arguments.push_back(fetch_words[3]);
  b.makeReturn(true, b.createFunctionCall(TextureResultFunction(used_nonzero), arguments));
  // The order matters: the body is closed, the build point returns to the shader, and only then is
  // the call emitted, with arguments that were computed in the shader.
  b.leaveFunction();
  b.setBuildPoint(fetch_call_block);
  store_fetch_result(b.createFunctionCall(fetch_function, fetch_arguments));
}

// Returns the function that turns a pair of samples into a fetch's result for one set of
// components, building it on first use; the 4-bit mask allows at most 16 of them. It can be called
// in the middle of building another function, since it puts the build point back before returning.
spv::Function* SpirvShaderTranslator::TextureResultFunction(uint32_t components) {
  spv::Function*& function = texture_result_functions_[components & 0xF];
  if (function) {
    return function;
  }
  SpirvBuilder& b = *builder_;
  spv::Block* call_block = b.getBuildPoint();
  const bool swizzle_emulated = !features().image_view_format_swizzle;
  std::vector<spv::Id> parameter_types = {type_float4_, type_float4_, type_uint_,
                                          type_uint_,   type_uint_,   type_uint_};
  std::vector<const char*> parameter_names = {
      "qov_param_tfetch_unsigned", "qov_param_tfetch_signed", "qov_param_tfetch_sign_x",
      "qov_param_tfetch_sign_y",   "qov_param_tfetch_sign_z", "qov_param_tfetch_sign_w"};
  if (swizzle_emulated) {
    parameter_types.push_back(type_uint_);
    parameter_names.push_back("qov_param_tfetch_swizzles");
  }
  parameter_types.push_back(type_uint_);
  parameter_names.push_back("qov_param_tfetch_word_3");
  std::string name = "qov_tfetch_result_";
  for (uint32_t i = 0; i < 4; ++i) {
    if (components & (1u << i)) {
      name += "xyzw"[i];
    }
  }
  spv::Block* entry_block;
  function = b.makeFunctionEntry(spv::NoPrecision, type_float4_, name.c_str(), parameter_types, {},
                                 {}, &entry_block);
  for (size_t i = 0; i < parameter_names.size(); ++i) {
    b.addName(function->getParamId(int(i)), parameter_names[i]);
  }
  const spv::Id samples[2] = {function->getParamId(0), function->getParamId(1)};
  const spv::Id swizzles = swizzle_emulated ? function->getParamId(6) : spv::NoResult;
  // The samples are parameters 0 and 1 and the signs 2 to 5. Swizzles take position 6 when they
  // are emulated and so push word 3 to 7.
  const spv::Id word_3 = function->getParamId(swizzle_emulated ? 7 : 6);
  auto uint_constant = [&b](uint32_t value) { return b.makeUintConstant(value); };
  auto no_contraction = [&b](spv::Op op, spv::Id type, spv::Id x, spv::Id y) {
    return b.createNoContractionBinOp(op, type, x, y);
  };

  // Components outside the mask stay 0.0. ProcessTextureFetch relies on this when all four
  // components are used and it stores the returned vector without filling any in.
  std::array<spv::Id, 4> values{const_float_0_, const_float_0_, const_float_0_, const_float_0_};
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(components & (1u << i))) {
      continue;
    }
    const spv::Id sign = function->getParamId(2 + int(i));
    spv::Id value_unsigned, value_signed;
    if (swizzle_emulated) {
      // Selector bit 2: a constant, bit 0 its value; otherwise bits 1 and 0 pick the component of
      // the signed sample when the component is signed, else of the unsigned one.
      spv::Id selector = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, swizzles,
                                       uint_constant(3 * i), uint_constant(3));
      auto selector_bit = [&](uint32_t bit) {
        return b.createBinOp(
            spv::OpINotEqual, type_bool_,
            b.createBinOp(spv::OpBitwiseAnd, type_uint_, selector, uint_constant(1u << bit)),
            const_uint_0_);
      };
      spv::Id bit_0 = selector_bit(0);
      // Of the 3-bit selectors, 5 (0b101) gives 1.0 and 4 gives 0.0, while 3 picks w and 2 picks
      // z. Bit 1 is not looked at for constants.
      SpirvBuilder::IfBuilder if_constant(selector_bit(2), spv::SelectionControlDontFlattenMask, b);
      spv::Id constant =
          b.createTriOp(spv::OpSelect, type_float_, bit_0, const_float_1_, const_float_0_);
      if_constant.makeBeginElse();
      spv::Id is_signed = b.createBinOp(spv::OpIEqual, type_bool_, sign, uint_constant(1));
      // Before SPIR-V 1.4, OpSelect on vectors needs a condition for each component, hence the
      // bool repeated four times.
      spv::Id source = b.createTriOp(
          spv::OpSelect, type_float4_,
          b.createCompositeConstruct(type_bool_vectors_[3], std::vector<spv::Id>(4, is_signed)),
          samples[1], samples[0]);
      auto component = [&](uint32_t index) {
        return b.createCompositeExtract(source, type_float_, index);
      };
      spv::Id bit_1 = selector_bit(1);
      spv::Id swizzled = b.createTriOp(
          spv::OpSelect, type_float_, bit_1,
          b.createTriOp(spv::OpSelect, type_float_, bit_0, component(3), component(2)),
          b.createTriOp(spv::OpSelect, type_float_, bit_0, component(1), component(0)));
      if_constant.makeEndIf();
      // Both names get the same value because the view was already chosen by the sign; the switch
      // below only converts it. Constants are converted too: 0.0 with sign 2 becomes -1.0.
      value_unsigned = value_signed = if_constant.createMergePhi(constant, swizzled);
    } else {
      value_unsigned = b.createCompositeExtract(samples[0], type_float_, i);
      value_signed = b.createCompositeExtract(samples[1], type_float_, i);
    }
    // 1 signed, 2 unsigned biased to [-1, 1], 3 gamma; otherwise unsigned.
    std::vector<spv::Id> phi_operands;
    {
      SpirvBuilder::SwitchBuilder sign_switch(sign, spv::SelectionControlDontFlattenMask, b);
      sign_switch.makeBeginCase(1);
      phi_operands.push_back(value_signed);
      phi_operands.push_back(b.getBuildPoint()->getId());
      sign_switch.makeBeginCase(2);
      // Expands [0, 1] to [-1, 1]: 0.75 becomes 0.5 and 0 becomes -1.
      phi_operands.push_back(no_contraction(
          spv::OpFSub, type_float_,
          no_contraction(spv::OpFMul, type_float_, value_unsigned, b.makeFloatConstant(2.0f)),
          const_float_1_));
      phi_operands.push_back(b.getBuildPoint()->getId());
      sign_switch.makeBeginCase(3);
      phi_operands.push_back(PwlGammaToLinear(value_unsigned, false));
      // Read after PwlGammaToLinear has emitted its code, so the phi names the block in which the
      // case really ends, even if that is not the block it began in.
      phi_operands.push_back(b.getBuildPoint()->getId());
      sign_switch.makeEndSwitch();
      // Sign 0 has no case of its own, so the value on the default edge is the unsigned sample
      // unchanged. Each phi operand pair must be a value and then its parent block, in that order.
      phi_operands.push_back(value_unsigned);
      phi_operands.push_back(sign_switch.getDefaultPhiParent());
    }
    values[i] = b.createOp(spv::OpPhi, type_float_, phi_operands);
  }

  // The result's exponent adjustment.
  spv::Id exponent_factor = b.createBinaryBuiltinCall(
      type_float_, ext_inst_glsl_std_450_, GLSLstd450Ldexp, const_float_1_,
      b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                    b.createUnaryOp(spv::OpBitcast, type_int_, word_3), uint_constant(13),
                    uint_constant(6)));
  // Bits 13 to 18 of word 3 are a signed exponent from -32 to 31: 3 multiplies by 8, -1 by 0.5.
  // The factor comes after the sign and gamma conversions, so it scales linear values, and it
  // scales swizzled constants as well.
  for (uint32_t i = 0; i < 4; ++i) {
    if (components & (1u << i)) {
      values[i] = no_contraction(spv::OpFMul, type_float_, values[i], exponent_factor);
    }
  }
  b.makeReturn(true, b.createCompositeConstruct(type_float4_, {values.begin(), values.end()}));
  b.leaveFunction();
  b.setBuildPoint(call_block);
  return function;
}

// Returns one of six functions that sample a 3D texture in whichever form it has: explicit LOD or
// gradients, each with three layer filters. The first call takes the parameter types from
// `arguments`; later calls for the same variant get the stored function and must pass the same
// list of types.
spv::Function* SpirvShaderTranslator::TextureVolumeSampleFunction(
    bool gradients, uint32_t layer_filter, const std::vector<spv::Id>& arguments) {
  // Variants 0 to 2 take a LOD and 3 to 5 gradients: gradients with the run-time filter are
  // variant 5. The reference lets the assignment below fill the table entry.
  spv::Function*& function = texture_volume_sample_functions_[(gradients ? 3 : 0) + layer_filter];
  if (function) {
    return function;
  }
  SpirvBuilder& b = *builder_;
  spv::Block* call_block = b.getBuildPoint();
  // A SPIR-V function returns one value, so the two samples travel in a struct. The type is made
  // once and shared by all the variants.
  if (type_tfetch_samples_ == spv::NoType) {
    type_tfetch_samples_ = b.makeStructType({type_float4_, type_float4_}, "qov_tfetch_samples");
  }
  std::vector<spv::Id> parameter_types;
  // The types are those of the caller's values, pointers for the images and the sampler, so
  // parameter_names has to list exactly as many entries as the caller passes.
  for (spv::Id argument : arguments) {
    parameter_types.push_back(b.getTypeId(argument));
  }
  std::vector<const char*> parameter_names = {
      "qov_param_tfetch_stack_unsigned", "qov_param_tfetch_stack_signed",
      "qov_param_tfetch_3d_unsigned",    "qov_param_tfetch_3d_signed",
      "qov_param_tfetch_sampler",        "qov_param_tfetch_coordinates"};
  if (gradients) {
    parameter_names.push_back("qov_param_tfetch_gradient_h");
    parameter_names.push_back("qov_param_tfetch_gradient_v");
  } else {
    parameter_names.push_back("qov_param_tfetch_lod");
  }
  parameter_names.push_back("qov_param_tfetch_is_3d");
  parameter_names.push_back("qov_param_tfetch_any_unsigned");
  parameter_names.push_back("qov_param_tfetch_any_signed");
  if (layer_filter == kLayerFilterRunTime) {
    parameter_names.push_back("qov_param_tfetch_layers_linear");
  }
  const char* const layer_filter_names[] = {"point", "linear", "select"};
  const std::string name = std::string("qov_tfetch_3d_") + (gradients ? "grad_" : "lod_") +
                           layer_filter_names[layer_filter];
  spv::Block* entry_block;
  function = b.makeFunctionEntry(spv::NoPrecision, type_tfetch_samples_, name.c_str(),
                                 parameter_types, {}, {}, &entry_block);
  for (size_t i = 0; i < parameter_names.size(); ++i) {
    b.addName(function->getParamId(int(i)), parameter_names[i]);
  }
  int parameter = 0;
  auto next_parameter = [&]() { return function->getParamId(parameter++); };
  std::array<spv::Id, 4> images;
  // Filled in the order the caller passes them: 0 and 1 are the unsigned and signed stack, 2 and 3
  // the unsigned and signed volume. The indices used below depend on it.
  for (spv::Id& image : images) {
    image = b.createLoad(next_parameter(), spv::NoPrecision);
  }
  const spv::Id sampler = b.createLoad(next_parameter(), spv::NoPrecision);
  const spv::Id coordinates = next_parameter();
  std::array<spv::Id, 2> operands{};
  // Holds the horizontal gradient or the LOD, depending on the variant; the second entry is set
  // for gradients only.
  operands[0] = next_parameter();
  if (gradients) {
    operands[1] = next_parameter();
  }
  const spv::Id is_real_3d = next_parameter();
  const spv::Id any_unsigned = next_parameter();
  const spv::Id any_signed = next_parameter();
  const spv::Id linear = layer_filter == kLayerFilterRunTime ? next_parameter() : spv::NoResult;
  auto no_contraction = [&b](spv::Op op, spv::Id type, spv::Id x, spv::Id y) {
    return b.createNoContractionBinOp(op, type, x, y);
  };
  auto builtin = [&](int instruction, spv::Id value) {
    return b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, instruction, value);
  };

  // `planar` drops z from the gradients, since a 2D array image takes two-component gradients and
  // its layer is not filtered by them. A LOD suits both forms unchanged.
  auto sample_parameters = [&](spv::Id sample_coordinates, bool planar) {
    TextureSampleParameters parameters{sample_coordinates, 0, {}};
    if (gradients) {
      parameters.image_operands = spv::ImageOperandsGradMask;
      for (uint32_t direction = 0; direction < 2; ++direction) {
        spv::Id gradient = operands[direction];
        if (planar) {
          gradient = b.createCompositeConstruct(
              type_float2_, {b.createCompositeExtract(gradient, type_float_, 0),
                             b.createCompositeExtract(gradient, type_float_, 1)});
        }
        parameters.operands[direction] = gradient;
      }
    } else {
      parameters.image_operands = spv::ImageOperandsLodMask;
      parameters.operands[0] = operands[0];
    }
    return parameters;
  };

  SpirvBuilder::IfBuilder if_real(is_real_3d, spv::SelectionControlDontFlattenMask, b);
  // Both forms are emitted and the shader runs one of them. The samples of each branch meet in a
  // phi after the end of the if.
  const std::array<spv::Id, 2> samples_3d =
      EmitSignedAndUnsignedSamples(sample_parameters(coordinates, false), images[2], images[3],
                                   sampler, any_unsigned, any_signed);
  if_real.makeBeginElse();
  // The stack: the layer at z, or the two around it blended by the fraction.
  const spv::Id x = b.createCompositeExtract(coordinates, type_float_, 0);
  const spv::Id y = b.createCompositeExtract(coordinates, type_float_, 1);
  const spv::Id z = b.createCompositeExtract(coordinates, type_float_, 2);
  // Callers pass whole numbers, a floor or a floor plus one, so the layer chosen does not depend
  // on how the host rounds a fractional one.
  auto layer_samples = [&](spv::Id layer, spv::Id blend_factor = spv::NoResult,
                           std::array<spv::Id, 2> previous = {}) {
    return EmitSignedAndUnsignedSamples(
        sample_parameters(b.createCompositeConstruct(type_float3_, {x, y, layer}), true), images[0],
        images[1], sampler, any_unsigned, any_signed, blend_factor, previous);
  };
  std::array<spv::Id, 2> samples_stacked;
  if (layer_filter == kLayerFilterPoint) {
    samples_stacked = layer_samples(builtin(GLSLstd450Floor, z));
  } else {
    // Layer centers lie at halves, so blending starts from z - 0.5: z = 4.25 gives 3.75, hence
    // layers 3 and 4 with a weight of 0.75 for layer 4. At z = 4.5 the weight of the second layer
    // is 0.
    spv::Id z_linear = no_contraction(spv::OpFSub, type_float_, z, b.makeFloatConstant(0.5f));
    // In the run-time variant a point filter keeps z itself, so layer_0 is then the layer that
    // holds z and its samples are already the result.
    spv::Id base = layer_filter == kLayerFilterLinear
                       ? z_linear
                       : b.createTriOp(spv::OpSelect, type_float_, linear, z_linear, z);
    spv::Id layer_0 = builtin(GLSLstd450Floor, base);
    // The first layer is sampled for either filter, outside the branch on `linear`. That lets the
    // run-time variant skip the second layer when the filter is point and still use these samples
    // in the phi.
    const std::array<spv::Id, 2> samples_0 = layer_samples(layer_0);
    auto blend = [&]() {
      return layer_samples(no_contraction(spv::OpFAdd, type_float_, layer_0, const_float_1_),
                           builtin(GLSLstd450Fract, base), samples_0);
    };
    if (layer_filter == kLayerFilterLinear) {
      samples_stacked = blend();
    } else {
      SpirvBuilder::IfBuilder if_linear(linear, spv::SelectionControlDontFlattenMask, b);
      // Emitted inside the branch, so the second layer costs nothing at run time for a point
      // filter. makeEndIf must come before the phis, which belong in the merge block.
      const std::array<spv::Id, 2> samples_1 = blend();
      if_linear.makeEndIf();
      for (uint32_t i = 0; i < 2; ++i) {
        samples_stacked[i] = if_linear.createMergePhi(samples_1[i], samples_0[i]);
      }
    }
  }
  if_real.makeEndIf();
  std::array<spv::Id, 2> samples;
  for (uint32_t i = 0; i < 2; ++i) {
    samples[i] = if_real.createMergePhi(samples_3d[i], samples_stacked[i]);
  }
  b.makeReturn(true, b.createCompositeConstruct(type_tfetch_samples_, {samples[0], samples[1]}));
  b.leaveFunction();
  b.setBuildPoint(call_block);
  return function;
}

// Six words per constant, four per array element: constant 5, word 3 is index 33, so component 1
// of element 8. A constant may straddle two elements, which is why each word is indexed on its
// own. The mask limits the number to 32 constants.
spv::Id SpirvShaderTranslator::LoadTextureFetchConstantWord(uint32_t fetch_constant,
                                                            uint32_t word) {
  const uint32_t index = 6 * (fetch_constant & 31) + word;
  return builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_fetch_constants_,
                                  {const_int_0_, builder_->makeIntConstant(int(index >> 2)),
                                   builder_->makeIntConstant(int(index & 3))}),
      spv::NoPrecision);
}

// Samples the unsigned and the signed view, each in a branch of its own, and returns them in that
// order. A view whose condition is false is not sampled and gives zeros. Given a blend factor and
// previous samples, each new sample is blended with the earlier one inside the same branch.
std::array<spv::Id, 2> SpirvShaderTranslator::EmitSignedAndUnsignedSamples(
    const TextureSampleParameters& parameters, spv::Id image_unsigned, spv::Id image_signed,
    spv::Id sampler, spv::Id any_unsigned, spv::Id any_signed, spv::Id blend_factor,
    std::array<spv::Id, 2> previous) {
  SpirvBuilder& b = *builder_;
  std::array<spv::Id, 2> results;
  const spv::Id images[2] = {image_unsigned, image_signed};
  const spv::Id conditions[2] = {any_unsigned, any_signed};
  for (uint32_t i = 0; i < 2; ++i) {
    SpirvBuilder::IfBuilder if_taken(conditions[i], spv::SelectionControlDontFlattenMask, b);
    // Combined here and not once up front because SPIR-V requires the result of OpSampledImage to
    // be used in the block that creates it.
    spv::Id sampled_image = b.createBinOp(
        spv::OpSampledImage, b.makeSampledImageType(b.getTypeId(images[i])), images[i], sampler);
    // The mask is followed by the operands it announces, one for Lod and two for Grad, so the
    // second gradient must be added exactly when the Grad bit is set.
    std::vector<spv::Id> operands = {sampled_image, parameters.coordinates,
                                     parameters.image_operands, parameters.operands[0]};
    if (parameters.image_operands & spv::ImageOperandsGradMask) {
      operands.push_back(parameters.operands[1]);
    }
    // The explicit form takes its LOD or gradients from the operands, so it is valid inside these
    // branches and in stages without implicit derivatives.
    spv::Id sample = b.createOp(spv::OpImageSampleExplicitLod, type_float4_, operands);
    // A linear blend: previous 0.2, sample 0.6 and a factor of 0.75 give 0.2 + 0.4 x 0.75 = 0.5.
    // The two calls for a pair of layers pass the same conditions, so `previous` holds a real
    // sample whenever this branch runs.
    if (blend_factor != spv::NoResult && previous[i] != spv::NoResult) {
      sample = b.createNoContractionBinOp(
          spv::OpFAdd, type_float4_, previous[i],
          b.createNoContractionBinOp(
              spv::OpVectorTimesScalar, type_float4_,
              b.createNoContractionBinOp(spv::OpFSub, type_float4_, sample, previous[i]),
              blend_factor));
    }
    if_taken.makeEndIf();
    // The zeros only fill the phi for a view that was skipped; no component whose sign selects the
    // other view reads them.
    results[i] = if_taken.createMergePhi(sample, const_float_vectors_0_[3]);
  }
  return results;
}

// Queries one of the two views and returns a single float. The query uses implicit derivatives, so
// it is valid in pixel shaders only, which ProcessTextureFetch checks before it gets here. The
// coordinates must not include an array layer.
spv::Id SpirvShaderTranslator::EmitTextureLodQuery(spv::Id image_unsigned, spv::Id image_signed,
                                                   spv::Id sampler, spv::Id coordinates,
                                                   spv::Id all_signed) {
  SpirvBuilder& b = *builder_;
  b.addCapability(spv::CapabilityImageQuery);
  auto query = [&](spv::Id image) {
    spv::Id sampled_image = b.createBinOp(
        spv::OpSampledImage, b.makeSampledImageType(b.getTypeId(image)), image, sampler);
    // The query returns two values: component 0 is the mip level that would be accessed, component
    // 1 the level of detail relative to the base level, which is the one returned.
    return b.createCompositeExtract(
        b.createBinOp(spv::OpImageQueryLod, type_float2_, sampled_image, coordinates), type_float_,
        1);
  };
  // `all_signed` is a run-time value, so both queries are emitted, each in its own branch, and the
  // phi in the merge block returns the one that ran.
  SpirvBuilder::IfBuilder if_signed(all_signed, spv::SelectionControlDontFlattenMask, b);
  spv::Id lod_signed = query(image_signed);
  if_signed.makeBeginElse();
  spv::Id lod_unsigned = query(image_unsigned);
  if_signed.makeEndIf();
  return if_signed.createMergePhi(lod_signed, lod_unsigned);
}

}  // namespace qov::graphics
