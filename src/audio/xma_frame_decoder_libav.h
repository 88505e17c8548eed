#pragma once

// The frame decoders over FFmpeg's libavcodec.
//
// - The frame decoder: the library's decoder at codec id 0x1580D, which takes the seam's packets
//   as they are. Debian's FFmpeg has none; a library that has one is used unchanged.
// - The packet decoder: the library's XMA2 decoder, which takes only whole 2,048-byte XMA2
//   packets. Each frame is re-wrapped as one such packet: a header announcing one frame right
//   after it, the frame's bits from the payload's start and one bits after them (a length of
//   0x7FFF, which ends a packet's frame list). A frame longer than one payload continues in a
//   second packet whose header counts the continuing bits, as in a real stream. One codec context
//   per XMA context, so the decoder's state carries from frame to frame.
//
// Whether either turns real XMA into the right sound cannot be checked here: no XMA stream
// exists on this machine and none can be made.

#include <cstdint>
#include <memory>
#include <span>

#include "audio/xma_frame_decoder.h"

namespace qov::audio {

inline constexpr int kXmaFrameCodecId = 0x1580D;
inline constexpr uint32_t kXma2ExtradataSize = 34;
// Frame bits one XMA2 packet holds after its header.
inline constexpr uint32_t kXma2PayloadBits = 2048 * 8 - 32;

// Up to two XMA2 packets, each followed by the library's padding.
struct Xma2Packets {
  static constexpr uint32_t kStride = 2048 + kXmaPacketPadding;
  alignas(16) uint8_t bytes[2][kStride] = {};
  uint32_t count = 0;
  const uint8_t* packet(uint32_t i) const { return bytes[i]; }
};

// Re-wraps one seam packet (header byte, frame bits) as XMA2 packets. False for a packet that
// holds no frame (shorter than two bytes, or with fewer bits than its header byte promises).
bool WrapFrameAsXma2Packets(std::span<const uint8_t> packet, Xma2Packets* out);

// The extradata of one XMA2 stream of `channels` channels (little-endian: stream count,
// channel mask, samples encoded, bytes per block, play and loop ranges, loop count, encoder
// version, block count).
void BuildXma2Extradata(uint32_t channels, uint8_t (&out)[kXma2ExtradataSize]);

// Null when the linked library has no such decoder.
std::unique_ptr<XmaFrameDecoderFactory> CreateFrameDecoderFactory();
std::unique_ptr<XmaFrameDecoderFactory> CreateXma2PacketDecoderFactory();
// A factory whose every Create reports kCodecNotFound.
std::unique_ptr<XmaFrameDecoderFactory> CreateNoDecoderFactory();

// The choice of DefaultXmaFrameDecoderFactory: the first of the two that exists, else none.
// Logs the choice at info level on the "apu" logger.
std::unique_ptr<XmaFrameDecoderFactory> SelectXmaFrameDecoderFactory(
    std::unique_ptr<XmaFrameDecoderFactory> frame_decoder,
    std::unique_ptr<XmaFrameDecoderFactory> packet_decoder);

}  // namespace qov::audio
