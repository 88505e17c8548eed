// The content probe's table and sampling: region classification, the luma of the three sampled
// pixel sizes, the sample counts of the frame buffer and the clock rectangle, the hash against an
// FNV-1a computed here over the pixels in sampling order, and hostile geometry (0 and 0xFFFFFFFF
// sizes, a description larger than its bytes) against a plain walk that checks every sample.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "graphics/texture_layout.h"
#include "graphics/vulkan/content_probe.h"

namespace qov::graphics::vulkan {
namespace {

uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 0x811C9DC5;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 16777619;
  }
  return hash;
}

// A 2D-tiled surface of `pitch` x `height` pixels whose pixel (x, y) holds pixel(x, y, byte).
std::vector<uint8_t> MakeTiledSurface(
    uint32_t pitch, uint32_t height, uint32_t bpp_log2,
    const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& pixel) {
  const uint32_t size =
      texture_layout::GetTiledAddressUpperBound2D(int32_t(pitch), int32_t(height), pitch, bpp_log2);
  std::vector<uint8_t> surface(size, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < pitch; ++x) {
      const uint32_t offset =
          texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), pitch, bpp_log2);
      for (uint32_t i = 0; i < (1u << bpp_log2); ++i) {
        surface[offset + i] = pixel(x, y, i);
      }
    }
  }
  return surface;
}

struct Sampled {
  uint32_t average;
  uint32_t hash;
  bool operator==(const Sampled&) const = default;
};

Sampled Sample(uint32_t bpp_log2, const std::vector<uint8_t>& surface, uint32_t x0, uint32_t y0,
               uint32_t width, uint32_t height, uint32_t pitch, uint32_t step = 4) {
  Sampled s = {0xDEAD, 0xBEEF};
  const uint32_t returned = SampleSurfaceLumaAndHash(bpp_log2, surface, x0, y0, width, height,
                                                     pitch, step, s.average, s.hash);
  EXPECT_EQ(returned, s.average);
  return s;
}

// Every sample visited, each one whose bytes lie in the buffer taken.
Sampled SampleEverySampleChecked(uint32_t bpp_log2, const std::vector<uint8_t>& surface,
                                 uint32_t width, uint32_t height, uint32_t pitch) {
  const uint32_t pixel_size = 1u << bpp_log2;
  uint64_t sum = 0;
  uint64_t count = 0;
  std::vector<uint8_t> hashed;
  for (uint32_t y = 0; y < height; y += 4) {
    for (uint32_t x = 0; x < width; x += 4) {
      const uint64_t offset =
          texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), pitch, bpp_log2);
      if (offset + pixel_size > surface.size()) {
        continue;
      }
      const uint8_t* p = surface.data() + offset;
      if (bpp_log2 == 0) {
        sum += p[0];
        hashed.push_back(p[0]);
      } else if (bpp_log2 == 2) {
        sum += (299 * p[0] + 587 * p[1] + 114 * p[2]) * 256 / 1000;
        hashed.insert(hashed.end(), p, p + 3);
      } else {
        sum += (p[1] + p[3] + p[5] + p[7]) / 4 * 256;
        hashed.insert(hashed.end(), p, p + 8);
      }
      ++count;
    }
  }
  return count ? Sampled{uint32_t(sum / count), Fnv1a(hashed)} : Sampled{0, 0};
}

