#pragma once

// The keys of the render target cache's render passes and framebuffers, and the framebuffer
// record that the command processor begins passes with. Kept apart from the cache so that the
// command-processor services can name the record without the whole cache.
//
// Both keys are trivially copyable words compared as memory (the cache hashes the render pass
// key with FNV-1a and the framebuffer key with XXH3).

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qov::graphics::vulkan {

// What a host render pass depends on:
//   bits 0-1 guest xenos::MsaaSamples, 2 depth attachment, 3-6 colour attachments 0-3,
//   7 depth format (0 kD24S8, 1 kD24FS8), 8-23 ColorRenderTargetFormat of colours 0-3 (4 bits
//   each), 24 colour attachments in their ownership transfer formats, 25-31 zero.
// The sample field stays the guest's: 2x and 4x keys differ even where both use 4 host samples.
struct RenderPassKey {
  static constexpr uint32_t kDepthBit = uint32_t(1) << 2;
  static constexpr uint32_t kDepthFloat24Bit = uint32_t(1) << 7;
  static constexpr uint32_t kTransferFormatsBit = uint32_t(1) << 24;
  static constexpr uint32_t ColorBit(uint32_t index) { return uint32_t(1) << (3 + index); }
  // Bits 2-6.
  static constexpr uint32_t kAttachmentBits = uint32_t(0x1F) << 2;

  uint32_t key = 0;

  constexpr uint32_t msaa_samples() const { return key & 3; }
  constexpr bool has_depth() const { return (key & kDepthBit) != 0; }
  constexpr bool depth_is_float24() const { return (key & kDepthFloat24Bit) != 0; }
  constexpr bool has_color(uint32_t index) const { return (key & ColorBit(index)) != 0; }
  constexpr uint32_t color_format(uint32_t index) const { return (key >> (8 + 4 * index)) & 0xF; }
  constexpr bool uses_transfer_formats() const { return (key & kTransferFormatsBit) != 0; }
  constexpr bool has_attachments() const { return (key & kAttachmentBits) != 0; }
  // Highest present colour index + 1; 0 without colour.
  constexpr uint32_t color_attachment_count() const {
    for (uint32_t i = 4; i > 0; --i) {
      if (has_color(i - 1)) {
        return i;
      }
    }
    return 0;
  }

  void SetColor(uint32_t index, uint32_t format) {
    key = (key & ~(uint32_t(0xF) << (8 + 4 * index))) | ColorBit(index) |
          (format & 0xF) << (8 + 4 * index);
  }
  void SetDepth(uint32_t depth_format) {
    key = (key & ~kDepthFloat24Bit) | kDepthBit | (depth_format & 1) << 7;
  }

  constexpr bool operator==(const RenderPassKey& other) const = default;
};
static_assert(sizeof(RenderPassKey) == 4);

// A framebuffer of a render pass key: the formats and sample count are in the render pass key, so
// the pitch and the bases of the five render targets name the images.
//   word 1: pitch in tiles at 32bpp (bits 0-7), depth base (8-18), colour 0 base (19-29);
//   word 2: colour 1 base (0-10), colour 2 base (11-21); word 3: colour 3 base (0-10).
// Absent render targets contribute 0.
struct FramebufferKey {
  RenderPassKey render_pass_key;
  uint32_t pitch_depth_color_0 = 0;
  uint32_t color_1_2 = 0;
  uint32_t color_3 = 0;

  // `bases` in the order depth, colours 0-3.
  static FramebufferKey Make(RenderPassKey render_pass_key, uint32_t pitch_tiles,
                             const uint32_t (&bases)[5]) {
    FramebufferKey key;
    key.render_pass_key = render_pass_key;
    key.pitch_depth_color_0 =
        (pitch_tiles & 0xFF) | (bases[0] & 0x7FF) << 8 | (bases[1] & 0x7FF) << 19;
    key.color_1_2 = (bases[2] & 0x7FF) | (bases[3] & 0x7FF) << 11;
    key.color_3 = bases[4] & 0x7FF;
    return key;
  }

  bool operator==(const FramebufferKey& other) const {
    return std::memcmp(this, &other, sizeof(*this)) == 0;
  }
};
static_assert(sizeof(FramebufferKey) == 16);

// A framebuffer and the host size it was made with (in scaled pixels). Its address stays valid
// until the cache that made it clears its framebuffers.
struct Framebuffer {
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkExtent2D host_extent = {};
};

}  // namespace qov::graphics::vulkan
