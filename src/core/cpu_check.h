#pragma once

// Start-up check of the host processor. The program is built for x86-64-v3: AVX2 with BMI1,
// BMI2, LZCNT, F16C, FMA and MOVBE, which the same processors have; on a processor (or a
// hypervisor's view of one) without one of them it would die on an illegal instruction somewhere
// in a static initialiser or, worse for LZCNT and TZCNT, run them as BSR and BSF with other
// results. An early constructor in a baseline-compiled file refuses such a processor with a
// clear message instead.

namespace qov {

struct HostCpuFeatures {
  bool avx2 = false;
  bool bmi2 = false;
  bool movbe = false;
  bool fma = false;
  bool bmi1 = false;   // CPUID 7.0 EBX bit 3: ANDN, BLSR, TZCNT, ...
  bool lzcnt = false;  // CPUID 0x80000001 ECX bit 5 ("abm")
  bool f16c = false;   // CPUID 1 ECX bit 29
};

// Reads the features of the processor this process runs on.
HostCpuFeatures QueryHostCpuFeatures();

// The message printed when the processor lacks a required feature, or nullptr when it has them
// all. The text names the first missing feature.
const char* MissingCpuFeatureMessage(const HostCpuFeatures& features);

}  // namespace qov
