// The information and loader exports (xam_info): resource locators, date and time texts (under
// the zone of the run's TZ, cross-checked against Python's datetime), launch data, the online
// schema block, the system-library heap, the execution ID and title ID of real images, and ending
// the title from a guest thread.

#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fresh_process.h"
#include "core/cvar.h"
#include "log_levels.h"
#include "system/guest_range.h"
#include "system/memory.h"
#include "system/memory_diagnostics.h"
#include "system/object_table.h"
#include "system/user_module.h"
#include "system_modules_fixture.h"
#include "tools/xex_writer/xex_writer.h"

extern "C" void __imp__XamLoaderTerminateTitle(PPCContext& ctx, uint8_t* base);

namespace qov::test {
namespace {

constexpr uint32_t kUntouched = 0xABAB;

class XamInfoTest : public SystemModulesTest {
 protected:
  // A guest block of `size` bytes filled with 0xAB.
  uint32_t Scratch(uint32_t size = 0x1000) {
    const uint32_t address = memory()->SystemHeapAlloc(size, 32, 1);
    EXPECT_NE(address, 0u);
    if (address != 0)
      std::memset(Host(address), 0xAB, size);
    return address;
  }
  // A guest name written into a block of its own.
  uint32_t Name(std::u16string_view text) {
    const uint32_t address = Scratch(static_cast<uint32_t>(text.size() * 2 + 2));
    WriteUtf16(address, text);
    return address;
  }
  // A writable block whose last byte is the last committed one before free memory.
  uint32_t EdgeOfMemory(uint32_t size) {
    const uint32_t block = Scratch(0x1000);
    EXPECT_FALSE(runtime::IsGuestRangeWritable(block + 0x1000, 2)) << "the next page is in use";
    return block + 0x1000 - size;
  }
};

// The text the buffer holds, and whether the unit after its terminator still reads untouched.
struct Written {
  std::u16string text;
  bool tail_untouched;
};

TEST_F(XamInfoTest, ResourceLocatorsWriteCutTextsAndRefuseBadBuffers) {
  ScopedLogLevel debug(kLogKrnl, spdlog::level::debug);
  const uint32_t abc = Name(u"abc");
  const uint32_t c = Name(u"c");
  const uint32_t r = Name(u"r");
  // An unpaired high surrogate becomes U+FFFD.
  const uint32_t broken = Name(u"a\xD800z");
  struct Case {
    const char* what;
    const char* export_name;
    std::vector<uint64_t> head;  // the arguments before buffer and size
    uint32_t size;
    std::u16string expected;  // empty with `untouched`: nothing written
    bool untouched = false;
  };
  const Case cases[] = {
      {"gamercard",
       "XamBuildGamercardResourceLocator",
       {abc},
       64,
       u"file://media:/gamercrd.xzp#abc"},
      {"cut to 5", "XamBuildGamercardResourceLocator", {abc}, 5, u"file"},
      {"cut to 1", "XamBuildGamercardResourceLocator", {abc}, 1, u""},
      {"size 0", "XamBuildGamercardResourceLocator", {abc}, 0, u"", true},
      {"section", "XamBuildResourceLocator", {0xF8000004, c, r}, 64, u"section://F8000004,c#r"},
      {"null names", "XamBuildResourceLocator", {0, 0, 0}, 64, u"file://media:/.xzp#"},
      {"shared",
       "XamBuildSharedSystemResourceLocator",
       {abc},
       64,
       u"file://media:/shrdres.xzp#abc"},
      {"legacy",
       "XamBuildLegacySystemResourceLocator",
       {abc},
       64,
       u"file://media:/shrdres.xzp#abc"},
      {"xam", "XamBuildXamResourceLocator", {abc}, 64, u"file://media:/xam.xzp#abc"},
      {"surrogate",
       "XamBuildGamercardResourceLocator",
       {broken},
       64,
       u"file://media:/gamercrd.xzp#a\xFFFDz"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t buffer = Scratch(256);
    log().Clear();
    const std::string name = std::string("__imp__") + k.export_name;
    const uint64_t answer =
        k.head.size() == 1 ? CallExport(name, {k.head[0], buffer, k.size})
                           : CallExport(name, {k.head[0], k.head[1], k.head[2], buffer, k.size});
    EXPECT_EQ(answer, 0u);
    if (k.untouched) {
      EXPECT_EQ(LoadBE16(buffer), kUntouched);
      continue;
    }
    EXPECT_EQ(ReadUtf16(buffer), k.expected);
    EXPECT_EQ(LoadBE16(buffer + 2 * (k.expected.size() + 1)), kUntouched);
    EXPECT_EQ(log().Has("returning locator to local file"), k.head.size() == 1 || k.head[0] == 0);
  }
  EXPECT_TRUE(
      log().Has("XamBuildResourceLocator(gamercrd) returning locator to local file "
                "gamercrd.xzp"));

  // A null buffer, or one whose size runs past committed memory, is refused and not written.
  const uint32_t edge = EdgeOfMemory(8);
  EXPECT_EQ(CallExport("__imp__XamBuildGamercardResourceLocator", {abc, 0, 10}), 87u);
  EXPECT_EQ(CallExport("__imp__XamBuildGamercardResourceLocator", {abc, edge, 5}), 87u);
  EXPECT_EQ(LoadBE32(edge), 0xABABABABu);
  EXPECT_EQ(CallExport("__imp__XamBuildGamercardResourceLocator", {abc, edge, 4}), 0u);
  EXPECT_EQ(ReadUtf16(edge, 4), u"fil");
}

// A file time for a Unix time.
uint64_t FileTime(int64_t unix_seconds) {
  return static_cast<uint64_t>(unix_seconds + 11644473600ll) * 10000000ull;
}

// Date and time texts for Unix times, as Python's datetime gives them in the zone of TZ (the
// host's local zone when TZ is not set).
std::vector<std::string> PythonTexts(const std::vector<int64_t>& times) {
  std::string list;
  for (int64_t t : times)
    list += fmt::format("{},", t);
  const std::string command = fmt::format(
      "python3 -c \"import os, datetime, zoneinfo\n"
      "tz = os.environ.get('TZ')\n"
      "zone = zoneinfo.ZoneInfo(tz) if tz else None\n"
      "for t in [{}]:\n"
      "  d = datetime.datetime.fromtimestamp(t, zone)\n"
      "  print(d.strftime('%m/%d/%Y %H:%M'))\"",
      list);
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return lines;
  char line[64];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

TEST_F(XamInfoTest, DateAndTimeTextsFollowTheLocalZone) {
  const char* tz = std::getenv("TZ");
  const std::string zone = tz ? tz : "";
  // 5 March 2024, 07:08 local time in this zone.
  struct tm local {};
  local.tm_year = 124;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_isdst = -1;
  const int64_t march5 = mktime(&local);

  // A daylight-saving change of the zone, one Unix time on each side of it with the local
  // times the zone shows there.
  struct Change {
    const char* zone;
    int64_t before, after;
    const char* before_text;
    const char* after_text;
  };
  const Change changes[] = {
      // 31 March 2024, 01:00 UTC: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin", 1711845000, 1711848600, "01:30", "03:30"},
      // 10 March 2024, 07:00 UTC: 02:00 EST becomes 03:00 EDT.
      {"America/New_York", 1710052200, 1710055800, "01:30", "03:30"},
  };
  std::vector<int64_t> times = {march5, 0, 951782400 /* 29 February 2000 */, 4102444799};
  for (const Change& change : changes) {
    if (zone == change.zone) {
      times.push_back(change.before);
      times.push_back(change.after);
    }
  }
  const std::vector<std::string> expected = PythonTexts(times);
  ASSERT_EQ(expected.size(), times.size()) << "python3 with zoneinfo is needed";
  EXPECT_EQ(expected[0], "03/05/2024 07:08");
  for (const Change& change : changes) {
    if (zone == change.zone) {
      EXPECT_EQ(expected[expected.size() - 2].substr(11), change.before_text);
      EXPECT_EQ(expected.back().substr(11), change.after_text);
    }
  }

  const uint32_t buffer = Scratch(64);
  for (size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    std::memset(Host(buffer), 0xAB, 64);
    // r3 is not read and comes back as the guest passed it.
    EXPECT_EQ(
        CallExport("__imp__XamFormatDateString", {0x12345678, FileTime(times[i]), buffer, 16}),
        0x12345678u);
    const std::string date = expected[i].substr(0, 10);
    EXPECT_EQ(ReadUtf16(buffer), std::u16string(date.begin(), date.end()));
    // Ten characters, the terminator, then the rest of the 16 zeroed.
    for (uint32_t unit = 10; unit < 16; ++unit)
      EXPECT_EQ(LoadBE16(buffer + 2 * unit), 0u) << unit;
    EXPECT_EQ(LoadBE16(buffer + 32), kUntouched);

    EXPECT_EQ(CallExport("__imp__XamFormatTimeString", {0x9ABC, FileTime(times[i]), buffer, 16}),
              0x9ABCu);
    const std::string time = expected[i].substr(11);
    EXPECT_EQ(ReadUtf16(buffer), std::u16string(time.begin(), time.end()));
  }

  // A 3-character buffer keeps "03" and the terminator.
  std::memset(Host(buffer), 0xAB, 64);
  CallExport("__imp__XamFormatDateString", {0, FileTime(march5), buffer, 3});
  EXPECT_EQ(ReadUtf16(buffer), u"03");
  EXPECT_EQ(LoadBE16(buffer + 6), kUntouched);

  // Size 0, a null buffer and a buffer running past committed memory: nothing written.
  std::memset(Host(buffer), 0xAB, 64);
  CallExport("__imp__XamFormatDateString", {0, FileTime(march5), buffer, 0});
  EXPECT_EQ(LoadBE16(buffer), kUntouched);
  CallExport("__imp__XamFormatTimeString", {0, FileTime(march5), 0, 16});
  const uint32_t edge = EdgeOfMemory(8);
  CallExport("__imp__XamFormatDateString", {0, FileTime(march5), edge, 5});
  EXPECT_EQ(LoadBE32(edge), 0xABABABABu);
}

TEST_F(XamInfoTest, LaunchDataRoundTrip) {
  const uint32_t buffer = Scratch(64);
  const uint32_t out = Scratch(4);
  // Nothing set yet: 1168, the buffer untouched, the size query writes 0.
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchData", {buffer, 16}), 1168u);
  EXPECT_EQ(LoadBE32(buffer), 0xABABABABu);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchDataSize", {out}), 1168u);
  EXPECT_EQ(LoadBE32(out), 0u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchDataSize", {0}), 87u);

  const uint32_t data = Scratch(16);
  for (uint32_t i = 0; i < 16; ++i)
    Store8(data + i, static_cast<uint8_t>(i + 1));
  EXPECT_EQ(CallExport("__imp__XamLoaderSetLaunchData", {data, 16}), 0u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchDataSize", {out}), 0u);
  EXPECT_EQ(LoadBE32(out), 16u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchData", {buffer, 8}), 0u);
  EXPECT_EQ(LoadBE64(buffer), 0x0102030405060708ull);
  EXPECT_EQ(LoadBE32(buffer + 8), 0xABABABABu);

  // Refused sets keep the stored data: a null pointer with a size, a range past memory.
  EXPECT_EQ(CallExport("__imp__XamLoaderSetLaunchData", {0, 16}), 87u);
  EXPECT_EQ(CallExport("__imp__XamLoaderSetLaunchData", {EdgeOfMemory(8), 16}), 87u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchData", {0, 8}), 87u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchData", {EdgeOfMemory(4), 8}), 87u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchDataSize", {out}), 0u);
  EXPECT_EQ(LoadBE32(out), 16u);

  // Size 0 empties it.
  EXPECT_EQ(CallExport("__imp__XamLoaderSetLaunchData", {data, 0}), 0u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetLaunchDataSize", {out}), 1168u);
  EXPECT_EQ(LoadBE32(out), 0u);
}

TEST_F(XamInfoTest, AllocFreeAndTheFixedAnswers) {
  const uint32_t out = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamAlloc", {0x12, 10, out}), 0u);
  const uint32_t block = LoadBE32(out);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(block % 32, 0u);
  for (uint32_t i = 0; i < 10; ++i)
    EXPECT_EQ(Load8(block + i), 0u) << i;
  EXPECT_EQ(CallExport("__imp__XamFree", {block}), 0u);
  EXPECT_EQ(CallExport("__imp__XamFree", {0}), 0u);
  // A null or unwritable out-value allocates nothing.
  EXPECT_EQ(CallExport("__imp__XamAlloc", {0, 10, 0}), 87u);
  EXPECT_EQ(CallExport("__imp__XamAlloc", {0, 10, EdgeOfMemory(2)}), 87u);

  EXPECT_EQ(CallExport("__imp__XamLoaderGetDvdTrayState", {0}), 0u);
  EXPECT_EQ(CallExport("__imp__XamLoaderGetDvdTrayState", {out}), 0u);
  EXPECT_EQ(LoadBE32(out), 1u);

  ScopedLogLevel trace(kLogKrnl, spdlog::level::trace);
  struct Fixed {
    const char* name;
    uint64_t answer;
  };
  for (const Fixed& f : {Fixed{"XamFeatureEnabled", 0}, Fixed{"XamGetSystemVersion", 0},
                         Fixed{"XGetAVPack", 6}, Fixed{"XGetGameRegion", 0xFFFF},
                         Fixed{"XGetLanguage", 1}, Fixed{"XamQueryLiveHiveW", 0xC00000EF},
                         Fixed{"XamSwapDisc", 0}, Fixed{"XCustomRegisterDynamicActions", 0x77}}) {
    EXPECT_EQ(CallExport(std::string("__imp__") + f.name, {0x77}), f.answer) << f.name;
  }
  EXPECT_TRUE(log().Has("[XGetAVPack] -> 6"));
  EXPECT_TRUE(log().Has("XamSwapDisc(119) - stub, returning success"));
}

// XamFree frees only a block XamAlloc handed out, once: the title image's first page, a block of
// the kernel's own and a block freed before are refused and stay as they are, so the next
// allocation cannot be handed a block that something else still uses.
TEST_F(XamInfoTest, XamFreeFreesOnlyWhatXamAllocHandedOut) {
  tools::XexWriteOptions options;
  ASSERT_EQ(LoadTitleImage(options), 0u);
  ASSERT_TRUE(runtime::IsGuestRangeReadable(memory(), 0x82000000, 4));
  const uint32_t kernels = memory()->SystemHeapAlloc(64);
  ASSERT_NE(kernels, 0u);
  const uint32_t out = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamAlloc", {0, 64, out}), 0u);
  const uint32_t block = LoadBE32(out);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(CallExport("__imp__XamFree", {block}), 0u);
  log().Clear();
  for (const uint32_t address : {0x82000000u, kernels, block, block + 32}) {
    SCOPED_TRACE(fmt::format("{:08X}", address));
    EXPECT_EQ(CallExport("__imp__XamFree", {address}), 87u);
    EXPECT_TRUE(log().Has(fmt::format("XamFree({:08X}): no block XamAlloc handed out", address)));
  }
  EXPECT_TRUE(runtime::IsGuestRangeReadable(memory(), 0x82000000, 4)) << "the image is mapped";
  EXPECT_TRUE(runtime::IsGuestRangeWritable(memory(), kernels, 64));
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(CallExport("__imp__XamAlloc", {0, 64, out}), 0u);
    EXPECT_NE(LoadBE32(out), kernels) << "a block still in use handed out again";
  }
}

TEST_F(XamInfoTest, OnlineSchemaIsMadeOnceAndAFailedAllocationIsRetried) {
  // The block's address is process-wide: the check runs in a process of its own.
  testing::ExpectInFreshProcess([this] {
    testing::ChildChecks checks;
    memory::ResetAllocFailureStateForTesting();
    cvar::FindFlag("debug_fail_alloc_at")->setter("0x30000000");
    cvar::FindFlag("debug_fail_alloc_nth")->setter("0");
    checks.Check(CallExport("__imp__XamGetOnlineSchema") == 0, "a failed allocation answers 0");
    cvar::FindFlag("debug_fail_alloc_at")->setter("0");
    const auto address = static_cast<uint32_t>(CallExport("__imp__XamGetOnlineSchema"));
    checks.Check(address != 0, "the next call makes the block");
    checks.Check(CallExport("__imp__XamGetOnlineSchema") == address, "one address");
    checks.Check(LoadBE32(address) == address + 8, "first word: address + 8");
    checks.Check(LoadBE32(address + 4) == 44, "second word: 44");
    const uint8_t schema[44] = {0,    0,    0, 0, 0,    0, 0, 0,    0,    0, 0, 0, 0, 0,   0,
                                0x2C, 0,    0, 0, 0x2C, 0, 0, 0,    0x2C, 0, 0, 0, 4, 0,   0,
                                0,    0x2C, 0, 0, 0,    0, 0, 0x2C, 0,    0, 0, 0, 0, 0x18};
    checks.Check(std::memcmp(Host(address + 8), schema, 44) == 0, "the schema bytes");
    return checks.failures();
  });
}

// The sample title's image, as its game folder holds it.
TEST_F(XamInfoTest, ExecutionIdAndTitleIdOfTheSampleImage) {
  for (const char* name : {"default.xex", "default.xexp"}) {
    std::filesystem::copy_file(std::filesystem::path(QOV_SAMPLE_GAME_DIR) / name,
                               game_folder() / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  ASSERT_EQ(runtime()->LoadXexImage("game:\\default.xex"), 0u);
  const uint32_t out = Scratch(4);
  ASSERT_EQ(CallExport("__imp__XamGetExecutionId", {out}), 0u);
  const uint32_t record = LoadBE32(out);
  EXPECT_EQ(LoadBE32(record + 12), 0x6E1F0C37u);
  EXPECT_EQ(CallExport("__imp__XamGetCurrentTitleId"), 0x6E1F0C37u);
  EXPECT_EQ(CallExport("__imp__XamGetExecutionId", {0}), 0xC000000Du);
}

TEST_F(XamInfoTest, ExecutionIdLookupFailures) {
  const uint32_t out = Scratch(4);
  // No executable module yet.
  EXPECT_EQ(CallExport("__imp__XamGetCurrentTitleId"), 0u);

  tools::XexWriteOptions options;
  options.title_id = 0x41560001;
  options.write_execution_info = false;
  ASSERT_EQ(LoadTitleImage(options), 0u);
  EXPECT_EQ(CallExport("__imp__XamGetExecutionId", {out}), 0xC0000225u);
  EXPECT_EQ(LoadBE32(out), 0xABABABABu);
  EXPECT_EQ(CallExport("__imp__XamGetCurrentTitleId"), 0u);

  // The header copy lives with the module: unloading frees it, and the lookup then fails.
  system::object_ref<system::UserModule> module = kernel_state()->GetExecutableModule();
  ASSERT_TRUE(module);
  EXPECT_NE(module->guest_header_address(), 0u);
  uint32_t value = 0;
  EXPECT_EQ(module->GetOptHeaderGuest(0x00010201, &value), 0u);  // image base, held inline
  EXPECT_EQ(value, 0x82000000u);
  module->Unload();
  EXPECT_EQ(module->guest_header_address(), 0u);
  EXPECT_EQ(module->GetOptHeaderGuest(0x00040006, &value), 0xC0000001u);
}

// Waits without a time-out until the title ends.
std::atomic<int> waiting{0};
void WaitForever(PPCContext& ctx, uint8_t*) {
  auto object = ctx.kernel_state->object_table()->LookupObject(ctx.r3.u32);
  waiting.fetch_add(1);
  object->Wait(3, 1, false, nullptr);
}

std::atomic<bool> returned{false};
void TerminateFromGuest(PPCContext& ctx, uint8_t* base) {
  ctx.lr.u64 = 0x82250F00;
  __imp__XamLoaderTerminateTitle(ctx, base);
  returned = true;
}

TEST_F(XamInfoTest, TerminateTitleEndsTheCallerAndTheWaitingThreads) {
  waiting = 0;
  returned = false;
  auto event = MakeEvent(true);
  std::vector<system::object_ref<system::XThread>> threads;
  for (int i = 0; i < 2; ++i)
    threads.push_back(CreateThread(BindFunction(&WaitForever), event->handle()));
  ASSERT_TRUE(Eventually([] { return waiting.load() == 2; }));
  auto caller = CreateThread(BindFunction(&TerminateFromGuest), 0);
  ASSERT_TRUE(WaitForExit(caller.get()));
  for (auto& thread : threads)
    EXPECT_TRUE(WaitForExit(thread.get()));
  EXPECT_FALSE(returned.load()) << "the export returned to the guest";
  EXPECT_EQ(caller->exit_code(), 0u);
  EXPECT_EQ(kernel_state()->object_table()->handle_count(), 0u);
}

}  // namespace
}  // namespace qov::test
