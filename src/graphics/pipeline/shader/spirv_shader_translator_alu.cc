// ALU instructions of translated shaders: a vector and a scalar operation per instruction, both
// computed before either result is stored (one may read a register that the other writes). The
// guest's multiply gives +0.0 whenever a factor is zero, even against an infinity or a NaN, except
// where both factors are the same value; every addition, multiplication, division and negation is
// kept from being fused.
#include <glslang/SPIRV/GLSL.std.450.h>

#include <bit>
#include <cfloat>
#include <limits>

#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

using ucode::ScalarOpcode;
using ucode::VectorOpcode;

namespace {

// Positions past the operand's stored component count repeat its last one: with components {2} and
// a count of 1, positions 0 to 3 each give 2. A count of 0 is treated as 1 so that count - 1
// cannot wrap around.
uint32_t SwizzleAt(const ParsedOperand& operand, uint32_t i) {
  const uint32_t count = std::max(operand.component_count, 1u);
  return uint32_t(operand.components[std::min(i, count - 1)]);
}

}  // namespace

// Bit i is set when both operands give the same value at swizzle position i. Multiplies use this
// to leave out the zero rule, and max and min use it to leave out the comparison. A difference in
// source, register, indexing or modifiers clears the whole mask; otherwise positions are compared
// one by one, so a register read as xyzw and as xyxw gives 0b1011.
uint32_t SpirvShaderTranslator::IdenticalComponentMask(const ParsedOperand& p,
                                                       const ParsedOperand& q) {
  if (p.source != q.source || p.index != q.index || p.indexing != q.indexing ||
      p.negated != q.negated || p.absolute_value != q.absolute_value) {
    return 0;
  }
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (SwizzleAt(p, i) == SwizzleAt(q, i)) {
      mask |= 1u << i;
    }
  }
  return mask;
}

// The mask names swizzle positions, and the chosen ones come back packed in ascending order. Mask
// 0b1001 gives a two-component value with position 3 at index 1, and a mask with one bit gives a
// plain scalar, so callers must index by packed place and not by the original position.
spv::Id SpirvShaderTranslator::OperandComponentsWithModifiers(spv::Id storage,
                                                              const ParsedOperand& operand,
                                                              uint32_t mask) {
  return ApplyOperandModifiers(SelectOperandComponents(storage, operand, mask), operand);
}

// Replaces the product with +0.0 in the components where a factor is zero. The factors must come
// in as absolute values: the smaller of the two is then 0.0 exactly when one of them is zero. With
// signs kept, factors -3 and 0 would give a minimum of -3 and the zero would be missed.
spv::Id SpirvShaderTranslator::ZeroIfEitherFactorIsZero(spv::Id product, spv::Id absolute_a,
                                                        spv::Id absolute_b) {
  const spv::Id type = builder_->getTypeId(product);
  const int width = builder_->getNumTypeComponents(type);
  // NMin returns the number when the other input is a NaN, so factors 0 and NaN give 0 and the
  // rule still applies. FMin leaves the choice open in that case and cannot be used instead.
  spv::Id minimum = builder_->createBinaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450NMin,
                                                      absolute_a, absolute_b);
  spv::Id is_zero = builder_->createBinOp(spv::OpFOrdEqual, type_bool_vectors_[width - 1], minimum,
                                          const_float_vectors_0_[width - 1]);
  // Selecting the constant also turns a negative zero product, such as -2 * 0, into +0.0.
  return builder_->createTriOp(spv::OpSelect, type, is_zero, const_float_vectors_0_[width - 1],
                               product);
}

// Emits a conditional kill that does not end the function. Control joins again after the branch,
// so the instructions that follow are still emitted and the caller must still supply a result
// value if one is used.
void SpirvShaderTranslator::EmitPixelKill(spv::Id condition, uint8_t pending_export_mask) {
  EnsureOpenBlock();
  SpirvBuilder::IfBuilder kill_if(condition, spv::SelectionControlMaskNone, *builder_);
  // Data exported before the kill still reaches memory.
  ExportToMemory(pending_export_mask);
  // An id of zero means that the shader has no kill flag variable. Where there is one, it is set
  // even if the invocation is also demoted below.
  if (var_main_kill_pixel_) {
    builder_->createStore(builder_->makeBoolConstant(true), var_main_kill_pixel_);
  }
  // Demotion is not a block terminator, so the branch can still be closed normally afterwards. The
  // invocation continues as a helper, which keeps derivatives in the neighbouring pixels defined.
  if (features_.demote_to_helper_invocation && IsSpirvFragmentShader() &&
      current_shader().kills_pixels()) {
    builder_->createNoResultOp(spv::OpDemoteToHelperInvocationEXT);
  }
  kill_if.makeEndIf();
}

// Sets a0 to the floor of the value, limited to -256 through 255. Callers that want rounding to
// the nearest integer add 0.5 first: 2.7 is stored as 2 when passed as it is, but as 3 when passed
// as 3.2.
void SpirvShaderTranslator::StoreAddressRegister(spv::Id value) {
  spv::Id floored =
      builder_->createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor, value);
  // The clamp has to come before the conversion, because OpConvertFToS is undefined for values
  // that do not fit the integer type. NClamp also turns a NaN into the lower bound, -256.
  spv::Id clamped = builder_->createTernaryBuiltinCall(
      type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, floored,
      builder_->makeFloatConstant(-256.0f), builder_->makeFloatConstant(255.0f));
  builder_->createStore(builder_->createUnaryOp(spv::OpConvertFToS, type_int_, clamped),
                        var_main_address_register_);
}

