// Leaks and races that belong to system libraries the window and GPU tests load (D-Bus and
// SDL's one-time set-up, the CPU Vulkan driver, the Vulkan validation layer), not to our code.
// The sanitizer runtimes read these hooks at start and exit.

#if defined(QOV_SANITIZER_ADDRESS)
// The Vulkan loader unloads the CPU driver and the layers when an instance goes, and the leak
// check at exit can then name no module for what they left, so no suppression below could match
// it: in these test programs a library, once loaded, stays until the process ends.
extern "C" int dlclose(void*) {
  return 0;
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libvulkan_lvp.so\n"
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
         "deadlock:libvulkan_lvp.so\n";
}
#endif
