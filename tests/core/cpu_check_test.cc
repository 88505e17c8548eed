#include "core/cpu_check.h"

#include <gtest/gtest.h>

#include <string>

namespace qov {
namespace {

TEST(CpuCheck, ThisMachineHasEveryRequiredFeature) {
  EXPECT_EQ(MissingCpuFeatureMessage(QueryHostCpuFeatures()), nullptr);
}

TEST(CpuCheck, MissingFeatureIsNamedInTheMessage) {
  struct Case {
    HostCpuFeatures features;
    const char* expected;
  };
  const Case cases[] = {
      {{false, true, true, true}, "AVX2"},
      {{false, false, false, false}, "AVX2"},
      {{true, false, true, true}, "BMI2"},
      {{true, true, false, true}, "MOVBE"},
      {{true, true, true, false}, "FMA"},
  };
  for (const Case& c : cases) {
    const char* message = MissingCpuFeatureMessage(c.features);
    ASSERT_NE(message, nullptr) << c.expected;
    EXPECT_NE(std::string(message).find(c.expected), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace qov
