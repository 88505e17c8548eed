#include "core/log_capture.h"

namespace qov {

void LogCaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string logger(msg.logger_name.data(), msg.logger_name.size());
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string text(formatted.data(), formatted.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();

  std::lock_guard lock(ring_mutex_);
  Entry& slot = ring_[head_];
  slot.level = msg.level;
  slot.logger = std::move(logger);
  slot.text = std::move(text);
  head_ = (head_ + 1) & (kCapacity - 1);
  if (count_ < kCapacity) ++count_;
  ++total_;
}

uint64_t LogCaptureSink::TotalCount() const {
  std::lock_guard lock(ring_mutex_);
  return total_;
}

uint64_t LogCaptureSink::Snapshot(std::vector<Entry>& out) const {
  std::lock_guard lock(ring_mutex_);
  out.clear();
  out.reserve(count_);
  // Until the ring is full the oldest line is slot 0; afterwards it is the slot written next.
  uint64_t start = count_ < kCapacity ? 0 : head_;
  for (uint64_t i = 0; i < count_; ++i) out.push_back(ring_[(start + i) & (kCapacity - 1)]);
  return total_;
}

}  // namespace qov
