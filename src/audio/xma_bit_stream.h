#pragma once

// A big-endian bit reader over a byte buffer, the way XMA packets are laid out: bit 0 is the most
// significant bit of byte 0.
//
// Offsets never pass the size: every move is clamped to it. A peek near the end reads only the
// buffer's own bytes (bits past its end read as zero), so a reader over guest memory or over a
// context's staging buffer never touches a byte outside it.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

namespace qov::audio {

class BitStream {
 public:
  BitStream(const uint8_t* buffer, uint64_t size_in_bits)
      : buffer_(buffer), size_bits_(size_in_bits), size_bytes_((size_in_bits + 7) / 8) {}

  uint64_t offset() const { return offset_bits_; }
  uint64_t size() const { return size_bits_; }
  void SetOffset(uint64_t bits) { offset_bits_ = std::min(bits, size_bits_); }
  uint64_t BitsRemaining() const { return size_bits_ - offset_bits_; }

  // The `n` bits (at most 57) at the offset, most significant first; the offset stays.
  uint64_t Peek(uint32_t n) const {
    assert(n <= 57);
    const uint64_t byte = offset_bits_ >> 3;
    uint64_t word = 0;
    if (byte + 8 <= size_bytes_) [[likely]] {
      std::memcpy(&word, buffer_ + byte, 8);
      word = __builtin_bswap64(word);
    } else {
      for (uint64_t i = 0; i < 8 && byte + i < size_bytes_; ++i) {
        word |= uint64_t{buffer_[byte + i]} << (56 - 8 * i);
      }
    }
    if (n == 0)
      return 0;
    return (word >> (64 - (offset_bits_ & 7) - n)) & (~uint64_t{0} >> (64 - n));
  }

  uint64_t Read(uint32_t n) {
    const uint64_t value = Peek(n);
    Advance(n);
    return value;
  }

  void Advance(uint64_t n) {
    offset_bits_ = std::min(offset_bits_ + std::min(n, size_bits_), size_bits_);
  }

  // Copies `n` bits (at most those remaining) to `destination`, each bit at the same position
  // within its byte as in the source: the first byte holds the bits from the offset on with zero
  // bits before them, the last byte the final bits in its high-order positions with zero bits
  // after them. The destination needs ceil((lead + n) / 8) bytes. Returns lead, the offset's
  // position within its byte (0-7); the offset advances past the bits copied.
  uint32_t Copy(uint8_t* destination, uint64_t n) {
    const uint32_t lead = static_cast<uint32_t>(offset_bits_ & 7);
    n = std::min(n, BitsRemaining());
    if (n == 0)
      return lead;
    const uint64_t bytes = (lead + n + 7) / 8;
    std::memcpy(destination, buffer_ + (offset_bits_ >> 3), bytes);
    destination[0] &= static_cast<uint8_t>(0xFF >> lead);
    const uint32_t tail = static_cast<uint32_t>((lead + n) & 7);
    if (tail != 0)
      destination[bytes - 1] &= static_cast<uint8_t>(0xFF00 >> tail);
    Advance(n);
    return lead;
  }

 private:
  const uint8_t* buffer_;
  uint64_t offset_bits_ = 0;
  uint64_t size_bits_;
  uint64_t size_bytes_;
};

}  // namespace qov::audio
