// The crash report in child processes: the filter sees only faults the guest-memory dispatcher
// declines (in either order of installation), writes the block and a backtrace, and hands the
// signal on to what handled it before. A marker handler installed first stands in for that: a
// child that ends with its exit code got through the whole report without faulting itself.

#include "game/release_diagnostics.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/syscall_denial.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/exception_handler.h"
#include "core/threading.h"
#include "game/game_folder.h"
#include "system/memory.h"

namespace brenmoor {
namespace {

namespace fs = std::filesystem;

constexpr int kHandedOn = 42;
// A thread name beyond the host's 15 bytes.
constexpr const char* kThreadName = "release-diagnostics-test-main-thread";

void MarkerHandler(int, siginfo_t*, void*) {
  _exit(kHandedOn);
}

void InstallMarker() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = MarkerHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

void UseNotesFile(const fs::path& path) {
  qov::cvar::FindFlag("log_file")->setter(path.string());
  qov::thread::SetCurrentThreadName(kThreadName);
}

[[gnu::noinline]] void StoreToAddressOne() {
  // The store itself in assembly: the address is misaligned on purpose, which a C++ store may not
  // be (the undefined-behaviour sanitizer would stop the program before the fault).
  asm volatile("movl $19, (%0)" : : "r"(uintptr_t{1}) : "memory");
}

size_t Occurrences(const std::string& text, std::string_view fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
    ++count;
  return count;
}

class ReleaseDiagnosticsTest : public ::testing::Test {
 protected:
  qov::test::TempFolder folder_{"qov-crash-notes"};
  fs::path notes_ = folder_ / "crash.log";
};

// A store to a write-watched page of guest memory, which the memory layer recovers, then a
// store to address 1, which nobody takes.
void RecoveredFaultThenCrash(const fs::path& notes, bool crash_handler_first) {
  InstallMarker();
  UseNotesFile(notes);
  if (crash_handler_first)
    InstallPlatformCrashHandler("", 0);
  auto memory = std::make_unique<qov::memory::Memory>();
  if (!memory->Initialize())
    _exit(2);
  if (!crash_handler_first)
    InstallPlatformCrashHandler("", 0);
  constexpr uint32_t kPhysical = 0x01000000;
  qov::memory::PhysicalHeap* heap = memory->vA0000000();
  const uint32_t address = heap->FromPhysicalAddress(kPhysical);
  if (!heap->AllocFixed(address, 0x10000, 0, qov::memory::kGuestAllocReserveCommit,
                        qov::memory::kGuestProtectRead | qov::memory::kGuestProtectWrite)) {
    _exit(3);
  }
  memory->RegisterPhysicalWriteCallback(
      [](void*, uint32_t start, uint32_t length, bool) -> qov::memory::PhysicalRange {
        return {start, length};
      },
      nullptr);
  memory->WatchPhysicalRange(kPhysical, 0x1000, true, false);
  *reinterpret_cast<volatile uint8_t*>(memory->GuestToHost(address + 0x10)) = 0x5A;
  if (*memory->GuestToHost(address + 0x10) != 0x5A)
    _exit(4);
  if (qov::test::ReadWholeFile(notes).find("CRASH REPORT") != std::string::npos)
    _exit(5);
  StoreToAddressOne();
  _exit(6);
}

TEST_F(ReleaseDiagnosticsTest, RecoveredGuestFaultWritesNoReportAndAStrayStoreDoes) {
  for (bool crash_handler_first : {true, false}) {
    SCOPED_TRACE(crash_handler_first ? "crash handler first" : "dispatcher first");
    fs::remove(notes_);
    // Forked without a new exec: the child writes where this fixture reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(RecoveredFaultThenCrash(notes_, crash_handler_first),
                ::testing::ExitedWithCode(kHandedOn), "");
    const std::string text = qov::test::ReadWholeFile(notes_);
    EXPECT_EQ(Occurrences(text, "========== Tolvane CRASH REPORT BEGIN =========="), 1u) << text;
    EXPECT_NE(text.find("\nexception_code=0xC0000005 faulting_address=0x1 host_pc=0x"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nhost_function=unresolved guest_function=unresolved\n"
                        "thread=release-diagnostics-test-main-thread thread_id="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Please attach this log to a bug report.\n"
                        "========== Tolvane CRASH REPORT END ============\n"
                        "backtrace (exe offsets):\n  #0 exe+0x"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("\n=========="));
  }
}

// The stack pointer is set to an address no mapping covers, then the store faults: the handler
// runs on the alternate signal stack, and the walk must end at the unreadable stack instead of
// faulting inside the handler.
[[gnu::noinline]] void CrashWithCorruptStackPointer() {
  asm volatile(
      "movq $0x10, %%rsp\n\t"
      "movl $19, 0x1\n\t"
      :
      :
      : "memory");
}

// With the kernel's checked copy allowed and denied (a sandbox's filter of debugging calls), where
// the walk reads the stack through the fallback bounded by the thread's own stack: an address
// outside it must end the walk there too, not fault inside the handler.
TEST_F(ReleaseDiagnosticsTest, CorruptStackPointerStillGivesTheBlockAndAnEndedBacktrace) {
  for (bool denied : {false, true}) {
    SCOPED_TRACE(denied ? "process_vm_readv denied" : "process_vm_readv allowed");
    fs::remove(notes_);
    // Forked without a new exec: the child writes where this fixture reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          InstallMarker();
          UseNotesFile(notes_);
          if (denied && !qov::test::DenySystemCall(SYS_process_vm_readv))
            _exit(7);
          InstallPlatformCrashHandler("", 0);
          CrashWithCorruptStackPointer();
          _exit(6);
        },
        ::testing::ExitedWithCode(kHandedOn), "");
    const std::string text = qov::test::ReadWholeFile(notes_);
    EXPECT_NE(text.find("exception_code=0xC0000005 faulting_address=0x1 "), std::string::npos)
        << text;
    const size_t backtrace = text.find("backtrace (exe offsets):\n  #0 exe+0x");
    ASSERT_NE(backtrace, std::string::npos) << text;
    EXPECT_EQ(text.find("  #1 ", backtrace), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
  }
}

[[gnu::noinline]] void CrashBelowTwoCallers(int depth) {
  if (depth > 0) {
    CrashBelowTwoCallers(depth - 1);
    asm volatile("" ::: "memory");  // no tail call: each level keeps its frame
    return;
  }
  StoreToAddressOne();
}

// A sandbox that denies the kernel's checked copy (systemd's SystemCallFilter=~@debug) must not cut
// every backtrace after its first frame: the walk reads the crashing thread's own stack.
TEST_F(ReleaseDiagnosticsTest, ABacktraceWithTheCheckedCopyDeniedKeepsItsCallers) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        InstallMarker();
        UseNotesFile(notes_);
        if (!qov::test::DenySystemCall(SYS_process_vm_readv))
          _exit(7);
        InstallPlatformCrashHandler("", 0);
        CrashBelowTwoCallers(2);
        _exit(6);
      },
      ::testing::ExitedWithCode(kHandedOn), "");
  const std::string text = qov::test::ReadWholeFile(notes_);
  const size_t backtrace = text.find("backtrace (exe offsets):\n  #0 exe+0x");
  ASSERT_NE(backtrace, std::string::npos) << text;
  EXPECT_NE(text.find("\n  #3 ", backtrace), std::string::npos) << text;
}

