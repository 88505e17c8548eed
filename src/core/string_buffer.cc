/*
 * Builds text in one malloc block that its owner frees. Each append first calls Grow for the new
 * characters plus the terminator, then writes, advances length and restores the final NUL.
 * Formatted appends measure first and run under a scoped "C" locale.
 */
#include "core/string_buffer.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

namespace qov {
namespace {

// The "C" locale object, made once; formatting switches the calling thread to it so that a
// process locale with a decimal comma never reaches a number text.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

class ScopedCLocale {
 public:
  // uselocale affects only the calling thread and returns the locale to restore. If the "C" locale
  // could not be made, nothing is switched and previous_ stays null.
  ScopedCLocale() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(0)) {}
  ~ScopedCLocale() {
    if (previous_) {
      uselocale(previous_);
    }
  }

 private:
  locale_t previous_;
};

}  // namespace

StringBuffer::StringBuffer(uint64_t initial_capacity)
    : buffer(nullptr), length(0), capacity(std::max(initial_capacity, kMinimumCapacity)) {
  buffer = static_cast<char*>(std::malloc(capacity));
  if (!buffer) {
    throw std::bad_alloc();
  }
  buffer[0] = '\0';
}

StringBuffer::~StringBuffer() { std::free(buffer); }

void StringBuffer::Reset() {
  length = 0;
  buffer[0] = '\0';
}

void StringBuffer::Grow(uint64_t count) {
  if (length + count <= capacity) {
    return;
  }
  uint64_t needed = length + count;
  // Rounds up to a multiple of 16384, then takes at least double: needing 40000 bytes at capacity
  // 16384 gives 49152, not 32768.
  uint64_t rounded = (needed + kMinimumCapacity - 1) / kMinimumCapacity * kMinimumCapacity;
  uint64_t new_capacity = std::max(rounded, capacity * 2);
  // The result is kept apart until checked, because a failed realloc leaves the old block valid
  // and still owned.
  auto grown = static_cast<char*>(std::realloc(buffer, new_capacity));
  if (!grown) {
    throw std::bad_alloc();
  }
  buffer = grown;
  capacity = new_capacity;
}

void StringBuffer::Append(char c) {
  Grow(2);
  buffer[length++] = c;
  buffer[length] = '\0';
}

void StringBuffer::Append(const char* text) { Append(std::string_view(text)); }

void StringBuffer::Append(std::string_view text) {
  Grow(text.size() + 1);
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) {
    std::memcpy(buffer + length, text.data(), text.size());
  }
  length += text.size();
  buffer[length] = '\0';
}

void StringBuffer::AppendVarargs(const char* format, va_list args) {
  ScopedCLocale c_locale;
  va_list measure;
  // vsnprintf consumes its argument list, so measuring and writing each need a copy.
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n <= 0) {
    return;
  }
  Grow(static_cast<uint64_t>(n) + 1);
  va_list format_args;
  va_copy(format_args, args);
  std::vsnprintf(buffer + length, static_cast<size_t>(n) + 1, format, format_args);
  va_end(format_args);
  length += static_cast<uint64_t>(n);
  buffer[length] = '\0';
}

void StringBuffer::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendVarargs(format, args);
  va_end(args);
}

}  // namespace qov
