// The stub unit of the system library (xam_misc): its registration against the export table, the
// stubs' purity, XNetLogonGetTitleID's once-per-call-site warning, binding every ordinal, the
// sample title's rows and the title-id set at process exit.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/export_unit.h"
#include "kernel/xam/xam_module.h"
#include "sample_title.h"
#include "system/export_table.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

constexpr std::string_view kUnitFile = "src/kernel/xam/xam_misc.cc";
constexpr std::string_view kTitleId = "__imp__XNetLogonGetTitleID";

// The unit's block of the registry.
std::span<const kernel::ImportRegistration> MiscPairs() {
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  for (const kernel::ImportUnit& unit : registry.units()) {
    if (std::string_view(unit.name) == "xam_misc")
      return registry.pairs().subspan(unit.first, unit.count);
  }
  ADD_FAILURE() << "xam_misc is not linked";
  return {};
}

// XNetLogonGetTitleID's keys stay for the life of the process: each case takes selectors that no
// earlier case (or repetition) used.
uint32_t FreshSelector() {
  static std::mt19937 random{std::random_device{}()};
  static std::set<uint32_t> used;
  uint32_t selector;
  do {
    selector = static_cast<uint32_t>(random());
  } while (!used.insert(selector).second);
  return selector;
}

std::string TitleIdWarning(uint32_t lr, uint32_t selector) {
  return fmt::format(
      "XNetLogonGetTitleID stub (guest caller LR/return={:#010x}, r3 selector={:#010x}); "
      "preserving r3",
      lr, selector);
}
std::string UnavailableWarning(uint32_t selector) {
  return fmt::format(
      "XNetLogonGetTitleID stub (guest caller LR unavailable: no bound guest PPCContext, r3 "
      "selector={:#010x}); preserving r3",
      selector);
}

TEST(XamMiscRegistryTest, TheTableInByteOrderEachNameAFunctionRowOfItsOwn) {
  const std::span<const kernel::ImportRegistration> pairs = MiscPairs();
  ASSERT_EQ(pairs.size(), 993u);
  runtime::ExportTableRegistry tables;
  tables.RegisterTable("xam.xex", kernel::xam::XamModule::ExportDefinitions());

  std::set<PPCFunc*> functions;
  std::set<uint16_t> ordinals;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const std::string_view name = pairs[i].name;
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(name.starts_with("__imp__"));
    if (i > 0) {
      EXPECT_LT(std::string_view(pairs[i - 1].name), name) << "out of byte order";
    }
    EXPECT_TRUE(functions.insert(pairs[i].function).second) << "shares a host function";
    // A look-up of the whole name lands on this very pair (a name that begins another, such as
    // Sleep and SleepEx, finds its own row).
    EXPECT_EQ(kernel::GetImportRegistry().Find(name), &pairs[i]);
    const runtime::Export* row = tables.GetExportByName("xam.xex", name.substr(7));
    ASSERT_NE(row, nullptr) << "no row in xam.xex";
    EXPECT_EQ(row->type, runtime::Export::kFunction);
    EXPECT_TRUE(ordinals.insert(row->ordinal).second) << "ordinal " << row->ordinal << " twice";
  }
  EXPECT_EQ(tables.GetExportByName("xam.xex", "XNetLogonGetTitleID")->ordinal, 310);

  // Where the families meet, and the trampoline between its two neighbours.
  const std::pair<size_t, const char*> positions[] = {
      {0, "__imp__CancelWaitableTimer"},
      {1, "__imp__ControlPackGetCursorPosition"},
      {183, "__imp__WideCharToMultiByte"},
      {184, "__imp__XAutomationpBindController"},
      {362, "__imp__XamDbgSetOutputLevel"},
      {363, "__imp__XamDebugGetBackURI"},
      {538, "__imp__XamLrcVerifyClientId"},
      {539, "__imp__XamMarkInternalAccountTrustedOnConsole"},
      {746, "__imp__XamXtwManagerSetValue"},
      {747, "__imp__XampCallXAccountTransitionStoredValuePointsToCurrency"},
      {982, "__imp__XuiVisualSetBasePath"},
      {983, "__imp__lstrcatA"},
      {992, "__imp__wsprintfW"},
  };
  for (const auto& [index, name] : positions)
    EXPECT_STREQ(pairs[index].name, name) << index;
  const kernel::ImportRegistration* title_id = kernel::GetImportRegistry().Find(kTitleId);
  ASSERT_NE(title_id, nullptr);
  ASSERT_GT(title_id, pairs.data());
  EXPECT_STREQ(title_id[-1].name, "__imp__XNetLogonGetTicketOpt");
  EXPECT_STREQ(title_id[1].name, "__imp__XNetLogonGetTitleVersion");

  // Names no row of the unit answers: XamAlloc (implemented elsewhere), a letter in the wrong
  // case, the shorter namesakes of two stubs, a name cut short or run on.
  for (std::string_view other : {"__imp__XamAlloc", "__imp__ControlPackNuiCursorSetTrackingId",
                                 "__imp__XamReadTileToTexture", "__imp__XamWriteGamerTile",
                                 "__imp__Slee", "__imp__Sleep ", "__imp__sleep", "Sleep"}) {
    const kernel::ImportRegistration* found = kernel::GetImportRegistry().Find(other);
    EXPECT_TRUE(found == nullptr || found < pairs.data() || found >= pairs.data() + pairs.size())
        << other << " found " << found->name;
  }
}

