#pragma once

// The image constants that the sample title's translated code compiles in. They must agree with
// the title's GuestImageLayout (sample_image.cc); nothing checks that at run time.

#include <cstdint>

namespace sample {

inline constexpr uint32_t kCodeBase = 0x82250000;
inline constexpr uint32_t kCodeSize = 0x01376AF4;
inline constexpr uint32_t kImageBase = 0x82000000;
inline constexpr uint32_t kImageSize = 0x01A60000;

// The function table lies right after the image: one 8-byte entry per 4 bytes of guest address
// from the code base on.
inline constexpr uint32_t kFunctionTable = kImageBase + kImageSize;
// Indirect targets admitted to the table: code base to image end plus the 64 KiB thunk reserve.
inline constexpr uint32_t kIndirectRange = kImageBase + kImageSize - kCodeBase + 0x10000;

static_assert(kFunctionTable == 0x83A60000);
static_assert(kIndirectRange == 0x1820000);

}  // namespace sample
