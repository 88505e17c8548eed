// The start-up probe's wrappers over the bound sample's start-up functions, on the guest test
// harness (real guest memory, so that the probe's checked reads see committed and uncommitted
// pages as the game's would). Every case runs in a fresh child process: the switch, the slots
// and the summary thread are process-wide.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh_process.h"
#include "game/startup_probe.h"
#include "game_harness.h"
#include "system/base_heap.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::game {
namespace {

using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;

constexpr uint32_t kGlobalsPage = 0x83920000;  // holds the G pointer at 0x83924794

// Counts the threads of this process: each has one numbered entry under /proc/self/task, and the
// test for a leading dot drops "." and "..". An unopenable folder gives 0. Only the difference
// between two counts matters to the caller.
size_t TaskCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      count += entry->d_name[0] != '.';
    }
    closedir(dir);
  }
  return count;
}

// Pads to eight upper-case digits, as the expected lines show addresses and memory words: 0xABCD
// becomes 0000ABCD. Register values such as r4=5 are expected without padding and so are not built
// with this.
std::string Hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

class StartupProbeTest : public GameHarness {
 protected:
  void SetUp() override {
    KernelHarness::SetUp();
    // A fatal failure inside the base set-up returns only from that function, so it has to be
    // asked for here before memory() is used.
    if (HasFatalFailure()) {
      return;
    }
    // The objects in the heap at 0x40000000 (heap-like for the probe).
    memory::BaseHeap* heap = memory()->HeapForAddress(0x40000000);
    ASSERT_NE(heap, nullptr);
    ASSERT_TRUE(heap->Alloc(0x10000, 0x10000, memory::kGuestAllocReserveCommit,
                            memory::kGuestProtectRead | memory::kGuestProtectWrite, false,
                            &object_));
    // The cases expect blocks read through this pointer, so its range is checked rather than
    // assumed. Pointers outside it, such as 0x82000000 and 0x12345678 below, are the ones expected
    // not to be followed.
    ASSERT_TRUE(object_ >= 0x40000000 && object_ <= 0x7FFFFFFF) << std::hex << object_;
    // Words that no case sets must read as 0: the expected lines count on it, for instance in the
    // sub-object's word list and in "+3C=0" style fields.
    std::memset(Host(object_), 0, 0x10000);
    // Each of the six words carries its own offset (0x860 holds F0000860), so a word read from the
    // wrong place or printed out of order shows in the line. They lie in the state entry of index
    // 0, which the state cases leave alone by using indexes 1 and 3.
    for (uint32_t offset = 0x860; offset <= 0x874; offset += 4) {
      StoreBE32(object_ + offset, 0xF0000000 | offset);
    }
    // A reserved page without a commit, in the same heap.
    ASSERT_TRUE(heap->Alloc(0x10000, 0x10000, memory::kGuestAllocReserve,
                            memory::kGuestProtectRead | memory::kGuestProtectWrite, false,
                            &reserved_));
  }