class XamMiscTest : public SystemModulesTest {};

TEST_F(XamMiscTest, EveryStubLeavesTheGuestAlone) {
  std::vector<std::string_view> stubs;
  for (const kernel::ImportRegistration& pair : MiscPairs()) {
    if (pair.name != kTitleId)
      stubs.push_back(pair.name);
  }
  ASSERT_EQ(stubs.size(), 992u);
  ExpectStubs(stubs, kUnitFile);

  // No once-guard: every call logs again.
  log().Clear();
  for (uint64_t r3 : {0ull, 0xFFFFFFFFull, 0x8000000000000000ull})
    EXPECT_EQ(CallExport("__imp__Refresh_0", {r3}), r3);
  EXPECT_EQ(log().Count("__imp__Refresh_0 STUB"), 3u);
  EXPECT_EQ(log().Records().size(), 3u);
}

TEST_F(XamMiscTest, TitleIdWarnsOncePerCallSiteAndSelector) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::warn);
  const uint32_t s = FreshSelector(), t = FreshSelector(), quiet = FreshSelector();
  constexpr uint32_t kSiteA = 0x82250728, kSiteB = 0x8225073C;
  struct Call {
    uint32_t lr;
    uint64_t r3;
    bool warns;
  };
  const Call calls[] = {
      {kSiteA, s, true},
      {kSiteA, s, false},                          // the same site and selector
      {kSiteA, 0xFFFFFFFF00000000ull | s, false},  // r3's upper half is no part of the key
      {kSiteB, s, true},                           // another site
      {kSiteA, t, true},                           // another selector
      {kSiteB, t, true},
      {kSiteB, 0x0000000100000000ull | t, false},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(fmt::format("lr {:08X} r3 {:X}", call.lr, call.r3));
    log().Clear();
    // The upper half of r3 is cleared, the lower half kept.
    EXPECT_EQ(CallExport(kTitleId, {call.r3}, call.lr), call.r3 & 0xFFFFFFFF);
    const std::vector<LogRecord> lines = log().Records();
    ASSERT_EQ(lines.size(), call.warns ? 1u : 0u);
    if (call.warns) {
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
      EXPECT_EQ(lines[0].logger, "krnl");
      EXPECT_EQ(lines[0].message, TitleIdWarning(call.lr, static_cast<uint32_t>(call.r3)));
      EXPECT_EQ(lines[0].file, kUnitFile);
      EXPECT_EQ(lines[0].function, "qov::kernel::xam::XNetLogonGetTitleID_entry");
    }
  }

  // A key first seen while warnings are off is never reported.
  level.Set(spdlog::level::err);
  log().Clear();
  EXPECT_EQ(CallExport(kTitleId, {quiet}, kSiteA), quiet);
  level.Set(spdlog::level::warn);
  EXPECT_EQ(CallExport(kTitleId, {quiet}, kSiteA), quiet);
  EXPECT_TRUE(log().Empty());

  // Through a bound thunk the caller is the dispatcher's call (its LR sentinel).
  const uint32_t thunk = BindOrdinal("xam.xex", 310);
  ASSERT_NE(thunk, 0u);
  log().Clear();
  EXPECT_EQ(ExecuteGuest(thunk, {0xABCD000000000000ull | s}), s);
  EXPECT_EQ(ExecuteGuest(thunk, {s}), s);
  EXPECT_EQ(log().Count(TitleIdWarning(0xBCBCBCBC, s)), 1u);
}

