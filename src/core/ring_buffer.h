#pragma once

// A wrap-around view over a byte buffer that somebody else owns, with one read offset and one
// write offset. The command processor walks the guest's PM4 ring (and each indirect buffer)
// through one; the XMA decoder writes its output ring through one.
//
// The ring allocates nothing and keeps no fill level: the caller decides how much may be read or
// written (`read_count` gives the bytes between the two offsets). Every transfer is clamped to the
// capacity and wraps at the end of the buffer.
//
// Invariant, kept by every operation including the offset setters: both offsets are below the
// capacity. A ring of capacity 0 (one that is not set up yet) keeps both offsets at 0 and reads
// and writes nothing.
//
// Not thread-safe: one thread uses a ring at a time.

#include <cstdint>

namespace qov {

class RingBuffer {
 public:
  // The bytes of one read in place, split where the ring wraps. `second` is null when the range
  // does not reach the end of the buffer; when it ends exactly there, `second` is the start of
  // the buffer with `second_length` 0. An empty read has all four fields zero.
  struct ReadRange {
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    uint32_t first_length = 0;
    uint32_t second_length = 0;

    uint32_t length() const { return first_length + second_length; }
  };

  RingBuffer(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

  uint8_t* buffer() const { return buffer_; }
  uint32_t capacity() const { return capacity_; }

  uint32_t read_offset() const { return read_offset_; }
  uint32_t write_offset() const { return write_offset_; }
  // The offset is reduced modulo the capacity (0 for a ring of capacity 0).
  void set_read_offset(uint32_t offset) { read_offset_ = Wrap(offset); }
  void set_write_offset(uint32_t offset) { write_offset_ = Wrap(offset); }

  // Bytes from the read offset forward to the write offset: write - read, plus the capacity when
  // the write offset is below the read offset. Equal offsets give 0.
  uint32_t read_count() const {
    return write_offset_ >= read_offset_ ? write_offset_ - read_offset_
                                         : capacity_ - read_offset_ + write_offset_;
  }

  // Move an offset forward by `count` bytes, modulo the capacity (any count, also one above the
  // capacity; arithmetic is 64-bit, so capacities above 2 GiB cannot overflow).
  void AdvanceRead(uint32_t count) { read_offset_ = Step(read_offset_, count); }
  void AdvanceWrite(uint32_t count) { write_offset_ = Step(write_offset_, count); }

  // The next min(count, capacity) bytes from the read offset, in place; the offset stays.
  ReadRange BeginRead(uint32_t count) const;
  // Moves the read offset past a range that BeginRead returned.
  void EndRead(const ReadRange& range);

  // Copies min(count, capacity) bytes out of the ring at the read offset and advances it. Returns
  // the number of bytes copied.
  uint32_t Read(void* destination, uint32_t count);
  // Copies min(count, capacity) bytes into the ring at the write offset and advances it (to 0 when
  // the copy ends exactly at the capacity). Returns the number of bytes copied.
  uint32_t Write(const void* source, uint32_t count);

  // The big-endian 32-bit word at the read offset, in host order; advances the read offset by 4.
  // A word that straddles the end of the buffer is taken from its end and its start. A ring of
  // capacity 0 gives 0.
  uint32_t ReadBE32();

 private:
  uint32_t Wrap(uint64_t offset) const {
    return capacity_ ? static_cast<uint32_t>(offset % capacity_) : 0;
  }
  // The common case (a step that passes the end at most once) costs no division.
  uint32_t Step(uint32_t offset, uint32_t count) const {
    const uint64_t sum = uint64_t{offset} + count;
    if (sum < capacity_) [[likely]] {
      return static_cast<uint32_t>(sum);
    }
    return sum - capacity_ < capacity_ ? static_cast<uint32_t>(sum - capacity_) : Wrap(sum);
  }

  uint8_t* buffer_;
  uint32_t capacity_;
  uint32_t read_offset_ = 0;
  uint32_t write_offset_ = 0;
};

}  // namespace qov
