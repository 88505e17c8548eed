// The freeze logger end to end: the monitor, the positive controls and the report's captures, each
// in a child process of its own. A harness thread swaps and presents in a loop while two other
// registered threads run, one spinning and one blocked in a recorded wait. These tests run one at
// a time (the spinning threads need their share of a core) and only bound times from one side.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/freeze_logger.h"

QOV_DECLARE_STRING(log_file);

namespace qov::diagnostics::freeze_logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;

constexpr uint64_t kSecond = 1'000'000'000ull;

std::vector<fs::path> Reports(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Waits (generously) until the folder holds `count` freeze reports and the diagnosis is logged.
bool WaitForFreezeReports(const fs::path& folder, size_t count, const test::LogCapture& log,
                          std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Reports(folder, "brenmoor-freeze-").size() >= count &&
        log.Count("[freeze-logger] report path: ") >= count)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The harness: a swapping and presenting thread, a spinning one and one blocked in a wait.
class Harness {
 public:
  // `presenting` is the swapper's state from its first pass: a test that must see no present yet
  // starts without one, since a SetPresenting(false) after construction can come after the
  // swapper's first present.
  explicit Harness(bool spinner_and_waiter = true, bool presenting = true)
      : presenting_(presenting) {
    swapper_ = std::thread([this] {
      RegisterThread(1, "swapper");
      while (!stop_.load()) {
        if (presenting_.load()) {
          NoteVdSwap();
          NotePresent();
          last_present_ns_.store(NowNs());
        }
        std::this_thread::sleep_for(10ms);
      }
      UnregisterThread();
    });
    if (!spinner_and_waiter)
      return;
    spinner_ = std::thread([this] {
      RegisterThread(2, "spinner");
      while (!stop_.load(std::memory_order_relaxed)) {
      }
      UnregisterThread();
    });
    waiter_ = std::thread([this] {
      RegisterThread(3, "waiter");
      RecordWaitBegin(0xF8000020, 2, "harness-event", 0x82255008);
      while (!stop_.load())
        std::this_thread::sleep_for(10ms);
      RecordWaitEnd(0xF8000020);
      UnregisterThread();
    });
  }
  // The child ends with _exit: threads a control holds for good are left as they are.
  ~Harness() {
    stop_.store(true);
    for (std::thread* thread : {&swapper_, &spinner_, &waiter_}) {
      if (thread->joinable())
        thread->detach();
    }
  }
  void SetPresenting(bool on) { presenting_.store(on); }
  uint64_t last_present_ns() const { return last_present_ns_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> presenting_{true};
  std::atomic<uint64_t> last_present_ns_{0};
  std::thread swapper_, spinner_, waiter_;
};

// The lines of one slot's block in a report (from its "slot=" line to the next).
std::string SlotBlock(const std::string& report, const std::string& thread_name) {
  const size_t start = report.find(" name=" + thread_name + " ");
  if (start == std::string::npos)
    return {};
  const size_t line_start = report.rfind('\n', start) + 1;
  size_t end = report.find("\nslot=", start);
  const size_t section_end = report.find("\n\n===", start);
  if (end == std::string::npos || end > section_end)
    end = section_end;
  return report.substr(line_start, end - line_start);
}

// A spinning thread is classed so only with half a core or more. On a machine so loaded that it
// got less, the child leaves a mark for its parent, which skips the test instead of failing it.
fs::path OverloadMark(pid_t test_process) {
  return fs::temp_directory_path() / ("qov-freeze-overloaded-" + std::to_string(test_process));
}
bool MarkIfOverloaded(const std::string& slot_block) {
  std::smatch match;
  if (!std::regex_search(slot_block, match, std::regex(" cpu=([0-9.]+)% ")) ||
      std::stod(match[1].str()) >= 50.0)
    return false;
  std::FILE* mark = std::fopen(OverloadMark(getppid()).c_str(), "wb");
  if (mark != nullptr)
    std::fclose(mark);
  return true;
}
void SkipIfOverloaded() {
  std::error_code error;
  if (fs::remove(OverloadMark(getpid()), error))
    GTEST_SKIP() << "the spinning thread got less than half a core on this loaded machine";
}

class FreezeControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.Unset("BRENMOOR_FREEZE_LOG");
    environment_.Unset("QOV_FREEZE_LOG_DISABLE");
    for (const char* name : {"BRENMOOR_FREEZE_TEST_BLOCK", "BRENMOOR_FREEZE_TEST_SPIN",
                             "BRENMOOR_FREEZE_TEST_STALL", "BRENMOOR_FREEZE_TEST_STALL_ON"})
      environment_.Unset(name);
  }
  test::EnvironmentGuard environment_;
};

