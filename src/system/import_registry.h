#pragma once

// The import registry: every emulated export's host function under its import name ("__imp__"
// followed by the export's name), appended by the export units' static initialisers before the
// process entry runs (src/kernel/export_unit.h builds the units). Read at run time only to bind an
// ordinal that a module asks for (KernelModule::GetProcAddressByOrdinal).
//
// Lifetime: the registry is created on first use and its storage is kept for the whole process, so
// a guest thread still binding while the process exits never reads freed memory. At exit it is
// closed: from then on every look-up finds nothing (a late bind answers 0; thunks bound earlier
// keep working, since the dispatcher holds their host functions itself).
//
// Concurrency: appended to only during static initialisation (one thread, before any guest code);
// afterwards read without a lock by any thread.

#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "qov/ppc/context.h"

namespace qov::kernel {

// One pair: the import name (a literal with static storage, not owned) and the host function.
struct ImportRegistration {
  const char* name;
  PPCFunc* function;
};

// What one unit appended: its name ("xam_avatar"), the library whose exports it holds ("xam.xex",
// "xboxkrnl.exe", or empty for replacements of guest functions) and its range of pairs.
struct ImportUnit {
  const char* name;
  const char* library;
  size_t first;
  size_t count;
};

class ImportRegistry {
 public:
  ImportRegistry() = default;
  ImportRegistry(const ImportRegistry&) = delete;
  ImportRegistry& operator=(const ImportRegistry&) = delete;

  // Appends a unit's pairs in their order and notes the unit. No duplicate check, no sorting.
  void AppendUnit(const char* unit, const char* library, std::span<const ImportRegistration> pairs);

  // The first pair whose name equals `import_name` byte for byte (a name that is only the start of
  // another never matches); null when there is none or the registry is closed. Linear: binding is
  // rare and its result is cached by the caller.
  const ImportRegistration* Find(std::string_view import_name) const;

  // Every pair in the order appended, and every unit.
  std::span<const ImportRegistration> pairs() const { return pairs_; }
  std::span<const ImportUnit> units() const { return units_; }

  // Marks the registry closed (done at process exit); look-ups find nothing afterwards.
  void Close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::vector<ImportRegistration> pairs_;
  std::vector<ImportUnit> units_;
  std::atomic<bool> closed_{false};
};

// The one registry (created on first use, thread-safe; closed at process exit).
ImportRegistry& GetImportRegistry();

// Appends a unit's pairs from a static initialiser: a namespace-scope object of this type in the
// unit's source file (QOV_EXPORT_UNIT in kernel/export_unit.h makes one).
struct ImportUnitRegistrar {
  ImportUnitRegistrar(const char* unit, const char* library,
                      std::span<const ImportRegistration> pairs) {
    GetImportRegistry().AppendUnit(unit, library, pairs);
  }
};

}  // namespace qov::kernel
