#include "core/exception_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "../common/fault_probe.h"
#include "core/memory.h"

namespace qov {
namespace {

using test::qov_probe_read;
using test::qov_probe_read_insn;
using test::qov_probe_ud2;
using test::qov_probe_ud2_insn;

struct Record {
  int calls = 0;
  ExceptionHandler::Exception last{};
  HostThreadContext context{};
  bool handle = true;
  bool mark_rax = true;
  int set_errno = 0;  // when not 0, the callback leaves errno at this value (as mprotect would)
};

// Resumes the read probe after its two-byte load, with rax = 0 (marked or not).
bool ResumeProbe(ExceptionHandler::Exception* ex, void* data) {
  auto* record = static_cast<Record*>(data);
  ++record->calls;
  if (record->set_errno != 0)
    errno = record->set_errno;
  record->last = *ex;
  record->context = *ex->thread_context;
  if (!record->handle) return false;
  uint64_t rip = ex->thread_context->rip;
  if (rip != reinterpret_cast<uint64_t>(qov_probe_read_insn) &&
      rip != reinterpret_cast<uint64_t>(qov_probe_ud2_insn)) {
    return false;
  }
  ex->thread_context->rip = rip + 2;
  ex->thread_context->int_registers[0] = 0;
  if (record->mark_rax) ex->modified_int_registers |= 1;
  return true;
}

class NoAccessPage {
 public:
  NoAccessPage() {
    page_ = static_cast<uint8_t*>(memory::AllocFixed(nullptr, 4096, memory::AllocationType::kReserve,
                                                     memory::PageAccess::kNoAccess));
  }
  ~NoAccessPage() { memory::DeallocFixed(page_, 0, memory::DeallocationType::kRelease); }
  uint8_t* get() const { return page_; }

 private:
  uint8_t* page_;
};

class ExceptionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ExceptionHandler::HandlerCount(), 0); }
  void TearDown() override {
    for (auto& [handler, data] : installed_) ExceptionHandler::Uninstall(handler, data);
  }
  void Install(ExceptionHandler::Handler handler, void* data) {
    ExceptionHandler::Install(handler, data);
    installed_.emplace_back(handler, data);
  }
  std::vector<std::pair<ExceptionHandler::Handler, void*>> installed_;
};

TEST_F(ExceptionHandlerTest, ReadFaultIsResumedWithMarkedRegistersWrittenBack) {
  NoAccessPage page;
  Record record;
  Install(ResumeProbe, &record);
  EXPECT_EQ(qov_probe_read(page.get() + 12), 0);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.last.code, ExceptionHandler::Code::kAccessViolation);
  EXPECT_EQ(record.last.access, ExceptionHandler::AccessViolationOperation::kRead);
  EXPECT_EQ(record.last.fault_address, reinterpret_cast<uint64_t>(page.get() + 12));
  EXPECT_EQ(record.context.rip, reinterpret_cast<uint64_t>(qov_probe_read_insn));
  // The copy holds the thread's registers in their order: rdi (7) is the probe's argument.
  EXPECT_EQ(record.context.int_registers[7], reinterpret_cast<uint64_t>(page.get() + 12));
  EXPECT_EQ(record.context.int_registers[0], 1u);

  // A change without its mask bit is not written back: rax keeps 1.
  record.mark_rax = false;
  EXPECT_EQ(qov_probe_read(page.get()), 1);
  EXPECT_EQ(record.calls, 2);
}

// The callbacks change protections and log; the code they interrupted keeps its errno, whether
// the fault is taken or passed on to the next callback.
TEST_F(ExceptionHandlerTest, InterruptedCodeKeepsItsErrno) {
  NoAccessPage page;
  Record declining;
  declining.handle = false;
  declining.set_errno = ENOMEM;
  Record record;
  record.set_errno = EIO;
  Install(ResumeProbe, &declining);
  Install(ResumeProbe, &record);
  errno = EDOM;
  EXPECT_EQ(qov_probe_read(page.get()), 0);
  const int after = errno;
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(declining.calls, 1);
  EXPECT_EQ(after, EDOM);
}

TEST_F(ExceptionHandlerTest, WriteFaultsAndExecutionFaultsReportTheirAccess) {
  NoAccessPage page;
  Record record;
  Install(ResumeProbe, &record);
  // ResumeProbe (slot 0) sees the fault and declines the write probe's addresses; the probe's own
  // callback (slot 1) resumes it. The probe reads first, so a no-access page faults on the read.
  EXPECT_FALSE(test::ProbeWrite(page.get()));
  EXPECT_EQ(record.last.access, ExceptionHandler::AccessViolationOperation::kRead);

  uint8_t* rw = static_cast<uint8_t*>(memory::AllocFixed(
      nullptr, 4096, memory::AllocationType::kReserveCommit, memory::PageAccess::kReadOnly));
  ASSERT_NE(rw, nullptr);
  EXPECT_FALSE(test::ProbeWrite(rw));
  EXPECT_EQ(record.last.access, ExceptionHandler::AccessViolationOperation::kWrite);
  memory::DeallocFixed(rw, 0, memory::DeallocationType::kRelease);
}

// Resumes a call into a page that cannot execute: returns to the caller (pops the return address)
// with eax = 7.
bool ReturnFromFetch(ExceptionHandler::Exception* ex, void* data) {
  auto* record = static_cast<Record*>(data);
  ++record->calls;
  if (record->set_errno != 0)
    errno = record->set_errno;
  record->last = *ex;
  if (ex->thread_context->rip != ex->fault_address) return false;
  uint64_t& rsp = ex->thread_context->int_registers[4];
  ex->thread_context->rip = *reinterpret_cast<uint64_t*>(rsp);
  rsp += 8;
  ex->thread_context->int_registers[0] = 7;
  ex->modified_int_registers |= (1u << 4) | 1u;
  return true;
}

