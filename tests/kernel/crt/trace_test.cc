// The two trampoline families of the file functions: the registered imports trace under the
// export's name, the replacements under "qovcrt_" plus the name. ctest runs these tests once with
// the import trace off and once with it on (tests/kernel/crt/CMakeLists.txt).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/temp_folder.h"
#include "core/import_trace.h"
#include "filesystem/virtual_file_system.h"
#include "kernel/crt/file.h"
#include "kernel/crt/heap.h"
#include "kernel/crt/string_memory.h"
#include "kernel/crt/threading.h"
#include "system/import_registry.h"
#include "system/memory.h"
#include "system/thread_state.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Checks which name each CRT function writes to the import trace, and which names the import
// registry holds. The trace tests share one path: clear the log, put arguments and a return
// address into the test thread's context, call the function, then compare the collected trace
// lines with a list built from the same values. That list stays empty unless the trace is on, so
// one test body covers both settings. The registry test makes no guest calls and needs no fixture;
// it walks the registered units and pairs.
class CrtTraceTest : public SystemModulesTest {
 protected:
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    for (const auto& record : log().Records()) {
      // The prefix test matters as well as the logger name: a refused SwitchToFiber also logs a
      // warning, which must not count as a trace line. Records keep their log order, so
      // comparisons also check the order of the calls.
      if (record.logger == "krnl" && record.message.starts_with("[imp]"))
        lines.push_back(record.message);
    }
    return lines;
  }
};

TEST_F(CrtTraceTest, RegisteredAndReplacementTrampolinesTraceTheirOwnNames) {
  const char* value = std::getenv("QOV_IMPORT_TRACE");
  // Only the exact value "1" counts as on; an unset variable or any other text means the trace
  // must be off.
  const bool traced = value && std::string(value) == "1";
  EXPECT_EQ(detail::import_trace_enabled, traced ? 1 : 0);

  TempFolder folder("qov-crt-trace");
  folder.Write("t.bin", "t");
  ASSERT_TRUE(runtime()->file_system()->MountHostFolder("trace", folder.path(), false));
  const uint32_t path = memory()->SystemHeapAlloc(32);
  // The path takes 13 bytes with its terminator, so it fits the 32-byte block.
  std::strcpy(reinterpret_cast<char*>(Host(path)), "trace:\\t.bin");

  log().Clear();
  const uint32_t first = static_cast<uint32_t>(
      CallExport("__imp__CreateFileA", {path, 0x80000000, 0, 0, 3, 0, 0}, 0x82001000));
  ASSERT_NE(first, 0xFFFFFFFFu);
  PPCContext& ctx = *test_thread_state()->context();
  // This call bypasses CallExport, so the argument registers and lr are filled by hand. The
  // different lr tells the two trace lines apart.
  ctx.r3.u64 = path;
  ctx.r4.u64 = 0x80000000;
  ctx.r5.u64 = 0;
  ctx.r6.u64 = 0;
  ctx.r7.u64 = 3;
  ctx.lr.u64 = 0x82001004;
  kernel::crt::qovcrt_CreateFileA(ctx, memory()->virtual_membase());
  // r3 carried the path in and now carries the handle. The expected line shows both, so the trace
  // has to take the arguments before the call and the result after it.
  const uint32_t second = ctx.r3.u32;
  ASSERT_NE(second, 0xFFFFFFFFu);

  std::vector<std::string> expected;
  if (traced) {
    expected = {
        fmt::format("[imp] #0 CreateFileA lr=82001000 ({:X}, 80000000, 0, 0) -> {:X}", path, first),
        fmt::format("[imp] #0 qovcrt_CreateFileA lr=82001004 ({:X}, 80000000, 0, 0) -> {:X}", path,
                    second),
    };
  }
  // Compared before the handles are closed, because CloseHandle is a traced import too and would
  // add lines of its own.
  EXPECT_EQ(TraceLines(), expected);
  EXPECT_EQ(CallExport("__imp__CloseHandle", {first}), 1u);
  EXPECT_EQ(CallExport("__imp__CloseHandle", {second}), 1u);
  memory()->SystemHeapFree(path);
}

// The fiber replacements trace under their own names too. On the test thread, which is no fiber,
// converting back answers 0 and the switch is refused.
TEST_F(CrtTraceTest, FiberReplacementsTraceTheirOwnNames) {
  const char* value = std::getenv("QOV_IMPORT_TRACE");
  const bool traced = value && std::string(value) == "1";
  PPCContext& ctx = *test_thread_state()->context();
  log().Clear();
  // Four distinct values show that the trace prints r3 to r6 in order, even for a function that
  // takes no arguments.
  ctx.r3.u64 = 0x10;
  ctx.r4.u64 = 0x20;
  ctx.r5.u64 = 0x30;
  ctx.r6.u64 = 0x40;
  ctx.lr.u64 = 0x82001010;
  kernel::crt::qovcrt_ConvertFiberToThread(ctx, memory()->virtual_membase());
  EXPECT_EQ(ctx.r3.u64, 0u);
  // Only r3 and lr are set again; the second expected line relies on r4 to r6 still holding 20, 30
  // and 40. The refused switch leaves r3 alone, so its argument reappears as the result.
  ctx.r3.u64 = 0x30001000;
  ctx.lr.u64 = 0x82001014;
  kernel::crt::qovcrt_SwitchToFiber(ctx, memory()->virtual_membase());
  std::vector<std::string> expected;
  if (traced) {
    expected = {"[imp] #0 qovcrt_ConvertFiberToThread lr=82001010 (10, 20, 30, 40) -> 0",
                "[imp] #0 qovcrt_SwitchToFiber lr=82001014 (30001000, 20, 30, 40) -> 30001000"};
  }
  EXPECT_EQ(TraceLines(), expected);
}

