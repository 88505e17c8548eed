// The shared test helpers of tests/common: what the other suites rely on them for.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/environment_guard.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/logging.h"

namespace qov::test {
namespace {

// Each test drives one helper through a scope and then checks what is left once that scope ends:
// log sinks and levels, a folder on disk, environment variables. The log test reads records back
// from a capture after logging through the macros and through spdlog directly. Loggers and the
// environment are shared by the whole process, so whatever a helper fails to undo would reach
// later tests.
TEST(TestLogCapture, RecordsFieldsClearsAndStopsAtDestruction) {
  auto capture = std::make_unique<LogCapture>();
  QOV_LOG_WARN(kLogFs, "disk {} at {:08X}", "full", 0x1234u);
  // Must stay directly below the logging call: the subtraction yields that call's line, which the
  // record is checked against.
  const int line = __LINE__ - 1;
  spdlog::info("without a source location\x1f{}", 2);

  const std::vector<LogRecord> records = capture->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, spdlog::level::warn);
  EXPECT_EQ(records[0].logger, "fs");
  EXPECT_EQ(records[0].message, "disk full at 00001234");
  EXPECT_EQ(records[0].file, __FILE__);
  EXPECT_EQ(records[0].line, line);
  EXPECT_NE(records[0].function.find("TestBody"), std::string::npos) << records[0].function;
  EXPECT_EQ(records[0].Text(), "[warning] [fs] disk full at 00001234");
  // spdlog's own functions log through the "core" logger, with no source location.
  EXPECT_EQ(records[1].logger, "core");
  EXPECT_EQ(records[1].message,
            "without a source location\x1f"
            "2");
  EXPECT_EQ(records[1].file, "");
  EXPECT_EQ(records[1].line, 0);
  // The text is only the start of the record's line, so Count has to accept partial matches.
  EXPECT_EQ(capture->Count("[info] [core] without"), 1u);

  capture->Clear();
  EXPECT_TRUE(capture->Empty());
  QOV_LOG_ERROR(kLogGpu, "after the clear");
  EXPECT_EQ(capture->Lines(), std::vector<std::string>{"[error] [gpu] after the clear"});
  EXPECT_EQ(capture->Total(), 1u);

  // A capture with a level runs every category at it, and gives the old level back.
  const spdlog::level::level_enum before = GetLogger(kLogKrnl)->level();
  {
    LogCapture verbose(spdlog::level::trace);
    QOV_LOG_TRACE(kLogKrnl, "traced");
    EXPECT_TRUE(verbose.Has("[trace] [krnl] traced"));
  }
  EXPECT_EQ(GetLogger(kLogKrnl)->level(), before);

  // Taken while the capture is still attached, so the count after the reset must be exactly one
  // lower.
  std::vector<spdlog::sink_ptr> sinks = GetLogSinks(kLogGpu);
  capture.reset();
  EXPECT_EQ(GetLogSinks(kLogGpu).size(), sinks.size() - 1);
}

TEST(TestTempFolder, RemovesEverythingAlsoFoldersWithoutPermissions) {
  std::filesystem::path path;
  {
    TempFolder folder("qov-helper");
    path = folder.path();
    ASSERT_TRUE(std::filesystem::is_directory(path));
    const std::filesystem::path file = folder.Write("a/b/c.txt", "text");
    EXPECT_EQ(ReadWholeFile(file), "text");
    EXPECT_EQ(folder.Read("a/b/c.txt"), "text");
    // With mode 0 an unprivileged user can neither list nor enter "a", so the destructor has to
    // regain access before it can delete b/c.txt.
    ASSERT_EQ(::chmod((folder / "a").c_str(), 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestEnvironmentGuard, PutsEveryVariableBack) {
  EnvironmentGuard outer;  // Keeps the caller's own values out of the way and restores them.
  outer.Set("QOV_TEST_GUARD_SET", "old");
  outer.Unset("QOV_TEST_GUARD_UNSET");
  outer.Set("QOV_LOG_LEVEL", "error");
  {
    EnvironmentGuard guard;
    guard.Set("QOV_TEST_GUARD_SET", "new");
    // A second Set must not replace the saved value: the guard has to return to "old", not "new".
    guard.Set("QOV_TEST_GUARD_SET", "newer");
    guard.Set("QOV_TEST_GUARD_UNSET", "now set");
    // Clears QOV_LOG_LEVEL but leaves the two QOV_TEST_GUARD variables as set above.
    guard.UnsetSettingVariables();
    EXPECT_STREQ(::getenv("QOV_TEST_GUARD_SET"), "newer");
    EXPECT_STREQ(::getenv("QOV_TEST_GUARD_UNSET"), "now set");
    EXPECT_EQ(::getenv("QOV_LOG_LEVEL"), nullptr);
  }
  EXPECT_STREQ(::getenv("QOV_TEST_GUARD_SET"), "old");
  EXPECT_EQ(::getenv("QOV_TEST_GUARD_UNSET"), nullptr);
  EXPECT_STREQ(::getenv("QOV_LOG_LEVEL"), "error");
}

}  // namespace
}  // namespace qov::test
