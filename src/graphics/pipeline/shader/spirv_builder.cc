/*
 * Appends SPIR-V instructions at glslang's current build point and returns their result ids. The
 * plain helpers each build one instruction or type, while IfBuilder and SwitchBuilder lay out
 * whole selections. Both remember the header block at construction, let the caller emit code into
 * the path blocks, and go back at the end to write the header's merge and branch. The merge block
 * joins the function last, and code continues there. The last two methods map label ids to blocks
 * and clean up decorations once a function's code is complete.
 */
#include "graphics/pipeline/shader/spirv_builder.h"

#include <unordered_set>

namespace qov::graphics {

// The key function: this unit is compiled without run-time type information (CMakeLists.txt).
SpirvBuilder::~SpirvBuilder() = default;

// Follows the offsets one level at a time to find the pointee type. A struct member's type depends
// on its index, so that offset must be a scalar constant; other levels take any id. With a base
// pointing to a struct {uint, float4[2]}, the offsets {1, i, 2} lead to the array, then float4,
// then float.
spv::Id SpirvBuilder::createAccessChain(spv::StorageClass storage_class, spv::Id base,
                                        const std::vector<spv::Id>& offsets) {
  spv::Id type = getContainedTypeId(getTypeId(base));
  for (spv::Id offset : offsets) {
    type = isStructType(type) ? getContainedTypeId(type, getConstantScalar(offset))
                              : getContainedTypeId(type);
  }
  auto chain = std::make_unique<spv::Instruction>(getUniqueId(), makePointer(storage_class, type),
                                                  spv::OpAccessChain);
  chain->addIdOperand(base);
  for (spv::Id offset : offsets) {
    chain->addIdOperand(offset);
  }
  // The id is read before the move, because the unique_ptr is null afterwards.
  spv::Id result = chain->getResultId();
  buildPoint->addInstruction(std::move(chain));
  return result;
}

spv::Id SpirvBuilder::makeArrayTypeWithStride(spv::Id element, uint32_t count, uint32_t stride) {
  // With a nonzero stride glslang makes a new array type instead of reusing one, so the decoration
  // below lands once on each type.
  spv::Id type = makeArrayType(element, makeUintConstant(count), int(stride));
  addDecoration(type, spv::DecorationArrayStride, int(stride));
  return type;
}

spv::Id SpirvBuilder::createQuadOp(spv::Op op_code, spv::Id type_id, spv::Id operand1,
                                   spv::Id operand2, spv::Id operand3, spv::Id operand4) {
  // A specialization constant lives among the module's constants, so nothing is added to the
  // current block in this mode.
  if (isInSpecConstCodeGenMode()) {
    return createSpecConstantOp(op_code, type_id, {operand1, operand2, operand3, operand4}, {});
  }
  auto instruction = std::make_unique<spv::Instruction>(getUniqueId(), type_id, op_code);
  instruction->addIdOperand(operand1);
  instruction->addIdOperand(operand2);
  instruction->addIdOperand(operand3);
  instruction->addIdOperand(operand4);
  spv::Id result = instruction->getResultId();
  buildPoint->addInstruction(std::move(instruction));
  return result;
}

spv::Id SpirvBuilder::createNoContractionUnaryOp(spv::Op op_code, spv::Id type_id,
                                                 spv::Id operand) {
  spv::Id result = createUnaryOp(op_code, type_id, operand);
  // A decoration names its target by id, so the operation has to be created first.
  addDecoration(result, spv::DecorationNoContraction);
  return result;
}

spv::Id SpirvBuilder::createNoContractionBinOp(spv::Op op_code, spv::Id type_id, spv::Id operand1,
                                               spv::Id operand2) {
  spv::Id result = createBinOp(op_code, type_id, operand1, operand2);
  addDecoration(result, spv::DecorationNoContraction);
  return result;
}

namespace {

// Shared tail of the three builtin calls. The operands follow the order OpExtInst demands: the
// set's id, the instruction number, then the arguments.
spv::Id AppendExtInst(spv::Block& block, spv::Id result_id, spv::Id result_type, spv::Id builtins,
                      int instruction, std::initializer_list<spv::Id> operands) {
  auto inst = std::make_unique<spv::Instruction>(result_id, result_type, spv::OpExtInst);
  inst->addIdOperand(builtins);
  // The instruction number is a literal word, not the id of a constant.
  inst->addImmediateOperand(unsigned(instruction));
  for (spv::Id operand : operands) {
    inst->addIdOperand(operand);
  }
  block.addInstruction(std::move(inst));
  return result_id;
}

}  // namespace

spv::Id SpirvBuilder::createUnaryBuiltinCall(spv::Id result_type, spv::Id builtins, int instruction,
                                             spv::Id operand) {
  return AppendExtInst(*buildPoint, getUniqueId(), result_type, builtins, instruction, {operand});
}

spv::Id SpirvBuilder::createBinaryBuiltinCall(spv::Id result_type, spv::Id builtins,
                                              int instruction, spv::Id operand1, spv::Id operand2) {
  return AppendExtInst(*buildPoint, getUniqueId(), result_type, builtins, instruction,
                       {operand1, operand2});
}

spv::Id SpirvBuilder::createTernaryBuiltinCall(spv::Id result_type, spv::Id builtins,
                                               int instruction, spv::Id operand1, spv::Id operand2,
                                               spv::Id operand3) {
  return AppendExtInst(*buildPoint, getUniqueId(), result_type, builtins, instruction,
                       {operand1, operand2, operand3});
}

// Returns null when the id has no instruction in the table. CompleteTranslation uses this to turn
// the parent labels of a phi back into blocks.
spv::Block* SpirvBuilder::GetBlockOfLabel(spv::Id label_id) const {
  spv::Instruction* label = module.getInstruction(label_id);
  return label ? label->getBlock() : nullptr;
}

void SpirvBuilder::DropDecorationsOfUnwrittenCode(spv::Function& function) {
  std::unordered_set<spv::Block*> written;
  // This is the traversal glslang uses when it writes a function out, so the set matches the
  // blocks that end up in the binary. Run it only after the last branch is in place.
  spv::inReadableOrder(
      function.getEntryBlock(),
      [&written](spv::Block* block, spv::ReachReason, spv::Block*) { written.insert(block); });
  std::unordered_set<spv::Id> unwritten;
  for (spv::Block* block : function.getBlocks()) {
    if (written.count(block)) {
      continue;
    }
    for (const std::unique_ptr<spv::Instruction>& instruction : block->getInstructions()) {
      // Instructions without a result share NoResult and can't be the target of a decoration.
      if (instruction->getResultId() != spv::NoResult) {
        unwritten.insert(instruction->getResultId());
      }
    }
  }
  if (unwritten.empty()) {
    return;
  }
  // Operand 0 of a decoration is its target. Types and global variables are not in the set, so
  // their decorations stay.
  std::erase_if(decorations, [&unwritten](const std::unique_ptr<spv::Instruction>& decoration) {
    return decoration->getNumOperands() > 0 && unwritten.count(decoration->getIdOperand(0)) != 0;
  });
}

// Leaves the header without a terminator until makeEndIf, so each IfBuilder needs that call. The
// initializers use function_ and header_block_ to make the later members, which ties them to the
// declaration order in the class. Both phi parents start as the header.
SpirvBuilder::IfBuilder::IfBuilder(spv::Id condition, unsigned int control, SpirvBuilder& builder,
                                   unsigned int then_weight, unsigned int else_weight)
    : builder_(builder),
      condition_(condition),
      control_(control),
      then_weight_(then_weight),
      else_weight_(else_weight),
      function_(builder.getBuildPoint()->getParent()),
      header_block_(builder.getBuildPoint()),
      then_block_(new spv::Block(builder.getUniqueId(), function_)),
      merge_block_(*new spv::Block(builder.getUniqueId(), function_)),
      then_phi_parent_(header_block_->getId()),
      else_phi_parent_(header_block_->getId()) {
  function_.addBlock(then_block_);
  builder_.setBuildPoint(then_block_);
}

void SpirvBuilder::IfBuilder::makeBeginElse(bool branch_to_merge) {
  if (branch_to_merge) {
    // The parent is the current block, not then_block_: a nested selection may have moved the
    // build point, and OpPhi must name the block that really branches to the merge.
    then_phi_parent_ = builder_.getBuildPoint()->getId();
    builder_.createBranch(&merge_block_);
  }
  else_block_ = new spv::Block(builder_.getUniqueId(), function_);
  function_.addBlock(else_block_);
  builder_.setBuildPoint(else_block_);
}

void SpirvBuilder::IfBuilder::makeEndIf(bool branch_to_merge) {
  // Records the parent of whichever path is open. Without an else block, else_phi_parent_ stays
  // the header, whose false edge goes straight to the merge.
  if (branch_to_merge) {
    (else_block_ ? else_phi_parent_ : then_phi_parent_) = builder_.getBuildPoint()->getId();
    builder_.createBranch(&merge_block_);
  }
  // OpSelectionMerge must stand directly before the header's branch, so both are written together
  // here.
  builder_.setBuildPoint(header_block_);
  builder_.createSelectionMerge(&merge_block_, control_);
  spv::Block* second = else_block_ ? else_block_ : &merge_block_;
  auto branch = std::make_unique<spv::Instruction>(spv::OpBranchConditional);
  branch->addIdOperand(condition_);
  branch->addIdOperand(then_block_->getId());
  branch->addIdOperand(second->getId());
  // The weights are literals that come as a pair or not at all: 0 and 1 still emits both.
  if (then_weight_ || else_weight_) {
    branch->addImmediateOperand(then_weight_);
    branch->addImmediateOperand(else_weight_);
  }
  header_block_->addInstruction(std::move(branch));
  // Adding the branch by hand does not link the blocks. Without these links the traversal would
  // not find the paths, and they would be left out of the module.
  then_block_->addPredecessor(header_block_);
  second->addPredecessor(header_block_);
  function_.addBlock(&merge_block_);
  builder_.setBuildPoint(&merge_block_);
}

// Passes value, parent, value, parent, as OpPhi expects. Both values need the same type, and both
// paths must have branched to the merge.
spv::Id SpirvBuilder::IfBuilder::createMergePhi(spv::Id then_variable,
                                                spv::Id else_variable) const {
  return builder_.createQuadOp(spv::OpPhi, builder_.getTypeId(then_variable), then_variable,
                               then_phi_parent_, else_variable, else_phi_parent_);
}

SpirvBuilder::SwitchBuilder::SwitchBuilder(spv::Id selector, unsigned int control,
                                           SpirvBuilder& builder)
    : builder_(builder),
      selector_(selector),
      control_(control),
      function_(builder.getBuildPoint()->getParent()),
      header_block_(builder.getBuildPoint()),
      merge_block_(*new spv::Block(builder.getUniqueId(), function_)),
      default_phi_parent_(header_block_->getId()) {}

// Closes the open case. A block that already ended, for example with a loop branch, must not get a
// second terminator.
void SpirvBuilder::SwitchBuilder::EndSegment() {
  if (state_ == State::kInCase && !builder_.getBuildPoint()->isTerminated()) {
    builder_.createBranch(&merge_block_);
  }
  state_ = State::kNone;
}

void SpirvBuilder::SwitchBuilder::makeBeginCase(unsigned int literal) {
  EndSegment();
  auto* block = new spv::Block(builder_.getUniqueId(), function_);
  function_.addBlock(block);
  // OpSwitch needs its full target list, so the pairs are collected until makeEndSwitch.
  cases_.emplace_back(literal, block->getId());
  block->addPredecessor(header_block_);
  builder_.setBuildPoint(block);
  state_ = State::kInCase;
}

// Reuses the last block's id: beginning case 2 and then adding 3 gives the pairs (2, b) and (3,
// b). The block is linked to the header just once. Before the first case the call does nothing.
void SpirvBuilder::SwitchBuilder::addCurrentCaseLiteral(unsigned int literal) {
  if (!cases_.empty()) {
    cases_.emplace_back(literal, cases_.back().second);
  }
}

void SpirvBuilder::SwitchBuilder::makeEndSwitch() {
  // Has to come before the move to the header, since it branches from the current build point.
  EndSegment();
  builder_.setBuildPoint(header_block_);
  builder_.createSelectionMerge(&merge_block_, control_);
  auto switch_instruction = std::make_unique<spv::Instruction>(spv::OpSwitch);
  switch_instruction->addIdOperand(selector_);
  switch_instruction->addIdOperand(merge_block_.getId());
  merge_block_.addPredecessor(header_block_);
  for (const auto& [literal, block_id] : cases_) {
    switch_instruction->addImmediateOperand(literal);
    switch_instruction->addIdOperand(block_id);
  }
  header_block_->addInstruction(std::move(switch_instruction));
  function_.addBlock(&merge_block_);
  builder_.setBuildPoint(&merge_block_);
  state_ = State::kEnded;
}

}  // namespace qov::graphics
