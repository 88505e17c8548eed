// Control flow of translated shaders: the whole guest program inside one loop driven by a program
// counter, a switch case per label falling through to the next, guest loops on counter and aL
// stacks of four levels, jumps through the loop's continue block, and exec and instruction
// conditions kept open across consecutive execs and instructions that share them.
#include "graphics/pipeline/shader/spirv_shader_translator.h"

namespace qov::graphics {

namespace {
// Stored in cf_exec_bool_constant_or_predicate_ in place of a bool constant index when the open
// exec condition tests the predicate, so that one comparison tells the two kinds of condition
// apart.
constexpr uint32_t kPredicateIndex = 0xFFFFFFFF;
}  // namespace

// Assembles the branch by hand so that weights can be attached. SPIR-V takes both weights or
// neither, hence two zeros emit none and one nonzero value emits both. Appending a raw instruction
// does not link the blocks, so the predecessors are recorded here too. The selection merge must
// already be the last instruction of the current block, which this terminates.
void SpirvShaderTranslator::CreateWeightedConditionalBranch(spv::Id condition,
                                                            spv::Block& true_block,
                                                            spv::Block& false_block,
                                                            uint32_t true_weight,
                                                            uint32_t false_weight) {
  spv::Block* head = builder_->getBuildPoint();
  auto branch = std::make_unique<spv::Instruction>(spv::OpBranchConditional);
  branch->addIdOperand(condition);
  branch->addIdOperand(true_block.getId());
  branch->addIdOperand(false_block.getId());
  if (true_weight || false_weight) {
    branch->addImmediateOperand(true_weight);
    branch->addImmediateOperand(false_weight);
  }
  head->addInstruction(std::move(branch));
  true_block.addPredecessor(head);
  false_block.addPredecessor(head);
}

// Each edge into the continue block adds a pair of phi operands, the next program counter and then
// the block it comes from. A phi needs exactly one pair per predecessor, so a plain branch to
// main_loop_continue_ would make the module invalid. next_pc has to be a value the main switch
// handles, such as a case added by ProcessLabel.
void SpirvShaderTranslator::BranchToMainLoopContinue(uint32_t next_pc) {
  main_switch_next_pc_phi_operands_.push_back(builder_->makeIntConstant(int(next_pc)));
  main_switch_next_pc_phi_operands_.push_back(builder_->getBuildPoint()->getId());
  builder_->createBranch(main_loop_continue_);
}

// Bool constants are bits packed into four-component vectors of 32-bit words, 128 to a vector.
// Index 200 reads vector 1 (200 >> 7), component 2 ((200 >> 5) & 3) and bit 8 (200 & 31).
spv::Id SpirvShaderTranslator::LoadBoolConstant(uint32_t index) {
  spv::Id word = builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_bool_loop_constants_,
                                  {const_int_0_, builder_->makeIntConstant(int(index >> 7)),
                                   builder_->makeIntConstant(int((index >> 5) & 3))}),
      spv::NoPrecision);
  spv::Id bit = builder_->createBinOp(spv::OpBitwiseAnd, type_uint_, word,
                                      builder_->makeUintConstant(1u << (index & 31)));
  return builder_->createBinOp(spv::OpINotEqual, type_bool_, bit, const_uint_0_);
}

// Loop constants are whole words in member 1 of the same uniform block, four to a vector: index 13
// is vector 3, component 1. The loop methods below take the count from bits 0-7, the initial aL
// from bits 8-15 and the signed aL step from bits 16-23.
spv::Id SpirvShaderTranslator::LoadLoopConstant(uint32_t index) {
  return builder_->createLoad(
      builder_->createAccessChain(
          spv::StorageClassUniform, uniform_bool_loop_constants_,
          {builder_->makeIntConstant(1), builder_->makeIntConstant(int(index >> 2)),
           builder_->makeIntConstant(int(index & 3))}),
      spv::NoPrecision);
}

// Nothing may follow a block's terminator, yet guest code can continue after a jump or a program
// end. Such code goes into a new block without predecessors, so callers can emit without checking
// how the previous code ended.
void SpirvShaderTranslator::EnsureOpenBlock() {
  if (builder_->getBuildPoint()->isTerminated()) {
    spv::Block& block = builder_->makeNewBlock();
    block.setUnreachable();
    builder_->setBuildPoint(&block);
  }
}