TEST_F(XamMiscTest, TitleIdWithoutABoundContextCountsAsLrZero) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::warn);
  const uint32_t s = FreshSelector();
  log().Clear();
  // A plain host thread: no ThreadState, so the LR of the context it passes is not consulted.
  uint64_t result = 0;
  std::thread([&] {
    PPCContext ctx{};
    ctx.r3.u64 = 0x7700000000000000ull | s;
    ctx.lr.u64 = 0x82001234;
    PPCFunc* title_id = FindExport(kTitleId);
    title_id(ctx, nullptr);
    result = ctx.r3.u64;
  }).join();
  EXPECT_EQ(result, s);
  EXPECT_EQ(log().Count(UnavailableWarning(s)), 1u);
  EXPECT_EQ(log().Records().size(), 1u);
  // The same selector from a guest caller with LR 0 has the same key.
  log().Clear();
  EXPECT_EQ(CallExport(kTitleId, {s}, 0), s);
  EXPECT_TRUE(log().Empty());
  // LR 0x82001234, the context's, is a key of its own.
  EXPECT_EQ(CallExport(kTitleId, {s}, 0x82001234), s);
  EXPECT_EQ(log().Count(TitleIdWarning(0x82001234, s)), 1u);
}

TEST_F(XamMiscTest, ThreadsWithOneNewKeyLogOnce) {
  ScopedLogLevel level(kLogKrnl, spdlog::level::warn);
  const uint32_t s = FreshSelector();
  PPCFunc* title_id = FindExport(kTitleId);
  ASSERT_NE(title_id, nullptr);
  log().Clear();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      PPCContext ctx{};
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int call = 0; call < 100; ++call) {
        ctx.r3.u64 = s;
        title_id(ctx, nullptr);
        right.fetch_add(ctx.r3.u64 == s);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(right.load(), kThreads * 100);
  EXPECT_EQ(log().Count(UnavailableWarning(s)), 1u);
  EXPECT_EQ(log().Records().size(), 1u);
}

TEST_F(XamMiscTest, EveryOrdinalBindsItsOwnHostFunctionOnce) {
  QuietLog quiet_sys(kLogSys);
  QuietLog quiet_krnl(kLogKrnl);
  const runtime::ExportTableRegistry* tables = runtime()->export_tables();
  std::set<uint32_t> thunks;
  for (const kernel::ImportRegistration& pair : MiscPairs()) {
    SCOPED_TRACE(pair.name);
    const runtime::Export* row = tables->GetExportByName("xam.xex", pair.name + 7);
    ASSERT_NE(row, nullptr);
    const uint32_t thunk = BindOrdinal("xam.xex", row->ordinal);
    ASSERT_NE(thunk, 0u);
    EXPECT_TRUE(thunks.insert(thunk).second) << "thunk shared";
    EXPECT_EQ(dispatcher()->LookupFunction(thunk), pair.function);
    EXPECT_EQ(BindOrdinal("xam.xex", row->ordinal), thunk);
  }
  // Both kinds run through the dispatcher: a stub leaves all of r3, the title id clears its top.
  EXPECT_EQ(ExecuteGuest(BindOrdinal("xam.xex", 310), {0x1234567800000042ull}), 0x42u);
  const uint16_t sleep = tables->GetExportByName("xam.xex", "Sleep")->ordinal;
  EXPECT_EQ(ExecuteGuest(BindOrdinal("xam.xex", sleep), {0x1234567800000042ull}),
            0x1234567800000042ull);
}

