#pragma once

// Hand-built XMA input for the decoder's tests, benches and fuzz target, and the deterministic
// frame decoder that checks what a context hands it.
//
// A fixture frame is its 15-bit length L, a 16-bit id, L - 32 payload bits that follow from the
// id, and the last bit (1 when another frame begins in the packet where this one ends). Streams
// lay frames end to end over 2,048-byte packets, a frame running on into the next packet where
// it does not fit, with headers as a real stream has them (frame count, first-frame offset,
// metadata 1, skip 0) and one bits after the last frame.
//
// The test decoder reads a packet back the way the library would: the header byte's lead and
// pad, the frame's length field against the packet's length, the id and every payload bit. It
// answers with a frame whose samples follow from the id, so a test checks the guest's PCM
// against FixturePcm alone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/xma_frame_decoder.h"

namespace qov::audio::fixture {

inline constexpr uint32_t kFixtureMinFrameBits = 32;

// Payload bit `i` (counted from the frame's start) of frame `id`.
bool FixtureBit(uint32_t id, uint32_t i);
// The 16-bit PCM value of sample `k` of `channel` in frame `id`; small enough that the decoder's
// float (value / 32767) converts back exactly.
int16_t FixtureSample(uint32_t id, uint32_t channel, uint32_t k);
// The big-endian PCM of frame `id`: 2,048 bytes (stereo, interleaved) or 1,024 (mono).
std::vector<uint8_t> FixturePcm(uint32_t id, bool stereo);
// Subframes [first, first + count) of FixturePcm.
std::vector<uint8_t> FixtureSubframes(uint32_t id, bool stereo, uint32_t first, uint32_t count);

struct FixtureFrame {
  uint32_t id;
  uint32_t bits;  // L, at least kFixtureMinFrameBits
};

struct FixtureStream {
  std::vector<uint8_t> bytes;  // whole packets
  // Absolute bit offset of each frame's start.
  std::vector<uint64_t> frame_starts;
  uint32_t packet_count() const { return static_cast<uint32_t>(bytes.size() / 2048); }
  // A packet's header fields.
  void SetSkip(uint32_t packet, uint32_t skip);
  void SetHeader(uint32_t packet, uint32_t frame_count, uint32_t first_frame_offset,
                 uint32_t metadata, uint32_t skip);
  std::span<const uint8_t> Packets(uint32_t first, uint32_t count) const;
};

// Frames laid end to end from bit `first_bit` (at least 32) of packet 0, over at least
// `min_packets` packets.
FixtureStream BuildStream(std::span<const FixtureFrame> frames, uint32_t first_bit = 32,
                          uint32_t min_packets = 0);

// What the test decoder saw and does, shared by every decoder of one factory.
struct TestDecoderScript {
  mutable std::mutex mutex;
  // Packets that did not read back as a fixture frame.
  std::vector<std::string> failures;
  // Frame ids in the order they were decoded (answered with a frame or scripted otherwise).
  std::vector<uint32_t> decoded;
  // (sample rate, channels) of every Open.
  std::vector<std::pair<uint32_t, uint32_t>> opens;
  // Per frame id: what to answer instead of a frame.
  std::map<uint32_t, XmaDecodeResult::Kind> results;
  // Samples per plane and planes of the answered frames (fewer are completed with silence).
  uint32_t sample_count = kXmaSamplesPerFrame;
  uint32_t plane_count = 2;
  int open_result = 0;
  // Off: packets are not read back (for benches that measure the step, not the check).
  bool verify_packets = true;
  // Runs inside each Decode, on the decoding thread, before the answer.
  std::function<void(uint32_t id)> on_decode;

  std::vector<uint32_t> Decoded() const {
    std::lock_guard lock(mutex);
    return decoded;
  }
  std::vector<std::string> Failures() const {
    std::lock_guard lock(mutex);
    return failures;
  }
};

class TestDecoderFactory final : public XmaFrameDecoderFactory {
 public:
  explicit TestDecoderFactory(std::shared_ptr<TestDecoderScript> script = nullptr);
  const char* name() const override { return "test decoder"; }
  std::unique_ptr<XmaFrameDecoder> Create(XmaDecoderSetupError* error) override;
  TestDecoderScript& script() { return *script_; }
  int created() const { return created_; }

 private:
  std::shared_ptr<TestDecoderScript> script_;
  int created_ = 0;
};

// Reads a seam packet back as the library would: true, with the frame's id, when its header
// byte, its length, its zero bits around the frame, the padding after it and every frame bit are
// those of a fixture frame; otherwise false with what differed in `failure`.
bool CheckFixturePacket(std::span<const uint8_t> packet, uint32_t* id, std::string* failure);

}  // namespace qov::audio::fixture
