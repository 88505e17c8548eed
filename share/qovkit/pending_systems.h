#pragma once

// Stand-ins for the services of neighbouring systems that the application shell calls and that do
// not exist yet. Each is a minimal working form of the service; the system that brings the real
// one moves the declaration to its own header and deletes the stand-in (pending_systems.cc).
//
// Waiting for their own systems:
//   - named key bindings: qov::ui::RegisterBind, qov::ui::UnregisterBind, qov::ui::DispatchKeyBind
//   - freeze logger at window close: qov::diagnostics::freeze_logger::WriteExitSnapshot and Stop
//   - physical memory allocation: qov::kernel::AllocateFixedPhysicalRange (the title's fixed
//     range, at start-up beside the C-runtime heap)

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace qov::memory {
class Memory;
}
namespace qov::ui {
class KeyEvent;
}

namespace qov::ui {
// A named key binding: `default_key` is a key name ("F1" to "F24", or one letter or digit).
void RegisterBind(std::string_view name, std::string_view default_key,
                  std::string_view description, std::function<void()> callback);
// Clears the binding's callback; a name never registered is ignored.
void UnregisterBind(std::string_view name);
// Runs the first binding whose key is the event's key (no modifiers) and marks the event handled.
void DispatchKeyBind(KeyEvent& event);
}  // namespace qov::ui

namespace qov::kernel {
// Reserves and commits (read-write) the range of `size` bytes at `base`, a guest address in the
// 0xA0000000 physical window, as the physical allocation the title makes at that fixed address.
// False (with an error line) when the range lies outside the window or any of its pages is taken.
bool AllocateFixedPhysicalRange(memory::Memory* memory, uint32_t base, uint32_t size);
}  // namespace qov::kernel

namespace qov::diagnostics::freeze_logger {
// The freeze logger's exit snapshot (none without its monitor: nothing to write).
void WriteExitSnapshot();
// Disarms the freeze logger (not started without its monitor: nothing to do).
void Stop();
}  // namespace qov::diagnostics::freeze_logger