  // Calls a wrapper on the test thread as generated code does.
  uint32_t Call(PPCFunc* wrapper, uint32_t r3, uint32_t r4, uint32_t r5 = 0x55,
                uint32_t lr = 0x82001234) {
    // Every argument register is set again on each call because the wrapper leaves its result in
    // r3. The fixed r6 and the defaults of r5 and lr are what the expected lines show as r6=66,
    // r5=55 and lr=82001234.
    PPCContext& ctx = *test_thread_state()->context();
    ctx.r3.u64 = r3;
    ctx.r4.u64 = r4;
    ctx.r5.u64 = r5;
    ctx.r6.u64 = 0x66;
    ctx.lr.u64 = lr;
    wrapper(ctx, memory()->virtual_membase());
    return ctx.r3.u32;
  }
  // The messages of the probe's lines for `label`.
  std::vector<std::string> LinesOf(const std::string& label) {
    std::vector<std::string> lines;
    for (const test::LogRecord& record : log().Records()) {
      // rfind with position 0 matches only at the start of the message. That leaves out the
      // summary lines, which name labels further on, and the space after the label keeps out a
      // longer label that begins the same way.
      if (record.message.rfind("[startup-probe] " + label + " ", 0) == 0) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  // Start of 0x10000 committed bytes. The cases place their further objects inside it, at +0x1000,
  // +0x2000, +0x2800 and +0x3000, far enough apart not to overlap.
  uint32_t object_ = 0;
  // Start of 0x10000 bytes that are reserved only: an address in the heap's range with no readable
  // page behind it.
  uint32_t reserved_ = 0;
};

TEST_F(StartupProbeTest, ATightLoopLogsTheFirstThreeAndEvery120th) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    setenv("TOLVANE_STARTUP_PROBE", "1", 1);
    for (int i = 0; i < 240; ++i) {
      checks.Check(Call(StartupProbe_sub_827E0F28, object_, 5) == 5, "the translation's result");
    }
    std::vector<std::string> numbers;
    for (const std::string& line : LinesOf("sub_827E0F28")) {
      std::smatch match;
      if (std::regex_search(line, match, std::regex(" n=(\\d+) "))) {
        numbers.push_back(match[1]);
      }
    }
    checks.Check(numbers == std::vector<std::string>{"1", "2", "3", "120", "240"},
                 "logged calls: " + ::testing::PrintToString(numbers));
    checks.Check(log().Count("[startup-probe] active") == 1, "one active line");
    checks.Check(log().Has("[startup-probe] sub_827E0F28 n=1 r3=" + Hex8(object_) +
                           " r4=5 r5=55 r6=66 -> 5 lr=82001234 f860..874=F0000860 F0000864 "
                           "F0000868 F000086C F0000870 F0000874"),
                 "the plain line with the 0x860 block");
    // A changed r4 logs at once.
    Call(StartupProbe_sub_827E0F28, object_, 6);
    // Call 241 is neither among the first three nor a multiple of 120, so the sixth line can come
    // only from r4 going from 5 to 6.
    checks.Check(LinesOf("sub_827E0F28").size() == 6, "the changed call");
    return checks.failures();
  });
}

TEST_F(StartupProbeTest, AStateCallWatchesItsEntryBelowSixtyFour) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    setenv("TOLVANE_STARTUP_PROBE", "1", 1);
    // Entries are 32 bytes each from +0x860, so index 3 starts at 0x860 + 0x60 = +0x8C0. The word
    // at +0x1C, set below, is the last one of that entry.
    const uint32_t entry = object_ + 3 * 32 + 0x860;
    StoreBE32(entry, 5);
    StoreBE32(entry + 0x1C, 0xABCD);
    // The wrapped function stores r5 in the entry, so the probe has to read the state before and
    // after the call to show 5 -> 7.
    Call(StartupProbe_sub_827E18B0, object_, 3, 7);
    checks.Check(log().Has("[startup-probe] sub_827E18B0 n=1 r3=" + Hex8(object_) +
                           " r4=3 r5=7 r6=66 -> 0 slot[" + Hex8(entry) +
                           "] state 5 -> 7 obj1c=0000ABCD lr=82001234"),
                 "the state line");
    // Unchanged entry, r4 and result after the third call: quiet; a changed entry logs.
    for (int i = 0; i < 3; ++i) {
      // These are calls 2 to 4. The second and third still log because the first three always do;
      // the fourth finds 7 -> 7 with the same r4 and result and stays quiet, which leaves three
      // lines.
      Call(StartupProbe_sub_827E18B0, object_, 3, 7);
    }
    checks.Check(LinesOf("sub_827E18B0").size() == 3, "the fourth identical call was quiet");
    Call(StartupProbe_sub_827E18B0, object_, 3, 8);
    checks.Check(log().Has("state 7 -> 8"), "a changed entry logs");
    // r4 = 64 watches nothing: the plain line with the 0x860 block.
    Call(StartupProbe_sub_827E18E0, object_, 64, 7);
    // n=1 again, because each wrapper counts its own calls. The 64 passed as r4 appears as 40,
    // since registers are printed in hexadecimal.
    checks.Check(log().Has("[startup-probe] sub_827E18E0 n=1 r3=" + Hex8(object_) +
                           " r4=40 r5=7 r6=66 -> 0 lr=82001234 f860..874=F0000860"),
                 "the plain line of r4 = 64");
    // Not heap-like: nothing is followed.
    Call(StartupProbe_sub_827E1950, 0x82000000, 3, 7);
    checks.Check(log().Has("[startup-probe] sub_827E1950 n=1 r3=82000000 r4=3 r5=7 r6=66 -> 0 "
                           "lr=82001234"),
                 "a line without blocks");
    return checks.failures();
  });
}

