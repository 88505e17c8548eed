/*
 * Tests the in-memory log sink and the import trace that writes through the krnl logger. The sink
 * tests build their own spdlog loggers, log a known number of lines and compare them with a
 * snapshot; the trace tests capture the krnl logger's output and pick the line numbers out of it.
 * Trace counters are kept by import name, call site and thread, so the tests pass distinct
 * call-site values to start from a fresh count.
 */
#include "core/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/log_capture.h"
#include "core/import_trace.h"
#include "core/logging.h"

namespace qov {
namespace {

using qov::test::LogCapture;

TEST(LogCapture, RingKeepsTheNewestLinesOldestFirst) {
  auto sink = std::make_shared<LogCaptureSink>();
  spdlog::logger logger("krnl", sink);
  logger.set_level(spdlog::level::trace);
  std::vector<LogCaptureSink::Entry> lines;

  for (int i = 1; i <= 2047; ++i) logger.debug("line {}", i);
  sink->Snapshot(lines);
  ASSERT_EQ(lines.size(), 2047u);
  EXPECT_EQ(sink->TotalCount(), 2047u);
  EXPECT_THAT(lines.front().text, ::testing::EndsWith("] [krnl] [debug] line 1"));
  EXPECT_THAT(lines.back().text, ::testing::EndsWith(" line 2047"));
  EXPECT_EQ(lines.back().logger, "krnl");
  EXPECT_EQ(lines.back().level, spdlog::level::debug);

  logger.warn("line 2048");
  logger.error("line 2049");
  sink->Snapshot(lines);
  ASSERT_EQ(lines.size(), 2048u);
  EXPECT_EQ(sink->TotalCount(), 2049u);
  EXPECT_THAT(lines.front().text, ::testing::EndsWith(" line 2"));
  EXPECT_THAT(lines[2046].text, ::testing::EndsWith(" line 2048"));
  EXPECT_THAT(lines.back().text, ::testing::EndsWith(" line 2049"));
  EXPECT_EQ(lines.back().level, spdlog::level::err);
  // spdlog's default layout: date and time, logger, level, message.
  EXPECT_TRUE(std::regex_match(lines.back().text,
                               std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[krnl\] )"
                                          R"(\[error\] line 2049)")))
      << lines.back().text;
}

TEST(LogCapture, LineEndingsAreRemoved) {
  auto sink = std::make_shared<LogCaptureSink>();
  sink->set_pattern("%v");
  spdlog::logger logger("fs", sink);
  logger.info("crlf\r");  // With the pattern's line feed: "crlf\r\n".
  logger.info("two\n");
  logger.info("{}", std::string(1000, 'x'));  // Longer than the inline buffer.
  std::vector<LogCaptureSink::Entry> lines;
  sink->Snapshot(lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "crlf");
  EXPECT_EQ(lines[1].text, "two");
  EXPECT_EQ(lines[2].text, std::string(1000, 'x'));
}

TEST(LogCapture, ReadersSeeConsistentSnapshotsWhileThreadsLog) {
  auto sink = std::make_shared<LogCaptureSink>();
  sink->set_pattern("%v");
  spdlog::logger logger("cpu", sink);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the thread runs; the logger
    // is shared and outlives the threads, which are joined below.
    writers.emplace_back([&logger, t] {
      for (int i = 0; i < 1000; ++i) logger.info("w{} {}", t, i);
    });
  }
  std::vector<LogCaptureSink::Entry> lines;
  for (int i = 0; i < 50; ++i) {
    sink->Snapshot(lines);
    // An empty entry fails here too, since text[0] of an empty string is the terminating null
    // character.
    for (const auto& e : lines) ASSERT_EQ(e.text[0], 'w');
  }
  for (auto& w : writers) w.join();
  // After the joins the total is exact, 4 threads by 1000 lines, so a count lost between threads
  // would show.
  EXPECT_EQ(sink->TotalCount(), 4000u);
  sink->Snapshot(lines);
  EXPECT_EQ(lines.size(), 2048u);
}

TEST(ImportTrace, FlagFromTheEnvironmentText) {
  EXPECT_EQ(detail::ImportTraceFlagFor(nullptr), 0);
  for (const char* off : {"", "0", "01", "0x1"}) EXPECT_EQ(detail::ImportTraceFlagFor(off), 0) << off;
  for (const char* on : {"1", "yes", "true"}) EXPECT_EQ(detail::ImportTraceFlagFor(on), 1) << on;
}

