#include "system/image_placement.h"

#include <fmt/format.h>

#include <cstring>

#include "system/base_heap.h"
#include "system/memory.h"

namespace qov::system {

bool CheckImageRange(memory::Memory& memory, uint32_t base, uint32_t size, std::string* error) {
  auto fail = [&](std::string text) {
    if (error)
      *error = std::move(text);
    return false;
  };
  const uint64_t end = uint64_t{base} + size;
  if (size == 0 || end > 0x100000000ull) {
    return fail("image range is invalid");
  }
  const uint32_t last = static_cast<uint32_t>(end - 1);
  memory::BaseHeap* heap = memory.HeapForAddress(base);
  if (!heap || memory.HeapForAddress(last) != heap) {
    return fail(fmt::format("no heap holds the image range {:08X}-{:08X}", base, last));
  }
  // The free run that starts at the image base's page must reach the image's last byte.
  memory::RegionInfo region{};
  const uint32_t page_start = base & ~(heap->page_size() - 1);
  if (!heap->QueryRegionInfo(base, &region) || region.state != memory::kPageStateFree ||
      uint64_t{page_start} + region.region_size < end) {
    return fail(fmt::format("the image range {:08X}-{:08X} is not free", base, last));
  }
  return true;
}

bool PlaceImageInGuestMemory(memory::Memory& memory, const ExecutableImage& image,
                             std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  const uint64_t end = uint64_t{image.image_base} + image.image_size;
  if (image.image.size() != image.image_size)
    return fail("image range is invalid");
  if (!CheckImageRange(memory, image.image_base, image.image_size, error))
    return false;
  memory::BaseHeap* heap = memory.HeapForAddress(image.image_base);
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