TEST_F(ExceptionHandlerTest, FetchFromANonExecutablePageHasAccessZero) {
  uint8_t* page = static_cast<uint8_t*>(memory::AllocFixed(
      nullptr, 4096, memory::AllocationType::kReserveCommit, memory::PageAccess::kReadWrite));
  ASSERT_NE(page, nullptr);
  page[0] = 0xC3;  // ret, which never runs: the page is not executable
  Record record;
  Install(ReturnFromFetch, &record);
  auto fn = reinterpret_cast<int (*)()>(page);
  EXPECT_EQ(fn(), 7);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.last.access, ExceptionHandler::AccessViolationOperation::kOther);
  memory::DeallocFixed(page, 0, memory::DeallocationType::kRelease);
}

TEST_F(ExceptionHandlerTest, IllegalInstructionReachesTheCallbacks) {
  Record record;
  Install(ResumeProbe, &record);
  EXPECT_EQ(qov_probe_ud2(), 0);
  EXPECT_EQ(record.last.code, ExceptionHandler::Code::kIllegalInstruction);
  EXPECT_EQ(record.last.fault_address, 0u);
}

TEST_F(ExceptionHandlerTest, SlotsFillInOrderAndANinthInstallIsIgnored) {
  Record records[9];
  for (auto& r : records) r.handle = false;
  for (int i = 0; i < 9; ++i) Install(ResumeProbe, &records[i]);
  EXPECT_EQ(ExceptionHandler::HandlerCount(), 8);
  records[7].handle = true;
  NoAccessPage page;
  EXPECT_EQ(qov_probe_read(page.get()), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(records[i].calls, 1) << i;
  EXPECT_EQ(records[8].calls, 0);
  ExceptionHandler::Uninstall(ResumeProbe, &records[8]);  // not installed: no change
  EXPECT_EQ(ExceptionHandler::HandlerCount(), 8);
}

TEST_F(ExceptionHandlerTest, UninstallKeepsTheOrderAndTheLastOneUnhooks) {
  Record first, second, third;
  first.handle = false;
  second.handle = false;
  Install(ResumeProbe, &first);
  Install(ResumeProbe, &second);
  Install(ResumeProbe, &third);
  ExceptionHandler::Uninstall(ResumeProbe, &second);
  EXPECT_EQ(ExceptionHandler::HandlerCount(), 2);
  NoAccessPage page;
  EXPECT_EQ(qov_probe_read(page.get()), 0);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(third.calls, 1);
  ExceptionHandler::Uninstall(ResumeProbe, &first);
  EXPECT_TRUE(ExceptionHandler::IsHooked());
  ExceptionHandler::Uninstall(ResumeProbe, &third);
  EXPECT_FALSE(ExceptionHandler::IsHooked());
  installed_.clear();
}

bool Decline(ExceptionHandler::Exception*, void* data) {
  ++*static_cast<int*>(data);
  return false;
}

void TouchNoAccessPage() {
  NoAccessPage page;
  int declined = 0;
  ExceptionHandler::Install(Decline, &declined);
  volatile uint8_t* p = page.get();
  (void)*p;
}

void ExitFromHandOn(int, siginfo_t*, void*) {
  _exit(42);
}

// A crash reporter installed after the dispatcher hooked: the declined fault goes to it, and
// it replaced the action that was there before.
void FaultWithHandOnSetAfterHooking() {
  NoAccessPage page;
  int declined = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = ExitFromHandOn;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // Not hooked yet (in a fresh child): refused, so the caller installs its action itself.
  if (!ExceptionHandler::IsHooked() && ExceptionHandler::SetPassOnAction(SIGSEGV, action, nullptr))
    _exit(1);
  ExceptionHandler::Install(Decline, &declined);
  struct sigaction replaced;
  if (!ExceptionHandler::SetPassOnAction(SIGSEGV, action, &replaced) ||
      ExceptionHandler::SetPassOnAction(SIGFPE, action, nullptr) ||
      replaced.sa_sigaction == ExitFromHandOn) {
    _exit(2);
  }
  volatile uint8_t* p = page.get();
  (void)*p;
  _exit(declined == 1 ? 3 : 4);
}

TEST(ExceptionHandlerDeathTest, DeclinedFaultReachesAHandOnSetAfterHooking) {
  EXPECT_EXIT(FaultWithHandOnSetAfterHooking(), ::testing::ExitedWithCode(42), "");
}

#if defined(QOV_SANITIZER_ADDRESS) || defined(QOV_SANITIZER_THREAD)
// The sanitizers report the fault themselves and exit.
TEST(ExceptionHandlerDeathTest, UntakenFaultStillKillsTheProcess) {
  EXPECT_DEATH(TouchNoAccessPage(), "");
}
#else
bool TakeEverything(ExceptionHandler::Exception*, void*) { return true; }

void RaiseWhileEverythingIsTaken() {
  ExceptionHandler::Install(TakeEverything, nullptr);
  raise(SIGSEGV);
}

TEST(ExceptionHandlerDeathTest, UntakenFaultStillKillsTheProcess) {
  EXPECT_EXIT(TouchNoAccessPage(), ::testing::KilledBySignal(SIGSEGV), "");
}
TEST(ExceptionHandlerDeathTest, SentSignalIsNotOfferedToCallbacks) {
  EXPECT_EXIT(RaiseWhileEverythingIsTaken(), ::testing::KilledBySignal(SIGSEGV), "");
}
#endif

}  // namespace
}  // namespace qov