TEST(ContentProbeTest, RegionsSizesAndClock) {
  struct FindCase {
    uint32_t start, end, id;
  };
  const FindCase finds[] = {
      {0x10855000, 0x10BED000, 1}, {0x10855000, 0x10BED001, 0}, {0x10854FFF, 0x10856000, 0},
      {0x10900000, 0x10900000, 0}, {0x10900001, 0x10900000, 0}, {0x1F591000, 0x1F5A1000, 2},
      {0x1F5A0FFF, 0x1F5A1000, 2}, {0x1F9FF000, 0x1FBFF000, 3}, {0, 0xFFFFFFFF, 0},
      {0xFFFFFFFE, 0xFFFFFFFF, 0},
  };
  for (const FindCase& c : finds) {
    EXPECT_EQ(FindContentProbe(c.start, c.end), c.id) << std::hex << c.start << "-" << c.end;
  }
  EXPECT_EQ(GetContentProbeBase(1), 0x10855000u);
  EXPECT_EQ(GetContentProbeBase(2), 0x1F591000u);
  EXPECT_EQ(GetContentProbeBase(3), 0x1F9FF000u);
  for (uint32_t id : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(GetContentProbeBase(id), 0u) << id;
    EXPECT_FALSE(IsContentProbeSize(1280, 720, id)) << id;
  }
  EXPECT_TRUE(IsContentProbeSize(1280, 720, 1));
  EXPECT_FALSE(IsContentProbeSize(720, 1280, 1));
  EXPECT_FALSE(IsContentProbeSize(256, 256, 1));
  EXPECT_TRUE(IsContentProbeSize(256, 256, 2));
  EXPECT_TRUE(IsContentProbeSize(512, 512, 3));
  EXPECT_FALSE(IsContentProbeSize(512, 512, 2));
  EXPECT_TRUE(ContentProbeClockFits(1126, 651));
  EXPECT_FALSE(ContentProbeClockFits(1125, 651));
  EXPECT_FALSE(ContentProbeClockFits(1126, 650));

  ContentProbeRecord record = {true, true, 0x10855000, 1280, 720, 1280, 2, 0x384000, 77};
  ResetContentProbeRecord(record);
  EXPECT_FALSE(record.pending);
  EXPECT_FALSE(record.copy_scheduled);
  EXPECT_EQ(record.guest_address | record.width | record.height | record.pitch |
                record.bytes_per_pixel_log2 | record.length,
            0u);
  EXPECT_EQ(record.frame, 0u);
}

