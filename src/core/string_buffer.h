#pragma once

// A growable, always NUL-terminated character buffer for building large texts part by part
// (shader listings, diagnostic reports). It starts at 16 KiB and at least doubles when it grows,
// so appending is amortised constant time. Invariant: buffer[length] is NUL and
// length < capacity. Running out of memory throws std::bad_alloc, as the standard containers do.
//
// Formatting (`AppendVarargs`, `AppendFormat`) uses the C printf family under the "C" locale for
// the calling thread, so number texts never depend on the process locale.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace qov {

class StringBuffer {
 public:
  static constexpr uint64_t kMinimumCapacity = 16384;

  explicit StringBuffer(uint64_t initial_capacity = 0);
  ~StringBuffer();
  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // Empties the text and keeps the memory.
  void Reset();

  void Append(char c);
  void Append(const char* text);
  void Append(std::string_view text);
  // Formats with printf rules. A format that gives an empty text or fails adds nothing.
  void AppendVarargs(const char* format, va_list args);
  void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::string to_string() const { return std::string(buffer, length); }
  // Valid until the next change of the buffer.
  std::string_view to_string_view() const { return std::string_view(buffer, length); }

  uint64_t size() const { return length; }
  uint64_t allocated() const { return capacity; }
  const char* c_str() const { return buffer; }

 private:
  // Makes room for `count` more bytes (characters plus the terminator).
  void Grow(uint64_t count);

  char* buffer;
  uint64_t length;
  uint64_t capacity;
};

}  // namespace qov
