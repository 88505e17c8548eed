/*
 * Captures log lines so that tests can search them. The first LogLines creates the sink and
 * attaches it; later ones reuse it, starting with an empty list. Destruction only stops the
 * recording, and the sink stays attached. As the list is shared, two instances must not overlap:
 * creating or ending one empties the other's lines.
 */
#include "log_lines.h"

namespace qov::test {

// One sink is attached to the loggers for the whole process; a LogLines records while it exists.
class LogLines::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // base_sink holds this same mutex while it calls sink_it_, so holding it keeps loggers away from
  // the list and the flag.
  std::mutex& lock() { return mutex_; }
  bool recording = false;
  std::vector<Line> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!recording) return;
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                     std::string(msg.logger_name.data(), msg.logger_name.size()),
                     msg.source.filename ? msg.source.filename : "",
                     msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}
};

namespace {
std::shared_ptr<spdlog::sinks::base_sink<std::mutex>>& SharedSink() {
  static std::shared_ptr<spdlog::sinks::base_sink<std::mutex>> sink;
  return sink;
}
}  // namespace

LogLines::LogLines() {
  auto& shared = SharedSink();
  if (!shared) {
    shared = std::make_shared<Sink>();
    AddLogSink(shared);
  }
  sink_ = std::static_pointer_cast<Sink>(shared);
  std::lock_guard lock(sink_->lock());
  sink_->lines.clear();
  sink_->recording = true;
}

LogLines::~LogLines() {
  std::lock_guard lock(sink_->lock());
  sink_->recording = false;
  sink_->lines.clear();
}

std::vector<LogLines::Line> LogLines::Lines() const {
  std::lock_guard lock(sink_->lock());
  return sink_->lines;
}

int LogLines::Count(std::string_view needle) const {
  std::lock_guard lock(sink_->lock());
  int n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  for (const Line& line : sink_->lines) n += line.text.find(needle) != std::string::npos;
  return n;
}

void LogLines::Clear() {
  std::lock_guard lock(sink_->lock());
  sink_->lines.clear();
}

}  // namespace qov::test
