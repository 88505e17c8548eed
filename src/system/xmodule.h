#pragma once

// A module as the kernel sees it (kernel object type 5): the title's executable (UserModule) or an
// emulated system library (KernelModule). Every module has a guest path ("qov:\xam.xex",
// "game:\default.xex"), a name taken from it (the last component without its extension: "xam"),
// a 100-byte guest loader entry from the system heap (freed with the module), and answers
// procedure and resource look-ups.

#include <cstdint>
#include <string>
#include <string_view>

#include "system/xobject.h"

namespace qov::stream {
class ByteStream;
}

namespace qov::system {

class XModule : public XObject {
 public:
  static constexpr Type kObjectType = Type::kModule;
  static constexpr uint32_t kLoaderEntrySize = 100;

  // `path` may be empty and set later (a user module learns it when it loads).
  XModule(KernelState* kernel_state, std::string_view path);
  ~XModule() override;

  // Writes the module's object data (type, handles, object name) and its path to `stream`, each
  // text as a 32-bit length and its bytes, in host byte order. False when the stream is too short
  // (it then holds a partial record).
  virtual bool Save(stream::ByteStream* stream) const;

  // "qov:\xam.xex", "xam" and "xam.xex".
  virtual const std::string& path() const { return path_; }
  virtual const std::string& module_name() const { return module_name_; }
  const std::string& file_name() const { return file_name_; }

  // True when `name` equals the file name, the module name or the path, without regard to case.
  bool Matches(std::string_view name) const;

  // The guest address of an export, 0 when the module has none (the default).
  virtual uint32_t GetProcAddressByOrdinal(uint16_t ordinal) { return 0; }
  virtual uint32_t GetProcAddressByName(std::string_view name) { return 0; }
  // A resource of the module by name: its guest address and size. 0xC0000001 by default.
  virtual X_STATUS GetResource(std::string_view name, uint32_t* out_address, uint32_t* out_size);

  // Guest address of the loader entry (0 when the system heap had no room).
  uint32_t loader_entry() const { return guest_object(); }

 protected:
  void set_path(std::string_view path);

 private:
  std::string path_;
  std::string module_name_;
  std::string file_name_;
};

}  // namespace qov::system
