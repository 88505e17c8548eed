// Operands and results of translated instructions: the storage an operand names (a register or a
// float constant, absolute or relative to a0 or aL), its swizzle and modifiers; the stores of a
// result into its target with the write mask, the constant components, saturation, the depth
// clamp and the point-size bounds; and the word access to the shared-memory mirror of guest
// physical memory with the guest byte orders.
//
// Guest-computed indices are confined: relative register indices wrap modulo 64, and a register
// index at or past the translation's register count reads zero and writes nothing; a relative
// float-constant index outside the constant array reads zero; every shared-memory word address
// wraps at 512 MiB, as guest physical memory does.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <algorithm>
#include <bit>

#include "graphics/pipeline/shader/spirv_shader_translator.h"
#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics {

namespace {

// Has to stay a power of two, because the wrap is done by masking with this value less one.
constexpr uint32_t kRegisterIndexWrap = 64;
constexpr uint32_t kFloatConstantCount = 256;
// Words of guest physical memory (512 MiB).
constexpr int kSharedMemoryWordMask = 0x07FFFFFF;

// The component that position i of an operand reads. Positions past the listed ones repeat the
// last: with two components x and y, position 3 reads y. A count of 0 is treated as 1, so that the
// subtraction cannot wrap.
uint32_t OperandComponent(const ParsedOperand& operand, uint32_t i) {
  const uint32_t count = std::max(operand.component_count, 1u);
  return uint32_t(operand.components[std::min(i, count - 1)]);
}

// Used as a vector width and to form a full mask of the low bits, so it relies on a target's
// components being contiguous from x.
uint32_t TargetWidth(ResultTarget target) {
  return uint32_t(std::popcount(GetResultTargetUsedComponents(target)));
}

}  // namespace

// Turns a guest index into the signed index of the host array. Absolute indices become constants,
// float constants being renumbered if only the used ones are stored; relative ones are computed in
// the shader. A relative float-constant index comes back unchecked, and the caller has to bound
// it.
spv::Id SpirvShaderTranslator::OperandStorageIndex(IndexingMode indexing, uint32_t index,
                                                   bool is_float_constant) {
  EnsureOpenBlock();
  if (indexing == IndexingMode::kAbsolute) {
    if (is_float_constant) {
      // A constant number out of range, like an unused one below, falls back to element 0, so the
      // index stays inside the array.
      if (index >= kFloatConstantCount) {
        index = 0;
      } else {
        const Shader::ConstantUsageMap& usage = current_shader().constant_usage();
        // Without relative addressing, only constants with their bit set take up storage, in
        // ascending order. With it, a computed index could reach any of them, so numbers are kept
        // as they are.
        if (!usage.float_dynamic_addressing) {
          if (!(usage.float_bitmap[index >> 6] & (uint64_t{1} << (index & 63)))) {
            index = 0;
          } else {
            // The packed position is the number of used constants before this one. If c0, c3 and
            // c70 are used, c70 counts two bits in bitmap word 0 and none below bit 6 of word 1,
            // so it is element 2.
            uint32_t packed = 0;
            for (uint32_t i = 0; i < (index >> 6); ++i) {
              packed += uint32_t(std::popcount(usage.float_bitmap[i]));
            }
            packed += uint32_t(std::popcount(usage.float_bitmap[index >> 6] &
                                             ((uint64_t{1} << (index & 63)) - 1)));
            index = packed;
          }
        }
      }
    }
    return builder_->makeIntConstant(int(index));
  }
  spv::Id base;
  if (indexing == IndexingMode::kRelativeA0) {
    base = builder_->createLoad(var_main_address_register_, spv::NoPrecision);
  } else {
    // Of the loop address variable only component 0 is used for indexing.
    base = builder_->createLoad(builder_->createAccessChain(spv::StorageClassFunction,
                                                            var_main_loop_address_, {const_int_0_}),
                                spv::NoPrecision);
  }
  spv::Id result = index ? builder_->createBinOp(spv::OpIAdd, type_int_, base,
                                                 builder_->makeIntConstant(int(index)))
                         : base;
  // Masking the two's complement value also wraps negatives into range: -1 becomes 63. The result
  // is therefore never negative, which StoreResult relies on for its signed comparison.
  if (!is_float_constant) {
    result = builder_->createBinOp(spv::OpBitwiseAnd, type_int_, result,
                                   builder_->makeIntConstant(int(kRegisterIndexWrap - 1)));
  }
  return result;
}

