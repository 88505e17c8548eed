// Leaks and races that belong to system libraries the window and GPU tests load (D-Bus and
// SDL's one-time set-up, the CPU Vulkan driver, the Vulkan validation layer), not to our code.
// The sanitizer runtimes read these hooks at start and exit.

#if defined(QOV_SANITIZER_ADDRESS)
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <initializer_list>

// The Vulkan loader unloads the CPU driver and the layers when an instance goes, and the leak
// check at exit can then name no module for what they left, so no suppression below could match
// it: in these test programs the Vulkan loader, its driver, the layers and LLVM, once loaded,
// stay until the process ends. Every other library closes as usual.
extern "C" int dlclose(void* handle) {
  link_map* map = nullptr;
  if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
    const char* slash = std::strrchr(map->l_name, '/');
    const char* name = slash ? slash + 1 : map->l_name;
    for (const char* kept : {"libvulkan", "libVkLayer", "libLLVM"}) {
      if (std::strncmp(name, kept, std::strlen(kept)) == 0)
        return 0;
    }
  }
  static auto* real_dlclose = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
  return real_dlclose ? real_dlclose(handle) : 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libvulkan_lvp.so\n"
         // The validation layer's synchronization validation keeps state of each device that
         // it never frees, after every object of ours is gone.
         "leak:libVkLayer_khronos_validation.so\n"
         "leak:libLLVM\n";
}
#endif

#if defined(QOV_SANITIZER_THREAD)
// The validation layer and the driver run worker threads of their own (the layer's submit-time
// checks, the driver's queue); their code is not instrumented, so only their allocator and lock
// calls are seen, out of context (the layer's own lock order among them).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libVkLayer_khronos_validation.so\n"
         "race:libvulkan_lvp.so\n"
         "mutex:libVkLayer_khronos_validation.so\n"
         "deadlock:libVkLayer_khronos_validation.so\n"
         "deadlock:libvulkan_lvp.so\n"
         // The shared memory's upload reads guest pages that guest threads may store into: they
         // were marked valid and watched before the copy, so a missed store invalidates them.
         "race:CopyGuestPagesRacingGuestStores\n";
}
#endif
