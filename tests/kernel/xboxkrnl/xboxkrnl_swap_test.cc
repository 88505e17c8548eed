// The frame swap: the command block VdSwap writes into the guest's command buffer, read back by a
// small PM4 reader of its own, and the rate census's swap counters.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/rate_census.h"
#include "kernel/xboxkrnl/xboxkrnl_video.h"
#include "system/memory.h"
#include "video_fixture.h"

namespace qov::test {
namespace {

namespace census = diagnostics::rate_census;

// What the GPU makes of a command block: the registers its type-0 packets write, the swap packet's
// operands, the no-ops, and where reading stopped.
struct DecodedBlock {
  std::vector<std::pair<uint32_t, uint32_t>> register_writes;  // (register, value)
  int swaps = 0;
  uint32_t marker = 0, physical = 0, width = 0, height = 0;
  int nops = 0;
  size_t words_read = 0;
  std::string error;
};

uint32_t BigEndianWord(const uint8_t* bytes, size_t index) {
  const uint8_t* p = bytes + 4 * index;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Packet types by bits 31-30. Type 0: count - 1 in bits 29-16, "one register" bit 15, first
// register in bits 14-0. Type 2: the header alone. Type 3: count - 1 in bits 29-16, opcode in bits
// 15-8; the swap packet (opcode 0x64) carries a marker, the physical address, width and height.
DecodedBlock DecodeBlock(const uint8_t* bytes, size_t words) {
  DecodedBlock out;
  size_t i = 0;
  while (i < words && out.error.empty()) {
    const uint32_t header = BigEndianWord(bytes, i);
    const uint32_t count = ((header >> 16) & 0x3FFF) + 1;
    switch (header >> 30) {
      case 0: {
        if (i + 1 + count > words) {
          out.error = "type-0 packet runs past the block";
          break;
        }
        const uint32_t first = header & 0x7FFF;
        for (uint32_t k = 0; k < count; ++k) {
          const uint32_t reg = (header & 0x8000) ? first : first + k;
          out.register_writes.emplace_back(reg, BigEndianWord(bytes, i + 1 + k));
        }
        i += 1 + count;
        break;
      }
      case 2:
        ++out.nops;
        i += 1;
        break;
      case 3: {
        if (i + 1 + count > words) {
          out.error = "type-3 packet runs past the block";
          break;
        }
        const uint32_t opcode = (header >> 8) & 0xFF;
        if (opcode != 0x64 || count < 4) {
          out.error = "unexpected type-3 packet " + std::to_string(header);
          break;
        }
        ++out.swaps;
        out.marker = BigEndianWord(bytes, i + 1);
        out.physical = BigEndianWord(bytes, i + 2);
        out.width = BigEndianWord(bytes, i + 3);
        out.height = BigEndianWord(bytes, i + 4);
        i += 1 + count;
        break;
      }
      default:
        out.error = "unexpected type-1 packet";
        break;
    }
  }
  out.words_read = i;
  return out;
}

class SwapTest : public VideoFixture {
 protected:
  void SetUp() override {
    census::testing::SetEnabled(false);
    census_base_ = census::g_census.ReadCounters();
    VideoFixture::SetUp();
    buffer_ = Alloc(kernel::xboxkrnl::kSwapBlockSize);
    fetch_ = Alloc(24);
    width_ = Alloc(4);
    height_ = Alloc(4);
    device_ = Alloc(0x4000, 0);
  }
  void TearDown() override {
    VideoFixture::TearDown();
    census::testing::SetEnabled(false);
  }

  // The census's swaps and present-interval buckets since the test began (its counters only grow).
  uint64_t CensusSwaps() const {
    return census::g_census.ReadCounters().vdswap - census_base_.vdswap;
  }
  std::vector<uint64_t> CensusIntervals() const {
    const census::CounterReadings now = census::g_census.ReadCounters();
    std::vector<uint64_t> intervals;
    for (int i = 0; i < 4; ++i)
      intervals.push_back(now.present_interval[i] - census_base_.present_interval[i]);
    return intervals;
  }

  std::vector<uint8_t> Block() const { return Bytes(buffer_, kernel::xboxkrnl::kSwapBlockSize); }
  void SetFetch(const uint32_t (&words)[6]) {
    for (int i = 0; i < 6; ++i)
      StoreBE32(fetch_ + 4 * i, words[i]);
  }
  uint64_t Swap(uint32_t buffer, uint32_t fetch, uint32_t width, uint32_t height) {
    return CallExport("__imp__VdSwap", {buffer, fetch, 0, 0, 0, 0, 0, 0, width, height});
  }
  uint64_t Swap() { return Swap(buffer_, fetch_, width_, height_); }
  // The game's device record, named by VdGlobalDevice, with its present interval.
  void PublishDevice(uint32_t device, uint32_t present_interval) {
    StoreBE32(kernel::xboxkrnl::GlobalDeviceAddress(), device);
    if (device == device_)
      StoreBE32(device_ + 0x36B0, present_interval);
  }

  uint32_t buffer_ = 0, fetch_ = 0, width_ = 0, height_ = 0, device_ = 0;
  census::CounterReadings census_base_{};
};

TEST_F(SwapTest, BlockLoadsTheFrontBufferAndSwapsIt) {
  struct Case {
    uint32_t page;      // the front buffer's guest page
    uint32_t physical;  // what it translates to
  };
  for (const Case& c : {Case{0xA1234000, 0x01234000}, Case{0xBFFFF000, 0x1FFFF000},
                        Case{0xC0ABC000, 0x00ABC000}, Case{0xE0010000, 0x00011000}}) {
    SCOPED_TRACE(std::to_string(c.page));
    std::memset(Host(buffer_), 0xCD, kernel::xboxkrnl::kSwapBlockSize);
    const uint32_t fetch[6] = {0x11223344, c.page | 0x234, 0x55667788,
                               0x99AABBCC, 0xDDEEFF00,     0x01020304};
    SetFetch(fetch);
    // Raw bytes: 00 00 05 00 and 00 00 02 D0.
    StoreBE32(width_, 1280);
    StoreBE32(height_, 720);
    EXPECT_EQ(Swap(), buffer_);  // r3 keeps the buffer pointer

    EXPECT_EQ(LoadBE32(buffer_ + 0x08), (c.physical & 0xFFFFF000) | 0x234);
    EXPECT_EQ(LoadBE32(buffer_ + 0x24), c.physical);
    EXPECT_EQ(std::memcmp(Host(buffer_ + 0x28), Host(width_), 4), 0);
    EXPECT_EQ(std::memcmp(Host(buffer_ + 0x2C), Host(height_), 4), 0);
    for (uint32_t word = 12; word < 64; ++word)
      ASSERT_EQ(LoadBE32(buffer_ + 4 * word), 0x80000000u) << word;

    const std::vector<uint8_t> block = Block();
    const DecodedBlock decoded = DecodeBlock(block.data(), 64);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.words_read, 64u);
    ASSERT_EQ(decoded.register_writes.size(), 6u);
    for (uint32_t k = 0; k < 6; ++k) {
      EXPECT_EQ(decoded.register_writes[k].first, 0x4800 + k);
      EXPECT_EQ(decoded.register_writes[k].second,
                k == 1 ? ((c.physical & 0xFFFFF000) | 0x234) : fetch[k]);
    }
    EXPECT_EQ(decoded.swaps, 1);
    EXPECT_EQ(decoded.marker, 0x53574150u);
    EXPECT_EQ(decoded.physical, c.physical);
    EXPECT_EQ(decoded.width, 1280u);
    EXPECT_EQ(decoded.height, 720u);
    EXPECT_EQ(decoded.nops, 52);

    // The builder that the command processor's tests use writes the same bytes.
    uint32_t rebuilt[6];
    std::memcpy(rebuilt, fetch, sizeof(rebuilt));
    rebuilt[1] = (c.physical & 0xFFFFF000) | 0x234;
    std::vector<uint8_t> built(kernel::xboxkrnl::kSwapBlockSize);
    kernel::xboxkrnl::WriteSwapBlock(built.data(), rebuilt, c.physical, 1280, 720);
    EXPECT_EQ(built, block);
  }
}

TEST_F(SwapTest, WidthAndHeightAreCopiedRaw) {
  SetFetch({0, 0xA0000000, 0, 0, 0, 0});
  StoreBE32(width_, 0x00000500);
  StoreBE32(height_, 0xFFFF0001);  // nothing checks the values
  Swap();
  EXPECT_EQ(LoadBE32(buffer_ + 0x28), 0x00000500u);
  EXPECT_EQ(LoadBE32(buffer_ + 0x2C), 0xFFFF0001u);
}

TEST_F(SwapTest, FrontBufferOutsideThePhysicalViewsWritesNothing) {
  census::testing::SetEnabled(true);
  for (uint32_t page : {0x12345000u, 0x82000000u, 0x7F000000u, 0x40000000u}) {
    SCOPED_TRACE(std::to_string(page));
    log().Clear();
    SetFetch({0, page | 0x234, 0, 0, 0, 0});
    const std::vector<uint8_t> before = Block();
    EXPECT_EQ(Swap(), buffer_);
    EXPECT_EQ(Block(), before);
    EXPECT_TRUE(
        log().Has(fmt::format("VdSwap: Invalid front buffer virtual address 0x{:08X}", page)));
  }
  EXPECT_EQ(CensusSwaps(), 4u);  // counted all the same
}

TEST_F(SwapTest, NullPointersWriteNothingButTheSwapCounts) {
  census::testing::SetEnabled(true);
  SetFetch({0, 0xA1000000, 0, 0, 0, 0});
  const std::vector<uint8_t> before = Block();
  struct Case {
    uint32_t buffer, fetch, width, height;
  };
  for (const Case& c : {Case{0, fetch_, width_, height_}, Case{buffer_, 0, width_, height_},
                        Case{buffer_, fetch_, 0, height_}, Case{buffer_, fetch_, width_, 0}}) {
    log().Clear();
    Swap(c.buffer, c.fetch, c.width, c.height);
    EXPECT_EQ(Block(), before);
    EXPECT_TRUE(log().Has("VdSwap: null pointer"));
  }
  EXPECT_EQ(CensusSwaps(), 4u);
}

TEST_F(SwapTest, CensusCountsSwapsAndPresentIntervals) {
  SetFetch({0, 0xA1000000, 0, 0, 0, 0});
  auto intervals = [this] { return CensusIntervals(); };
  // Off: nothing counts, whatever VdGlobalDevice names.
  PublishDevice(device_, 2);
  Swap();
  EXPECT_EQ(CensusSwaps(), 0u);
  EXPECT_EQ(intervals(), (std::vector<uint64_t>{0, 0, 0, 0}));

  census::testing::SetEnabled(true);
  // On, without a device record: the swap counts, no interval does.
  PublishDevice(0, 0);
  Swap();
  const census::CounterReadings counts = census::g_census.ReadCounters();
  EXPECT_EQ(CensusSwaps(), 1u);
  EXPECT_NE(counts.vdswap_thread_id, 0u);
  EXPECT_NE(counts.last_swap_ns, 0u);
  EXPECT_EQ(intervals(), (std::vector<uint64_t>{0, 0, 0, 0}));

  // On, with a record: its interval counts in its bucket (3 and more share one).
  PublishDevice(device_, 2);
  Swap();
  PublishDevice(device_, 7);
  Swap();
  PublishDevice(device_, 0);
  Swap();
  EXPECT_EQ(intervals(), (std::vector<uint64_t>{1, 0, 1, 1}));

  // A device pointer into unmapped memory is not followed.
  PublishDevice(0x7F001000, 0);
  Swap();
  EXPECT_EQ(CensusSwaps(), 5u);
  EXPECT_EQ(intervals(), (std::vector<uint64_t>{1, 0, 1, 1}));
  EXPECT_EQ(census::g_census.ReadCounters().vdswap_thread_id, counts.vdswap_thread_id);
}

}  // namespace
}  // namespace qov::test
