#pragma once

// The export-unit pattern: how every emulated export of src/kernel is built and registered.
//
// An export is one host function with the PPCFunc signature, known by its import name: "__imp__"
// followed by the export's name ("__imp__XamAvatarInitialize"). Translated code calls it directly
// (after storing its return address in LR); a module that binds an ordinal at run time reaches the
// same function through the export tables and the import registry. The host functions have C
// linkage: C++ code sees them in the library's namespace (qov::kernel::xam::__imp__...), the
// linker and the translated code by the bare import name. A name defined twice fails the link.
//
// A unit (one source file per export family: xam_avatar.cc, xboxkrnl_threading.cc, ...) holds:
//
//   1. implementations named after the export with "_entry", in the library's namespace, taking
//      typed guest arguments (system/ppc_value.h) and returning uint32_t, int32_t, bool or
//      nothing:
//
//        uint32_t XamAvatarInitialize_entry(ppc_u32_t flags, ppc_pu32_t out) { ... }
//
//   2. a trampoline per implemented export, generated from the implementation's signature:
//
//        QOV_EXPORT(XamAvatarInitialize);       // defines __imp__XamAvatarInitialize
//        QOV_EXPORT_NORETURN(DbgBreakPoint);    // an implementation that never returns
//        QOV_TRAMPOLINE(host_name, impl, "qovcrt_memcpy")  // own host name and trace name
//
//   3. a stub per export without behaviour (the host function itself, never traced):
//
//        QOV_STUB(XamAvatarWearNow);             // plain: function name = import name
//        QOV_QUALIFIED_STUB(qov::kernel::xboxkrnl, KeInsertQueue);   // qualified: the function
//                                                // name is "qov::kernel::xboxkrnl::__imp__..."
//        QOV_ANNOUNCING_STUB(XamContentMountPackage);  // announcing: info "{} called" first
//        QOV_STUB_IN(kUnitFile, XamCacheReset);  // plain, from a name list the unit includes
//
//      Each logs "{} STUB" with its import name at warning level on the "krnl" logger (when that
//      logger lets warnings through), the record carrying the unit's repository-relative path,
//      the stub's line and the function name above; it touches no register and no guest memory.
//
//   4. the registration, in the unit's own order (one static initialiser per unit):
//
//        QOV_EXPORT_UNIT(xam_avatar, "xam.xex",
//                        QOV_IMPORT(XamAvatarInitialize),
//                        QOV_IMPORT(XamAvatarWearNow));
//
//      Every pair's import name must be "__imp__" plus the name of the export's row in the
//      library's table (kernel/xam/xam_table.inc, kernel/xboxkrnl/xboxkrnl_table.inc); a pair
//      without a row is reachable only by translated code.
//
// The argument glue (ExportGlue below): argument k (k = 1..8) is register r(k+2); arguments 9 to
// 12 are the big-endian words at r1 + 0x54, 0x5C, 0x64 and 0x6C (the low halves of the stack's
// 8-byte parameter slots; a 64-bit value takes the whole slot). A value takes the low bits of its
// type's width; a pointer maps its guest address by the guest address rule, 0 staying null. The
// result goes zero-extended into r3 (a bool as 0 or 1), a signed result (int32_t: the exports
// whose answer the guest reads as a 64-bit HRESULT) sign-extended; an implementation without
// result leaves r3 as the guest passed it. The glue writes no other register and no guest
// memory.
//
// The trampoline: with the import trace off (qov::detail::import_trace_enabled is 0) it is one
// byte test and the glue; with it on it keeps LR and r3 to r6, runs the glue and then writes one
// "[imp]" line with the arguments as they were and r3 after the call.
//
// Units are built into OBJECT libraries so their static initialisers survive linking: every
// executable that runs exports links the kernel libraries directly (qov_link_kernel in
// cmake/qov.cmake).
//
// Testing a unit (tests/kernel/...): the guest test harness calls an export as translated code
// does (KernelHarness::CallExport), binds an ordinal as a module does (BindOrdinal, then
// ExecuteGuest on the thunk) and checks a whole family of stubs in one call (ExpectStubs). Each
// unit also gets its row, with its pair count, in ImportRegistryTest.UnitsAsLinked
// (tests/kernel/xam/system_modules_test.cc), which fails when a unit is not linked.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/import_trace.h"
#include "core/logging.h"
#include "qov/ppc/context.h"
#include "system/import_registry.h"
#include "system/ppc_value.h"

