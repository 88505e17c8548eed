#include "core/fixed_point.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <random>

namespace qov {
namespace {

struct FixedCase {
  float value;
  int32_t expected;
};

constexpr FixedCase kFixedCases[] = {
    {1.0f, 256},
    {-1.0f, -256},
    {0.001f, 0},
    {0x1p-9f, 0},       // exactly 2^-9: half of one step, ties to even (0)
    {0.5f / 256, 0},    // ties to even
    {1.5f / 256, 2},    // ties to even
    {2.5f / 256, 2},    // ties to even
    {-1.5f / 256, -2},  // symmetric
    {0.75f / 256, 1},
    {40000.0f, 0x7FFFFF},
    {32767.99609375f, 0x7FFFFF},
    {32767.5f, 0x7FFF80},
    {-40000.0f, -0x800000},
    {-32768.0f, -0x800000},
    {-32767.998046875f, -0x800000},  // -8388607.5 rounds to the even -8388608
    {std::numeric_limits<float>::quiet_NaN(), 0},
    {std::numeric_limits<float>::infinity(), 0x7FFFFF},
    {-std::numeric_limits<float>::infinity(), -0x800000},
};

TEST(FloatToFixed16p8, Table) {
  for (const FixedCase& c : kFixedCases) {
    EXPECT_EQ(FloatToFixed16p8(c.value), c.expected) << c.value;
  }
}

// A plain reference in double arithmetic (floor and the exact product, so the rounding mode does
// not enter), against the function under every rounding mode.
int32_t ReferenceFixed(float value) {
  if (!(std::fabs(value) >= 0x1p-9f)) {
    return 0;
  }
  if (value >= 32767.99609375f) {
    return 0x7FFFFF;
  }
  if (value <= -32768.0f) {
    return -0x800000;
  }
  double scaled = double(value) * 256.0;
  double low = std::floor(scaled);
  double fraction = scaled - low;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(low, 2.0) != 0.0)) {
    low += 1.0;
  }
  return static_cast<int32_t>(low);
}

TEST(FloatToFixed16p8, MatchesNearestEvenReferenceInAnyRoundingMode) {
  std::mt19937 random(37);
  std::uniform_real_distribution<float> range(-33000.0f, 33000.0f);
  std::uniform_int_distribution<int> small(-4096, 4096);
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (int i = 0; i < 20000; ++i) {
      float value = (i & 1) ? range(random) : small(random) / 1024.0f;
      int32_t expected = ReferenceFixed(value);
      std::fesetround(mode);
      int32_t actual = FloatToFixed16p8(value);
      std::fesetround(FE_TONEAREST);
      ASSERT_EQ(actual, expected) << value << " mode " << mode;
    }
  }
}

}  // namespace
}  // namespace qov