TEST_F(ReleaseDiagnosticsTest, AThreadWithoutANameIsUnknown) {
  // Forked without a new exec: the child writes where this fixture reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        InstallMarker();
        qov::cvar::FindFlag("log_file")->setter(notes_.string());
        InstallPlatformCrashHandler("", 0);
        StoreToAddressOne();
        _exit(6);
      },
      ::testing::ExitedWithCode(kHandedOn), "");
  EXPECT_NE(qov::test::ReadWholeFile(notes_).find("\nthread=unknown thread_id="),
            std::string::npos);
}

TEST_F(ReleaseDiagnosticsTest, TestCrashArmsOnlyForExactlyOne) {
  for (const char* value : {"1", "true", "01", "1 ", ""}) {
    SCOPED_TRACE(testing::Message() << "'" << value << "'");
    qov::testing::ExpectInFreshProcess([&] {
      qov::testing::ChildChecks checks;
      qov::test::EnvironmentGuard env;
      env.Set("BRENMOOR_TEST_CRASH", value);
      qov::test::LogCapture capture;
      StartTestCrashIfRequested("", 0);
      const bool armed =
          capture.Has("[tolvane-test-crash] armed; deliberate access violation in 8 seconds");
      checks.Check(armed == (std::string_view(value) == "1"), "armed only for \"1\"");
      return checks.failures();
    });
  }
}

