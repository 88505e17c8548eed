/*
 * Drives the logging module through its life: first use, explicit set-up, reconfiguration,
 * shutdown and use again. The fixture shuts logging down around each test because the loggers, the
 * settings and the environment are process-wide, and one test's state would reach the next. Checks
 * read back what arrived in a log file, on captured standard output or in a LogCapture. The last
 * two tests change sinks and restart logging while LoggingThreads keeps writing, with QuietStdout
 * holding back the console output.
 */
#include "core/logging.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/environment_guard.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"

// StartLoggingFromSettings takes its configuration from these settings; the tests assign them
// directly through cvars:: before calling it.
QOV_DECLARE_STRING(log_level);
QOV_DECLARE_STRING(log_file);
QOV_DECLARE_BOOL(log_verbose);

namespace qov {
namespace {

namespace fs = std::filesystem;
using qov::test::LogCapture;

// Each test starts and ends with logging shut down, without the level variables and with a
// folder of its own.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    ShutdownLogging();
    environment_.UnsetSettingVariables();
  }
  // Runs before the fixture's members are destroyed, so logging is shut down while dir_ still
  // exists. The settings are reset by hand, as a test may have assigned them.
  void TearDown() override {
    ShutdownLogging();
    cvars::log_level = "info";
    cvars::log_file = "";
    cvars::log_verbose = false;
  }
  static std::string Read(const fs::path& p) { return test::ReadWholeFile(p); }
  // The config keeps the bare pointer, not a copy, so the caller's string must live through the
  // InitLogging call; the tests hold it in a named variable. Null means no file.
  static LogConfig QuietConfig(const char* file = nullptr) {
    LogConfig config;
    config.console = false;
    config.file_path = file;
    return config;
  }

  test::EnvironmentGuard environment_;
  test::TempFolder dir_{"qov-log"};
};

TEST_F(Logging, LevelNames) {
  struct Case {
    const char* text;
    std::optional<spdlog::level::level_enum> level;
  };
  const Case cases[] = {
      {"trace", spdlog::level::trace}, {"DEBUG", spdlog::level::debug},
      {"info", spdlog::level::info},   {"WARNING", spdlog::level::warn},
      {"warn", spdlog::level::warn},   {"Err", spdlog::level::err},
      {"error", spdlog::level::err},   {"critical", spdlog::level::critical},
      {"OFF", spdlog::level::off},     {"verbose", std::nullopt},
      {"", std::nullopt},              {"info ", std::nullopt},
  };
  // Case is ignored, but the whole text must match: a trailing space gives no level.
  for (const Case& c : cases) EXPECT_EQ(ParseLogLevel(c.text), c.level) << c.text;
}

TEST_F(Logging, StartLevelFromEnvironmentAndText) {
  struct Case {
    const char* qov_env;  // null: unset
    const char* spdlog_env;
    const char* text;
    spdlog::level::level_enum level;
  };
  // The order of precedence is the text, QOV_LOG_LEVEL, SPDLOG_LEVEL, then info. A text that names
  // no level is passed over: "bogus" with QOV_LOG_LEVEL=warn gives warn. A bad QOV_LOG_LEVEL is
  // different: "nonsense" ends at info, and SPDLOG_LEVEL=debug is not consulted.
  const Case cases[] = {
      {nullptr, nullptr, "", spdlog::level::info},
      {"nonsense", "debug", "", spdlog::level::info},  // SPDLOG_LEVEL unread: QOV_ is set.
      {nullptr, "debug", "info", spdlog::level::info},
      {nullptr, "debug", "", spdlog::level::debug},
      {"warn", "debug", "", spdlog::level::warn},
      {"warn", nullptr, "error", spdlog::level::err},
      {"warn", nullptr, "bogus", spdlog::level::warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.qov_env ? c.qov_env : "-") + "/" +
                 (c.spdlog_env ? c.spdlog_env : "-") + "/" + c.text);
    // Both variables are set or removed for each case, so no value is left over from the case
    // before.
    c.qov_env ? environment_.Set("QOV_LOG_LEVEL", c.qov_env) : environment_.Unset("QOV_LOG_LEVEL");
    c.spdlog_env ? environment_.Set("SPDLOG_LEVEL", c.spdlog_env)
                 : environment_.Unset("SPDLOG_LEVEL");
    EXPECT_EQ(BuildLogConfig(nullptr, c.text, {}).level, c.level);
  }
  LogConfig config =
      BuildLogConfig("x.log", "info", {{"gpu", "debug"}, {"fs", ""}, {"apu", "loud"}});
  EXPECT_STREQ(config.file_path, "x.log");
  EXPECT_EQ(config.category_levels,
            (std::map<std::string, spdlog::level::level_enum>{{"gpu", spdlog::level::debug}}));
}