// Loads the whole four-component value before swizzle and modifiers. Storage that does not exist
// reads as zero, so callers always get a usable float4.
spv::Id SpirvShaderTranslator::LoadOperandStorage(const ParsedOperand& operand) {
  EnsureOpenBlock();
  const bool is_float_constant = operand.source == OperandSource::kFloatConstant;
  spv::Id variable = is_float_constant ? uniform_float_constants_ : var_main_registers_;
  if (!variable) {
    return const_float_vectors_0_[3];
  }
  const uint32_t count =
      is_float_constant ? current_shader().constant_usage().float_count : register_count();
  // Known during translation, so no code is generated for the access at all. Constants are left
  // out here, as OperandStorageIndex remaps absolute ones itself.
  if (operand.indexing == IndexingMode::kAbsolute && !is_float_constant && operand.index >= count) {
    return const_float_vectors_0_[3];
  }
  spv::Id index = OperandStorageIndex(operand.indexing, operand.index, is_float_constant);
  // A relative index past the storage reads zero; the load itself takes element 0.
  spv::Id in_range = spv::NoResult;
  // Register indices are already wrapped to 0 to 63, so they need a run-time check only if fewer
  // than 64 registers exist. Relative constant indices always need one.
  const uint32_t limit = is_float_constant ? count : kRegisterIndexWrap;
  if (operand.indexing != IndexingMode::kAbsolute && (is_float_constant || count < limit)) {
    // The comparison is unsigned so that one test covers both ends: an index of -1 reads as
    // 0xFFFFFFFF and fails.
    in_range = builder_->createBinOp(spv::OpULessThan, type_bool_,
                                     builder_->createUnaryOp(spv::OpBitcast, type_uint_, index),
                                     builder_->makeUintConstant(count));
    // Replacing the index comes first because the load runs whatever the condition is, and it must
    // not go outside the array. The value it fetches is then discarded by the select further down.
    index = builder_->createTriOp(spv::OpSelect, type_int_, in_range, index, const_int_0_);
  }
  spv::Id value;
  if (is_float_constant) {
    value = builder_->createLoad(
        builder_->createAccessChain(spv::StorageClassUniform, variable, {const_int_0_, index}),
        spv::NoPrecision);
  } else {
    value = builder_->createLoad(
        builder_->createAccessChain(spv::StorageClassFunction, variable, {index}),
        spv::NoPrecision);
  }
  if (in_range) {
    value = builder_->createTriOp(spv::OpSelect, type_float4_,
                                  builder_->createCompositeConstruct(
                                      type_bool_vectors_[3], std::vector<spv::Id>(4, in_range)),
                                  value, const_float_vectors_0_[3]);
  }
  return value;
}

// Applies the swizzle and packs the chosen positions together: mask 0b1010 gives a float2 of what
// positions 1 and 3 of the operand read. One bit gives a scalar, no bits give NoResult, which
// ApplyOperandModifiers passes through.
spv::Id SpirvShaderTranslator::SelectOperandComponents(spv::Id value, const ParsedOperand& operand,
                                                       uint32_t mask) {
  mask &= 0b1111;
  if (!mask) {
    return spv::NoResult;
  }
  EnsureOpenBlock();
  // An untouched four-component operand needs no instruction, so the loaded value is returned
  // itself.
  if (mask == 0b1111 && operand.component_count == 4 && operand.IsStandardSwizzle()) {
    return value;
  }
  const int count = std::popcount(mask);
  if (count == 1) {
    return builder_->createCompositeExtract(
        value, type_float_, OperandComponent(operand, uint32_t(std::countr_zero(mask))));
  }
  auto shuffle = std::make_unique<spv::Instruction>(
      builder_->getUniqueId(), type_float_vectors_[count - 1], spv::OpVectorShuffle);
  // OpVectorShuffle takes two vectors; the same one is given twice and the literals 0 to 3 refer
  // to the first.
  shuffle->addIdOperand(value);
  shuffle->addIdOperand(value);
  for (uint32_t i = 0; i < 4; ++i) {
    if (mask & (1u << i)) {
      shuffle->addImmediateOperand(OperandComponent(operand, i));
    }
  }
  spv::Id result = shuffle->getResultId();
  builder_->getBuildPoint()->addInstruction(std::move(shuffle));
  return result;
}