TEST_F(StartupProbeTest, WordListsAndPointersIntoUncommittedPages) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    setenv("TOLVANE_STARTUP_PROBE", "1", 1);
    // seq block: the object's +0x40 names a sequence object whose virtual table lies in the
    // image range (committed here for the test).
    memory::BaseHeap* image_heap = memory()->HeapForAddress(kGlobalsPage);
    // The null check comes first so that AllocFixed is not reached without a heap. This one
    // allocation covers both the virtual table at +0x100 and the G pointer at +0x4794.
    checks.Check(
        image_heap != nullptr &&
            image_heap->AllocFixed(kGlobalsPage, 0x10000, 0x1000, memory::kGuestAllocReserveCommit,
                                   memory::kGuestProtectRead | memory::kGuestProtectWrite),
        "the globals page");
    const uint32_t seq = object_ + 0x1000;
    const uint32_t vtable = kGlobalsPage + 0x100;
    StoreBE32(object_ + 0x40, seq);
    StoreBE32(seq, vtable);
    // Word 0 is the virtual table pointer, so the numbered words start at 1; together they make
    // the 64 words that the line lists.
    for (uint32_t k = 1; k < 64; ++k) {
      StoreBE32(seq + k * 4, 0x5E000000 + k);
    }
    // The two table entries hold their own offsets, so reading upd and chk from each other's place
    // would show.
    StoreBE32(vtable + 0x24, 0x24);
    StoreBE32(vtable + 0x30, 0x30);
    std::string words = Hex8(vtable);
    for (uint32_t k = 1; k < 64; ++k) {
      // A bar goes before every eighth word: word 7 is followed by " | " and word 8, which gives
      // eight groups of eight.
      words += (k % 8 == 0 ? " | " : " ") + Hex8(0x5E000000 + k);
    }
    Call(StartupProbe_sub_827DEAB8, object_, 1);
    checks.Check(log().Has(" seq=" + Hex8(seq) + " vt=" + Hex8(vtable) +
                           " upd=00000024 chk=00000030 idx=0 words=[" + words + "]"),
                 "the seq block");

    // G block with its sub-object, then the lgal block.
    const uint32_t g = object_ + 0x2000;
    const uint32_t sub = object_ + 0x2800;
    StoreBE32(0x83924794, g);
    for (uint32_t k = 0; k < 32; ++k) {
      StoreBE32(g + k * 4, 0x60000000 + k);
    }
    // Replaces word 0x54 / 4 = 21 of the numbered words just stored, so the expected list below
    // prints the sub-object's address in that position.
    StoreBE32(g + 0x54, sub);
    StoreBE32(sub, vtable);
    // subfn24 counts table entries in decimal: entry 24 of four bytes lies at 24 * 4 = 0x60.
    StoreBE32(vtable + 0x60, 0x82ABCDEF);
    std::string list;
    for (uint32_t k = 0; k < 32; ++k) {
      list += (k == 0 ? "" : k % 8 == 0 ? " | " : " ") + Hex8(k == 0x54 / 4 ? sub : 0x60000000 + k);
    }
    list += " || sub:";
    list += " " + Hex8(vtable);
    // The sub-object's 24 words are its table pointer and 23 zeros from the cleared memory. Unlike
    // the list before them, they are expected without bars.
    for (uint32_t k = 1; k < 24; ++k) {
      list += " 00000000";
    }
    StoreBE32(object_ + 0x78, 0x78);
    StoreBE32(object_ + 0x7C, 0x7C);
    StoreBE32(object_ + 0x80, reserved_);  // heap-like, not committed
    StoreBE32(object_ + 0x84, object_ + 0x3000);
    StoreBE32(object_ + 0x3000 + 0x590, 0x590);
    Call(StartupProbe_sub_82804D78, object_, 1);
    checks.Check(
        log().Has(" G=" + Hex8(g) + " sub=" + Hex8(sub) + " subvt=" + Hex8(vtable) +
                  " subfn24=82ABCDEF [" + list + "] lgal+78=78 +7C=7C +80=" + Hex8(reserved_) +
                  "(+3C=0) +84=" + Hex8(object_ + 0x3000) + "(+590=590)"),
        "the G and lgal blocks");

    // A sub-object pointer that is not heap-like is printed, not followed.
    StoreBE32(g + 0x54, 0x12345678);
    // A wrapper not called before in this process, so its first call is sure to log and its line
    // is the only one under its label.
    Call(StartupProbe_sub_827E74D0, object_, 1);
    checks.Check(log().Has(" G=" + Hex8(g) + " sub=12345678 subvt=00000000 subfn24=00000000 [" +
                           Hex8(0x60000000) + " "),
                 "the G block without its sub-object");
    // Check does not end the case when it fails, so the emptiness test must come before the index
    // into the list.
    checks.Check(!LinesOf("sub_827E74D0").empty() &&
                     LinesOf("sub_827E74D0")[0].find("|| sub:") == std::string::npos,
                 "no sub-object words");

    // A sequence pointer into the reserved page: every word reads as 0, nothing faults.
    StoreBE32(object_ + 0x40, reserved_ + 0xFF00);
    // The 64 words from +0xFF00 take 0x100 bytes and end exactly at the reserved block's end,
    // 0x10000, so none of them reaches a neighbouring allocation. As the second call of this
    // wrapper it still falls under the first three that log.
    Call(StartupProbe_sub_827DEAB8, object_, 2);
    std::string zeros = "00000000";
    for (uint32_t k = 1; k < 64; ++k) {
      zeros += k % 8 == 0 ? " | 00000000" : " 00000000";
    }
    checks.Check(log().Has(" seq=" + Hex8(reserved_ + 0xFF00) +
                           " vt=00000000 upd=00000000 chk=00000000 idx=0 words=[" + zeros + "]"),
                 "the uncommitted sequence object");
    return checks.failures();
  });
}