// Each import is identified by the address of its name, as each trampoline passes its own
// literal; these arrays stand in for those literals.
constexpr char kWait[] = "__imp__KeWaitForSingleObject";
constexpr char kBoth[] = "__imp__KeWaitForCriticalSection";
constexpr char kQuiet[] = "__imp__NtCreateFile";
constexpr char kMuted[] = "__imp__KeSetEventBoostPriority";

// Returns the numbers of the trace lines for one import, in logged order. The name is given
// without the __imp__ prefix, as the trace prints it, and the space after it keeps a longer name
// with the same start from matching.
std::vector<std::string> TraceNumbers(const LogCapture& log, std::string_view name) {
  std::vector<std::string> numbers;
  std::regex number(R"(\[imp\] #(\d+) )" + std::string(name) + " ");
  for (const auto& line : log.Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, number)) numbers.push_back(m[1]);
  }
  return numbers;
}

TEST(ImportTrace, NoisyImportsAreNumberedPerCallSiteAndThread) {
  GetLogger(kLogKrnl)->set_level(spdlog::level::info);
  LogCapture log;
  // Calls 1 to 40 are printed, then calls 5000 and 10000: 42 lines in all, and call 10001 prints
  // nothing.
  for (int i = 0; i < 10001; ++i) detail::ImportTraceLog(kWait, 0x82001000, 1, 2, 3, 4, 0);
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back(std::to_string(i));
  expected.push_back("5000");
  expected.push_back("10000");
  EXPECT_EQ(TraceNumbers(log, "KeWaitForSingleObject"), expected);
  EXPECT_TRUE(log.Has("[info] [krnl] [imp] #1 KeWaitForSingleObject lr=82001000 (1, 2, 3, 4) -> 0"));

  // Another call site and another thread count from 1 again.
  LogCapture site;
  detail::ImportTraceLog(kWait, 0x82002000, 0, 0, 0, 0, 0);
  std::thread([] { detail::ImportTraceLog(kWait, 0x82001000, 0, 0, 0, 0, 0); }).join();
  EXPECT_EQ(TraceNumbers(site, "KeWaitForSingleObject"), (std::vector<std::string>{"1", "1"}));

  // A name with two noisy parts is counted once per call.
  LogCapture both;
  for (int i = 0; i < 41; ++i) detail::ImportTraceLog(kBoth, 0x82003000, 0, 0, 0, 0, 0);
  // Counting both parts would use two numbers per call and reach 40 at the 20th call. With one
  // number per call, 40 of the 41 calls are printed.
  EXPECT_EQ(TraceNumbers(both, "KeWaitForCriticalSection").size(), 40u);
  EXPECT_EQ(TraceNumbers(both, "KeWaitForCriticalSection").back(), "40");
}

TEST(ImportTrace, QuietImportsAreAlwaysLoggedAsZero) {
  GetLogger(kLogKrnl)->set_level(spdlog::level::info);
  LogCapture log;
  // 45 calls go past the 40 after which a noisy import falls silent, so the full count shows that
  // this import has no such limit.
  for (int i = 0; i < 45; ++i) {
    detail::ImportTraceLog(kQuiet, 0x8200ABCD, 0xFFFFFFFF, 0xA, 0, 0x10, 0xC0000034);
  }
  EXPECT_EQ(log.Count("[imp] #0 NtCreateFile lr=8200ABCD (FFFFFFFF, A, 0, 10) -> C0000034"), 45u);
}

TEST(ImportTrace, CountersAdvanceWhileTheLineIsSuppressed) {
  spdlog::logger* krnl = GetLogger(kLogKrnl);
  LogCapture log;
  krnl->set_level(spdlog::level::warn);
  for (int i = 0; i < 4999; ++i) detail::ImportTraceLog(kMuted, 0x82004000, 0, 0, 0, 0, 0);
  EXPECT_TRUE(log.Empty());
  krnl->set_level(spdlog::level::info);
  // The 4999 suppressed calls were counted, so this one is number 5000 and gets printed. Had they
  // not been counted, it would be number 1.
  detail::ImportTraceLog(kMuted, 0x82004000, 0, 0, 0, 0, 0);
  EXPECT_EQ(TraceNumbers(log, "KeSetEventBoostPriority"), (std::vector<std::string>{"5000"}));
}

}  // namespace
}  // namespace qov