// Emits both halves as value ids first and stores registers last. The previous scalar is updated
// between the two phases, and the predicate block is closed at the very end, so moving a store
// upwards can change what the other half reads.
void SpirvShaderTranslator::ProcessAlu(const ParsedAluInstruction& instr,
                                       uint8_t export_eM_before) {
  if (IsNop(instr)) {
    return;
  }
  // One predicate condition covers both halves. It is set up before anything is emitted so that
  // operand loads, side effects and result stores all fall under it.
  UpdateInstructionPredicate(instr.is_predicated, instr.predicate_condition);
  EnsureOpenBlock();
  bool vector_predicate_written = false, scalar_predicate_written = false;
  // The vector half's maxa stores the address register as it is emitted; scalar operands indexed
  // by a0 are loaded before it, since an instruction's operands never see its own results.
  std::array<spv::Id, 2> scalar_storage{};
  bool scalar_storage_loaded = false;
  if (instr.vector_opcode == VectorOpcode::kMaxA) {
    // One a0-relative scalar operand is enough to have both loaded early. The array handed to the
    // scalar half is then complete, as that half takes either all of its storage from it or none.
    for (uint32_t i = 0; i < instr.scalar_operand_count && i < 2; ++i) {
      scalar_storage_loaded |= instr.scalar_operands[i].indexing == IndexingMode::kRelativeA0;
    }
    for (uint32_t i = 0; scalar_storage_loaded && i < instr.scalar_operand_count && i < 2; ++i) {
      scalar_storage[i] = LoadOperandStorage(instr.scalar_operands[i]);
    }
  }
  // The same export mask goes to both halves because either of them may be a kill, which has to
  // write out the data exported so far.
  spv::Id vector_value = EmitVectorAluOperation(instr, export_eM_before, &vector_predicate_written);
  spv::Id scalar_value = EmitScalarAluOperation(instr, export_eM_before, &scalar_predicate_written,
                                                scalar_storage_loaded ? &scalar_storage : nullptr);
  EnsureOpenBlock();
  // A scalar result becomes the new previous scalar even if no register receives it. When the
  // scalar half returns no value, as for kRetainPrev, the previous scalar stays untouched and is
  // loaded just to fill the destination's write mask.
  if (scalar_value != spv::NoResult) {
    builder_->createStore(scalar_value, var_main_previous_scalar_);
  } else if (instr.scalar_result.GetUsedWriteMask()) {
    scalar_value = builder_->createLoad(var_main_previous_scalar_, spv::NoPrecision);
  }
  StoreResult(instr.vector_and_constant_result, vector_value,
              GetMemExportStreamConstant(instr) != 0xFFFFFFFF);
  StoreResult(instr.scalar_result, scalar_value);
  // The conditional block was opened on the old predicate value. It is closed only after both
  // results are stored, since those stores still belong to the instruction guarded by the old
  // value.
  if (vector_predicate_written || scalar_predicate_written) {
    cf_exec_predicate_written_ = true;
    CloseInstructionPredicate();
  }
}

