#pragma once

// Logger levels for a test's scope: one category at a level of its own, or off.

#include <spdlog/spdlog.h>

#include "core/logging.h"

namespace qov::test {

// Sets one category's logger to `level` while it exists (Set changes it again).
class ScopedLogLevel {
 public:
  ScopedLogLevel(LogCategory category, spdlog::level::level_enum level)
      : logger_(GetLogger(category)), saved_(logger_ ? logger_->level() : spdlog::level::info) {
    Set(level);
  }
  ~ScopedLogLevel() {
    if (logger_ != nullptr)
      logger_->set_level(saved_);
  }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;
  void Set(spdlog::level::level_enum level) {
    if (logger_ != nullptr)
      logger_->set_level(level);
  }

 private:
  spdlog::logger* logger_;
  spdlog::level::level_enum saved_;
};

// Turns one category's logger off while it exists (for tests that provoke many refusals).
class QuietLog {
 public:
  explicit QuietLog(LogCategory category = kLogSys) : logger_(GetLogger(category)) {
    if (logger_ != nullptr) {
      level_ = logger_->level();
      logger_->set_level(spdlog::level::off);
    }
  }
  ~QuietLog() {
    if (logger_ != nullptr)
      logger_->set_level(level_);
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  spdlog::logger* logger_;
  spdlog::level::level_enum level_ = spdlog::level::info;
};

}  // namespace qov::test
