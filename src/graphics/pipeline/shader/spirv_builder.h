#pragma once

// The program's SPIR-V module builder: glslang's builder with the instructions and constructs that
// shader translation and the generated shaders need besides its own ones: four-operand
// instructions, GLSL.std.450 calls with an explicit result type, arithmetic that the driver must
// not fuse, and if and switch constructs whose selection control and branch weights the caller
// chooses and at whose merges the caller builds OpPhi instructions.
//
// Debian's glslang is built without run-time type information: units that call the builder's
// members are compiled without UBSan's dynamic-type check (see this folder's CMakeLists.txt).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glslang/SPIRV/SpvBuilder.h>

namespace qov::graphics {

class SpirvBuilder : public spv::Builder {
 public:
  // glslang's constructor leaves two debug-information flags unset, and leaving a function
  // copies one of them into the flag that turns on debug information: after the first function
  // that is left, the next function entry would read whatever the memory held, and with a set
  // byte emit debug instructions or read its parameter names out of an empty list (a crash at
  // the second memory-export function of a shader). They are cleared here.
  SpirvBuilder(unsigned int spirv_version, unsigned int user_number, spv::SpvBuildLogger* logger)
      : spv::Builder(spirv_version, user_number, logger) {
    restoreNonSemanticShaderDebugInfo = false;
    emitNonSemanticShaderDebugSource = false;
  }
  ~SpirvBuilder() override;

  // OpSelectionMerge before a branch that the caller builds itself.
  using spv::Builder::createSelectionMerge;

  // OpAccessChain into `base` through `offsets` (constants for struct members), its type found
  // from those operands. glslang's own form reads the builder's access-chain state instead.
  spv::Id createAccessChain(spv::StorageClass storage_class, spv::Id base,
                            const std::vector<spv::Id>& offsets);

  // An array of `count` elements with the ArrayStride decoration (glslang's builder only uses the
  // stride to keep such arrays apart from others).
  spv::Id makeArrayTypeWithStride(spv::Id element, uint32_t count, uint32_t stride);

  // Four id operands; while specialization-constant operations are being generated, a
  // specialization-constant operation of them instead.
  spv::Id createQuadOp(spv::Op op_code, spv::Id type_id, spv::Id operand1, spv::Id operand2,
                       spv::Id operand3, spv::Id operand4);

  // glslang's one- and two-operand operations with NoContraction on the result.
  spv::Id createNoContractionUnaryOp(spv::Op op_code, spv::Id type_id, spv::Id operand);
  spv::Id createNoContractionBinOp(spv::Op op_code, spv::Id type_id, spv::Id operand1,
                                   spv::Id operand2);

  // OpExtInst of `instruction` of the imported set `builtins`.
  spv::Id createUnaryBuiltinCall(spv::Id result_type, spv::Id builtins, int instruction,
                                 spv::Id operand);
  spv::Id createBinaryBuiltinCall(spv::Id result_type, spv::Id builtins, int instruction,
                                  spv::Id operand1, spv::Id operand2);
  spv::Id createTernaryBuiltinCall(spv::Id result_type, spv::Id builtins, int instruction,
                                   spv::Id operand1, spv::Id operand2, spv::Id operand3);

  // A selection on a bool: construction makes the then block current; makeEndIf emits the
  // header's merge and branch and makes the merge block current. Weights of 0 and 0 emit none.
  class IfBuilder {
   public:
    IfBuilder(spv::Id condition, unsigned int control, SpirvBuilder& builder,
              unsigned int then_weight = 0, unsigned int else_weight = 0);
    IfBuilder(const IfBuilder&) = delete;
    IfBuilder& operator=(const IfBuilder&) = delete;

    // Ends the then path (branching to the merge when `branch_to_merge`) and makes a new else
    // block current.
    void makeBeginElse(bool branch_to_merge = true);
    // Ends the current path (branching to the merge when `branch_to_merge`; otherwise the caller
    // has terminated it).
    void makeEndIf(bool branch_to_merge = true);

    // The merge's OpPhi of the then value and of the else value (or of the value the merge sees
    // from the header without an else). The first instruction after makeEndIf.
    spv::Id createMergePhi(spv::Id then_variable, spv::Id else_variable) const;

    spv::Block& getMergeBlock() const { return merge_block_; }
    spv::Id getThenPhiParent() const { return then_phi_parent_; }
    spv::Id getElsePhiParent() const { return else_phi_parent_; }

   private:
    SpirvBuilder& builder_;
    spv::Id condition_;
    unsigned int control_;
    unsigned int then_weight_;
    unsigned int else_weight_;
    spv::Function& function_;
    spv::Block* header_block_;
    spv::Block* then_block_;
    spv::Block* else_block_ = nullptr;
    spv::Block& merge_block_;
    spv::Id then_phi_parent_;
    spv::Id else_phi_parent_;
  };

  // A switch on an integer: cases in the order begun, the merge block as default target.
  class SwitchBuilder {
   public:
    SwitchBuilder(spv::Id selector, unsigned int control, SpirvBuilder& builder);
    SwitchBuilder(const SwitchBuilder&) = delete;
    SwitchBuilder& operator=(const SwitchBuilder&) = delete;

    // Ends the open case (falling through to the merge when it is not terminated) and starts a
    // new case block for `literal`.
    void makeBeginCase(unsigned int literal);
    // The case begun last also handles `literal`.
    void addCurrentCaseLiteral(unsigned int literal);
    void makeEndSwitch();

    // The block from which the default edge reaches the merge: the header.
    spv::Id getDefaultPhiParent() const { return default_phi_parent_; }
    spv::Block& getMergeBlock() const { return merge_block_; }

   private:
    enum class State { kNone, kInCase, kEnded };
    void EndSegment();

    SpirvBuilder& builder_;
    spv::Id selector_;
    unsigned int control_;
    spv::Function& function_;
    spv::Block* header_block_;
    spv::Block& merge_block_;
    spv::Id default_phi_parent_;
    std::vector<std::pair<unsigned int, spv::Id>> cases_;
    State state_ = State::kNone;
  };

  // The id's block, from the module's table (the label's instruction).
  spv::Block* GetBlockOfLabel(spv::Id label_id) const;

  // Drops the decorations of the results of `function`'s blocks that the module does not write out
  // (blocks nothing reaches, such as code after a terminator): a decoration naming a result that
  // is never defined makes the module invalid.
  void DropDecorationsOfUnwrittenCode(spv::Function& function);
};

}  // namespace qov::graphics