// Returns the value for the used result components, packed in ascending order, or a single scalar
// for operations whose components are all equal, such as dot products. NoResult means that there
// is nothing to store. Address, predicate and kill effects are emitted here, before the caller
// stores the result.
spv::Id SpirvShaderTranslator::EmitVectorAluOperation(const ParsedAluInstruction& instr,
                                                      uint8_t pending_export_mask,
                                                      bool* predicate_written) {
  *predicate_written = false;
  const VectorOpcode opcode = instr.vector_opcode;
  const uint32_t used = instr.vector_and_constant_result.GetUsedResultComponents();
  const uint32_t state_change = ucode::GetVectorOpcodeStateChange(opcode);
  // An operation is dropped when its result is unused and it changes no other state. Past this
  // point an empty used mask means that only the side effect is wanted, which is what the cases
  // testing needed rely on.
  if (!used && !state_change) {
    return spv::NoResult;
  }
  if (uint32_t(opcode) > uint32_t(VectorOpcode::kMaxA)) {
    EmitTranslationError("Unknown ALU vector operation");
    return spv::NoResult;
  }
  const bool needed = used != 0;
  EnsureOpenBlock();
  spv::Id storage[3] = {};
  // The cube operation takes the whole direction from operand 0, so a second operand is not
  // loaded.
  const uint32_t operand_count = opcode == VectorOpcode::kCube ? 1 : instr.vector_operand_count;
  for (uint32_t i = 0; i < operand_count && i < 3; ++i) {
    storage[i] = LoadOperandStorage(instr.vector_operands[i]);
  }
  const ParsedOperand* operands = instr.vector_operands;
  // With nothing used the width is 0, and the types fall back to scalars so that width - 1 is not
  // used as a negative index. The lambdas below that index with width - 1 may be called only when
  // something is used.
  const int width = std::popcount(used);
  const spv::Id type = width ? type_float_vectors_[width - 1] : type_float_;
  const spv::Id bool_type = width ? type_bool_vectors_[width - 1] : type_bool_;
  // A mask of 0 stands for the used components. Cases that read fixed positions, such as the dot
  // products, pass their own mask.
  auto operand = [&](uint32_t i, uint32_t mask = 0) {
    return OperandComponentsWithModifiers(storage[i], operands[i], mask ? mask : used);
  };
  auto one_zero = [&](spv::Id condition) {
    return builder_->createTriOp(spv::OpSelect, type, condition, const_float_vectors_1_[width - 1],
                                 const_float_vectors_0_[width - 1]);
  };
  auto multiply = [&](spv::Id a, spv::Id b, spv::Id t) {
    return builder_->createNoContractionBinOp(spv::OpFMul, t, a, b);
  };
  // The product of operands 0 and 1 over the used components with the zero rule where they
  // differ.
  auto ruled_product = [&]() {
    spv::Id a = operand(0), b = operand(1);
    spv::Id product = multiply(a, b, type);
    // Equal factors need no rule: a zero squared is +0.0 for either sign of zero, and the square
    // of an infinity or a NaN must pass through unchanged.
    const uint32_t identical = IdenticalComponentMask(operands[0], operands[1]);
    const uint32_t ruled = used & ~identical;
    if (!ruled) {
      return product;
    }
    if (ruled == used) {
      return ZeroIfEitherFactorIsZero(product, AbsoluteOperand(a, operands[0]),
                                      AbsoluteOperand(b, operands[1]));
    }
    // Positions of the ruled components within the value.
    std::vector<uint32_t> positions;
    for (uint32_t i = 0; i < 4; ++i) {
      if (ruled & (1u << i)) {
        // The place of a component in the packed value is the number of used components below it.
        // With used 0b1011, component 3 has two used ones below it and sits at index 2.
        positions.push_back(uint32_t(std::popcount(used & ((1u << i) - 1))));
      }
    }
    const uint32_t ruled_width = uint32_t(positions.size());
    const spv::Id ruled_type = type_float_vectors_[ruled_width - 1];
    auto take = [&](spv::Id v) {
      if (ruled_width == 1) {
        return builder_->createCompositeExtract(v, type_float_, positions[0]);
      }
      return builder_->createRvalueSwizzle(spv::NoPrecision, ruled_type, v, positions);
    };
    spv::Id part = ZeroIfEitherFactorIsZero(take(product), AbsoluteOperand(take(a), operands[0]),
                                            AbsoluteOperand(take(b), operands[1]));
    // A single ruled component is a scalar, which cannot be an operand of the vector shuffle
    // below, so it is inserted instead.
    if (ruled_width == 1) {
      return builder_->createCompositeInsert(part, product, type, positions[0]);
    }
    auto shuffle =
        std::make_unique<spv::Instruction>(builder_->getUniqueId(), type, spv::OpVectorShuffle);
    // Shuffle indices below width pick from the product and those from width up pick from the
    // ruled part. With used 0b1111 and ruled 0b1010, the positions are 1 and 3 and the indices
    // become 0, 4, 2, 5.
    shuffle->addIdOperand(product);
    shuffle->addIdOperand(part);
    uint32_t next = 0;
    for (uint32_t k = 0; k < uint32_t(width); ++k) {
      if (next < ruled_width && positions[next] == k) {
        shuffle->addImmediateOperand(uint32_t(width) + next++);
      } else {
        shuffle->addImmediateOperand(k);
      }
    }
    spv::Id id = shuffle->getResultId();
    builder_->getBuildPoint()->addInstruction(std::move(shuffle));
    return id;
  };
  // The table follows the order of the push opcodes: equal, not equal, greater, greater or equal.
  // The vector kill opcodes are ordered differently and have a table of their own.
  auto comparison_op = [](uint32_t family_index) {
    static const spv::Op kOps[] = {spv::OpFOrdEqual, spv::OpFUnordNotEqual, spv::OpFOrdGreaterThan,
                                   spv::OpFOrdGreaterThanEqual};
    return kOps[family_index];
  };

  switch (opcode) {
    case VectorOpcode::kAdd:
      return builder_->createNoContractionBinOp(spv::OpFAdd, type, operand(0), operand(1));
    case VectorOpcode::kMul:
      return ruled_product();
    case VectorOpcode::kMad: {
      spv::Id product = ruled_product();
      return builder_->createNoContractionBinOp(spv::OpFAdd, type, product, operand(2));
    }
    case VectorOpcode::kMax:
    case VectorOpcode::kMin:
    case VectorOpcode::kMaxA: {
      const bool is_maxa = opcode == VectorOpcode::kMaxA;
      // The result is a when the comparison holds and b otherwise. A NaN on either side makes the
      // ordered comparison false and so gives b. On a tie max returns a and min returns b, which
      // matters for zeros of different sign.
      const spv::Op compare =
          opcode == VectorOpcode::kMin ? spv::OpFOrdLessThan : spv::OpFOrdGreaterThanEqual;
      // maxa needs component w of operand 0 for the address register even if w is not part of the
      // result, so it is added to the mask here and removed again further down.
      const uint32_t a_mask = is_maxa ? (used | 0b1000) : used;
      spv::Id a = operand(0, a_mask);
      const int a_width = std::popcount(a_mask);
      if (is_maxa) {
        // Component 3 is the highest, so it is the last one in the packed value. Adding 0.5 before
        // the floor in StoreAddressRegister rounds to the nearest integer, with halves going up:
        // 2.5 gives 3 and -2.5 gives -2.
        spv::Id a_w =
            a_width == 1 ? a : builder_->createCompositeExtract(a, type_float_, a_width - 1);
        StoreAddressRegister(builder_->createNoContractionBinOp(spv::OpFAdd, type_float_, a_w,
                                                                builder_->makeFloatConstant(0.5f)));
        if (!needed) {
          return spv::NoResult;
        }
        // Drops the extra w so that the width of a matches the result type again. The wanted
        // components are the first ones, since w was packed last.
        if (!(used & 0b1000)) {
          if (width == 1) {
            a = builder_->createCompositeExtract(a, type_float_, 0);
          } else {
            std::vector<uint32_t> first;
            for (int i = 0; i < width; ++i) {
              first.push_back(uint32_t(i));
            }
            a = builder_->createRvalueSwizzle(spv::NoPrecision, type, a, first);
          }
        }
      }
      // Comparing a value with itself can only return that value, so these components are taken
      // straight from a. If this covers the whole result, operand 1 is not even selected.
      const uint32_t identical = IdenticalComponentMask(operands[0], operands[1]) & used;
      if (identical == used) {
        return a;
      }
      spv::Id b = operand(1);
      if (!identical) {
        return builder_->createTriOp(spv::OpSelect, type,
                                     builder_->createBinOp(compare, bool_type, a, b), a, b);
      }
      // In the mixed case the value is built one component at a time. The position counts used
      // components only, while i is the original component that the identical mask refers to.
      std::vector<spv::Id> parts;
      uint32_t position = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        if (!(used & (1u << i))) {
          continue;
        }
        spv::Id a_i = builder_->createCompositeExtract(a, type_float_, position);
        if (identical & (1u << i)) {
          parts.push_back(a_i);
        } else {
          spv::Id b_i = builder_->createCompositeExtract(b, type_float_, position);
          parts.push_back(builder_->createTriOp(
              spv::OpSelect, type_float_, builder_->createBinOp(compare, type_bool_, a_i, b_i), a_i,
              b_i));
        }
        ++position;
      }
      return builder_->createCompositeConstruct(type, parts);
    }
    case VectorOpcode::kSeq:
      return one_zero(builder_->createBinOp(spv::OpFOrdEqual, bool_type, operand(0), operand(1)));
    case VectorOpcode::kSgt:
      return one_zero(
          builder_->createBinOp(spv::OpFOrdGreaterThan, bool_type, operand(0), operand(1)));
    case VectorOpcode::kSge:
      return one_zero(
          builder_->createBinOp(spv::OpFOrdGreaterThanEqual, bool_type, operand(0), operand(1)));
    // Not equal uses the unordered comparison, so a NaN on either side gives 1.0. The ordered
    // comparisons of the three cases above give 0.0 for it.
    case VectorOpcode::kSne:
      return one_zero(
          builder_->createBinOp(spv::OpFUnordNotEqual, bool_type, operand(0), operand(1)));
    case VectorOpcode::kFrc:
      return builder_->createUnaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450Fract,
                                              operand(0));
    case VectorOpcode::kTrunc:
      return builder_->createUnaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450Trunc,
                                              operand(0));
    case VectorOpcode::kFloor:
      return builder_->createUnaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450Floor,
                                              operand(0));
    case VectorOpcode::kCndEq:
    case VectorOpcode::kCndGe:
    case VectorOpcode::kCndGt: {
      const spv::Op compare = opcode == VectorOpcode::kCndEq   ? spv::OpFOrdEqual
                              : opcode == VectorOpcode::kCndGe ? spv::OpFOrdGreaterThanEqual
                                                               : spv::OpFOrdGreaterThan;
      // A NaN in operand 0 fails these ordered comparisons and selects operand 2.
      spv::Id condition =
          builder_->createBinOp(compare, bool_type, operand(0), const_float_vectors_0_[width - 1]);
      return builder_->createTriOp(spv::OpSelect, type, condition, operand(1), operand(2));
    }
    case VectorOpcode::kDp4:
    case VectorOpcode::kDp3:
    case VectorOpcode::kDp2Add: {
      // The number of components read depends on the opcode and not on the used mask, because each
      // of them contributes to the single scalar result.
      const uint32_t n = opcode == VectorOpcode::kDp4 ? 4 : opcode == VectorOpcode::kDp3 ? 3 : 2;
      const uint32_t mask = (1u << n) - 1;
      spv::Id a = operand(0, mask), b = operand(1, mask);
      const uint32_t identical = IdenticalComponentMask(operands[0], operands[1]);
      spv::Id sum = spv::NoResult;
      for (uint32_t i = 0; i < n; ++i) {
        spv::Id a_i = builder_->createCompositeExtract(a, type_float_, i);
        spv::Id b_i = builder_->createCompositeExtract(b, type_float_, i);
        spv::Id product = multiply(a_i, b_i, type_float_);
        // The zero rule is applied to each product before it is added. Otherwise one 0 * infinity
        // term would make the whole sum a NaN.
        if (!(identical & (1u << i))) {
          product = ZeroIfEitherFactorIsZero(product, AbsoluteOperand(a_i, operands[0]),
                                             AbsoluteOperand(b_i, operands[1]));
        }
        sum = sum == spv::NoResult
                  ? product
                  : builder_->createNoContractionBinOp(spv::OpFAdd, type_float_, sum, product);
      }
      if (opcode == VectorOpcode::kDp2Add) {
        sum = builder_->createNoContractionBinOp(spv::OpFAdd, type_float_, sum, operand(2, 0b0001));
      }
      return sum;
    }
    case VectorOpcode::kCube:
      return EmitCube(storage[0], operands[0], used);
    case VectorOpcode::kMax4: {
      spv::Id value = ApplyOperandModifiers(storage[0], operands[0]);
      // Collects the distinct components that the swizzle reads, so repeats cost no extra
      // comparison: xxyy gives 0b0011 and a single NMax. NMax passes over a NaN as long as the
      // other side is a number.
      uint32_t read = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        read |= 1u << SwizzleAt(operands[0], i);
      }
      spv::Id result = spv::NoResult;
      for (uint32_t i = 0; i < 4; ++i) {
        if (!(read & (1u << i))) {
          continue;
        }
        spv::Id component = builder_->createCompositeExtract(value, type_float_, i);
        result = result == spv::NoResult
                     ? component
                     : builder_->createBinaryBuiltinCall(type_float_, ext_inst_glsl_std_450_,
                                                         GLSLstd450NMax, result, component);
      }
      return result;
    }
    case VectorOpcode::kSetpEqPush:
    case VectorOpcode::kSetpNePush:
    case VectorOpcode::kSetpGtPush:
    case VectorOpcode::kSetpGePush: {
      const spv::Op compare = comparison_op(uint32_t(opcode) - uint32_t(VectorOpcode::kSetpEqPush));
      // Component w decides the predicate and x supplies the result. With mask 0b1001 they are
      // packed as x at index 0 and w at index 1; with the result unused only w is loaded, as a
      // plain scalar.
      const uint32_t mask = needed ? 0b1001 : 0b1000;
      spv::Id a = operand(0, mask), b = operand(1, mask);
      auto component = [&](spv::Id v, uint32_t i) {
        return needed ? builder_->createCompositeExtract(v, type_float_, i) : v;
      };
      auto condition = [&](spv::Id a_i, spv::Id b_i) {
        return builder_->createBinOp(
            spv::OpLogicalAnd, type_bool_,
            builder_->createBinOp(spv::OpFOrdEqual, type_bool_, a_i, const_float_0_),
            builder_->createBinOp(compare, type_bool_, b_i, const_float_0_));
      };
      builder_->createStore(condition(component(a, needed ? 1 : 0), component(b, needed ? 1 : 0)),
                            var_main_predicate_);
      *predicate_written = true;
      if (!needed) {
        return spv::NoResult;
      }
      spv::Id a_x = component(a, 0);
      // Component x of operand 0 works as a counter. Choosing -1 before the common addition of 1
      // gives 0 when the condition holds: a counter of 0 becomes 0 if the test on operand 1 passes
      // and 1 if it fails, while a counter of 2 becomes 3 either way.
      spv::Id selected =
          builder_->createTriOp(spv::OpSelect, type_float_, condition(a_x, component(b, 0)),
                                builder_->makeFloatConstant(-1.0f), a_x);
      return builder_->createNoContractionBinOp(spv::OpFAdd, type_float_, selected, const_float_1_);
    }
    case VectorOpcode::kKillEq:
    case VectorOpcode::kKillGt:
    case VectorOpcode::kKillGe:
    case VectorOpcode::kKillNe: {
      // The entries must stay in the order of the kill opcodes, where not equal comes last.
      static const spv::Op kKillOps[] = {spv::OpFOrdEqual, spv::OpFOrdGreaterThan,
                                         spv::OpFOrdGreaterThanEqual, spv::OpFUnordNotEqual};
      const spv::Op compare = kKillOps[uint32_t(opcode) - uint32_t(VectorOpcode::kKillEq)];
      // All four components are compared, whatever the used mask says, and one match is enough to
      // kill.
      spv::Id condition =
          builder_->createUnaryOp(spv::OpAny, type_bool_,
                                  builder_->createBinOp(compare, type_bool_vectors_[3],
                                                        operand(0, 0b1111), operand(1, 0b1111)));
      EmitPixelKill(condition, pending_export_mask);
      return needed ? SplatScalar(const_float_0_, type) : spv::NoResult;
    }
    // Builds 1, a.y * b.y, a.z, b.w from operands a and b. Parts are pushed in ascending component
    // order and only for used components, so that their number agrees with the result type. The
    // zero rule concerns y alone, the one component with a multiplication.
    case VectorOpcode::kDst: {
      std::vector<spv::Id> parts;
      const uint32_t identical = IdenticalComponentMask(operands[0], operands[1]);
      if (used & 0b0001) {
        parts.push_back(const_float_1_);
      }
      if (used & 0b0010) {
        spv::Id a_y = operand(0, 0b0010), b_y = operand(1, 0b0010);
        spv::Id product = multiply(a_y, b_y, type_float_);
        if (!(identical & 0b0010)) {
          product = ZeroIfEitherFactorIsZero(product, AbsoluteOperand(a_y, operands[0]),
                                             AbsoluteOperand(b_y, operands[1]));
        }
        parts.push_back(product);
      }
      if (used & 0b0100) {
        parts.push_back(operand(0, 0b0100));
      }
      if (used & 0b1000) {
        parts.push_back(operand(1, 0b1000));
      }
      return parts.size() == 1 ? parts[0] : builder_->createCompositeConstruct(type, parts);
    }
    default:
      break;
  }
  EmitTranslationError("Unknown ALU vector operation");
  return spv::NoResult;
}

