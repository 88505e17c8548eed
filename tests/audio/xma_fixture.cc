/*
 * Builds XMA test streams bit by bit and checks the packets cut from them, with the expected bits
 * and samples computed from a frame's id instead of stored. BuildStream writes frames through
 * StreamBit and PutBit, then lays the packet headers over the result. On the reading side
 * TestDecoder::Decode hands a packet to CheckFixturePacket, which recomputes the same FixtureBit
 * sequence, and answers with the FixtureSample values that FixturePcm yields as bytes. Decoders of
 * one factory share a TestDecoderScript, whose mutex guards the lists they append to. Open must
 * succeed before Decode can answer with a frame.
 */
#include "xma_fixture.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qov::audio::fixture {

namespace {

constexpr uint32_t kPayloadBits = 2048 * 8 - 32;

// Bit access of our own, one bit at a time, so that the checks share no code with the decoder's.
bool GetBit(const uint8_t* bytes, uint64_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}
void PutBit(uint8_t* bytes, uint64_t bit, bool value) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
  bytes[bit / 8] = value ? (bytes[bit / 8] | mask) : (bytes[bit / 8] & ~mask);
}
uint32_t GetBits(const uint8_t* bytes, uint64_t bit, uint32_t n) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i)
    value = (value << 1) | GetBit(bytes, bit + i);
  return value;
}

// Absolute bit of payload bit `q` of a stream (payloads read as one bit string).
uint64_t StreamBit(uint64_t q) {
  // Each whole payload before q skips a full packet, header included: q = 16,352 gives 16,384 + 32
  // + 0 = 16,416, the first payload bit of packet 1.
  return (q / kPayloadBits) * 2048 * 8 + 32 + q % kPayloadBits;
}

