#pragma once

// An owned handle of a library loaded at run time (the Vulkan loader, RenderDoc's capture
// library). Move-only: moving empties the source, move-assignment first unloads what the target
// holds, and the destructor unloads.

#include <filesystem>

namespace qov {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { Close(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Unloads any held library, then loads `path`: a bare file name goes through the dynamic
  // linker's search order, a path with a folder names that file. Symbols are bound at once and
  // stay local to the library. True when a handle was obtained.
  bool Load(const std::filesystem::path& path);
  // Unloads any held library, then takes a reference to `path` only when a library of that name
  // is already mapped into the process (a bare name also matches a loaded library's soname);
  // never maps anything new. True when a handle was obtained.
  bool LoadIfResident(const std::filesystem::path& path);
  // The address of an exported symbol, or null (also when nothing is loaded).
  void* GetSymbol(const char* name) const;
  template <typename T>
  T GetSymbol(const char* name) const {
    return reinterpret_cast<T>(GetSymbol(name));
  }
  // Drops the held reference, if any; the library unmaps when it was the last one.
  void Close();

  bool is_loaded() const { return handle_ != nullptr; }

 private:
  bool Open(const std::filesystem::path& path, int extra_flags);

  void* handle_ = nullptr;
};

}  // namespace qov
