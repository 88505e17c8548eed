#pragma once

// A cursor over a byte buffer that somebody else owns (a guest result buffer, a saved-state
// blob). Values are copied in host byte order; the stream never swaps bytes.
//
// Every read, write and advance is bounds-checked in 64-bit arithmetic: one that would pass
// `data_length` does nothing, leaves `offset` where it was and returns false. The checks are a
// compare and a branch before the single memcpy of each operation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace qov::stream {

namespace detail {
template <typename T>
struct IsSpan : std::false_type {};
template <typename T, size_t N>
struct IsSpan<std::span<T, N>> : std::true_type {};
// A value copied as its own bytes: not a pointer or a span, whose bytes would be the address.
template <typename T>
concept PlainValue =
    std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !IsSpan<std::remove_cv_t<T>>::value;
}  // namespace detail

class ByteStream {
 public:
  ByteStream(uint8_t* data, uint64_t data_length, uint64_t offset = 0)
      : data(data), data_length(data_length), offset(offset) {}
  ~ByteStream() = default;

  // True when `size` more bytes fit between the cursor and the end of the buffer.
  bool CanAccess(uint64_t size) const {
    return offset <= data_length && size <= data_length - offset;
  }
  uint64_t remaining() const { return offset <= data_length ? data_length - offset : 0; }

  bool Advance(uint64_t count) {
    if (!CanAccess(count)) [[unlikely]] {
      return false;
    }
    offset += count;
    return true;
  }

  bool Write(const void* source, uint64_t size) {
    if (!CanAccess(size)) [[unlikely]] {
      return false;
    }
    if (size) {
      std::memcpy(data + offset, source, size);
    }
    offset += size;
    return true;
  }
  bool Write(std::span<const uint8_t> source) { return Write(source.data(), source.size()); }
  bool Write(std::span<uint8_t> source) { return Write(source.data(), source.size()); }
  template <detail::PlainValue T>
  bool Write(const T& value) {
    return Write(&value, sizeof(T));
  }

  bool Read(void* destination, uint64_t size) {
    if (!CanAccess(size)) [[unlikely]] {
      return false;
    }
    if (size) {
      std::memcpy(destination, data + offset, size);
    }
    offset += size;
    return true;
  }
  bool Read(std::span<uint8_t> destination) {
    return Read(destination.data(), destination.size());
  }
  // Reads sizeof(T) bytes into `value`; on failure `value` is left unchanged.
  template <detail::PlainValue T>
  bool Read(T& value) {
    return Read(&value, sizeof(T));
  }

  uint8_t* data;         // not owned
  uint64_t data_length;  // bytes in `data`
  uint64_t offset;       // the cursor, from `data`
};

}  // namespace qov::stream
