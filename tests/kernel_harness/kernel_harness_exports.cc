// The harness's helpers for emulated exports: calls by import name, ordinal binding, stub checks.

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "system/kernel_module.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::test {

namespace {

// Register arguments are stored as full 64-bit values, while stack arguments lose their upper
// half. With more than eight arguments, r1 must already point at a usable guest stack frame,
// because the words are written relative to it.
void SetArguments(PPCContext& ctx, uint8_t* base, std::initializer_list<uint64_t> args) {
  size_t k = 0;
  for (uint64_t value : args) {
    if (k < 8) {
      ctx.gpr(3 + static_cast<unsigned>(k)).u64 = value;
    } else {
      // The words lie 8 bytes apart: the ninth argument (k = 8) goes to r1 + 0x54, the twelfth (k
      // = 11) to r1 + 0x6C.
      PPCStoreU32(base, ctx.r1.u32 + 0x54 + 8 * static_cast<uint32_t>(k - 8),
                  static_cast<uint32_t>(value));
    }
    ++k;
  }
}

}  // namespace

PPCFunc* KernelHarness::FindExport(std::string_view import_name) {
  const kernel::ImportRegistration* pair = kernel::GetImportRegistry().Find(import_name);
  return pair ? pair->function : nullptr;
}

// The export runs directly on the current host thread and on the live context. Nothing is saved
// around the call, so the argument registers, LR and whatever the export changes stay changed
// afterwards.
uint64_t KernelHarness::CallExport(std::string_view import_name,
                                   std::initializer_list<uint64_t> args, uint32_t lr) {
  EXPECT_LE(args.size(), 12u) << import_name;
  PPCFunc* function = FindExport(import_name);
  // EXPECT records the failure and goes on, and ASSERT needs a function that returns void, so the
  // null case has to leave through its own return before the call.
  EXPECT_NE(function, nullptr) << "nothing registered under " << import_name;
  if (!function)
    return 0;
  // The calling guest thread's context: the test thread's in the test body, a body's own on the
  // guest threads the harness runs.
  runtime::ThreadState* state = runtime::ThreadState::Get();
  PPCContext& ctx = *(state ? state : test_thread_state())->context();
  uint8_t* base = memory()->virtual_membase();
  SetArguments(ctx, base, args);
  ctx.lr.u64 = lr;
  function(ctx, base);
  return ctx.r3.u64;
}

// A missing module fails the test here; a zero from the ordinal look-up is only passed on, so a
// caller that needs the binding must check for it.
uint32_t KernelHarness::BindOrdinal(std::string_view library, uint16_t ordinal) {
  system::object_ref<system::KernelModule> module = kernel_state()->GetKernelModule(library);
  EXPECT_TRUE(module) << "no kernel module " << library;
  return module ? module->GetProcAddressByOrdinal(ordinal) : 0;
}

// In contrast to CallExport, this uses the test thread's state whatever thread calls it, and it
// leaves LR as it was.
uint64_t KernelHarness::ExecuteGuest(uint32_t address, std::initializer_list<uint64_t> args) {
  PPCContext& ctx = *test_thread_state()->context();
  SetArguments(ctx, memory()->virtual_membase(), args);
  if (!dispatcher()->Execute(test_thread_state(), address))
    return runtime::FunctionDispatcher::kFailureResult;
  return ctx.r3.u64;
}

