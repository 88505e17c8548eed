#pragma once

// SPIR-V checks for the shader suites: in-process validation with SPIRV-Tools and a reader of
// module words into instructions, so tests can look at what a module declares.

#include <cstdint>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.h>

namespace qov::graphics::test {

// Validates `words` for `environment` (SPV_ENV_VULKAN_1_0 and so on), with the scalar block
// layout rule when asked; false with the validator's messages in `messages`.
bool ValidateSpirv(const std::vector<uint32_t>& words, spv_target_env environment,
                   bool scalar_block_layout, std::string* messages = nullptr);
// The module's text form (for failure messages), or the disassembler's error.
std::string DisassembleSpirv(const std::vector<uint32_t>& words);
std::vector<uint32_t> BytesToWords(const std::vector<uint8_t>& bytes);

struct SpirvInstruction {
  uint32_t opcode = 0;
  std::vector<uint32_t> operands;  // every word after the first
};

// The instructions after the five-word header (empty for a malformed stream).
std::vector<SpirvInstruction> ReadSpirvInstructions(const std::vector<uint32_t>& words);

// The literal string starting at operand `first` of `instruction`.
std::string SpirvString(const SpirvInstruction& instruction, size_t first);

// A parsed module with a few look-ups by name and decoration.
class SpirvModule {
 public:
  explicit SpirvModule(const std::vector<uint32_t>& words);

  const std::vector<SpirvInstruction>& instructions() const& { return instructions_; }
  // A temporary's instructions would end with it, before a range-for over them runs.
  const std::vector<SpirvInstruction>& instructions() const&& = delete;
  uint32_t version() const { return version_; }
  size_t Count(uint32_t opcode) const;
  // The id named `name` by OpName, or 0.
  uint32_t IdNamed(const std::string& name) const;
  // Every OpName.
  std::vector<std::string> Names() const;
  // The instruction defining `id`, or null.
  const SpirvInstruction* Definition(uint32_t id) const;
  // The Offset decorations of the members of struct `type`, by member index.
  std::vector<uint32_t> MemberOffsets(uint32_t type) const;
  // Decorations (without their literals) of `id`.
  std::vector<uint32_t> Decorations(uint32_t id) const;
  // The struct type behind the variable `variable` (through its pointer and arrays), or 0.
  uint32_t BlockTypeOfVariable(uint32_t variable) const;
  // The storage class of the variable.
  uint32_t StorageClassOf(uint32_t variable) const;
  // The uniform and storage variables: (set, binding) of each decorated id.
  bool Binding(uint32_t id, uint32_t* set, uint32_t* binding) const;
  // The value of an integer OpConstant.
  bool ConstantValue(uint32_t id, uint32_t* value) const;

 private:
  uint32_t version_ = 0;
  std::vector<SpirvInstruction> instructions_;
};

}  // namespace qov::graphics::test

namespace qov::graphics::test {
// The validator environment of modules of a SPIR-V version word: vulkan1.0, vulkan1.1,
// vulkan1.1spv1.4 and vulkan1.2 for 1.0, 1.3, 1.4 and 1.5.
spv_target_env TargetEnvironmentForSpirvVersion(uint32_t spirv_version);
}  // namespace qov::graphics::test