// Takes scalars and vectors alike, using the type of the value. The absolute value is taken before
// the negation, so an operand with both modifiers gives -|x|.
spv::Id SpirvShaderTranslator::ApplyOperandModifiers(spv::Id value, const ParsedOperand& operand,
                                                     bool invert_negate, bool force_absolute) {
  if (value == spv::NoResult) {
    return value;
  }
  const spv::Id type = builder_->getTypeId(value);
  if (type == spv::NoType) {
    return value;
  }
  EnsureOpenBlock();
  if (force_absolute || operand.absolute_value) {
    value = builder_->createUnaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450FAbs, value);
  }
  // The flag flips the operand's own sign: an operand that is already negated and a caller that
  // asks for inversion cancel out, and no instruction is made.
  if (operand.negated != invert_negate) {
    value = builder_->createNoContractionUnaryOp(spv::OpFNegate, type, value);
  }
  return value;
}

// Extracts the operand's first two components as separate scalars with modifiers applied. An
// operand with a single component yields it twice.
std::array<spv::Id, 2> SpirvShaderTranslator::OperandScalarPair(spv::Id value,
                                                                const ParsedOperand& operand,
                                                                bool invert_negate,
                                                                bool force_absolute) {
  EnsureOpenBlock();
  std::array<spv::Id, 2> pair;
  pair[0] = ApplyOperandModifiers(
      builder_->createCompositeExtract(value, type_float_, OperandComponent(operand, 0)), operand,
      invert_negate, force_absolute);
  // Equal components share one id, which avoids emitting the extraction and the modifiers again.
  if (OperandComponent(operand, 1) == OperandComponent(operand, 0)) {
    pair[1] = pair[0];
  } else {
    pair[1] = ApplyOperandModifiers(
        builder_->createCompositeExtract(value, type_float_, OperandComponent(operand, 1)), operand,
        invert_negate, force_absolute);
  }
  return pair;
}

// Expects a value that already went through ApplyOperandModifiers without inversion: only then
// does an absolute, non-negated operand guarantee that it is not negative and can be returned as
// it is.
spv::Id SpirvShaderTranslator::AbsoluteOperand(spv::Id value, const ParsedOperand& operand) {
  if (operand.absolute_value && !operand.negated) {
    return value;
  }
  EnsureOpenBlock();
  return builder_->createUnaryBuiltinCall(builder_->getTypeId(value), ext_inst_glsl_std_450_,
                                          GLSLstd450FAbs, value);
}

// Repeats a scalar to the width of the type, or returns it unchanged for a scalar type.
spv::Id SpirvShaderTranslator::SplatScalar(spv::Id scalar, spv::Id type) {
  if (!builder_->isVectorType(type)) {
    return scalar;
  }
  const int count = builder_->getNumTypeComponents(type);
  // Constants become a composite constant, which belongs to the module and not to a block, so this
  // path works without an open block and its result can be used inside other constants.
  if (builder_->isConstant(scalar) || builder_->isSpecConstant(scalar)) {
    return builder_->makeCompositeConstant(type, std::vector<spv::Id>(count, scalar),
                                           builder_->isSpecConstant(scalar));
  }
  EnsureOpenBlock();
  return builder_->createCompositeConstruct(type, std::vector<spv::Id>(count, scalar));
}

// Returns two masks, the components written with a literal 0 or 1 and, as a subset of it, those
// written with 1. A full write of x, 0, 1, 1 gives 0b1110 and 0b1100. Components outside the used
// write mask are in neither.
std::pair<uint32_t, uint32_t> SpirvShaderTranslator::ResultConstantComponents(
    const ParsedResult& result) {
  const uint32_t used = result.GetUsedWriteMask();
  uint32_t constants = 0, ones = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(used & (1u << i))) {
      continue;
    }
    if (result.components[i] == ComponentSelect::kZero) {
      constants |= 1u << i;
    } else if (result.components[i] == ComponentSelect::kOne) {
      constants |= 1u << i;
      ones |= 1u << i;
    }
  }
  return {constants, ones};
}

// Stores one scalar into one component of an absolutely addressed register, leaving the other
// three alone. An index past the register count is dropped, as in StoreResult.
void SpirvShaderTranslator::StoreRegisterComponent(uint32_t register_index, uint32_t component,
                                                   spv::Id value) {
  if (!var_main_registers_ || register_index >= register_count()) {
    return;
  }
  EnsureOpenBlock();
  builder_->createStore(value,
                        builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                                    {builder_->makeIntConstant(int(register_index)),
                                                     builder_->makeIntConstant(int(component))}));
}

