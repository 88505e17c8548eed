#pragma once

// What the translated title tells the runtime about itself: where its code lies in the guest
// address space and which host function belongs to which guest address.

#include <cstdint>

#include "qov/ppc/context.h"

// One row of the translated function rows: 16 bytes. Only the low 32 bits of `guest` count. The
// rows end at the first row whose guest address is 0; a null host function is allowed (the
// runtime skips it) and a guest address may appear twice with the same function.
struct GuestFunctionMapping {
  uint64_t guest;
  PPCFunc* host;
};
static_assert(sizeof(GuestFunctionMapping) == 16);

// Where the translated code lives. The translated code compiles in the code base, the table
// address (image base + image size) and the admitted indirect range (image base + image size -
// code base + 0x10000); these values must agree with them, and nothing checks that at run time.
struct GuestImageLayout {
  uint32_t code_base;
  uint32_t code_size;
  uint32_t image_base;
  uint32_t image_size;
  const GuestFunctionMapping* functions;
  bool wants_crt_heap;  // set up the guest C-runtime heap at start-up
  // A range of the 0xA0000000 physical window that the title uses at a fixed address, reserved
  // and committed read-write at start-up (a size of 0: none).
  uint32_t fixed_physical_base;
  uint32_t fixed_physical_size;
};
