#pragma once

// Host stand-ins for the guest C runtime's string and memory routines (string_memory.cc), run by
// the host C library directly on guest memory. Nothing registers them: a translation binds them to
// guest routines of its choice. Each trampoline is traced under its own name ("qovcrt_memcpy").
//
// Conventions shared by all of them:
//   - pointer arguments are guest addresses (0 is null); counts are unsigned 32-bit, except
//     lstrcpynA's, which is signed; of a byte value only the low byte counts;
//   - a pointer result is the guest address of the host result (so an address in the 0xE0000000
//     view comes back unchanged), 0 for null; integer results are sign-extended into r3;
//   - bytes are taken as they lie in guest memory: strings are 8-bit and end at a zero byte.
// Differences from the usual contracts: memcpy and XMemCpy copy overlapping ranges as memmove
// does; memcpy_s and memmove_s answer every failure with 22 and never clear the destination;
// strncmp answers exactly -1, 0 or 1; _stricmp and lstrcmpiA fold only 'A' to 'Z' and answer the
// folded byte difference (0x7FFFFFFF for a null argument); lstrcpynA zero-fills the rest of its
// first count - 1 bytes; XMemSet128 and memset_vmx are plain byte fills.
//
// Pointers and terminators are not checked, with one exception: a pointer and count whose range
// runs past the end of the guest mapping, or crosses 0xE0000000 where the guest address rule
// parts host and guest offsets, touch nothing (searches answer 0, strncmp 0, the _s functions 22,
// the others their destination) and the function logs that once. The counted copies and strncmp
// check their sources over the count too. strtok keeps its position per host thread, so per
// guest thread.

#include <cstdint>

#include "qov/ppc/context.h"

namespace qov::kernel::crt {

#define QOVCRT_STRING_MEMORY_REPLACEMENTS(X)                                                     \
  X(memcpy)                                                                                      \
  X(memmove)                                                                                     \
  X(memset) X(memchr) X(XMemCpy) X(XMemSet) X(XMemSet128) X(memset_vmx) X(memcpy_s) X(memmove_s) \
      X(strncmp) X(strncpy) X(strchr) X(strstr) X(strrchr) X(strtok) X(_stricmp) X(strcpy_s)     \
          X(lstrlenA) X(lstrcpyA) X(lstrcpynA) X(lstrcatA) X(lstrcmpiA)
#define QOVCRT_DECLARE(name) extern "C" void qovcrt_##name(PPCContext& ctx, uint8_t* base);
QOVCRT_STRING_MEMORY_REPLACEMENTS(QOVCRT_DECLARE)
#undef QOVCRT_DECLARE

}  // namespace qov::kernel::crt