TEST_F(Logging, FirstUseGivesTheSevenCategoryLoggers) {
  // Listing the loggers does not start logging; the GetLogger call below does.
  EXPECT_TRUE(GetLoggers().empty());
  spdlog::logger* core = GetLogger(kLogCore);
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->name(), "core");
  EXPECT_EQ(core->level(), spdlog::level::info);
  ASSERT_EQ(GetLoggers().size(), 7u);
  const char* names[] = {"core", "cpu", "apu", "gpu", "krnl", "sys", "fs"};
  for (LogCategory i = 0; i < 7; ++i) {
    EXPECT_EQ(GetLoggers()[i].name, names[i]);
    EXPECT_EQ(GetLogger(i)->name(), names[i]);
    EXPECT_EQ(GetLoggerShared(i).get(), GetLogger(i));
  }
  EXPECT_EQ(GetLogger(7), nullptr);
  EXPECT_EQ(GetLoggerShared(7), nullptr);
  // The core logger doubles as spdlog's default logger, so plain spdlog:: calls go to it.
  EXPECT_EQ(spdlog::default_logger_raw(), core);
  EXPECT_EQ(GetLogFilePath(), "");

  ShutdownLogging();
  EXPECT_TRUE(GetLoggers().empty());
  EXPECT_EQ(GetLogFilePath(), "");
  FlushLogs();  // Does nothing, must not initialise.
  EXPECT_TRUE(GetLoggers().empty());
  spdlog::info("spdlog's own default logger still works after shutdown");
}

TEST_F(Logging, FileHoldsTheFilePatternAndReconfigurationKeepsTheLoggers) {
  ::testing::internal::CaptureStdout();
  QOV_LOG_INFO(kLogGpu, "before the file {}", 1);  // First use: console only.
  spdlog::logger* gpu = GetLogger(kLogGpu);
  fs::path file = dir_.path() / "sub" / "folder" / "tolvane.log";  // Missing folders are made.
  std::string file_text = file.string();
  InitLogging(QuietConfig(file_text.c_str()));
  EXPECT_EQ(GetLogger(kLogGpu), gpu);  // Same loggers, now with the file.
  EXPECT_EQ(GetLogFilePath(), file_text);
  QOV_LOG_INFO(kLogGpu, "hello {}", 42);
  // Below the info level, so it must leave no trace: the regex_match further down has to cover the
  // whole file, and an extra line would fail it.
  QOV_LOG_DEBUG(kLogGpu, "suppressed {}", 43);
  QOV_LOG_WARN(kLogFs, "disk {}", "full");
  FlushLogs();
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, ::testing::HasSubstr("[info] [gpu] [t"));
  EXPECT_THAT(console, ::testing::HasSubstr("] before the file 1\n"));

  std::string text = Read(file);
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] \[gpu\] \[t\d+\] hello 42)"
                  "\n"
                  R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\] \[fs\] \[t\d+\] disk full)"
                  "\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  // The same path again: the file is neither reopened nor truncated.
  InitLogging(QuietConfig(file_text.c_str()));
  QOV_LOG_INFO(kLogCore, "second");
  FlushLogs();
  text = Read(file);
  EXPECT_THAT(text, ::testing::HasSubstr("hello 42"));
  EXPECT_THAT(text, ::testing::HasSubstr("second"));

  // A different path: the new file gets the lines, the old one gets no more.
  fs::path other = dir_.path() / "other.log";
  std::string other_text = other.string();
  InitLogging(QuietConfig(other_text.c_str()));
  QOV_LOG_INFO(kLogKrnl, "third");
  FlushLogs();
  EXPECT_THAT(Read(other), ::testing::HasSubstr("[krnl]"));
  EXPECT_THAT(Read(file), ::testing::Not(::testing::HasSubstr("third")));
  EXPECT_EQ(GetLogFilePath(), other_text);
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) {
    // Two sinks although the configs had the console off: the console sink from the first use
    // stays, and the old file's sink is gone, or there would be three.
    EXPECT_EQ(GetLogSinks(i).size(), 2u) << i;  // Console and the new file.
  }
}

