/*
 * Checks that repeated log messages are thinned out: the first few pass, then one in every N.
 * `Next` counts an occurrence and returns its number if it should be logged, or 0 if not, so one
 * call both decides and supplies the number to print. The limiter is tried alone, then from four
 * threads, and last inside a decoding context whose library refuses every frame.
 */
#include "audio/log_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "xma_fixture.h"
#include "xma_test_memory.h"

namespace qov::audio {
namespace {

// With (3, 10) the numbers after the third are 3 + 10k, so 45 calls log 13, 23, 33 and 43. An
// interval of 0 logs nothing after the first ones.
TEST(LogLimiterTest, TheFirstOnesThenEveryNthWithTheCount) {
  LogLimiter limiter(3, 10);
  std::vector<uint64_t> logged;
  for (int i = 0; i < 45; ++i) {
    if (const uint64_t n = limiter.Next())
      logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<uint64_t>{1, 2, 3, 13, 23, 33, 43}));
  EXPECT_EQ(limiter.Suffix(3), "");
  EXPECT_EQ(limiter.Suffix(13), " (13 times so far)");
  EXPECT_EQ(limiter.count(), 45u);
  LogLimiter first_only(2, 0);
  EXPECT_EQ(first_only.Next(), 1u);
  EXPECT_EQ(first_only.Next(), 2u);
  EXPECT_EQ(first_only.Next(), 0u);
}

TEST(LogLimiterTest, ThreadsCountEveryOccurrenceOnce) {
  LogLimiter limiter(5, 100);
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        logged += limiter.Next() != 0 ? 1 : 0;
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(limiter.count(), 40000u);
  // 5 + 39,995 / 100 = 404, whatever the interleaving, provided that no two calls get the same
  // number.
  EXPECT_EQ(logged.load(), 5 + (40000 - 5) / 100);
}

// Frames the library refuses are reported, but not once per frame for ever.
TEST(LogLimiterTest, AContextReportsTheLibrarysRefusalsBounded) {
  test::LogCapture log;
  fixture::ContextRig rig;
  std::vector<fixture::FixtureFrame> frames;
  // The refusals are scripted by frame id and must be in place before Kick, which does the
  // decoding.
  for (uint32_t id = 1; id <= 40; ++id) {
    frames.push_back({id, 400});
    rig.script().results[id] = XmaDecodeResult::Kind::kSendFailed;
  }
  const fixture::FixtureStream stream = fixture::BuildStream(frames);
  rig.memory.Write(fixture::kInput0Address, stream.bytes);
  rig.SetRecord(fixture::MakeRecord(stream.packet_count()));
  ASSERT_TRUE(rig.Kick());
  // The limit touches only the log: all 40 frames still reach the decoder, and 8 lines come out.
  EXPECT_EQ(rig.script().Decoded().size(), 40u);
  EXPECT_EQ(log.Count("XmaContext 7: Error sending packet for decoding"), 8u);
}

}  // namespace
}  // namespace qov::audio
