// Leaks that belong to system libraries the window tests load (D-Bus and SDL's one-time set-up,
// the CPU Vulkan driver), not to our code. LeakSanitizer reads this hook at exit.

#if defined(QOV_SANITIZER_ADDRESS)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libvulkan_lvp.so\n"
         "leak:libLLVM\n";
}
#endif