namespace qov::kernel {

namespace detail {

template <typename F>
struct ExportSignature;
template <typename R, typename... A>
struct ExportSignature<R (*)(A...)> {
  using Result = R;
  using Arguments = std::tuple<A...>;
};
template <typename R, typename... A>
struct ExportSignature<R (*)(A...) noexcept> : ExportSignature<R (*)(A...)> {};

// Inline, so that the specialisation is one definition across units (clang emits it in each).
template <typename R>
inline constexpr bool kValidResult = std::is_void_v<R> || std::is_same_v<R, bool> ||
                                     (std::is_integral_v<R> && sizeof(R) <= 4);
template <>
inline constexpr bool kValidResult<void> = true;

template <typename T>
struct IsPPCValue : std::false_type {};
template <typename T>
struct IsPPCValue<PPCValue<T>> : std::true_type {};
template <typename T>
struct IsPPCPointer : std::false_type {};
template <typename T>
struct IsPPCPointer<PPCPointer<T>> : std::true_type {};

// Argument K (0-based) as a 64-bit slot: r3..r10 for K < 8, else the stack slot at r1 + 0x50 +
// 8 (K - 8), whose low word (at +4) holds a 32-bit argument.
template <size_t K, bool kWide>
[[gnu::always_inline]] inline uint64_t ArgumentSlot(const PPCContext& ctx, uint8_t* base) {
  static_assert(K < 12, "an export takes at most twelve arguments");
  if constexpr (K == 0)
    return ctx.r3.u64;
  else if constexpr (K == 1)
    return ctx.r4.u64;
  else if constexpr (K == 2)
    return ctx.r5.u64;
  else if constexpr (K == 3)
    return ctx.r6.u64;
  else if constexpr (K == 4)
    return ctx.r7.u64;
  else if constexpr (K == 5)
    return ctx.r8.u64;
  else if constexpr (K == 6)
    return ctx.r9.u64;
  else if constexpr (K == 7)
    return ctx.r10.u64;
  else if constexpr (kWide)
    return PPCLoadU64(base, ctx.r1.u32 + 0x50 + 8 * (K - 8));
  else
    return PPCLoadU32(base, ctx.r1.u32 + 0x54 + 8 * (K - 8));
}

template <typename A, size_t K>
[[gnu::always_inline]] inline A MakeArgument(const PPCContext& ctx, uint8_t* base) {
  if constexpr (IsPPCValue<A>::value) {
    constexpr bool kWide = sizeof(typename A::value_type) == 8;
    return A::FromSlot(ArgumentSlot<K, kWide>(ctx, base));
  } else {
    static_assert(IsPPCPointer<A>::value,
                  "export arguments are PPCValue<...> or PPCPointer<...> (system/ppc_value.h)");
    return A::FromGuest(static_cast<uint32_t>(ArgumentSlot<K, false>(ctx, base)), base);
  }
}

// Prints a stub's lines; out of line so a stub costs one call when its logger is quiet.
[[gnu::cold, gnu::noinline]] inline void LogStubCall(const char* file, int line,
                                                     const char* function, const char* import_name,
                                                     const char* announce_name) {
  spdlog::logger* logger = GetLogger(kLogKrnl);
  if (!logger)
    return;
  const spdlog::source_loc location{file, line, function};
  if (announce_name && logger->should_log(spdlog::level::info))
    logger->log(location, spdlog::level::info, "{} called", announce_name);
  if (logger->should_log(spdlog::level::warn))
    logger->log(location, spdlog::level::warn, "{} STUB", import_name);
}

// The body of a stub generated from a list (QOV_STUB_IN): the logger check, then the line.
[[gnu::noinline]] inline void PlainStubCall(const char* file, int line, const char* import_name) {
  if (spdlog::logger* logger = GetLogger(kLogKrnl);
      logger != nullptr && logger->should_log(spdlog::level::warn)) [[unlikely]] {
    LogStubCall(file, line, import_name, import_name, nullptr);
  }
}

}  // namespace detail

// Reads the arguments of `Impl` from the guest context, calls it and stores its result in r3.
template <auto Impl>
[[gnu::always_inline]] inline void ExportGlue(PPCContext& ctx, uint8_t* base) {
  using Signature = detail::ExportSignature<decltype(Impl)>;
  using Result = typename Signature::Result;
  using Arguments = typename Signature::Arguments;
  static_assert(detail::kValidResult<Result>,
                "an export returns uint32_t, int32_t, bool or nothing");
  [&]<size_t... K>(std::index_sequence<K...>) {
    if constexpr (std::is_void_v<Result>) {
      Impl(detail::MakeArgument<std::tuple_element_t<K, Arguments>, K>(ctx, base)...);
    } else if constexpr (std::is_same_v<Result, bool>) {
      ctx.r3.u64 =
          Impl(detail::MakeArgument<std::tuple_element_t<K, Arguments>, K>(ctx, base)...) ? 1 : 0;
    } else if constexpr (std::is_signed_v<Result>) {
      ctx.r3.s64 = static_cast<int32_t>(
          Impl(detail::MakeArgument<std::tuple_element_t<K, Arguments>, K>(ctx, base)...));
    } else {
      ctx.r3.u64 = static_cast<uint32_t>(
          Impl(detail::MakeArgument<std::tuple_element_t<K, Arguments>, K>(ctx, base)...));
    }
  }
  (std::make_index_sequence<std::tuple_size_v<Arguments>>{});
}

// The traced call: keeps LR and r3 to r6, runs the glue, then writes the trace line. Out of line
// and cold, so the untraced path of a trampoline saves no registers for it.
template <auto Impl>
[[gnu::noinline, gnu::cold]] void TracedExportCall(PPCContext& ctx, uint8_t* base,
                                                   const char* trace_name) {
  const uint32_t lr = ctx.lr.u32;
  const uint64_t r3 = ctx.r3.u64, r4 = ctx.r4.u64, r5 = ctx.r5.u64, r6 = ctx.r6.u64;
  ExportGlue<Impl>(ctx, base);
  qov::detail::ImportTraceLog(trace_name, lr, static_cast<uint32_t>(r3), static_cast<uint32_t>(r4),
                              static_cast<uint32_t>(r5), static_cast<uint32_t>(r6), ctx.r3.u32);
}

// The body of a trampoline: one byte test, then the glue (trace off) or the traced call.
// `trace_name` is the trampoline's own literal (its address identifies the import to the trace's
// call counters).
template <auto Impl>
[[gnu::always_inline]] inline void ExportTrampoline(PPCContext& ctx, uint8_t* base,
                                                    const char* trace_name) {
  if (!qov::detail::import_trace_enabled) [[likely]] {
    ExportGlue<Impl>(ctx, base);
    return;
  }
  TracedExportCall<Impl>(ctx, base, trace_name);
}

// The no-return form: nothing may follow the call, so it is never traced.
template <auto Impl>
[[gnu::always_inline]] inline void NoReturnExportTrampoline(PPCContext& ctx, uint8_t* base) {
  ExportGlue<Impl>(ctx, base);
}

}  // namespace qov::kernel