// Result x is t, y is s, z is twice the major axis value and w is the face number. For direction
// (1, -3, 2), y is the major axis and is negative, so t is -2, s is 1, the doubled axis is -6 and
// the face is 3.
spv::Id SpirvShaderTranslator::EmitCube(spv::Id storage, const ParsedOperand& operand,
                                        uint32_t used) {
  const int width = std::popcount(used);
  // Swizzle positions 0, 2 and 3 are the direction's z, x and y.
  spv::Id value = ApplyOperandModifiers(storage, operand);
  spv::Id z = builder_->createCompositeExtract(value, type_float_, SwizzleAt(operand, 0));
  spv::Id x = builder_->createCompositeExtract(value, type_float_, SwizzleAt(operand, 2));
  spv::Id y = builder_->createCompositeExtract(value, type_float_, SwizzleAt(operand, 3));
  auto absolute = [&](spv::Id v) { return AbsoluteOperand(v, operand); };
  spv::Id abs_x = absolute(x), abs_y = absolute(y), abs_z = absolute(z);
  auto negate = [&](spv::Id v) {
    return builder_->createNoContractionUnaryOp(spv::OpFNegate, type_float_, v);
  };
  auto less_than_zero = [&](spv::Id v) {
    return builder_->createBinOp(spv::OpFOrdLessThan, type_bool_, v, const_float_0_);
  };
  auto select = [&](spv::Id condition, spv::Id a, spv::Id b) {
    return builder_->createTriOp(spv::OpSelect, type_float_, condition, a, b);
  };
  // Negations that more than one side of the branch may need are made before branching. A value
  // created inside one side does not dominate the other and could not be used there.
  spv::Id neg_y = (used & 0b0001) ? negate(y) : spv::NoResult;
  spv::Id neg_x = spv::NoResult, neg_z = spv::NoResult;
  if (used & 0b0010) {
    neg_x = negate(x);
    neg_z = negate(z);
  }
  // Per axis: t, s, the signed axis value and the face.
  struct Axis {
    spv::Id t, s, axis, face;
  };
  // Emits the selections for one axis into the current block, so it has to be called while the
  // matching side of the branch is open. Which fields are filled depends on the used mask.
  auto compute = [&](int which) {
    Axis r{};
    if (which == 2) {  // z
      spv::Id negative = less_than_zero(z);
      r.t = neg_y;
      r.s = (used & 0b0010) ? select(negative, neg_x, x) : spv::NoResult;
      r.axis = z;
      r.face = (used & 0b1000) ? select(negative, builder_->makeFloatConstant(5.0f),
                                        builder_->makeFloatConstant(4.0f))
                               : spv::NoResult;
    } else if (which == 1) {  // y
      spv::Id negative = less_than_zero(y);
      // Without a used s there is no shared negation of z, and one is made here. It is consumed on
      // this side of the branch alone, so creating it inside the block is valid.
      r.t = (used & 0b0001) ? select(negative, neg_z ? neg_z : negate(z), z) : spv::NoResult;
      r.s = x;
      r.axis = y;
      r.face = (used & 0b1000) ? select(negative, builder_->makeFloatConstant(3.0f),
                                        builder_->makeFloatConstant(2.0f))
                               : spv::NoResult;
    } else {  // x
      spv::Id negative = less_than_zero(x);
      r.t = neg_y;
      r.s = (used & 0b0010) ? select(negative, z, neg_z) : spv::NoResult;
      r.axis = x;
      r.face = (used & 0b1000) ? select(negative, const_float_1_, const_float_0_) : spv::NoResult;
    }
    return r;
  };
  auto ge = [&](spv::Id a, spv::Id b) {
    return builder_->createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, a, b);
  };
  // A component one side leaves out is one the instruction does not use (the sides compute the
  // used components, some of them unconditionally): it is left out of the merge too, since a phi
  // of a value that was never made is no valid module.
  auto merge = [](const SpirvBuilder::IfBuilder& branch, spv::Id a, spv::Id b) {
    return a == spv::NoResult || b == spv::NoResult ? spv::NoResult : branch.createMergePhi(a, b);
  };
  // Ties go to z first and then to y, because the tests are greater or equal: direction (1, 1, 1)
  // selects z and face 4. A NaN fails the tests it takes part in, so a direction made of NaNs
  // falls through to the x side.
  spv::Id z_major =
      builder_->createBinOp(spv::OpLogicalAnd, type_bool_, ge(abs_z, abs_x), ge(abs_z, abs_y));
  Axis result;
  {
    SpirvBuilder::IfBuilder z_if(z_major, spv::SelectionControlMaskNone, *builder_);
    Axis rz = compute(2);
    z_if.makeBeginElse();
    spv::Id y_major = ge(abs_y, abs_x);
    Axis ry, rx;
    {
      SpirvBuilder::IfBuilder y_if(y_major, spv::SelectionControlMaskNone, *builder_);
      ry = compute(1);
      y_if.makeBeginElse();
      rx = compute(0);
      y_if.makeEndIf();
      // The inner phis are made right after the inner branch ends, while its merge block is
      // current. That block is also where the outer else side ends, so the outer phis can take
      // these values as their second input.
      ry.t = merge(y_if, ry.t, rx.t);
      ry.s = merge(y_if, ry.s, rx.s);
      ry.axis = merge(y_if, ry.axis, rx.axis);
      ry.face = merge(y_if, ry.face, rx.face);
    }
    z_if.makeEndIf();
    result.t = merge(z_if, rz.t, ry.t);
    result.s = merge(z_if, rz.s, ry.s);
    result.axis = merge(z_if, rz.axis, ry.axis);
    result.face = merge(z_if, rz.face, ry.face);
  }
  std::vector<spv::Id> parts;
  if (used & 0b0001) {
    parts.push_back(result.t);
  }
  if (used & 0b0010) {
    parts.push_back(result.s);
  }
  if (used & 0b0100) {
    parts.push_back(builder_->createNoContractionBinOp(
        spv::OpFMul, type_float_, builder_->makeFloatConstant(2.0f), result.axis));
  }
  if (used & 0b1000) {
    parts.push_back(result.face);
  }
  return width == 1 ? parts[0]
                    : builder_->createCompositeConstruct(type_float_vectors_[width - 1], parts);
}

