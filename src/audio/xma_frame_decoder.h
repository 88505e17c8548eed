#pragma once

// The seam between an XMA context and the library that turns one compressed frame into samples.
//
// A context cuts each frame out of the guest's packets and hands it over as one library packet:
//   byte 0: (lead << 5) | (pad << 2), where lead (0-7) is the number of bits in byte 1 before the
//           frame's first bit and pad the number of spare bits after its last bit;
//   byte 1 onward: the frame's bits (its 15-bit length field first), starting `lead` bits into
//           byte 1, with zero bits before and after them;
//   length: ceil((lead + frame bits) / 8) + 1 bytes.
// The decoder answers with one decoded frame of up to two planes of float samples (512 per
// channel when the library behaves), "try again" when the packet yielded no frame yet, or an error
// with the library's code and text.
//
// Every call of the decoder library lives behind this seam. Implementations: the frame decoder
// (the library's decoder at codec id 0x1580D, used unchanged where the linked library has one),
// the packet decoder over the library's XMA2 decoder (xma_frame_decoder_libav.h), and the
// deterministic one of the tests. One instance per context; only the "XMA Decoder" thread calls
// it, so an implementation needs no lock of its own.

#include <cstdint>
#include <memory>
#include <span>

namespace qov::audio {

// Room for one library packet: the header byte and up to 4,097 bytes of frame bits (a frame of
// 32,766 bits starting 7 bits into its first byte).
inline constexpr uint32_t kXmaPacketDataSize = 4098;
// Readable zero bytes a library packet must have after its end (the library reads ahead).
inline constexpr uint32_t kXmaPacketPadding = 64;
inline constexpr uint32_t kXmaSamplesPerFrame = 512;

// The samples of one decoded frame as the decoder left them, valid until its next call.
struct XmaDecodedFrame {
  const float* planes[2] = {nullptr, nullptr};
  uint32_t plane_count = 0;
  // Per plane.
  uint32_t sample_count = 0;
};

struct XmaDecodeResult {
  enum class Kind {
    kFrame,          // `frame` holds the samples
    kTryAgain,       // the packet yielded no frame yet
    kSendFailed,     // the library refused the packet
    kReceiveFailed,  // the library failed to produce a frame
  };
  Kind kind = Kind::kFrame;
  // The library's error code and its text for the two failures.
  int code = 0;
  char text[64] = {};
};

class XmaFrameDecoder {
 public:
  virtual ~XmaFrameDecoder() = default;

  // Opens the decoder for a stream of `sample_rate` Hz and `channels` (1 or 2), dropping the
  // state of any earlier stream. 0, or the library's negative error code; after a failure every
  // Decode fails until an Open succeeds.
  virtual int Open(uint32_t sample_rate, uint32_t channels) = 0;

  // Decodes one library packet (the form above). `packet` is followed by at least
  // kXmaPacketPadding readable zero bytes.
  virtual XmaDecodeResult Decode(std::span<const uint8_t> packet, XmaDecodedFrame* frame) = 0;

  // Gives back the stream state an Open made (the context was released); the next Open makes it
  // again. Decode fails until then.
  virtual void Close() {}
};

// Why a context has no decoder.
enum class XmaDecoderSetupError {
  kNone,
  kCodecNotFound,
  kContextAllocation,
  kFrameAllocation,
};

class XmaFrameDecoderFactory {
 public:
  virtual ~XmaFrameDecoderFactory() = default;
  // Names the implementation in log lines.
  virtual const char* name() const = 0;
  // A decoder for one context, or null with the reason in `error`. Called at context set-up,
  // possibly for 320 contexts in a row.
  virtual std::unique_ptr<XmaFrameDecoder> Create(XmaDecoderSetupError* error) = 0;
};

// The factory of this process, chosen once: the frame decoder when the linked library answers
// codec id 0x1580D with a decoder, otherwise the packet decoder over the library's XMA2 decoder,
// otherwise one that has no decoder (every context then reports "Codec not found"). The first
// call logs the choice.
XmaFrameDecoderFactory& DefaultXmaFrameDecoderFactory();

}  // namespace qov::audio
