#include "core/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qov {

namespace {

// The spans of `count` bytes (at most the capacity) from `offset` (below the capacity), and the
// offset after them.
struct Spans {
  uint32_t first_length;
  uint32_t second_length;
  uint32_t end_offset;
  bool wraps;  // the range reaches the end of the buffer
};

Spans SplitAt(uint32_t offset, uint32_t count, uint32_t capacity) {
  const uint32_t to_end = capacity - offset;
  if (count < to_end) {
    return {count, 0, offset + count, false};
  }
  // count - to_end <= capacity - to_end = offset < capacity, so the second span never reaches the
  // end of the buffer again.
  return {to_end, count - to_end, count - to_end, true};
}

}  // namespace

RingBuffer::ReadRange RingBuffer::BeginRead(uint32_t count) const {
  count = std::min(count, capacity_);
  if (!count) {
    return {};
  }
  const Spans spans = SplitAt(read_offset_, count, capacity_);
  ReadRange range;
  range.first = buffer_ + read_offset_;
  range.first_length = spans.first_length;
  if (spans.wraps) {
    range.second = buffer_;
    range.second_length = spans.second_length;
  }
  return range;
}

void RingBuffer::EndRead(const ReadRange& range) {
  if (range.second) {
    set_read_offset(range.second_length);
  } else {
    AdvanceRead(range.first_length);
  }
}

uint32_t RingBuffer::Read(void* destination, uint32_t count) {
  count = std::min(count, capacity_);
  if (!count) {
    return 0;
  }
  const Spans spans = SplitAt(read_offset_, count, capacity_);
  auto* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, buffer_ + read_offset_, spans.first_length);
  if (spans.second_length) {
    std::memcpy(out + spans.first_length, buffer_, spans.second_length);
  }
  read_offset_ = spans.end_offset;
  return count;
}

uint32_t RingBuffer::Write(const void* source, uint32_t count) {
  count = std::min(count, capacity_);
  if (!count) {
    return 0;
  }
  const Spans spans = SplitAt(write_offset_, count, capacity_);
  const auto* in = static_cast<const uint8_t*>(source);
  std::memcpy(buffer_ + write_offset_, in, spans.first_length);
  if (spans.second_length) {
    std::memcpy(buffer_, in + spans.first_length, spans.second_length);
  }
  write_offset_ = spans.end_offset;
  return count;
}

uint32_t RingBuffer::ReadBE32() {
  uint32_t value = 0;
  if (capacity_ - read_offset_ >= 4) [[likely]] {
    std::memcpy(&value, buffer_ + read_offset_, 4);
    read_offset_ = read_offset_ + 4 == capacity_ ? 0 : read_offset_ + 4;
    return __builtin_bswap32(value);
  }
  if (!capacity_) {
    return 0;
  }
  // The word straddles the end (or the ring is smaller than a word): byte by byte, wrapping.
  for (uint32_t i = 0; i < 4; ++i) {
    value = (value << 8) | buffer_[(uint64_t{read_offset_} + i) % capacity_];
  }
  AdvanceRead(4);
  return value;
}

}  // namespace qov