// Returns one float, which the caller also keeps as the previous scalar, or NoResult when there is
// none. Predicate, address and kill effects are emitted on the way. If loaded_storage is given, it
// must hold the storage of all scalar operands, since nothing is loaded here in that case.
spv::Id SpirvShaderTranslator::EmitScalarAluOperation(
    const ParsedAluInstruction& instr, uint8_t pending_export_mask, bool* predicate_written,
    const std::array<spv::Id, 2>* loaded_storage) {
  *predicate_written = false;
  const ScalarOpcode opcode = instr.scalar_opcode;
  const uint32_t code = uint32_t(opcode);
  // Returning no value tells the caller to leave the previous scalar as it is.
  if (opcode == ScalarOpcode::kRetainPrev) {
    return spv::NoResult;
  }
  if (opcode == ScalarOpcode::kOpcode41 || code > uint32_t(ScalarOpcode::kRetainPrev)) {
    EmitTranslationError("Unknown ALU scalar operation");
    return spv::NoResult;
  }
  spv::Id storage[2] = {};
  for (uint32_t i = 0; i < instr.scalar_operand_count && i < 2; ++i) {
    storage[i] =
        loaded_storage ? (*loaded_storage)[i] : LoadOperandStorage(instr.scalar_operands[i]);
  }
  EnsureOpenBlock();
  const ParsedOperand& op0 = instr.scalar_operands[0];
  const ParsedOperand& op1 = instr.scalar_operands[1];
  // These lambdas emit code on each call, so cases that need a value more than once call them once
  // and keep the id. Lambda a reads the first position of operand 0, pair gives two components of
  // that same operand and b reads the first position of operand 1.
  auto a = [&]() { return OperandComponentsWithModifiers(storage[0], op0, 0b0001); };
  auto pair = [&]() { return OperandScalarPair(storage[0], op0); };
  auto b = [&]() { return OperandComponentsWithModifiers(storage[1], op1, 0b0001); };
  auto ps = [&]() { return builder_->createLoad(var_main_previous_scalar_, spv::NoPrecision); };
  auto add = [&](spv::Id x, spv::Id y) {
    return builder_->createNoContractionBinOp(spv::OpFAdd, type_float_, x, y);
  };
  auto sub = [&](spv::Id x, spv::Id y) {
    return builder_->createNoContractionBinOp(spv::OpFSub, type_float_, x, y);
  };
  auto mul = [&](spv::Id x, spv::Id y) {
    return builder_->createNoContractionBinOp(spv::OpFMul, type_float_, x, y);
  };
  auto compare = [&](spv::Op op, spv::Id x, spv::Id y) {
    return builder_->createBinOp(op, type_bool_, x, y);
  };
  auto select = [&](spv::Id condition, spv::Id x, spv::Id y) {
    return builder_->createTriOp(spv::OpSelect, type_float_, condition, x, y);
  };
  auto glsl = [&](int instruction, spv::Id x) {
    return builder_->createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, instruction, x);
  };
  auto fabs = [&](spv::Id x) { return glsl(GLSLstd450FAbs, x); };
  const spv::Id flt_max = builder_->makeFloatConstant(FLT_MAX);
  const spv::Id neg_flt_max = builder_->makeFloatConstant(-FLT_MAX);
  const spv::Id pos_inf = builder_->makeFloatConstant(std::numeric_limits<float>::infinity());
  const spv::Id neg_inf = builder_->makeFloatConstant(-std::numeric_limits<float>::infinity());
  auto set_predicate = [&](spv::Id predicate) {
    builder_->createStore(predicate, var_main_predicate_);
    *predicate_written = true;
  };
  // Serves both max and min, depending on the comparison passed in. Equal ids in the pair mean the
  // same component was read twice, so the value is returned without a comparison.
  auto maximum = [&](spv::Op op, const std::array<spv::Id, 2>& p) {
    if (p[0] == p[1]) {
      return p[0];
    }
    return select(compare(op, p[0], p[1]), p[0], p[1]);
  };
  // Replaces negative infinity with -FLT_MAX and, if both is set, positive infinity with FLT_MAX.
  // A NaN equals neither and passes through.
  auto clamp_infinities = [&](spv::Id r, bool both) {
    r = select(compare(spv::OpFOrdEqual, r, neg_inf), neg_flt_max, r);
    if (both) {
      r = select(compare(spv::OpFOrdEqual, r, pos_inf), flt_max, r);
    }
    return r;
  };
  // Turns infinities into zeros of the same sign. The negative one is picked as an integer,
  // 0x80000000, which is the sign bit alone and reads as -0.0 when cast back to float.
  auto flush_infinities = [&](spv::Id r) {
    r = select(compare(spv::OpFOrdEqual, r, pos_inf), const_float_0_, r);
    spv::Id bits = builder_->createUnaryOp(spv::OpBitcast, type_uint_, r);
    bits = builder_->createTriOp(spv::OpSelect, type_uint_, compare(spv::OpFOrdEqual, r, neg_inf),
                                 builder_->makeUintConstant(0x80000000u), bits);
    return builder_->createUnaryOp(spv::OpBitcast, type_float_, bits);
  };
  auto reciprocal = [&](spv::Id x) {
    return builder_->createNoContractionBinOp(spv::OpFDiv, type_float_, const_float_1_, x);
  };
  // The kill instruction yields 0.0 whether or not the condition holds.
  auto kill = [&](spv::Op op, spv::Id reference) {
    EmitPixelKill(compare(op, a(), reference), pending_export_mask);
    return const_float_0_;
  };

  switch (opcode) {
    case ScalarOpcode::kAdds: {
      auto p = pair();
      return add(p[0], p[1]);
    }
    case ScalarOpcode::kAddsPrev:
      return add(a(), ps());
    case ScalarOpcode::kMuls: {
      auto p = pair();
      spv::Id product = mul(p[0], p[1]);
      // Both factors come from the same operand with the same modifiers, so equal ids mean a
      // square, to which the zero rule does not apply.
      if (p[0] == p[1]) {
        return product;
      }
      return ZeroIfEitherFactorIsZero(product, AbsoluteOperand(p[0], op0),
                                      AbsoluteOperand(p[1], op0));
    }
    case ScalarOpcode::kMulsPrev: {
      spv::Id x = a(), previous = ps();
      // The previous scalar carries no operand modifiers, so its absolute value is taken
      // explicitly.
      return ZeroIfEitherFactorIsZero(mul(x, previous), AbsoluteOperand(x, op0), fabs(previous));
    }
    // Multiplies by the previous scalar only if that is finite and not -FLT_MAX, and if the second
    // component of the pair is finite and above zero. Otherwise the result is -FLT_MAX, which then
    // fails the first test in a following instruction of this kind, so the value carries along
    // such a chain.
    case ScalarOpcode::kMulsPrev2: {
      spv::Id previous = ps();
      auto p = pair();
      spv::Id a1 = p[1];
      spv::Id neg_abs_a1;
      // Reuses what the operand modifiers have already done. With absolute value and negation the
      // component is -|x| already, with absolute value alone it needs a negation, and otherwise
      // both steps are emitted.
      if (op0.absolute_value && op0.negated) {
        neg_abs_a1 = a1;
      } else if (op0.absolute_value) {
        neg_abs_a1 = builder_->createNoContractionUnaryOp(spv::OpFNegate, type_float_, a1);
      } else {
        neg_abs_a1 = builder_->createNoContractionUnaryOp(spv::OpFNegate, type_float_, fabs(a1));
      }
      spv::Id neg_abs_ps =
          builder_->createNoContractionUnaryOp(spv::OpFNegate, type_float_, fabs(previous));
      // Checking -|v| >= -FLT_MAX rejects both infinities and NaN in one ordered comparison, so it
      // serves as the finiteness test for both values.
      spv::Id condition = builder_->createBinOp(
          spv::OpLogicalAnd, type_bool_,
          builder_->createBinOp(spv::OpLogicalAnd, type_bool_,
                                compare(spv::OpFUnordNotEqual, previous, neg_flt_max),
                                compare(spv::OpFOrdGreaterThanEqual, neg_abs_ps, neg_flt_max)),
          builder_->createBinOp(spv::OpLogicalAnd, type_bool_,
                                compare(spv::OpFOrdGreaterThanEqual, neg_abs_a1, neg_flt_max),
                                compare(spv::OpFOrdGreaterThan, a1, const_float_0_)));
      SpirvBuilder::IfBuilder product_if(condition, spv::SelectionControlMaskNone, *builder_);
      spv::Id product =
          ZeroIfEitherFactorIsZero(mul(p[0], previous), AbsoluteOperand(p[0], op0), fabs(previous));
      product_if.makeEndIf();
      // The first phi input comes from the block that computed the product, the second from the
      // path that skipped it.
      return product_if.createMergePhi(product, neg_flt_max);
    }
    case ScalarOpcode::kMaxs:
      return maximum(spv::OpFOrdGreaterThanEqual, pair());
    case ScalarOpcode::kMins:
      return maximum(spv::OpFOrdLessThan, pair());
    case ScalarOpcode::kSeqs:
      return select(compare(spv::OpFOrdEqual, a(), const_float_0_), const_float_1_, const_float_0_);
    case ScalarOpcode::kSgts:
      return select(compare(spv::OpFOrdGreaterThan, a(), const_float_0_), const_float_1_,
                    const_float_0_);
    case ScalarOpcode::kSges:
      return select(compare(spv::OpFOrdGreaterThanEqual, a(), const_float_0_), const_float_1_,
                    const_float_0_);
    case ScalarOpcode::kSnes:
      return select(compare(spv::OpFUnordNotEqual, a(), const_float_0_), const_float_1_,
                    const_float_0_);
    case ScalarOpcode::kFrcs:
      return glsl(GLSLstd450Fract, a());
    case ScalarOpcode::kTruncs:
      return glsl(GLSLstd450Trunc, a());
    case ScalarOpcode::kFloors:
      return glsl(GLSLstd450Floor, a());
    case ScalarOpcode::kExp:
      return glsl(GLSLstd450Exp2, a());
    case ScalarOpcode::kLogc:
      // Only negative infinity is replaced here; a positive infinity from the logarithm stays.
      return clamp_infinities(glsl(GLSLstd450Log2, a()), false);
    case ScalarOpcode::kLog:
      return glsl(GLSLstd450Log2, a());
    case ScalarOpcode::kRcpc:
      return clamp_infinities(reciprocal(a()), true);
    case ScalarOpcode::kRcpf:
      return flush_infinities(reciprocal(a()));
    case ScalarOpcode::kRcp:
      return reciprocal(a());
    case ScalarOpcode::kRsqc:
      return clamp_infinities(glsl(GLSLstd450InverseSqrt, a()), true);
    case ScalarOpcode::kRsqf:
      return flush_infinities(glsl(GLSLstd450InverseSqrt, a()));
    case ScalarOpcode::kRsq:
      return glsl(GLSLstd450InverseSqrt, a());
    case ScalarOpcode::kMaxAs:
    case ScalarOpcode::kMaxAsf: {
      auto p = pair();
      // kMaxAs rounds to the nearest integer and kMaxAsf rounds down: 2.7 sets the address
      // register to 3 with the first and to 2 with the second. The returned maximum uses the
      // values without the added 0.5.
      StoreAddressRegister(
          opcode == ScalarOpcode::kMaxAs ? add(p[0], builder_->makeFloatConstant(0.5f)) : p[0]);
      return maximum(spv::OpFOrdGreaterThanEqual, p);
    }
    case ScalarOpcode::kSubs: {
      auto p = pair();
      return sub(p[0], p[1]);
    }
    case ScalarOpcode::kSubsPrev:
      return sub(a(), ps());
    case ScalarOpcode::kSetpEq:
    case ScalarOpcode::kSetpNe:
    case ScalarOpcode::kSetpGt:
    case ScalarOpcode::kSetpGe: {
      // The table must follow the order of the four set-predicate opcodes, because it is indexed
      // by the distance from kSetpEq.
      static const spv::Op kOps[] = {spv::OpFOrdEqual, spv::OpFUnordNotEqual,
                                     spv::OpFOrdGreaterThan, spv::OpFOrdGreaterThanEqual};
      spv::Id predicate =
          compare(kOps[code - uint32_t(ScalarOpcode::kSetpEq)], a(), const_float_0_);
      set_predicate(predicate);
      // The result is 0 when the predicate is set and 1 when it is not, the same meaning of zero
      // that the pop and restore cases below test for.
      return select(predicate, const_float_0_, const_float_1_);
    }
    // Swaps 0 and 1 and leaves other values alone: 1 sets the predicate and gives 0, 0 clears it
    // and gives 1, and 3 clears it and stays 3.
    case ScalarOpcode::kSetpInv: {
      spv::Id x = a();
      spv::Id is_one = compare(spv::OpFOrdEqual, x, const_float_1_);
      set_predicate(is_one);
      return select(is_one, const_float_0_,
                    select(compare(spv::OpFOrdEqual, x, const_float_0_), const_float_1_, x));
    }
    // Counts down one level: 2 becomes 1 with the predicate clear, and 1 becomes 0 with it set.
    // Results below zero are returned as 0. A NaN fails the ordered test, so it clears the
    // predicate and is passed on.
    case ScalarOpcode::kSetpPop: {
      spv::Id t = sub(a(), const_float_1_);
      spv::Id predicate = compare(spv::OpFOrdLessThanEqual, t, const_float_0_);
      set_predicate(predicate);
      return select(predicate, const_float_0_, t);
    }
    case ScalarOpcode::kSetpClr:
      set_predicate(builder_->makeBoolConstant(false));
      return flt_max;
    // Sets the predicate from a saved counter without changing it: 0 sets the predicate, and any
    // other value clears it and is returned as it is.
    case ScalarOpcode::kSetpRstr: {
      spv::Id x = a();
      spv::Id predicate = compare(spv::OpFOrdEqual, x, const_float_0_);
      set_predicate(predicate);
      return select(predicate, const_float_0_, x);
    }
    case ScalarOpcode::kKillsEq:
      return kill(spv::OpFOrdEqual, const_float_0_);
    case ScalarOpcode::kKillsGt:
      return kill(spv::OpFOrdGreaterThan, const_float_0_);
    case ScalarOpcode::kKillsGe:
      return kill(spv::OpFOrdGreaterThanEqual, const_float_0_);
    case ScalarOpcode::kKillsNe:
      return kill(spv::OpFUnordNotEqual, const_float_0_);
    case ScalarOpcode::kKillsOne:
      return kill(spv::OpFOrdEqual, const_float_1_);
    case ScalarOpcode::kSqrt:
      return glsl(GLSLstd450Sqrt, a());
    case ScalarOpcode::kMulsc0:
    case ScalarOpcode::kMulsc1: {
      spv::Id x = a(), y = b();
      spv::Id product = mul(x, y);
      // The factors are separate operands here, so their ids can differ even when they read the
      // same value. The descriptions are compared instead, as in IdenticalComponentMask but for
      // the first swizzle position alone.
      if (op0.source == op1.source && op0.index == op1.index && op0.indexing == op1.indexing &&
          op0.negated == op1.negated && op0.absolute_value == op1.absolute_value &&
          SwizzleAt(op0, 0) == SwizzleAt(op1, 0)) {
        return product;
      }
      return ZeroIfEitherFactorIsZero(product, AbsoluteOperand(x, op0), AbsoluteOperand(y, op1));
    }
    case ScalarOpcode::kAddsc0:
    case ScalarOpcode::kAddsc1:
      return add(a(), b());
    case ScalarOpcode::kSubsc0:
    case ScalarOpcode::kSubsc1:
      return sub(a(), b());
    case ScalarOpcode::kSin:
      return glsl(GLSLstd450Sin, a());
    case ScalarOpcode::kCos:
      return glsl(GLSLstd450Cos, a());
    default:
      break;
  }
  EmitTranslationError("Unknown ALU scalar operation");
  return spv::NoResult;
}

}  // namespace qov::graphics
