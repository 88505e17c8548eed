#pragma once

// A CPU model of the EDRAM as pixel shaders on the interlock path see it: where each guest sample
// of a pixel lies in the buffer of 32-bit dwords, how the host coverage becomes the guest's
// sample mask, and the depth and stencil test and operations of a fragment on its samples. It is
// written from the behaviour the shaders must have, not from their code, so that draws can be
// compared with it word for word. The colour half lives beside it in a file of its own.

#include <array>
#include <cstdint>
#include <vector>

#include "graphics/pipeline/shader/system_constants.h"

namespace qov::graphics::test {

class EdramModel {
 public:
  // The buffer at a resolution scale, every dword 0.
  explicit EdramModel(uint32_t scale_x = 1, uint32_t scale_y = 1);

  uint32_t scale_x() const { return scale_x_; }
  uint32_t scale_y() const { return scale_y_; }
  // Dwords of a tile: 80 x 16 samples, scaled on each axis.
  uint32_t tile_dwords() const { return 1280 * scale_x_ * scale_y_; }
  uint32_t size_dwords() const { return uint32_t(dwords_.size()); }
  std::vector<uint32_t>& dwords() { return dwords_; }
  const std::vector<uint32_t>& dwords() const { return dwords_; }

  // The sample-0 places of host pixel (x, y) with the guest sample count code (0-2): the
  // depth/stencil dword (wrapped into the buffer) and the colour offsets from a render target's
  // base at 32 and 64 bits per sample.
  struct PixelAddresses {
    uint32_t depth;
    uint32_t color_32bpp;
    uint32_t color_64bpp;
  };
  PixelAddresses Addresses(uint32_t x, uint32_t y, uint32_t msaa_samples_log2,
                           uint32_t pitch_dwords, uint32_t depth_base_dwords) const;
  // Guest sample `sample` (0-3) from sample 0: one sample row down for odd samples, one sample
  // (two dwords at 64bpp) right for samples 2 and 3.
  uint32_t SampleAddress(uint32_t sample_0, uint32_t sample, bool is_64bpp = false) const;

  // The guest samples that the host coverage covers: with two guest samples drawn at four host
  // samples guest 0 is host 0 and guest 1 host 3, natively guest 0 is host 1 and guest 1 host 0;
  // with four, host samples 1 and 2 are guest samples 2 and 1.
  static uint32_t GuestSampleMask(uint32_t host_coverage, uint32_t msaa_samples_log2,
                                  bool native_2x);

  // The 24-bit depth code of a depth in [0, 1] (clamped first, NaN as 0): 20e4 rounded to
  // nearest even, or unsigned normalised.
  static uint32_t DepthCode(float depth, bool float24);
  // The new stencil byte (before the write mask) of operation `operation` (0-7) on the dword.
  static uint32_t StencilOperation(uint32_t operation, uint32_t dword, uint32_t reference);

  // One fragment at host pixel (x, y) over the guest samples of `guest_mask`: depth z (the
  // shader's when `shader_depth`, else the rasterised one, with its slopes per pixel for the
  // polygon offset and the samples' positions), facing from `front_facing`. Tests depth and
  // stencil by the constants' flags and state and writes the changed dwords unless
  // `discard_writes` (a sample whose write waits and is then dropped). Returns the guest samples
  // that passed. Nothing happens with depth/stencil disabled.
  uint32_t DepthStencil(const QovSystemConstants& constants, uint32_t x, uint32_t y,
                        uint32_t guest_mask, float z, bool front_facing, bool shader_depth,
                        bool native_2x = false, float slope_x = 0.0f, float slope_y = 0.0f,
                        bool discard_writes = false);

 private:
  uint32_t scale_x_;
  uint32_t scale_y_;
  std::vector<uint32_t> dwords_;
};

}  // namespace qov::graphics::test