TEST(ContentProbeTest, LumaOfEachPixelSize) {
  struct Case {
    const char* name;
    uint32_t bpp_log2;
    std::vector<uint8_t> pixel;
    uint32_t luma;
  };
  const Case cases[] = {
      {"32-bit white", 2, {255, 255, 255, 0}, 65280},
      {"32-bit red only", 2, {255, 0, 0, 255}, 19518},
      {"32-bit alpha only", 2, {0, 0, 0, 255}, 0},
      {"64-bit odd bytes", 3, {0, 255, 0, 255, 0, 255, 0, 255}, 65280},
      {"64-bit even bytes", 3, {255, 0, 255, 0, 255, 0, 255, 0}, 0},
      {"64-bit uneven", 3, {0, 1, 0, 1, 0, 1, 0, 2}, 256},
      {"8-bit", 0, {255}, 255},
      {"16-bit", 1, {255, 255}, 0},
      {"128-bit", 4, std::vector<uint8_t>(16, 255), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto surface = MakeTiledSurface(
        64, 64, c.bpp_log2, [&](uint32_t, uint32_t, uint32_t i) { return c.pixel[i]; });
    const Sampled s = Sample(c.bpp_log2, surface, 0, 0, 64, 64, 64);
    EXPECT_EQ(s.average, c.luma);
    if (c.bpp_log2 == 1 || c.bpp_log2 == 4) {
      EXPECT_EQ(s.hash, 0u);
    } else {
      // 16 x 16 samples of the same hashed bytes.
      std::vector<uint8_t> hashed;
      const size_t hashed_size = c.bpp_log2 == 2 ? 3 : c.pixel.size();
      for (int n = 0; n < 16 * 16; ++n) {
        hashed.insert(hashed.end(), c.pixel.begin(), c.pixel.begin() + hashed_size);
      }
      EXPECT_EQ(s.hash, Fnv1a(hashed));
    }
  }
}

// Each pixel holds bytes of its own coordinates, so the hash shows which pixels were sampled and
// in which order: rows top to bottom, each left to right, every fourth pixel.
TEST(ContentProbeTest, FrameBufferAndClockSampleInOrder) {
  const auto pixel = [](uint32_t x, uint32_t y, uint32_t i) -> uint8_t {
    switch (i) {
      case 0:
        return uint8_t(x);
      case 1:
        return uint8_t(y);
      case 2:
        return uint8_t((x >> 8) | (y >> 8) << 4);
      default:
        return 0x5A;
    }
  };
  const auto surface = MakeTiledSurface(1280, 720, 2, pixel);
  struct Case {
    uint32_t x0, y0, width, height, samples;
  };
  for (const Case& c : {Case{0, 0, 1280, 720, 57600},
                        Case{kContentProbeClockX, kContentProbeClockY, kContentProbeClockWidth,
                             kContentProbeClockHeight, 66}}) {
    SCOPED_TRACE(c.x0);
    std::vector<uint8_t> hashed;
    uint64_t luma_sum = 0;
    for (uint32_t y = c.y0; y < c.y0 + c.height; y += 4) {
      for (uint32_t x = c.x0; x < c.x0 + c.width; x += 4) {
        const uint8_t b[3] = {pixel(x, y, 0), pixel(x, y, 1), pixel(x, y, 2)};
        hashed.insert(hashed.end(), b, b + 3);
        luma_sum += (299 * b[0] + 587 * b[1] + 114 * b[2]) * 256 / 1000;
      }
    }
    ASSERT_EQ(hashed.size(), c.samples * 3);
    const Sampled s = Sample(2, surface, c.x0, c.y0, c.width, c.height, 1280);
    EXPECT_EQ(s.hash, Fnv1a(hashed));
    EXPECT_EQ(s.average, uint32_t(luma_sum / c.samples));
  }
}

// The geometry comes from the guest: a description larger than the bytes read back samples only
// what the bytes hold, and hostile sizes end quickly.
TEST(ContentProbeTest, HostileGeometryStaysInsideTheBytes) {
  for (uint32_t bpp_log2 : {0u, 2u, 3u}) {
    SCOPED_TRACE(bpp_log2);
    auto surface = MakeTiledSurface(1280, 720, bpp_log2, [](uint32_t x, uint32_t y, uint32_t i) {
      return uint8_t(x * 7 + y * 13 + i);
    });
    const Sampled whole = Sample(bpp_log2, surface, 0, 0, 1280, 720, 1280);
    EXPECT_EQ(whole, SampleEverySampleChecked(bpp_log2, surface, 1280, 720, 1280));
    EXPECT_NE(whole.hash, 0u);

    // Half the bytes, and a length that ends inside a pixel.
    for (size_t length : {surface.size() / 2, surface.size() / 2 + 3, size_t{4097}, size_t{1}}) {
      SCOPED_TRACE(length);
      const std::vector<uint8_t> part(surface.begin(), surface.begin() + length);
      const Sampled reference = SampleEverySampleChecked(bpp_log2, part, 1280, 720, 1280);
      EXPECT_EQ(Sample(bpp_log2, part, 0, 0, 1280, 720, 1280), reference);
      EXPECT_NE(reference, whole);
    }

    // A small buffer under a surface described as far larger: every sample past 2048 x 2048
    // lies beyond the bytes, so the whole and the bounded descriptions sample alike.
    const std::vector<uint8_t> small(surface.begin(), surface.begin() + 0x10000);
    const Sampled bounded = SampleEverySampleChecked(bpp_log2, small, 2048, 2048, 64);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sample(bpp_log2, small, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 64), bounded);
    EXPECT_EQ(Sample(bpp_log2, small, 0, 0, 0xFFFFFFFF, 64, 64),
              SampleEverySampleChecked(bpp_log2, small, 2048, 64, 64));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A pitch whose tile count does not fit 32 bits: only the first row of tiles is in range.
    EXPECT_EQ(Sample(bpp_log2, small, 0, 0, 64, 0xFFFFFFFF, 0xFFFFFFFF),
              Sample(bpp_log2, small, 0, 0, 64, 32, 0xFFFFFFFF));

    // Nothing is sampled.
    const Sampled none = {0, 0};
    EXPECT_EQ(Sample(bpp_log2, surface, 0, 0, 0, 720, 1280), none);
    EXPECT_EQ(Sample(bpp_log2, surface, 0, 0, 1280, 0, 1280), none);
    EXPECT_EQ(Sample(bpp_log2, surface, 0, 0, 1280, 720, 0), none);
    EXPECT_EQ(Sample(bpp_log2, surface, 0, 0, 1280, 720, 1280, 0), none);
    EXPECT_EQ(Sample(bpp_log2, {}, 0, 0, 1280, 720, 1280), none);
    EXPECT_EQ(Sample(bpp_log2, surface, 0xFFFFFFFF, 0, 0xFFFFFFFF, 720, 1280), none);
    EXPECT_EQ(Sample(bpp_log2, surface, 0, 0xFFFFFFFF, 1280, 0xFFFFFFFF, 1280), none);
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
