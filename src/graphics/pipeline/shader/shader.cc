/*
 * Holds a shader's microcode as host-order words, owns its translations in a map keyed by
 * modification, and derives a few read-only results from them. The constructor fills the words,
 * which the dump later writes to disk. The interpolator mask relies on register facts that the
 * analysis stores, so it is meaningful only after that has run. The free slot reader at the end
 * gives bounds-checked access to three-word instructions.
 */
#include "graphics/pipeline/shader/shader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/byte_order.h"
#include "core/filesystem.h"
#include "core/logging.h"

namespace qov::graphics {

Shader::Translation::~Translation() = default;

Shader::Shader(Type type, uint64_t ucode_data_hash, const uint32_t* ucode_dwords,
               size_t dword_count, bool byte_swap)
    : type_(type), ucode_data_(dword_count), ucode_data_hash_(ucode_data_hash) {
  // With no words the source pointer is never read.
  if (!dword_count) {
    return;
  }
  if (!byte_swap) {
    std::copy_n(ucode_dwords, dword_count, ucode_data_.data());
    return;
  }
  // OR-ing the two addresses tests both for 32-byte alignment at once: 0x1000 and 0x2010 give
  // 0x3010, whose low five bits are 0x10, so the unaligned copy is taken.
  const bool aligned = ((reinterpret_cast<uintptr_t>(ucode_data_.data()) |
                         reinterpret_cast<uintptr_t>(ucode_dwords)) &
                        0x1F) == 0;
  if (aligned) {
    memory::CopyAndSwap32Aligned(ucode_data_.data(), ucode_dwords, dword_count);
  } else {
    memory::CopyAndSwap32Unaligned(ucode_data_.data(), ucode_dwords, dword_count);
  }
}

// The translations go first: a derived translation may still look at its shader.
Shader::~Shader() {
  translations_.clear();
}

// The caller takes ownership of the raw pointer; GetOrCreateTranslation puts it straight into a
// unique_ptr.
Shader::Translation* Shader::CreateTranslationInstance(uint64_t modification) {
  return new Translation(*this, modification);
}

Shader::Translation* Shader::GetOrCreateTranslation(uint64_t modification, bool* created) {
  auto it = translations_.find(modification);
  if (it != translations_.end()) {
    if (created) {
      *created = false;
    }
    return it->second.get();
  }
  Translation* translation = CreateTranslationInstance(modification);
  // Rehashing moves the unique_ptr but not the object, so returned pointers stay valid until this
  // entry is erased or the shader is destroyed.
  translations_.emplace(modification, std::unique_ptr<Translation>(translation));
  if (created) {
    *created = true;
  }
  return translation;
}

void Shader::DestroyTranslation(uint64_t modification) {
  translations_.erase(modification);
}

Shader::Translation* Shader::GetTranslation(uint64_t modification) const {
  auto it = translations_.find(modification);
  return it != translations_.end() ? it->second.get() : nullptr;
}

Shader::DumpPaths Shader::DumpUcode(const std::filesystem::path& folder) const {
  DumpPaths paths;
  std::filesystem::path target = folder;
  if (!target.empty()) {
    std::error_code error;
    // The error_code overloads report failure through `error` instead of throwing. An empty folder
    // skips this block, leaving file names relative to the current directory.
    target = std::filesystem::absolute(target, error);
    if (!error) {
      std::filesystem::create_directories(target, error);
    }
    if (error) {
      QOV_LOG_WARN(kLogGpu, "Shader dump skipped: cannot make the folder {} ({})", folder.string(),
                   error.message());
      return paths;
    }
  }
  const char* extension = type_ == Type::kVertex ? "vert" : "frag";
  const std::filesystem::path binary_path =
      target / fmt::format("shader_{:016X}.ucode.bin.{}", ucode_data_hash_, extension);
  if (FILE* file = filesystem::OpenFile(binary_path, "wb")) {
    std::fwrite(ucode_data_.data(), sizeof(uint32_t), ucode_data_.size(), file);
    std::fclose(file);
    paths.binary = binary_path;
  }
  if (is_ucode_analyzed_) {
    const std::filesystem::path text_path =
        target / fmt::format("shader_{:016X}.ucode.{}", ucode_data_hash_, extension);
    if (FILE* file = filesystem::OpenFile(text_path, "w")) {
      std::fwrite(ucode_disassembly_.data(), 1, ucode_disassembly_.size(), file);
      std::fclose(file);
      paths.disassembly = text_path;
    }
  }
  return paths;
}

uint32_t Shader::GetInterpolatorInputMask(uint32_t sq_program_cntl, uint32_t sq_context_misc,
                                          uint32_t* param_gen_position) const {
  // Registers addressed dynamically cannot be bounded by the analysis, so the six-bit field plus
  // one also counts. With a static bound of 3 and a field of 7, the count is 8 and the mask 0xFF;
  // an enabled position of 2 then leaves 0xFB.
  const uint32_t dynamic_count =
      uses_register_dynamic_addressing_ ? ((sq_program_cntl >> 8) & 0x3F) + 1 : 0;
  const uint32_t count =
      std::min<uint32_t>(16, std::max<uint32_t>(register_static_address_bound_, dynamic_count));
  uint32_t mask = count >= 32 ? 0xFFFFFFFF : (1u << count) - 1;
  const uint32_t position = (sq_context_misc >> 8) & 0xFF;
  if ((sq_program_cntl >> 18 & 1) && position < count) {
    mask &= ~(1u << position);
    *param_gen_position = position;
  } else {
    *param_gen_position = 0xFFFFFFFF;
  }
  return mask;
}

bool ReadUcodeSlot(const std::vector<uint32_t>& ucode, uint32_t slot, uint32_t words[3]) {
  // Widened before multiplying: in 32 bits, slot 0x55555556 would wrap to word 2 and pass the
  // bounds check.
  const uint64_t first = uint64_t{slot} * 3;
  bool inside = true;
  for (uint32_t i = 0; i < 3; ++i) {
    // Checked per word, so a slot may be partly present: with 7 words, slot 2 yields word 6, then
    // two zeros, and returns false.
    if (first + i < ucode.size()) {
      words[i] = ucode[first + i];
    } else {
      words[i] = 0;
      inside = false;
    }
  }
  return inside;
}

}  // namespace qov::graphics
