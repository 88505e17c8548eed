#include "core/bitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace qov::bitmap {
namespace {

// Bit by bit, as the contract reads.
std::pair<uint32_t, uint32_t> ReferenceFindFirstClearRun(const std::vector<uint64_t>& words,
                                                         uint32_t first, uint32_t count) {
  auto set = [&](uint64_t i) { return (words[i / 64] >> (i % 64)) & 1; };
  const uint64_t end = uint64_t{first} + count;
  uint64_t i = first;
  while (i < end && set(i))
    ++i;
  if (i == end)
    return {static_cast<uint32_t>(end), 0};
  uint64_t j = i;
  while (j < end && !set(j))
    ++j;
  return {static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)};
}

TEST(Bitmap, FindFirstClearRunCases) {
  // Words: 0 all clear, 1 all set, 2 clear only in bits 60-63, 3 clear only in bits 0-3 and
  // 62-63, 4 all clear.
  const std::vector<uint64_t> words = {0, ~uint64_t{0}, ~(uint64_t{0xF} << 60),
                                       ~(uint64_t{0xF} | uint64_t{3} << 62), 0};
  struct Case {
    uint32_t first;
    uint32_t count;
    uint32_t start;
    uint32_t length;
  };
  const Case cases[] = {
      {0, 0, 0, 0},        // an empty window
      {100, 0, 100, 0},    // an empty window inside set bits
      {64, 64, 128, 0},    // no clear bit: the window's end, length 0
      {64, 128, 188, 4},   // the clear top bits of word 2, cut at the window's end
      {64, 190, 188, 8},   // ... running on across the boundary, through bit 195
      {10, 20, 10, 20},    // a run cut at the window's end
      {0, 64, 0, 64},      // a whole clear word
      {5, 300, 5, 59},     // starts inside word 0 and ends where word 1 begins
      {254, 2, 254, 2},    // the clear top bits of word 3, window ending at a word end
      {254, 60, 254, 60},  // the same run continuing into the clear word 4
      {196, 60, 254, 2},   // set bits, then a clear run up to the window's end
      {129, 3, 132, 0},    // a window entirely inside set bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
    const auto [start, length] = FindFirstClearRun(words.data(), c.first, c.count);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(length, c.length);
  }
}

TEST(Bitmap, FindFirstClearRunMatchesBitByBitScan) {
  std::mt19937_64 random(42);
  for (int round = 0; round < 2000; ++round) {
    // Sparse, dense and mixed words, so runs of every length and position occur.
    std::vector<uint64_t> words(6);
    for (uint64_t& w : words) {
      const int kind = static_cast<int>(random() % 4);
      w = kind == 0 ? 0 : kind == 1 ? ~uint64_t{0} : kind == 2 ? random() : random() & random();
    }
    const uint32_t first = static_cast<uint32_t>(random() % 384);
    const uint32_t count = static_cast<uint32_t>(random() % (385 - first));
    ASSERT_EQ(FindFirstClearRun(words.data(), first, count),
              ReferenceFindFirstClearRun(words, first, count))
        << "round " << round << " first " << first << " count " << count;
  }
}

}  // namespace
}  // namespace qov::bitmap
