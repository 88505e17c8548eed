#pragma once

// RenderDoc's in-application API, attached when RenderDoc has injected its capture library into
// the process. The Vulkan instance creates the hookup before it loads the Vulkan loader, so that
// RenderDoc's layer sees the loader; the GPU debug-marker switch creates one briefly to detect
// RenderDoc and turn debug markers on.

#include <memory>

#include "core/dynamic_library.h"

namespace qov::ui {

class RenderDocAPI {
 public:
  // The capture library's file name and soname.
  static constexpr const char* kLibraryName = "librenderdoc.so";
  // The API table requested: version 1.0.0 of the in-application API.
  static constexpr int kApiVersion = 10000;

  // The hookup when a library named librenderdoc.so is already loaded in the process and its
  // RENDERDOC_GetAPI hands out a table for version 1.0.0 (info "RenderDoc API initialized" on
  // the core logger). Otherwise null, with nothing logged and no reference to the library kept.
  // A library of that name on the search path is never loaded by this: an installed capture
  // library must not hook every run.
  static std::unique_ptr<RenderDocAPI> CreateIfConnected();

  RenderDocAPI(const RenderDocAPI&) = delete;
  RenderDocAPI& operator=(const RenderDocAPI&) = delete;

  // The RENDERDOC_API_1_0_0 function table (never null); valid while this object lives.
  void* GetAPI() const { return api_; }

 private:
  RenderDocAPI(DynamicLibrary library, void* api) : library_(std::move(library)), api_(api) {}

  DynamicLibrary library_;
  void* api_;
};

}  // namespace qov::ui
