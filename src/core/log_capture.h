#pragma once

// The capture sink: keeps the most recent 2048 formatted log lines in memory for the overlay
// console. Attach it with qov::AddLogSink; read it from any thread with TotalCount and Snapshot.

#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qov {

class LogCaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kCapacity = 2048;  // A power of two: positions wrap with a mask.

  struct Entry {
    spdlog::level::level_enum level = spdlog::level::info;
    std::string logger;
    std::string text;  // The whole formatted line, without its line ending.
  };

  LogCaptureSink() = default;
  ~LogCaptureSink() override = default;

  // Number of lines ever stored; it only grows, so readers use it as a change counter.
  uint64_t TotalCount() const;
  // Replaces `out` with copies of the held lines, oldest first, and returns TotalCount as it was
  // at that moment (so a reader can tell which lines it has seen before).
  uint64_t Snapshot(std::vector<Entry>& out) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Separate from the base sink's mutex, so readers wait only for the store of one line, never
  // for a formatting writer.
  mutable std::mutex ring_mutex_;
  std::array<Entry, kCapacity> ring_;
  uint64_t head_ = 0;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
};

}  // namespace qov
