// The string and memory routines of the guest C runtime on the host C library (string_memory.h).

#include "kernel/crt/string_memory.h"

#include <atomic>
#include <cstring>

#include "core/logging.h"
#include "kernel/export_unit.h"
#include "system/memory.h"
#include "system/ppc_value.h"

namespace qov::kernel::crt {

namespace {

using U32 = PPCValue<uint32_t>;
using S32 = PPCValue<int32_t>;
using Bytes = PPCPointer<uint8_t>;
using Text = PPCPointer<char>;

constexpr int32_t kEinval = 22;
constexpr int32_t kErange = 34;
constexpr int32_t kNullComparison = 0x7FFFFFFF;

// The guest address of a host pointer into the range that starts at `origin`: the argument
// conversion undone by the pointer's distance from the origin, so a result in the 0xE0000000 view
// comes back as the same guest address.
template <typename T, typename U>
uint32_t GuestResult(const PPCPointer<T>& origin, const U* host) {
  if (host == nullptr)
    return 0;
  return origin.guest_address() +
         static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(host) -
                               reinterpret_cast<const uint8_t*>(origin.get()));
}

[[gnu::cold, gnu::noinline]] void LogOutOfMapping(std::atomic<bool>& logged, const char* name,
                                                  uint32_t address, uint32_t count) {
  if (!logged.exchange(true, std::memory_order_relaxed)) {
    QOV_LOG_WARN(kLogKrnl, "{}: range 0x{:08X}+{} {}; nothing touched", name, address, count,
                 memory::RunsPastGuestMapping(address, count) ? "runs past the guest mapping"
                                                              : "crosses a view boundary");
  }
}

// The state of one function's warning: each function logs its first range past the mapping.
struct RangeLog {
  const char* name;
  std::atomic<bool> logged{false};
};

// True when the range fits; otherwise logs (once per function) and answers false.
[[gnu::always_inline]] inline bool RangeOk(RangeLog& log, uint32_t address, uint32_t count) {
  if (memory::IsOneHostRange(address, count)) [[likely]]
    return true;
  LogOutOfMapping(log.logged, log.name, address, count);
  return false;
}

// One function's warning state, named after it.
#define QOVCRT_RANGE_LOG(name) \
  static RangeLog range_log {  \
    "qovcrt_" #name            \
  }

inline uint8_t Fold(uint8_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

uint32_t Move(RangeLog& range_log, Bytes dest, Bytes source, uint32_t count) {
  if (count == 0)
    return dest.guest_address();
  if (RangeOk(range_log, dest.guest_address(), count) &&
      RangeOk(range_log, source.guest_address(), count)) [[likely]] {
    std::memmove(dest.get(), source.get(), count);
  }
  return dest.guest_address();
}

uint32_t Fill(RangeLog& range_log, Bytes dest, uint32_t value, uint32_t count) {
  if (count == 0)
    return dest.guest_address();
  if (RangeOk(range_log, dest.guest_address(), count)) [[likely]] {
    std::memset(dest.get(), static_cast<uint8_t>(value), count);
  }
  return dest.guest_address();
}

int32_t CheckedMove(RangeLog& range_log, Bytes dest, uint32_t dest_size, Bytes source,
                    uint32_t count) {
  if (!dest || !source || count > dest_size)
    return kEinval;
  if (count == 0)
    return 0;
  if (!RangeOk(range_log, dest.guest_address(), count) ||
      !RangeOk(range_log, source.guest_address(), count)) [[unlikely]] {
    return kEinval;
  }
  std::memmove(dest.get(), source.get(), count);
  return 0;
}

int32_t FoldedCompare(Text first, Text second) {
  if (!first || !second)
    return kNullComparison;
  const auto* a = reinterpret_cast<const uint8_t*>(first.get());
  const auto* b = reinterpret_cast<const uint8_t*>(second.get());
  uint8_t ca, cb;
  do {
    ca = Fold(*a++);
    cb = Fold(*b++);
  } while (ca == cb && ca != 0);
  return int32_t{ca} - int32_t{cb};
}

// strtok's position: the rest of the string being split (its terminator once it is used up), with
// the guest address of the string's start to map tokens back.
struct TokenPosition {
  Text start;
  char* next = nullptr;
};
thread_local TokenPosition t_token_position;

// The copies and the fills differ only in the name their warning carries.
#define QOVCRT_MOVE_ENTRY(name)                                \
  uint32_t name##_entry(Bytes dest, Bytes source, U32 count) { \
    QOVCRT_RANGE_LOG(name);                                    \
    return Move(range_log, dest, source, count);               \
  }
#define QOVCRT_FILL_ENTRY(name)                             \
  uint32_t name##_entry(Bytes dest, U32 value, U32 count) { \
    QOVCRT_RANGE_LOG(name);                                 \
    return Fill(range_log, dest, value, count);             \
  }
QOVCRT_MOVE_ENTRY(memcpy)
QOVCRT_MOVE_ENTRY(memmove)
QOVCRT_MOVE_ENTRY(XMemCpy)
QOVCRT_FILL_ENTRY(memset)
QOVCRT_FILL_ENTRY(XMemSet)
QOVCRT_FILL_ENTRY(XMemSet128)
QOVCRT_FILL_ENTRY(memset_vmx)
#undef QOVCRT_FILL_ENTRY
#undef QOVCRT_MOVE_ENTRY

