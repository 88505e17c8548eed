// ThreadSanitizer settings of the graphics tests.

#if defined(QOV_SANITIZER_THREAD)
// The CPU back end copies guest pages while guest threads store into them, by design (see
// cpu_shared_memory.cc); nothing else is suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:qov::graphics::test::CopyGuestPagesRacingGuestStores\n";
}
#endif