// Works in three steps: find the variable behind the target, compose a full-width value from the
// computed components, the constants and, for a partial mask, the old content, then store it. A
// target that has no variable in this translation drops the result. The value may be NoResult if
// all that is written is constant.
void SpirvShaderTranslator::StoreResult(const ParsedResult& result, spv::Id value,
                                        bool is_memexport_address_setup) {
  const uint32_t used_write_mask = result.GetUsedWriteMask();
  if (!used_write_mask) {
    return;
  }
  EnsureOpenBlock();

  // The target, and for a relative register a condition that its index is in range.
  spv::Id target = spv::NoResult;
  spv::StorageClass storage_class = spv::StorageClassFunction;
  spv::Id in_range = spv::NoResult;
  switch (result.target) {
    case ResultTarget::kRegister: {
      if (!var_main_registers_ ||
          (result.indexing == IndexingMode::kAbsolute && result.index >= register_count())) {
        return;
      }
      spv::Id index = OperandStorageIndex(result.indexing, result.index, false);
      if (result.indexing != IndexingMode::kAbsolute && register_count() < kRegisterIndexWrap) {
        // A signed comparison is enough, since the wrap left no negative index. Index 0 stands in
        // when the test fails, which keeps the access chain valid; the store itself is then
        // skipped at the end.
        in_range = builder_->createBinOp(spv::OpSLessThan, type_bool_, index,
                                         builder_->makeIntConstant(int(register_count())));
        index = builder_->createTriOp(spv::OpSelect, type_int_, in_range, index, const_int_0_);
      }
      target = builder_->createAccessChain(spv::StorageClassFunction, var_main_registers_, {index});
      break;
    }
    case ResultTarget::kInterpolator:
      if (result.index < input_output_interpolators_.size() && is_vertex_shader()) {
        target = input_output_interpolators_[result.index];
      }
      storage_class = spv::StorageClassOutput;
      break;
    case ResultTarget::kPosition:
      if (output_per_vertex_ && is_vertex_shader()) {
        // Member 0 of the per-vertex output block holds the position.
        target = builder_->createAccessChain(spv::StorageClassOutput, output_per_vertex_,
                                             {const_int_0_});
      }
      storage_class = spv::StorageClassOutput;
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      target = var_main_point_size_edge_flag_kill_vertex_;
      break;
    case ResultTarget::kExportAddress:
      // An address is kept only when the caller marks the instruction as the setup of an export
      // and the shader writes some eM; other writes to this target are dropped.
      if (is_memexport_address_setup && current_shader().memexport_eM_written()) {
        target = var_main_memexport_address_;
      }
      break;
    case ResultTarget::kExportData:
      if (result.index < var_main_memexport_data_.size() &&
          var_main_memexport_data_[result.index]) {
        target = var_main_memexport_data_[result.index];
        // Notes at run time that this register was written, as control flow may skip it.
        // ExportToMemory passes this mask on, and elements whose bit is clear are not stored.
        builder_->createStore(
            builder_->createBinOp(
                spv::OpBitwiseOr, type_uint_,
                builder_->createLoad(var_main_memexport_data_written_, spv::NoPrecision),
                builder_->makeUintConstant(1u << result.index)),
            var_main_memexport_data_written_);
      }
      break;
    case ResultTarget::kColor:
      if (result.index < output_fragment_data_.size()) {
        if (edram_fragment_shader_interlock_) {
          // The interlock path keeps the colour for its own write and notes that it was written.
          target = var_main_fragment_data_[result.index];
          if (target) {
            builder_->createStore(
                builder_->createBinOp(
                    spv::OpBitwiseOr, type_uint_,
                    builder_->createLoad(var_main_fsi_color_written_, spv::NoPrecision),
                    builder_->makeUintConstant(1u << result.index)),
                var_main_fsi_color_written_);
          }
        } else {
          target = output_fragment_data_[result.index];
        }
      }
      storage_class = spv::StorageClassOutput;
      break;
    case ResultTarget::kDepth:
      // With the interlock, depth goes to a local variable in the same way as the colour above;
      // otherwise it goes to the fragment output.
      target = edram_fragment_shader_interlock_ ? var_main_fragment_depth_ : output_fragment_depth_;
      storage_class = spv::StorageClassOutput;
      break;
    case ResultTarget::kNone:
      return;
  }
  if (!target) {
    return;
  }
  (void)storage_class;

  // Targets differ in width, and everything composed below has the target's type, not that of the
  // value.
  const uint32_t width = TargetWidth(result.target);
  const spv::Id target_type = type_float_vectors_[width - 1];
  auto [constants, ones] = ResultConstantComponents(result);
  // With no value every used component is treated as constant: those selected as 1 stay 1 and the
  // others become 0.
  if (value == spv::NoResult) {
    constants = used_write_mask;
    ones &= constants;
  }
  const uint32_t non_constants = used_write_mask & ~constants;

  uint32_t value_width = 0;
  if (value != spv::NoResult && non_constants) {
    value_width = uint32_t(builder_->getNumComponents(value));
    // Depth is clamped to 0 to 1 even if the instruction does not ask for saturation. NClamp
    // returns the lower bound for NaN, so a NaN becomes 0, which FClamp would not guarantee.
    if (result.saturate || result.target == ResultTarget::kDepth) {
      const spv::Id value_type = builder_->getTypeId(value);
      value = builder_->createTernaryBuiltinCall(
          value_type, ext_inst_glsl_std_450_, GLSLstd450NClamp, value,
          const_float_vectors_0_[value_width - 1], const_float_vectors_1_[value_width - 1]);
    }
  }
  // Where each non-constant written component lies in the value.
  const uint32_t used_result_components = result.GetUsedResultComponents();
  // The value holds only the used result components, packed in order. If x and z are used, z has
  // one used component below it and so lies at position 1. Limiting to the last position lets a
  // scalar serve every component. The loop body runs only with a value present, so value_width is
  // at least 1 there.
  uint32_t positions[4] = {};
  for (uint32_t k = 0; k < 4; ++k) {
    if (non_constants & (1u << k)) {
      const uint32_t select = uint32_t(result.components[k]);
      positions[k] = std::min(
          uint32_t(std::popcount(used_result_components & ((1u << select) - 1))), value_width - 1);
    }
  }
  auto make_shuffle = [this](spv::Id type, spv::Id a, spv::Id b,
                             const std::vector<uint32_t>& components) {
    auto shuffle =
        std::make_unique<spv::Instruction>(builder_->getUniqueId(), type, spv::OpVectorShuffle);
    shuffle->addIdOperand(a);
    shuffle->addIdOperand(b);
    for (uint32_t component : components) {
      shuffle->addImmediateOperand(component);
    }
    spv::Id id = shuffle->getResultId();
    builder_->getBuildPoint()->addInstruction(std::move(shuffle));
    return id;
  };
  auto constant_of = [this, ones = ones](uint32_t k) {
    return (ones & (1u << k)) ? const_float_vectors_1_[0] : const_float_vectors_0_[0];
  };

  const uint32_t full_mask = (1u << width) - 1;
  spv::Id composed;
  // A full write replaces the target without loading it. Only a partial one has to read the old
  // content first.
  if (used_write_mask == full_mask) {
    if (constants && non_constants) {
      // Shuffle operands must be vectors, so a scalar value goes through a composite construction
      // instead.
      if (value_width >= 2) {
        std::vector<uint32_t> components;
        for (uint32_t k = 0; k < width; ++k) {
          // The second vector is the constant pair (0, 1), whose elements are numbered after those
          // of the value. With a float3 value, a constant 0 is literal 3 and a constant 1 is
          // literal 4.
          components.push_back((constants & (1u << k)) ? value_width + ((ones >> k) & 1)
                                                       : positions[k]);
        }
        composed = make_shuffle(target_type, value, const_float2_0_1_, components);
      } else {
        std::vector<spv::Id> parts;
        for (uint32_t k = 0; k < width; ++k) {
          parts.push_back((constants & (1u << k)) ? constant_of(k) : value);
        }
        composed = builder_->createCompositeConstruct(target_type, parts);
      }
    } else if (constants) {
      // Nothing computed is involved, so the result is a module constant; a single component
      // cannot be a composite and is used directly.
      if (width == 1) {
        composed = constant_of(0);
      } else {
        std::vector<spv::Id> parts;
        for (uint32_t k = 0; k < width; ++k) {
          parts.push_back(constant_of(k));
        }
        composed = builder_->makeCompositeConstant(target_type, parts);
      }
    } else if (width == 1) {
      composed = value_width > 1
                     ? builder_->createCompositeExtract(value, type_float_, positions[0])
                     : value;
    } else if (value_width == 1) {
      composed = SplatScalar(value, target_type);
    } else {
      // The value is stored as it is only when both the width and the order match the target;
      // anything else needs a shuffle.
      bool identity = value_width == width;
      std::vector<uint32_t> components;
      for (uint32_t k = 0; k < width; ++k) {
        identity = identity && positions[k] == k;
        components.push_back(positions[k]);
      }
      composed = identity ? value : make_shuffle(target_type, value, value, components);
    }
  } else {
    // A partial write: the components outside the mask keep their content.
    composed = builder_->createLoad(target, spv::NoPrecision);
    if (constants) {
      std::vector<uint32_t> components;
      for (uint32_t k = 0; k < width; ++k) {
        components.push_back((constants & (1u << k)) ? width + ((ones >> k) & 1) : k);
      }
      composed = make_shuffle(target_type, composed, const_float2_0_1_, components);
    }
    if (non_constants) {
      if (value_width >= 2) {
        std::vector<uint32_t> components;
        for (uint32_t k = 0; k < width; ++k) {
          // Literals below the target's width keep the old component, those from it on pick from
          // the value: for a float4 target, value position 1 is literal 5.
          components.push_back((non_constants & (1u << k)) ? width + positions[k] : k);
        }
        composed = make_shuffle(target_type, composed, value, components);
      } else {
        for (uint32_t k = 0; k < width; ++k) {
          if (non_constants & (1u << k)) {
            composed = builder_->createCompositeInsert(value, composed, target_type, k);
          }
        }
      }
    }
  }

  // The point size within its bounds, compared as signed bit patterns: a negative pattern takes
  // the minimum and a NaN of positive pattern the maximum.
  if (result.target == ResultTarget::kPointSizeEdgeFlagKillVertex && (used_write_mask & 1)) {
    // The bounds are loaded from the system constants as floats and reinterpreted, so that they
    // compare in the same form as the size.
    auto bound = [this](uint32_t member) {
      return builder_->createUnaryOp(spv::OpBitcast, type_int_, LoadSystemConstant(member));
    };
    spv::Id bits = builder_->createUnaryOp(
        spv::OpBitcast, type_int_, builder_->createCompositeExtract(composed, type_float_, 0));
    // Positive floats order the same way as their bit patterns, so integer comparison is valid
    // between them. The minimum is applied first, which means that the maximum wins if the two
    // bounds conflict.
    bits =
        builder_->createBinaryBuiltinCall(type_int_, ext_inst_glsl_std_450_, GLSLstd450SMax,
                                          bound(QovSystemConstants::kPointVertexDiameterMin), bits);
    bits =
        builder_->createBinaryBuiltinCall(type_int_, ext_inst_glsl_std_450_, GLSLstd450SMin,
                                          bound(QovSystemConstants::kPointVertexDiameterMax), bits);
    composed = builder_->createCompositeInsert(
        builder_->createUnaryOp(spv::OpBitcast, type_float_, bits), composed, target_type, 0);
  }

  // Only a relatively addressed register gets here with a condition. If the index is out of range,
  // the value may have been composed from register 0, but it is never stored.
  if (in_range) {
    SpirvBuilder::IfBuilder store_if(in_range, spv::SelectionControlMaskNone, *builder_);
    builder_->createStore(composed, target);
    store_if.makeEndIf();
  } else {
    builder_->createStore(composed, target);
  }
}

