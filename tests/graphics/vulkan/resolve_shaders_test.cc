// The prebuilt resolve copy and EDRAM clear shaders on lavapipe: an EDRAM buffer seeded with a
// pattern, one dispatch with the constants a resolve pushes, and the destination (or, for the
// clears, the EDRAM buffer) compared with a reference built here pixel by pixel: the EDRAM sample
// address of each pixel's samples, the conversion, and the guest's tiled layout of
// texture_layout.h (or the resolution-scaled layout built on it). Also the 4096-tile patch of
// every real module, checked by spirv-val.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/texture_layout.h"
#include "graphics/vulkan/edram_ring_patch.h"
#include "graphics/vulkan/resolve_shaders.h"
#include "graphics/vulkan/support/recorded_stream_test.h"
#include "graphics/xenos.h"
#include "ui/vulkan/support/vulkan_test_fixture.h"
#include "ui/vulkan/vulkan_util.h"

namespace qov::graphics::vulkan {
namespace {

namespace util = ui::vulkan::util;

// Scrambles the word index into a fixed pattern, so neighbouring words differ, a read from a wrong
// address shows, and a failure repeats exactly on the next run.
uint32_t Hash(uint32_t i) {
  uint32_t h = i * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// A half float without infinities, NaNs and denormals, whose conversions are exact everywhere.
uint32_t SaneHalf(uint32_t h) {
  // A field whose exponent is 0 or 31 gets exponent 15 and keeps its sign and mantissa, so 0x0000
  // becomes 0x3C00 (1.0) and 0x7C01 becomes 0x3C01.
  h &= 0xFFFF;
  const uint32_t exponent = (h >> 10) & 31;
  return exponent == 0 || exponent == 31 ? (h & 0x83FF) | 0x3C00 : h;
}

// Moves the exponent from bias 15 to bias 127 by adding 112 and widens the mantissa, with no
// special cases. It holds for exponents 1 to 30 only: a zero half would come out as 2^-15. Cases
// that convert half floats therefore set `halves`, which passes the pattern through SaneHalf.
float HalfToFloat(uint32_t h) {
  const uint32_t sign = (h & 0x8000) << 16, exponent = (h >> 10) & 31, mantissa = h & 0x3FF;
  return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

// Round to nearest even, with half denormals; values beyond the half range become infinities.
uint32_t FloatToHalf(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = x >> 16 & 0x8000;
  // The exponent is rebiased for a half and may leave 0 to 31 here; 1.0f gives 127 - 127 + 15 =
  // 15, which packs to 0x3C00.
  const int32_t exponent = int32_t(x >> 23 & 0xFF) - 127 + 15;
  uint32_t mantissa = x & 0x7FFFFF;
  // Infinities keep their sign, and a NaN becomes a quiet one with a single mantissa bit, since
  // its payload doesn't fit.
  if ((x >> 23 & 0xFF) == 0xFF) {
    return sign | 0x7C00 | (mantissa ? 0x200 : 0);
  }
  if (exponent >= 31) {
    return sign | 0x7C00;
  }
  uint32_t shift = 13, half;
  if (exponent <= 0) {
    // Below 2^-25, half of the smallest half denormal, the result rounds to a signed zero. Leaving
    // here also keeps the shift below at 24 or less.
    if (exponent < -10) {
      return sign;
    }
    // A denormal result has no implicit leading one, so the bit is made explicit before shifting.
    // At exponent 0 the shift is 14, one more than for a normal number.
    mantissa |= 0x800000;
    shift = uint32_t(14 - exponent);
    half = mantissa >> shift;
  } else {
    half = uint32_t(exponent) << 10 | mantissa >> 13;
  }
  // The bits shifted out decide the rounding, with a tie going to the even neighbour. The
  // increment may carry from the mantissa into the exponent, which is the right result: 65520.0f
  // lies midway above 0x7BFF, which is odd, and becomes 0x7C00, infinity.
  const uint32_t rest = mantissa & ((1u << shift) - 1), middle = 1u << (shift - 1);
  if (rest > middle || (rest == middle && (half & 1))) {
    ++half;
  }
  return sign | half;
}

// Swaps the bytes inside both 16-bit halves and leaves the halves in place: 0x11223344 becomes
// 0x22114433.
uint32_t ByteSwap16(uint32_t v) {
  return (v & 0x00FF00FF) << 8 | (v >> 8 & 0x00FF00FF);
}

// Rows of the copy shader table: bytes per pixel log2 and group width log2.
constexpr uint32_t kBppLog2[9] = {2, 2, 3, 3, 0, 1, 2, 3, 4};
// Both tables are indexed by Resolve::shader, so a new copy shader needs an entry in each. Shader
// 0 writes 4-byte pixels in groups 64 pixels wide, and 96 pixels therefore take (96 + 63) >> 6 = 2
// groups. Groups are 8 rows high for all shaders.
constexpr uint32_t kGroupWidthLog2[9] = {6, 6, 5, 5, 6, 5, 5, 5, 4};

// One resolve, used twice: packed into the push constants for the shader, and read field by field
// by the reference functions below. A field changed in one use must change in the other, or the
// two sides describe different resolves. The packing functions mostly don't mask, so a value too
// large for its bits would spill into its neighbour.
struct Resolve {
  const char* name;
  // Shaders 0 to 3 move raw EDRAM words, while 4 to 8 unpack, average, bias and repack the colour.
  uint32_t shader;
  // Source.
  uint32_t base_tile = 0;
  uint32_t pitch_tiles = 2;
  // 0 is one sample per pixel, 1 is two samples stacked vertically, and 2 is four samples, two
  // across and two down.
  uint32_t msaa = 0;
  bool depth = false;
  uint32_t format = 0;  // EDRAM colour format
  bool is_64bpp = false;
  // Rectangle: offsets inside the first tile in 8-pixel units, size in guest pixels.
  uint32_t x_8 = 0, y_8 = 0, width = 64, height = 8;
  // Destination.
  uint32_t endian = 0;
  uint32_t dest_format = 6;
  // A power of two exponent applied to the converted colour: 1 doubles it and -5 divides it by 32.
  // The raw copies ignore it.
  int32_t bias = 0;
  bool red_blue = false;
  uint32_t dest_pitch = 64, dest_height = 32, dest_x_8 = 0, dest_y_8 = 0;
  // 0 to 3 take that one sample, 4 averages samples 0 and 1, 5 averages 2 and 3, and 6 or more
  // averages all four. The reference for raw copies takes just the first sample of the choice.
  uint32_t sample_select = 0;
  // Added to the offset and pushed for unscaled copies only; the scaled path has no such constant.
  uint32_t dest_base = 0;
  bool dest_3d = false;
  uint32_t slice = 0;
  uint32_t scale_x = 1, scale_y = 1;
  bool half_pixel = false;
  // EDRAM words are made of sane half floats.
  bool halves = false;

  bool scaled() const { return scale_x > 1 || scale_y > 1; }
  // The base tile is split: its low 11 bits go to bits 13 to 23 and its twelfth to bit 30. Tile
  // 4000 is stored as 1952 with bit 30 set, which is how tiles above 2047 are reached.
  uint32_t EdramInfo() const {
    return pitch_tiles | msaa << 10 | uint32_t{depth} << 12 | (base_tile & 0x7FF) << 13 |
           format << 24 | uint32_t{is_64bpp} << 28 | uint32_t{half_pixel} << 29 |
           (base_tile >> 11 & 1) << 30;
  }
  // The width travels in units of 8 pixels and must be a multiple of 8. The height isn't here at
  // all, as it follows from the number of groups dispatched. x_8 has four bits and y_8 one, so the
  // rectangle starts within the first tile.
  uint32_t Coordinates() const {
    return x_8 | y_8 << 4 | (width / 8) << 5 | scale_x << 16 | scale_y << 19;
  }
  uint32_t DestInfo() const {
    // The bias is stored as six bits of two's complement, so -5 becomes 59; the mask keeps its
    // sign bits out of the red and blue flag.
    return endian | uint32_t{dest_3d} << 3 | slice << 4 | dest_format << 7 |
           (uint32_t(bias) & 63) << 16 | uint32_t{red_blue} << 24;
  }
  // Pitch and height are in units of 32 pixels and lose any remainder: the default 64 x 32 gives 2
  // and 1.
  uint32_t DestCoordinates() const {
    return dest_pitch / 32 | (dest_height / 32) << 10 | dest_x_8 << 20 | dest_y_8 << 24 |
           sample_select << 28;
  }
};

// The word index of sample (x, y) (scaled samples from the first tile's origin).
uint32_t EdramWord(const Resolve& r, uint32_t x, uint32_t y, uint32_t tiles) {
  const uint32_t tile_width = (r.is_64bpp ? 40 : 80) * r.scale_x, tile_height = 16 * r.scale_y;
  const uint32_t tile = r.base_tile + (y / tile_height) * r.pitch_tiles + x / tile_width;
  uint32_t column = x % tile_width;
  const uint32_t row = y % tile_height;
  const uint32_t tile_words = 1280 * r.scale_x * r.scale_y;
  if (r.is_64bpp) {
    // The address wraps at the end of the EDRAM. As both the index and the ring size are even
    // here, the second word of the sample, at index + 1, stays inside the buffer too.
    return (tile * tile_words + 2 * (row * tile_width + column)) % (tiles * tile_words);
  }
  // Depth tiles store their left and right halves exchanged: at scale 1, column 0 lies at 40 and
  // column 40 at 0.
  if (r.depth) {
    const uint32_t half = 40 * r.scale_x;
    column = column < half ? column + half : column - half;
  }
  // With 2048 tiles and base tile 2047, column 80 falls in tile 2048, whose first word, 2048 *
  // 1280, wraps to word 0.
  return (tile * tile_words + row * tile_width + column) % (tiles * tile_words);
}

// Fills the whole ring, not just the rectangle, so a read from a wrong tile finds different data.
std::vector<uint32_t> EdramPattern(const Resolve& r, uint32_t tiles) {
  std::vector<uint32_t> words(size_t{tiles} * 1280 * r.scale_x * r.scale_y);
  for (uint32_t i = 0; i < words.size(); ++i) {
    words[i] = Hash(i);
    if (r.halves) {
      words[i] = SaneHalf(words[i]) | SaneHalf(words[i] >> 16) << 16;
    }
  }
  return words;
}

// The source words of sample k of pixel (x, y) of the rectangle (scaled pixels).
std::array<uint32_t, 2> SampleWords(const Resolve& r, const std::vector<uint32_t>& edram,
                                    uint32_t x, uint32_t y, uint32_t k, uint32_t tiles) {
  // The rectangle's offset is added in scaled pixels, before the sample position is formed,
  // because the multisampling shift has to apply to the offset as well.
  x += r.x_8 * 8 * r.scale_x;
  y += r.y_8 * 8 * r.scale_y;
  // Bit 0 of k chooses the lower sample and bit 1 the right one. With four samples, pixel (3, 5)
  // has sample 1 at (6, 11) and sample 2 at (7, 10). With two samples, bit 1 has no effect.
  const uint32_t sx = r.msaa == 2 ? (x << 1) + (k >> 1 & 1) : x;
  const uint32_t sy = r.msaa ? (y << 1) + (k & 1) : y;
  const uint32_t word = EdramWord(r, sx, sy, tiles);
  return {edram[word], r.is_64bpp ? edram[word + 1] : 0};
}

// A signed 16-bit field of an EDRAM k_16_16 or k_16_16_16_16 word: -32 to 32, at least -1.
float Snorm16(uint32_t bits) {
  // The lower limit applies before the bias. After a bias of -5, positive values span 0 to 1,
  // while negative ones end at -1/32 or above and clamp to 0 in a unorm destination.
  return std::max(-1.0f, float(int16_t(bits & 0xFFFF)) * (32.0f / 32767.0f));
}

// Turns the words of one sample into four floats, with zeros for components the format lacks.
// Formats without a branch here are read as k_16_16_16_16_FLOAT when 64bpp and as k_8_8_8_8 when
// 32bpp, so a case with another format needs its own branch first.
std::array<float, 4> Unpack(const Resolve& r, std::array<uint32_t, 2> w) {
  if (r.is_64bpp) {
    if (r.format == 5) {
      return {Snorm16(w[0]), Snorm16(w[0] >> 16), Snorm16(w[1]), Snorm16(w[1] >> 16)};
    }
    // k_16_16_16_16_FLOAT.
    return {HalfToFloat(w[0] & 0xFFFF), HalfToFloat(w[0] >> 16), HalfToFloat(w[1] & 0xFFFF),
            HalfToFloat(w[1] >> 16)};
  }
  const uint32_t v = w[0];
  if (r.format == 4) {
    return {Snorm16(v), Snorm16(v >> 16), 0.0f, 0.0f};
  }
  if (r.format == 6) {
    return {HalfToFloat(v & 0xFFFF), HalfToFloat(v >> 16), 0.0f, 0.0f};
  }
  if (r.format == 2) {
    return {float(v & 0x3FF) / 1023.0f, float(v >> 10 & 0x3FF) / 1023.0f,
            float(v >> 20 & 0x3FF) / 1023.0f, float(v >> 30) / 3.0f};
  }
  if (r.format == 3) {
    return {xenos::Float7e3To32(v), xenos::Float7e3To32(v >> 10), xenos::Float7e3To32(v >> 20),
            float(v >> 30) / 3.0f};
  }
  // k_8_8_8_8.
  return {float(w[0] & 0xFF) / 255.0f, float(w[0] >> 8 & 0xFF) / 255.0f,
          float(w[0] >> 16 & 0xFF) / 255.0f, float(w[0] >> 24) / 255.0f};
}

// The colour of pixel (x, y) of a full conversion before packing: its samples unpacked and
// averaged, biased, red and blue swapped.
std::array<float, 4> PixelColor(const Resolve& r, const std::vector<uint32_t>& edram, uint32_t x,
                                uint32_t y, uint32_t tiles) {
  const uint32_t s = r.sample_select;
  // The first sample to read: selection 5 starts at sample 2, while 4 and 6 or more start at 0.
  const uint32_t first = s <= 3 ? s : s == 5 ? 2 : 0;
  std::array<float, 4> color = Unpack(r, SampleWords(r, edram, x, y, first, tiles));
  uint32_t count = 1;
  // Sums the unpacked floats, not the packed words; the division by the sample count comes later,
  // together with the bias.
  auto add = [&](uint32_t k) {
    const std::array<float, 4> other = Unpack(r, SampleWords(r, edram, x, y, k, tiles));
    for (uint32_t i = 0; i < 4; ++i) {
      color[i] += other[i];
    }
    ++count;
  };
  // Selection 4 adds sample 1, and 5 adds sample 3 to its first sample 2. Selections from 6 up add
  // 1, 2 and 3.
  if (s >= 4) {
    add(first + 1);
    if (s >= 6) {
      add(2);
      add(3);
    }
  }
  for (float& c : color) {
    // All four components, alpha included, are scaled in one step: four samples with bias 1 give a
    // factor of 2 / 4 = 0.5.
    c *= std::ldexp(1.0f, r.bias) / float(count);
  }
  if (r.red_blue) {
    std::swap(color[0], color[2]);
  }
  return color;
}

// The bytes of pixel (x, y) as the copy stores them: words of the pixel in order.
std::vector<uint32_t> PixelWords(const Resolve& r, const std::vector<uint32_t>& edram, uint32_t x,
                                 uint32_t y, uint32_t tiles) {
  const uint32_t s = r.sample_select;
  const uint32_t first = s <= 3 ? s : s == 5 ? 2 : 0;
  std::vector<uint32_t> words;
  if (r.shader <= 3) {
    const std::array<uint32_t, 2> w = SampleWords(r, edram, x, y, first, tiles);
    words.assign(w.begin(), w.begin() + (r.is_64bpp ? 2 : 1));
    if (r.red_blue) {
      // Raw words need the exchange done on their bits. For the 8-bit formats bytes 0 and 2 change
      // places, 0x44332211 becoming 0x44112233; for the two 16-bit formats the low halves of the
      // two words do. Other formats are left as they are.
      if (!r.is_64bpp && r.format <= 1) {
        words[0] = (words[0] & 0xFF00FF00) | (words[0] & 0xFF) << 16 | (words[0] >> 16 & 0xFF);
      } else if (r.is_64bpp && (r.format == 5 || r.format == 7)) {
        const uint32_t low = words[0], high = words[1];
        words[0] = (low & 0xFFFF0000) | (high & 0xFFFF);
        words[1] = (high & 0xFFFF0000) | (low & 0xFFFF);
      }
    }
  } else {
    const std::array<float, 4> color = PixelColor(r, edram, x, y, tiles);
    auto unorm = [&](uint32_t i, float scale) {
      // Adding 0.5 before the truncation rounds to nearest: 0.5 as 8 bits is 127.5 + 0.5 = 128.
      return uint32_t(std::clamp(color[i], 0.0f, 1.0f) * scale + 0.5f);
    };
    // The 8bpp and 16bpp results return early because the swaps at the end work on whole 32-bit
    // words and would move their data out of the bytes that get stored.
    if (r.shader == 4) {
      // One byte, never swapped.
      return {unorm(0, 255.0f)};
    } else if (r.shader == 5) {
      // k_5_6_5 only; only endianness 1 swaps, the bytes of the 16-bit value.
      const uint32_t packed = unorm(0, 31.0f) | unorm(1, 63.0f) << 5 | unorm(2, 31.0f) << 11;
      return {r.endian == 1 ? ByteSwap16(packed) : packed};
    } else if (r.shader == 6 && r.dest_format == 7) {
      words = {unorm(0, 1023.0f) | unorm(1, 1023.0f) << 10 | unorm(2, 1023.0f) << 20 |
               unorm(3, 3.0f) << 30};
    } else if (r.shader == 6 && r.dest_format == 36) {
      // Just the red component is stored, as its float bits, without clamping.
      words = {std::bit_cast<uint32_t>(color[0])};
    } else if (r.shader == 6) {
      words = {unorm(0, 255.0f) | unorm(1, 255.0f) << 8 | unorm(2, 255.0f) << 16 |
               unorm(3, 255.0f) << 24};
    } else if (r.shader == 7) {
      // k_16_16_16_16 only.
      words = {unorm(0, 65535.0f) | unorm(1, 65535.0f) << 16,
               unorm(2, 65535.0f) | unorm(3, 65535.0f) << 16};
    } else {
      // Full 128bpp.
      for (float c : color) {
        words.push_back(std::bit_cast<uint32_t>(c));
      }
    }
  }
  // Endianness 1 swaps bytes within the halves, 3 swaps the halves, and 2 does both, reversing the
  // word. From 0x11223344 they give 0x22114433, 0x33441122 and 0x44332211.
  for (uint32_t& w : words) {
    if (r.endian == 1 || r.endian == 2) {
      w = ByteSwap16(w);
    }
    if (r.endian == 2 || r.endian == 3) {
      w = w << 16 | w >> 16;
    }
  }
  // Endianness 4 reverses all eight bytes of a 64bpp pixel by exchanging the words and reversing
  // both. Other pixel sizes aren't changed by it.
  if (r.endian == 4 && (r.shader == 2 || r.shader == 3 || r.shader == 7)) {
    std::swap(words[0], words[1]);
    for (uint32_t& w : words) {
      w = ByteSwap16(w);
      w = w << 16 | w >> 16;
    }
  }
  return words;
}

// The byte offset of destination pixel (x, y) (scaled) in the bound range.
uint32_t DestOffset(const Resolve& r, uint32_t x, uint32_t y) {
  const uint32_t bpp_log2 = kBppLog2[r.shader];
  if (!r.scaled()) {
    return (r.dest_3d ? texture_layout::GetTiledOffset3D(int32_t(x), int32_t(y), int32_t(r.slice),
                                                         r.dest_pitch, r.dest_height, bpp_log2)
                      : texture_layout::GetTiledOffset2D(int32_t(x), int32_t(y), r.dest_pitch,
                                                         bpp_log2)) +
           r.dest_base;
  }
  // A scaled destination keeps the guest's tiling in units of 16 bytes, or 8 for 8bpp. A guest
  // unit grows into scale_x * scale_y units stored together, and n is the number of pixels in one
  // unit.
  const uint32_t unit = r.shader == 4 ? 8 : 16, n = unit >> bpp_log2;
  const uint32_t e = x / n, i = e % r.scale_x, j = y % r.scale_y;
  const uint32_t a = texture_layout::GetTiledOffset2D(
      int32_t(e / r.scale_x * n), int32_t(y / r.scale_y), r.dest_pitch, bpp_log2);
  // The units inside a block go down a column before moving right. For 32bpp at 2x2, pixel (13, 3)
  // has n = 4, e = 3 and i = j = 1; its guest unit starts at pixel (4, 1), and the offset is 4 * a
  // + 3 * 16 + 4.
  return a * r.scale_x * r.scale_y + (i * r.scale_y + j) * unit + (x % n << bpp_log2);
}

// Holds the two ways to check a copy. CheckCopy compares the entire destination byte by byte,
// including the gaps; CheckFields looks inside the pixels, for packings whose fields cross bytes.
// Both take their expected colours and addresses from the functions above.
class ResolveShadersTest : public ui::vulkan::testing::VulkanTest {
 protected:
  ResolveShadersTest() : VulkanTest(Options{false, true, false}) {}

  // Runs `code` once with `data` as sets 0, 1, ... and `constants` pushed, reading every buffer
  // back.
  void Dispatch(const uint32_t* code, size_t code_size, const std::vector<uint32_t>& constants,
                uint32_t groups_x, uint32_t groups_y, std::vector<std::vector<uint8_t>*> data) {
    DispatchOnStorageBuffers(code, code_size, constants.data(), uint32_t(constants.size() * 4),
                             groups_x, groups_y, 1, data);
  }

  // Runs the copy of `r` (with 4096 tiles, the patched module) and compares the destination with
  // the reference: exact, or within 1 of each byte for the full 32bpp conversion.
  void CheckCopy(const Resolve& r, uint32_t tiles = 2048) {
    SCOPED_TRACE(r.name);
    const PrebuiltShader shader = GetResolveCopyShader(r.shader, r.scaled());
    // Must live until the dispatch ends, since `code` points into it after patching.
    std::vector<uint32_t> patched;
    const uint32_t* code = shader.code;
    size_t code_size = shader.size_bytes;
    if (tiles == 4096) {
      // The two variants hold the ring size in different units: the scaled modules as 2048 tiles,
      // the unscaled ones in words, 2048 * 1280 = 0x280000. Both are doubled for 4096 tiles.
      const uint32_t ring = r.scaled() ? 2048 : 0x280000;
      ASSERT_EQ(PatchEdramRingConstant(code, code_size, ring, ring * 2, patched),
                EdramRingPatchResult::kPatched);
      code = patched.data();
      code_size = patched.size() * 4;
    }
    const std::vector<uint32_t> edram = EdramPattern(r, tiles);
    std::vector<uint8_t> edram_bytes(edram.size() * 4);
    std::memcpy(edram_bytes.data(), edram.data(), edram_bytes.size());

    const uint32_t bpp = 1u << kBppLog2[r.shader];
    const uint32_t width = r.width * r.scale_x, height = r.height * r.scale_y;
    // The reference, starting from the same filler as the destination, which ends 256 bytes
    // after the last byte a pixel goes to.
    uint32_t end = 0;
    // Tiled offsets don't grow steadily with x and y, so the end of the range is found by visiting
    // every pixel.
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        end = std::max(
            end,
            DestOffset(r, x + r.dest_x_8 * 8 * r.scale_x, y + r.dest_y_8 * 8 * r.scale_y) + bpp);
      }
    }
    // The filler also stays between the pixels, so a stray write into a gap or the tail shows up
    // as a difference from 0xCD.
    std::vector<uint8_t> reference(((end + 15) & ~15u) + 256, 0xCD);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t sx = x, sy = y;
        // The half-pixel fill repeats the first valid column and row over those before it. At
        // scale 3x2, column 0 takes its source from column 1 and row 0 from row 1, while the
        // destination position is unchanged. At scale 1 the limit is 0 and nothing moves.
        if (r.half_pixel) {
          sx = std::max(x, r.scale_x >> 1);
          sy = std::max(y, r.scale_y >> 1);
        }
        const std::vector<uint32_t> words = PixelWords(r, edram, sx, sy, tiles);
        const uint32_t offset =
            DestOffset(r, x + r.dest_x_8 * 8 * r.scale_x, y + r.dest_y_8 * 8 * r.scale_y);
        ASSERT_LE(offset + bpp, reference.size());
        std::memcpy(&reference[offset], words.data(), bpp);
      }
    }
    std::vector<uint8_t> dest(reference.size(), 0xCD);
    std::vector<uint32_t> constants = {r.EdramInfo(), r.Coordinates(), r.DestInfo(),
                                       r.DestCoordinates()};
    // The unscaled modules take a fifth constant; the scaled ones take four.
    if (!r.scaled()) {
      constants.push_back(r.dest_base);
    }
    const uint32_t w = kGroupWidthLog2[r.shader];
    // The group count is rounded up across, so the last group may reach past the width; the
    // reference leaves those pixels as filler. Downwards there is no rounding, so the height must
    // be a multiple of 8.
    ASSERT_NO_FATAL_FAILURE(Dispatch(code, code_size, constants, (width + (1u << w) - 1) >> w,
                                     r.scale_y * r.height / 8, {&edram_bytes, &dest}));
    // Raw copies must match exactly; conversions, shaders 4 to 8, may differ by 1 per byte for
    // float rounding. The limit doesn't follow carries: 0x0FF against 0x100 is one apart as a
    // field but far apart in its low byte, which is why CheckFields exists.
    const uint32_t tolerance = r.shader >= 4 ? 1 : 0;
    for (size_t i = 0; i < dest.size(); ++i) {
      if (uint32_t(std::abs(int(dest[i]) - int(reference[i]))) > tolerance) {
        ADD_FAILURE() << "byte " << i << ": 0x" << std::hex << int(dest[i]) << " instead of 0x"
                      << int(reference[i]);
        // Stops at the first wrong byte, as a wrong address would otherwise report thousands.
        return;
      }
    }
  }