TEST_F(FreezeControlTest, BlockControlGivesAFreezeReportNamingTheTestWait) {
  environment_.Set("BRENMOOR_FREEZE_TEST_BLOCK", "2");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-block");
    cvars::log_file.set((folder / "game.log").string());
    test::LogCapture log;
    const uint64_t start = NowNs();
    Start();
    Harness harness;
    const bool written = WaitForFreezeReports(folder.path(), 1, log, 45s);
    const uint64_t seen = NowNs();
    checks.Check(written, "a freeze report within the limit");
    if (!written)
      return checks.failures();
    const uint64_t last_present = harness.last_present_ns();
    // The control fires at the first swap 2 s after start; the present before it is one loop
    // turn (10 ms) earlier.
    checks.Check(last_present + kSecond / 10 >= start + 2 * kSecond,
                 "presents went on for the 2 s delay");
    checks.Check(seen >= last_present + 10 * kSecond, "not before 10 s without a present");
    checks.Check(seen <= last_present + 30 * kSecond, "within 30 s of the last present");
    checks.Check(log.Has("[freeze-logger] positive control: blocking guest VdSwap thread tid="),
                 "control warning");
    const std::vector<std::string> lines = log.Lines();
    bool diagnosis = false;
    for (const std::string& line : lines) {
      if (std::regex_search(line, std::regex("\\[freeze-logger\\] class=blocked tid=[0-9]+ "
                                             "name=swapper waiting_on=\"brenmoor-freeze-test\" "
                                             "handle=0x00000000 blocked_threads=[0-9]+")))
        diagnosis = true;
    }
    checks.Check(diagnosis, "blocked diagnosis names the swapper's test wait");
    const std::string report = test::ReadWholeFile(Reports(folder.path(), "brenmoor-freeze-")[0]);
    checks.Check(report.rfind("Brenmoor freeze report\n", 0) == 0, "header");
    checks.Check(report.find("(threshold 10 s)\n") != std::string::npos, "trigger line");
    const std::string swapper = SlotBlock(report, "swapper");
    checks.Check(swapper.find("class=blocked") != std::string::npos, "swapper blocked: " + swapper);
    checks.Check(swapper.find("  waiting_on: handle=0x00000000 type=Event "
                              "name=\"brenmoor-freeze-test\" for ") != std::string::npos,
                 "swapper's wait");
    const std::string waiter = SlotBlock(report, "waiter");
    checks.Check(waiter.find("name=\"harness-event\"") != std::string::npos &&
                     waiter.find("guest_lr=0x82255008") != std::string::npos,
                 "waiter's wait: " + waiter);
    checks.Check(report.find(" wait-begin ") != std::string::npos &&
                     report.find(" thread-create ") != std::string::npos,
                 "ring entries");
    return checks.failures();
  });
}

// The address's function, from the symbols of the object it lies in.
std::string FunctionAt(uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr)
    return {};
  char command[1024];
  std::snprintf(
      command, sizeof(command), "addr2line -f -C -e '%s' 0x%llx", info.dli_fname,
      static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(info.dli_fbase)));
  std::FILE* pipe = popen(command, "r");
  if (pipe == nullptr)
    return {};
  char line[1024] = {};
  std::string function = std::fgets(line, sizeof(line), pipe) ? line : "";
  pclose(pipe);
  return function;
}

