#pragma once

// Start-up check of the host processor. The program is built for x86-64 with AVX2 (and BMI2 and
// MOVBE, which the same processors have); on an older processor it would die on an illegal
// instruction somewhere in a static initialiser. An early constructor in a baseline-compiled file
// refuses such a processor with a clear message instead.

namespace qov {

struct HostCpuFeatures {
  bool avx2;
  bool bmi2;
  bool movbe;
  bool fma;
};

// Reads the features of the processor this process runs on.
HostCpuFeatures QueryHostCpuFeatures();

// The message printed when the processor lacks a required feature, or nullptr when it has them
// all. The text names the first missing feature.
const char* MissingCpuFeatureMessage(const HostCpuFeatures& features);

}  // namespace qov
