#pragma once

// The title's executable as loaded: read through the virtual file system, decoded, patched with
// its delta patch when one is given, placed in guest memory and its variable imports patched.
// The kernel's user module object wraps one of these.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "system/executable_image.h"

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

// Answers a variable import: the export's name and, when the export is implemented, the guest
// address of its variable. The export tables provide this; without them every import is
// unimplemented.
struct VariableImportAnswer {
  std::string name;
  std::optional<uint32_t> address;
};
using VariableImportResolver =
    std::function<VariableImportAnswer(const std::string& library, uint16_t ordinal)>;

class XexModule {
 public:
  explicit XexModule(memory::Memory* memory) : memory_(memory) {}
  ~XexModule();
  XexModule(const XexModule&) = delete;
  XexModule& operator=(const XexModule&) = delete;

  // Decodes `image_file` (a container image or a PowerPC ELF), applies `patch_file` when one is
  // given (an empty one fails: "title update: the patch file is empty"), and places the result in
  // guest memory. Answers 0, or a failure status with the reason in `error`: 0xC000007B for a
  // broken image or patch, 0xC0000017 for a range guest memory cannot take (checked before the
  // image is decoded). On failure nothing stays in guest memory.
  uint32_t Load(std::span<const uint8_t> image_file,
                std::optional<std::span<const uint8_t>> patch_file, const system::ImageKeys& keys,
                std::string* error);

  // Writes every variable import of the title: the export's address when it is implemented
  // ("Patched variable import {}:{:#x} ({}) -> {:#x}"), otherwise the placeholder 0xD000BEEF with
  // the ordinal's low 12 bits in bits 16-27 ("Variable import {}:{:#x} ({}) not implemented").
  void SetupLibraryImports(const VariableImportResolver& resolver);

  // Takes the image out of guest memory.
  void Unload();

  bool loaded() const { return loaded_; }
  const system::ExecutableImage& image() const { return image_; }
  uint32_t title_id() const { return image_.title_id; }
  uint32_t entry_point() const { return image_.entry_point; }
  uint32_t default_stack_size() const { return image_.default_stack_size; }

  // The placeholder stored for a variable import without an implementation.
  static constexpr uint32_t UnimplementedVariablePlaceholder(uint16_t ordinal) {
    return 0xD000BEEF | ((ordinal & 0xFFFu) << 16);
  }

 private:
  memory::Memory* memory_;
  system::ExecutableImage image_;
  bool loaded_ = false;
};

}  // namespace qov::runtime
