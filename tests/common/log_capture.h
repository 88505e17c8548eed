#pragma once

// The tests' log capture: records every line that the category loggers emit while it lives, with
// its level, logger name, message and source location. It rides on the overlay console's capture
// sink (core/log_capture.h), attached to and detached from every category logger through
// qov::AddLogSink and qov::RemoveLogSink, so log calls on other threads may run all the while.

#include <spdlog/common.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Tests that capture lines log them too: the log call form comes with the capture.
#include "core/logging.h"

namespace qov {
class LogCaptureSink;
}

namespace qov::test {

// One captured line.
struct LogRecord {
  spdlog::level::level_enum level = spdlog::level::info;
  std::string logger;   // the category logger's name ("krnl")
  std::string message;  // the formatted message alone
  // The log call's source location; empty (0) for a record logged without one.
  std::string file;  // as the compiler wrote the path
  int line = 0;
  std::string function;

  // "[level] [logger] message", with spdlog's level names ("warning", "error").
  std::string Text() const;
};

class LogCapture {
 public:
  // Records from now on. With a level, every category logger runs at that level while the
  // capture lives and gets its previous level back afterwards.
  LogCapture();
  explicit LogCapture(spdlog::level::level_enum level);
  // Detaches the capture; once it returns, no log call is still writing into it.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, oldest first: the newest 2048 since the start or the last Clear.
  std::vector<LogRecord> Records() const;
  // Their Text() forms.
  std::vector<std::string> Lines() const;
  // Number of lines whose Text() contains `fragment`.
  size_t Count(std::string_view fragment) const;
  bool Has(std::string_view fragment) const { return Count(fragment) > 0; }
  // True when nothing was captured since the start or the last Clear.
  bool Empty() const;
  // Lines captured since the start or the last Clear, also those that no longer fit the 2048
  // kept (a test that asserts a line's absence can check that nothing was lost).
  uint64_t Total() const;
  // Forgets every line captured so far.
  void Clear();

 private:
  std::shared_ptr<LogCaptureSink> sink_;
  uint64_t cleared_at_ = 0;
  std::optional<spdlog::level::level_enum> level_;
  std::vector<spdlog::level::level_enum> previous_levels_;
};

}  // namespace qov::test
