#pragma once

// The emulated GPU's register file: one 32-bit word per register index, and the static tables
// that name the registers the system knows.
//
// A register's index is its byte offset in the GPU register window divided by 4. Words are kept
// in host byte order; a float register holds the bits of its single-precision value. The
// graphics system owns the one register file; the command processor, the caches and the draw
// code hold references to it. The index constants of the named registers are in
// graphics/register_names.h (generated from register_list.txt).

#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <span>

namespace qov::graphics {

enum class RegisterKind : uint32_t {
  Word = 0,   // A 32-bit integer or bit-field register.
  Float = 1,  // A single-precision float register.
};

struct RegisterDescriptor {
  RegisterKind kind;
  const char* name;  // Static, NUL-terminated ASCII.
};

class RegisterFile {
 public:
  // Indices 0x0000 to 0x5002.
  static constexpr uint32_t kRegisterCount = 0x5003;
  // Registers with a descriptor, and how many of them are floats.
  static constexpr uint32_t kNamedRegisterCount = 3434;
  static constexpr uint32_t kFloatRegisterCount = 2104;
  // The register window reaches indices (address >> 2) & 0x3FFF only; everything from here on
  // (shader, fetch, boolean and loop constants, fetch flushes) is written by the command stream
  // alone.
  static constexpr uint32_t kFirstCommandStreamOnlyRegister = 0x4000;

  // Every word reads 0.
  RegisterFile();
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  // Word access, without a lock: guest threads store through the register window (whose
  // handlers may run on several threads at once) while the GPU command thread reads and writes,
  // so each word is loaded and stored whole as a relaxed atomic; nothing orders one word against
  // another (the writers that need an order build it themselves). The caller keeps the index
  // below kRegisterCount.
  uint32_t Get(uint32_t index) const {
    assert(index < kRegisterCount);
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(values_[index]))
        .load(std::memory_order_relaxed);
  }
  void Set(uint32_t index, uint32_t value) {
    assert(index < kRegisterCount);
    std::atomic_ref<uint32_t>(values_[index]).store(value, std::memory_order_relaxed);
  }
  float GetFloat(uint32_t index) const { return std::bit_cast<float>(Get(index)); }
  void SetFloat(uint32_t index, float value) { Set(index, std::bit_cast<uint32_t>(value)); }

  // The words [first, first + count) as plain memory, for bulk copies of the constants (shader
  // and fetch constants, boolean and loop constants). Only for indices the register window
  // cannot reach (first >= kFirstCommandStreamOnlyRegister), and only on the thread that writes
  // them.
  std::span<uint32_t> CommandStreamOnlyWords(uint32_t first, uint32_t count) {
    assert(first >= kFirstCommandStreamOnlyRegister && count <= kRegisterCount - first);
    return {values_ + first, count};
  }
  std::span<const uint32_t> CommandStreamOnlyWords(uint32_t first, uint32_t count) const {
    assert(first >= kFirstCommandStreamOnlyRegister && count <= kRegisterCount - first);
    return {values_ + first, count};
  }

  // Copies all kRegisterCount words to `out` (a snapshot for traces and diagnostics): the words
  // below kFirstCommandStreamOnlyRegister one atomic load each, the rest as one block, so the
  // caller must be the thread that writes the constants.
  void CopyTo(std::span<uint32_t, kRegisterCount> out) const;

  // The descriptor of a register index, or null when the index is above 0x5002 or names no
  // register. Constant-time, static, safe on any thread.
  static const RegisterDescriptor* LookupRegister(uint32_t index);
  // Whether the index names a register (exactly the indices with a descriptor).
  static bool IsKnownRegister(uint32_t index);

 private:
  alignas(64) uint32_t values_[kRegisterCount];
};

}  // namespace qov::graphics