  // A field of a packed destination pixel: its bits, the colour component it holds and how.
  struct Field {
    enum Kind { kUnorm, kHalf, kFloat };
    uint32_t shift, width, component;
    Kind kind = kUnorm;
  };

  // Runs the full conversion of `r` (unscaled, 2048 tiles) and compares every field of every
  // destination pixel with the reference colour's: within 1 of the field's value as an integer
  // (a unorm, or the bits of a half or a float, so 1 ulp), whichever bytes the field spans.
  void CheckFields(const Resolve& r, const std::vector<Field>& fields) {
    // The endianness of `r` must stay 0, since the fields are read from the stored value without
    // undoing a swap. The pixel must also fit the 64-bit value below, which leaves shaders 4 to 7.
    SCOPED_TRACE(r.name);
    ASSERT_GE(r.shader, 4u);
    const PrebuiltShader shader = GetResolveCopyShader(r.shader, false);
    const std::vector<uint32_t> edram = EdramPattern(r, 2048);
    std::vector<uint8_t> edram_bytes(edram.size() * 4);
    std::memcpy(edram_bytes.data(), edram.data(), edram_bytes.size());
    const uint32_t bpp = 1u << kBppLog2[r.shader];
    uint32_t end = 0;
    for (uint32_t y = 0; y < r.height; ++y) {
      for (uint32_t x = 0; x < r.width; ++x) {
        end = std::max(end, DestOffset(r, x + r.dest_x_8 * 8, y + r.dest_y_8 * 8) + bpp);
      }
    }
    std::vector<uint8_t> dest(((end + 15) & ~15u) + 256, 0xCD);
    const std::vector<uint32_t> constants = {r.EdramInfo(), r.Coordinates(), r.DestInfo(),
                                             r.DestCoordinates(), r.dest_base};
    const uint32_t w = kGroupWidthLog2[r.shader];
    ASSERT_NO_FATAL_FAILURE(Dispatch(shader.code, shader.size_bytes, constants,
                                     (r.width + (1u << w) - 1) >> w, r.height / 8,
                                     {&edram_bytes, &dest}));
    uint32_t mismatches = 0;
    for (uint32_t y = 0; y < r.height; ++y) {
      for (uint32_t x = 0; x < r.width; ++x) {
        const std::array<float, 4> color = PixelColor(r, edram, x, y, 2048);
        uint64_t value = 0;
        std::memcpy(&value, &dest[DestOffset(r, x + r.dest_x_8 * 8, y + r.dest_y_8 * 8)], bpp);
        for (const Field& field : fields) {
          const float c = color[field.component];
          // The mask doubles as the unorm maximum: a 5-bit field has mask 31, so a component of
          // 0.5 is expected as 15.5 + 0.5 = 16.
          const uint64_t mask = (uint64_t{1} << field.width) - 1;
          uint64_t expected;
          switch (field.kind) {
            case Field::kUnorm:
              expected = uint64_t(std::clamp(c, 0.0f, 1.0f) * float(mask) + 0.5f);
              break;
            case Field::kHalf:
              expected = FloatToHalf(c);
              break;
            default:
              expected = std::bit_cast<uint32_t>(c);
              break;
          }
          const uint64_t actual = value >> field.shift & mask;
          // Subtracts the smaller from the larger, because the values are unsigned and a
          // difference of -1 would wrap to a huge number.
          const uint64_t difference = actual > expected ? actual - expected : expected - actual;
          // Prints the first four mismatches but goes on counting, so the final expectation fails
          // with the total.
          if (difference > 1 && mismatches++ < 4) {
            ADD_FAILURE() << "pixel " << x << ", " << y << ", field at bit " << field.shift
                          << ": 0x" << std::hex << actual << " instead of 0x" << expected
                          << " (from " << c << ")";
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
};

TEST_F(ResolveShadersTest, CopiesWriteTheTiledDestination) {
  // The initializers must keep the declaration order of Resolve, and omitted fields keep its
  // defaults. Unequal scales such as 3x2 and 2x3 are there to tell the two axes apart.
  const Resolve cases[] = {
      {.name = "fast 32bpp 1x, 64 x 8 at (0, 0)", .shader = 0},
      {.name = "fast 32bpp 1x, offsets in the tile and the destination, across tiles",
       .shader = 0,
       .x_8 = 5,
       .y_8 = 1,
       .width = 96,
       .height = 16,
       .dest_pitch = 128,
       .dest_x_8 = 3,
       .dest_y_8 = 2,
       .dest_base = 0x1000},
      {.name = "fast 32bpp 2x, second sample", .shader = 0, .msaa = 1, .sample_select = 1},
      {.name = "fast 32bpp depth, halves exchanged",
       .shader = 0,
       .depth = true,
       .x_8 = 3,
       .width = 80},
      {.name = "fast 32bpp 4x, samples 0", .shader = 1, .pitch_tiles = 3, .msaa = 2},
      {.name = "fast 32bpp 4x depth, sample 3",
       .shader = 1,
       .pitch_tiles = 3,
       .msaa = 2,
       .depth = true,
       .x_8 = 2,
       .sample_select = 3},
      {.name = "fast 32bpp endian 1", .shader = 0, .endian = 1},
      {.name = "fast 32bpp endian 2", .shader = 0, .endian = 2},
      {.name = "fast 32bpp endian 3", .shader = 0, .endian = 3},
      {.name = "fast 32bpp endian 4 changes nothing", .shader = 0, .endian = 4},
      {.name = "fast 32bpp red/blue of k_8_8_8_8", .shader = 0, .red_blue = true},
      {.name = "fast 64bpp 1x",
       .shader = 2,
       .pitch_tiles = 4,
       .format = 7,
       .is_64bpp = true,
       .width = 72},
      {.name = "fast 64bpp 2x, endian 4, red/blue",
       .shader = 2,
       .pitch_tiles = 4,
       .msaa = 1,
       .format = 7,
       .is_64bpp = true,
       .endian = 4,
       .red_blue = true,
       .sample_select = 1},
      {.name = "fast 64bpp 4x, sample 2",
       .shader = 3,
       .pitch_tiles = 6,
       .msaa = 2,
       .format = 7,
       .is_64bpp = true,
       .x_8 = 1,
       .sample_select = 2},
      {.name = "full 32bpp 4x, four samples averaged, bias 1",
       .shader = 6,
       .pitch_tiles = 3,
       .msaa = 2,
       .bias = 1,
       .sample_select = 6},
      {.name = "full 32bpp 2x, two samples averaged, bias -2, red/blue, endian 2",
       .shader = 6,
       .msaa = 1,
       .endian = 2,
       .bias = -2,
       .red_blue = true,
       .sample_select = 4},
      {.name = "full 32bpp k_2_10_10_10 doubled",
       .shader = 6,
       .format = 2,
       .dest_format = 7,
       .bias = 1},
      {.name = "full 32bpp red of k_2_10_10_10_FLOAT as k_32_FLOAT, bias -3",
       .shader = 6,
       .format = 3,
       .dest_format = 36,
       .bias = -3},
      {.name = "full 8bpp", .shader = 4, .dest_format = 2, .dest_x_8 = 1},
      {.name = "full 16bpp k_5_6_5, endian 1", .shader = 5, .endian = 1, .dest_format = 4},
      {.name = "full 16bpp k_5_6_5, endian 2 ignored", .shader = 5, .endian = 2, .dest_format = 4},
      {.name = "full 64bpp k_16_16_16_16, endian 4", .shader = 7, .endian = 4, .dest_format = 26},
      {.name = "fast 32bpp into slice 5 of a 3D destination",
       .shader = 0,
       .dest_3d = true,
       .slice = 5},
      {.name = "full 128bpp from 16_16_16_16_FLOAT",
       .shader = 8,
       .pitch_tiles = 4,
       .format = 7,
       .is_64bpp = true,
       .dest_format = 34,
       .halves = true},
      {.name = "fast 32bpp, the 2048-tile ring wraps to tile 0",
       .shader = 0,
       .base_tile = 2047,
       .width = 160},
      {.name = "fast 32bpp 2x2 scaled",
       .shader = 0,
       .x_8 = 1,
       .dest_x_8 = 1,
       .scale_x = 2,
       .scale_y = 2},
      {.name = "fast 32bpp 3x2 scaled with half-pixel fill",
       .shader = 0,
       .scale_x = 3,
       .scale_y = 2,
       .half_pixel = true},
      {.name = "full 32bpp 2x2 scaled with half-pixel fill",
       .shader = 6,
       .bias = 1,
       .scale_x = 2,
       .scale_y = 2,
       .half_pixel = true},
      {.name = "full 8bpp 2x3 scaled, units of 8 bytes",
       .shader = 4,
       .dest_format = 2,
       .scale_x = 2,
       .scale_y = 3},
      {.name = "full 16bpp 2x2 scaled, half units",
       .shader = 5,
       .dest_format = 4,
       .scale_x = 2,
       .scale_y = 2},
      {.name = "fast 64bpp 2x2 scaled",
       .shader = 2,
       .pitch_tiles = 4,
       .format = 7,
       .is_64bpp = true,
       .scale_x = 2,
       .scale_y = 2},
      {.name = "scaled: the 2048-tile ring wraps to tile 0",
       .shader = 0,
       .base_tile = 2047,
       .width = 160,
       .scale_x = 2,
       .scale_y = 2},
  };
  // A fatal assertion inside CheckCopy returns from that function alone, so the remaining cases
  // still run.
  for (const Resolve& r : cases) {
    CheckCopy(r);
  }
}

// The packings of the full conversions whose fields do not fall on bytes, and the 16-bit float and
// snorm forms, compared field by field. Sources: k_8_8_8_8 and k_2_10_10_10 words, the signed
// 16-bit formats (biased down by 5, so that most values fall inside [0, 1] instead of clamping)
// and 16-bit floats.
TEST_F(ResolveShadersTest, FullConversionsPackEachField) {
  using F = Field;
  constexpr F::Kind kHalf = F::kHalf, kFloat = F::kFloat;
  struct Case {
    Resolve r;
    std::vector<Field> fields;
  };
  // Within each case the field widths add up to the pixel size, for instance 11 + 11 + 10 = 32, so
  // no bit of the pixel goes unchecked.
  const Case cases[] = {
      {{.name = "16bpp k_1_5_5_5", .shader = 5, .dest_format = 3},
       {{0, 5, 0}, {5, 5, 1}, {10, 5, 2}, {15, 1, 3}}},
      {{.name = "16bpp k_6_5_5", .shader = 5, .format = 2, .dest_format = 5},
       {{0, 5, 0}, {5, 5, 1}, {10, 6, 2}}},
      {{.name = "16bpp k_8_8, 2x averaged",
        .shader = 5,
        .msaa = 1,
        .dest_format = 10,
        .sample_select = 4},
       {{0, 8, 0}, {8, 8, 1}}},
      {{.name = "16bpp k_4_4_4_4, red/blue", .shader = 5, .dest_format = 15, .red_blue = true},
       {{0, 4, 0}, {4, 4, 1}, {8, 4, 2}, {12, 4, 3}}},
      {{.name = "16bpp k_16 from k_16_16", .shader = 5, .format = 4, .dest_format = 24, .bias = -5},
       {{0, 16, 0}}},
      {{.name = "16bpp k_16_FLOAT from k_16_16_FLOAT",
        .shader = 5,
        .format = 6,
        .dest_format = 30,
        .halves = true},
       {{0, 16, 0, kHalf}}},
      {{.name = "32bpp k_10_11_11", .shader = 6, .format = 2, .dest_format = 16},
       {{0, 11, 0}, {11, 11, 1}, {22, 10, 2}}},
      {{.name = "32bpp k_11_11_10, 4x averaged",
        .shader = 6,
        .pitch_tiles = 3,
        .msaa = 2,
        .dest_format = 17,
        .sample_select = 6},
       {{0, 10, 0}, {10, 11, 1}, {21, 11, 2}}},
      {{.name = "32bpp k_16_16 from k_16_16",
        .shader = 6,
        .format = 4,
        .dest_format = 25,
        .bias = -5},
       {{0, 16, 0}, {16, 16, 1}}},
      {{.name = "32bpp k_16_16_FLOAT from k_16_16_FLOAT, 2x averaged",
        .shader = 6,
        .msaa = 1,
        .format = 6,
        .dest_format = 31,
        .sample_select = 4,
        .halves = true},
       {{0, 16, 0, kHalf}, {16, 16, 1, kHalf}}},
      {{.name = "64bpp k_16_16_16_16 from k_16_16_16_16",
        .shader = 7,
        .pitch_tiles = 4,
        .format = 5,
        .is_64bpp = true,
        .dest_format = 26,
        .bias = -5},
       {{0, 16, 0}, {16, 16, 1}, {32, 16, 2}, {48, 16, 3}}},
      {{.name = "64bpp k_16_16_16_16_FLOAT, 4x averaged",
        .shader = 7,
        .pitch_tiles = 8,
        .msaa = 2,
        .format = 7,
        .is_64bpp = true,
        .dest_format = 32,
        .sample_select = 6,
        .halves = true},
       {{0, 16, 0, kHalf}, {16, 16, 1, kHalf}, {32, 16, 2, kHalf}, {48, 16, 3, kHalf}}},
      {{.name = "64bpp k_32_32_FLOAT from k_16_16_16_16_FLOAT",
        .shader = 7,
        .pitch_tiles = 4,
        .format = 7,
        .is_64bpp = true,
        .dest_format = 37,
        .halves = true},
       {{0, 32, 0, kFloat}, {32, 32, 1, kFloat}}},
  };
  for (const Case& c : cases) {
    CheckFields(c.r, c.fields);
  }
}

// With the ring constant doubled, a rectangle from tile 2047 reads tile 2048.
TEST_F(ResolveShadersTest, PatchedCopiesReachTile2048) {
  // The rectangle is two tiles wide, so pixel 80 has to come from word 0x280000. A module still
  // wrapping at 2048 tiles would read word 0, which holds other data.
  CheckCopy({.name = "unscaled", .shader = 0, .base_tile = 2047, .width = 160}, 4096);
  // Tile 4000 needs the twelfth base bit, so this covers that bit as well as the larger ring.
  CheckCopy(
      {.name = "unscaled, rectangle in the upper tiles", .shader = 6, .base_tile = 4000, .bias = 1},
      4096);
  CheckCopy(
      {.name = "scaled", .shader = 0, .base_tile = 2047, .width = 160, .scale_x = 2, .scale_y = 2},
      4096);
}

// The clears write the value into every sample of the rectangle (with depth's exchanged halves)
// and nothing else.
TEST_F(ResolveShadersTest, ClearsWriteTheRectangleOnly) {
  struct Case {
    const char* name;
    bool is_64bpp;
    // Used for its EDRAM side only; `shader` has no effect on a clear. Its is_64bpp steers the
    // addresses while the one in Case picks the module, so the two must agree.
    Resolve r;
    uint32_t low, high;
  };
  const Case cases[] = {
      {"32bpp depth 1x",
       false,
       {.shader = 0, .depth = true, .x_8 = 3, .width = 80},
       0xFFFFFFFF,
       0xFFFFFFFF},
      {"32bpp 4x", false, {.shader = 0, .pitch_tiles = 3, .msaa = 2, .y_8 = 1, .width = 64}, 0, 0},
      {"64bpp 2x",
       true,
       {.shader = 0, .pitch_tiles = 4, .msaa = 1, .is_64bpp = true, .x_8 = 1},
       0x11223344,
       0x80000000},
      {"32bpp 2x2 scaled",
       false,
       {.shader = 0, .x_8 = 1, .scale_x = 2, .scale_y = 2},
       0x12345678,
       0},
      {"64bpp 2x2 scaled, wrapping",
       true,
       {.shader = 0,
        .base_tile = 2047,
        .pitch_tiles = 2,
        .is_64bpp = true,
        .width = 80,
        .scale_x = 2,
        .scale_y = 2},
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Resolve& r = c.r;
    const std::vector<uint32_t> edram = EdramPattern(r, 2048);
    std::vector<uint32_t> reference = edram;
    // Shifts from pixels to samples: four samples double both directions and two samples only the
    // rows. A width of 64 with four samples covers 128 columns.
    const uint32_t xs = r.msaa == 2, ys = r.msaa != 0;
    const uint32_t x0 = (r.x_8 * 8 * r.scale_x) << xs, y0 = (r.y_8 * 8 * r.scale_y) << ys;
    const uint32_t columns = (r.width * r.scale_x) << xs, rows = (r.height * r.scale_y) << ys;
    for (uint32_t y = y0; y < y0 + rows; ++y) {
      for (uint32_t x = x0; x < x0 + columns; ++x) {
        // The same address function as for copies, so the exchanged depth halves and the wrap past
        // tile 2047 are covered without separate code.
        const uint32_t word = EdramWord(r, x, y, 2048);
        reference[word] = c.low;
        if (r.is_64bpp) {
          reference[word + 1] = c.high;
        }
      }
    }
    std::vector<uint8_t> edram_bytes(edram.size() * 4);
    std::memcpy(edram_bytes.data(), edram.data(), edram_bytes.size());
    const PrebuiltShader shader = GetResolveClearShader(c.is_64bpp, r.scaled());
    // The clear modules take the two value words first and then the EDRAM constants. A group
    // covers 64 x 8 samples: 80 columns give (10 + 7) / 8 = 2 groups.
    ASSERT_NO_FATAL_FAILURE(Dispatch(shader.code, shader.size_bytes,
                                     {c.low, c.high, r.EdramInfo(), r.Coordinates()},
                                     (columns / 8 + 7) / 8, rows / 8, {&edram_bytes}));
    std::vector<uint32_t> words(edram.size());
    std::memcpy(words.data(), edram_bytes.data(), edram_bytes.size());
    // Compares the whole EDRAM, which is what proves that nothing outside the rectangle was
    // written.
    const auto mismatch = std::mismatch(words.begin(), words.end(), reference.begin());
    // The streamed operands are evaluated only when the expectation fails, so the end iterators
    // are never dereferenced on a match.
    EXPECT_EQ(mismatch.first, words.end())
        << "word " << (mismatch.first - words.begin()) << ": 0x" << std::hex << *mismatch.first
        << " instead of 0x" << *mismatch.second;
  }
}

// Every real module keeps exactly one ring constant, and the patched module stays valid.
TEST(ResolveShaderModulesTest, EveryModulePatchesOnceAndStaysValid) {
  for (uint32_t scaled = 0; scaled < 2; ++scaled) {
    std::vector<std::pair<std::string, PrebuiltShader>> modules;
    for (uint32_t i = 0; i < kResolveShaderCopyCount; ++i) {
      modules.push_back({"copy " + std::to_string(i), GetResolveCopyShader(i, scaled != 0)});
    }
    modules.push_back({"clear 32bpp", GetResolveClearShader(false, scaled != 0)});
    modules.push_back({"clear 64bpp", GetResolveClearShader(true, scaled != 0)});
    const uint32_t ring = scaled ? 2048 : 0x280000;
    for (const auto& [name, shader] : modules) {
      SCOPED_TRACE(name + (scaled ? " scaled" : " unscaled"));
      std::vector<uint32_t> patched;
      // A fatal check, because after a failed patch there would be no meaningful module to
      // validate below.
      ASSERT_EQ(PatchEdramRingConstant(shader.code, shader.size_bytes, ring, ring * 2, patched),
                EdramRingPatchResult::kPatched);
      EXPECT_EQ(testing::ValidateSpirv(patched, "vulkan1.0"), "");
    }
  }
}

}  // namespace
}  // namespace qov::graphics::vulkan
