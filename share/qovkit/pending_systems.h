#pragma once

// Stand-ins for the services of neighbouring systems that the application shell calls and that do
// not exist yet. Each is a minimal working form of the service; the system that brings the real
// one moves the declaration to its own header and deletes the stand-in (pending_systems.cc).
//
// Waiting for their own systems:
//   - physical memory allocation: qov::kernel::AllocateFixedPhysicalRange (the title's fixed
//     range, at start-up beside the C-runtime heap)

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qov::memory {
class Memory;
}

namespace qov::kernel {
// Reserves and commits (read-write) the range of `size` bytes at `base`, a guest address in the
// 0xA0000000 physical window, as the physical allocation the title makes at that fixed address.
// False (with an error line) when the range lies outside the window or any of its pages is taken.
bool AllocateFixedPhysicalRange(memory::Memory* memory, uint32_t base, uint32_t size);
}  // namespace qov::kernel