void SpirvShaderTranslator::ProcessLabel(uint32_t cf_index) {
  if (cf_index == 0) {
    return;
  }
  // A case block can't start inside a selection, and a jump to the label arrives without having
  // tested the condition that was open before it. Closing also makes the next exec test its
  // condition anew.
  CloseExecCondition();
  auto* block = new spv::Block(builder_->getUniqueId(), *function_main_);
  // A switch case is a literal followed by a block id, in this order. As the operands are appended
  // to the existing switch instruction directly, the predecessor has to be added by hand.
  main_switch_op_->addImmediateOperand(cf_index);
  main_switch_op_->addIdOperand(block->getId());
  block->addPredecessor(main_switch_header_);
  // Falls through from the preceding code, unless that has already jumped away or ended the
  // program.
  if (!builder_->getBuildPoint()->isTerminated()) {
    builder_->createBranch(block);
  }
  function_main_->addBlock(block);
  builder_->setBuildPoint(block);
}

// Keeps the open selection if the new exec has the same condition, otherwise closes it and opens
// another. On the early returns an open instruction predicate is left open as well, so callers
// that need it closed must do that themselves.
void SpirvShaderTranslator::UpdateExecCondition(uint32_t kind, uint32_t bool_constant_index,
                                                bool condition) {
  const ExecKind exec_kind = ExecKind(kind);
  switch (exec_kind) {
    case ExecKind::kBoolConstant:
      if (cf_exec_conditional_merge_ &&
          cf_exec_bool_constant_or_predicate_ == bool_constant_index &&
          cf_exec_condition_ == condition) {
        return;
      }
      break;
    case ExecKind::kPredicate:
      // Unlike a bool constant, the predicate can change while the shader runs. After a write, the
      // open selection reflects the old value and can't be reused even if the wanted condition is
      // the same.
      if (!cf_exec_predicate_written_ && cf_exec_conditional_merge_ &&
          cf_exec_bool_constant_or_predicate_ == kPredicateIndex &&
          cf_exec_condition_ == condition) {
        return;
      }
      break;
    default:
      if (!cf_exec_conditional_merge_) {
        return;
      }
      break;
  }
  CloseExecCondition();
  if (exec_kind != ExecKind::kBoolConstant && exec_kind != ExecKind::kPredicate) {
    return;
  }
  EnsureOpenBlock();
  spv::Id condition_id;
  if (exec_kind == ExecKind::kBoolConstant) {
    condition_id = LoadBoolConstant(bool_constant_index);
  } else {
    condition_id = builder_->createLoad(var_main_predicate_, spv::NoPrecision);
    bool_constant_index = kPredicateIndex;
  }
  cf_exec_bool_constant_or_predicate_ = bool_constant_index;
  cf_exec_condition_ = condition;
  // Created without being added to the function, unlike the body from makeNewBlock.
  // CloseExecCondition adds it, which places it after all the blocks of the body, so an open
  // condition must be closed before the function is finished.
  cf_exec_conditional_merge_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  // Asks for a real branch, so that the work of a skipped exec is not run and then discarded.
  builder_->createSelectionMerge(cf_exec_conditional_merge_, spv::SelectionControlDontFlattenMask);
  spv::Block& body = builder_->makeNewBlock();
  if (condition) {
    CreateWeightedConditionalBranch(condition_id, body, *cf_exec_conditional_merge_, 0, 0);
  } else {
    // A condition of false swaps the targets instead of negating the value.
    CreateWeightedConditionalBranch(condition_id, *cf_exec_conditional_merge_, body, 0, 0);
  }
  builder_->setBuildPoint(&body);
}

void SpirvShaderTranslator::CloseExecCondition() {
  // The instruction selection is nested in the exec one, so its merge block has to be placed
  // first.
  CloseInstructionPredicate();
  if (cf_exec_conditional_merge_) {
    if (!builder_->getBuildPoint()->isTerminated()) {
      builder_->createBranch(cf_exec_conditional_merge_);
    }
    // Added even if the body ended in a jump: the selection header names this block as its merge
    // and branches to it when the condition fails.
    builder_->getBuildPoint()->getParent().addBlock(cf_exec_conditional_merge_);
    builder_->setBuildPoint(cf_exec_conditional_merge_);
    cf_exec_conditional_merge_ = nullptr;
  }
  // The flag concerns the condition just closed; the next predicate condition loads the current
  // value.
  cf_exec_predicate_written_ = false;
}