uint32_t memchr_entry(Bytes buffer, U32 value, U32 count) {
  QOVCRT_RANGE_LOG(memchr);
  if (count == 0 || !RangeOk(range_log, buffer.guest_address(), count))
    return 0;
  return GuestResult(buffer, std::memchr(buffer.get(), static_cast<uint8_t>(value), count));
}

int32_t memcpy_s_entry(Bytes dest, U32 dest_size, Bytes source, U32 count) {
  QOVCRT_RANGE_LOG(memcpy_s);
  return CheckedMove(range_log, dest, dest_size, source, count);
}
int32_t memmove_s_entry(Bytes dest, U32 dest_size, Bytes source, U32 count) {
  QOVCRT_RANGE_LOG(memmove_s);
  return CheckedMove(range_log, dest, dest_size, source, count);
}

// A range that cannot be read compares as equal: nothing was compared.
int32_t strncmp_entry(Text first, Text second, U32 count) {
  QOVCRT_RANGE_LOG(strncmp);
  if (count == 0 || !RangeOk(range_log, first.guest_address(), count) ||
      !RangeOk(range_log, second.guest_address(), count)) {
    return 0;
  }
  const int result = std::strncmp(first.get(), second.get(), count);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

uint32_t strncpy_entry(Text dest, Text source, U32 count) {
  QOVCRT_RANGE_LOG(strncpy);
  if (count != 0 && RangeOk(range_log, dest.guest_address(), count) &&
      RangeOk(range_log, source.guest_address(), count)) [[likely]] {
    std::strncpy(dest.get(), source.get(), count);
  }
  return dest.guest_address();
}

uint32_t strchr_entry(Text text, U32 value) {
  return GuestResult(text, std::strchr(text.get(), static_cast<uint8_t>(value)));
}
uint32_t strrchr_entry(Text text, U32 value) {
  return GuestResult(text, std::strrchr(text.get(), static_cast<uint8_t>(value)));
}
uint32_t strstr_entry(Text text, Text pattern) {
  return GuestResult(text, std::strstr(text.get(), pattern.get()));
}

uint32_t strtok_entry(Text text, Text delimiters) {
  TokenPosition& position = t_token_position;
  if (text) {
    position.start = text;
    position.next = text.get();
  }
  if (position.next == nullptr)
    return 0;
  char* token = position.next + std::strspn(position.next, delimiters.get());
  if (*token == '\0') {
    position.next = token;
    return 0;
  }
  char* end = token + std::strcspn(token, delimiters.get());
  if (*end != '\0') {
    *end = '\0';
    position.next = end + 1;
  } else {
    position.next = end;
  }
  return GuestResult(position.start, token);
}

int32_t _stricmp_entry(Text first, Text second) {
  return FoldedCompare(first, second);
}
int32_t lstrcmpiA_entry(Text first, Text second) {
  return FoldedCompare(first, second);
}

int32_t strcpy_s_entry(Text dest, U32 dest_size, Text source) {
  QOVCRT_RANGE_LOG(strcpy_s);
  if (dest_size == 0 || !dest || !source)
    return kEinval;
  const size_t length = std::strlen(source.get());
  const bool fits = length < dest_size;
  const uint32_t written = fits ? static_cast<uint32_t>(length + 1) : 1;
  if (!RangeOk(range_log, dest.guest_address(), written)) [[unlikely]] {
    return kEinval;
  }
  if (!fits) {
    dest.get()[0] = '\0';
    return kErange;
  }
  std::memmove(dest.get(), source.get(), written);
  return 0;
}

int32_t lstrlenA_entry(Text text) {
  return text ? static_cast<int32_t>(std::strlen(text.get())) : 0;
}

uint32_t lstrcpyA_entry(Text dest, Text source) {
  std::strcpy(dest.get(), source.get());
  return dest.guest_address();
}

uint32_t lstrcpynA_entry(Text dest, Text source, S32 count) {
  QOVCRT_RANGE_LOG(lstrcpynA);
  // At most count - 1 source bytes are read.
  if (count <= 0 || !RangeOk(range_log, dest.guest_address(), static_cast<uint32_t>(count)) ||
      !RangeOk(range_log, source.guest_address(), static_cast<uint32_t>(count) - 1)) {
    return dest.guest_address();
  }
  // strncpy zero-fills what the source leaves of the first count - 1 bytes.
  std::strncpy(dest.get(), source.get(), static_cast<size_t>(count) - 1);
  dest.get()[count - 1] = '\0';
  return dest.guest_address();
}

uint32_t lstrcatA_entry(Text dest, Text source) {
  std::strcat(dest.get(), source.get());
  return dest.guest_address();
}

}  // namespace

#define QOVCRT_TRAMPOLINE(name) QOV_TRAMPOLINE(qovcrt_##name, name##_entry, "qovcrt_" #name)
QOVCRT_STRING_MEMORY_REPLACEMENTS(QOVCRT_TRAMPOLINE)
#undef QOVCRT_TRAMPOLINE

}  // namespace qov::kernel::crt
