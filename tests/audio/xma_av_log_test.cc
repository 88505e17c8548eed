// The library's log lines through the decoder's callback, as libavutil delivers them.

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <string>

#include "audio/xma_decoder.h"
#include "common/log_capture.h"
#include "core/cvar.h"

QOV_DECLARE_BOOL(ffmpeg_verbose);

namespace qov::audio {
namespace {

// The setting and libavutil's callback are global to the process, so each test installs the
// decoder's callback and hands both back afterwards; otherwise later tests in this binary would
// inherit them.
class FfmpegLog : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = cvars::ffmpeg_verbose;
    av_log_set_callback(&XmaDecoder::av_log_callback);
  }
  void TearDown() override {
    av_log_set_callback(&av_log_default_callback);
    cvars::ffmpeg_verbose = previous_;
  }

 private:
  bool previous_ = false;
};

TEST_F(FfmpegLog, LevelsMapToTheApuLoggerAndVerboseLinesNeedTheSetting) {
  struct Case {
    int level;
    const char* as;  // the line's level; null: not logged without the setting
  };
  const Case cases[] = {{AV_LOG_ERROR, "error"},
                        {AV_LOG_WARNING, "warning"},
                        {AV_LOG_INFO, nullptr},
                        {AV_LOG_VERBOSE, nullptr}};
  // Matched to `cases` by position: entry i is the level that cases[i] gets once the setting is
  // on, so the two lists must keep the same order.
  const char* with_setting[] = {"error", "warning", "info", "debug"};
  for (bool verbose : {false, true}) {
    ASSERT_TRUE(cvar::SetFlagByName("ffmpeg_verbose", verbose ? "true" : "false"));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(::testing::Message() << "level " << cases[i].level << ", verbose " << verbose);
      // Capturing from trace up keeps the debug line visible, so an empty log means the callback
      // dropped the line.
      qov::test::LogCapture log(spdlog::level::trace);
      av_log(nullptr, cases[i].level, "line %d of %s\n", cases[i].level, "the library");
      const char* as = verbose ? with_setting[i] : cases[i].as;
      if (as == nullptr) {
        EXPECT_TRUE(log.Empty()) << ::testing::PrintToString(log.Lines());
      } else {
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"[" + std::string(as) + "] [apu] ffmpeg: line " +
                                           std::to_string(cases[i].level) + " of the library"});
      }
    }
  }
}

TEST_F(FfmpegLog, ALineWrittenInPiecesIsOneLine) {
  qov::test::LogCapture log;
  // There is no newline yet, so the callback has to hold this text back until the second call ends
  // the line.
  av_log(nullptr, AV_LOG_WARNING, "Channel transform bit");
  av_log(nullptr, AV_LOG_WARNING, " is not implemented.\n");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[warning] [apu] ffmpeg: Channel transform bit is not implemented."});
}

TEST_F(FfmpegLog, TheSettingTakesOnlyItsTrueWords) {
  for (const char* text : {"1", "yes", "true"}) {
    // Starting from the opposite value shows that the word itself changed the setting.
    ASSERT_TRUE(cvar::SetFlagByName("ffmpeg_verbose", "false"));
    EXPECT_TRUE(cvar::SetFlagByName("ffmpeg_verbose", text));
    EXPECT_TRUE(cvars::ffmpeg_verbose) << text;
  }
  for (const char* text : {"TRUE", "on", "Yes", ""}) {
    ASSERT_TRUE(cvar::SetFlagByName("ffmpeg_verbose", "true"));
    // The call succeeds even for words that do not count as true; they turn the setting off
    // instead of leaving it as it was.
    EXPECT_TRUE(cvar::SetFlagByName("ffmpeg_verbose", text));
    EXPECT_FALSE(cvars::ffmpeg_verbose) << text;
  }
}

}  // namespace
}  // namespace qov::audio
