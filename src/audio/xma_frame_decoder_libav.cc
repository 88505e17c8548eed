#include "audio/xma_frame_decoder_libav.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

#include "audio/xma_bit_stream.h"
#include "core/logging.h"

namespace qov::audio {

namespace {

void StoreBE32(uint8_t* destination, uint32_t value) {
  value = __builtin_bswap32(value);
  std::memcpy(destination, &value, 4);
}

void StoreLE16(uint8_t* destination, uint16_t value) {
  std::memcpy(destination, &value, 2);
}

void StoreLE32(uint8_t* destination, uint32_t value) {
  std::memcpy(destination, &value, 4);
}

XmaDecodeResult Failure(XmaDecodeResult::Kind kind, int code) {
  XmaDecodeResult result;
  result.kind = kind;
  result.code = code;
  av_strerror(code, result.text, sizeof(result.text));
  return result;
}

// Receives one frame into `frame` and describes its planes.
XmaDecodeResult Receive(AVCodecContext* context, AVFrame* frame, XmaDecodedFrame* out) {
  const int ret = avcodec_receive_frame(context, frame);
  if (ret == AVERROR(EAGAIN)) {
    XmaDecodeResult result;
    result.kind = XmaDecodeResult::Kind::kTryAgain;
    result.code = ret;
    return result;
  }
  if (ret < 0)
    return Failure(XmaDecodeResult::Kind::kReceiveFailed, ret);
  *out = {};
  // The decoders of XMA give planar floats; anything else is not read.
  if (frame->format == AV_SAMPLE_FMT_FLTP && frame->nb_samples > 0) {
    const int planes = std::min(frame->ch_layout.nb_channels, 2);
    for (int c = 0; c < planes; ++c) {
      out->planes[c] = reinterpret_cast<const float*>(frame->extended_data[c]);
    }
    out->plane_count = static_cast<uint32_t>(std::max(planes, 0));
    out->sample_count = static_cast<uint32_t>(frame->nb_samples);
  }
  return {};
}

// Sends a packet; when the library still holds output it is drained first (those frames belong
// to earlier packets and are dropped).
int Send(AVCodecContext* context, AVFrame* frame, AVPacket* packet) {
  int ret = avcodec_send_packet(context, packet);
  if (ret == AVERROR(EAGAIN)) {
    while (avcodec_receive_frame(context, frame) >= 0) {
    }
    ret = avcodec_send_packet(context, packet);
  }
  return ret;
}

// Shared by both decoders: the codec, its context and the frame.
class LibavDecoderBase : public XmaFrameDecoder {
 public:
  explicit LibavDecoderBase(const AVCodec* codec) : codec_(codec) {}
  ~LibavDecoderBase() override {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  // `context_now`: allocate the codec context at set-up (it is made again at each Open).
  XmaDecoderSetupError Allocate(bool with_packet_buffer, bool context_now) {
    packet_ = av_packet_alloc();
    if (packet_ == nullptr)
      return XmaDecoderSetupError::kContextAllocation;
    if (with_packet_buffer) {
      packet_->buf = av_buffer_alloc(kPacketBufferSize);
      if (packet_->buf == nullptr)
        return XmaDecoderSetupError::kContextAllocation;
    }
    if (context_now) {
      context_ = avcodec_alloc_context3(codec_);
      if (context_ == nullptr)
        return XmaDecoderSetupError::kContextAllocation;
      // Not opened: the first frame opens it for its format.
      context_->sample_rate = 0;
    }
    frame_ = av_frame_alloc();
    if (frame_ == nullptr)
      return XmaDecoderSetupError::kFrameAllocation;
    return XmaDecoderSetupError::kNone;
  }

  int Open(uint32_t sample_rate, uint32_t channels) override {
    avcodec_free_context(&context_);
    context_ = avcodec_alloc_context3(codec_);
    if (context_ == nullptr)
      return AVERROR(ENOMEM);
    context_->sample_rate = static_cast<int>(sample_rate);
    av_channel_layout_default(&context_->ch_layout, static_cast<int>(channels));
    context_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (int ret = Configure(channels); ret < 0)
      return ret;
    return avcodec_open2(context_, codec_, nullptr);
  }

  // The library's decoder state (the XMA2 decoder's holds eight streams, several MiB) goes with
  // the context that used it.
  void Close() override {
    avcodec_free_context(&context_);
    if (frame_ != nullptr)
      av_frame_unref(frame_);
  }

 protected:
  static constexpr int kPacketBufferSize = 131072;
  virtual int Configure(uint32_t channels) { return 0; }

  const AVCodec* codec_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// The library's decoder of single XMA frames: the seam's packet goes to it as it is, in the
// packet's own buffer (so the library may keep a reference to it).
class FrameDecoder final : public LibavDecoderBase {
 public:
  using LibavDecoderBase::LibavDecoderBase;

  XmaDecodeResult Decode(std::span<const uint8_t> packet, XmaDecodedFrame* frame) override {
    if (av_buffer_make_writable(&packet_->buf) < 0 ||
        packet.size() + kXmaPacketPadding > static_cast<size_t>(packet_->buf->size)) {
      return Failure(XmaDecodeResult::Kind::kSendFailed, AVERROR(ENOMEM));
    }
    if (context_ == nullptr)
      return Failure(XmaDecodeResult::Kind::kSendFailed, AVERROR(EINVAL));
    std::memcpy(packet_->buf->data, packet.data(), packet.size());
    std::memset(packet_->buf->data + packet.size(), 0, kXmaPacketPadding);
    packet_->data = packet_->buf->data;
    packet_->size = static_cast<int>(packet.size());
    if (int ret = Send(context_, frame_, packet_); ret < 0) {
      return Failure(XmaDecodeResult::Kind::kSendFailed, ret);
    }
    return Receive(context_, frame_, frame);
  }
};

// The library's XMA2 decoder fed one re-wrapped packet (two for a long frame) per frame.
class Xma2PacketDecoder final : public LibavDecoderBase {
 public:
  using LibavDecoderBase::LibavDecoderBase;

  XmaDecodeResult Decode(std::span<const uint8_t> packet, XmaDecodedFrame* frame) override {
    if (context_ == nullptr)
      return Failure(XmaDecodeResult::Kind::kSendFailed, AVERROR(EINVAL));
    if (!WrapFrameAsXma2Packets(packet, &wrapped_)) {
      return Failure(XmaDecodeResult::Kind::kSendFailed, AVERROR_INVALIDDATA);
    }
    for (uint32_t i = 0; i < wrapped_.count; ++i) {
      // Without a buffer reference the library copies the bytes into one of its own.
      packet_->data = wrapped_.bytes[i];
      packet_->size = 2048;
      if (int ret = Send(context_, frame_, packet_); ret < 0) {
        return Failure(XmaDecodeResult::Kind::kSendFailed, ret);
      }
    }
    return Receive(context_, frame_, frame);
  }

 protected:
  int Configure(uint32_t channels) override {
    context_->block_align = 2048;
    context_->extradata =
        static_cast<uint8_t*>(av_mallocz(kXma2ExtradataSize + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata == nullptr)
      return AVERROR(ENOMEM);
    uint8_t extradata[kXma2ExtradataSize];
    BuildXma2Extradata(channels, extradata);
    std::memcpy(context_->extradata, extradata, kXma2ExtradataSize);
    context_->extradata_size = kXma2ExtradataSize;
    return 0;
  }

 private:
  Xma2Packets wrapped_;
};

template <typename Decoder>
class LibavFactory final : public XmaFrameDecoderFactory {
 public:
  LibavFactory(const AVCodec* codec, const char* name, bool packet_buffer, bool context_now)
      : codec_(codec), name_(name), packet_buffer_(packet_buffer), context_now_(context_now) {}
  const char* name() const override { return name_; }
  std::unique_ptr<XmaFrameDecoder> Create(XmaDecoderSetupError* error) override {
    auto decoder = std::make_unique<Decoder>(codec_);
    *error = decoder->Allocate(packet_buffer_, context_now_);
    if (*error != XmaDecoderSetupError::kNone)
      return nullptr;
    return decoder;
  }

 private:
  const AVCodec* codec_;
  const char* name_;
  bool packet_buffer_;
  bool context_now_;
};

class NoDecoderFactory final : public XmaFrameDecoderFactory {
 public:
  const char* name() const override { return "no decoder"; }
  std::unique_ptr<XmaFrameDecoder> Create(XmaDecoderSetupError* error) override {
    *error = XmaDecoderSetupError::kCodecNotFound;
    return nullptr;
  }
};

}  // namespace

bool WrapFrameAsXma2Packets(std::span<const uint8_t> packet, Xma2Packets* out) {
  out->count = 0;
  if (packet.size() < 2)
    return false;
  const uint32_t lead = packet[0] >> 5;
  const uint32_t pad = (packet[0] >> 2) & 7;
  const uint64_t total = (uint64_t{packet.size()} - 1) * 8;
  if (lead + pad >= total)
    return false;
  const uint64_t bits = total - lead - pad;
  if (bits > 2 * uint64_t{kXma2PayloadBits})
    return false;
  BitStream source(packet.data() + 1, total);
  source.SetOffset(lead);
  out->count = bits > kXma2PayloadBits ? 2 : 1;
  uint64_t left = bits;
  for (uint32_t i = 0; i < out->count; ++i) {
    uint8_t* destination = out->bytes[i];
    std::memset(destination, 0xFF, 2048);
    std::memset(destination + 2048, 0, kXmaPacketPadding);
    // Frame count, first-frame offset (the bits that continue the previous packet's frame),
    // metadata and skip.
    const uint32_t continued = i == 0 ? 0 : static_cast<uint32_t>(bits - kXma2PayloadBits);
    StoreBE32(destination, (uint32_t{i == 0} << 26) | (continued << 11));
    const uint64_t here = std::min<uint64_t>(left, kXma2PayloadBits);
    uint8_t* word = destination + 4;
    for (uint64_t done = 0; done < here; done += 32, word += 4) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(32, here - done));
      // The bits after the frame stay one.
      const uint32_t ones = n == 32 ? 0 : (0xFFFFFFFFu >> n);
      StoreBE32(word, static_cast<uint32_t>(source.Read(n) << (32 - n)) | ones);
    }
    left -= here;
  }
  return true;
}

void BuildXma2Extradata(uint32_t channels, uint8_t (&out)[kXma2ExtradataSize]) {
  std::memset(out, 0, sizeof(out));
  StoreLE16(out + 0, 1);                      // streams
  StoreLE32(out + 2, channels == 1 ? 4 : 3);  // front centre, or front left and right
  StoreLE32(out + 10, 2048);                  // bytes per block
  out[31] = 4;                                // encoder version
  StoreLE16(out + 32, 1);                     // blocks
}

std::unique_ptr<XmaFrameDecoderFactory> CreateFrameDecoderFactory() {
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(kXmaFrameCodecId));
  if (codec == nullptr)
    return nullptr;
  return std::make_unique<LibavFactory<FrameDecoder>>(codec, "frame decoder", true, true);
}

std::unique_ptr<XmaFrameDecoderFactory> CreateXma2PacketDecoderFactory() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_XMA2);
  if (codec == nullptr)
    return nullptr;
  // The XMA2 decoder's context holds the state of eight streams (several MiB): a context gets
  // one only when its first frame opens it, not 320 at set-up.
  return std::make_unique<LibavFactory<Xma2PacketDecoder>>(codec, "XMA2 packet decoder", false,
                                                           false);
}

