/*
 * Checks the host CPU feature query from two sides: its result must satisfy the requirement check,
 * and must match the flags the kernel reports. The message function is also tested alone with
 * made-up feature sets, so that part does not depend on the machine.
 */
#include "core/cpu_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace qov {
namespace {

TEST(CpuCheck, ThisMachineHasEveryRequiredFeature) {
  EXPECT_EQ(MissingCpuFeatureMessage(QueryHostCpuFeatures()), nullptr);
}

// A feature left out here would be reported missing in every case below and break the final null
// check.
HostCpuFeatures AllFeatures() {
  return {.avx2 = true,
          .bmi2 = true,
          .movbe = true,
          .fma = true,
          .bmi1 = true,
          .lzcnt = true,
          .f16c = true};
}

TEST(CpuCheck, MissingFeatureIsNamedInTheMessage) {
  struct Case {
    bool HostCpuFeatures::*missing;
    const char* expected;
  };
  const Case cases[] = {
      {&HostCpuFeatures::avx2, "AVX2"},   {&HostCpuFeatures::bmi1, "BMI1"},
      {&HostCpuFeatures::bmi2, "BMI2"},   {&HostCpuFeatures::lzcnt, "LZCNT"},
      {&HostCpuFeatures::f16c, "F16C"},   {&HostCpuFeatures::fma, "FMA"},
      {&HostCpuFeatures::movbe, "MOVBE"},
  };
  for (const Case& c : cases) {
    HostCpuFeatures features = AllFeatures();
    // Only one feature is cleared from a full set, so the message has a single one to name.
    features.*c.missing = false;
    const char* message = MissingCpuFeatureMessage(features);
    ASSERT_NE(message, nullptr) << c.expected;
    EXPECT_NE(std::string(message).find(c.expected), std::string::npos) << message;
  }
  EXPECT_NE(std::string(MissingCpuFeatureMessage(HostCpuFeatures{})).find("AVX2"),
            std::string::npos);
  EXPECT_EQ(MissingCpuFeatureMessage(AllFeatures()), nullptr);
}

// The kernel's view of the same processor: the flags line of /proc/cpuinfo.
TEST(CpuCheck, QueryAgreesWithTheKernelsFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(cpuinfo, line)) {
    // Matches only at the start of the line, so "vmx flags" is passed over.
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      for (std::string word; words >> word;)
        flags.insert(word);
      break;
    }
  }
  // Also reached when the file cannot be opened, since the first getline then fails.
  if (flags.empty())
    GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const HostCpuFeatures f = QueryHostCpuFeatures();
  EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
  EXPECT_EQ(f.bmi1, flags.count("bmi1") == 1);
  EXPECT_EQ(f.bmi2, flags.count("bmi2") == 1);
  // Linux lists LZCNT under the name "abm".
  EXPECT_EQ(f.lzcnt, flags.count("abm") == 1);
  EXPECT_EQ(f.f16c, flags.count("f16c") == 1);
  // Whole words are compared, so "fma4" does not count as "fma".
  EXPECT_EQ(f.fma, flags.count("fma") == 1);
  EXPECT_EQ(f.movbe, flags.count("movbe") == 1);
}

}  // namespace
}  // namespace qov