// Splits a word address into the storage buffer that holds it and the offset inside that buffer. A
// binding of NoResult means that a single buffer holds everything, and callers then use a shorter
// access chain.
SpirvShaderTranslator::SharedMemoryElement SpirvShaderTranslator::SelectSharedMemoryElement(
    spv::Id word_address) {
  // The mask keeps 27 bits, 2^27 words of 4 bytes each. It clears the sign bit as well, so the
  // address is non-negative before the shift and the split.
  word_address = builder_->createBinOp(spv::OpBitwiseAnd, type_int_, word_address,
                                       builder_->makeIntConstant(kSharedMemoryWordMask));
  const uint32_t count_log2 =
      GetSharedMemoryStorageBufferCountLog2(features_.max_storage_buffer_range);
  if (!count_log2) {
    return {spv::NoResult, word_address};
  }
  // With four buffers (log2 of 2) the offset has 25 bits, so word 0x2000001 is word 1 of buffer 1.
  // The binding is below the buffer count by construction.
  const uint32_t offset_bits = 27 - count_log2;
  return {builder_->createBinOp(spv::OpShiftRightLogical, type_uint_,
                                builder_->createUnaryOp(spv::OpBitcast, type_uint_, word_address),
                                builder_->makeUintConstant(offset_bits)),
          builder_->createBinOp(spv::OpBitwiseAnd, type_int_, word_address,
                                builder_->makeIntConstant(int((1u << offset_bits) - 1)))};
}

