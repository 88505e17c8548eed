#pragma once

// The content probe: a diagnostic that watches three fixed guest surfaces the game fills through
// resolves (the 1280 x 720 frame buffer "fb" and the smaller "s0" and "s1") and, once a second,
// reports an average luma and a hash of each, so that a log shows whether frames carry content.
// This unit holds the probe table, the per-slot record and the functions that classify, check and
// sample; the command processor captures the resolved bytes and writes the log line.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qov::graphics::vulkan {

struct ContentProbeRegion {
  uint32_t id;
  // The name in the log line.
  const char* name;
  // Guest physical addresses; the region includes its end address.
  uint32_t start;
  uint32_t end;
  uint32_t width;
  uint32_t height;
};

inline constexpr uint32_t kContentProbeCount = 3;
// Ids 1 to 3 in order (0 is "no probe").
inline constexpr ContentProbeRegion kContentProbeRegions[kContentProbeCount] = {
    {1, "fb", 0x10855000, 0x10BED000, 1280, 720},
    {2, "s0", 0x1F591000, 0x1F5A1000, 256, 256},
    {3, "s1", 0x1F9FF000, 0x1FBFF000, 512, 512},
};

// The frame buffer's "clock" rectangle, sampled besides the whole surface when it fits.
inline constexpr uint32_t kContentProbeClockX = 1084;
inline constexpr uint32_t kContentProbeClockY = 629;
inline constexpr uint32_t kContentProbeClockWidth = 42;
inline constexpr uint32_t kContentProbeClockHeight = 22;
// Every fourth pixel of each fourth row is sampled.
inline constexpr uint32_t kContentProbeSampleStep = 4;

// One capture slot of a probe (two per probe, so that one receives while the other is read).
struct ContentProbeRecord {
  // A qualifying resolve was seen in this slot's second.
  bool pending = false;
  // Its bytes are being copied into the slot's host-readable buffer.
  bool copy_scheduled = false;
  uint32_t guest_address = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  // 0, 1, 2 or 3.
  uint32_t bytes_per_pixel_log2 = 0;
  // The resolved range's length in bytes.
  uint32_t length = 0;
  uint64_t frame = 0;
};

// The id (1 to 3) of the first probe whose region holds the non-empty range [start, end), or 0.
uint32_t FindContentProbe(uint32_t start, uint32_t end);
// The region's start for ids 1 to 3, 0 for any other id.
uint32_t GetContentProbeBase(uint32_t probe_id);
// Whether (width, height) is the probe's expected size; false for an unknown id.
bool IsContentProbeSize(uint32_t width, uint32_t height, uint32_t probe_id);
// Whether a surface of this size holds the clock rectangle (wider than 1125, taller than 650).
bool ContentProbeClockFits(uint32_t width, uint32_t height);
void ResetContentProbeRecord(ContentProbeRecord& record);

// The average luma (8-bit pixels 0-255, 32- and 64-bit pixels 0-65280) and the FNV-1a 32 hash of
// the samples of a 2D-tiled surface, every `step`-th pixel of every `step`-th row of
// [x0, x0 + width) x [y0, y0 + height), the hashed bytes in sampling order: the byte of 8-bit
// pixels, bytes 0-2 of 32-bit ones and all eight of 64-bit ones. 16-bit and wider than 64-bit
// pixels, a step, width, height or pitch of 0 and an empty surface give 0 and 0. The geometry
// comes from the guest, so a sample whose bytes do not lie wholly in `surface` is skipped (and
// not counted); the walk stops where every further sample would lie past the end, so a hostile
// size costs no more than the bytes hold. Writes both outputs and returns the average.
uint32_t SampleSurfaceLumaAndHash(uint32_t bytes_per_pixel_log2, std::span<const uint8_t> surface,
                                  uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                  uint32_t pitch, uint32_t step, uint32_t& average_out,
                                  uint32_t& hash_out);

}  // namespace qov::graphics::vulkan
