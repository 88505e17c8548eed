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

 private:
  // Answers variable imports from the runtime's export tables (none without them: every variable
  // import then gets its placeholder).
  runtime::VariableImportResolver MakeImportResolver() const;

  std::unique_ptr<runtime::XexModule> xex_module_;
};

}  // namespace qov::system
