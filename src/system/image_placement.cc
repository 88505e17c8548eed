#include "system/image_placement.h"

#include <fmt/format.h>

#include <cstring>

#include "system/base_heap.h"
#include "system/memory.h"

namespace qov::system {

bool PlaceImageInGuestMemory(memory::Memory& memory, const ExecutableImage& image,
                             std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  const uint64_t end = uint64_t{image.image_base} + image.image_size;
  if (image.image_size == 0 || image.image.size() != image.image_size || end > 0x100000000ull) {
    return fail("image range is invalid");
  }
  memory::BaseHeap* heap = memory.HeapForAddress(image.image_base);
  if (!heap || !memory.HeapForAddress(static_cast<uint32_t>(end - 1)) ||
      memory.HeapForAddress(static_cast<uint32_t>(end - 1)) != heap) {
    return fail(fmt::format("no heap holds the image range {:08X}-{:08X}", image.image_base,
                            static_cast<uint32_t>(end - 1)));
  }
  // Reserve first: a reserve is refused over any allocated page, so an image never lands on
  // memory that something else holds; then commit the reserved pages.
  const uint32_t rw = memory::kGuestProtectRead | memory::kGuestProtectWrite;
  if (!heap->AllocFixed(image.image_base, image.image_size, heap->page_size(),
                        memory::kGuestAllocReserve, rw)) {
    return fail(fmt::format("unable to reserve the image range {:08X}-{:08X}", image.image_base,
                            static_cast<uint32_t>(end - 1)));
  }
  if (!heap->AllocFixed(image.image_base, image.image_size, heap->page_size(),
                        memory::kGuestAllocReserve | memory::kGuestAllocCommit, rw)) {
    heap->Release(image.image_base);
    return fail(fmt::format("unable to commit the image range {:08X}-{:08X}", image.image_base,
                            static_cast<uint32_t>(end - 1)));
  }
  std::memcpy(memory.GuestToHost(image.image_base), image.image.data(), image.image_size);
  return true;
}

void RemoveImageFromGuestMemory(memory::Memory& memory, uint32_t image_base) {
  if (memory::BaseHeap* heap = memory.HeapForAddress(image_base)) heap->Release(image_base);
}

}  // namespace qov::system
