// Compiled for baseline x86-64 (see CMakeLists.txt): nothing here may use AVX.
#include "core/cpu_check.h"

#include <cpuid.h>
#include <unistd.h>

#include <cstring>

namespace qov {

HostCpuFeatures QueryHostCpuFeatures() {
  __builtin_cpu_init();
  HostCpuFeatures f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.bmi2 = __builtin_cpu_supports("bmi2");
  f.fma = __builtin_cpu_supports("fma");
  // The rest straight from CPUID (GCC 12 has no "movbe" name, and reads of the others should not
  // depend on which names a compiler knows).
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    f.movbe = (ecx >> 22) & 1;
    f.f16c = (ecx >> 29) & 1;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.bmi1 = (ebx >> 3) & 1;
  }
  if (__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx)) {
    f.lzcnt = (ecx >> 5) & 1;
  }
  return f;
}

const char* MissingCpuFeatureMessage(const HostCpuFeatures& features) {
  struct Requirement {
    bool HostCpuFeatures::*present;
    const char* message;
  };
  static constexpr Requirement kRequired[] = {
      {&HostCpuFeatures::avx2,
       "This program needs an x86-64 processor with AVX2; this processor does not have it.\n"},
      {&HostCpuFeatures::bmi1,
       "This program needs an x86-64 processor with BMI1; this processor does not have it.\n"},
      {&HostCpuFeatures::bmi2,
       "This program needs an x86-64 processor with BMI2; this processor does not have it.\n"},
      {&HostCpuFeatures::lzcnt,
       "This program needs an x86-64 processor with LZCNT; this processor does not have it.\n"},
      {&HostCpuFeatures::f16c,
       "This program needs an x86-64 processor with F16C; this processor does not have it.\n"},
      {&HostCpuFeatures::fma,
       "This program needs an x86-64 processor with FMA; this processor does not have it.\n"},
      {&HostCpuFeatures::movbe,
       "This program needs an x86-64 processor with MOVBE; this processor does not have it.\n"},
  };
  for (const Requirement& r : kRequired) {
    if (!(features.*r.present)) {
      return r.message;
    }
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
