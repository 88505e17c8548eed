// The runtime routines that translated code calls by name: trap reports, the missing-function
// handler and the guest longjmp.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/logging.h"
#include "qov/ppc/context.h"
#include "qov/ppc/guest_setjmp.h"
#include "system/guest_range.h"
#include "system/ppc_runtime.h"

void PPCReportTrap(uint16_t type) {
  if (type == 0 || type == 22) {
    QOV_LOG_WARN(qov::kLogCpu, "tw/td trap hit (type {})", type);
  } else {
    QOV_LOG_WARN(qov::kLogCpu, "Unknown trap type {}", type);
  }
}

void PPCReportServiceTrap(PPCContext& ctx, uint8_t* base) {
  spdlog::logger* logger = qov::GetLogger(qov::kLogCpu);
  if (logger == nullptr || !logger->should_log(spdlog::level::debug)) {
    return;
  }
  const uint32_t address = ctx.r3.u32;
  const uint32_t length = ctx.r4.u32 & 0xFFFFu;
  // The text comes from a guest pointer: read it only when the heap says every byte is readable,
  // so a bad pointer in a debug print costs a line, not the process.
  if (length != 0 && !qov::runtime::IsGuestRangeReadable(address, length)) {
    QOV_LOG_DEBUG(qov::kLogCpu, "(service trap) text at {:08X} ({} bytes) is not readable", address,
                  length);
    return;
  }
  const char* text = reinterpret_cast<const char*>(PPCGuestToHost(base, address));
  QOV_LOG_DEBUG(qov::kLogCpu, "(service trap) {}", std::string_view(length ? text : "", length));
}

namespace {

struct MissingTargets {
  std::mutex mutex;
  std::unordered_set<uint32_t> reported;
};

MissingTargets& GetMissingTargets() {
  static MissingTargets targets;
  return targets;
}

bool MissingFunctionsMayContinue() {
  const char* value = std::getenv("BRENMOOR_MISSING_FN_CONTINUE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

namespace qov::runtime {

void ResetMissingFunctionReportsForTesting() {
  MissingTargets& targets = GetMissingTargets();
  std::lock_guard lock(targets.mutex);
  targets.reported.clear();
}

}  // namespace qov::runtime

void PPCHandleMissingIndirectFunction(PPCContext& ctx, uint8_t* base, uint32_t target) {
  bool first_report;
  {
    MissingTargets& targets = GetMissingTargets();
    std::lock_guard lock(targets.mutex);
    first_report = targets.reported.insert(target).second;
  }
  if (first_report) {
    QOV_LOG_ERROR(qov::kLogSys,
                  "[missing-function] indirect call to 0x{:08X} from lr=0x{:08X} ctr=0x{:08X}",
                  target, ctx.lr.u32, ctx.ctr.u64);
    if (spdlog::logger* logger = qov::GetLogger(qov::kLogSys)) {
      logger->flush();
    }
  }
  if (target == 0 || MissingFunctionsMayContinue()) {
    return;
  }
  std::abort();
}

void GuestLongjmp(uint32_t guest_buffer, int32_t value) {
  GuestJmpBufMap::Entry* entry = GuestJmpBufMap::ForThisThread().Find(guest_buffer);
  if (entry == nullptr) {
    std::abort();
  }
  entry->value = value;
  std::longjmp(entry->buffer, value);
}
