/*
 * Checks the number conversions, format names and EDRAM size of the graphics constants header. The
 * small float formats are compared both with values worked out by hand and with their definition
 * evaluated in double precision, over all patterns or a regular sample of them. The gamma curve is
 * checked in both directions at the points where its pieces meet. The EDRAM size is fixed by the
 * first call in a process, so its cases run in child processes, where several threads make that
 * first call.
 */
#include "graphics/xenos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "graphics/flags.h"

namespace qov::graphics::xenos {
namespace {

// A float has 23 mantissa bits and a 20e4 value needs 20, so decoding loses nothing. Encoding
// again must give the same pattern with or without rounding, for all 16,777,216 patterns.
TEST(Float20e4Test, EveryPatternRoundTrips) {
  uint32_t failures = 0;
  for (uint32_t f24 = 0; f24 < (1u << 24); ++f24) {
    const float value = Float20e4To32(f24);
    if (Float32To20e4(value, false) != f24 || Float32To20e4(value, true) != f24) {
      // Reports the first four failures in detail and just counts the rest, since a broken
      // conversion could fail millions of times.
      if (++failures < 5) {
        ADD_FAILURE() << std::hex << f24 << " -> " << value;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Against the format's definition in plain arithmetic: mantissa / 2^20 with an implicit 1 above
// exponent 0, times 2^(exponent - 15), exponent 0 scaled as exponent 1.
TEST(Float20e4Test, DecodingMatchesTheDefinition) {
  // The step is odd, so the sample still goes through all combinations of the low bits while
  // testing about 2.4 million patterns.
  for (uint32_t f24 = 0; f24 < (1u << 24); f24 += 7) {
    const uint32_t exponent = f24 >> 20;
    const double mantissa = (f24 & 0xFFFFF) / 1048576.0;
    // For 0xF00000 the exponent is 15 and the mantissa 0, which gives 1.0 * 2^0 = 1.
    const double expected =
        exponent == 0 ? std::ldexp(mantissa, -14) : std::ldexp(1.0 + mantissa, int(exponent) - 15);
    ASSERT_EQ(Float20e4To32(f24), static_cast<float>(expected)) << std::hex << f24;
  }
  EXPECT_EQ(Float20e4To32(0x1F00000), 1.0f);  // Bits above bit 23 are ignored.
}

TEST(Float20e4Test, Values) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    bool round;
    uint32_t expected;
  };
  // Encoding drops the low 3 mantissa bits of the float or rounds them. 0x3F80000C has 1 above
  // those bits and exactly half in them: truncation gives 0xF00001, and rounding goes to the even
  // 0xF00002. The range ends just below 2, so 2 and infinity become 0xFFFFFF, while negative
  // values and NaN become 0. Below 2^-14 the exponent is 0, and 2^-34 is the smallest step.
  const Case cases[] = {
      {1.0f, false, 0xF00000},
      {0.5f, false, 0xE00000},
      {1.5f, false, 0xF80000},
      {1.5f, true, 0xF80000},
      {2.0f, false, 0xFFFFFF},
      {2.0f, true, 0xFFFFFF},
      {inf, true, 0xFFFFFF},
      {std::bit_cast<float>(0x3FFFFFF8u), false, 0xFFFFFF},  // Just below 2: saturates.
      {std::bit_cast<float>(0x3FFFFFF7u), true, 0xFFFFFF},
      {-1.0f, false, 0},
      {-1.0f, true, 0},
      {0.0f, true, 0},
      {-0.0f, true, 0},
      {nan, true, 0},
      {std::ldexp(1.0f, -14), false, 0x100000},
      {std::ldexp(1.0f, -15), false, 0x080000},
      {std::ldexp(1.0f, -34), true, 0x000001},
      {std::bit_cast<float>(1u), true, 0},  // The smallest float denormal.
      // Half-way between two 20e4 values: to the even one.
      {std::bit_cast<float>(0x3F800004u), true, 0xF00000},
      {std::bit_cast<float>(0x3F80000Cu), true, 0xF00002},
      {std::bit_cast<float>(0x3F80000Cu), false, 0xF00001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Float32To20e4(c.value, c.round), c.expected)
        << c.value << " (" << std::hex << std::bit_cast<uint32_t>(c.value) << ") round " << c.round;
  }
  // The float 0.1 is 0x3DCCCCCD, whose low 3 bits are 5 of 8. That is more than half, so rounding
  // ends one above truncation.
  EXPECT_EQ(Float32To20e4(0.1f, true), Float32To20e4(0.1f, false) + 1);
  EXPECT_EQ(Float20e4To32(0xF00000), 1.0f);
  EXPECT_EQ(Float20e4To32(0x080000), std::ldexp(1.0f, -15));
  EXPECT_EQ(Float20e4To32(0), 0.0f);
  // Needed in addition to the comparison above, because -0.0 == 0.0 is true.
  EXPECT_FALSE(std::signbit(Float20e4To32(0)));
}

// The format has 7 mantissa bits below a 3-bit exponent with a bias of 3. 0x3FF is exponent 7 and
// mantissa 127 / 128, so 1.9921875 * 16 = 31.875. With exponent 0 there is no implicit 1: 0x040 is
// 0.5 / 4 = 0.125.
TEST(Float7e3Test, ValuesAndDefinition) {
  EXPECT_EQ(Float7e3To32(0x180), 1.0f);
  EXPECT_EQ(Float7e3To32(0x1C0), 1.5f);
  EXPECT_EQ(Float7e3To32(0x3FF), 31.875f);
  EXPECT_EQ(Float7e3To32(0x040), 0.125f);
  EXPECT_EQ(Float7e3To32(0x001), std::ldexp(1.0f, -9));
  EXPECT_EQ(Float7e3To32(0x000), 0.0f);
  EXPECT_EQ(Float7e3To32(0x580), 1.0f);  // Bits above bit 9 are ignored.
  for (uint32_t f10 = 0; f10 < 1024; ++f10) {
    const uint32_t exponent = f10 >> 7;
    const double mantissa = (f10 & 0x7F) / 128.0;
    const double expected =
        exponent == 0 ? std::ldexp(mantissa, -2) : std::ldexp(1.0 + mantissa, int(exponent) - 3);
    ASSERT_EQ(Float7e3To32(f10), static_cast<float>(expected)) << std::hex << f10;
  }
}

TEST(PwlGammaTest, CurvePoints) {
  EXPECT_EQ(PwlGammaToLinear(0.0f), 0.0f);
  EXPECT_EQ(PwlGammaToLinear(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(PwlGammaToLinear(64.0f / 255.0f), 64.0f / 1023.0f);
  // 0.5 is step 127.5 of 255. The piece from step 96 starts at 128 and rises by 4 a step, so 128 +
  // 31.5 * 4 = 254.
  EXPECT_FLOAT_EQ(PwlGammaToLinear(0.5f), 254.0f / 1023.0f);
  EXPECT_FLOAT_EQ(PwlGammaToLinear(0.1f), 25.5f / 1023.0f);
  // The two functions are not exact inverses here: step 192 decodes to 516 / 1023, while the
  // inverse gives 192 from 512 / 1023 on.
  EXPECT_FLOAT_EQ(PwlGammaToLinear(192.0f / 255.0f), 516.0f / 1023.0f);
  // NaN gives 0, and values outside 0 to 1 are clamped to the nearer end.
  EXPECT_EQ(PwlGammaToLinear(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(PwlGammaToLinear(1.7f), 1.0f);
  EXPECT_EQ(PwlGammaToLinear(-0.5f), 0.0f);
  // Rising over every 8-bit step.
  for (int k = 1; k < 256; ++k) {
    EXPECT_GT(PwlGammaToLinear(k / 255.0f), PwlGammaToLinear((k - 1) / 255.0f)) << k;
  }
}

// Takes each boundary and the float just below it. The value below comes out a whole step lower,
// 63 rather than nearly 64, so the result is truncated to 8-bit steps and not rounded.
TEST(PwlGammaTest, InverseAtThePieceBoundaries) {
  struct Case {
    float linear;
    float gamma_times_255;
  };
  const Case cases[] = {
      {0.0f, 0},
      {std::nextafter(64.0f / 1023.0f, 0.0f), 63},
      {64.0f / 1023.0f, 64},
      {std::nextafter(128.0f / 1023.0f, 0.0f), 95},
      {128.0f / 1023.0f, 96},
      {std::nextafter(512.0f / 1023.0f, 0.0f), 191},
      {512.0f / 1023.0f, 192},
      {1.0f, 255},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(LinearToPwlGamma(c.linear) * 255.0f, c.gamma_times_255) << c.linear;
  }
  EXPECT_EQ(LinearToPwlGamma(1.0f), 1.0f);
  EXPECT_EQ(LinearToPwlGamma(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(LinearToPwlGamma(3.0f), 1.0f);
}

TEST(RenderTargetFormatNameTest, Names) {
  const char* const color[] = {"k_8_8_8_8",
                               "k_8_8_8_8_GAMMA",
                               "k_2_10_10_10",
                               "k_2_10_10_10_FLOAT",
                               "k_16_16",
                               "k_16_16_16_16",
                               "k_16_16_FLOAT",
                               "k_16_16_16_16_FLOAT",
                               "kUnknown",
                               "kUnknown",
                               "k_2_10_10_10_AS_10_10_10_10",
                               "kUnknown",
                               "k_2_10_10_10_FLOAT_AS_16_16_16_16",
                               "kUnknown",
                               "k_32_FLOAT",
                               "k_32_32_FLOAT"};
  // The table index is the format value. All 16 values of a 4-bit field are covered, including the
  // gaps, which must still give a name.
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_STREQ(GetColorRenderTargetFormatName(i), color[i]) << i;
  }
  // Values past the table must give the fallback name and not be used as an index.
  EXPECT_STREQ(GetColorRenderTargetFormatName(16), "kUnknown");
  EXPECT_STREQ(GetColorRenderTargetFormatName(0xFFFFFFFF), "kUnknown");
  EXPECT_STREQ(GetDepthRenderTargetFormatName(0), "kD24S8");
  EXPECT_STREQ(GetDepthRenderTargetFormatName(1), "kD24FS8");
  EXPECT_STREQ(GetDepthRenderTargetFormatName(2), "kUnknown");
}

// The tile count is decided once per process, so each case runs in a fresh process of its own.
// There the setting is set, several threads race to the first call, and the setting changes
// afterwards.
std::string CheckEdramSize(int32_t setting, uint32_t expected_tiles) {
  // Failures are collected as text and returned, which is how the child process hands them to
  // ExpectInFreshProcess.
  qov::testing::ChildChecks checks;
  // The capture starts before the first size call, because that call writes the record checked at
  // the end.
  qov::test::LogCapture log;
  // Set before the threads start, so that all of them see this value.
  cvars::edram_tiles = setting;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (GetEdramSizeBytes() != expected_tiles * kEdramTileBytes)
        ++wrong;
    });
  }
  // `wrong` is read after the joins, once no thread can still add to it.
  for (std::thread& t : threads)
    t.join();
  checks.Check(wrong == 0, "every first caller sees the size");
  // Picks a valid value that differs from the size expected in each case, so a size read again
  // from the setting would show up.
  cvars::edram_tiles = setting == 4096 ? 2048 : 4096;
  checks.Check(GetEdramTileCount() == expected_tiles &&
                   GetEdramSizeBytes() == expected_tiles * kEdramTileBytes,
               "a later change of the setting has no effect");
  // Eight racing threads and the later calls must leave a single record, with the size in use and
  // not the raw setting.
  checks.Check(
      log.Count("[qov-edram]") == 1 &&
          log.Has(fmt::format(
              "[info] [core] [qov-edram] edram_tiles={} buffer_bytes={} (emulated EDRAM model)",
              expected_tiles, expected_tiles * kEdramTileBytes)),
      "one record of the decision");
  return checks.failures();
}

TEST(EdramSizeTest, DecidedOnceFromTheSetting) {
  struct Case {
    int32_t setting;
    uint32_t tiles;
  };
  // 4096 is the one setting here that gives 4096 tiles. Zero, a negative number and an unsupported
  // size such as 3000 fall back to 2048.
  for (const Case& c :
       {Case{4096, 4096}, Case{2048, 2048}, Case{0, 2048}, Case{3000, 2048}, Case{-1, 2048}}) {
    SCOPED_TRACE(c.setting);
    qov::testing::ExpectInFreshProcess([c] { return CheckEdramSize(c.setting, c.tiles); });
  }
}

}  // namespace
}  // namespace qov::graphics::xenos
