/*
 * Tests the path from a bit-aligned seam packet to the library's XMA2 decoder, from the wrapping
 * up to whole contexts. SeamPacket supplies random frame bits at a chosen lead, which the wrap
 * tests compare bit for bit and the decoder tests feed in as data that is not real XMA. The
 * context tests take fixture streams instead and run them through memory records. Since the
 * library's verdict on such data is not fixed, these tests check that outcomes are consistent,
 * that the buffer gets used up and that memory comes back, not what the audio sounds like.
 */
#include "audio/xma_frame_decoder_libav.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "xma_fixture.h"
#include "xma_test_memory.h"

namespace qov::audio {
namespace {

// Bit 0 is the top bit of byte 0, the order in which the headers and frames are laid out.
bool Bit(const uint8_t* bytes, uint64_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}
uint32_t Bits(const uint8_t* bytes, uint64_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i)
    v = (v << 1) | Bit(bytes, at + i);
  return v;
}

// A seam packet of `bits` random frame bits starting `lead` bits into byte 1, with its padding.
std::vector<uint8_t> SeamPacket(uint32_t lead, uint32_t bits, std::mt19937& random,
                                std::vector<bool>* frame) {
  // Zero bits that complete the last byte; the outer % 8 turns 8 into 0 when the frame already
  // ends on a byte. Lead 3 with 100 bits gives 103 % 8 = 7, so pad is 1, the header byte is 0x64
  // and the packet has 14 bytes.
  const uint32_t pad = (8 - (lead + bits) % 8) % 8;
  std::vector<uint8_t> packet((lead + bits + 7) / 8 + 1 + kXmaPacketPadding, 0);
  packet[0] = static_cast<uint8_t>((lead << 5) | (pad << 2));
  frame->clear();
  for (uint32_t i = 0; i < bits; ++i) {
    const bool bit = random() & 1;
    frame->push_back(bit);
    if (bit)
      packet[1 + (lead + i) / 8] |= static_cast<uint8_t>(0x80 >> ((lead + i) % 8));
  }
  // Shrinking keeps the storage, so the zero padding still follows the last byte while size()
  // counts the packet alone.
  packet.resize(packet.size() - kXmaPacketPadding);
  return packet;
}

TEST(Xma2Wrap, FramesBecomeWholePacketsBitForBit) {
  std::mt19937 random(2053);
  // The sizes straddle the 16,352 payload bits of one packet: 16,352 just fits, 16,353 puts a
  // single bit in a second packet, and 32,704 fills two.
  for (uint32_t bits : {32u, 100u, 4097u, 16351u, 16352u, 16353u, 20000u, 32704u}) {
    for (uint32_t lead = 0; lead < 8; ++lead) {
      SCOPED_TRACE(::testing::Message() << bits << " bits at lead " << lead);
      std::vector<bool> frame;
      std::vector<uint8_t> packet = SeamPacket(lead, bits, random, &frame);
      Xma2Packets out;
      ASSERT_TRUE(WrapFrameAsXma2Packets(packet, &out));
      ASSERT_EQ(out.count, bits > kXma2PayloadBits ? 2u : 1u);
      // Header: frame count, first-frame offset, metadata, skip.
      EXPECT_EQ(Bits(out.packet(0), 0, 6), 1u);
      EXPECT_EQ(Bits(out.packet(0), 6, 15), 0u);
      EXPECT_EQ(Bits(out.packet(0), 21, 11), 0u);
      // Not reset per packet: the second packet must go on at the frame bit where the first
      // stopped.
      uint32_t i = 0;
      for (uint32_t p = 0; p < out.count; ++p) {
        const uint8_t* bytes = out.packet(p);
        if (p == 1) {
          EXPECT_EQ(Bits(bytes, 0, 6), 0u);
          // In the second packet the offset field holds how many bits of the frame are still to
          // come, 1 for a frame of 16,353.
          EXPECT_EQ(Bits(bytes, 6, 15), bits - kXma2PayloadBits) << "continuing bits";
          EXPECT_EQ(Bits(bytes, 21, 11), 0u);
        }
        uint32_t at = 32;
        for (; at < 2048 * 8 && i < bits; ++at, ++i) {
          ASSERT_EQ(Bit(bytes, at), frame[i]) << "frame bit " << i;
        }
        for (; at < 2048 * 8; ++at)
          ASSERT_TRUE(Bit(bytes, at)) << "one bits after the frame";
        for (uint32_t k = 0; k < kXmaPacketPadding; ++k)
          ASSERT_EQ(bytes[2048 + k], 0);
      }
    }
  }
}

TEST(Xma2Wrap, RefusesPacketsWithoutAFrame) {
  Xma2Packets out;
  const uint8_t one[] = {0x00};
  EXPECT_FALSE(WrapFrameAsXma2Packets(one, &out));
  // Lead 7 and pad 1 use up all 8 bits after the header byte, so no frame bit is left.
  const uint8_t all_lead_and_pad[] = {(7 << 5) | (1 << 2), 0x00};
  EXPECT_FALSE(WrapFrameAsXma2Packets(all_lead_and_pad, &out));
  // 4,098 bytes with no lead or pad claim 4,097 * 8 = 32,776 frame bits, more than the 32,704 that
  // two packets carry.
  std::vector<uint8_t> too_long(4098 + kXmaPacketPadding, 0);
  EXPECT_FALSE(WrapFrameAsXma2Packets(std::span(too_long).first(4098), &out));
  EXPECT_EQ(out.count, 0u);
}

TEST(Xma2Extradata, DescribesOneStream) {
  uint8_t mono[kXma2ExtradataSize];
  uint8_t stereo[kXma2ExtradataSize];
  BuildXma2Extradata(1, mono);
  BuildXma2Extradata(2, stereo);
  // Two-byte fields are stored low byte first, so the 2048 below reads as 0x00 at byte 10 and 0x08
  // at byte 11.
  EXPECT_EQ(mono[0] | mono[1] << 8, 1);
  EXPECT_EQ(mono[2], 4) << "front centre";
  EXPECT_EQ(stereo[2], 3) << "front left and right";
  EXPECT_EQ(stereo[10] | stereo[11] << 8, 2048);
  EXPECT_EQ(stereo[32], 1);
}

// What this machine's library offers: no decoder at 0x1580D, an XMA2 decoder.
TEST(XmaLibraryDecoders, TheXma2DecoderOpensForEveryFormatAndSurvivesFramesThatAreNotXma) {
  // This depends on the installed library: one that offers the frame decoder fails the test here.
  ASSERT_EQ(CreateFrameDecoderFactory(), nullptr);
  std::unique_ptr<XmaFrameDecoderFactory> factory = CreateXma2PacketDecoderFactory();
  ASSERT_NE(factory, nullptr);
  std::mt19937 random(7);
  for (uint32_t channels : {1u, 2u}) {
    for (uint32_t rate : {24000u, 32000u, 44100u, 48000u}) {
      SCOPED_TRACE(::testing::Message() << channels << " channels at " << rate << " Hz");
      XmaDecoderSetupError error;
      std::unique_ptr<XmaFrameDecoder> decoder = factory->Create(&error);
      ASSERT_NE(decoder, nullptr);
      XmaDecodedFrame frame;
      std::vector<bool> bits;
      std::vector<uint8_t> packet = SeamPacket(3, 2000, random, &bits);
      // The padding is put back inside the vector and then cut off the span, so the decoder may
      // read past the packet within owned memory.
      packet.resize(packet.size() + kXmaPacketPadding, 0);
      // Not opened yet: refused, not crashed.
      EXPECT_EQ(
          decoder->Decode(std::span(packet).first(packet.size() - kXmaPacketPadding), &frame).kind,
          XmaDecodeResult::Kind::kSendFailed);
      ASSERT_EQ(decoder->Open(rate, channels), 0);
      for (int i = 0; i < 4; ++i) {
        // Leads 0 to 3 with 1,500, 2,200, 2,900 and 3,600 bits, so alignment and length both
        // change between packets of one open decoder.
        packet = SeamPacket(i, 1500 + 700 * i, random, &bits);
        packet.resize(packet.size() + kXmaPacketPadding, 0);
        const XmaDecodeResult result =
            decoder->Decode(std::span(packet).first(packet.size() - kXmaPacketPadding), &frame);
        // Random bits may give a frame, a request for more input or an error. Each is accepted,
        // but a frame must stay within its limits and an error must carry a negative code and a
        // text.
        if (result.kind == XmaDecodeResult::Kind::kFrame) {
          EXPECT_LE(frame.plane_count, channels);
          EXPECT_LE(frame.sample_count, kXmaSamplesPerFrame * 2);
        } else if (result.kind != XmaDecodeResult::Kind::kTryAgain) {
          EXPECT_LT(result.code, 0);
          EXPECT_NE(std::string(result.text), "");
        }
      }
    }
  }
}

// A context over the library's XMA2 decoder: fixture frames are no real XMA; whatever the
// library says about them is reported and the step moves on through the buffer.
TEST(XmaLibraryDecoders, AContextOverTheXma2DecoderReportsAndGoesOn) {
  qov::test::LogCapture log;
  std::unique_ptr<XmaFrameDecoderFactory> factory = CreateXma2PacketDecoderFactory();
  fixture::ContextRig rig(factory.get());
  ASSERT_TRUE(rig.context.has_decoder());
  // 18,800 bits over two packets: frame 2 starts at payload bit 1,200 and ends at 17,200, so it
  // crosses the packet boundary.
  const fixture::FixtureStream stream = fixture::BuildStream(
      std::vector<fixture::FixtureFrame>{{1, 1200}, {2, 16000}, {3, 900}, {4, 700}});
  rig.memory.Write(fixture::kInput0Address, stream.Packets(0, stream.packet_count()));
  rig.SetRecord(fixture::MakeRecord(stream.packet_count()));
  // The limit of 8 ends the loop even if the step never gets through the buffer; the check after
  // it then fails.
  for (int kick = 0; kick < 8 && rig.Record().input_buffer_0_valid(); ++kick) {
    ASSERT_TRUE(rig.Kick());
    rig.DrainRing();
  }
  EXPECT_FALSE(rig.Record().input_buffer_0_valid()) << "the buffer is used up";
  // The library may refuse the packet when it is sent or fail later while decoding, so either
  // message counts.
  EXPECT_GE(log.Count("Error sending packet for decoding") + log.Count("Error during decoding"),
            1u);
}

TEST(XmaLibraryDecoders, TheChoiceIsLoggedOnce) {
  // The choice is made once per process, so its log line can be counted only where nothing has
  // asked for the factory before. The capture must also stand before the first call.
  qov::testing::ExpectInFreshProcess([] {
    qov::testing::ChildChecks checks;
    qov::test::LogCapture log;
    XmaFrameDecoderFactory& first = DefaultXmaFrameDecoderFactory();
    XmaFrameDecoderFactory& second = DefaultXmaFrameDecoderFactory();
    checks.Check(&first == &second, "one factory per process");
    checks.Check(std::string(first.name()) == "XMA2 packet decoder", "the XMA2 packet decoder");
    checks.Check(log.Count("frames decode through the library's XMA2 decoder") == 1,
                 "one line naming it");
    return checks.failures();
  });
}

TEST(XmaLibraryDecoders, TheChoiceFallsBackInOrder) {
  qov::test::LogCapture log;
  auto packet = CreateXma2PacketDecoderFactory();
  // Kept before the move, which leaves `packet` empty, so that the result can be compared by
  // identity.
  XmaFrameDecoderFactory* packet_ptr = packet.get();
  EXPECT_EQ(SelectXmaFrameDecoderFactory(nullptr, std::move(packet)).get(), packet_ptr);
  // The unique_ptr in the call below takes ownership; this raw pointer serves for the comparison.
  fixture::TestDecoderFactory* frame = new fixture::TestDecoderFactory();
  EXPECT_EQ(SelectXmaFrameDecoderFactory(std::unique_ptr<XmaFrameDecoderFactory>(frame),
                                         CreateXma2PacketDecoderFactory())
                .get(),
            frame);
  // With no decoder at all the result is still a factory, not null; the failure shows up when
  // Create is called.
  std::unique_ptr<XmaFrameDecoderFactory> none = SelectXmaFrameDecoderFactory(nullptr, nullptr);
  XmaDecoderSetupError error = XmaDecoderSetupError::kNone;
  EXPECT_EQ(none->Create(&error), nullptr);
  EXPECT_EQ(error, XmaDecoderSetupError::kCodecNotFound);
  EXPECT_EQ(log.Count("the library has no XMA decoder"), 1u);
}

}  // namespace
}  // namespace qov::audio

