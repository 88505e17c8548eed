#pragma once

// Guest setjmp and longjmp across translated frames. The translation replaces the guest's calls
// of the two library routines: setjmp by the inline form below (a host setjmp in the translated
// function's own frame, so the frame stays live until the guest function returns), longjmp by a
// call of GuestLongjmp.

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "qov/ppc/context.h"

// The calling host thread's map from a guest jump-buffer address to a host jump buffer. Created on
// the thread's first guest setjmp or longjmp, freed when the thread ends. Per thread: no lock.
// Entries are never removed; a reused guest buffer address overwrites its host buffer.
class GuestJmpBufMap {
 public:
  struct Entry {
    std::jmp_buf buffer;
    int32_t value;  // what the pending longjmp passes; read by the setjmp site
  };

  static GuestJmpBufMap& ForThisThread() {
    thread_local GuestJmpBufMap map;
    return map;
  }

  // The entry of a guest buffer, zero-filled when created. Node-based: the reference stays valid.
  Entry& FindOrCreate(uint32_t guest_buffer) {
    auto [it, inserted] = entries_.try_emplace(guest_buffer);
    if (inserted) {
      std::memset(&it->second, 0, sizeof(Entry));
    }
    return it->second;
  }
  Entry* Find(uint32_t guest_buffer) {
    auto it = entries_.find(guest_buffer);
    return it == entries_.end() ? nullptr : &it->second;
  }
  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<uint32_t, Entry> entries_;
};

// Replaces a guest longjmp (buffer address from r3, value from r4). Jumps back into the matching
// inline setjmp of this thread; aborts the process when this thread has no entry for the buffer.
[[noreturn]] void GuestLongjmp(uint32_t guest_buffer, int32_t value);

// The inline guest setjmp (buffer address in r3). First return: r3 <- 0. Return through
// GuestLongjmp with value v: the whole record is restored from the copy taken here, then
// r3 <- v (1 when v is 0, as the host longjmp makes of a 0).
#define PPC_GUEST_SETJMP(ctx)                                                            \
  do {                                                                                   \
    PPCContext qov_setjmp_copy_;                                                         \
    std::memcpy(&qov_setjmp_copy_, &(ctx), kPPCContextStateSize);                        \
    GuestJmpBufMap::Entry& qov_setjmp_entry_ =                                           \
        GuestJmpBufMap::ForThisThread().FindOrCreate((ctx).r3.u32);                      \
    if (setjmp(qov_setjmp_entry_.buffer) == 0) {                                         \
      (ctx).r3.u64 = 0;                                                                  \
    } else {                                                                             \
      std::memcpy(&(ctx), &qov_setjmp_copy_, kPPCContextStateSize);                      \
      (ctx).r3.s64 = qov_setjmp_entry_.value == 0 ? 1 : qov_setjmp_entry_.value;         \
    }                                                                                    \
  } while (0)
