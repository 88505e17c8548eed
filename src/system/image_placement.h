#pragma once

// Puts a decoded executable image into guest memory: the pages of its range are reserved and
// committed in the heap that holds the image base, and the bytes copied in.

#include <string>

#include "system/executable_image.h"

namespace qov::memory {
class Memory;
}

namespace qov::system {

// True when one heap holds [base, base + size) and all of its pages are free; else false with the
// reason ("no heap holds the image range ...", "... is not free").
bool CheckImageRange(memory::Memory& memory, uint32_t base, uint32_t size, std::string* error);

// Reserves and commits [image_base, image_base + image_size) read-write in the heap that holds
// it and copies the image. Fails, touching nothing, when no heap holds the whole range or any of
// its pages is already allocated.
bool PlaceImageInGuestMemory(memory::Memory& memory, const ExecutableImage& image,
                             std::string* error);

// Releases what PlaceImageInGuestMemory allocated for the image at `image_base`.
void RemoveImageFromGuestMemory(memory::Memory& memory, uint32_t image_base);

}  // namespace qov::system
