/*
 * Runs whole decoding steps of one context against guest memory. A test builds packets of numbered
 * frames, writes them and a context record, kicks, and then compares the output ring, the record
 * and the list of decoded ids. A scripted decoder yields PCM that follows from the frame's id and
 * can be told to fail on chosen frames. Packets and record must be in place before the kick, and
 * draining the ring between kicks is what makes room for more output. The last tests call the PCM
 * conversion directly, without a context.
 */
#include "audio/xma_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "xma_fixture.h"
#include "xma_test_memory.h"

namespace qov::audio {
namespace {

using fixture::BuildStream;
using fixture::ContextRig;
using fixture::FixtureFrame;
using fixture::FixturePcm;
using fixture::FixtureStream;
using fixture::FixtureSubframes;
using fixture::kInput0Address;
using fixture::kInput1Address;
using fixture::kOutputAddress;
using fixture::MakeRecord;
using fixture::TestDecoderScript;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Where frames lie in the packets: every case decodes its frames in one kick, in order, into a
// ring of 31 blocks, and uses its buffers up.

struct LayoutCase {
  const char* name;
  // Each entry is an id and a length in bits. A packet of 2048 bytes has 16384 - 32 = 16352 bits
  // for frames after its header, so lengths that add up to more run on into the next packet.
  std::vector<FixtureFrame> frames;
  std::vector<uint32_t> decoded;  // frame ids, in output order
  // In bits from the start of the buffer. 32 is the first bit after a packet's 4-byte header; 0
  // points at the header itself and has to lead to the same first frame.
  uint32_t read_offset = 32;
  // Index of the packet whose skip count becomes 255; -1 changes none.
  int skip_255_packet = -1;
  // Packets from this one on go to input buffer 1 (0: all in buffer 0).
  uint32_t split = 0;
  // Buffer 0 ends at the last byte of physical memory.
  bool at_end_of_memory = false;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class XmaFrameLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(XmaFrameLayout, FramesDecodeInOrderAndBuffersAreUsedUp) {
  const LayoutCase& c = GetParam();
  ContextRig rig;
  FixtureStream stream = BuildStream(c.frames);
  if (c.skip_255_packet >= 0)
    stream.SetSkip(c.skip_255_packet, 255);
  const uint32_t packets0 = c.split ? c.split : stream.packet_count();
  // With one packet the buffer starts 2048 bytes before the end of physical memory, so its last
  // byte is also the last byte there.
  const uint32_t input0 =
      c.at_end_of_memory ? kXmaPhysicalMemorySize - packets0 * 2048 : kInput0Address;
  rig.memory.Write(input0, stream.Packets(0, packets0));
  XmaContextRecord record = MakeRecord(packets0);
  record.set_input_buffer_0_ptr(input0);
  record.set_input_buffer_read_offset(c.read_offset);
  if (c.split) {
    rig.memory.Write(kInput1Address, stream.Packets(c.split, stream.packet_count() - c.split));
    record.set_input_buffer_1_ptr(kInput1Address);
    record.set_input_buffer_1_packet_count(stream.packet_count() - c.split);
    record.set_input_buffer_1_valid(true);
  }
  rig.SetRecord(record);

  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(rig.script().Decoded(), c.decoded);
  EXPECT_EQ(rig.script().Failures(), std::vector<std::string>{});
  std::vector<uint8_t> expected;
  for (uint32_t id : c.decoded) {
    // A stereo frame is 512 samples of two 16-bit channels: 2048 bytes, or 8 ring blocks of 256.
    const std::vector<uint8_t> pcm = FixturePcm(id, true);
    expected.insert(expected.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(rig.memory.Read(kOutputAddress, static_cast<uint32_t>(expected.size())), expected);
  const XmaContextRecord after = rig.Record();
  // Three frames move the offset to 24 and two to 16, so in none of the layouts does the ring fill
  // up and cut the single kick short.
  EXPECT_EQ(after.output_buffer_write_offset(), c.decoded.size() * 8 % 31);
  EXPECT_FALSE(after.input_buffer_0_valid());
  EXPECT_FALSE(after.input_buffer_1_valid());
  // The position is already just behind a packet header again, ready for the next buffer the guest
  // supplies.
  EXPECT_EQ(after.input_buffer_read_offset(), 32u);
  EXPECT_EQ(after.decode_status(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmaFrameLayout,
    ::testing::Values(
        LayoutCase{"InOnePacketFromReadOffsetZero", {{1, 1000}, {2, 1200}, {3, 900}}, {1, 2, 3}, 0},
        LayoutCase{"SpanningTwoPackets", {{1, 16000}, {2, 1000}, {3, 500}}, {1, 2, 3}},
        // Frame 2 begins 10 bits before the packet's end: its length field runs over it.
        LayoutCase{"LengthFieldCutByThePacketEnd", {{1, 16342}, {2, 800}, {3, 500}}, {1, 2, 3}},
        // Packet 0's frames are not decoded: the search goes on to packet 1's first frame.
        LayoutCase{"Skip255", {{1, 16352}, {2, 700}, {3, 700}}, {2, 3}, 32, 0},
        // Frame 2 runs on from buffer 0's last packet into buffer 1's first.
        LayoutCase{
            "HandOverToTheOtherBuffer", {{1, 16000}, {2, 1000}, {3, 500}}, {1, 2, 3}, 32, -1, 1},
        // The last frame ends at the last bit of physical memory: no peek reads past it.
        LayoutCase{"AtTheEndOfPhysicalMemory", {{1, 8000}, {2, 8352}}, {1, 2}, 32, -1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The output ring: free space, copies per step, padding, channel counts.

struct Segment {
  // `count` subframes of frame `id`, beginning with subframe `first`. A subframe fills one
  // 256-byte block, so a stereo frame has 8 of them and a mono frame 4.
  uint32_t id, first, count;
};

struct RingCase {
  const char* name;
  bool stereo;
  // `per_step` is the number of subframes copied at a time. Padding, ring size and both offsets
  // are in blocks.
  uint32_t per_step, padding, blocks, read, write;
  std::vector<Segment> written;  // in order, from the write offset on
  uint32_t write_after;
  // False once the write offset has caught up with the read offset, when the guest has to drain
  // the ring first.
  bool valid_after;
};

void PrintTo(const RingCase& c, std::ostream* os) {
  *os << c.name;
}

class XmaOutputRing : public ::testing::TestWithParam<RingCase> {};

TEST_P(XmaOutputRing, CopiesWhatTheRingHasRoomFor) {
  const RingCase& c = GetParam();
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}, {3, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  XmaContextRecord record = MakeRecord(1, c.blocks, c.per_step);
  record.set_stereo(c.stereo);
  record.set_output_padding_blocks(c.padding);
  record.set_output_buffer_read_offset(c.read);
  record.set_output_buffer_write_offset(c.write);
  rig.SetRecord(record);

  ASSERT_TRUE(rig.Kick());
  // Blocks outside the listed segments must still be zero, so a copy that ran over unread blocks
  // is caught as well.
  std::vector<uint8_t> expected(c.blocks * 256, 0);
  uint32_t block = c.write;
  for (const Segment& s : c.written) {
    const std::vector<uint8_t> bytes = FixtureSubframes(s.id, c.stereo, s.first, s.count);
    // The block index wraps the way the ring does: from write offset 6 in a ring of 8, four
    // subframes land in blocks 6, 7, 0 and 1.
    for (uint32_t i = 0; i < s.count; ++i, block = (block + 1) % c.blocks) {
      std::copy_n(bytes.begin() + i * 256, 256, expected.begin() + block * 256);
    }
  }
  EXPECT_EQ(rig.memory.Read(kOutputAddress, c.blocks * 256), expected);
  EXPECT_EQ(rig.Record().output_buffer_write_offset(), c.write_after);
  EXPECT_EQ(rig.Record().output_buffer_valid(), c.valid_after);
}

// Free space is read minus write, modulo the ring size, with equal offsets meaning an empty ring:
// 6 - 2 = 4, and 2 - 6 + 8 = 4. Padding is charged against that space but does not move the write
// offset: 28 - 10 - 10 leaves 8, too little for a third frame's 10, and the offset stands at 16,
// not 20.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmaOutputRing,
    ::testing::Values(
        // Equal offsets: the whole ring is free; filling it clears the valid bit.
        RingCase{"EqualOffsetsFreeTheWholeRing", true, 8, 0, 8, 3, 3, {{1, 0, 8}}, 3, false},
        RingCase{"ReadSixWriteTwoFreeFour", true, 4, 0, 8, 6, 2, {{1, 0, 4}}, 6, false},
        RingCase{"ReadTwoWriteSixFreeFourAcrossTheEnd", true, 4, 0, 8, 2, 6, {{1, 0, 4}}, 2, false},
        // 0 counts as 1: one subframe per copy until the four free blocks are used.
        RingCase{
            "SubframesPerStepZeroCopiesOneAtATime", true, 0, 0, 8, 5, 1, {{1, 0, 4}}, 5, false},
        // Each frame costs its 8 subframes plus 2 blocks: 28 blocks hold two frames, not three.
        RingCase{
            "PaddingBlocksCostFreeSpace", true, 8, 2, 28, 0, 0, {{1, 0, 8}, {2, 0, 8}}, 16, true},
        RingCase{
            "MonoFramesHaveFourSubframes", false, 4, 0, 8, 0, 0, {{1, 0, 4}, {2, 0, 4}}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmaOutputRing, PendingSubframesWaitForRoomAndNeedNoNewInput) {
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  // Six blocks at four subframes a time: after the first copy two blocks are free, too few for the
  // next four, so half of frame 1 stays pending inside the context.
  rig.SetRecord(MakeRecord(1, 6, 4));
  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(rig.DrainRing(), FixtureSubframes(1, true, 0, 4));

  // The guest takes its buffer away; the half-copied frame still comes out, and nothing new is
  // decoded.
  XmaContextRecord record = rig.Record();
  record.set_input_buffer_0_packet_count(0);
  record.set_input_buffer_0_valid(false);
  rig.SetRecord(record);
  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(rig.DrainRing(), FixtureSubframes(1, true, 4, 4));
  // Frame 2 was never reached, and the second half of frame 1 came from what the context had kept,
  // not from decoding it again.
  EXPECT_EQ(rig.script().Decoded(), std::vector<uint32_t>{1});
  ASSERT_TRUE(rig.Kick());
  EXPECT_TRUE(rig.DrainRing().empty());
}

// ---------------------------------------------------------------------------------------------
// Loops: at the loop end the position jumps back; the frame after the jump drops its first
// loop_start_skip << stereo subframes and outputs at most (loop_end_subframe + 1) << stereo.

class XmaLoop : public ::testing::TestWithParam<uint32_t> {};

TEST_P(XmaLoop, JumpsBackAtTheLoopEnd) {
  const uint32_t loop_count = GetParam();
  ContextRig rig;
  const FixtureStream stream =
      BuildStream(std::vector<FixtureFrame>{{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  XmaContextRecord record = MakeRecord(1);
  record.set_loop_count(loop_count);
  // Loop positions are bit offsets like the read offset. The region runs from the start of frame 2
  // up to the start of frame 4, so a pass consists of frames 2 and 3.
  record.set_loop_start(static_cast<uint32_t>(stream.frame_starts[1]));
  record.set_loop_end(static_cast<uint32_t>(stream.frame_starts[3]));
  record.set_loop_end_subframe(1);
  record.set_loop_start_skip_subframes(1);
  rig.SetRecord(record);

  std::vector<uint8_t> output;
  // The step stops when the ring is full, so several kicks with drains between them are needed.
  // The bound of 8 is what ends the case that loops for ever.
  for (int kick = 0; kick < 8 && (rig.Record().input_buffer_0_valid()); ++kick) {
    ASSERT_TRUE(rig.Kick());
    const std::vector<uint8_t> drained = rig.DrainRing();
    output.insert(output.end(), drained.begin(), drained.end());
  }
  const std::vector<uint8_t> head =
      Concat({FixturePcm(1, true), FixturePcm(2, true), FixturePcm(3, true)});
  // Skipping 1 << 1 = 2 subframes and stopping at (1 + 1) << 1 = 4 leaves subframes 2 and 3 of
  // frame 2. The limits apply to the frame right after a jump, so frame 3 is whole, as is frame 2
  // on the first way through.
  const std::vector<uint8_t> pass = Concat({FixtureSubframes(2, true, 2, 2), FixturePcm(3, true)});
  ASSERT_GE(output.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), output.begin()));
  if (loop_count == 3) {
    EXPECT_EQ(output, Concat({head, pass, pass, pass, FixturePcm(4, true)}));
    // A count of 3 means three jumps back, hence four times through the region; only then does
    // decoding go on to frame 4.
    EXPECT_EQ(rig.script().Decoded(), (std::vector<uint32_t>{1, 2, 3, 2, 3, 2, 3, 2, 3, 4}));
    EXPECT_EQ(rig.Record().loop_count(), 0u);
  } else {
    // For ever: the buffer is never used up and the count stays.
    EXPECT_TRUE(rig.Record().input_buffer_0_valid());
    EXPECT_EQ(rig.Record().loop_count(), 255u);
    // Compares whole passes alone, as the last kick may have stopped partway through one.
    for (size_t at = head.size(); at + pass.size() <= output.size(); at += pass.size()) {
      ASSERT_TRUE(std::equal(pass.begin(), pass.end(), output.begin() + at)) << "at " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, XmaLoop, ::testing::Values(3u, 255u));

// A loop for ever over frames that never decode: each kick ends after one fruitless pass instead
// of spinning (the worker would never answer another kick).
TEST(XmaLoop, ALoopRegionThatDecodesNothingEndsTheStep) {
  qov::test::LogCapture log;
  ContextRig rig;
  const FixtureStream stream =
      BuildStream(std::vector<FixtureFrame>{{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  XmaContextRecord record = MakeRecord(1);
  record.set_loop_count(255);
  record.set_loop_start(static_cast<uint32_t>(stream.frame_starts[1]));
  record.set_loop_end(static_cast<uint32_t>(stream.frame_starts[3]));
  rig.SetRecord(record);
  // Both frames of the region fail, so no pass through it can fill the ring and end the step that
  // way.
  rig.script().results[2] = XmaDecodeResult::Kind::kSendFailed;
  rig.script().results[3] = XmaDecodeResult::Kind::kSendFailed;
  for (int kick = 0; kick < 3; ++kick) {
    ASSERT_TRUE(rig.Kick());
    // A pass is two frames. The limits of 6, 11 and 16 allow frame 1 once and, for each kick, two
    // passes and one frame more.
    EXPECT_LE(rig.script().Decoded().size(), 1u + 5u * (kick + 1));
  }
  EXPECT_EQ(rig.DrainRing(), FixturePcm(1, true));
  EXPECT_TRUE(rig.Record().input_buffer_0_valid());
}

// A loop for ever over one frame whose loop-start skip reaches past its loop-end limit: every
// pass decodes the frame and outputs none of it. The step ends at the second jump without output
// instead of decoding for ever under the context's lock. The decoder's hook makes a step of the
// old kind end after many frames (its frames then fail), so a regression fails instead of hanging.
struct SkippedLoopCase {
  const char* name;
  bool stereo;
  // Skip and end limit are scaled alike, by two for stereo. The cases compare 3 << 1 = 6 with (0 +
  // 1) << 1 = 2, then 2 with 2, then 3 with 1. Equality matters: skipping exactly up to the limit
  // also leaves nothing to output.
  uint32_t skip;
  uint32_t end_subframe;
};

void PrintTo(const SkippedLoopCase& c, std::ostream* os) {
  *os << c.name;
}

class XmaSkippedLoop : public ::testing::TestWithParam<SkippedLoopCase> {};

TEST_P(XmaSkippedLoop, ALoopPassWithoutOutputEndsTheStep) {
  const SkippedLoopCase& c = GetParam();
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 600}, {2, 600}, {3, 600}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  XmaContextRecord record = MakeRecord(1);
  record.set_stereo(c.stereo);
  record.set_loop_count(255);
  // The region is frame 2 alone, so each jump lands on a frame that the skip empties completely.
  record.set_loop_start(static_cast<uint32_t>(stream.frame_starts[1]));
  record.set_loop_end(static_cast<uint32_t>(stream.frame_starts[2]));
  record.set_loop_start_skip_subframes(c.skip);
  record.set_loop_end_subframe(c.end_subframe);
  record.set_output_padding_blocks(0);
  rig.SetRecord(record);
  constexpr size_t kRunaway = 20000;
  TestDecoderScript& script = rig.script();
  std::atomic<size_t> decodes{0};
  script.on_decode = [&](uint32_t) {
    // Comparing for equality makes the hook act once, on decode number 20000. Failing all three
    // frames then brings the step under the rule for loops that decode nothing, which ends it.
    if (decodes.fetch_add(1) + 1 == kRunaway) {
      std::lock_guard lock(script.mutex);
      for (uint32_t id = 1; id <= 3; ++id)
        script.results[id] = XmaDecodeResult::Kind::kSendFailed;
    }
  };

  ASSERT_TRUE(rig.Kick());
  EXPECT_LT(decodes.load(), 10u) << "the step decoded on after its loop passes output nothing";
  // Frame 2 is complete here because it was first reached in sequence; skip and limit apply only
  // after a jump.
  EXPECT_EQ(rig.DrainRing(), Concat({FixturePcm(1, c.stereo), FixturePcm(2, c.stereo)}));
  // Later kicks end the same way, and the record keeps looping for ever.
  for (int kick = 0; kick < 3; ++kick) {
    const size_t before = decodes.load();
    const uint32_t write_offset = rig.Record().output_buffer_write_offset();
    ASSERT_TRUE(rig.Kick());
    // The counter runs on across kicks, so the difference is what this kick decoded. The unmoved
    // write offset shows that none of it reached the ring.
    EXPECT_LE(decodes.load() - before, 3u);
    EXPECT_EQ(rig.Record().output_buffer_write_offset(), write_offset);
  }
  EXPECT_EQ(rig.Record().loop_count(), 255u);
  EXPECT_TRUE(rig.Record().input_buffer_0_valid());
}

INSTANTIATE_TEST_SUITE_P(Shapes, XmaSkippedLoop,
                         ::testing::Values(SkippedLoopCase{"StereoSkip3End0", true, 3, 0},
                                           SkippedLoopCase{"MonoSkip2End1", false, 2, 1},
                                           SkippedLoopCase{"MonoSkip3End0", false, 3, 0}),
                         [](const ::testing::TestParamInfo<SkippedLoopCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------------------------
// Record state across kicks.

TEST(XmaContextStep, FrameWaitingForItsNextPacketIsRetriedOnTheNextKick) {
  ContextRig rig;
  const FixtureStream stream =
      BuildStream(std::vector<FixtureFrame>{{1, 16000}, {2, 1000}, {3, 500}});
  // Frame 1 leaves 352 bits of packet 0 for the 1000 bits of frame 2. The remaining 648 are in
  // packet 1, which the guest has not delivered yet.
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(MakeRecord(1));
  ASSERT_TRUE(rig.Kick());
  XmaContextRecord record = rig.Record();
  EXPECT_EQ(record.decode_status(), 4u);
  // The position stays at the start of frame 2, bit 32 + 16000 = 16032, and buffer 0 stays valid,
  // because the retry has to read the frame's first part again.
  EXPECT_EQ(record.input_buffer_read_offset(), stream.frame_starts[1]);
  EXPECT_TRUE(record.input_buffer_0_valid());
  EXPECT_EQ(rig.DrainRing(), FixturePcm(1, true));

  // The guest supplies the next packet in buffer 1.
  rig.memory.Write(kInput1Address, stream.Packets(1, 1));
  // Fetched again after the drain, so that writing it back does not undo what draining changed in
  // the record.
  record = rig.Record();
  record.set_input_buffer_1_ptr(kInput1Address);
  record.set_input_buffer_1_packet_count(1);
  record.set_input_buffer_1_valid(true);
  rig.SetRecord(record);
  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(rig.DrainRing(), Concat({FixturePcm(2, true), FixturePcm(3, true)}));
  EXPECT_EQ(rig.Record().decode_status(), 0u);
  EXPECT_EQ(rig.script().Failures(), std::vector<std::string>{});
}

TEST(XmaContextStep, GuestChangesDuringAStepSurviveAndAUsedUpBufferIsReleased) {
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(MakeRecord(1));
  // While frame 1 decodes, the guest queues buffer 1 (word 0: its valid bit, word 1: its count,
  // word 6: its address) and writes words the decoder does not own.
  rig.script().on_decode = [&](uint32_t id) {
    if (id != 1)
      return;
    // The hook runs in the middle of the step, after the step has taken up the record. A
    // write-back of all words from that earlier state would wipe out these changes, so the step
    // has to merge its own fields into the current record.
    XmaContextRecord g = rig.Record();
    g.set_input_buffer_1_valid(true);
    g.set_input_buffer_1_packet_count(5);
    g.set_input_buffer_1_ptr(kInput1Address);
    g.words[8] = 0xDEADBEEF;
    g.words[9] |= 0xABCD0000;
    g.words[2] |= 0x80000000;
    rig.SetRecord(g);
  };
  ASSERT_TRUE(rig.Kick());
  const XmaContextRecord after = rig.Record();
  EXPECT_FALSE(after.input_buffer_0_valid()) << "the used-up buffer is released";
  // The step had no buffer 1 when it began and does not take up the newly queued one: it stays
  // valid, with its count untouched, for a later kick.
  EXPECT_TRUE(after.input_buffer_1_valid());
  EXPECT_EQ(after.input_buffer_1_packet_count(), 5u);
  EXPECT_EQ(after.input_buffer_1_ptr(), kInput1Address);
  EXPECT_EQ(after.words[8], 0xDEADBEEFu);
  EXPECT_EQ(after.words[9] & 0xFFFF0000u, 0xABCD0000u);
  EXPECT_EQ(after.words[2] & 0x80000000u, 0x80000000u);
  // The decoder's own fields are the step's.
  EXPECT_EQ(after.current_input_buffer(), 1u);
  EXPECT_EQ(after.input_buffer_read_offset(), 32u);
  // Two stereo frames of 8 blocks each.
  EXPECT_EQ(after.output_buffer_write_offset(), 16u);
}

TEST(XmaContextStep, FirstFrameOpensTheDecoderAndANewFormatReopensIt) {
  qov::test::LogCapture log(spdlog::level::debug);
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(MakeRecord(1));
  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(log.Count("XmaContext 7: Codec reinit: rate 0 -> 48000, channels 0 -> 2"), 1u);
  // Two frames were decoded but the decoder was opened once: a second frame of the same format
  // keeps it.
  EXPECT_EQ(log.Count("Codec reinit"), 1u);

  // A fresh record also makes buffer 0 valid again over the same packets and sets the ring back to
  // its beginning, so the stereo frames left undrained by the first kick do not appear in the
  // drain below.
  XmaContextRecord record = MakeRecord(1);
  record.set_sample_rate_index(0);
  record.set_stereo(false);
  rig.SetRecord(record);
  ASSERT_TRUE(rig.Kick());
  EXPECT_EQ(log.Count("XmaContext 7: Codec reinit: rate 48000 -> 24000, channels 2 -> 1"), 1u);
  EXPECT_EQ(rig.script().opens,
            (std::vector<std::pair<uint32_t, uint32_t>>{{48000, 2}, {24000, 1}}));
  EXPECT_EQ(rig.DrainRing(), Concat({FixturePcm(1, false), FixturePcm(2, false)}));
}

TEST(XmaContextStep, ShortDecodedFramesEndInSilence) {
  ContextRig rig;
  // The decoder delivers 300 of the 512 samples and a single plane, while the record asks for
  // stereo.
  rig.script().sample_count = 300;
  rig.script().plane_count = 1;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(MakeRecord(1));
  ASSERT_TRUE(rig.Kick());
  std::vector<uint8_t> expected = FixturePcm(1, true);
  // One stereo sample takes four bytes, left in the first two and right in the last two. The frame
  // keeps its full length, so the ring's arithmetic does not depend on how much was decoded.
  for (uint32_t k = 0; k < 512; ++k) {
    // Left beyond the 300 decoded samples and the missing right plane are silent.
    if (k >= 300)
      expected[k * 4] = expected[k * 4 + 1] = 0;
    expected[k * 4 + 2] = expected[k * 4 + 3] = 0;
  }
  EXPECT_EQ(rig.DrainRing(), expected);
}

// ---------------------------------------------------------------------------------------------
// Failures: every message of the failure table, and what survives each.

struct FailureCase {
  const char* name;
  // Runs before the packets and the record are written to guest memory, so it may change either of
  // them, replace the stream or script the decoder's answers.
  void (*arrange)(ContextRig& rig, XmaContextRecord& record, FixtureStream& stream);
  const char* message;            // one line with this text (empty: no error at all)
  std::vector<uint32_t> in_ring;  // frames that reach the ring
  // True for steps refused before any work, which must leave every word of the record as the guest
  // wrote it.
  bool record_unchanged = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class XmaStepFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(XmaStepFailure, IsReportedOnceAndSurvived) {
  const FailureCase& c = GetParam();
  qov::test::LogCapture log;
  ContextRig rig;
  FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}});
  XmaContextRecord record = MakeRecord(1);
  c.arrange(rig, record, stream);
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(record);
  // Read back from guest memory after the arrangement, so the comparison covers the record exactly
  // as the step found it.
  const XmaContextRecord before = rig.Record();

  ASSERT_TRUE(rig.Kick());
  if (*c.message) {
    // Exactly one line: the step goes on past the failure or gives up, but does not report the
    // same trouble twice.
    EXPECT_EQ(log.Count(c.message), 1u) << testing::PrintToString(log.Lines());
  } else {
    EXPECT_EQ(log.Count("error"), 0u) << testing::PrintToString(log.Lines());
  }
  std::vector<uint8_t> expected;
  for (uint32_t id : c.in_ring) {
    const std::vector<uint8_t> pcm = FixturePcm(id, true);
    expected.insert(expected.end(), pcm.begin(), pcm.end());
  }
  if (c.record_unchanged) {
    const XmaContextRecord after = rig.Record();
    EXPECT_TRUE(std::equal(std::begin(after.words), std::end(after.words), before.words));
  }
  // Those frames and nothing after them.
  expected.resize(expected.size() + 2048, 0);
  // The zero tail is as long as one stereo frame, so an unexpected further frame would differ.
  // Where only frame 2 is listed, it must sit at the very start of the ring: a failed frame takes
  // no space.
  EXPECT_EQ(rig.memory.Read(kOutputAddress, static_cast<uint32_t>(expected.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmaStepFailure,
    ::testing::Values(
        FailureCase{"OutputNotValid",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream&) {
                      // A full ring also clears this bit, so finding it clear is an ordinary wait
                      // for the guest and gets no message.
                      r.set_output_buffer_valid(false);
                    },
                    "",
                    {},
                    true},
        FailureCase{"NoOutputBlocks",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream&) {
                      // Offsets cannot wrap in a ring of no blocks, so the step has to stop before
                      // it computes free space.
                      r.set_output_buffer_block_count(0);
                    },
                    "XmaContext 7: Error - Received 0 for output_buffer_block_count!",
                    {},
                    true},
        // A valid buffer without packets: nothing moves, and the step does not spin on it.
        FailureCase{"InvalidPacketIndex",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream&) {
                      r.set_input_buffer_0_packet_count(0);
                      r.set_input_buffer_1_packet_count(1);
                    },
                    "XmaContext 7: Invalid packet index. Input read offset: 32",
                    {}},
        // A packet in which no frame begins, entered at its start.
        FailureCase{"NoBitsToCopy",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream& s) {
                      s.SetHeader(0, 0, 0x7FFF, 0, 0);
                      r.set_input_buffer_0_packet_count(2);
                    },
                    "XmaContext 7: There are no bits to copy!",
                    {}},
        FailureCase{"OtherBufferValidWithNullPointer",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream& s) {
                      // Frame 1 fits in buffer 0 and reaches the ring. Frame 2 needs 648 bits from
                      // buffer 1, and the null address is noticed only at that point.
                      s = BuildStream(std::vector<FixtureFrame>{{1, 16000}, {2, 1000}});
                      r.set_input_buffer_1_valid(true);
                      r.set_input_buffer_1_packet_count(1);
                      r.set_input_buffer_1_ptr(0);
                    },
                    "XmaContext 7: Buffer marked valid but has null pointer!",
                    {1}},
        FailureCase{"SendRefused",
                    [](ContextRig& rig, XmaContextRecord&, FixtureStream&) {
                      // Results are set by frame id, so frame 1 is refused while frame 2 decodes
                      // normally: a failure costs one frame, not the stream.
                      rig.script().results[1] = XmaDecodeResult::Kind::kSendFailed;
                    },
                    "XmaContext 7: Error sending packet for decoding: Invalid argument (-22)",
                    {2}},
        FailureCase{"ReceiveFailed",
                    [](ContextRig& rig, XmaContextRecord&, FixtureStream&) {
                      rig.script().results[1] = XmaDecodeResult::Kind::kReceiveFailed;
                    },
                    "XmaContext 7: Error during decoding: Invalid argument (-22)",
                    {2}},
        FailureCase{"TryAgainDropsTheFrameSilently",
                    [](ContextRig& rig, XmaContextRecord&, FixtureStream&) {
                      // The decoder reports no error but has no output either; the step moves on
                      // instead of offering the frame again.
                      rig.script().results[1] = XmaDecodeResult::Kind::kTryAgain;
                    },
                    "",
                    {2}},
        FailureCase{"OpenFails",
                    [](ContextRig& rig, XmaContextRecord&, FixtureStream&) {
                      // No frame can be decoded without an open decoder, and the message appears
                      // once although two frames are waiting.
                      rig.script().open_result = -1;
                    },
                    "XmaContext: Failed to reopen FFmpeg context",
                    {}},
        // Guest data that would reach past the physical view or the context's buffers.
        FailureCase{"FrameLongerThanTheBitsPresent",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream& s) {
                      // Two packets hold 32,704 payload bits; the length field says 32,766.
                      s = BuildStream(std::vector<FixtureFrame>{{1, 30000}});
                      // The 15-bit length field begins right after the header, at byte 4. FF FC
                      // gives fourteen ones and a zero, 0x7FFE = 32766, more than the 2 * 16352 =
                      // 32704 bits in both packets.
                      s.bytes[4] = 0xFF;
                      s.bytes[5] = 0xFC;
                      r.set_input_buffer_1_valid(true);
                      r.set_input_buffer_1_packet_count(1);
                      r.set_input_buffer_1_ptr(kInput0Address + 2048);
                    },
                    "XmaContext 7: Frame of 32766 bits runs past the 32704 bits present",
                    {}},
        FailureCase{"InputBufferPastPhysicalMemory",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream&) {
                      r.set_input_buffer_1_valid(true);
                      r.set_input_buffer_1_packet_count(2);
                      // Two packets from here would end at 0x20000800. Only buffer 1 is refused;
                      // both frames of buffer 0 are still decoded.
                      r.set_input_buffer_1_ptr(0x1FFFF800);
                    },
                    "XmaContext 7: Input buffer 1 at 1FFFF800 (2 packets) runs past physical "
                    "memory; refused",
                    {1, 2}},
        FailureCase{"OutputRingPastPhysicalMemory",
                    [](ContextRig&, XmaContextRecord& r, FixtureStream&) {
                      // Two blocks add 0x200, which wraps a 32-bit sum round to 0x100 and would
                      // make the range look valid. The check has to hold without that wrap.
                      r.set_output_buffer_ptr(0xFFFFFF00);
                      r.set_output_buffer_block_count(2);
                    },
                    "XmaContext 7: Output buffer at FFFFFF00 (2 blocks) runs past physical "
                    "memory; refused",
                    {},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Contexts without a decoder.

class FailingFactory final : public XmaFrameDecoderFactory {
 public:
  explicit FailingFactory(XmaDecoderSetupError error) : error_(error) {}
  const char* name() const override { return "failing"; }
  // Null together with a reason is how a factory declines; the context picks its message from that
  // reason.
  std::unique_ptr<XmaFrameDecoder> Create(XmaDecoderSetupError* error) override {
    *error = error_;
    return nullptr;
  }

 private:
  XmaDecoderSetupError error_;
};

TEST(XmaContextSetup, WithoutADecoderKicksAreStillAnswered) {
  const std::pair<XmaDecoderSetupError, const char*> cases[] = {
      {XmaDecoderSetupError::kCodecNotFound, "XmaContext 7: Codec not found"},
      {XmaDecoderSetupError::kContextAllocation, "XmaContext 7: Couldn't allocate context"},
      {XmaDecoderSetupError::kFrameAllocation, "XmaContext 7: Couldn't allocate frame"},
  };
  for (const auto& [error, message] : cases) {
    SCOPED_TRACE(message);
    // The capture has to exist before the rig, since the message is logged while the context is
    // being set up.
    qov::test::LogCapture log;
    FailingFactory factory(error);
    ContextRig rig(&factory);
    EXPECT_FALSE(rig.context.has_decoder());
    EXPECT_EQ(log.Count(message), 1u);
    const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 900}});
    rig.memory.Write(kInput0Address, stream.Packets(0, 1));
    rig.SetRecord(MakeRecord(1));
    // Drops the setup message, so the count at the end covers the kick alone: passing over frames
    // without a decoder must stay quiet.
    log.Clear();
    ASSERT_TRUE(rig.Kick());
    // The frames are passed over without a library call; the record is written back.
    EXPECT_FALSE(rig.Record().input_buffer_0_valid());
    EXPECT_EQ(rig.memory.Read(kOutputAddress, 256), std::vector<uint8_t>(256, 0));
    EXPECT_EQ(log.Count("XmaContext"), 0u) << testing::PrintToString(log.Lines());
  }
}

TEST(XmaContextStep, NotAllocatedOrNotKickedDoesNothing) {
  ContextRig rig;
  const FixtureStream stream = BuildStream(std::vector<FixtureFrame>{{1, 900}});
  rig.memory.Write(kInput0Address, stream.Packets(0, 1));
  rig.SetRecord(MakeRecord(1));
  EXPECT_FALSE(rig.context.RunDecodingStep());
  rig.context.MarkKicked();
  // True because a kick was pending. Once it is withdrawn, the next step has nothing to do.
  EXPECT_TRUE(rig.context.ClearKick());
  EXPECT_FALSE(rig.context.RunDecodingStep());
  // A kick alone is not enough: the context must also be allocated for the step to run.
  rig.context.set_allocated(false);
  rig.context.MarkKicked();
  EXPECT_FALSE(rig.context.RunDecodingStep());
  EXPECT_TRUE(rig.Record().input_buffer_0_valid());
  EXPECT_TRUE(rig.script().Decoded().empty());
}

// ---------------------------------------------------------------------------------------------
// Conversion to 16-bit PCM.

// A float whose product with 32,767 (one float multiply, as the conversion does it) is exactly
// `target`.
float ScaledTo(float target) {
  // The division rounds, so this is only a first guess that may miss the target by a few
  // representable values.
  float x = target / 32767.0f;
  for (int step = 0; step < 64; ++step) {
    if (x * 32767.0f == target)
      return x;
    // Moves to the neighbouring float, upwards while the product is too small and downwards while
    // it is too large. The exact comparison above is intended: the rounding cases need a true tie.
    x = std::nextafter(x, x * 32767.0f < target ? std::numeric_limits<float>::infinity()
                                                : -std::numeric_limits<float>::infinity());
  }
  ADD_FAILURE() << "no float scales to " << target;
  return 0;
}

// Puts the high byte first, then reads the sign from bit 15: the bytes 80 01 give -32767.
int16_t PcmAt(const std::vector<uint8_t>& pcm, size_t i) {
  return static_cast<int16_t>((pcm[2 * i] << 8) | pcm[2 * i + 1]);
}

TEST(XmaConvert, ScalesRoundsToEvenSaturatesAndSwaps) {
  // The scale is 32767 on both sides, so -1.0 becomes -32767 and only values beyond it reach
  // -32768. Ties go to the even neighbour: 0.5 to 0, 1.5 and 2.5 both to 2, and 32766.5 to 32766.
  // NaN becomes silence.
  const std::pair<float, int16_t> cases[] = {
      {1.0f, 0x7FFF},
      {-1.0f, -0x7FFF},
      {2.0f, 0x7FFF},
      {-2.0f, -0x8000},
      {1e30f, 0x7FFF},
      {-1e30f, -0x8000},
      {ScaledTo(0.5f), 0},
      {ScaledTo(1.5f), 2},
      {ScaledTo(2.5f), 2},
      {ScaledTo(-0.5f), 0},
      {ScaledTo(-1.5f), -2},
      {ScaledTo(-2.5f), -2},
      {ScaledTo(32766.5f), 32766},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  std::vector<float> left(512, 0.0f), right(512, 0.0f);
  for (size_t i = 0; i < std::size(cases); ++i) {
    left[i] = cases[i].first;
    // The right channel holds the cases in reverse, so swapped or duplicated channels cannot pass:
    // the 1.0 at left sample 0 is at right sample 511.
    right[511 - i] = cases[i].first;
  }
  std::vector<uint8_t> stereo(2048), mono(1024);
  ConvertDecodedFrame(left.data(), right.data(), true, stereo.data());
  ConvertDecodedFrame(left.data(), nullptr, false, mono.data());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << cases[i].first);
    EXPECT_EQ(PcmAt(stereo, 2 * i), cases[i].second) << "left";
    EXPECT_EQ(PcmAt(stereo, 2 * (511 - i) + 1), cases[i].second) << "right";
    EXPECT_EQ(PcmAt(mono, i), cases[i].second) << "mono";
  }
  EXPECT_EQ(stereo[0], 0x7F);
  EXPECT_EQ(stereo[1], 0xFF) << "big-endian";
}

// Against glibc's rounding of the same float product, over random samples.
TEST(XmaConvert, AgreesWithTheLibraryRounding) {
  std::mt19937 random(17);
  // The range goes past full scale, so clamping is covered too: 1.2 * 32767 is about 39320.
  std::uniform_real_distribution<float> sample(-1.2f, 1.2f);
  std::vector<float> left(512), right(512);
  for (int round = 0; round < 20; ++round) {
    for (float& v : left)
      v = sample(random);
    for (float& v : right)
      v = sample(random);
    std::vector<uint8_t> pcm(2048);
    ConvertDecodedFrame(left.data(), right.data(), true, pcm.data());
    for (size_t k = 0; k < 512; ++k) {
      for (int c = 0; c < 2; ++c) {
        // Kept in float on purpose. A double product has more digits and could fall on the other
        // side of a tie.
        const float product = (c ? right : left)[k] * 32767.0f;
        // lrint follows the current rounding mode, by default nearest with ties to even. Clamping
        // comes after rounding, on a long wide enough for the unclamped value.
        const long expected = std::clamp(std::lrint(product), -32768L, 32767L);
        ASSERT_EQ(PcmAt(pcm, 2 * k + c), expected) << "sample " << k << " channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace qov::audio