void SpirvShaderTranslator::UpdateInstructionPredicate(bool predicated, bool condition) {
  if (!predicated) {
    CloseInstructionPredicate();
    return;
  }
  // An open selection is reused without looking at cf_exec_predicate_written_, so code that stores
  // a new predicate must close it first, or later instructions would run under the old value.
  if (cf_instruction_predicate_merge_) {
    if (cf_instruction_predicate_condition_ == condition) {
      return;
    }
    CloseInstructionPredicate();
  }
  // The enclosing exec already tests the same predicate for the same value, so a nested test would
  // add nothing. Once the predicate has been written within the exec, this no longer holds and the
  // instruction gets its own test.
  if (!cf_exec_predicate_written_ && cf_exec_conditional_merge_ &&
      cf_exec_bool_constant_or_predicate_ == kPredicateIndex && cf_exec_condition_ == condition) {
    return;
  }
  cf_instruction_predicate_condition_ = condition;
  EnsureOpenBlock();
  spv::Id predicate = builder_->createLoad(var_main_predicate_, spv::NoPrecision);
  spv::Block& body = builder_->makeNewBlock();
  cf_instruction_predicate_merge_ = new spv::Block(builder_->getUniqueId(), *function_main_);
  builder_->createSelectionMerge(cf_instruction_predicate_merge_, spv::SelectionControlMaskNone);
  if (condition) {
    CreateWeightedConditionalBranch(predicate, body, *cf_instruction_predicate_merge_, 0, 0);
  } else {
    CreateWeightedConditionalBranch(predicate, *cf_instruction_predicate_merge_, body, 0, 0);
  }
  builder_->setBuildPoint(&body);
}

void SpirvShaderTranslator::CloseInstructionPredicate() {
  if (!cf_instruction_predicate_merge_) {
    return;
  }
  if (!builder_->getBuildPoint()->isTerminated()) {
    builder_->createBranch(cf_instruction_predicate_merge_);
  }
  builder_->getBuildPoint()->getParent().addBlock(cf_instruction_predicate_merge_);
  builder_->setBuildPoint(cf_instruction_predicate_merge_);
  cf_instruction_predicate_merge_ = nullptr;
}

void SpirvShaderTranslator::ProcessExecBegin(const ParsedExec& instr) {
  UpdateExecCondition(uint32_t(instr.kind), instr.bool_constant_index, instr.condition);
}

void SpirvShaderTranslator::ProcessExecEnd(const ParsedExec& instr) {
  // The branch is emitted inside the exec's selection, so a conditional exec ends the program just
  // when its condition held; otherwise control goes on from the merge block. Without labels there
  // is no switch to leave, and the branch goes straight to the program's end.
  if (instr.is_end) {
    CloseInstructionPredicate();
    if (!builder_->getBuildPoint()->isTerminated()) {
      builder_->createBranch(main_switch_header_ ? main_switch_merge_ : main_program_end_);
    }
  }
  // With the condition unchanged this does nothing, leaving the selection open for a following
  // exec to join. If the exec wrote the predicate it was tested on, the selection is closed and
  // reopened on the new value.
  UpdateExecCondition(uint32_t(instr.kind), instr.bool_constant_index, instr.condition);
}

