// Compiled for baseline x86-64 (see CMakeLists.txt): nothing here may use AVX.
#include "core/cpu_check.h"

#include <unistd.h>

#include <cstring>

namespace qov {

HostCpuFeatures QueryHostCpuFeatures() {
  __builtin_cpu_init();
  HostCpuFeatures f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.fma = __builtin_cpu_supports("fma");
  // GCC 12 has no "movbe" name for __builtin_cpu_supports: read CPUID leaf 1, ECX bit 22.
  unsigned int eax = 1, ebx = 0, ecx = 0, edx = 0;
  __asm__("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
  f.movbe = (ecx >> 22) & 1;
  return f;
}

const char* MissingCpuFeatureMessage(const HostCpuFeatures& features) {
  if (!features.avx2) {
    return "This program needs an x86-64 processor with AVX2; this processor does not have it.\n";
  }
  if (!features.bmi2) {
    return "This program needs an x86-64 processor with BMI2; this processor does not have it.\n";
  }
  if (!features.fma) {
    return "This program needs an x86-64 processor with FMA; this processor does not have it.\n";
  }
  if (!features.movbe) {
    return "This program needs an x86-64 processor with MOVBE; this processor does not have it.\n";
  }
  return nullptr;
}

namespace {

// Priority 101 runs before every default-priority static initialiser of the program.
__attribute__((constructor(101))) void CheckHostCpuAtStartup() {
  const char* message = MissingCpuFeatureMessage(QueryHostCpuFeatures());
  if (message) {
    ssize_t ignored = write(STDERR_FILENO, message, strlen(message));
    (void)ignored;
    _exit(1);
  }
}

}  // namespace
}  // namespace qov