void StoreBE32(uint8_t* destination, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    destination[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

bool FixtureBit(uint32_t id, uint32_t i) {
  // The id fills the upper half and i the lower, so 16-bit ids and frame positions never share a
  // starting value. Since i counts from the frame's start, the bits do not depend on where the
  // stream puts the frame.
  uint32_t x = (id << 16) ^ i ^ 0x9E3779B9u;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x & 1;
}

int16_t FixtureSample(uint32_t id, uint32_t channel, uint32_t k) {
  // The three fields fill 14 bits, so the result runs from -16,384 to -1 and is never the zero of
  // silence. Id 1, channel 1, k 5 gives 1,024 + 512 + 5 - 16,384 = -14,843. Just the id's low four
  // bits count: ids 1 and 17 have the same samples.
  return static_cast<int16_t>((((id & 15) << 10) | ((channel & 1) << 9) | (k & 511)) - 16384);
}

std::vector<uint8_t> FixturePcm(uint32_t id, bool stereo) {
  std::vector<uint8_t> pcm;
  for (uint32_t k = 0; k < kXmaSamplesPerFrame; ++k) {
    for (uint32_t c = 0; c < (stereo ? 2u : 1u); ++c) {
      const uint16_t v = static_cast<uint16_t>(FixtureSample(id, c, k));
      pcm.push_back(static_cast<uint8_t>(v >> 8));
      pcm.push_back(static_cast<uint8_t>(v));
    }
  }
  return pcm;
}

std::vector<uint8_t> FixtureSubframes(uint32_t id, bool stereo, uint32_t first, uint32_t count) {
  const std::vector<uint8_t> pcm = FixturePcm(id, stereo);
  // A subframe is 256 bytes in either layout, so a stereo frame has 8 of them and a mono frame 4;
  // first + count must stay within that.
  return std::vector<uint8_t>(pcm.begin() + first * 256, pcm.begin() + (first + count) * 256);
}

void FixtureStream::SetSkip(uint32_t packet, uint32_t skip) {
  // Byte 3 is the low byte of the big-endian header, so the other fields keep their values.
  bytes[packet * 2048 + 3] = skip;
}

void FixtureStream::SetHeader(uint32_t packet, uint32_t frame_count, uint32_t first_frame_offset,
                              uint32_t metadata, uint32_t skip) {
  // The fields are not masked, so they must fit 6, 15, 3 and 8 bits or they spill into their
  // neighbours. Count 1, offset 0, metadata 1, skip 0 gives 0x04000100.
  StoreBE32(&bytes[packet * 2048],
            (frame_count << 26) | (first_frame_offset << 11) | (metadata << 8) | skip);
}

std::span<const uint8_t> FixtureStream::Packets(uint32_t first, uint32_t count) const {
  return std::span<const uint8_t>(bytes).subspan(first * 2048, count * 2048);
}

FixtureStream BuildStream(std::span<const FixtureFrame> frames, uint32_t first_bit,
                          uint32_t min_packets) {
  FixtureStream stream;
  // Positions here count payload bits without headers; a first_bit below 32 would wrap around.
  uint64_t q = first_bit - 32;
  std::vector<uint64_t> starts;
  for (const FixtureFrame& frame : frames) {
    starts.push_back(q);
    q += frame.bits;
  }
  const uint32_t packets = std::max<uint32_t>(
      {static_cast<uint32_t>((q + kPayloadBits - 1) / kPayloadBits), min_packets, 1});
  // The ones fill whatever no frame covers, including a gap before the first frame. Headers are
  // ones too until the last loop writes them.
  stream.bytes.assign(uint64_t{packets} * 2048, 0xFF);
  uint8_t* bytes = stream.bytes.data();
  for (size_t f = 0; f < frames.size(); ++f) {
    const FixtureFrame& frame = frames[f];
    const uint64_t start = starts[f];
    // One past the frame's last bit. With end = 16,352 the last bit lies in packet 0 but the next
    // frame starts in packet 1, so the closing bit is 0.
    const uint64_t end = start + frame.bits;
    for (uint32_t i = 0; i < frame.bits; ++i) {
      bool bit;
      if (i < 15) {
        bit = (frame.bits >> (14 - i)) & 1;
      } else if (i < 31) {
        bit = (frame.id >> (30 - i)) & 1;
      } else if (i + 1 < frame.bits) {
        bit = FixtureBit(frame.id, i);
      } else {
        // Another frame begins in the packet where this one ends.
        bit = f + 1 < frames.size() && end / kPayloadBits == (end - 1) / kPayloadBits;
      }
      PutBit(bytes, StreamBit(start + i), bit);
    }
    stream.frame_starts.push_back(StreamBit(start));
  }
  for (uint32_t p = 0; p < packets; ++p) {
    uint32_t count = 0;
    uint32_t first = 0x7FFF;
    for (uint64_t start : starts) {
      // A frame counts where it starts; a packet that merely continues one keeps count 0 and
      // offset 0x7FFF if no other starts there.
      if (start / kPayloadBits != p)
        continue;
      if (count++ == 0)
        first = static_cast<uint32_t>(start % kPayloadBits);
    }
    stream.SetHeader(p, std::min(count, 63u), first, 1, 0);
  }
  return stream;
}

bool CheckFixturePacket(std::span<const uint8_t> packet, uint32_t* id, std::string* failure) {
  *id = 0xFFFFFFFF;
  if (packet.size() < 2) {
    *failure = fmt::format("packet of {} bytes", packet.size());
    return false;
  }
  const uint8_t* data = packet.data();
  const uint32_t lead = data[0] >> 5;
  const uint32_t pad = (data[0] >> 2) & 7;
  if ((data[0] & 3) != 0) {
    *failure = fmt::format("header byte {:02X} has low bits set", data[0]);
    return false;
  }
  const uint64_t total = (uint64_t{packet.size()} - 1) * 8;
  if (lead + pad + kFixtureMinFrameBits > total) {
    *failure =
        fmt::format("header byte {:02X} leaves no frame in {} bytes", data[0], packet.size());
    return false;
  }
  // A 252-byte packet with lead 3 and pad 5 has 251 * 8 = 2,008 bits, of which 2,000 are the
  // frame. The check above keeps this subtraction from wrapping.
  const uint64_t bits = total - lead - pad;
  const uint8_t* frame = data + 1;
  for (uint32_t i = 0; i < lead; ++i) {
    if (GetBit(frame, i)) {
      *failure = fmt::format("bit {} before the frame is set", i);
      return false;
    }
  }
  for (uint64_t i = lead + bits; i < total; ++i) {
    if (GetBit(frame, i)) {
      *failure = fmt::format("bit {} after the frame is set", i);
      return false;
    }
  }
  // This reads past the span's end, so the caller must own kXmaPacketPadding readable bytes there.
  for (uint32_t i = 0; i < kXmaPacketPadding; ++i) {
    if (data[packet.size() + i] != 0) {
      *failure =
          fmt::format("padding byte {} after the packet is {:02X}", i, data[packet.size() + i]);
      return false;
    }
  }
  const uint32_t length = GetBits(frame, lead, 15);
  if (length != bits) {
    *failure = fmt::format("length field {} in a packet of {} frame bits (lead {}, pad {})", length,
                           bits, lead, pad);
    return false;
  }
  const uint32_t frame_id = GetBits(frame, lead + 15, 16);
  // The last frame bit is left out: it depends on the following frame, which this packet cannot
  // show.
  for (uint32_t i = 31; i + 1 < length; ++i) {
    if (GetBit(frame, lead + i) != FixtureBit(frame_id, i)) {
      *failure = fmt::format("frame {}: payload bit {} differs", frame_id, i);
      return false;
    }
  }
  *id = frame_id;
  return true;
}

namespace {

class TestDecoder final : public XmaFrameDecoder {
 public:
  explicit TestDecoder(std::shared_ptr<TestDecoderScript> script) : script_(std::move(script)) {}

  int Open(uint32_t sample_rate, uint32_t channels) override {
    std::lock_guard lock(script_->mutex);
    script_->opens.emplace_back(sample_rate, channels);
    channels_ = channels;
    open_ = script_->open_result >= 0;
    return script_->open_result;
  }

  XmaDecodeResult Decode(std::span<const uint8_t> packet, XmaDecodedFrame* frame) override {
    uint32_t id = 0;
    std::string failure;
    bool ok = true;
    if (script_->verify_packets) {
      ok = CheckFixturePacket(packet, &id, &failure);
    } else if (packet.size() >= 5) {
      // The id alone, from the bits after the length field (the padding after the packet is
      // readable).
      const uint32_t lead = packet[0] >> 5;
      uint64_t window = 0;
      for (int i = 1; i < 9; ++i)
        window = window << 8 | packet.data()[i];
      // Lead, 15 length bits and 16 id bits come first in the window. With lead 3 the shift is 30,
      // which leaves the id in the low 16 bits.
      id = static_cast<uint32_t>(window >> (64 - lead - 31)) & 0xFFFF;
    }
    std::function<void(uint32_t)> hook;
    XmaDecodeResult result;
    uint32_t samples;
    uint32_t planes;
    {
      std::lock_guard lock(script_->mutex);
      if (!ok)
        script_->failures.push_back(failure);
      script_->decoded.push_back(id);
      // The hook is copied under the lock but runs after it is released, so it can call Decoded()
      // or Failures() without deadlock.
      hook = script_->on_decode;
      if (auto it = script_->results.find(id); it != script_->results.end()) {
        result.kind = it->second;
      }
      samples = std::min(script_->sample_count, kXmaSamplesPerFrame);
      planes = std::min(script_->plane_count, channels_);
    }
    if (hook)
      hook(id);
    // A decoder that is not open refuses even a frame whose id has a scripted result.
    if (!open_)
      result.kind = XmaDecodeResult::Kind::kSendFailed;
    if (result.kind != XmaDecodeResult::Kind::kFrame) {
      result.code = -22;
      std::snprintf(result.text, sizeof(result.text), "Invalid argument");
      return result;
    }
    for (uint32_t c = 0; c < planes; ++c) {
      for (uint32_t k = 0; k < samples; ++k) {
        planes_[c][k] = static_cast<float>(FixtureSample(id, c, k)) / 32767.0f;
      }
      // The frame refers to this decoder's own buffer, which the next answered Decode overwrites.
      frame->planes[c] = planes_[c];
    }
    frame->plane_count = planes;
    frame->sample_count = samples;
    return result;
  }

 private:
  std::shared_ptr<TestDecoderScript> script_;
  uint32_t channels_ = 0;
  bool open_ = false;
  float planes_[2][kXmaSamplesPerFrame] = {};
};

}  // namespace

TestDecoderFactory::TestDecoderFactory(std::shared_ptr<TestDecoderScript> script)
    : script_(script ? std::move(script) : std::make_shared<TestDecoderScript>()) {}

std::unique_ptr<XmaFrameDecoder> TestDecoderFactory::Create(XmaDecoderSetupError* error) {
  *error = XmaDecoderSetupError::kNone;
  ++created_;
  return std::make_unique<TestDecoder>(script_);
}

}  // namespace qov::audio::fixture