// Returns the raw word in guest byte order; swapping is left to EndianSwap32 or EndianSwap128.
spv::Id SpirvShaderTranslator::LoadSharedMemoryWord(spv::Id word_address) {
  EnsureOpenBlock();
  // The StorageBuffer class is core only from SPIR-V 1.3; earlier modules declare such buffers in
  // the Uniform class, and the access chain must use the class of the variable.
  const spv::StorageClass storage_class =
      features_.spirv_version < 0x10300 ? spv::StorageClassUniform : spv::StorageClassStorageBuffer;
  const SharedMemoryElement element = SelectSharedMemoryElement(word_address);
  if (!element.binding) {
    return builder_->createLoad(builder_->createAccessChain(storage_class, buffers_shared_memory_,
                                                            {const_int_0_, element.offset}),
                                spv::NoPrecision);
  }
  const uint32_t count_log2 =
      GetSharedMemoryStorageBufferCountLog2(features_.max_storage_buffer_range);
  const spv::Id binding = element.binding, offset = element.offset;
  std::vector<spv::Id> phi_operands;
  // One case per buffer lets each access index the buffer array with a constant, so no dynamic
  // indexing of storage buffers is required of the device.
  SpirvBuilder::SwitchBuilder binding_switch(binding, spv::SelectionControlDontFlattenMask,
                                             *builder_);
  // The phi needs a value for the default path as well, even though the binding always matches a
  // case.
  phi_operands.push_back(const_uint_0_);
  phi_operands.push_back(binding_switch.getDefaultPhiParent());
  for (uint32_t i = 0; i < (1u << count_log2); ++i) {
    binding_switch.makeBeginCase(i);
    phi_operands.push_back(builder_->createLoad(
        builder_->createAccessChain(storage_class, buffers_shared_memory_,
                                    {builder_->makeIntConstant(int(i)), const_int_0_, offset}),
        spv::NoPrecision));
    // The predecessor is read after the load, so it is the block the case really ends in.
    phi_operands.push_back(builder_->getBuildPoint()->getId());
  }
  binding_switch.makeEndSwitch();
  return builder_->createOp(spv::OpPhi, type_uint_, phi_operands);
}