void SpirvShaderTranslator::ProcessLoopStart(const ParsedLoopStart& instr) {
  CloseExecCondition();
  EnsureOpenBlock();
  spv::Id loop_constant = LoadLoopConstant(instr.loop_constant_index);
  spv::Id count = builder_->createTriOp(spv::OpBitFieldUExtract, type_uint_, loop_constant,
                                        const_int_0_, builder_->makeIntConstant(8));

  // The count is tested before anything is pushed: a skipped loop runs no loop end, so only the
  // path into the body may push (a push on the skip path would leave the enclosing loop reading
  // this loop's count of 0, which wraps and never ends).
  spv::Id zero = builder_->createBinOp(spv::OpIEqual, type_bool_, count, const_uint_0_);
  spv::Block& skip = builder_->makeNewBlock();
  spv::Block& body = builder_->makeNewBlock();
  // The body serves as the merge block, since the skip path leaves through the main loop's
  // continue block or the program's end and never rejoins.
  builder_->createSelectionMerge(&body, spv::SelectionControlMaskNone);
  CreateWeightedConditionalBranch(zero, skip, body, 1, 2);
  builder_->setBuildPoint(&skip);
  if (main_switch_header_) {
    BranchToMainLoopContinue(instr.loop_skip_address);
  } else {
    // Without labels there is no skip target to go to; the analysis gives a loop a label at its
    // skip target, so this is a program whose loop was cut off: it ends.
    builder_->createBranch(main_program_end_);
  }
  builder_->setBuildPoint(&body);

  // Pushes the count: x is the innermost loop, the others move up by one and the old w is lost,
  // which limits nesting to four. With (5, 0, 0, 0), entering a loop of 3 gives (3, 5, 0, 0).
  spv::Id old_count = builder_->createLoad(var_main_loop_count_, spv::NoPrecision);
  builder_->createStore(
      builder_->createCompositeConstruct(
          type_uint4_, {count, builder_->createCompositeExtract(old_count, type_uint_, 0),
                        builder_->createCompositeExtract(old_count, type_uint_, 1),
                        builder_->createCompositeExtract(old_count, type_uint_, 2)}),
      var_main_loop_count_);
  spv::Id old_address = builder_->createLoad(var_main_loop_address_, spv::NoPrecision);
  spv::Id old_address_x = builder_->createCompositeExtract(old_address, type_int_, 0);
  // A repeat loop keeps the enclosing aL, but still pushes a copy of it, so that the pop at the
  // loop end is the same for both kinds.
  spv::Id new_address_x =
      instr.is_repeat
          ? old_address_x
          : builder_->createUnaryOp(
                spv::OpBitcast, type_int_,
                builder_->createTriOp(spv::OpBitFieldUExtract, type_uint_, loop_constant,
                                      builder_->makeIntConstant(8), builder_->makeIntConstant(8)));
  builder_->createStore(
      builder_->createCompositeConstruct(
          type_int4_, {new_address_x, old_address_x,
                       builder_->createCompositeExtract(old_address, type_int_, 1),
                       builder_->createCompositeExtract(old_address, type_int_, 2)}),
      var_main_loop_address_);
}