TEST_F(FreezeControlTest, SpinControlGivesASpinDiagnosisWithSamplesInTheSpinLoop) {
  environment_.Set("BRENMOOR_FREEZE_TEST_SPIN", "1");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-spin");
    cvars::log_file.set((folder / "game.log").string());
    test::LogCapture log;
    Start();
    Harness harness;
    const bool written = WaitForFreezeReports(folder.path(), 1, log, 45s);
    checks.Check(written, "a freeze report within the limit");
    if (!written)
      return checks.failures();
    checks.Check(log.Has("[freeze-logger] positive control: spinning guest VdSwap thread tid="),
                 "control warning");
    const std::string report = test::ReadWholeFile(Reports(folder.path(), "brenmoor-freeze-")[0]);
    const std::string swapper = SlotBlock(report, "swapper");
    if (MarkIfOverloaded(swapper))
      return checks.failures();
    bool diagnosis = false;
    for (const std::string& line : log.Lines()) {
      if (std::regex_search(line, std::regex("\\[freeze-logger\\] class=spin tid=[0-9]+ "
                                             "name=swapper leaf=\\? cpu=[0-9.]+% samples=20")))
        diagnosis = true;
    }
    checks.Check(diagnosis, "spin diagnosis names the swapper with 20 samples");
    checks.Check(swapper.find("class=spin") != std::string::npos, "swapper spins: " + swapper);
    checks.Check(swapper.find("  spin_samples=20\n") != std::string::npos, "20 samples");
    checks.Check(swapper.find("    spin_pc[19]=0x") != std::string::npos, "the 20th sample");
    std::smatch match;
    const bool has_pc =
        std::regex_search(swapper, match, std::regex("\n    pc\\[0\\]=0x([0-9a-f]+) sym=exe\\+0x"));
    checks.Check(has_pc, "a host capture");
    if (has_pc) {
      const std::string function = FunctionAt(std::stoull(match[1].str(), nullptr, 16));
      checks.Check(function.find("SpinForever") != std::string::npos,
                   "pc[0] lies in the spin loop: " + function);
    }
    return checks.failures();
  });
  SkipIfOverloaded();
}

TEST_F(FreezeControlTest, StallControlHoldsOnlyAWaitOnTheNamedObject) {
  environment_.Set("BRENMOOR_FREEZE_TEST_STALL", "1");
  environment_.Set("BRENMOOR_FREEZE_TEST_STALL_ON", "stall-me");
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::LogCapture log;
    Start();
    Harness harness(false);
    std::this_thread::sleep_for(1200ms);
    // Waits that must come back: another name, no name, and an untracked thread on the name.
    auto returns = [](const char* name, bool registered) {
      std::atomic<bool> back{false};
      std::thread thread([&] {
        if (registered)
          RegisterThread(10, "other");
        RecordWaitBegin(0xF8000030, 2, name, 0);
        RecordWaitEnd(0xF8000030);
        back.store(true);
        if (registered)
          UnregisterThread();
      });
      thread.join();
      return back.load();
    };
    checks.Check(returns("other-event", true), "a wait on another name");
    checks.Check(returns(nullptr, true), "a wait without a name");
    checks.Check(returns("", true), "a wait on an empty name");
    checks.Check(returns("stall-me", false), "an untracked thread");
    checks.Check(!log.Has("positive control: stalling"), "nothing stalled yet");

    std::atomic<bool> back{false};
    std::thread stalled([&] {
      RegisterThread(11, "stalled");
      RecordWaitBegin(0xF8000040, 8, "please-stall-me-now", 0);
      back.store(true);
    });
    stalled.detach();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!log.Has("positive control: stalling") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);
    checks.Check(!back.load(), "the wait on the named object does not return");
    checks.Check(log.Has("[freeze-logger] positive control: stalling guest thread tid="),
                 "stall warning");
    checks.Check(log.Has("name=stalled in its wait on \"please-stall-me-now\" handle=0xF8000040"),
                 "stall warning names the wait");
    checks.Check(returns("stall-me", true), "the control fires once");
    return checks.failures();
  });
}