TEST(PowerTextTest, FromThePowerSupplies) {
  struct Supply {
    const char* name;
    const char* type;
    const char* online;    // null: no file
    const char* capacity;  // null: no file
  };
  struct Case {
    std::vector<Supply> supplies;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "unknown"},
      {{{"AC", "Mains", "1", nullptr}, {"BAT0", "Battery", nullptr, "57"}}, "AC"},
      {{{"AC", "Mains", "0", nullptr}, {"BAT0", "Battery", nullptr, "57"}}, "battery 57%"},
      {{{"BAT0", "Battery", nullptr, nullptr}}, "battery"},
      {{{"AC", "Mains", "0", nullptr}}, "unknown"},
      {{{"usb", "USB", "1", nullptr}}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    qov::test::TempFolder root("qov-power");
    for (const Supply& s : c.supplies) {
      root.Write(fs::path(s.name) / "type", std::string(s.type) + "\n");
      if (s.online)
        root.Write(fs::path(s.name) / "online", std::string(s.online) + "\n");
      if (s.capacity)
        root.Write(fs::path(s.name) / "capacity", std::string(s.capacity) + "\n");
    }
    EXPECT_EQ(PowerText(root.path()), c.expected);
  }
  EXPECT_EQ(PowerText("/qov-no-such-folder"), "unknown");
}

TEST(BugReportProfileTest, NineLinesInOrder) {
  qov::test::TempFolder game("qov-profile");
  game.Write("default.xex", "not checked here");
  qov::test::EnvironmentGuard env;
  env.Set("BRENMOOR_KEEP_60", "");
  env.Set("BRENMOOR_LOCK_30", "1");
  env.Unset("BRENMOOR_F24_PIXEL_RATE");
  qov::test::LogCapture capture;
  LogHeader(game.path(), tolvane::kPatchNotRegularFile);
  std::vector<std::string> messages;
  for (const qov::test::LogRecord& record : capture.Records()) {
    if (record.logger == "core" && record.level == spdlog::level::info)
      messages.push_back(record.message);
  }
  ASSERT_EQ(messages.size(), 9u);
  EXPECT_EQ(messages[0], "========== Tolvane BUG REPORT PROFILE BEGIN ==========");
  EXPECT_TRUE(messages[1].starts_with("build: version=0.1.0 git=")) << messages[1];
  EXPECT_NE(messages[1].find(" date_utc=20"), std::string::npos) << messages[1];
  EXPECT_TRUE(messages[2].starts_with("host: os=Linux ")) << messages[2];
  EXPECT_NE(messages[2].find(" cores, "), std::string::npos) << messages[2];
  EXPECT_TRUE(messages[3].starts_with("power: ")) << messages[3];
  EXPECT_TRUE(messages[4].starts_with("settings: resolution_scale=")) << messages[4];
  EXPECT_EQ(
      messages[5],
      "settings_env: BRENMOOR_KEEP_60=unset BRENMOOR_LOCK_30=1 BRENMOOR_F24_PIXEL_RATE=unset");
  EXPECT_EQ(messages[6],
            "game_files: default.xex=present default.xexp=missing "
            "title_update=unknown/not verified");
  EXPECT_EQ(messages[7], "Vulkan selected-device details follow after backend selection.");
  EXPECT_EQ(messages[8], "========== Tolvane BUG REPORT PROFILE END ============");
}

// The backtrace's unwinder stays out of the C++ runtime: with libunwind linked in, its
// _Unwind_* routines took over every exception's unwinding (each guest thread's end throws).
TEST(CrashBacktraceTest, ExceptionsKeepTheRuntimesOwnUnwinder) {
  void* raise = dlsym(RTLD_DEFAULT, "_Unwind_RaiseException");
  ASSERT_NE(raise, nullptr);
  Dl_info info;
  ASSERT_NE(dladdr(raise, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  // The C++ runtime's own (libgcc_s), or a sanitizer's interceptor in front of it.
  EXPECT_EQ(std::string(info.dli_fname).find("libunwind"), std::string::npos) << info.dli_fname;
}

}  // namespace
}  // namespace brenmoor