std::unique_ptr<XmaFrameDecoderFactory> CreateNoDecoderFactory() {
  return std::make_unique<NoDecoderFactory>();
}

std::unique_ptr<XmaFrameDecoderFactory> SelectXmaFrameDecoderFactory(
    std::unique_ptr<XmaFrameDecoderFactory> frame_decoder,
    std::unique_ptr<XmaFrameDecoderFactory> packet_decoder) {
  if (frame_decoder) {
    QOV_LOG_INFO(kLogApu, "XMA: frames decode through the library's decoder at codec id 0x{:X}",
                 kXmaFrameCodecId);
    return frame_decoder;
  }
  if (packet_decoder) {
    QOV_LOG_INFO(kLogApu,
                 "XMA: no decoder at codec id 0x{:X}; frames decode through the library's XMA2 "
                 "decoder, one packet per frame",
                 kXmaFrameCodecId);
    return packet_decoder;
  }
  QOV_LOG_ERROR(kLogApu, "XMA: the library has no XMA decoder; no context will decode");
  return CreateNoDecoderFactory();
}

XmaFrameDecoderFactory& DefaultXmaFrameDecoderFactory() {
  static const std::unique_ptr<XmaFrameDecoderFactory> factory =
      SelectXmaFrameDecoderFactory(CreateFrameDecoderFactory(), CreateXma2PacketDecoderFactory());
  return *factory;
}

}  // namespace qov::audio
