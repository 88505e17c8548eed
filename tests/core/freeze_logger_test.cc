// The freeze logger's records, ring, switches and report files (the positive controls and the
// monitor's timing run in tests/core/freeze, one at a time).

#include "core/freeze_logger.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/syscall_denial.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/threading.h"

// Exercises the freeze logger through its public calls and its testing hooks, and judges it by the
// entries, the log lines and the report files that come back. The logger's state (ring, thread
// slots, last present) belongs to the process, so tests that call Start, need an untouched ring or
// change process limits run in a child, where ChildChecks counts the failures that the child
// returns. Tests that stay in the test process switch recording off and restore the settings they
// change. Reports land in the folder of the log_file setting, so a test points it at a temporary
// folder before it generates one.
QOV_DECLARE_STRING(log_file);

namespace qov::diagnostics::freeze_logger {
namespace {

namespace fs = std::filesystem;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;

// Report files of one kind in a folder.
std::vector<fs::path> Reports(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  // With an error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // The length test comes before substr, since size() - 4 would wrap around for a shorter name.
    // The ending also leaves out a folder such as "brenmoor-exit-folder", which shares the prefix.
    if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt")
      found.push_back(entry.path());
  }
  // Directory order is unspecified. The names carry date and time in fixed-width digits, so
  // sorting them as text puts them in order of time, and callers can take the last one as the
  // newest.
  std::sort(found.begin(), found.end());
  return found;
}

// The lines of the report's sync ring section.
std::vector<std::string> RingLines(const std::string& report) {
  std::vector<std::string> lines;
  size_t at = report.find("=== sync ring");
  if (at == std::string::npos)
    return lines;
  // The inner find stops at the end of the header line and the outer one at the end of the column
  // line, so the last + 1 lands on the first entry. The loop then runs up to the blank line that
  // closes the section.
  at = report.find('\n', report.find('\n', at) + 1) + 1;  // past the header and column lines
  while (at < report.size() && report[at] != '\n') {
    const size_t end = report.find('\n', at);
    lines.push_back(report.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The handle and name that writer `w` gives its push `i`: a reader can tell a torn entry.
uint32_t TornHandle(uint32_t w, uint32_t i) {
  // The writer sits in the top byte and the push in the lower 24 bits: writer 3, push 5 gives
  // 0x03000005. Pushes must stay below 2^24 or they would spill into the writer's byte.
  return (w << 24) | i;
}
void TornName(uint32_t handle, char* out) {
  // The name holds the handle and its complement, so 0x03000005 gives "w03000005-FCFFFFFA". An
  // entry mixed from two pushes then has a name that does not fit its handle. The text takes 18
  // characters and a terminator, well within the 32 bytes of the callers' buffers.
  std::snprintf(out, 32, "w%08X-%08X", handle, ~handle);
}

// Runs `body(folder, checks)` in a fresh process whose reports go to a temporary folder of its
// own (the folder of its log file setting).
template <typename Body>
void InFreshProcessWithReportFolder(const char* name, Body body) {
  ExpectInFreshProcess([&] {
    ChildChecks checks;
    test::TempFolder folder(name);
    // The setting changes in the child alone, so nothing has to be restored afterwards.
    cvars::log_file.set((folder / "game.log").string());
    body(folder, checks);
    return checks.failures();
  });
}

TEST(FreezeLoggerRingTest, The4097thPushOverwritesTheFirstAndReportsListTheNewest4096) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-ring");
    cvars::log_file.set((folder / "game.log").string());
    testing::SetEnabled(true);
    // Each push uses its own number as the handle, 0 to 4096. With room for 4096 entries exactly
    // push 0 is lost, and the handles at both ends of the ring show it.
    for (uint32_t i = 0; i < 4097; ++i)
      RecordSyncEvent(kSyncSetEvent, i, 2, "ring");
    const std::vector<SyncEvent> events = GetSyncEvents();
    checks.Check(events.size() == kSyncRingCapacity, "4096 entries kept");
    checks.Check(!events.empty() && events.front().handle == 1, "the oldest is push 1");
    checks.Check(!events.empty() && events.back().handle == 4096, "the newest is push 4096");
    // The last argument picks the kind of report: true writes a "brenmoor-exit-" file, false a
    // "brenmoor-freeze-" one.
    testing::GenerateReport(NowNs(), NowNs() - 1, true);
    const std::vector<fs::path> reports = Reports(folder.path(), "brenmoor-exit-");
    checks.Check(reports.size() == 1, "one snapshot written");
    if (reports.size() == 1) {
      const std::string report = test::ReadWholeFile(reports[0]);
      checks.Check(report.find("(oldest..newest; 4097 total)") != std::string::npos, "ring total");
      const std::vector<std::string> lines = RingLines(report);
      checks.Check(lines.size() == 4096, "4096 ring lines, got " + std::to_string(lines.size()));
      // Guards front() and back(), which are undefined on an empty vector.
      if (lines.size() == 4096) {
        checks.Check(lines.front().rfind("1 set ", 0) == 0, "first line is push 1: " + lines[0]);
        checks.Check(lines.back().rfind("4096 set ", 0) == 0, "last line is push 4096");
        // Handle 4096 is printed in hex as 0x00001000 and type 2 as "Event".
        checks.Check(lines.back().find(" 0x00001000 Event ring") != std::string::npos,
                     "handle, type and name printed: " + lines.back());
      }
    }
    return checks.failures();
  });
}

TEST(FreezeLoggerRingTest, ConcurrentPushesNeverShowATornEntry) {
  testing::SetEnabled(true);
  constexpr uint32_t kWriters = 8;
  // Eight writers make 800,000 pushes into 4096 entries, so the ring is overwritten about 195
  // times and the reader keeps meeting entries that are being replaced.
  constexpr uint32_t kPushes = 100'000;
  std::atomic<uint32_t> done{0};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop goes on changing it while the thread runs; `done` is shared
    // and outlives the threads, which are joined below.
    writers.emplace_back([w, &done] {
      char name[32];
      for (uint32_t i = 0; i < kPushes; ++i) {
        // Writers count from 1 here, which keeps the top byte of the handle nonzero and lets the
        // check tell these entries from others.
        const uint32_t handle = TornHandle(w + 1, i);
        TornName(handle, name);
        RecordSyncEvent(kSyncPulseEvent, handle, static_cast<uint16_t>(w + 1), name);
      }
      done.fetch_add(1);
    });
  }
  auto check = [&](const std::vector<SyncEvent>& events) {
    char expected[32];
    for (const SyncEvent& event : events) {
      if ((event.handle >> 24) == 0 || (event.handle >> 24) > kWriters)
        continue;  // another test's entry
      // The handle alone determines what the name and type must be, so each entry can be checked
      // by itself, whichever writer made it and however far the ring has moved on.
      TornName(event.handle, expected);
      if (std::strcmp(expected, event.name) != 0 || event.kind != kSyncPulseEvent ||
          event.type != (event.handle >> 24))
        torn.fetch_add(1);
      seen.fetch_add(1);
    }
  };
  // Reads run against the writers for as long as any of them is still pushing.
  while (done.load() < kWriters)
    check(GetSyncEvents());
  for (auto& writer : writers)
    writer.join();
  // One more pass over the settled ring, which gives `seen` something to count even if the writers
  // finished before the loop above took its first look.
  check(GetSyncEvents());
  testing::SetEnabled(false);
  EXPECT_EQ(torn.load(), 0u);
  // Without this the test would pass on an empty ring, having compared nothing.
  EXPECT_GT(seen.load(), 0u);
}

