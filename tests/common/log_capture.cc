#include "common/log_capture.h"

#include <fmt/format.h>

#include <charconv>

#include "core/log_capture.h"
#include "core/logging.h"

namespace qov::test {

namespace {

// The capture sink keeps whole formatted lines; this pattern lays the fields out with a unit
// separator between them, so each line splits back into its record. The message comes last and
// may hold anything, separators included.
constexpr char kSeparator = '\x1f';
constexpr const char* kPattern = "%g\x1f%#\x1f%!\x1f%v";

LogRecord ToRecord(LogCaptureSink::Entry& entry) {
  LogRecord record;
  record.level = entry.level;
  record.logger = std::move(entry.logger);
  std::string_view text = entry.text;
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const size_t end = text.find(kSeparator);
    if (end == std::string_view::npos) {
      break;
    }
    field = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  record.file = std::string(fields[0]);
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), record.line);
  record.function = std::string(fields[2]);
  record.message = std::string(text);
  return record;
}

}  // namespace

std::string LogRecord::Text() const {
  const spdlog::string_view_t name = spdlog::level::to_string_view(level);
  return fmt::format("[{}] [{}] {}", std::string_view(name.data(), name.size()), logger, message);
}

LogCapture::LogCapture() : sink_(std::make_shared<LogCaptureSink>()) {
  sink_->set_pattern(kPattern);
  AddLogSink(sink_);
}

LogCapture::LogCapture(spdlog::level::level_enum level) : LogCapture() {
  level_ = level;
  for (LogCategory category = 0; category < kLogCategoryCount; ++category) {
    spdlog::logger* logger = GetLogger(category);
    previous_levels_.push_back(logger != nullptr ? logger->level() : spdlog::level::info);
    if (logger != nullptr) {
      logger->set_level(level);
    }
  }
}

LogCapture::~LogCapture() {
  RemoveLogSink(sink_);
  if (level_) {
    for (LogCategory category = 0; category < previous_levels_.size(); ++category) {
      if (spdlog::logger* logger = GetLogger(category)) {
        logger->set_level(previous_levels_[category]);
      }
    }
  }
}

std::vector<LogRecord> LogCapture::Records() const {
  std::vector<LogCaptureSink::Entry> entries;
  const uint64_t captured = sink_->Snapshot(entries);
  // Counting every line the sink ever stored from 0, the snapshot starts at line number
  // captured - size; the lines before cleared_at_ were cleared.
  const uint64_t first = captured - entries.size();
  const size_t skip = cleared_at_ > first ? static_cast<size_t>(cleared_at_ - first) : 0;
  std::vector<LogRecord> records;
  for (size_t i = skip; i < entries.size(); ++i) {
    records.push_back(ToRecord(entries[i]));
  }
  return records;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  for (const LogRecord& record : Records()) {
    lines.push_back(record.Text());
  }
  return lines;
}

size_t LogCapture::Count(std::string_view fragment) const {
  size_t count = 0;
  for (const LogRecord& record : Records()) {
    count += record.Text().find(fragment) != std::string::npos;
  }
  return count;
}

bool LogCapture::Empty() const {
  return Total() == 0;
}

uint64_t LogCapture::Total() const {
  return sink_->TotalCount() - cleared_at_;
}

void LogCapture::Clear() {
  cleared_at_ = sink_->TotalCount();
}

}  // namespace qov::test