TEST_F(StartupProbeTest, SummariesCountPerLabelAndSayNoneForAnEmptyInterval) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    unsetenv("TOLVANE_STARTUP_PROBE");
    setenv("BRENMOOR_STARTUP_PROBE", "1", 1);
    Call(StartupProbe_sub_827E0FA0, object_, 1);
    Call(StartupProbe_sub_827E0FA0, object_, 1);
    Call(StartupProbe_sub_827E1030, object_, 1);
    // The summary comes from a thread of its own, so the case waits for the line instead of
    // expecting it right after the calls.
    checks.Check(Eventually([&] { return log().Has("[startup-probe] 2s calls:"); }, 5000),
                 "a summary");
    checks.Check(log().Has("[startup-probe] 2s calls: sub_827E0FA0+2 sub_827E1030+1"),
                 "per-label counts in first-call order");
    // No calls are made after the first summary, so "(none)" also shows that the counts start
    // again for each interval rather than adding up.
    checks.Check(Eventually([&] { return log().Has("[startup-probe] 2s calls: (none)"); }, 5000),
                 "an empty interval");
    return checks.failures();
  });
}

// Four guest threads race on one wrapper's first call and its counts: one slot, every call
// counted once in the summary, and the quiet rule still holding (r4 and the result unchanged).
TEST_F(StartupProbeTest, RacingThreadsShareOneSlotAndEveryCallCounts) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    setenv("TOLVANE_STARTUP_PROBE", "1", 1);
    constexpr int kThreads = 4;
    constexpr int kCalls = 600;
    std::vector<system::object_ref<system::XThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread uses the context it is given. Call() would not do here, because it works on
      // the test thread's single context, which the four would overwrite for one another.
      threads.push_back(StartOnGuestThread([&](PPCContext& ctx) {
        for (int i = 0; i < kCalls; ++i) {
          // Set on every pass because the previous call left its result in r3; r4 stays at 5 so
          // that no call logs for a change.
          ctx.r3.u64 = object_;
          ctx.r4.u64 = 5;
          StartupProbe_sub_827E0FD8(ctx, memory()->virtual_membase());
        }
      }));
    }
    // All threads must have ended before the counts are compared. The null check covers a thread
    // that did not start.
    for (auto& thread : threads) {
      checks.Check(thread && WaitForExit(thread.get()), "a racing thread ended");
    }
    checks.Check(Eventually([&] { return log().Has("[startup-probe] 2s calls:"); }, 5000),
                 "a summary");
    // 4 threads * 600 calls = 2400, expected as one number, so all the calls have to fall within a
    // single interval.
    checks.Check(log().Has("[startup-probe] 2s calls: sub_827E0FD8+2400"),
                 "every call counted once in one slot");
    // n = 1, 2, 3 and the multiples of 120 up to 2400.
    checks.Check(LinesOf("sub_827E0FD8").size() == 3 + 2400 / 120,
                 "lines: " + std::to_string(LinesOf("sub_827E0FD8").size()));
    return checks.failures();
  });
}

