// The freeze logger's exit snapshot over real guest threads: the wait exports mark the waiting
// thread, guest memory supplies the guest-state section. Each check runs in a child process, since
// the logger starts once per process.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/environment_guard.h"
#include "common/fresh_process.h"
#include "common/temp_folder.h"
#include "core/cvar.h"
#include "core/freeze_logger.h"
#include "sample_title.h"
#include "sync_fixture.h"
#include "system/base_heap.h"
#include "system/guest_range.h"
#include "system/memory.h"

// Each test points this at a file in a temporary folder and then looks for the snapshots next to
// it.
QOV_DECLARE_STRING(log_file);

namespace qov::test {
namespace {

namespace freeze = diagnostics::freeze_logger;
namespace fs = std::filesystem;
using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;

// Searching backwards from position 0 can only match at the start, so this is a prefix test.
// Subfolders are not searched, and the order of the result is unspecified, which is why callers
// index it only after checking that there is one entry.
std::vector<fs::path> Snapshots(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("brenmoor-exit-", 0) == 0)
      found.push_back(entry.path());
  }
  return found;
}

// Whether the logger's ring holds a wait-begin entry on `handle`.
bool WaitBegunOn(uint32_t handle) {
  // An entry says that a wait began, not that it still goes on. The tests rely on nobody
  // signalling the event until their snapshot is written.
  for (const freeze::SyncEvent& e : freeze::GetSyncEvents()) {
    if (e.kind == freeze::kSyncWaitBegin && e.handle == handle)
      return true;
  }
  return false;
}

// Clears the logger's environment settings before the base SetUp, so that values from the caller's
// shell can't change what the tests see.
class FreezeSnapshotTest : public SyncTest {
 protected:
  void SetUp() override {
    environment_.Unset("BRENMOOR_FREEZE_LOG");
    environment_.Unset("QOV_FREEZE_LOG_DISABLE");
    SyncTest::SetUp();
  }
  EnvironmentGuard environment_;
};

TEST_F(FreezeSnapshotTest, SnapshotNamesTheGuestThreadsWaitAndTheHeapSummary) {
  // The body runs in the child, so its results are collected in checks and returned as failures
  // instead of being reported by gtest macros.
  ExpectInFreshProcess([this] {
    ChildChecks checks;
    TempFolder folder("freeze-snapshot");
    // Set before the logger starts, so that its output goes to the temporary folder.
    cvars::log_file.set((folder / "game.log").string());
    freeze::Start();
    // Created unsignalled, so the waiter blocks. The name is what the snapshot must print beside
    // the handle.
    const Made event = Create("__imp__NtCreateEvent", Attributes("snapshot-event"), 0, 0);
    // Starts at a value other than 0, the answer of a signalled wait, so a wait that never
    // finished can't pass the last check.
    std::atomic<uint32_t> status{0xFFFFFFFF};
    auto waiter = StartOnGuestThread([&](PPCContext&) {
      // The null timeout pointer means no time limit: only the NtSetEvent below ends this wait.
      status.store(static_cast<uint32_t>(
          CallExport("__imp__NtWaitForSingleObjectEx", {event.handle, 1, 0, 0})));
    });
    checks.Check(waiter != nullptr, "waiter started");
    if (!waiter)
      return checks.failures();
    // A snapshot taken before the thread is inside its wait would have no waiting_on line to find.
    checks.Check(Eventually([&] { return WaitBegunOn(event.handle); }),
                 "the waiter entered its wait");

    // Without a noted present this call must write nothing, and it must not use up the snapshot
    // either, since the same call succeeds after NotePresent.
    freeze::WriteExitSnapshot();
    checks.Check(Snapshots(folder.path()).empty(), "no snapshot without a present");
    freeze::NotePresent();
    freeze::WriteExitSnapshot();
    const std::vector<fs::path> snapshots = Snapshots(folder.path());
    checks.Check(snapshots.size() == 1, "one snapshot");
    if (snapshots.size() == 1) {
      const std::string report = ReadWholeFile(snapshots[0]);
      char wait_line[128];
      // The expected text stops after "for " because the time waited differs from run to run.
      std::snprintf(wait_line, sizeof(wait_line),
                    "  waiting_on: handle=0x%08X type=Event name=\"snapshot-event\" for ",
                    event.handle);
      checks.Check(report.find(wait_line) != std::string::npos, "the named-event wait:\n" + report);
      // A thread without a name is listed as XThread.
      const std::string name = waiter->name();
      checks.Check(report.find(" name=" + (name.empty() ? std::string("XThread") : name) + " ") !=
                       std::string::npos,
                   "the waiter's slot");
      // The heap line is searched from the section's heading onwards, so the same text earlier in
      // the report would not count.
      const size_t state = report.find("\n=== guest state ===\n");
      checks.Check(state != std::string::npos &&
                       report.find("heap v40000000 stacks/system", state) != std::string::npos,
                   "the heap summary");
      checks.Check(report.find(" create ") != std::string::npos, "the create entry");
    }
    CallExport("__imp__NtSetEvent", {event.handle, 0});
    // The waiter refers to event and status on this stack, so it must have ended before the
    // function returns.
    checks.Check(WaitForExit(waiter.get()), "waiter ended");
    checks.Check(status.load() == 0, "the wait was signalled");
    freeze::Stop();
    return checks.failures();
  });
}

