#include "core/byte_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

namespace qov::stream {
namespace {

TEST(ByteStream, WritesHostOrderAndAdvances) {
  std::array<uint8_t, 16> buffer{};
  ByteStream stream(buffer.data(), buffer.size(), 4);
  EXPECT_TRUE(stream.Write(uint32_t{0x11223344}));
  EXPECT_EQ(buffer[4], 0x44);
  EXPECT_EQ(buffer[5], 0x33);
  EXPECT_EQ(buffer[6], 0x22);
  EXPECT_EQ(buffer[7], 0x11);
  EXPECT_EQ(stream.offset, 8u);
  EXPECT_TRUE(stream.Advance(2));
  EXPECT_EQ(stream.offset, 10u);
  EXPECT_TRUE(stream.Write(true));
  EXPECT_TRUE(stream.Write(uint64_t{0x0102030405060708}) == false);  // 11 + 8 > 16
  EXPECT_EQ(stream.offset, 11u);
}

TEST(ByteStream, ReadsBackWhatWasWritten) {
  std::array<uint8_t, 12> buffer{};
  ByteStream writer(buffer.data(), buffer.size(), 0);
  ASSERT_TRUE(writer.Write(uint32_t{0x82000000}));
  ASSERT_TRUE(writer.Write(uint64_t{0xDEADBEEFCAFEF00D}));
  EXPECT_EQ(writer.remaining(), 0u);

  ByteStream reader(buffer.data(), buffer.size(), 0);
  uint32_t a = 0;
  uint64_t b = 0;
  ASSERT_TRUE(reader.Read(a));
  ASSERT_TRUE(reader.Read(b));
  EXPECT_EQ(a, 0x82000000u);
  EXPECT_EQ(b, 0xDEADBEEFCAFEF00Dull);
  uint8_t extra = 0x5A;
  EXPECT_FALSE(reader.Read(extra));  // at the end
  EXPECT_EQ(extra, 0x5A);
  EXPECT_EQ(reader.offset, 12u);
}

TEST(ByteStream, AccessesAtAndPastTheEnd) {
  std::array<uint8_t, 8> buffer{};
  buffer.fill(0xEE);
  const uint8_t four[4] = {1, 2, 3, 4};
  uint8_t out[4] = {};

  // Exactly up to the end succeeds.
  ByteStream stream(buffer.data(), buffer.size(), 4);
  EXPECT_TRUE(stream.Write(std::span<const uint8_t>(four)));
  EXPECT_EQ(stream.offset, 8u);
  EXPECT_TRUE(stream.Write(std::span<const uint8_t>()));  // an empty write at the end is fine
  EXPECT_TRUE(stream.Advance(0));

  // One byte too many is refused and changes nothing.
  ByteStream past(buffer.data(), buffer.size(), 5);
  EXPECT_FALSE(past.Write(std::span<const uint8_t>(four)));
  EXPECT_FALSE(past.Read(std::span<uint8_t>(out)));
  EXPECT_FALSE(past.Advance(4));
  EXPECT_EQ(past.offset, 5u);
  EXPECT_EQ(buffer[5], 2);  // the refused write left the earlier bytes alone

  // Sizes whose sum wraps around 64 bits, and a cursor already past the end, are refused.
  ByteStream wrap(buffer.data(), buffer.size(), 4);
  EXPECT_FALSE(wrap.Advance(std::numeric_limits<uint64_t>::max() - 1));
  EXPECT_FALSE(wrap.Write(four, std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(wrap.offset, 4u);
  ByteStream beyond(buffer.data(), buffer.size(), 9);
  EXPECT_FALSE(beyond.Write(four, 0));
  EXPECT_EQ(beyond.remaining(), 0u);
  EXPECT_EQ(buffer[0], 0xEE);
}

}  // namespace
}  // namespace qov::stream
