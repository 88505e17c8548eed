#pragma once

// A module loaded from an executable image: the kernel object (type 5) around the loader's
// XexModule. The title's executable is one; the kernel state keeps it as its executable module.

#include <memory>
#include <string>
#include <string_view>

#include "system/kernel_state.h"
#include "system/xex_module.h"
#include "system/xobject.h"

namespace qov::system {

class UserModule : public XObject {
 public:
  static constexpr Type kObjectType = Type::kModule;

  explicit UserModule(KernelState* kernel_state);
  ~UserModule() override;

  // Reads the image at the guest path (such as "game:\default.xex") through the file system and
  // its title update, the same path with "p" appended ("default.xexp"), when that exists; then
  // decodes, patches and places it and patches its variable imports. 0 or a failure status, with
  // the reason logged.
  X_STATUS LoadFromFile(std::string_view path);
  // The same from bytes in host memory (an empty patch for none).
  X_STATUS LoadFromMemory(std::span<const uint8_t> image, std::span<const uint8_t> patch);
  void Unload();

  const std::string& path() const { return path_; }
  // The path's last component without its extension ("default").
  const std::string& module_name() const { return module_name_; }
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
  std::string path_;
  std::string module_name_;
  std::unique_ptr<runtime::XexModule> xex_module_;
};

}  // namespace qov::system