TEST_F(XamMiscTest, SecondBindUsesTheCache) {
  ScopedLogLevel debug(kLogSys, spdlog::level::debug);
  const uint16_t ordinal =
      runtime()->export_tables()->GetExportByName("xam.xex", "lstrcpyW")->ordinal;
  log().Clear();
  const uint32_t thunk = BindOrdinal("xam.xex", ordinal);
  EXPECT_EQ(log().Count(fmt::format("GetProcAddressByOrdinal: lstrcpyW ({:04X}) in xam.xex -> "
                                    "thunk at {:08X}",
                                    ordinal, thunk)),
            1u);
  log().Clear();
  EXPECT_EQ(BindOrdinal("xam.xex", ordinal), thunk);
  EXPECT_EQ(log().Count(fmt::format(
                "GetProcAddressByOrdinal: lstrcpyW ({:04X}) in xam.xex -> cached thunk {:08X}",
                ordinal, thunk)),
            1u);
  EXPECT_FALSE(log().Has("searching registry"));
  EXPECT_FALSE(log().Has("-> thunk at"));
}

// The sample title's import thunks (its function rows) run the same host functions as its direct
// calls, and its copy of the title's download query sees what the stubs leave.
TEST_F(XamMiscTest, SampleTitleRowsAndDownloadQuery) {
  const std::pair<const uint32_t*, std::string_view> thunks[] = {
      {sample::kTitleIdThunks, kTitleId},
      {sample::kDownloadStatusThunks, "__imp__XamBackgroundDownloadItemGetStatus"},
      {sample::kDownloadHistoryStatusThunks, "__imp__XamBackgroundDownloadItemGetHistoryStatus"},
  };
  for (const auto& [addresses, name] : thunks) {
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(dispatcher()->LookupFunction(addresses[i]), FindExport(name)) << name;
  }

  ScopedLogLevel level(kLogKrnl, spdlog::level::warn);
  const uint32_t block = memory()->SystemHeapAlloc(32);
  const uint32_t answer = block + 16;
  for (uint32_t at = 0; at < 16; at += 4)
    StoreBE32(block + at, 0xB10C0000 | at);
  StoreBE32(answer, 0xFFFFFFFF);
  log().Clear();
  EXPECT_EQ(ExecuteGuest(sample::kDownloadStatus, {0x1234, block, answer}), 0u);
  EXPECT_EQ(LoadBE32(answer), 1168u);
  for (uint32_t at = 0; at < 16; at += 4)
    EXPECT_EQ(LoadBE32(block + at), 0xB10C0000 | at);
  EXPECT_EQ(log().Count("__imp__XamBackgroundDownloadItemGetStatus STUB"), 1u);
  EXPECT_FALSE(log().Has("GetHistoryStatus"));
  memory()->SystemHeapFree(block);
}

// The title-id set outlives the exit handlers: a call made after them (a guest thread still
// running while the process exits) finds the keys seen before and answers its selector.
TEST(XamMiscExitTest, TitleIdCallsDuringExitFindTheSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LogCapture* lines = new LogCapture();
        static PPCFunc* title_id = nullptr;
        if (const kernel::ImportRegistration* pair = kernel::GetImportRegistry().Find(kTitleId))
          title_id = pair->function;
        if (!title_id)
          std::_Exit(3);
        // Registered before the set exists, so it runs after anything the set registers.
        std::atexit([] {
          PPCContext ctx{};
          ctx.r3.u64 = 0xC0FFEE;
          title_id(ctx, nullptr);
          const bool ok = ctx.r3.u64 == 0xC0FFEE && lines->Count("selector=0x00c0ffee") == 1u;
          std::_Exit(ok ? 0 : 1);
        });
        PPCContext ctx{};
        ctx.r3.u64 = 0xC0FFEE;
        title_id(ctx, nullptr);
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qov::test
