#include "ui/renderdoc_api.h"

#include "core/logging.h"

namespace qov::ui {

namespace {
// RENDERDOC_GetAPI: (API version, out table pointer) -> 1 on success, 0 otherwise.
using GetApiFunction = int (*)(int version, void** api_out);
}  // namespace

std::unique_ptr<RenderDocAPI> RenderDocAPI::CreateIfConnected() {
  // Attached only when already injected (the library is then resident under its soname); the
  // reference taken here keeps it mapped while the hookup lives.
  DynamicLibrary library;
  if (!library.LoadIfResident(kLibraryName)) {
    return nullptr;
  }
  auto get_api = library.GetSymbol<GetApiFunction>("RENDERDOC_GetAPI");
  void* api = nullptr;
  if (!get_api || !get_api(kApiVersion, &api) || !api) {
    return nullptr;
  }
  QOV_LOG_INFO(kLogCore, "RenderDoc API initialized");
  return std::unique_ptr<RenderDocAPI>(new RenderDocAPI(std::move(library), api));
}

}  // namespace qov::ui
