#include "core/bits.h"

#include <gtest/gtest.h>

namespace qov {
namespace {

TEST(Bits, CountsAndScans) {
  EXPECT_EQ(CountLeadingZeros8(1), 7u);
  EXPECT_EQ(CountLeadingZeros8(0), 8u);
  EXPECT_EQ(CountLeadingZeros8(0x80), 0u);
  EXPECT_EQ(CountLeadingZeros32(0), 32u);
  EXPECT_EQ(CountLeadingZeros32(0x00010000), 15u);
  EXPECT_EQ(CountLeadingZeros64(0), 64u);
  EXPECT_EQ(CountLeadingZeros64(1), 63u);
  EXPECT_EQ(CountTrailingZeros32(0), 32u);
  EXPECT_EQ(CountTrailingZeros32(0x80000000u), 31u);
  EXPECT_EQ(CountTrailingZeros64(0), 64u);
  EXPECT_EQ(CountTrailingZeros64(uint64_t{1} << 40), 40u);

  uint32_t index = 99;
  EXPECT_TRUE(BitScanForward(0x80, &index));
  EXPECT_EQ(index, 7u);
  index = 99;
  EXPECT_FALSE(BitScanForward(0, &index));
  EXPECT_EQ(index, 99u);
  EXPECT_TRUE(BitScanForward64(uint64_t{3} << 50, &index));
  EXPECT_EQ(index, 50u);
  index = 99;
  EXPECT_FALSE(BitScanForward64(0, &index));
  EXPECT_EQ(index, 99u);
}

}  // namespace
}  // namespace qov
