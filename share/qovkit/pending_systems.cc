// Minimal working stand-ins for services the shell calls before their systems exist; the list is
// in pending_systems.h. Each later system replaces its entry here with the real one.

#include "qovkit/pending_systems.h"

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/physical_heap.h"
#include "ui/ui_event.h"
#include "ui/virtual_key.h"

namespace qov::ui {

namespace {

struct Binding {
  std::string name;
  uint16_t virtual_key;
  std::function<void()> callback;
};

struct Bindings {
  std::mutex mutex;
  std::vector<Binding> list;
};

Bindings& GetBindings() {
  static Bindings bindings;
  return bindings;
}

// 0 for a name that is no key.
uint16_t KeyFromName(std::string_view name) {
  if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]))) {
    return static_cast<uint16_t>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'F' || name[0] == 'f')) {
    int number = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return 0;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24) {
      return static_cast<uint16_t>(vk::kF1 + number - 1);
    }
  }
  return 0;
}

}  // namespace

void RegisterBind(std::string_view name, std::string_view default_key,
                  std::string_view description, std::function<void()> callback) {
  Bindings& bindings = GetBindings();
  std::lock_guard lock(bindings.mutex);
  for (Binding& binding : bindings.list) {
    if (binding.name == name) {
      binding.callback = std::move(callback);
      return;
    }
  }
  bindings.list.push_back({std::string(name), KeyFromName(default_key), std::move(callback)});
}

void UnregisterBind(std::string_view name) {
  Bindings& bindings = GetBindings();
  std::lock_guard lock(bindings.mutex);
  for (Binding& binding : bindings.list) {
    if (binding.name == name) {
      binding.callback = nullptr;
    }
  }
}

void DispatchKeyBind(KeyEvent& event) {
  if (event.is_shift_pressed() || event.is_ctrl_pressed() || event.is_alt_pressed() ||
      event.is_super_pressed()) {
    return;
  }
  std::function<void()> callback;
  {
    Bindings& bindings = GetBindings();
    std::lock_guard lock(bindings.mutex);
    for (const Binding& binding : bindings.list) {
      if (binding.callback && binding.virtual_key != 0 &&
          binding.virtual_key == event.virtual_key()) {
        callback = binding.callback;
        break;
      }
    }
  }
  if (callback) {
    // Outside the lock: the callback may change the bindings.
    callback();
    event.set_handled(true);
  }
}

}  // namespace qov::ui

namespace qov::kernel {

bool AllocateFixedPhysicalRange(memory::Memory* memory, uint32_t base, uint32_t size) {
  constexpr uint64_t kWindowBase = 0xA0000000, kWindowEnd = 0xC0000000;
  if (size == 0 || base < kWindowBase || uint64_t{base} + size > kWindowEnd) {
    QOV_LOG_ERROR(kLogKrnl,
                  "Fixed physical range at {:08X} ({} bytes) is not inside the 0xA0000000 window",
                  base, size);
    return false;
  }
  // A reserve alone is refused over any page already allocated; the commit follows on the new
  // region (a reserve and commit in one would only commit pages of a region already there).
  memory::PhysicalHeap* heap = memory->vA0000000();
  constexpr uint32_t kReadWrite = memory::kGuestProtectRead | memory::kGuestProtectWrite;
  if (!heap->AllocFixed(base, size, 0x10000, memory::kGuestAllocReserve, kReadWrite)) {
    QOV_LOG_ERROR(kLogKrnl, "Fixed physical range at {:08X} ({} bytes) is already in use", base,
                  size);
    return false;
  }
  if (!heap->AllocFixed(base, size, 0x10000, memory::kGuestAllocCommit, kReadWrite)) {
    QOV_LOG_ERROR(kLogKrnl, "Fixed physical range at {:08X} ({} bytes) cannot be committed", base,
                  size);
    heap->Release(base);
    return false;
  }
  QOV_LOG_INFO(kLogKrnl, "Fixed physical range at {:08X}, {} bytes", base, size);
  return true;
}

}  // namespace qov::kernel

namespace qov::diagnostics::freeze_logger {

void WriteExitSnapshot() {}
void Stop() {}

}  // namespace qov::diagnostics::freeze_logger
