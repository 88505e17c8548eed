#pragma once

// Whether the dynamic linker has a library mapped, whoever holds it (asked without loading it).

#include <dlfcn.h>

namespace qov::testing {

inline bool IsLibraryMapped(const char* path_or_soname) {
  void* handle = dlopen(path_or_soname, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) {
    return false;
  }
  dlclose(handle);
  return true;
}

}  // namespace qov::testing
