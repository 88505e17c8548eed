/*
 * Checks the bit reader against a plain bit-by-bit model: peeks and reads take the highest bit of
 * a byte first, offsets clamp to the stream's size, and copies keep each bit's position within its
 * byte. Guard bytes and an inaccessible page catch accesses outside the buffers.
 */
#include "audio/xma_bit_stream.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace qov::audio {
namespace {

// Bit 0 is the top bit of byte 0: for 0xA5 (10100101), bits 0 to 3 read 1, 0, 1, 0.
bool Bit(const uint8_t* bytes, uint64_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

TEST(BitStream, PeekReadAndAdvanceFollowTheBitsAndStopAtTheEnd) {
  const uint8_t bytes[] = {0xA5, 0x0F, 0xF0, 0x3C, 0x81};
  BitStream stream(bytes, 38);
  EXPECT_EQ(stream.Peek(4), 0xAu);
  EXPECT_EQ(stream.Read(12), 0xA50u);
  EXPECT_EQ(stream.offset(), 12u);
  EXPECT_EQ(stream.Peek(16), 0xFF03u);
  stream.Advance(20);
  EXPECT_EQ(stream.offset(), 32u);
  EXPECT_EQ(stream.BitsRemaining(), 6u);
  // Past the size: the offset clamps; bits past the buffer's last byte read as zero.
  stream.Advance(1000);
  EXPECT_EQ(stream.offset(), 38u);
  EXPECT_EQ(stream.BitsRemaining(), 0u);
  stream.SetOffset(36);
  // Bits 36 to 39 are the last byte's low half, 0001, followed by four zeros. Bits 38 and 39 lie
  // past the size of 38 but inside the buffer, and a peek still shows them.
  EXPECT_EQ(stream.Peek(8), 0x10u);
  stream.SetOffset(~uint64_t{0});
  EXPECT_EQ(stream.offset(), 38u);
  stream.SetOffset(30);
  // A plain 64-bit sum would wrap, 30 + (2^64 - 1) = 29, and move the stream backwards.
  stream.Advance(~uint64_t{0});
  EXPECT_EQ(stream.offset(), 38u);
}

// A buffer that ends at an inaccessible page: a peek at any offset must stay inside it.
TEST(BitStream, PeeksNearTheEndReadOnlyTheBuffer) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* map = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  // The fifth byte is the last one before the protected page, so reading one byte too far faults.
  uint8_t* buffer = map + page - 5;
  const uint8_t bytes[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  std::memcpy(buffer, bytes, 5);
  BitStream stream(buffer, 40);
  for (uint64_t offset = 0; offset <= 40; ++offset) {
    stream.SetOffset(offset);
    uint64_t expected = 0;
    for (uint32_t i = 0; i < 24; ++i) {
      expected = (expected << 1) | (offset + i < 40 ? Bit(bytes, offset + i) : 0);
    }
    EXPECT_EQ(stream.Peek(24), expected) << "offset " << offset;
  }
  munmap(map, 2 * page);
}

TEST(BitStream, CopyKeepsBitPositionsWithZeroAroundThem) {
  std::mt19937 random(53);
  std::vector<uint8_t> source(64);
  for (uint8_t& byte : source)
    byte = static_cast<uint8_t>(random());
  for (uint32_t lead = 0; lead < 8; ++lead) {
    for (uint64_t n : {1u, 2u, 6u, 7u, 8u, 9u, 15u, 100u, 300u}) {
      SCOPED_TRACE(::testing::Message() << "lead " << lead << ", " << n << " bits");
      BitStream stream(source.data(), source.size() * 8);
      const uint64_t start = 16 + lead;
      stream.SetOffset(start);
      // The non-zero fill shows that Copy itself clears the bits around the copied ones, and that
      // it leaves the following byte alone.
      std::vector<uint8_t> out(64, 0xEE);
      EXPECT_EQ(stream.Copy(out.data(), n), lead);
      EXPECT_EQ(stream.offset(), start + n);
      // Lead bits count too: 2 bits after a lead of 7 touch (7 + 2 + 7) / 8 = 2 bytes.
      const uint64_t bytes = (lead + n + 7) / 8;
      for (uint64_t i = 0; i < bytes * 8; ++i) {
        const bool inside = i >= lead && i < lead + n;
        ASSERT_EQ(Bit(out.data(), i), inside ? Bit(source.data(), start - lead + i) : false)
            << "bit " << i;
      }
      EXPECT_EQ(out[bytes], 0xEE) << "byte after the copy written";
    }
  }
}

TEST(BitStream, CopyStopsAtTheEnd) {
  const uint8_t source[2] = {0xFF, 0xFF};
  BitStream stream(source, 12);
  stream.SetOffset(3);
  uint8_t out[4] = {};
  // Nine bits are left, 3 to 11: five end the first byte (0x1F) and four begin the second (0xF0).
  EXPECT_EQ(stream.Copy(out, 100), 3u);
  EXPECT_EQ(stream.offset(), 12u);
  EXPECT_EQ(out[0], 0x1F);
  EXPECT_EQ(out[1], 0xF0);
  EXPECT_EQ(out[2], 0);
}

}  // namespace
}  // namespace qov::audio
