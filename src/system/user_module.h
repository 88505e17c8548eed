#pragma once

// A module loaded from an executable image: the module object around the loader's XexModule. The
// title's executable is one; the kernel state keeps it as its executable module.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "system/kernel_state.h"
#include "system/xex_module.h"
#include "system/xmodule.h"

namespace qov::system {

class UserModule : public XModule {
 public:
  explicit UserModule(KernelState* kernel_state);
  ~UserModule() override;

  // Reads the image at the guest path (such as "game:\default.xex") through the file system and
  // its title update, the same path with "p" appended ("default.xexp"); then decodes, patches and
  // places it and patches its variable imports from the runtime's export tables. Only a missing
  // title update (0xC000000F) means none: one that cannot be opened or read fails with the open's
  // status, an empty or broken one with 0xC000007B. 0 or a failure status, with the reason logged;
  // "Applying title update ..." once one is applied.
  X_STATUS LoadFromFile(std::string_view path);
  // The same from bytes in host memory (no value for no title update).
  X_STATUS LoadFromMemory(std::span<const uint8_t> image,
                          std::optional<std::span<const uint8_t>> patch,
                          std::string_view patch_name = {});
  void Unload();

  bool loaded() const { return xex_module_ && xex_module_->loaded(); }
  runtime::XexModule* xex_module() const { return xex_module_.get(); }

  // The title ID of the image's execution information; 0 without one.
  uint32_t title_id() const;
  uint32_t entry_point() const;
  // The image's default stack size header, 1 MiB when it has none (and for an ELF).
  uint32_t stack_size() const;
  // What the kernel state keeps of the executable image.
  TitleImageInfo image_info() const;

  // Guest address of the copy of the image's header area (the container header with its optional
  // headers, as it stands after any patch), made in the system heap when the image loads and
  // freed by Unload; 0 for an ELF image, a module without a header, or when the copy could not be
  // made.
  uint32_t guest_header_address() const { return guest_header_; }
  // Looks an optional header up in that guest copy. For a key whose low byte is 0 or 1 the header
  // holds its value inline and `*out_value` becomes that value; for any other key (0x00040006,
  // the execution information, ...) it becomes the guest address of the header's data. Answers
  // 0; 0xC0000225 with `*out_value` 0 when the header lacks the key; 0xC0000001 (nothing
  // written) for an ELF image or a module without a header copy.
  X_STATUS GetOptHeaderGuest(uint32_t key, uint32_t* out_value) const;

  // A resource of the image's resource list by its exact name: its guest address and size, and
  // 0; 0xC0000001 (nothing written) when the image has none of that name.
  X_STATUS GetResource(std::string_view name, uint32_t* out_address, uint32_t* out_size) override;

 private:
  // Answers variable imports from the runtime's export tables (none without them: every variable
  // import then gets its placeholder).
  runtime::VariableImportResolver MakeImportResolver() const;

  // Copies the image's header area into the system heap (guest_header_).
  void CopyHeaderToGuest();

  std::unique_ptr<runtime::XexModule> xex_module_;
  uint32_t guest_header_ = 0;
  uint32_t guest_header_size_ = 0;
};

}  // namespace qov::system