// A trampoline with a host name and trace name of its own.
#define QOV_TRAMPOLINE(host_name, impl, trace_name)                \
  extern "C" void host_name(PPCContext& ctx, uint8_t* base) {      \
    ::qov::kernel::ExportTrampoline<&impl>(ctx, base, trace_name); \
  }

// The trampoline __imp__<name> of the implementation <name>_entry.
#define QOV_EXPORT(name) QOV_TRAMPOLINE(__imp__##name, name##_entry, "__imp__" #name)

// The trampoline of an implementation that never returns.
#define QOV_EXPORT_NORETURN(name)                                      \
  extern "C" void __imp__##name(PPCContext& ctx, uint8_t* base) {      \
    ::qov::kernel::NoReturnExportTrampoline<&name##_entry>(ctx, base); \
  }

// Stubs. The record's function name: the import name (plain and announcing), or the import name
// qualified with the library namespace `ns` (qualified).
#define QOV_STUB_FUNCTION(name, function_name, announce)                                         \
  extern "C" void __imp__##name(PPCContext&, uint8_t*) {                                         \
    /* Info passes only where warnings pass, so one level test covers both lines. */             \
    if (::spdlog::logger* qov_logger_ = ::qov::GetLogger(::qov::kLogKrnl);                       \
        qov_logger_ != nullptr && qov_logger_->should_log(::spdlog::level::warn)) [[unlikely]] { \
      ::qov::kernel::detail::LogStubCall(__FILE__, __LINE__, function_name, "__imp__" #name,     \
                                         (announce) ? #name : nullptr);                          \
    }                                                                                            \
  }
#define QOV_STUB(name) QOV_STUB_FUNCTION(name, "__imp__" #name, false)
#define QOV_QUALIFIED_STUB(ns, name) QOV_STUB_FUNCTION(name, #ns "::__imp__" #name, false)
#define QOV_ANNOUNCING_STUB(name) QOV_STUB_FUNCTION(name, "__imp__" #name, true)
// A plain stub generated from a name list kept in a file of its own (an X-macro list the unit
// includes, for units of hundreds of stubs): `file` names the unit, whose records would otherwise
// name the list; the line is the stub's line in the list. The same behaviour as QOV_STUB, with
// the logger check shared out of line: each stub is one jump, which keeps such a unit quick to
// compile and small.
#define QOV_STUB_IN(file, name)                                            \
  extern "C" void __imp__##name(PPCContext&, uint8_t*) {                   \
    ::qov::kernel::detail::PlainStubCall(file, __LINE__, "__imp__" #name); \
  }

// One pair of a unit's registration.
#define QOV_IMPORT(name)              \
  ::qov::kernel::ImportRegistration { \
    "__imp__" #name, &__imp__##name   \
  }

// The unit's registration: appends its pairs, in the order given, before the entry function runs.
#define QOV_EXPORT_UNIT(unit, library, ...)                                                  \
  namespace {                                                                                \
  const ::qov::kernel::ImportRegistration qov_unit_pairs_##unit[] = {__VA_ARGS__};           \
  const ::qov::kernel::ImportUnitRegistrar qov_unit_registrar_##unit(#unit, library,         \
                                                                     qov_unit_pairs_##unit); \
  }
