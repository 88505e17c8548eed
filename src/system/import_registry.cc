#include "system/import_registry.h"

#include <cstdlib>
#include <cstring>

namespace qov::kernel {

void ImportRegistry::AppendUnit(const char* unit, const char* library,
                                std::span<const ImportRegistration> pairs) {
  units_.push_back({unit, library ? library : "", pairs_.size(), pairs.size()});
  pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
}

const ImportRegistration* ImportRegistry::Find(std::string_view import_name) const {
  if (closed())
    return nullptr;
  for (const ImportRegistration& pair : pairs_) {
    if (pair.name && std::string_view(pair.name) == import_name)
      return &pair;
  }
  return nullptr;
}

ImportRegistry& GetImportRegistry() {
  // Never destroyed: a thread that binds during exit must not read freed storage. The exit
  // handler only closes it.
  static ImportRegistry* registry = [] {
    auto* created = new ImportRegistry();
    std::atexit([] { GetImportRegistry().Close(); });
    return created;
  }();
  return *registry;
}

}  // namespace qov::kernel