TEST(FreezeLoggerThreadsTest, The65thThreadIsUntrackedAndAFreedSlotIsReusedLowestFirst) {
  testing::SetEnabled(true);
  const size_t before = GetRegisteredThreads().size();
  // The slot numbers expected below hold only if the table starts empty, so the test stops here
  // otherwise.
  ASSERT_EQ(before, 0u) << "another test left threads registered";
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex` as a whole: neighbouring elements of a vector<bool> share storage, so even
  // writes to different elements would race without the lock.
  std::vector<bool> release(kThreadSlots + 1, false);
  std::atomic<uint32_t> registered{0};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i <= kThreadSlots; ++i) {
    threads.emplace_back([&, i] {
      RegisterThread(100 + i, "worker-" + std::to_string(i));
      registered.fetch_add(1);
      std::unique_lock lock(mutex);
      // All the threads share one condition variable, so each release wakes them all and the
      // predicate lets only the chosen one go on. It also covers a release that comes before the
      // thread has begun to wait.
      cv.wait(lock, [&] { return release[i]; });
      UnregisterThread();
    });
    // One at a time, so thread i takes slot i.
    while (registered.load() != i + 1)
      std::this_thread::yield();
  }
  std::vector<RegisteredThread> tracked = GetRegisteredThreads();
  // One thread more than there are slots has registered, so a full table means that the extra one
  // was turned away without pushing another out.
  ASSERT_EQ(tracked.size(), kThreadSlots);
  for (const RegisteredThread& thread : tracked)
    EXPECT_NE(thread.guest_thread_id, 100 + kThreadSlots) << "the 65th is untracked";
  EXPECT_EQ(tracked[5].guest_thread_id, 105u);
  EXPECT_EQ(tracked[5].name, "worker-5");

  // Threads 5 and 9 leave; the next registration takes slot 5.
  for (uint32_t leaving : {9u, 5u}) {
    {
      std::lock_guard lock(mutex);
      release[leaving] = true;
    }
    cv.notify_all();
    // The thread gives up its slot before it ends, so once it is joined the slot is free. Without
    // the join the late registration could still find slot 5 taken. Slot 9 is freed first, so
    // picking the slot that was freed earliest would give 9, not 5.
    threads[leaving].join();
  }
  std::thread late([] {
    // The id 999 lies outside the workers' range of 100 to 164, so the search below can find only
    // this thread. Of the 60 characters in its name the first 47 are kept.
    RegisterThread(999, std::string(60, 'n'));
    std::vector<RegisteredThread> now = GetRegisteredThreads();
    auto it = std::find_if(now.begin(), now.end(),
                           [](const RegisteredThread& t) { return t.guest_thread_id == 999; });
    EXPECT_NE(it, now.end());
    if (it != now.end()) {
      EXPECT_EQ(it->slot, 5u);
      EXPECT_EQ(it->name, std::string(47, 'n'));
    }
    UnregisterThread();
  });
  late.join();
  {
    std::lock_guard lock(mutex);
    // This includes the untracked thread, whose UnregisterThread must leave the table in order
    // although it holds no slot.
    std::fill(release.begin(), release.end(), true);
  }
  cv.notify_all();
  for (auto& thread : threads) {
    // Threads 5 and 9 were joined above, and joining a thread twice throws.
    if (thread.joinable())
      thread.join();
  }
  EXPECT_TRUE(GetRegisteredThreads().empty());
  testing::SetEnabled(false);
}

TEST(FreezeLoggerThreadsTest, WaitsMarkTheRecordAndEntriesCarryTheGuestId) {
  testing::SetEnabled(true);
  std::thread thread([] {
    RecordWaitBegin(0x1111, 2, "before-registration", 0);
    EXPECT_FALSE(GetCurrentThreadWaitState().waiting);  // untracked: only the entry
    RegisterThread(77, "waiter");
    // Read after the registration, so that an entry made by that call would not count. The two
    // that follow are the begin and the end of the wait; the total is for the whole process, so no
    // other thread may push in between.
    const uint64_t written = GetSyncEventsWritten();
    RecordWaitBegin(0xF8000010, 8, "sem", 0x82255004);
    WaitState state = GetCurrentThreadWaitState();
    EXPECT_TRUE(state.waiting);
    EXPECT_EQ(state.handle, 0xF8000010u);
    EXPECT_EQ(state.type, 8u);
    EXPECT_EQ(state.guest_lr, 0x82255004u);
    EXPECT_STREQ(state.name, "sem");
    RecordWaitEnd(0xF8000010);
    EXPECT_FALSE(GetCurrentThreadWaitState().waiting);
    EXPECT_EQ(GetSyncEventsWritten(), written + 2);
    // The ring may still hold entries of earlier tests in this process, so the entry is sought by
    // kind, handle and guest id rather than by its position.
    const std::vector<SyncEvent> events = GetSyncEvents();
    bool found = false;
    for (const SyncEvent& event : events) {
      if (event.kind == kSyncWaitBegin && event.handle == 0xF8000010 && event.guest_thread_id == 77)
        found = true;
    }
    EXPECT_TRUE(found);
    UnregisterThread();
  });
  thread.join();
  testing::SetEnabled(false);
}

// ---- Switches

struct SwitchCase {
  const char* variable;
  const char* value;
  // Whether the logger is expected to run with `variable` set to `value` and the other switch
  // unset.
  bool enabled;
};

bool MonitorThreadRuns() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    // Stays empty when a thread ends between the listing and the read, which then simply does not
    // match. The kernel keeps 15 characters of a thread's name, so the 13 of "Freeze Logger" are
    // there in full.
    std::string name;
    std::getline(comm, name);
    if (name == "Freeze Logger")
      return true;
  }
  return false;
}

TEST(FreezeLoggerSwitchTest, OnlyExactDisableTextsKeepTheLoggerOff) {
  const SwitchCase cases[] = {
      {"BRENMOOR_FREEZE_LOG", "0", false},      {"QOV_FREEZE_LOG_DISABLE", "1", false},
      {"BRENMOOR_FREEZE_LOG", "00", true},      {"BRENMOOR_FREEZE_LOG", "false", true},
      {"BRENMOOR_FREEZE_LOG", "1", true},       {"QOV_FREEZE_LOG_DISABLE", "0", true},
      {"QOV_FREEZE_LOG_DISABLE", "true", true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    test::EnvironmentGuard environment;
    // Both switches are cleared first, so that a value inherited from the shell that runs the
    // tests cannot decide a case.
    environment.Unset("BRENMOOR_FREEZE_LOG");
    environment.Unset("QOV_FREEZE_LOG_DISABLE");
    environment.Set(c.variable, c.value);
    const bool enabled = c.enabled;
    ExpectInFreshProcess([enabled] {
      ChildChecks checks;
      test::LogCapture log;
      Start();
      Start();  // a second call does nothing
      RecordSyncEvent(kSyncSetEvent, 1, 2, "switch");
      checks.Check(IsEnabled() == enabled, "enabled flag");
      // An exact count, so Start itself must leave no entry in the ring.
      checks.Check((GetSyncEventsWritten() == 1) == enabled, "entries recorded");
      // The monitor names itself once it runs.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Polls because the thread may not have run yet when Start returns. With the logger disabled
      // the loop is skipped and the check below looks once.
      while (enabled && !MonitorThreadRuns() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      checks.Check(MonitorThreadRuns() == enabled, "monitor thread");
      checks.Check(log.Has("[freeze-logger] disabled by environment") == !enabled, "disabled line");
      checks.Check(
          log.Count("[freeze-logger] enabled: present-gap=10 s report_dir=") == (enabled ? 1u : 0u),
          "enabled line once");
      Stop();
      // There is no polling here: Stop may return only when the thread has ended.
      checks.Check(!MonitorThreadRuns(), "monitor gone after Stop");
      return checks.failures();
    });
  }
}

TEST(FreezeLoggerSwitchTest, ControlDelayParsesWholePositiveSeconds) {
  // Text that is not entirely a positive number falls back to 60. That covers trailing text
  // ("5s"), a leading space, which strtol would accept, and a number of twenty digits that does
  // not fit in 64 bits.
  const std::pair<const char*, int64_t> cases[] = {
      {"5", 5},   {"1", 1},   {"120", 120}, {"x", 60}, {"0", 60},
      {"-3", 60}, {"5s", 60}, {" 5", 60},   {"", 60},  {"99999999999999999999", 60},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(testing::ParseControlDelaySeconds(text), seconds) << '"' << text << '"';
}

TEST(FreezeLoggerSwitchTest, BenchSwitchTimesAMillionPushes) {
  test::EnvironmentGuard environment;
  environment.Unset("BRENMOOR_FREEZE_LOG");
  environment.Unset("QOV_FREEZE_LOG_DISABLE");
  environment.Set("QOV_FREEZE_LOG_BENCH", "1");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::LogCapture log;
    Start();
    // Checked directly after Start, so the timing has to run inside that call and not on the
    // monitor thread.
    checks.Check(log.Has("[freeze-logger] bench: 1000000 pushes in "), "bench line");
    // The count covers everything pushed, while the ring itself holds just the newest 4096 of
    // these entries.
    checks.Check(GetSyncEventsWritten() == 1'000'000, "the bench entries stay in the ring");
    const std::vector<SyncEvent> events = GetSyncEvents();
    checks.Check(!events.empty() && events.back().handle == 0xF8000000 &&
                     std::string(events.back().name) == "bench",
                 "bench entry");
    Stop();
    return checks.failures();
  });
}

// ---- Reads that cannot fault

// Where a sandbox denies the kernel's checked copy, the calling thread's own stack is still read
// (what the stack walks need), and nothing else is.
TEST(FreezeLoggerStackReadTest, WithTheCheckedCopyDeniedOnlyTheThreadsOwnStackIsRead) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    const uint64_t heap_value = 0x1122334455667788ull;
    // Mapped and readable memory, so a refusal to read it comes from the denied call and not from
    // a bad address.
    auto heap = std::make_unique<uint64_t>(heap_value);
    checks.Check(test::DenySystemCall(SYS_process_vm_readv), "call denied");
    const auto read_here = [&](const char* where) {
      // Volatile keeps the four values in memory on the stack instead of in registers. Checking
      // the last of them shows that all 32 bytes were copied.
      volatile uint64_t local[4] = {1, 2, 3, 0xCAFEF00DDEADBEEFull};
      uint64_t copy[4] = {};
      checks.Check(ReadMemoryNoFault(copy, const_cast<const uint64_t*>(local), sizeof(copy)) &&
                       copy[3] == 0xCAFEF00DDEADBEEFull,
                   std::string("the stack is read on ") + where);
      uint64_t value = 0;
      checks.Check(!ReadMemoryNoFault(&value, heap.get(), sizeof(value)),
                   std::string("other memory is not read on ") + where);
      checks.Check(!ReadMemoryNoFault(&value, reinterpret_cast<const void*>(0x10), sizeof(value)),
                   std::string("an unmapped address is not read on ") + where);
    };
    // The main thread was not started by the thread layer, so it has to note its own stack before
    // the first read.
    NoteCurrentThreadStack();
    read_here("the main thread");
    // The thread layer notes the stack of every thread it starts.
    auto thread = thread::Thread::Create({}, [&] { read_here("a thread of the thread layer"); });
    checks.Check(thread != nullptr, "thread started");
    // The wait also keeps `checks` and `heap` alive while the thread uses them by reference.
    if (thread)
      thread::Wait(thread.get(), false);
    return checks.failures();
  });
}

// ---- Reports

TEST(FreezeLoggerReportTest, ExitSnapshotKeepsTheTwoNewestEarlierOnes) {
  test::EnvironmentGuard environment;
  environment.Unset("BRENMOOR_FREEZE_LOG");
  environment.Unset("QOV_FREEZE_LOG_DISABLE");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-prune");
    cvars::log_file.set((folder / "game.log").string());
    // Five old snapshots, of which numbers 4 and 5 are to survive. Their 2020 dates sort before
    // the one written below, which carries the current time and so comes last in the list.
    for (int i = 1; i <= 5; ++i)
      folder.Write("brenmoor-exit-20200101-00000" + std::to_string(i) + ".txt", "old\n");
    folder.Write("brenmoor-freeze-20200101-000001.txt", "freeze\n");
    folder.Write("other.txt", "other\n");
    fs::create_directory(folder / "brenmoor-exit-folder");
    Start();
    WriteExitSnapshot();
    checks.Check(Reports(folder.path(), "brenmoor-exit-").size() == 5,
                 "no snapshot before a present");
    NotePresent();
    WriteExitSnapshot();
    WriteExitSnapshot();  // claimed: no second snapshot until the next present
    const std::vector<fs::path> left = Reports(folder.path(), "brenmoor-exit-");
    // The two newest old ones and the new one. A second snapshot from the repeated call would have
    // pushed number 4 out.
    checks.Check(left.size() == 3, "three snapshots left, got " + std::to_string(left.size()));
    if (left.size() == 3) {
      checks.Check(left[0].filename() == "brenmoor-exit-20200101-000004.txt", "fourth kept");
      checks.Check(left[1].filename() == "brenmoor-exit-20200101-000005.txt", "fifth kept");
      const std::string report = test::ReadWholeFile(left[2]);
      checks.Check(report.rfind("Brenmoor exit snapshot\ngenerated: ", 0) == 0, "header");
      checks.Check(report.find("trigger: window closed by the player") != std::string::npos,
                   "trigger");
      checks.Check(report.find("present: total=1 last=") != std::string::npos, "present line");
      // An event that has not happened yet is printed with an age of -1.0.
      checks.Check(report.find("vdswap: total=0 last=-1.0 s ago\n") != std::string::npos,
                   "no swap yet");
      checks.Check(report.find("\n=== guest state ===\n(no guest-state provider registered)\n") !=
                       std::string::npos,
                   "no provider");
    }
    checks.Check(fs::exists(folder / "brenmoor-freeze-20200101-000001.txt"), "freeze report kept");
    checks.Check(fs::exists(folder / "other.txt"), "other file kept");
    checks.Check(fs::is_directory(folder / "brenmoor-exit-folder"), "folder kept");
    Stop();
    return checks.failures();
  });
}

TEST(FreezeLoggerReportTest, UnwritableFolderLogsTheWarningAndWritesNothing) {
  test::TempFolder folder("freeze-unwritable");
  // A regular file stands where the folder should be, so creating a file beneath it fails whatever
  // rights the user has; permission bits would not stop root.
  folder.Write("not-a-folder", "x");
  const std::string saved = cvars::log_file.get();
  cvars::log_file.set((folder / "not-a-folder" / "game.log").string());
  test::LogCapture log;
  testing::GenerateReport(NowNs(), NowNs() - 1, false);
  // Restored before the expectations, because this test runs in the test process and later tests
  // read the same setting.
  cvars::log_file.set(saved);
  EXPECT_TRUE(log.Has("[freeze-logger] freeze detected but cannot write "));
  EXPECT_FALSE(log.Has("class="));
  EXPECT_FALSE(log.Has("wrote freeze report"));
  // The one entry left is "not-a-folder" itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

// A disk that fills while the report is written fails its writes, not its creation: the log says
// the report is incomplete instead of calling it written. A file-size limit of 512 bytes stands in
// for the full disk (its writes fail with EFBIG).
TEST(FreezeLoggerReportTest, AReportCutShortByAFullDiskIsReportedIncomplete) {
  InFreshProcessWithReportFolder("freeze-full", [](test::TempFolder& folder, ChildChecks& checks) {
    testing::SetEnabled(true);
    // The ring section prints a line for each of these, which takes the report well past 512
    // bytes.
    for (uint32_t i = 0; i < 64; ++i)
      RecordSyncEvent(kSyncSetEvent, i, 2, "fill");
    // The default action of this signal ends the process. Ignored, the write returns EFBIG
    // instead, whose message is the "File too large" looked for below.
    signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit alike. An ordinary process cannot raise its hard limit again, so this
    // must stay in a child.
    const rlimit limit{512, 512};
    checks.Check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "file size limit set");
    test::LogCapture log;
    testing::GenerateReport(NowNs(), NowNs() - 1, false);
    checks.Check(log.Has("[freeze-logger] freeze detected but cannot write "), "cannot write");
    checks.Check(log.Has("the report there is incomplete"), "said incomplete");
    checks.Check(log.Has("File too large"), "the reason");
    checks.Check(!log.Has("wrote freeze report"), "not called written");
  });
}

// Several reports within one second each keep a file of their own; "_02" sorts after the plain
// name, so the pruning's order stays the order of writing.
TEST(FreezeLoggerReportTest, ReportsOfOneSecondGetDistinctNames) {
  InFreshProcessWithReportFolder("freeze-names", [](test::TempFolder& folder, ChildChecks& checks) {
    // Three reports take under a second: at least two of them share a second.
    for (int i = 0; i < 3; ++i)
      testing::GenerateReport(NowNs(), NowNs() - 1, false);
    const std::vector<fs::path> reports = Reports(folder.path(), "brenmoor-freeze-");
    checks.Check(reports.size() == 3, "three files, got " + std::to_string(reports.size()));
    for (const fs::path& report : reports) {
      const std::string name = report.filename().string();
      // A plain name has 35 characters and one with a suffix 38, so the length alone identifies
      // the plain form. The suffixed name sorts later because '_' comes after '.' in ASCII.
      checks.Check(name.size() == std::string("brenmoor-freeze-20200101-000000.txt").size() ||
                       name.ends_with("_02.txt") || name.ends_with("_03.txt"),
                   "name " + name);
    }
  });
}

// Only regular files named like snapshots are pruned: a link with such a name stays, and so does
// what it points to.
TEST(FreezeLoggerReportTest, PruningLeavesLinksNamedLikeSnapshots) {
  InFreshProcessWithReportFolder(
      "freeze-prune-links", [](test::TempFolder& folder, ChildChecks& checks) {
        const fs::path target = folder.Write("keep.txt", "mine\n");
        // The 1999 date makes the link sort as the oldest, the first to go if links were counted.
        fs::create_symlink(target, folder / "brenmoor-exit-19990101-000000.txt");
        for (int i = 1; i <= 3; ++i)
          folder.Write("brenmoor-exit-20200101-00000" + std::to_string(i) + ".txt", "old\n");
        testing::GenerateReport(NowNs(), NowNs() - 1, true);
        // is_symlink looks at the link itself, while exists follows a link; the target is
        // therefore checked by its own path.
        checks.Check(fs::is_symlink(folder / "brenmoor-exit-19990101-000000.txt"), "link kept");
        checks.Check(fs::exists(target), "its target kept");
        checks.Check(!fs::exists(folder / "brenmoor-exit-20200101-000001.txt"), "oldest pruned");
        checks.Check(fs::exists(folder / "brenmoor-exit-20200101-000002.txt"), "second kept");
      });
}

// Runs in the test program itself, so that a capture's first address lies there.
[[gnu::noinline]] void SpinUntil(const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    // The long inner loop keeps nearly all the time in plain program code. The empty asm statement
    // stops the compiler from removing it.
    for (int i = 0; i < 100000; ++i)
      asm volatile("" ::: "memory");
  }
}

// Captured host addresses name their module: "exe+0x..." inside the test program, whose load
// address plus the offset gives the address back.
TEST(FreezeLoggerReportTest, CapturedPcsNameTheProgramOffset) {
  InFreshProcessWithReportFolder("freeze-pcs", [](test::TempFolder& folder, ChildChecks& checks) {
    testing::SetEnabled(true);
    std::atomic<bool> registered{false}, stop{false};
    std::thread worker([&] {
      RegisterThread(5, "captured");
      registered = true;
      SpinUntil(stop);
      UnregisterThread();
    });
    // The report covers registered threads, so generating it earlier could miss the worker.
    while (!registered.load())
      std::this_thread::yield();
    testing::GenerateReport(NowNs(), NowNs() - 1, true);
    // Stopped and joined before any check can return early: destroying a joinable std::thread
    // terminates the process.
    stop = true;
    worker.join();
    const std::vector<fs::path> reports = Reports(folder.path(), "brenmoor-exit-");
    checks.Check(reports.size() == 1, "one snapshot");
    if (reports.size() != 1)
      return;
    const std::string report = test::ReadWholeFile(reports[0]);
    uintptr_t base = 0;
    // The first object visited is the main program, so returning 1 after it ends the walk with its
    // load address. For a program linked at a fixed address this is 0, and the offset is then the
    // address itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;
        },
        &base);
    size_t exe_frames = 0;
    for (size_t at = report.find("    pc["); at != std::string::npos;
         at = report.find("    pc[", at + 1)) {
      const std::string line = report.substr(at, report.find('\n', at) - at);
      const size_t exe = line.find(" sym=exe+0x");
      // Frames in shared libraries name another module and are passed over.
      if (exe == std::string::npos)
        continue;
      ++exe_frames;
      // Skips the 4 characters of "]=0x", and the next line the 11 of " sym=exe+0x"; stoull stops
      // at the first character that is not a hex digit. With a base of 0x400000, a pc of 0x401234
      // must show the offset 0x1234.
      const uint64_t pc = std::stoull(line.substr(line.find("]=0x") + 4), nullptr, 16);
      const uint64_t offset = std::stoull(line.substr(exe + 11), nullptr, 16);
      checks.Check(base + offset == pc, "offset from the load address: " + line);
    }
    // Without a frame in the program the loop would have checked nothing.
    checks.Check(exe_frames > 0, "a frame inside the program:\n" + report);
  });
}

TEST(FreezeLoggerReportTest, LogTailKeepsTheLast200Lines) {
  test::TempFolder folder("freeze-tail");
  auto write_lines = [&](const char* name, int count, size_t width) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      std::string line = "line " + std::to_string(i);
      // The max keeps resize from cutting the text: with a width of 0 the line stays as it is,
      // with 700 it is filled up with dots.
      line.resize(std::max(line.size(), width), '.');
      text += line + "\n";
    }
    return folder.Write(name, text);
  };
  const fs::path short_log = write_lines("short.log", 150, 0);
  EXPECT_EQ(testing::ReadLogTail(short_log, 200), test::ReadWholeFile(short_log));

  // Long lines, so the 200 lines span several 64 KiB chunks read backwards.
  const fs::path long_log = write_lines("long.log", 10'000, 700);
  // Each line takes 701 bytes with its newline, so 200 of them are 140,200 bytes, more than two
  // chunks of 65,536.
  const std::string tail = testing::ReadLogTail(long_log, 200);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 200);
  // 10,000 - 200 + 1 = 9801. The dot after the number is the first of the padding.
  EXPECT_EQ(tail.rfind("line 9801.", 0), 0u);
  const std::string whole = test::ReadWholeFile(long_log);
  // Comparing with the end of the file would show bytes lost or doubled where two chunks meet.
  EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail);

  // Exactly 200, an empty and a missing file.
  const fs::path exact = write_lines("exact.log", 200, 0);
  EXPECT_EQ(testing::ReadLogTail(exact, 200), test::ReadWholeFile(exact));
  folder.Write("empty.log", "");
  EXPECT_EQ(testing::ReadLogTail(folder / "empty.log", 200), "");
  // A missing file reads like an empty one, so a report can be written without a log.
  EXPECT_EQ(testing::ReadLogTail(folder / "missing.log", 200), "");
}

TEST(FreezeLoggerReportTest, ReportFolderIsTheLogFilesFolderElseTheExecutables) {
  const std::string saved = cvars::log_file.get();
  cvars::log_file.set("/tmp/some/where/game.log");
  EXPECT_EQ(ReportFolder(), fs::path("/tmp/some/where"));
  // A bare file name has no folder part, so the executable's folder is used rather than the
  // working directory.
  cvars::log_file.set("game.log");
  EXPECT_EQ(ReportFolder(), fs::read_symlink("/proc/self/exe").parent_path());
  cvars::log_file.set("");
  EXPECT_EQ(ReportFolder(), fs::read_symlink("/proc/self/exe").parent_path());
  cvars::log_file.set(saved);
}

// ---- The monitor's freeze test

std::atomic<bool> g_dialog_shown{false};
// Handed over as a plain function pointer, so the state it reports lives in a global instead of a
// capture.
bool DialogShown() {
  return g_dialog_shown.load();
}

// While the pause condition holds (a system dialog waits for the player) the monitor counts no
// time toward a freeze; the 10 s run again from the last tick at which it held.
TEST(FreezeLoggerMonitorTest, NoTimeCountsWhileThePauseConditionHolds) {
  InFreshProcessWithReportFolder("freeze-pause", [](test::TempFolder& folder, ChildChecks& checks) {
    testing::SetEnabled(true);
    SetPauseCondition(&DialogShown);
    NotePresent();
    const uint64_t start = NowNs();
    constexpr uint64_t kSecond = 1'000'000'000ull;
    g_dialog_shown = true;
    // The ticks are given made-up times, so 26 seconds pass without waiting. At 15 s the gap is
    // already over the limit, but the dialog holds the report back and moves the start of the
    // count to 15 s. The tick at 20 s then sees 5 s and the one at 26 s sees 11 s.
    checks.Check(!testing::MonitorTick(start + 15 * kSecond), "no report with a dialog up");
    g_dialog_shown = false;
    checks.Check(!testing::MonitorTick(start + 20 * kSecond), "5 s after the dialog: none");
    checks.Check(testing::MonitorTick(start + 26 * kSecond), "11 s after the dialog: a report");
    checks.Check(Reports(folder.path(), "brenmoor-freeze-").size() == 1, "one report file");
    SetPauseCondition(nullptr);
  });
}

// The guest-state section of a report that notes whether another report's is running beside it,
// and lingers so that two reports in flight would overlap there.
std::atomic<int> g_reports_in_provider{0};
std::atomic<int> g_overlaps{0};
void LingeringProvider(std::FILE* file, uint64_t) {
  // fetch_add returns the count from before, so anything but 0 means that another report is inside
  // at this moment.
  if (g_reports_in_provider.fetch_add(1) != 0)
    g_overlaps.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_reports_in_provider.fetch_sub(1);
  std::fputs("(lingering provider)\n", file);
}

// A present during a freeze report rearms the detection, and the window closes at once: the exit
// snapshot waits for the freeze report instead of running beside it, and both files are whole.
TEST(FreezeLoggerMonitorTest, AFreezeReportAndTheExitSnapshotNeverInterleave) {
  test::TempFolder folder("freeze-interleave");
  const std::string saved = cvars::log_file.get();
  cvars::log_file.set((folder / "game.log").string());
  testing::SetEnabled(true);
  SetGuestStateProvider(&LingeringProvider);
  g_overlaps = 0;
  NotePresent();
  std::atomic<bool> reported{false};
  // The time passed in lies 11 s ahead, past the 10 s limit, so this one tick writes the report at
  // once.
  std::thread monitor([&] { reported = testing::MonitorTick(NowNs() + 11'000'000'000ull); });
  // Inside the report's first capture pause (150 ms) or its provider call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  NotePresent();
  WriteExitSnapshot();
  // Joined before the provider is removed and before `reported` is read, since the tick may still
  // be running.
  monitor.join();
  SetGuestStateProvider(nullptr);
  cvars::log_file.set(saved);
  EXPECT_TRUE(reported.load());
  EXPECT_EQ(g_overlaps.load(), 0);
  const std::vector<fs::path> freezes = Reports(folder.path(), "brenmoor-freeze-");
  const std::vector<fs::path> exits = Reports(folder.path(), "brenmoor-exit-");
  // The loop below takes element 0 of both lists, so the test has to stop here if either is empty.
  ASSERT_EQ(freezes.size(), 1u);
  ASSERT_EQ(exits.size(), 1u);
  for (const fs::path& path : {freezes[0], exits[0]}) {
    const std::string report = test::ReadWholeFile(path);
    EXPECT_NE(report.find("(lingering provider)\n"), std::string::npos) << path;
    EXPECT_NE(report.find("\n=== last 200 game log lines ("), std::string::npos) << path;
  }
  NotePresent();
  testing::SetEnabled(false);
}

TEST(FreezeLoggerReportTest, MemoryRecoveriesCountBeforeStartAndIgnoreUnknownKinds) {
  // The counts belong to the process and other tests may have added to them, so the result is
  // compared with this reading and not with 0.
  const MemoryRecoveryStats before = GetMemoryRecoveryStats(1);
  RecordMemoryRecovery(1, 0xA0001000, 0);
  RecordMemoryRecovery(3, 0xA0002000, 4);
  // The largest possible kind, far beyond any table index. Neither this call nor the one with kind
  // 3 may change what is kept for kind 1, whose last address has to remain 0xA0001000.
  RecordMemoryRecovery(0xFFFFFFFF, 0xA0002000, 4);
  const MemoryRecoveryStats after = GetMemoryRecoveryStats(1);
  EXPECT_EQ(after.count, before.count + 1);
  EXPECT_EQ(after.last_guest_address, 0xA0001000u);
  EXPECT_NE(after.last_time_ns, 0u);
  EXPECT_EQ(GetMemoryRecoveryStats(3).count, 0u);
}

}  // namespace
}  // namespace qov::diagnostics::freeze_logger
