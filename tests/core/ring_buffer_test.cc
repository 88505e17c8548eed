/*
 * Checks how RingBuffer splits transfers at the end of its storage and keeps its offsets below the
 * capacity. One table of spans drives three parameterized tests, so BeginRead with EndRead, Read
 * and Write must all agree on the same split and final offset. The plain tests then cover offset
 * arithmetic, oversized writes and big-endian words. Several of them pass null storage, so the
 * calls made there have to work from the offsets and capacity alone.
 */
#include "core/ring_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace qov {
namespace {

// One transfer of `count` bytes from `offset` in a ring of `capacity`, and the spans it must use:
// the first span starts at `offset`; the second, when `second` is set, at the buffer's start.
struct SpanCase {
  const char* name;
  uint32_t capacity;
  uint32_t offset;
  uint32_t count;
  uint32_t first_length;
  // Set whenever the first span reaches the end of the buffer, even if nothing is left for the
  // second one, which then has a pointer but length 0.
  bool second;
  uint32_t second_length;
  uint32_t end_offset;
};

// In the row "Wraps", 8 bytes from offset 12 of 16 give 4 bytes up to the end and 4 from the
// start, so the offset ends at 4. In "ClampedToTheCapacity", 100 is first cut to 16, which gives
// 11 and 5 bytes and brings the offset back to 5.
const SpanCase kSpanCases[] = {
    {"WithinTheBuffer", 16, 2, 5, 5, false, 0, 7},
    {"Wraps", 16, 12, 8, 4, true, 4, 4},
    {"EndsExactlyAtTheEnd", 16, 10, 6, 6, true, 0, 0},
    {"WholeRingFromZero", 16, 0, 16, 16, true, 0, 0},
    {"ClampedToTheCapacity", 16, 5, 100, 11, true, 5, 5},
    {"ZeroCount", 16, 5, 0, 0, false, 0, 5},
    {"CapacityZero", 0, 0, 8, 0, false, 0, 0},
};

class RingSpanTest : public ::testing::TestWithParam<SpanCase> {
 protected:
  void SetUp() override {
    // Storage holds 0 to 15 and source 100 to 227, so no value occurs in both and a byte that was
    // written can be told from one that was not.
    std::iota(storage.begin(), storage.end(), uint8_t{0});
    std::iota(source.begin(), source.end(), uint8_t{100});
  }
  // What a copy of the case's count must hold: the bytes of the two spans, in order.
  std::vector<uint8_t> Expected(const std::array<uint8_t, 16>& bytes) const {
    const SpanCase& c = GetParam();
    std::vector<uint8_t> out(bytes.begin() + c.offset, bytes.begin() + c.offset + c.first_length);
    out.insert(out.end(), bytes.begin(), bytes.begin() + c.second_length);
    return out;
  }
  std::array<uint8_t, 16> storage{};
  std::array<uint8_t, 128> source{};
};

TEST_P(RingSpanTest, BeginReadEndRead) {
  const SpanCase& c = GetParam();
  RingBuffer ring(storage.data(), c.capacity);
  ring.set_read_offset(c.offset);
  const RingBuffer::ReadRange range = ring.BeginRead(c.count);
  EXPECT_EQ(ring.read_offset(), c.offset) << "BeginRead must not move the offset";
  EXPECT_EQ(range.first, c.first_length ? storage.data() + c.offset : nullptr);
  EXPECT_EQ(range.first_length, c.first_length);
  EXPECT_EQ(range.second, c.second ? storage.data() : nullptr);
  EXPECT_EQ(range.second_length, c.second_length);
  // EndRead takes the range itself, so the offset moves by the clamped lengths and not by the
  // count first asked for.
  ring.EndRead(range);
  EXPECT_EQ(ring.read_offset(), c.end_offset);
}

TEST_P(RingSpanTest, ReadCopiesTheSpansInOrder) {
  const SpanCase& c = GetParam();
  RingBuffer ring(storage.data(), c.capacity);
  ring.set_read_offset(c.offset);
  // The extra byte keeps the vector non-empty for a count of zero, so data() still points at real
  // storage.
  std::vector<uint8_t> out(c.count + 1, 0xEE);
  const uint32_t copied = ring.Read(out.data(), c.count);
  EXPECT_EQ(copied, c.first_length + c.second_length);
  out.resize(copied);
  EXPECT_EQ(out, Expected(storage));
  EXPECT_EQ(ring.read_offset(), c.end_offset);
}

TEST_P(RingSpanTest, WriteFillsTheSpansInOrder) {
  const SpanCase& c = GetParam();
  RingBuffer ring(storage.data(), c.capacity);
  ring.set_write_offset(c.offset);
  // The array is copied by value, because the ring writes straight into storage through the
  // pointer it was given.
  const std::array<uint8_t, 16> before = storage;
  const uint32_t copied = ring.Write(source.data(), c.count);
  EXPECT_EQ(copied, c.first_length + c.second_length);
  EXPECT_EQ(ring.write_offset(), c.end_offset);
  EXPECT_EQ(Expected(storage), std::vector<uint8_t>(source.begin(), source.begin() + copied));
  // Nothing outside the two spans changes.
  for (uint32_t i = 0; i < storage.size(); ++i) {
    // The second span starts at index 0, so comparing with its length is enough to exclude it.
    // When 16 bytes are written from offset 5, the spans cover 5 to 15 and 0 to 4 and no byte is
    // left to compare.
    const bool in_first = i >= c.offset && i < c.offset + c.first_length;
    if (!in_first && i >= c.second_length) {
      EXPECT_EQ(storage[i], before[i]) << "byte " << i;
    }
  }
}

// The row name becomes part of the test name, so it must be unique and use only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, RingSpanTest, ::testing::ValuesIn(kSpanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RingBufferTest, AdvanceReducesModuloTheCapacity) {
  struct Case {
    uint32_t capacity, offset, count, expected;
  };
  const Case cases[] = {
      {16, 5, 11, 0},   // exactly the distance to the end
      {16, 5, 0, 5},    // nothing
      {16, 5, 40, 13},  // more than the capacity: stays below it
      {16, 0, 0xFFFFFFFF, 0xFFFFFFFF % 16},
      {0, 0, 12, 0},  // a ring not set up yet
      // Above 2 GiB the 32-bit sum would overflow and land at 0x30000000.
      {0xC0000000, 0xB0000000, 0x80000000, 0x70000000},
  };
  for (const Case& c : cases) {
    // In the last row 0xB0000000 + 0x80000000 is 0x130000000, and taking away the capacity
    // 0xC0000000 leaves 0x70000000. The sum needs more than 32 bits.
    RingBuffer ring(nullptr, c.capacity);
    ring.set_read_offset(c.offset);
    ring.set_write_offset(c.offset);
    ring.AdvanceRead(c.count);
    ring.AdvanceWrite(c.count);
    EXPECT_EQ(ring.read_offset(), c.expected) << c.capacity << " " << c.offset << " " << c.count;
    EXPECT_EQ(ring.write_offset(), c.expected) << c.capacity << " " << c.offset << " " << c.count;
  }
}

