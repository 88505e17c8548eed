// The system library's exports without behaviour, and XNetLogonGetTitleID.
//
// About a thousand exports of "xam.xex" (Win32-style and run-time library names, D3D device
// calls, the X families, most of the Xam and Xui families, the lower-case string functions) do
// nothing in this runtime. Each gets a plain stub, registered under its import name, so that a
// module binding one by ordinal gets a host function that logs "<import name> STUB" instead of
// the address 0. A stub touches no register: the guest reads its own first argument back from r3
// as the result. Stubs named after host functions (__imp__Sleep, __imp__SetEvent,
// __imp__GetTickCount, ...) are stubs like the rest and never call the host function.
//
// The names live in one list, xam_misc_names.inc, from which the stubs and the unit's
// registration are both generated.

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "kernel/export_unit.h"
#include "system/thread_state.h"

namespace qov::kernel::xam {

namespace {

// The records of the generated stubs name this unit, not the list they come from.
constexpr const char* kUnitFile = __FILE__;

// The (caller, selector) keys XNetLogonGetTitleID has seen. Never destroyed: guest threads may
// still call the export while the process exits, after the exit handlers and static destructors
// have run, and must then find the set (and its mutex) intact.
struct SeenTitleIdCalls {
  std::mutex mutex;  // guards `keys`; held for the look-up and insert only
  std::unordered_set<uint64_t> keys;
};

SeenTitleIdCalls& SeenCalls() {
  static SeenTitleIdCalls* const seen = new SeenTitleIdCalls();
  return *seen;
}

}  // namespace

// The title asks for its title id with a selector in r3 and gets the selector back. Each call
// site (the caller's LR) warns once per selector: a title polls this from a few places, and one
// line per place is enough to see it happen. The caller is read from the calling thread's own
// guest context, so a call through a bound thunk counts where the guest called the thunk from.
uint32_t XNetLogonGetTitleID_entry(ppc_u32_t selector) {
  const runtime::ThreadState* state = runtime::ThreadState::Get();
  const PPCContext* caller = state ? state->context() : nullptr;
  const uint32_t lr = caller ? caller->lr.u32 : 0;
  const uint64_t key = (uint64_t{lr} << 32) | selector.value();

  SeenTitleIdCalls& seen = SeenCalls();
  bool first;
  {
    std::lock_guard lock(seen.mutex);
    first = seen.keys.insert(key).second;
  }
  if (!first)
    return selector;
  // The key stays recorded even when the warning is filtered: it is never reported later.
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger || !logger->should_log(spdlog::level::warn))
    return selector;
  const spdlog::source_loc location{__FILE__, __LINE__,
                                    "qov::kernel::xam::XNetLogonGetTitleID_entry"};
  if (caller) {
    logger->log(location, spdlog::level::warn,
                "XNetLogonGetTitleID stub (guest caller LR/return={:#010x}, r3 selector={:#010x}); "
                "preserving r3",
                lr, selector.value());
  } else {
    logger->log(location, spdlog::level::warn,
                "XNetLogonGetTitleID stub (guest caller LR unavailable: no bound guest "
                "PPCContext, r3 selector={:#010x}); preserving r3",
                selector.value());
  }
  return selector;
}
QOV_EXPORT(XNetLogonGetTitleID);

#define XAM_MISC_STUB(name) QOV_STUB_IN(kUnitFile, name)
#define XAM_MISC_EXPORT(name)
#include "kernel/xam/xam_misc_names.inc"
#undef XAM_MISC_STUB
#undef XAM_MISC_EXPORT

namespace {

// The registration, in the list's (byte) order.
const ImportRegistration kMiscPairs[] = {
#define XAM_MISC_STUB(name) QOV_IMPORT(name),
#define XAM_MISC_EXPORT(name) QOV_IMPORT(name),
#include "kernel/xam/xam_misc_names.inc"
#undef XAM_MISC_STUB
#undef XAM_MISC_EXPORT
};
const ImportUnitRegistrar kMiscRegistrar("xam_misc", "xam.xex", kMiscPairs);

}  // namespace

}  // namespace qov::kernel::xam