TEST_F(FreezeControlTest, ResumedFramesThatStopAgainGetASecondReport) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-resume");
    cvars::log_file.set((folder / "game.log").string());
    test::LogCapture log;
    Start();
    Harness harness(false, false);
    // No present yet: no report however long.
    std::this_thread::sleep_for(11500ms);
    checks.Check(Reports(folder.path(), "brenmoor-freeze-").empty(), "no report before a present");
    for (int round = 1; round <= 2; ++round) {
      harness.SetPresenting(true);
      std::this_thread::sleep_for(1500ms);
      harness.SetPresenting(false);
      std::this_thread::sleep_for(50ms);
      const uint64_t last_present = harness.last_present_ns();
      const bool written = WaitForFreezeReports(folder.path(), round, log, 40s);
      const uint64_t seen = NowNs();
      checks.Check(written, "report " + std::to_string(round));
      if (!written)
        break;
      checks.Check(seen >= last_present + 10 * kSecond, "not before 10 s");
      checks.Check(
          log.Count("[freeze-logger] no frame presented for ") == static_cast<size_t>(round),
          "one report per freeze");
      // Two reports in one second would share a name; the next round starts later than that.
    }
    // No blocked and no spinning thread: the diagnosis says so.
    checks.Check(log.Has("[freeze-logger] class=no-spin-or-block (see report "), "diagnosis");
    return checks.failures();
  });
}

// A spinning thread with a guest context and a walker: 20 samples with their guest stacks, the
// stack's words printed up to two zeros in a row.
const PPCContext* const kFakeContext = reinterpret_cast<const PPCContext*>(0x1000);
uint32_t FakeWalker(const PPCContext* context, uint32_t* words, uint32_t capacity) {
  if (context != kFakeContext || capacity < 6)
    return 0;
  const uint32_t stack[6] = {0x8225500A, 0, 0x8225500B, 0, 0, 0x8225500C};
  std::copy(std::begin(stack), std::end(stack), words);
  return 6;
}

TEST_F(FreezeControlTest, SpinSamplesCarryTheGuestStack) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    test::TempFolder folder("freeze-guest-stack");
    cvars::log_file.set((folder / "game.log").string());
    Start();
    SetGuestStackWalker(&FakeWalker);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
      RegisterThread(5, "guest-spinner");
      SetCurrentThreadGuestContext(kFakeContext);
      while (!stop.load(std::memory_order_relaxed)) {
      }
      UnregisterThread();
    });
    std::this_thread::sleep_for(2600ms);  // two CPU samples of the monitor
    testing::GenerateReport(NowNs(), NowNs() - 12 * kSecond, true);
    stop.store(true);
    spinner.join();
    const std::vector<fs::path> reports = Reports(folder.path(), "brenmoor-exit-");
    checks.Check(reports.size() == 1, "one report");
    if (reports.empty())
      return checks.failures();
    const std::string block = SlotBlock(test::ReadWholeFile(reports[0]), "guest-spinner");
    if (MarkIfOverloaded(block))
      return checks.failures();
    checks.Check(block.find("class=spin") != std::string::npos, "spins: " + block);
    checks.Check(block.find("  spin_samples=20\n") != std::string::npos, "20 samples");
    checks.Check(
        block.find("      guest_stack: 0x8225500A 0x00000000 0x8225500B\n") != std::string::npos,
        "guest stack up to two zeros");
    checks.Check(block.find("0x8225500C") == std::string::npos, "not past them");
    return checks.failures();
  });
  SkipIfOverloaded();
}

}  // namespace
}  // namespace qov::diagnostics::freeze_logger