TEST_F(StartupProbeTest, SwitchesNotExactlyOneLogNothingAndStartNoThread) {
  const std::pair<const char*, const char*> cases[] = {
      {"true", nullptr}, {"1 ", nullptr}, {nullptr, "true"}, {"0", "yes"}};
  for (const auto& [tolvane, brenmoor] : cases) {
    // The init-captures copy the two pointers into the lambda, since C++17 does not let a lambda
    // capture structured bindings by name.
    ExpectInFreshProcess([&, tolvane = tolvane, brenmoor = brenmoor] {
      ChildChecks checks;
      // A null entry unsets its variable, so a value inherited from the environment cannot turn
      // the probe on.
      tolvane ? setenv("TOLVANE_STARTUP_PROBE", tolvane, 1) : unsetenv("TOLVANE_STARTUP_PROBE");
      brenmoor ? setenv("BRENMOOR_STARTUP_PROBE", brenmoor, 1) : unsetenv("BRENMOOR_STARTUP_PROBE");
      // Taken before the first wrapper call, so a thread started by any of the calls below would
      // raise the later count.
      const size_t tasks = TaskCount();
      for (int i = 0; i < 5; ++i) {
        checks.Check(Call(StartupProbe_sub_827E0F28, object_, 9) == 9, "the call passed through");
        Call(StartupProbe_sub_827E18B0, object_, 1, 4);
      }
      // Index 1 puts the entry at +0x860 + 32, and 4 is the r5 passed above: with the probe off,
      // the wrapper must still run the function it wraps.
      checks.Check(LoadBE32(object_ + 32 + 0x860) == 4, "the state function ran");
      checks.Check(!startup_probe::IsEnabled(), "the probe is off");
      checks.Check(TaskCount() == tasks, "a thread was started");
      checks.Check(!log().Has("[startup-probe]"), "a probe line");
      return checks.failures();
    });
  }
}

}  // namespace
}  // namespace qov::game
