#include "fault_probe.h"

#include "core/exception_handler.h"

// Each probe returns 1 in eax unless the fault callback resumed it after the faulting instruction
// with rax cleared. `movb (%rdi), %cl` is 8A 0F and `movb %cl, (%rdi)` is 88 0F: two bytes each.
asm(R"(
  .text
  .globl qov_probe_read
  .globl qov_probe_read_insn
  .globl qov_probe_write
  .globl qov_probe_write_insn
  .globl qov_probe_write_store
  .globl qov_probe_ud2
  .globl qov_probe_ud2_insn
qov_probe_read:
  mov $1, %eax
qov_probe_read_insn:
  movb (%rdi), %cl
  ret
qov_probe_write:
  mov $1, %eax
qov_probe_write_insn:
  movb (%rdi), %cl
qov_probe_write_store:
  movb %cl, (%rdi)
  ret
qov_probe_ud2:
  mov $1, %eax
qov_probe_ud2_insn:
  ud2
  ret
)");

namespace qov::test {
namespace {

bool ProbeCallback(ExceptionHandler::Exception* ex, void* data) {
  uint64_t rip = ex->thread_context->rip;
  if (rip != reinterpret_cast<uint64_t>(qov_probe_read_insn) &&
      rip != reinterpret_cast<uint64_t>(qov_probe_write_insn) &&
      rip != reinterpret_cast<uint64_t>(qov_probe_write_store)) {
    return false;
  }
  if (ex->code != ExceptionHandler::Code::kAccessViolation) return false;
  if (rip == reinterpret_cast<uint64_t>(qov_probe_write_insn)) {
    ex->thread_context->rip = reinterpret_cast<uint64_t>(qov_probe_write_store) + 2;
  } else {
    ex->thread_context->rip = rip + 2;
  }
  ex->thread_context->int_registers[0] = 0;
  ex->modified_int_registers |= 1;
  return true;
}

}  // namespace

bool ProbeRead(const void* address) {
  ExceptionHandler::Install(ProbeCallback, nullptr);
  bool ok = qov_probe_read(address) != 0;
  ExceptionHandler::Uninstall(ProbeCallback, nullptr);
  return ok;
}

bool ProbeWrite(void* address) {
  ExceptionHandler::Install(ProbeCallback, nullptr);
  bool ok = qov_probe_write(address) != 0;
  ExceptionHandler::Uninstall(ProbeCallback, nullptr);
  return ok;
}

}  // namespace qov::test

#if defined(QOV_SANITIZER_THREAD)
// The exception callbacks run inside the SIGSEGV handler and log, which allocates. That is sound
// for the synchronous faults they handle (the faulting code is guest code or a probe, never the
// allocator), but ThreadSanitizer flags every allocation inside a signal handler.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }
#endif