// The heap and string replacements trace under their own names too.
TEST_F(CrtTraceTest, HeapAndStringReplacementsTraceTheirOwnNames) {
  const char* value = std::getenv("QOV_IMPORT_TRACE");
  const bool traced = value && std::string(value) == "1";
  const uint32_t buffer = memory()->SystemHeapAlloc(32);
  PPCContext& ctx = *test_thread_state()->context();
  log().Clear();
  ctx.r3.u64 = buffer;
  ctx.r4.u64 = buffer + 16;
  ctx.r5.u64 = 4;
  // memcpy takes three arguments, but the trace prints four registers, so r6 needs a known value.
  // It is still 0 for the RtlSizeHeap line below.
  ctx.r6.u64 = 0;
  ctx.lr.u64 = 0x82001008;
  kernel::crt::qovcrt_memcpy(ctx, memory()->virtual_membase());
  EXPECT_EQ(ctx.r3.u32, buffer);
  // The process heap is not set up in this test: an unknown block's size.
  ctx.r3.u64 = 0;
  ctx.r4.u64 = 0;
  ctx.r5.u64 = 0x1234;
  ctx.lr.u64 = 0x8200100C;
  kernel::crt::qovcrt_RtlSizeHeap(ctx, memory()->virtual_membase());
  EXPECT_EQ(ctx.r3.u32, 0xFFFFFFFFu);

  std::vector<std::string> expected;
  if (traced) {
    expected = {
        fmt::format("[imp] #0 qovcrt_memcpy lr=82001008 ({:X}, {:X}, 4, 0) -> {:X}", buffer,
                    buffer + 16, buffer),
        "[imp] #0 qovcrt_RtlSizeHeap lr=8200100C (0, 0, 1234, 0) -> FFFFFFFF",
    };
  }
  EXPECT_EQ(TraceLines(), expected);
  memory()->SystemHeapFree(buffer);
}

// The registry holds the 22 import names and none of the replacements.
TEST(CrtRegistryTest, OnlyTheImportNamesAreRegistered) {
  const kernel::ImportRegistry& registry = kernel::GetImportRegistry();
  std::vector<std::string> names;
  for (const kernel::ImportUnit& unit : registry.units()) {
    if (std::string_view(unit.name) != "crt_file")
      continue;
    // A unit is a slice of the shared pair list, given by its first index and count. Adding 7
    // skips the "__imp__" prefix, so "__imp__ReadFile" becomes "ReadFile".
    for (size_t i = unit.first; i < unit.first + unit.count; ++i)
      names.push_back(registry.pairs()[i].name + 7);
  }
  const std::vector<std::string> expected = {"CreateFileA",
                                             "ReadFile",
                                             "WriteFile",
                                             "SetFilePointer",
                                             "GetFileSize",
                                             "GetFileSizeEx",
                                             "SetEndOfFile",
                                             "FlushFileBuffers",
                                             "DeleteFileA",
                                             "CloseHandle",
                                             "FindFirstFileA",
                                             "FindNextFileA",
                                             "CreateDirectoryA",
                                             "MoveFileA",
                                             "SetFileAttributesA",
                                             "GetFileAttributesA",
                                             "GetFileAttributesExA",
                                             "SetFilePointerEx",
                                             "SetFileTime",
                                             "CompareFileTime",
                                             "CopyFileA",
                                             "GetDiskFreeSpaceExA"};
  // The vectors must match in order as well as content, so a moved, repeated or extra registration
  // fails here, as does a missing "crt_file" unit, which leaves the list empty.
  EXPECT_EQ(names, expected);
  // Goes through the pairs of every unit, not just the file functions, so a replacement registered
  // elsewhere is found too.
  for (const kernel::ImportRegistration& pair : registry.pairs()) {
    EXPECT_FALSE(std::string_view(pair.name).find("qovcrt_") != std::string_view::npos)
        << pair.name;
  }
  for (const char* unregistered :
       {"__imp__FindClose", "__imp__RemoveDirectoryA", "__imp__GetFileType"})
    EXPECT_EQ(registry.Find(unregistered), nullptr) << unregistered;
}

}  // namespace
}  // namespace qov::test