TEST(RingBufferTest, SettersKeepBothOffsetsBelowTheCapacity) {
  RingBuffer ring(nullptr, 16);
  ring.set_read_offset(16);
  // 0xFFFFFFFF modulo 16 is 15, so setters reduce an offset instead of clamping or refusing it.
  ring.set_write_offset(0xFFFFFFFF);
  EXPECT_EQ(ring.read_offset(), 0u);
  EXPECT_EQ(ring.write_offset(), 15u);
  // With capacity zero there is nothing to reduce by: offsets stay 0, and ReadBE32 must give 0
  // without touching the null storage.
  RingBuffer unset(nullptr, 0);
  unset.set_read_offset(8);
  unset.set_write_offset(0xFFFFFFFF);
  EXPECT_EQ(unset.read_offset(), 0u);
  EXPECT_EQ(unset.write_offset(), 0u);
  EXPECT_EQ(unset.read_count(), 0u);
  EXPECT_EQ(unset.ReadBE32(), 0u);
}

TEST(RingBufferTest, ReadCountWrapsWhenTheWriteOffsetIsBehind) {
  RingBuffer ring(nullptr, 16);
  ring.set_read_offset(4);
  ring.set_write_offset(12);
  EXPECT_EQ(ring.read_count(), 8u);
  // With the write offset behind, the count is 16 - 12 + 4 = 8.
  ring.set_read_offset(12);
  ring.set_write_offset(4);
  EXPECT_EQ(ring.read_count(), 8u);
  // Equal offsets mean empty, so a ring filled to its whole capacity would also report 0.
  ring.set_write_offset(12);
  EXPECT_EQ(ring.read_count(), 0u);
}

TEST(RingBufferTest, WriteOfMoreThanTheCapacityCopiesOnlyTheCapacity) {
  std::array<uint8_t, 8> storage{};
  std::array<uint8_t, 20> source;
  std::iota(source.begin(), source.end(), uint8_t{1});
  RingBuffer ring(storage.data(), storage.size());
  ring.set_write_offset(3);
  // Of 20 bytes only 8 are taken: 5 fill offsets 3 to 7 and 3 wrap to the start, which returns the
  // offset to 3.
  EXPECT_EQ(ring.Write(source.data(), source.size()), 8u);
  EXPECT_EQ(ring.write_offset(), 3u);
  // Bytes 1..8 of the source, laid from offset 3 around the end.
  EXPECT_EQ(storage, (std::array<uint8_t, 8>{6, 7, 8, 1, 2, 3, 4, 5}));
}

TEST(RingBufferTest, BigEndianWordsAdvanceByFourAndWrap) {
  std::array<uint8_t, 10> storage = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
  RingBuffer ring(storage.data(), storage.size());
  EXPECT_EQ(ring.ReadBE32(), 0x10111213u);
  EXPECT_EQ(ring.ReadBE32(), 0x14151617u);
  EXPECT_EQ(ring.read_offset(), 8u);
  // Straddles the end: two bytes from the end, two from the start.
  EXPECT_EQ(ring.ReadBE32(), 0x18191011u);
  EXPECT_EQ(ring.read_offset(), 2u);
  // Here a word ends exactly at the capacity, and the offset must become 0 rather than rest at 8.
  RingBuffer exact(storage.data(), 8);
  exact.set_read_offset(4);
  EXPECT_EQ(exact.ReadBE32(), 0x14151617u);
  EXPECT_EQ(exact.read_offset(), 0u);
}

}  // namespace
}  // namespace qov
