// The least a translation folder holds: one translated function, its rows and its image record.
// The test script builds the program with this folder as QOV_GENERATED_DIR, so that the program
// takes a real translation while the tests and benches keep the sample title.

#include <cstdint>

#include "qov/ppc/image.h"

namespace {

// li r3,7; blr
void sub_82100000(PPCContext& ctx, uint8_t* base) {
  ctx.r3.s64 = 7;
}

}  // namespace

extern const GuestFunctionMapping kGuestFunctionMappings[] = {
    {0x82100000, sub_82100000},
    {0, nullptr},
};

extern const GuestImageLayout kGuestImageLayout = {
    0x82100000, 0x10, 0x82000000, 0x200000, kGuestFunctionMappings, false,
};