TEST_F(Logging, PeriodicFlusherWritesWithoutAnExplicitFlush) {
  std::string file = (dir_.path() / "periodic.log").string();
  InitLogging(QuietConfig(file.c_str()));
  QOV_LOG_INFO(kLogCpu, "reaches the file by itself");
  // The flusher runs every second; allow plenty for a loaded machine.
  bool seen = false;
  // Sleeps at most 100 times 100 ms, ten seconds, and stops as soon as the line is found.
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = Read(file).find("reaches the file by itself") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST_F(Logging, UnopenableLogFileIsReportedAndLoggingGoesOn) {
  // A plain file where a folder is needed makes the open fail whatever the user's permissions.
  dir_.Write("plain", "x");
  std::string bad = (dir_.path() / "plain" / "tolvane.log").string();  // A file is in the way.

  // The raw operation reports it by throwing, and nothing is initialised.
  EXPECT_THROW(InitLogging(QuietConfig(bad.c_str())), spdlog::spdlog_ex);
  EXPECT_TRUE(GetLoggers().empty());

  // The start-up entry catches it: console only, loggers in place, reason logged.
  ::testing::internal::CaptureStdout();
  cvars::log_file = bad;
  // False means that the log file could not be opened, not that logging is off: the loggers exist
  // afterwards.
  EXPECT_FALSE(StartLoggingFromSettings());
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(console, ::testing::HasSubstr("Failed opening log file " + bad + " for writing"));
  EXPECT_THAT(console, ::testing::HasSubstr("logging goes on without a log file"));
  ASSERT_EQ(GetLoggers().size(), 7u);
  EXPECT_EQ(GetLogFilePath(), "");

  // A reconfiguration to an unopenable file keeps the previous file.
  std::string good = (dir_.path() / "good.log").string();
  ASSERT_TRUE(TryInitLogging(QuietConfig(good.c_str())));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(TryInitLogging(QuietConfig(bad.c_str())));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetLogFilePath(), good);
  QOV_LOG_INFO(kLogSys, "still to the good file");
  FlushLogs();
  EXPECT_THAT(Read(good), ::testing::HasSubstr("still to the good file"));
  // The failure report goes to the sinks still in place, so it ends up in the previous file.
  EXPECT_THAT(Read(good), ::testing::HasSubstr("Failed opening log file"));
}

TEST_F(Logging, StartFromSettingsUsesVerboseOnlyOverInfo) {
  cvars::log_verbose = true;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(StartLoggingFromSettings());
  EXPECT_EQ(GetLogger(kLogFs)->level(), spdlog::level::trace);
  ShutdownLogging();
  // Verbose is still on here. It turns the info level into trace, but a chosen debug level is
  // kept.
  cvars::log_level = "debug";
  EXPECT_TRUE(StartLoggingFromSettings());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetLogger(kLogFs)->level(), spdlog::level::debug);
}

TEST_F(Logging, LogLevelSettingReachesEveryLogger) {
  std::string file = (dir_.path() / "level.log").string();
  LogConfig config = QuietConfig(file.c_str());
  config.category_levels["gpu"] = spdlog::level::trace;
  InitLogging(config);
  EXPECT_EQ(GetLogger(kLogGpu)->level(), spdlog::level::trace);
  RegisterLogLevelCallback();

  // The change also overrides the level given to gpu alone: it goes from trace to error with the
  // others.
  ASSERT_TRUE(cvar::SetFlagByName("log_level", "error"));
  for (const LoggerEntry& entry : GetLoggers()) {
    EXPECT_EQ(entry.logger->level(), spdlog::level::err) << entry.name;
  }
  ASSERT_TRUE(cvar::SetFlagByName("log_level", "debug"));
  for (const LoggerEntry& entry : GetLoggers()) {
    EXPECT_EQ(entry.logger->level(), spdlog::level::debug) << entry.name;
  }
  EXPECT_FALSE(cvar::SetFlagByName("log_level", "loud"));  // Not an allowed value.
  EXPECT_EQ(GetLogger(kLogCore)->level(), spdlog::level::debug);
  FlushLogs();
  std::string text = Read(file);
  // The announcement is a debug line written after the new level applies. At error it is filtered
  // out; at debug it passes.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Log level changed to error")));
  EXPECT_THAT(text, ::testing::HasSubstr("[debug] [core]"));
  EXPECT_THAT(text, ::testing::HasSubstr("Log level changed to debug"));
  cvar::SetFlagByName("log_level", "info");
}

