/*
 * Validates and disassembles SPIR-V through SPIRV-Tools, and splits a module's words into
 * instructions that tests can query. SpirvModule parses once in its constructor, and each look-up
 * then scans the instruction list from the start, with the variable and constant queries going
 * through Definition. A malformed stream parses to an empty list, so look-ups on it report that
 * nothing was found.
 */
#include "graphics/pipeline/shader/support/spirv_tools.h"

#include <cstring>

#include <spirv-tools/libspirv.hpp>

namespace qov::graphics::test {

// The consumer gathers the validator's messages into a local string, one line each with its word
// index. The caller's string is replaced on success too, so text from an earlier call does not
// linger.
bool ValidateSpirv(const std::vector<uint32_t>& words, spv_target_env environment,
                   bool scalar_block_layout, std::string* messages) {
  spvtools::SpirvTools tools(environment);
  std::string collected;
  tools.SetMessageConsumer([&collected](spv_message_level_t, const char*,
                                        const spv_position_t& position, const char* message) {
    collected += "word " + std::to_string(position.index) + ": " + message + "\n";
  });
  spvtools::ValidatorOptions options;
  options.SetScalarBlockLayout(scalar_block_layout);
  bool valid = tools.Validate(words.data(), words.size(), options);
  if (messages) {
    *messages = std::move(collected);
  }
  return valid;
}

std::string DisassembleSpirv(const std::vector<uint32_t>& words) {
  // The universal environment is used because printing a module needs none of the Vulkan rules. On
  // failure the result is a fixed sentence, so callers can print it without a check.
  spvtools::SpirvTools tools(SPV_ENV_UNIVERSAL_1_5);
  std::string text;
  if (!tools.Disassemble(words, &text, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
    return "(the words do not disassemble)";
  }
  return text;
}

// Trailing bytes that do not fill a word are dropped: 10 bytes give 2 words. Copying avoids
// reading the bytes through a misaligned pointer and keeps the host's byte order.
std::vector<uint32_t> BytesToWords(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) {
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
  }
  return words;
}

// The first word of an instruction holds its length in the high half, counting itself, and its
// opcode in the low half. 0x00040015 is opcode 21 with three operands, and the next instruction
// starts four words on.
std::vector<SpirvInstruction> ReadSpirvInstructions(const std::vector<uint32_t>& words) {
  std::vector<SpirvInstruction> instructions;
  size_t i = 5;
  while (i < words.size()) {
    uint32_t count = words[i] >> 16;
    // A length of 0 would never advance the loop, and one past the end would read outside the
    // vector. Either discards the instructions already read, so callers never see a partial
    // module.
    if (count == 0 || i + count > words.size()) {
      return {};
    }
    SpirvInstruction instruction;
    instruction.opcode = words[i] & 0xFFFF;
    instruction.operands.assign(words.begin() + i + 1, words.begin() + i + count);
    instructions.push_back(std::move(instruction));
    i += count;
  }
  return instructions;
}

// Characters are packed four to a word, lowest byte first: 0x6E69616D reads as "main". Reading
// ends at the zero byte, or at the last operand if there is none.
std::string SpirvString(const SpirvInstruction& instruction, size_t first) {
  std::string text;
  for (size_t i = first; i < instruction.operands.size(); ++i) {
    for (int b = 0; b < 4; ++b) {
      char c = char(instruction.operands[i] >> (b * 8));
      if (!c) {
        return text;
      }
      text += c;
    }
  }
  return text;
}

namespace {
// Opcodes the look-ups use (from the SPIR-V specification).
constexpr uint32_t kOpName = 5, kOpTypeStruct = 30, kOpTypePointer = 32, kOpTypeArray = 28,
                   kOpTypeRuntimeArray = 29, kOpConstant = 43, kOpVariable = 59, kOpDecorate = 71,
                   kOpMemberDecorate = 72;
constexpr uint32_t kDecorationOffset = 35, kDecorationBinding = 33, kDecorationDescriptorSet = 34;

// The instruction's result id position: types, constants and variables have the result first,
// the others that have one after the result type.
bool ResultId(const SpirvInstruction& instruction, uint32_t* id) {
  // The listed opcodes are types, plus labels (248), with the id in operand 0. Constants and
  // variables take the default branch, where operand 0 is the result type: a variable with
  // operands {7, 12, 2} has id 12.
  switch (instruction.opcode) {
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case kOpTypeArray:
    case kOpTypeRuntimeArray:
    case kOpTypeStruct:
    case kOpTypePointer:
    case 33:
    case 248:
      if (instruction.operands.empty())
        return false;
      *id = instruction.operands[0];
      return true;
    default:
      if (instruction.operands.size() < 2)
        return false;
      *id = instruction.operands[1];
      return true;
  }
}
}  // namespace

// Fewer than two words give version 0. A malformed stream keeps its version word but has no
// instructions.
SpirvModule::SpirvModule(const std::vector<uint32_t>& words)
    : version_(words.size() > 1 ? words[1] : 0), instructions_(ReadSpirvInstructions(words)) {}

size_t SpirvModule::Count(uint32_t opcode) const {
  size_t count = 0;
  for (const SpirvInstruction& instruction : instructions_) {
    count += instruction.opcode == opcode;
  }
  return count;
}

// The first match in module order wins if several ids share a name. 0 can mean "not found" because
// SPIR-V ids start at 1.
uint32_t SpirvModule::IdNamed(const std::string& name) const {
  for (const SpirvInstruction& instruction : instructions_) {
    if (instruction.opcode == kOpName && SpirvString(instruction, 1) == name) {
      return instruction.operands[0];
    }
  }
  return 0;
}

std::vector<std::string> SpirvModule::Names() const {
  std::vector<std::string> names;
  for (const SpirvInstruction& instruction : instructions_) {
    if (instruction.opcode == kOpName) {
      names.push_back(SpirvString(instruction, 1));
    }
  }
  return names;
}

// The pointer refers into this module's list and must not outlive it.
const SpirvInstruction* SpirvModule::Definition(uint32_t id) const {
  for (const SpirvInstruction& instruction : instructions_) {
    uint32_t result;
    // Names and decorations target an id without defining one, and their second operand could pass
    // for a result: a decoration {9, 33, 0} would look like the definition of id 33. Opcode 6 is
    // OpMemberName.
    if (instruction.opcode != kOpName && instruction.opcode != kOpDecorate &&
        instruction.opcode != kOpMemberDecorate && instruction.opcode != 6 &&
        ResultId(instruction, &result) && result == id) {
      return &instruction;
    }
  }
  return nullptr;
}

std::vector<uint32_t> SpirvModule::MemberOffsets(uint32_t type) const {
  std::vector<uint32_t> offsets;
  for (const SpirvInstruction& instruction : instructions_) {
    if (instruction.opcode == kOpMemberDecorate && instruction.operands.size() >= 4 &&
        instruction.operands[0] == type && instruction.operands[2] == kDecorationOffset) {
      uint32_t member = instruction.operands[1];
      // The list reaches only to the highest member with an offset, and gaps hold 0xFFFFFFFF.
      // Offsets 0 and 16 on members 0 and 2 give {0, 0xFFFFFFFF, 16}.
      if (offsets.size() <= member) {
        offsets.resize(member + 1, 0xFFFFFFFF);
      }
      offsets[member] = instruction.operands[3];
    }
  }
  return offsets;
}

std::vector<uint32_t> SpirvModule::Decorations(uint32_t id) const {
  std::vector<uint32_t> decorations;
  for (const SpirvInstruction& instruction : instructions_) {
    if (instruction.opcode == kOpDecorate && instruction.operands.size() >= 2 &&
        instruction.operands[0] == id) {
      decorations.push_back(instruction.operands[1]);
    }
  }
  return decorations;
}

uint32_t SpirvModule::BlockTypeOfVariable(uint32_t variable) const {
  const SpirvInstruction* definition = Definition(variable);
  if (!definition || definition->opcode != kOpVariable) {
    return 0;
  }
  uint32_t type = definition->operands[0];
  // Four steps are enough for a pointer, two nested arrays and the struct. The bound also ends the
  // walk on a module whose types refer to each other in a circle.
  for (int depth = 0; depth < 4; ++depth) {
    const SpirvInstruction* type_definition = Definition(type);
    if (!type_definition) {
      return 0;
    }
    switch (type_definition->opcode) {
      case kOpTypePointer:
        type = type_definition->operands[2];
        break;
      case kOpTypeArray:
      case kOpTypeRuntimeArray:
        type = type_definition->operands[1];
        break;
      case kOpTypeStruct:
        return type;
      default:
        return 0;
    }
  }
  return 0;
}

uint32_t SpirvModule::StorageClassOf(uint32_t variable) const {
  const SpirvInstruction* definition = Definition(variable);
  // 0 is a real storage class (UniformConstant), so an id that is not a variable gives 0xFFFFFFFF
  // instead.
  return definition && definition->opcode == kOpVariable ? definition->operands[2] : 0xFFFFFFFF;
}

// True only when both decorations are present. Each output is written as its decoration is found,
// so one of them may have changed even when the result is false.
bool SpirvModule::Binding(uint32_t id, uint32_t* set, uint32_t* binding) const {
  bool has_set = false, has_binding = false;
  for (const SpirvInstruction& instruction : instructions_) {
    if (instruction.opcode == kOpDecorate && instruction.operands.size() >= 3 &&
        instruction.operands[0] == id) {
      if (instruction.operands[1] == kDecorationDescriptorSet) {
        *set = instruction.operands[2];
        has_set = true;
      } else if (instruction.operands[1] == kDecorationBinding) {
        *binding = instruction.operands[2];
        has_binding = true;
      }
    }
  }
  return has_set && has_binding;
}

// Operands are the type, the id and then the value, so this is the first value word; for a 64-bit
// constant that is the low half.
bool SpirvModule::ConstantValue(uint32_t id, uint32_t* value) const {
  const SpirvInstruction* definition = Definition(id);
  if (!definition || definition->opcode != kOpConstant || definition->operands.size() < 3) {
    return false;
  }
  *value = definition->operands[2];
  return true;
}

}  // namespace qov::graphics::test

namespace qov::graphics::test {
// The word holds the major version in bits 16-23 and the minor in bits 8-15, so 1.4 is 0x10400.
// Tests run from the newest down, and versions between the steps take the lower one: 1.2 validates
// as Vulkan 1.0.
spv_target_env TargetEnvironmentForSpirvVersion(uint32_t spirv_version) {
  if (spirv_version >= 0x10500) {
    return SPV_ENV_VULKAN_1_2;
  }
  if (spirv_version >= 0x10400) {
    return SPV_ENV_VULKAN_1_1_SPIRV_1_4;
  }
  return spirv_version >= 0x10300 ? SPV_ENV_VULKAN_1_1 : SPV_ENV_VULKAN_1_0;
}
}  // namespace qov::graphics::test
