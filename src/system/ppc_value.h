#pragma once

// The value types of the emulated system functions: how an export's implementation receives its
// guest arguments and how guest records spell their big-endian fields.
//
//   endian_store<T>  a T stored big-endian in guest memory (a field of a guest record, or the
//                    cell a guest pointer argument points at); reads and writes swap. Its
//                    alignment is 1, as is that of every record built of these and of bytes:
//                    the guest may pass any address, so records are read and written byte-wise
//                    (the compiler still emits one swapping load or store).
//   PPCValue<T>      a value argument: the low 8, 16 or 32 bits of its register slot (all 64 for
//                    a 64-bit T).
//   PPCPointer<T>    a pointer argument: the guest address and the host pointer the guest
//                    address rule gives for it (null for address 0). T is void for untyped
//                    memory, endian_store<char16_t> for big-endian UTF-16 text, endian_store<U>
//                    for one big-endian cell, or a guest record type.
//
// The argument glue of src/kernel/export_unit.h builds these from the guest registers; nothing
// here checks that a guest address is mapped (the implementation decides what a bad pointer
// means).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "qov/ppc/context.h"

namespace qov {

namespace detail {
template <typename T>
constexpr T ByteSwap(T value) {
  if constexpr (sizeof(T) == 1) {
    return value;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    Bits bits = std::bit_cast<Bits>(value);
    if constexpr (sizeof(T) == 2) {
      bits = __builtin_bswap16(bits);
    } else if constexpr (sizeof(T) == 4) {
      bits = __builtin_bswap32(bits);
    } else {
      bits = __builtin_bswap64(bits);
    }
    return std::bit_cast<T>(bits);
  }
}
}  // namespace detail

// A T held big-endian. Trivially copyable, exactly sizeof(T) and 1-aligned, so it lays out guest
// records (whose fields then sit exactly where the record's layout puts them, with no padding
// the compiler would add) and may be reached at any guest address.
template <typename T>
struct endian_store {
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  using Bytes = std::array<unsigned char, sizeof(T)>;

  endian_store() = default;
  constexpr endian_store(T value) : raw(std::bit_cast<Bytes>(detail::ByteSwap(value))) {}

  constexpr T get() const { return detail::ByteSwap(std::bit_cast<T>(raw)); }
  constexpr void set(T value) { raw = std::bit_cast<Bytes>(detail::ByteSwap(value)); }
  constexpr operator T() const { return get(); }
  constexpr endian_store& operator=(T value) {
    set(value);
    return *this;
  }

  Bytes raw;  // the guest's bytes
};
static_assert(alignof(endian_store<uint64_t>) == 1 && sizeof(endian_store<uint64_t>) == 8);

template <typename T>
using be = endian_store<T>;

// A value argument.
template <typename T>
class PPCValue {
 public:
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>,
                "value arguments are 8-, 16-, 32- or 64-bit integers");
  using value_type = T;

  constexpr explicit PPCValue(T value) : value_(value) {}
  // From a 64-bit register slot: the low bits of the type's width.
  static constexpr PPCValue FromSlot(uint64_t slot) { return PPCValue(static_cast<T>(slot)); }

  constexpr T value() const { return value_; }
  constexpr operator T() const { return value_; }

 private:
  T value_;
};

// A pointer argument.
template <typename T>
class PPCPointer {
 public:
  using element_type = T;

  constexpr PPCPointer() = default;
  constexpr PPCPointer(T* host, uint32_t guest_address) : host_(host), guest_(guest_address) {}
  // From guest address `address` and the guest memory base: null for 0, else base + address
  // (+ 0x1000 from 0xE0000000 on, the guest address rule).
  static PPCPointer FromGuest(uint32_t address, uint8_t* base) {
    return PPCPointer(address ? reinterpret_cast<T*>(PPCGuestToHost(base, address)) : nullptr,
                      address);
  }

  T* host_address() const { return host_; }
  T* get() const { return host_; }
  uint32_t guest_address() const { return guest_; }
  explicit operator bool() const { return host_ != nullptr; }
  operator T*() const { return host_; }

  template <typename U = T>
  requires(!std::is_void_v<U>) U* operator->() const { return host_; }
  template <typename U = T>
  requires(!std::is_void_v<U>) U& operator*() const { return *host_; }
  template <typename U = T>
  requires(!std::is_void_v<U>) U& operator[](size_t index) const { return host_[index]; }

 private:
  T* host_ = nullptr;
  uint32_t guest_ = 0;
};

// The usual argument types.
using ppc_u8_t = PPCValue<uint8_t>;
using ppc_u16_t = PPCValue<uint16_t>;
using ppc_u32_t = PPCValue<uint32_t>;
using ppc_u64_t = PPCValue<uint64_t>;
using ppc_s32_t = PPCValue<int32_t>;
using ppc_ptr_t = PPCPointer<void>;                     // untyped guest memory
using ppc_str_t = PPCPointer<char>;                     // 8-bit text
using ppc_wstr_t = PPCPointer<endian_store<char16_t>>;  // big-endian UTF-16 text
using ppc_pu32_t = PPCPointer<endian_store<uint32_t>>;  // one big-endian 32-bit cell
using ppc_pu64_t = PPCPointer<endian_store<uint64_t>>;  // one big-endian 64-bit cell

}  // namespace qov