#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
// The sanitizer runtimes' allocator interface (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qov::audio {
namespace {

uint64_t ResidentBytes() {
#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
  // The sanitizers keep freed blocks in quarantine: their allocator's count of live bytes stands
  // for the resident size.
  return __sanitizer_get_current_allocated_bytes();
#else
  // Freed blocks the allocator keeps are not held by anyone: they do not count.
  malloc_trim(0);
  // The first two fields are the total and the resident size in pages, hence the page size factor:
  // 1,000 pages of 4,096 bytes make 4,096,000.
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
#endif
}

// A released context gives its library state back: 64 contexts that each decoded a frame through
// the XMA2 decoder and were released leave the resident size where it was (each holds several MiB
// while it is open).
TEST(XmaLibraryDecoders, ReleasedContextsGiveTheXma2DecodersStateBack) {
  std::unique_ptr<XmaFrameDecoderFactory> factory = CreateXma2PacketDecoderFactory();
  ASSERT_TRUE(factory);
  // The library's log level is process-wide, so it also holds for tests that run later in this
  // process.
  av_log_set_level(AV_LOG_QUIET);
  fixture::PhysicalMemory memory;
  const fixture::FixtureStream stream =
      fixture::BuildStream(std::vector<fixture::FixtureFrame>{{1, 9000}});
  memory.Write(fixture::kInput0Address, stream.Packets(0, 1));
  constexpr uint32_t kContexts = 64;
  std::vector<std::unique_ptr<XmaContext>> contexts;
  for (uint32_t i = 0; i < kContexts; ++i) {
    contexts.push_back(std::make_unique<XmaContext>());
    const uint32_t record = fixture::kRecordAddress + i * kXmaContextRecordSize;
    // The same record is passed twice, as an address counted from 0xE0000000 and as a pointer into
    // the test's memory.
    ASSERT_EQ(
        contexts[i]->Setup(i, memory.base(), 0xE0000000 + record, memory.base() + record, *factory),
        0);
  }
  // Taken after every Setup, so the contexts' own allocations are in both readings and the
  // difference comes from decoding.
  const uint64_t before = ResidentBytes();
  for (uint32_t i = 0; i < kContexts; ++i) {
    XmaContext& context = *contexts[i];
    const uint32_t record = fixture::kRecordAddress + i * kXmaContextRecordSize;
    XmaContextRecord r = fixture::MakeRecord(1);
    // All contexts read the one input packet, but each writes to its own 8 KiB output area.
    r.set_output_buffer_ptr(fixture::kOutputAddress + i * 0x2000);
    r.Store(memory.base() + record);
    context.set_allocated(true);
    context.MarkKicked();
    ASSERT_TRUE(context.RunDecodingStep());
    // The context objects live on in the vector until the test ends, so the second reading shows
    // what Free itself returns, not what the destructor would.
    context.Free();
  }
  const uint64_t after = ResidentBytes();
  // 16 MiB over 64 contexts allows 256 KiB each, far below the state of one open decoder. Adding
  // to `before` instead of subtracting avoids unsigned wraparound when memory has shrunk.
  EXPECT_LT(after, before + (16u << 20))
      << "before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
}

}  // namespace
}  // namespace qov::audio