// Without a mask the whole word is overwritten by a plain store. With one, only the masked bits
// change, and the value must already be shifted to their position. It also opens a switch if there
// are several buffers, so the build point may be a different block afterwards.
void SpirvShaderTranslator::StoreSharedMemoryWord(spv::Id value, spv::Id word_address,
                                                  spv::Id mask) {
  EnsureOpenBlock();
  const spv::StorageClass storage_class =
      features_.spirv_version < 0x10300 ? spv::StorageClassUniform : spv::StorageClassStorageBuffer;
  spv::Id keep_mask = spv::NoResult;
  if (mask != spv::NoResult) {
    // Clearing the bits outside the mask keeps the OR below from setting bits that belong to other
    // elements.
    value = builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, value, mask);
    keep_mask = builder_->createUnaryOp(spv::OpNot, type_uint_, mask);
  }
  auto store = [&](spv::Id pointer) {
    if (mask == spv::NoResult) {
      builder_->createStore(value, pointer);
      return;
    }
    const spv::Id scope = builder_->makeUintConstant(spv::ScopeDevice);
    const spv::Id semantics = builder_->makeUintConstant(spv::MemorySemanticsMaskNone);
    // The AND clears the masked bits and the OR then fills them, so the order matters. Each is
    // atomic and touches only its own bits, so writers of other parts of the word do not lose
    // their data as they would with a plain load and store. No memory ordering is requested.
    builder_->createOp(spv::OpAtomicAnd, type_uint_, {pointer, scope, semantics, keep_mask});
    builder_->createOp(spv::OpAtomicOr, type_uint_, {pointer, scope, semantics, value});
  };
  const SharedMemoryElement element = SelectSharedMemoryElement(word_address);
  if (!element.binding) {
    store(builder_->createAccessChain(storage_class, buffers_shared_memory_,
                                      {const_int_0_, element.offset}));
    return;
  }
  const uint32_t count_log2 =
      GetSharedMemoryStorageBufferCountLog2(features_.max_storage_buffer_range);
  const spv::Id binding = element.binding, offset = element.offset;
  SpirvBuilder::SwitchBuilder binding_switch(binding, spv::SelectionControlDontFlattenMask,
                                             *builder_);
  for (uint32_t i = 0; i < (1u << count_log2); ++i) {
    binding_switch.makeBeginCase(i);
    store(builder_->createAccessChain(storage_class, buffers_shared_memory_,
                                      {builder_->makeIntConstant(int(i)), const_int_0_, offset}));
  }
  binding_switch.makeEndSwitch();
}

