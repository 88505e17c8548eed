#pragma once

// Sequentially consistent operations on naturally aligned 32- and 64-bit words in host memory,
// for the emulated kernel's critical sections and spin locks whose words live in guest memory.
// Each is one locked instruction and a full barrier. They never reverse bytes: a caller that keeps
// a big-endian value reverses its operands and results itself. Values come before the target
// address, which is always the last argument. Signed and unsigned words are both accepted.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace qov {

template <typename T>
concept AtomicWord32 = std::integral<T> && sizeof(T) == 4;
template <typename T>
concept AtomicWord64 = std::integral<T> && sizeof(T) == 8;

// Returns the new value (old + 1).
template <AtomicWord32 T>
inline T AtomicIncrement32(T* value) {
  return static_cast<T>(std::atomic_ref<T>(*value).fetch_add(1, std::memory_order_seq_cst) + 1);
}

// Returns the new value (old - 1).
template <AtomicWord32 T>
inline T AtomicDecrement32(T* value) {
  return static_cast<T>(std::atomic_ref<T>(*value).fetch_sub(1, std::memory_order_seq_cst) - 1);
}

// True when `*value` held `expected` and now holds `desired`; false (and `*value` unchanged) when
// it held something else.
template <AtomicWord32 T>
inline bool AtomicCas32(std::type_identity_t<T> expected, std::type_identity_t<T> desired,
                        T* value) {
  return std::atomic_ref<T>(*value).compare_exchange_strong(expected, desired,
                                                            std::memory_order_seq_cst);
}

template <AtomicWord64 T>
inline bool AtomicCas64(std::type_identity_t<T> expected, std::type_identity_t<T> desired,
                        T* value) {
  return std::atomic_ref<T>(*value).compare_exchange_strong(expected, desired,
                                                            std::memory_order_seq_cst);
}

// Stores `new_value` with a full barrier (an exchange whose old value is discarded).
template <AtomicWord32 T>
inline void AtomicExchange32(std::type_identity_t<T> new_value, T* value) {
  std::atomic_ref<T>(*value).exchange(new_value, std::memory_order_seq_cst);
}

}  // namespace qov
