#pragma once

// Test helper: records the lines that the category loggers emit while it lives.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_capture.h"
#include "core/logging.h"

namespace qov::testing {

class LogRecorder {
 public:
  LogRecorder() : sink_(std::make_shared<LogCaptureSink>()) {
    sink_->set_pattern("[%l] [%n] %v");
    AddLogSink(sink_);
  }
  ~LogRecorder() {
    // Under spdlog's registry lock, which the periodic flusher holds while it walks the sinks.
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    });
  }

  // Every recorded line as "[level] [logger] message".
  std::vector<std::string> Lines() const {
    std::vector<LogCaptureSink::Entry> entries;
    sink_->Snapshot(entries);
    std::vector<std::string> lines;
    for (auto& e : entries) lines.push_back(e.text);
    return lines;
  }
  size_t Count(std::string_view fragment) const {
    size_t n = 0;
    for (const auto& line : Lines()) n += line.find(fragment) != std::string::npos;
    return n;
  }
  bool Has(std::string_view fragment) const { return Count(fragment) > 0; }
  bool Empty() const { return sink_->TotalCount() == 0; }

 private:
  std::shared_ptr<LogCaptureSink> sink_;
};

}  // namespace qov::testing