// The sample title's end event: while its waiter runs (between the main function's start of it
// and its release after the frames), a snapshot names the guest thread in the wait on
// "sample.end"; the release ends that thread with the wait answered 0.
TEST_F(FreezeSnapshotTest, SampleTitlesEndEventWaiterShowsInTheSnapshot) {
  ExpectInFreshProcess([this] {
    ChildChecks checks;
    TempFolder folder("freeze-sample");
    cvars::log_file.set((folder / "game.log").string());
    // The block lies in the image's data, which the harness maps only when asked.
    memory::BaseHeap* heap = memory()->HeapForAddress(sample::kEndEventBlock);
    // The page size is a power of two, so masking with ~(page - 1) rounds the block's address down
    // to the start of its page.
    const uint32_t page = heap->page_size();
    // Commits the page only when the block isn't writable yet, so an existing mapping stays as it
    // is.
    if (!runtime::IsGuestRangeWritable(memory(), sample::kEndEventBlock, 64)) {
      checks.Check(heap->AllocFixed(sample::kEndEventBlock & ~(page - 1), page, page,
                                    memory::kGuestAllocReserveCommit,
                                    memory::kGuestProtectRead | memory::kGuestProtectWrite),
                   "the image data's page committed");
    }
    freeze::Start();
    // The guest code leaves the event's handle in the block's first word and a nonzero word for
    // the waiter after it, and returns while the waiter is still blocked.
    ExecuteGuest(sample::kEndEventStart);
    const uint32_t event = LoadBE32(sample::kEndEventBlock);
    checks.Check(event != 0 && LoadBE32(sample::kEndEventBlock + 4) != 0,
                 "the event and the waiter were made");
    checks.Check(Eventually([&] { return WaitBegunOn(event); }), "the waiter entered its wait");
    freeze::NotePresent();
    freeze::WriteExitSnapshot();
    const std::vector<fs::path> snapshots = Snapshots(folder.path());
    checks.Check(snapshots.size() == 1, "one snapshot");
    if (snapshots.size() == 1) {
      const std::string report = ReadWholeFile(snapshots[0]);
      char wait_line[128];
      std::snprintf(wait_line, sizeof(wait_line),
                    "  waiting_on: handle=0x%08X type=Event name=\"sample.end\" for ", event);
      checks.Check(report.find(wait_line) != std::string::npos, "the end event's wait:\n" + report);
    }
    // Runs only after the snapshot was read, since it ends the wait that the snapshot had to show.
    ExecuteGuest(sample::kEndEventRelease);
    // The release zeroes the handle word; an "unknown handle" line would mean that a call was made
    // on a handle that doesn't exist.
    checks.Check(LoadBE32(sample::kEndEventBlock) == 0 && !log().Has("unknown handle"),
                 "the event closed, and nothing else");
    // Checked without polling, so the waiter must have logged its line by the time the release
    // returns. The zeros are the wait's answer.
    checks.Check(log().Has("sample: endwait 00000000"), "the waiter's report");
    freeze::Stop();
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::test
