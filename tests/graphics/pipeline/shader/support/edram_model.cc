/*
 * Computes on the CPU where a pixel's samples lie in a flat array of 32-bit dwords, and applies
 * the depth and stencil test to them in place. DepthStencil takes a fragment's guest sample mask,
 * gets the sample-0 address from Addresses, steps to the other samples with SampleAddress and
 * compares the codes that DepthCode makes. A dword holds the depth code in its upper 24 bits and
 * the stencil in its lower 8. The array carries over between fragments, so calls that touch the
 * same pixel must come in draw order.
 */
#include "graphics/pipeline/shader/support/edram_model.h"

#include <algorithm>
#include <cmath>

#include "graphics/xenos.h"

namespace qov::graphics::test {

EdramModel::EdramModel(uint32_t scale_x, uint32_t scale_y)
    : scale_x_(std::max(scale_x, 1u)), scale_y_(std::max(scale_y, 1u)) {
  dwords_.resize(size_t(tile_dwords()) * xenos::GetEdramTileCount());
}

EdramModel::PixelAddresses EdramModel::Addresses(uint32_t x, uint32_t y, uint32_t msaa_samples_log2,
                                                 uint32_t pitch_dwords,
                                                 uint32_t depth_base_dwords) const {
  // Samples: four lie 2 x 2 in the grid, two above each other.
  const uint32_t sample_x = msaa_samples_log2 >= 2 ? x * 2 : x;
  const uint32_t sample_y = msaa_samples_log2 >= 1 ? y * 2 : y;
  const uint32_t half_width = 40 * scale_x_;
  const uint32_t width = 80 * scale_x_;
  const uint32_t height = 16 * scale_y_;
  // Tiles are split into halves of 40 samples, since depth swaps the halves and 64bpp colour
  // widens each to a whole tile. At scale 1 with one sample, x = 50 and y = 0 give half_tile 1 and
  // in_half 10: depth 10 from its base, colour 50 at 32bpp and 1280 + 20 = 1300 at 64bpp.
  const uint32_t half_tile = sample_x / half_width;
  const uint32_t in_half = sample_x % half_width;
  const uint32_t tile_row = sample_y / height;
  const uint32_t row_in_tile = sample_y % height;
  const bool right = half_tile & 1;
  const uint32_t tile_start = tile_row * pitch_dwords + (half_tile / 2) * tile_dwords();
  PixelAddresses addresses;
  // Depth keeps the left half of each tile row in its right 40 samples and the other way round.
  const uint32_t depth_in_tile = row_in_tile * width + (right ? in_half : half_width + in_half);
  // In 32 bits, as the shader adds, so that any base from the guest lands in the buffer.
  addresses.depth = (depth_base_dwords + tile_start + depth_in_tile) % size_dwords();
  // The colour offsets are not wrapped as the depth address is, because the target's base still
  // has to be added to them.
  addresses.color_32bpp = tile_start + row_in_tile * width + (right ? half_width : 0) + in_half;
  addresses.color_64bpp =
      2 * tile_row * pitch_dwords + half_tile * tile_dwords() + row_in_tile * width + 2 * in_half;
  return addresses;
}

uint32_t EdramModel::SampleAddress(uint32_t sample_0, uint32_t sample, bool is_64bpp) const {
  uint32_t address = sample_0;
  // A tile row is 80 scaled samples long. With four samples, sample 0 has an even row and column,
  // so the steps stay in its tile half: sample 3 at scale 1 and 32bpp is 80 + 1 = 81 dwords on.
  if (sample & 1) {
    address += 80 * scale_x_;
  }
  if (sample & 2) {
    address += is_64bpp ? 2 : 1;
  }
  return address;
}

uint32_t EdramModel::GuestSampleMask(uint32_t host_coverage, uint32_t msaa_samples_log2,
                                     bool native_2x) {
  auto bit = [host_coverage](uint32_t host) { return (host_coverage >> host) & 1; };
  switch (msaa_samples_log2) {
    case 1:
      // Without native 2x, coverage 0b1001 becomes 0b11, and host samples 1 and 2 are ignored.
      return native_2x ? (bit(1) | (bit(0) << 1)) : (bit(0) | (bit(3) << 1));
    case 2:
      return (host_coverage & ~6u) | (bit(2) << 1) | (bit(1) << 2);
    default:
      return host_coverage;
  }
}

uint32_t EdramModel::DepthCode(float depth, bool float24) {
  // std::clamp would hand a NaN through, and converting that to an integer is undefined, so NaN is
  // replaced first.
  depth = std::isnan(depth) ? 0.0f : std::clamp(depth, 0.0f, 1.0f);
  if (float24) {
    return xenos::Float32To20e4(depth, true);
  }
  // In single precision, as the shader multiplies.
  return uint32_t(std::nearbyint(depth * 16777215.0f));
}

uint32_t EdramModel::StencilOperation(uint32_t operation, uint32_t dword, uint32_t reference) {
  const uint32_t stencil = dword & 0xFF;
  switch (operation & 7) {
    case 0:
      return stencil;
    case 1:
      return 0;
    case 2:
      return reference;
    case 3:
      // Limiting before the step makes 255 stay 255 here and 0 stay 0 in the decrement below;
      // operations 6 and 7 wrap instead.
      return std::min(stencil, 254u) + 1;
    case 4:
      return std::max(stencil, 1u) - 1;
    case 5:
      return ~stencil & 0xFF;
    case 6:
      return (stencil + 1) & 0xFF;
    default:
      return (stencil - 1) & 0xFF;
  }
}

namespace {

// Guest sample positions in sixteenths of a pixel.
std::array<float, 2> SamplePosition(uint32_t msaa_samples_log2, uint32_t sample, bool native_2x) {
  // Indexed by guest sample, so entries 1 and 2 are swapped against Vulkan's standard four-sample
  // pattern, matching GuestSampleMask.
  static constexpr std::array<std::array<float, 2>, 4> kFour = {
      {{-2, -6}, {-6, 2}, {6, -2}, {2, 6}}};
  if (sample >= 2 || msaa_samples_log2 >= 2) {
    return kFour[sample];
  }
  if (msaa_samples_log2 == 0) {
    return {0, 0};
  }
  if (native_2x) {
    return sample ? std::array<float, 2>{4, 4} : std::array<float, 2>{-4, -4};
  }
  return sample ? std::array<float, 2>{2, 6} : std::array<float, 2>{-2, -6};
}

bool Compares(uint32_t function, uint32_t a, uint32_t b) {
  // The function's bits combine: 3 passes on less or equal, 0 never passes and 7 always does.
  return ((function & 1) && a < b) || ((function & 2) && a == b) || ((function & 4) && a > b);
}

}  // namespace

uint32_t EdramModel::DepthStencil(const QovSystemConstants& constants, uint32_t x, uint32_t y,
                                  uint32_t guest_mask, float z, bool front_facing,
                                  bool shader_depth, bool native_2x, float slope_x, float slope_y,
                                  bool discard_writes) {
  using S = QovSystemConstants;
  const uint32_t flags = constants.flags;
  if (!(flags & S::kSysFlagFsiDepthStencil)) {
    return guest_mask;
  }
  const uint32_t msaa = (flags >> S::kSysFlagMsaaSamplesLog2Shift) & 3;
  const uint32_t* stencil =
      front_facing ? constants.edram_stencil_front : constants.edram_stencil_back;
  const uint32_t reference = stencil[0] & 0xFF;
  const uint32_t read_mask = (stencil[0] >> 8) & 0xFF;
  const uint32_t write_mask = (stencil[0] >> 16) & 0xFF;
  if (!shader_depth) {
    const float scale = front_facing ? constants.edram_poly_offset_front_scale
                                     : constants.edram_poly_offset_back_scale;
    const float offset = front_facing ? constants.edram_poly_offset_front_offset
                                      : constants.edram_poly_offset_back_offset;
    // The larger slope sets one offset for the whole fragment. The sum may leave [0, 1], since
    // DepthCode clamps later, per sample.
    z = z + (scale * std::max(std::fabs(slope_x), std::fabs(slope_y)) + offset);
  }
  const uint32_t sample_0 = Addresses(x, y, msaa, constants.edram_32bpp_tile_pitch_dwords_scaled,
                                      constants.edram_depth_base_dwords_scaled)
                                .depth;
  const uint32_t depth_function = (flags >> 24) & 7;
  uint32_t passed_mask = guest_mask;
  for (uint32_t i = 0; i < 4; ++i) {
    if (!(guest_mask & (1u << i))) {
      continue;
    }
    const uint32_t address = SampleAddress(sample_0, i);
    const uint32_t old_dword = dwords_[address];
    float depth = z;
    if (!shader_depth) {
      const std::array<float, 2> position = SamplePosition(msaa, i, native_2x);
      depth = z + position[0] * 0.0625f * slope_x + position[1] * 0.0625f * slope_y;
    }
    const uint32_t code = DepthCode(depth, (flags & S::kSysFlagDepthFloat24) != 0);
    const bool depth_passed = Compares(depth_function, code, old_dword >> 8);
    bool stencil_passed = true;
    uint32_t dword = old_dword;
    if (flags & S::kSysFlagFsiStencilTest) {
      stencil_passed = Compares(stencil[1] & 7, reference & read_mask, old_dword & read_mask);
      // The shift selects the operation field that StencilOps packs: fail at bit 3, pass at bit 6,
      // depth fail at bit 9.
      const uint32_t shift = !stencil_passed ? 3 : depth_passed ? 6 : 9;
      const uint32_t value = StencilOperation((stencil[1] >> shift) & 7, old_dword, reference);
      // The stencil changes even when a test fails. The mask has 8 bits at most, so its complement
      // also keeps the old depth.
      dword = (value & write_mask) | (old_dword & ~write_mask);
    }
    const bool passed = depth_passed && stencil_passed;
    if (!passed) {
      passed_mask &= ~(1u << i);
    } else if (flags & S::kSysFlagFsiDepthWrite) {
      dword = (dword & 0xFF) | (code << 8);
    }
    if (!discard_writes) {
      dwords_[address] = dword;
    }
  }
  return passed_mask;
}

}  // namespace qov::graphics::test