// Each stub is called three times, with the logger at info, warn and error, and each call is
// checked against a copy of the registers and of the scratch page. Failures inside the loop are
// recorded with EXPECT, never ASSERT, so that control still reaches the restore and the free at
// the end.
void KernelHarness::ExpectStubs(std::span<const std::string_view> import_names,
                                std::string_view source_file, std::string_view function_prefix,
                                bool announcing) {
  constexpr uint32_t kScratchSize = 0x1000;
  const uint32_t scratch = memory()->SystemHeapAlloc(kScratchSize);
  ASSERT_NE(scratch, 0u);
  // The fixed seed makes register and page contents the same on each run, so a failure can be
  // repeated.
  std::mt19937_64 random(0x5EED5EED);
  for (uint32_t offset = 0; offset < kScratchSize; offset += 8)
    PPCStoreU64(memory()->virtual_membase(), scratch + offset, random());
  const std::vector<uint8_t> scratch_before(Host(scratch), Host(scratch) + kScratchSize);
  // Puts the logger's earlier level back when the function ends, whatever the loop sets in
  // between.
  ScopedLogLevel level(kLogKrnl, spdlog::level::warn);
  PPCContext& ctx = *test_thread_state()->context();
  // The thread's own registers come back once the stubs ran on random ones.
  PPCContext saved;
  std::memcpy(&saved, &ctx, sizeof(PPCContext));
  // Every register but the kernel state pointer in front of them.
  constexpr size_t kRegistersFrom = sizeof(ctx.kernel_state);
  // The random fill starts right after the kernel state pointer; a field put between it and r3
  // would break that assumption, so the build stops here instead.
  static_assert(kRegistersFrom == offsetof(PPCContext, r3));

  for (std::string_view import_name : import_names) {
    SCOPED_TRACE(std::string(import_name));
    size_t registered = 0;
    // Counts over the raw list, since a look-up by name answers a single entry and could not
    // reveal a duplicate.
    for (const kernel::ImportRegistration& pair : kernel::GetImportRegistry().pairs())
      registered += import_name == pair.name;
    EXPECT_EQ(registered, 1u);
    PPCFunc* stub = FindExport(import_name);
    if (!stub)
      continue;
    // Cuts the prefix by its length of 7 characters without comparing it, so each name passed in
    // must begin with it: "__imp__Foo" gives "Foo".
    const std::string export_name(import_name.substr(std::string_view("__imp__").size()));

    for (spdlog::level::level_enum threshold :
         {spdlog::level::info, spdlog::level::warn, spdlog::level::err}) {
      level.Set(threshold);
      uint8_t* bytes = reinterpret_cast<uint8_t*>(&ctx);
      // This overwrites r1 and r13 as well, so the test thread's context is unusable for guest
      // code until it is restored. Bytes from kPPCContextStateSize on are neither filled nor
      // compared.
      for (size_t at = kRegistersFrom; at + 8 <= kPPCContextStateSize; at += 8) {
        const uint64_t value = random();
        std::memcpy(bytes + at, &value, sizeof(value));
      }
      // The argument registers point into the page, under random upper halves.
      for (unsigned r = 3; r <= 10; ++r)
        ctx.gpr(r).u64 = (random() << 32) | (scratch + 8 * (random() % (kScratchSize / 8)));
      PPCContext before;
      std::memcpy(&before, &ctx, sizeof(PPCContext));
      log().Clear();
      stub(ctx, memory()->virtual_membase());
      EXPECT_EQ(std::memcmp(&before, &ctx, kPPCContextStateSize), 0) << "registers changed";
      EXPECT_EQ(std::memcmp(scratch_before.data(), Host(scratch), kScratchSize), 0)
          << "guest memory changed";

      std::vector<LogRecord> expected;
      // Lower levels let more through: an announcing stub owes two lines at info, one at warn and
      // none at error.
      if (announcing && threshold <= spdlog::level::info)
        expected.push_back({spdlog::level::info, "krnl", export_name + " called"});
      if (threshold <= spdlog::level::warn)
        expected.push_back({spdlog::level::warn, "krnl", std::string(import_name) + " STUB"});
      const std::vector<LogRecord> lines = log().Records();
      EXPECT_EQ(lines.size(), expected.size()) << "at level " << threshold;
      // The loop below indexes both lists by the same i, so unequal lengths must not reach it.
      if (lines.size() != expected.size())
        continue;
      for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].message, expected[i].message);
        EXPECT_EQ(lines[i].logger, "krnl");
        EXPECT_EQ(lines[i].file, source_file);
        EXPECT_EQ(lines[i].function, std::string(function_prefix) + std::string(import_name));
      }
    }
  }
  std::memcpy(&ctx, &saved, sizeof(PPCContext));
  memory()->SystemHeapFree(scratch);
}

}  // namespace qov::test
