/*
 * Wraps dlopen and its companions; both load calls share one helper that closes the old handle
 * first, so a failed load leaves nothing loaded.
 */
#include "core/dynamic_library.h"

#include <dlfcn.h>

namespace qov {

bool DynamicLibrary::Open(const std::filesystem::path& path, int extra_flags) {
  Close();
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | extra_flags);
  return handle_ != nullptr;
}

bool DynamicLibrary::Load(const std::filesystem::path& path) {
  return Open(path, 0);
}

bool DynamicLibrary::LoadIfResident(const std::filesystem::path& path) {
  return Open(path, RTLD_NOLOAD);
}

void* DynamicLibrary::GetSymbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::Close() {
  if (handle_) {
    dlclose(handle_);
    // Cleared so the destructor's later call cannot drop the reference twice.
    handle_ = nullptr;
  }
}

}  // namespace qov