void SpirvShaderTranslator::ProcessLoopEnd(const ParsedLoopEnd& instr) {
  CloseExecCondition();
  EnsureOpenBlock();
  spv::Id old_count = builder_->createLoad(var_main_loop_count_, spv::NoPrecision);
  spv::Id old_count_x = builder_->createCompositeExtract(old_count, type_uint_, 0);
  // Can't wrap for a loop entered through its start, as a count of 0 skips the body. A count of 3
  // leaves 2, 1 and then 0 here, so the body runs three times.
  spv::Id remaining =
      builder_->createBinOp(spv::OpISub, type_uint_, old_count_x, builder_->makeUintConstant(1));
  spv::Id old_address = builder_->createLoad(var_main_loop_address_, spv::NoPrecision);

  // Breaking on a true predicate tests "none remaining or predicate" and breaks if so. Otherwise
  // the test is for continuing: "some remaining", and for a break on false also "and predicate".
  // Choosing the form this way avoids negating the predicate. The weights favour continuing in
  // both.
  const bool break_on_true = instr.is_predicated_break && instr.predicate_condition;
  spv::Id condition = builder_->createBinOp(break_on_true ? spv::OpIEqual : spv::OpINotEqual,
                                            type_bool_, remaining, const_uint_0_);
  if (instr.is_predicated_break) {
    spv::Id predicate = builder_->createLoad(var_main_predicate_, spv::NoPrecision);
    condition =
        builder_->createBinOp(instr.predicate_condition ? spv::OpLogicalOr : spv::OpLogicalAnd,
                              type_bool_, condition, predicate);
  }
  spv::Block& continue_path = builder_->makeNewBlock();
  spv::Block& break_block = builder_->makeNewBlock();
  builder_->createSelectionMerge(&break_block, spv::SelectionControlMaskNone);
  if (break_on_true) {
    CreateWeightedConditionalBranch(condition, break_block, continue_path, 1, 2);
  } else {
    CreateWeightedConditionalBranch(condition, continue_path, break_block, 2, 1);
  }

  builder_->setBuildPoint(&continue_path);
  builder_->createStore(builder_->createCompositeInsert(remaining, old_count, type_uint4_, 0),
                        var_main_loop_count_);
  spv::Id loop_constant = LoadLoopConstant(instr.loop_constant_index);
  // Sign-extended, so aL can count down: a step byte of 0xFF adds -1.
  spv::Id step =
      builder_->createTriOp(spv::OpBitFieldSExtract, type_int_,
                            builder_->createUnaryOp(spv::OpBitcast, type_int_, loop_constant),
                            builder_->makeIntConstant(16), builder_->makeIntConstant(8));
  spv::Id address_x = builder_->createCompositeExtract(old_address, type_int_, 0);
  builder_->createStore(builder_->createCompositeInsert(
                            builder_->createBinOp(spv::OpIAdd, type_int_, address_x, step),
                            old_address, type_int4_, 0),
                        var_main_loop_address_);
  if (main_switch_header_) {
    BranchToMainLoopContinue(instr.loop_body_address);
  } else {
    builder_->createBranch(main_program_end_);
  }

  builder_->setBuildPoint(&break_block);
  // Pops both stacks from the values loaded before the branch, undoing the push of
  // ProcessLoopStart: (1, 5, 0, 0) becomes (5, 0, 0, 0), and the enclosing loop finds its own
  // count and aL in x again.
  builder_->createStore(
      builder_->createCompositeConstruct(
          type_uint4_, {builder_->createCompositeExtract(old_count, type_uint_, 1),
                        builder_->createCompositeExtract(old_count, type_uint_, 2),
                        builder_->createCompositeExtract(old_count, type_uint_, 3), const_uint_0_}),
      var_main_loop_count_);
  builder_->createStore(
      builder_->createCompositeConstruct(
          type_int4_, {builder_->createCompositeExtract(old_address, type_int_, 1),
                       builder_->createCompositeExtract(old_address, type_int_, 2),
                       builder_->createCompositeExtract(old_address, type_int_, 3), const_int_0_}),
      var_main_loop_address_);
}

void SpirvShaderTranslator::ProcessJump(const ParsedJump& instr) {
  UpdateExecCondition(uint32_t(instr.kind), instr.bool_constant_index, instr.condition);
  // The call above may return early with an instruction predicate still open, which would make the
  // jump depend on it too.
  CloseInstructionPredicate();
  // The code under this condition has already left, for instance through an ending exec with the
  // same condition, so the jump can't be reached.
  if (builder_->getBuildPoint()->isTerminated()) {
    return;
  }
  if (main_switch_header_) {
    BranchToMainLoopContinue(instr.target_address);
  } else {
    builder_->createBranch(main_program_end_);
  }
}

// Writes out the memory export data pending from before this alloc, then prepares for a new export
// if one starts. export_eM_before has one bit for each of the five data variables; with 0 and no
// new export, even the open conditions are left alone.
void SpirvShaderTranslator::ProcessAlloc(const ParsedAlloc& instr, uint8_t export_eM_before) {
  const bool starts_export =
      instr.kind == ucode::AllocKind::kMemoryExport && current_shader().memexport_eM_written() != 0;
  if (!export_eM_before && !starts_export) {
    return;
  }
  // The export and the resets have to happen on every path, not just where the last exec's
  // condition held.
  CloseExecCondition();
  EnsureOpenBlock();
  if (export_eM_before && var_main_memexport_data_written_) {
    ExportToMemory(export_eM_before);
    // Cleared once exported, so that the same data isn't taken for written again at the next
    // export.
    builder_->createStore(const_uint_0_, var_main_memexport_data_written_);
    for (uint32_t i = 0; i < 5; ++i) {
      if ((export_eM_before & (1u << i)) && var_main_memexport_data_[i]) {
        builder_->createStore(const_float_vectors_0_[3], var_main_memexport_data_[i]);
      }
    }
  }
  // Has to come after the pending export above, so that the address is not cleared before that
  // export is done.
  if (starts_export && var_main_memexport_address_) {
    builder_->createStore(const_float_vectors_0_[3], var_main_memexport_address_);
  }
}

}  // namespace qov::graphics
