/*
 * Carries out a decoded host load or store against a device window by calling the window's
 * callbacks. Range checks come first, then the access is split into 32-bit callback calls, with
 * values converted between guest order and the bytes the host instruction handles. Results go into
 * the saved thread context with a bit marking the changed register, and the instruction pointer
 * moves last, on success alone.
 */
#include "system/mmio_access.h"

#include <cstring>

namespace qov::runtime {
namespace {

bool InRange(const MMIORange& range, uint32_t guest_address) {
  return (guest_address & range.mask) == range.address;
}

}  // namespace

bool ServeDeviceAccess(const MMIORange& range, uint32_t g, const DecodedAccess& access,
                       ExceptionHandler::Exception* ex) {
  HostThreadContext* context = ex->thread_context;
  const void* rip = reinterpret_cast<const void*>(context->rip);
  // The caller found the range by g itself, so the test here is on the last word touched. It
  // precedes the callbacks because a device read or write cannot be undone.
  if (access.wide && !InRange(range, g + 4)) {
    LogMmioDecline(rip, g, "64-bit MMIO access runs past the end of its range");
    return false;
  }
  if (access.is_vector && !InRange(range, g + 12)) {
    LogMmioDecline(rip, g, "128-bit MMIO access runs past the end of its range");
    return false;
  }
  void* const cb = range.callback_context;

  if (access.is_load) {
    if (access.is_vector) {
      // The register receives the bytes guest memory would hold: each lane is the big-endian
      // image of the word read.
      uint32_t lanes[4];
      for (uint32_t k = 0; k < 4; ++k) {
        lanes[k] = __builtin_bswap32(range.read(nullptr, cb, g + 4 * k));
      }
      std::memcpy(&context->xmm_registers[access.value_reg], lanes, sizeof(lanes));
      ex->modified_xmm_registers |= static_cast<uint16_t>(1u << access.value_reg);
      // A VEX-encoded 128-bit load clears the upper half of the YMM register, while the legacy SSE
      // form leaves it alone.
      if (access.vex) ex->zero_upper_ymm_registers |= static_cast<uint16_t>(1u << access.value_reg);
    } else {
      const uint32_t high = range.read(nullptr, cb, g);
      uint64_t value;
      if (!access.wide) {
        // A plain load sees big-endian bytes reversed: a device value of 0x12345678 arrives as
        // 0x78563412, while a byte-swapping load gets 0x12345678. The upper 32 bits become zero,
        // as with any 32-bit load on x86-64.
        value = access.byte_swap ? high : __builtin_bswap32(high);
      } else {
        const uint32_t low = range.read(nullptr, cb, g + 4);
        // Words 0x11223344 at g and 0x55667788 at g + 4 form 0x1122334455667788; a plain 8-byte
        // load then receives 0x8877665544332211.
        const uint64_t logical = uint64_t{high} << 32 | low;
        value = access.byte_swap ? logical : __builtin_bswap64(logical);
      }
      context->int_registers[access.value_reg] = value;
      ex->modified_int_registers |= static_cast<uint16_t>(1u << access.value_reg);
    }
  } else if (access.is_vector) {
    // Tested before the first lane, so a declined store has written nothing.
    if (range.write == nullptr) {
      LogMmioDecline(rip, g, "MMIO range has no write callback for MOVDQA store instruction");
      return false;
    }
    uint32_t lanes[4];
    std::memcpy(lanes, &context->xmm_registers[access.value_reg], sizeof(lanes));
    for (uint32_t k = 0; k < 4; ++k) range.write(nullptr, cb, g + 4 * k, __builtin_bswap32(lanes[k]));
  } else {
    // The 8 bytes the instruction would store, as a host-order value.
    uint64_t stored;
    if (access.is_constant) {
      // The immediate is the memory image of the guest's value (sign-extended by REX.W).
      stored = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(access.constant)));
    } else {
      stored = context->int_registers[access.value_reg];
      if (!access.wide) stored &= 0xFFFFFFFFu;
    }
    if (!access.wide) {
      const uint32_t word = static_cast<uint32_t>(stored);
      range.write(nullptr, cb, g, access.byte_swap ? word : __builtin_bswap32(word));
    } else {
      // The inverse of the load: once the value is in guest order, its upper half belongs to the
      // lower address.
      const uint64_t logical = access.byte_swap ? stored : __builtin_bswap64(stored);
      range.write(nullptr, cb, g, static_cast<uint32_t>(logical >> 32));
      range.write(nullptr, cb, g + 4, static_cast<uint32_t>(logical));
    }
  }
  // Without this step the thread would resume at the same instruction and fault again, repeating
  // the device access.
  context->rip += access.length;
  return true;
}

}  // namespace qov::runtime
