/*
 * Derives a module's file name and module name from its guest path, matches look-ups against all
 * three, and writes the module's record to a stream. The names change only through set_path, which
 * keeps them in step with the path.
 */
#include "system/xmodule.h"

#include "core/byte_stream.h"
#include "core/string_util.h"
#include "qov/ppc/critical_region.h"
#include "system/kernel_state.h"
#include "system/memory.h"

namespace qov::system {

namespace {

bool WriteText(stream::ByteStream* stream, std::string_view text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  return stream->Write(length) && stream->Write(text.data(), length);
}

// The last component of a guest path: after the last separator, or after a device's colon.
std::string_view LastComponent(std::string_view path) {
  // "game:\default.xex" and "game:default.xex" both give "default.xex"; a path ending in a
  // separator gives an empty name.
  const size_t separator = path.find_last_of("\\/:");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

}  // namespace

XModule::XModule(KernelState* kernel_state, std::string_view path)
    : XObject(kernel_state, kObjectType) {
  set_path(path);
  if (memory::Memory* mem = memory()) {
    // When the allocation answers 0, no guest object is set and construction still completes.
    if (uint32_t entry = mem->SystemHeapAlloc(kLoaderEntrySize))
      set_guest_object(entry, true);
  }
}

XModule::~XModule() = default;

void XModule::set_path(std::string_view path) {
  path_ = std::string(path);
  file_name_ = std::string(LastComponent(path));
  // Only the last extension goes: "a.b.xex" becomes "a.b", and a name without a dot stays whole.
  const size_t dot = file_name_.rfind('.');
  module_name_ = dot == std::string::npos ? file_name_ : file_name_.substr(0, dot);
}

bool XModule::Matches(std::string_view name) const {
  return string::Utf8EqualsCaseInsensitive(name, file_name_) ||
         string::Utf8EqualsCaseInsensitive(name, module_name_) ||
         string::Utf8EqualsCaseInsensitive(name, path_);
}

bool XModule::Save(stream::ByteStream* stream) const {
  std::vector<X_HANDLE> handle_copy;
  {
    // The copy lets the stream writes run outside the global lock, and keeps the written count
    // equal to the handles that follow it.
    auto lock = GlobalCriticalRegion::Acquire();
    handle_copy = handles();
  }
  if (!stream->Write(static_cast<uint32_t>(type())) ||
      !stream->Write(static_cast<uint32_t>(handle_copy.size()))) {
    return false;
  }
  for (X_HANDLE handle : handle_copy) {
    if (!stream->Write(handle))
      return false;
  }
  return WriteText(stream, name()) && WriteText(stream, path());
}

// Leaves both outputs untouched, so a caller must check the status before reading them.
X_STATUS XModule::GetResource(std::string_view name, uint32_t* out_address, uint32_t* out_size) {
  return X_STATUS_UNSUCCESSFUL;
}

}  // namespace qov::system