TEST_F(Logging, AddedSinksReachEveryLoggerAndErrorsFlushAtOnce) {
  InitLogging(QuietConfig());
  LogCapture log;
  for (LogCategory i = 0; i < kLogCategoryCount; ++i) QOV_LOG_ERROR(i, "category {}", i);
  EXPECT_EQ(log.Lines().size(), 7u);
  EXPECT_TRUE(log.Has("[error] [fs] category 6"));

  std::string file = (dir_.path() / "flush.log").string();
  InitLogging(QuietConfig(file.c_str()));
  QOV_LOG_ERROR(kLogApu, "flushed without FlushLogs");
  EXPECT_THAT(Read(file), ::testing::HasSubstr("flushed without FlushLogs"));
}

// Standard output goes to /dev/null while it lives: logging that re-initialises itself after a
// shutdown gets a console sink, and churn tests must not flood the test log with it.
class QuietStdout {
 public:
  QuietStdout() {
    // Flushed first, so text already buffered reaches the real output and not /dev/null. The
    // duplicate made next keeps the original open for the destructor.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  ~QuietStdout() {
    // Flushed while still redirected, so buffered log text is discarded before the original output
    // returns.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Threads that log lines that pass and lines that are suppressed until told to stop.
class LoggingThreads {
 public:
  explicit LoggingThreads(int count) {
    for (int t = 0; t < count; ++t) {
      // The thread holds this, so the object must stay in place while it runs; t is copied because
      // the loop variable goes away.
      threads_.emplace_back([this, t] {
        uint64_t i = 0;
        // Relaxed order is enough: the flag guards no other data, and join orders what follows.
        while (!stop_.load(std::memory_order_relaxed)) {
          QOV_LOG_INFO(kLogGpu, "thread {} line {}", t, i);
          QOV_LOG_DEBUG(kLogKrnl, "suppressed {}", i);
          ++i;
        }
      });
    }
  }
  ~LoggingThreads() { Stop(); }
  // May run twice, called by the test and then by the destructor: a joined thread is no longer
  // joinable and is skipped.
  void Stop() {
    stop_.store(true);
    for (auto& thread : threads_) {
      if (thread.joinable())
        thread.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST_F(Logging, SinksChangeWhileThreadsLog) {
  QuietStdout quiet;
  InitLogging(QuietConfig());
  // Declared after quiet and so destroyed before it: the threads are joined while standard output
  // is still redirected, whichever way the test ends.
  LoggingThreads threads(2);
  for (int i = 0; i < 2000; ++i)
    AddLogSink(std::make_shared<spdlog::sinks::null_sink_mt>());
  // Switching between two log files drops one file sink and adds the other every time.
  const std::string files[] = {(dir_.path() / "a.log").string(), (dir_.path() / "b.log").string()};
  for (int i = 0; i < 200; ++i)
    InitLogging(QuietConfig(files[i % 2].c_str()));
  threads.Stop();
  // The last pass has i = 199, and 199 % 2 is 1, so b.log is the file in use.
  EXPECT_EQ(GetLogFilePath(), files[1]);
}

TEST_F(Logging, ShutdownAndInitCyclesWhileThreadsLog) {
  QuietStdout quiet;
  spdlog::logger* gpu = GetLogger(kLogGpu);
  LoggingThreads threads(3);
  // A thread may log between the two calls and start logging by itself, with a console sink;
  // InitLogging must then accept loggers that are already set up.
  for (int i = 0; i < 200; ++i) {
    ShutdownLogging();
    InitLogging(QuietConfig());
  }
  threads.Stop();
  // The category loggers outlive every shutdown: a pointer taken once stays the logger.
  EXPECT_EQ(GetLogger(kLogGpu), gpu);
}

}  // namespace
}  // namespace qov
