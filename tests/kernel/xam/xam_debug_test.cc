// The debug-output exports: each call is one info line on "krnl" with the guest's text.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>

#include "core/logging.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

class XamDebugTest : public SystemModulesTest {
 protected:
  void SetUp() override {
    SystemModulesTest::SetUp();
    text_ = memory()->SystemHeapAlloc(0x4000);
    ASSERT_NE(text_, 0u);
  }
  void TearDown() override {
    memory()->SystemHeapFree(text_);
    SystemModulesTest::TearDown();
  }
  void PutNarrow(const std::string& text) {
    std::memcpy(Host(text_), text.c_str(), text.size() + 1);
  }
  void PutWide(const std::u16string& text) { WriteUtf16(text_, text); }
  // The krnl lines logged since the last Clear.
  std::vector<LogRecord> KrnlLines() {
    std::vector<LogRecord> lines;
    for (auto& line : log().Records()) {
      if (line.logger == "krnl")
        lines.push_back(line);
    }
    return lines;
  }

  uint32_t text_ = 0;
};

TEST_F(XamDebugTest, NarrowExportsLogTheTextUnchanged) {
  struct Case {
    const char* import_name;
    const char* prefix;
  };
  const Case cases[] = {
      {"__imp__OutputDebugStringA", "OutputDebugStringA: "},
      {"__imp__RtlOutputDebugString", "RtlOutputDebugString: "},
      {"__imp__RtlDebugTrace", "RtlDebugTrace: "},
  };
  // The message as logged, before any sink trims it (the log capture drops a final line feed).
  auto raw = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
  AddLogSink(raw);
  for (const Case& c : cases) {
    // Control characters and the trailing line feed stay as they are.
    PutNarrow("level\t{}\r\ndone\n");
    log().Clear();
    EXPECT_EQ(CallExport(c.import_name, {text_}), text_);
    const auto lines = KrnlLines();
    ASSERT_EQ(lines.size(), 1u) << c.import_name;
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    const auto logged = raw->last_raw(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(std::string(logged[0].payload.data(), logged[0].payload.size()),
              std::string(c.prefix) + "level\t{}\r\ndone\n");
    EXPECT_EQ(lines[0].function, "qov::kernel::xam::" + std::string(c.import_name + 7) + "_entry");
    EXPECT_EQ(lines[0].file, "src/kernel/xam/xam_debug.cc");
    // A null text logs nothing and leaves r3 at 0.
    log().Clear();
    EXPECT_EQ(CallExport(c.import_name, {0}), 0u);
    EXPECT_TRUE(KrnlLines().empty());
  }
  RemoveLogSink(raw);
}

TEST_F(XamDebugTest, WideTextKeepsAsciiAndMarksEverythingElse) {
  PutWide(u"Hi\u00E9");
  log().Clear();
  CallExport("__imp__OutputDebugStringW", {text_});
  auto lines = KrnlLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "OutputDebugStringW: Hi?");
  EXPECT_EQ(lines[0].function, "qov::kernel::xam::OutputDebugStringW_entry");

  // One mark per unit, surrogate halves included; 0x7F stays.
  PutWide(u"a\U0001F600\u007F\u0080z");
  log().Clear();
  CallExport("__imp__OutputDebugStringW", {text_});
  lines = KrnlLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "OutputDebugStringW: a??\x7F?z");
}

TEST_F(XamDebugTest, LongWideTextIsLoggedWhole) {
  std::u16string text;
  std::string expected = "OutputDebugStringW: ";
  for (int i = 0; i < 5000; ++i) {
    text.push_back(static_cast<char16_t>(u'a' + i % 26));
    expected.push_back(static_cast<char>('a' + i % 26));
  }
  PutWide(text);
  log().Clear();
  CallExport("__imp__OutputDebugStringW", {text_});
  const auto lines = KrnlLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, expected);
}

TEST_F(XamDebugTest, NothingAboveInfo) {
  PutNarrow("quiet");
  {
    ScopedLogLevel warn(kLogKrnl, spdlog::level::warn);
    log().Clear();
    for (const char* name : {"__imp__OutputDebugStringA", "__imp__OutputDebugStringW",
                             "__imp__RtlOutputDebugString", "__imp__RtlDebugTrace"}) {
      EXPECT_EQ(CallExport(name, {text_}), text_) << name;
    }
  }
  EXPECT_TRUE(KrnlLines().empty());
}

// A text whose page is followed by one without access: the scan stops at the end of readable
// memory and logs what it read instead of faulting.
TEST_F(XamDebugTest, UnterminatedTextAtTheEndOfCommittedMemory) {
  memory::BaseHeap* heap = memory()->HeapForAddress(0x20000000);
  ASSERT_NE(heap, nullptr);
  const uint32_t page = heap->page_size();
  uint32_t address = 0;
  ASSERT_TRUE(heap->Alloc(2 * page, page, memory::kGuestAllocReserve | memory::kGuestAllocCommit,
                          memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &address));
  std::memset(Host(address + page), 0x55, page);
  ASSERT_TRUE(heap->Protect(address + page, page, 0));
  // The last 100 bytes of the readable page, none of them zero.
  const uint32_t text = address + page - 100;
  std::memset(Host(text), 'x', 100);
  log().Clear();
  CallExport("__imp__OutputDebugStringA", {text});
  CallExport("__imp__OutputDebugStringW", {text});
  const auto lines = KrnlLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "OutputDebugStringA: " + std::string(100, 'x'));
  EXPECT_EQ(lines[1].message, "OutputDebugStringW: " + std::string(50, '?'));
  // An address in no committed page at all logs an empty text.
  log().Clear();
  CallExport("__imp__OutputDebugStringA", {address + page});
  ASSERT_EQ(KrnlLines().size(), 1u);
  EXPECT_EQ(KrnlLines()[0].message, "OutputDebugStringA: ");
  heap->Release(address);
}

}  // namespace
}  // namespace qov::test
