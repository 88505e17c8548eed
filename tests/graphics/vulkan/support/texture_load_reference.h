#pragma once

// The CPU reference of the texture load shaders, shared by their direct dispatches and by the
// loads through the texture cache: the byte swap of the 32-bit endian modes, each shader's
// block sizes and its conversion of one guest block into host words.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qov::graphics::vulkan::testing {

inline uint32_t Hash(uint32_t i) {
  uint32_t h = i * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

inline uint32_t Swap32(uint32_t v, uint32_t endian) {
  if (endian == 1 || endian == 2) {
    v = (v & 0x00FF00FF) << 8 | (v >> 8 & 0x00FF00FF);
  }
  if (endian == 2 || endian == 3) {
    v = v << 16 | v >> 16;
  }
  return v;
}

// The nearest half float of a finite value within the half range (round to nearest even).
inline uint32_t FloatToHalf(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint32_t sign = bits >> 16 & 0x8000;
  const float a = std::fabs(f);
  if (a < std::ldexp(1.0f, -14)) {
    return sign | uint32_t(std::nearbyint(a * std::ldexp(1.0f, 24)));
  }
  int exponent;
  std::frexp(a, &exponent);
  const float step = std::ldexp(1.0f, exponent - 11);
  const float rounded = std::nearbyint(a / step) * step;
  const uint32_t r = std::bit_cast<uint32_t>(rounded);
  return sign | (((r >> 23) - 112) << 10 | (r >> 13 & 0x3FF));
}

inline uint32_t Unorm16(uint32_t x, uint32_t n) {
  return (x << (16 - n) | x >> (2 * n - 16)) & 0xFFFF;
}

inline uint32_t Snorm16(uint32_t x, uint32_t n) {
  int32_t v = int32_t(x << (32 - n)) >> (32 - n);
  v = std::max(v, -(int32_t(1) << (n - 1)) + 1);
  const uint32_t m = uint32_t(std::abs(v)), bits = n - 1;
  const uint32_t wide = m << (15 - bits) | m >> (2 * bits - 15);
  return (v < 0 ? 0u - wide : wide) & 0xFFFF;
}

// Guest bytes per block log2, host bytes per block log2, blocks per invocation log2.
struct Shape {
  uint32_t guest_log2, host_log2, blocks_log2;
};

inline Shape ShapeOf(uint32_t s) {
  switch (s) {
    case 0:
      return {0, 0, 4};
    case 1:
    case 5:
    case 6:
    case 7:
    case 9:
    case 18:
    case 19:
      return {1, 1, 4};
    case 2:
    case 20:
    case 21:
    case 33:
    case 34:
      return {2, 2, 3};
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
      return {2, 3, 3};
    case 3:
    case 22:
    case 23:
      return {3, 3, 2};
    default:
      return {4, 4, 1};
  }
}

// The host words of guest block `g` (already swapped), and whether halves may differ by 1.
inline std::vector<uint32_t> Convert(uint32_t s, const uint32_t g[4], bool& halves) {
  const uint32_t v = g[0];
  halves = false;
  auto unorm_half = [](uint32_t x) { return FloatToHalf(float(x) / 65535.0f); };
  auto snorm_half = [](uint32_t x) {
    return FloatToHalf(std::max(float(int16_t(x)) / 32767.0f, -1.0f));
  };
  switch (s) {
    case 5:
      return {(v & 0x83E0) | (v & 0x1F) << 10 | (v >> 10 & 0x1F)};
    case 6:
      return {(v & 0x07E0) | (v & 0x1F) << 11 | (v >> 11 & 0x1F)};
    case 7:
      return {(v >> 5 | v << 11) & 0xFFFF};
    case 9:
      return {(v << 4 | v >> 12) & 0xFFFF};
    case 11:
    case 13: {
      const uint32_t b[4] = {v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24};
      const uint32_t y0 = s == 11 ? b[0] : b[1], cb = s == 11 ? b[1] : b[0];
      const uint32_t y1 = s == 11 ? b[2] : b[3], cr = s == 11 ? b[3] : b[2];
      return {cr | y0 << 8 | cb << 16 | cb << 24, cr | y1 << 8 | cb << 16 | cb << 24};
    }
    case 14:
    case 15:
    case 16:
    case 17: {
      const uint32_t rn = s <= 15 ? 10 : 11, bn = s <= 15 ? 11 : 10;
      const uint32_t r = v & ((1u << rn) - 1), gr = v >> rn & 0x7FF, b = v >> (rn + 11);
      if (s == 14 || s == 16) {
        return {Unorm16(r, rn) | Unorm16(gr, 11) << 16, Unorm16(b, bn) | 0xFFFF0000};
      }
      return {Snorm16(r, rn) | Snorm16(gr, 11) << 16, Snorm16(b, bn) | 0x7FFF0000};
    }
    case 18:
    case 19:
      halves = true;
      return {s == 18 ? unorm_half(v) : snorm_half(v)};
    case 20:
    case 21:
    case 22:
    case 23: {
      halves = true;
      std::vector<uint32_t> words;
      for (uint32_t w = 0; w < (s <= 21 ? 1u : 2u); ++w) {
        const uint32_t lo = g[w] & 0xFFFF, hi = g[w] >> 16;
        words.push_back(s % 2 == 0 ? unorm_half(lo) | unorm_half(hi) << 16
                                   : snorm_half(lo) | snorm_half(hi) << 16);
      }
      return words;
    }
    case 33: {
      const uint32_t d = v >> 8;
      return {std::bit_cast<uint32_t>(float(d + (d >> 23)) * std::ldexp(1.0f, -24))};
    }
    case 34: {
      const uint32_t d = v >> 8, e = d >> 20, m = d & 0xFFFFF;
      // The value is 1.m x 2^(e - 15), or 0.m x 2^-14 for e = 0.
      const float f = e ? std::ldexp(1.0f + float(m) / 1048576.0f, int(e) - 15)
                        : std::ldexp(float(m) / 1048576.0f, -14);
      return {std::bit_cast<uint32_t>(f)};
    }
    default: {
      const uint32_t log2 = ShapeOf(s).guest_log2;
      if (log2 < 2) {
        return {v};
      }
      return std::vector<uint32_t>(g, g + (1u << (log2 - 2)));
    }
  }
}

}  // namespace qov::graphics::vulkan::testing