// Two conditional steps cover three codes: 1 swaps the bytes within each half, 3 swaps the halves,
// and 2 does both, which reverses the word. 0x11223344 becomes 0x22114433, 0x33441122 and
// 0x44332211 respectively. Any other code leaves the value as it is. Vectors are swapped word by
// word.
spv::Id SpirvShaderTranslator::EndianSwap32(spv::Id value, spv::Id endian) {
  EnsureOpenBlock();
  const spv::Id type = builder_->getTypeId(value);
  auto constant = [&](uint32_t v) { return SplatScalar(builder_->makeUintConstant(v), type); };
  auto is = [&](uint32_t code) {
    return builder_->createBinOp(spv::OpIEqual, type_bool_, endian,
                                 builder_->makeUintConstant(code));
  };
  {
    spv::Id condition = builder_->createBinOp(spv::OpLogicalOr, type_bool_, is(1), is(2));
    SpirvBuilder::IfBuilder swap_if(condition, spv::SelectionControlMaskNone, *builder_);
    // The mask is applied before the left shift here and after the right shift below, so that no
    // bits cross from one byte pair into the next.
    spv::Id low = builder_->createBinOp(
        spv::OpShiftLeftLogical, type,
        builder_->createBinOp(spv::OpBitwiseAnd, type, value, constant(0x00FF00FF)), constant(8));
    spv::Id high = builder_->createBinOp(
        spv::OpBitwiseAnd, type,
        builder_->createBinOp(spv::OpShiftRightLogical, type, value, constant(8)),
        constant(0x00FF00FF));
    spv::Id swapped = builder_->createBinOp(spv::OpBitwiseOr, type, low, high);
    swap_if.makeEndIf();
    // The phi joins the swapped and the untouched value, and the second step works on that result,
    // which is how code 2 gets both swaps.
    value = swap_if.createMergePhi(swapped, value);
  }
  {
    spv::Id condition = builder_->createBinOp(spv::OpLogicalOr, type_bool_, is(2), is(3));
    SpirvBuilder::IfBuilder swap_if(condition, spv::SelectionControlMaskNone, *builder_);
    // The upper half moves down by the shift and the lower half is inserted above it: 0x11223344
    // gives 0x1122, then 0x33441122.
    spv::Id swapped = builder_->createQuadOp(
        spv::OpBitFieldInsert, type,
        builder_->createBinOp(spv::OpShiftRightLogical, type, value, constant(16)), value,
        builder_->makeUintConstant(16), builder_->makeUintConstant(16));
    swap_if.makeEndIf();
    value = swap_if.createMergePhi(swapped, value);
  }
  return value;
}

// Adds the orders that span words: code 4 reverses the bytes of each 64-bit half, code 5 those of
// all 128 bits. Both first reorder the words and then reverse the bytes in each; lower codes go
// straight to EndianSwap32.
spv::Id SpirvShaderTranslator::EndianSwap128(spv::Id value, spv::Id endian) {
  EnsureOpenBlock();
  auto is = [&](uint32_t code) {
    return builder_->createBinOp(spv::OpIEqual, type_bool_, endian,
                                 builder_->makeUintConstant(code));
  };
  auto select = [&](spv::Id condition, const std::vector<uint32_t>& order) {
    spv::Id swizzled = builder_->createRvalueSwizzle(spv::NoPrecision, type_uint4_, value, order);
    value = builder_->createTriOp(spv::OpSelect, type_uint4_,
                                  builder_->createCompositeConstruct(
                                      type_bool_vectors_[3], std::vector<spv::Id>(4, condition)),
                                  swizzled, value);
  };
  spv::Id is_4 = is(4), is_5 = is(5);
  // Each call replaces the value captured by reference. The two conditions exclude each other, so
  // at most one reordering takes effect.
  select(is_4, {1, 0, 3, 2});
  select(is_5, {3, 2, 1, 0});
  // After the words are reordered, codes 4 and 5 still need every word reversed, which is code 2
  // of the 32-bit swap. Without this replacement EndianSwap32 would ignore them.
  spv::Id word_endian = builder_->createTriOp(
      spv::OpSelect, type_uint_, builder_->createBinOp(spv::OpLogicalOr, type_bool_, is_4, is_5),
      builder_->makeUintConstant(2), endian);
  return EndianSwap32(value, word_endian);
}

}  // namespace qov::graphics
