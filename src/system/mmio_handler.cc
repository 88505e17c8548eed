#include "system/mmio_handler.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "core/logging.h"
#include "core/memory.h"
#include "system/mmio_access.h"
#include "system/x64_access_decoder.h"

namespace qov::runtime {

MMIOHandler* MMIOHandler::global_handler_ = nullptr;

namespace {

struct DeclineLog {
  std::mutex mutex;
  std::unordered_set<const void*> reported;
  uint64_t declines = 0;
};

DeclineLog& Declines() {
  static DeclineLog* log = new DeclineLog();  // faults may come in while statics are destroyed
  return *log;
}

}  // namespace

void LogMmioDecline(const void* host_rip, uint32_t guest_address, const char* message) {
  DeclineLog& log = Declines();
  std::lock_guard lock(log.mutex);
  ++log.declines;
  if (log.reported.insert(host_rip).second) {
    QOV_LOG_ERROR(kLogCore,
                  "{} at {} (guest EA {:08X}, failure #{}; further failures at this RIP are "
                  "suppressed)",
                  message, host_rip, guest_address, log.declines);
  }
}

void ReadWatchArm(uint8_t* membase, uint32_t guest_address, uint32_t length) {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    QOV_LOG_WARN(kLogCore, "[readwatch] diagnostic is unsupported on this platform");
  }
}

MMIOHandler::MMIOHandler(uint8_t* virtual_membase, uint8_t* physical_membase, uint8_t* memory_end,
                         HostToGuestVirtual host_to_guest_virtual,
                         void* host_to_guest_virtual_context,
                         AccessViolationCallback access_violation_callback,
                         void* access_violation_callback_context)
    : virtual_membase_(virtual_membase),
      physical_membase_(physical_membase),
      memory_end_(memory_end),
      host_to_guest_virtual_(host_to_guest_virtual),
      host_to_guest_virtual_context_(host_to_guest_virtual_context),
      access_violation_callback_(access_violation_callback),
      access_violation_callback_context_(access_violation_callback_context) {}

std::unique_ptr<MMIOHandler> MMIOHandler::Install(
    uint8_t* virtual_membase, uint8_t* physical_membase, uint8_t* memory_end,
    HostToGuestVirtual host_to_guest_virtual, void* host_to_guest_virtual_context,
    AccessViolationCallback access_violation_callback, void* access_violation_callback_context) {
  if (global_handler_ != nullptr) return nullptr;
  std::unique_ptr<MMIOHandler> handler(new MMIOHandler(
      virtual_membase, physical_membase, memory_end, host_to_guest_virtual,
      host_to_guest_virtual_context, access_violation_callback,
      access_violation_callback_context));
  ExceptionHandler::Install(ExceptionCallbackThunk, handler.get());
  global_handler_ = handler.get();
  return handler;
}

MMIOHandler::~MMIOHandler() {
  ExceptionHandler::Uninstall(ExceptionCallbackThunk, this);
  if (global_handler_ == this) {
    global_handler_ = nullptr;
  } else {
    QOV_LOG_ERROR(kLogCore, "~MMIOHandler: global_handler_ does not match this instance");
  }
}

bool MMIOHandler::RegisterRange(uint32_t virtual_address, uint32_t mask, uint32_t size,
                                void* context, MMIOReadCallback read_callback,
                                MMIOWriteCallback write_callback) {
  mapped_ranges_.push_back({virtual_address, mask, size, context, read_callback, write_callback});
  return true;
}

const MMIORange* MMIOHandler::LookupRange(uint32_t virtual_address) const {
  for (const MMIORange& range : mapped_ranges_) {
    if ((virtual_address & range.mask) == range.address) return &range;
  }
  return nullptr;
}

bool MMIOHandler::CheckLoad(uint32_t virtual_address, uint32_t* out_value) {
  const MMIORange* range = LookupRange(virtual_address);
  if (range == nullptr) return false;
  *out_value = range->read(nullptr, range->callback_context, virtual_address);
  return true;
}

bool MMIOHandler::CheckStore(uint32_t virtual_address, uint32_t value) {
  const MMIORange* range = LookupRange(virtual_address);
  if (range == nullptr) return false;
  range->write(nullptr, range->callback_context, virtual_address, value);
  return true;
}

bool MMIOHandler::ExceptionCallbackThunk(ExceptionHandler::Exception* ex, void* data) {
  return static_cast<MMIOHandler*>(data)->ExceptionCallback(ex);
}

bool MMIOHandler::ExceptionCallback(ExceptionHandler::Exception* ex) {
  using Operation = ExceptionHandler::AccessViolationOperation;
  if (ex->code != ExceptionHandler::Code::kAccessViolation) return false;
  if (ex->access != Operation::kRead && ex->access != Operation::kWrite) return false;
  auto* fault = reinterpret_cast<uint8_t*>(ex->fault_address);
  if (fault < virtual_membase_ || fault > memory_end_) return false;
  const bool is_write = ex->access == Operation::kWrite;

  if (fault < physical_membase_) {
    uint32_t guest = host_to_guest_virtual_(host_to_guest_virtual_context_, fault);
    if (const MMIORange* range = LookupRange(guest)) {
      // A device access takes no lock: the window's callbacks accept concurrent calls.
      DecodedAccess access;
      const auto* code = reinterpret_cast<const uint8_t*>(ex->thread_context->rip);
      if (!DecodeAccess(code, 15, &access)) {
        LogMmioDecline(code, guest, "Unable to decode MMIO load or store instruction");
        return false;
      }
      return ServeDeviceAccess(*range, guest, access, ex);
    }
  }

  // Every other fault in guest memory (write watches, stale protection) is handled under the
  // global critical region; the handler's callbacks take heap locks after the region, and the
  // watch callbacks run inside it and take their clients' locks (the GPU's shared-memory and
  // cache locks). Hence the rule for host code: never touch a watched guest page while holding a
  // heap lock or a lock that a watch callback takes (a GPU cache lock during a resolve, say):
  // the fault waits for the region while the region's holder waits for that lock. Such code
  // writes through the `physical` view, which is never watched, or outside those locks; a system
  // call that writes into guest memory goes through Memory::WriteFromHost.

  if (access_violation_callback_ != nullptr &&
      access_violation_callback_(GlobalCriticalRegion::Acquire(),
                                 access_violation_callback_context_, fault, is_write)) {
    return true;
  }
  // The page may have been made accessible by another thread since the fault: then the
  // instruction simply runs again.
  GlobalCriticalRegion::Lock lock = GlobalCriticalRegion::Acquire();
  size_t length = 0;
  memory::PageAccess access = memory::PageAccess::kNoAccess;
  if (memory::QueryProtect(fault, length, access) && memory::IsReadable(access) &&
      !(is_write && (access == memory::PageAccess::kReadOnly ||
                     access == memory::PageAccess::kExecuteReadOnly))) {
    return true;
  }
  if (access_violation_callback_ == nullptr) return false;
  return access_violation_callback_(std::move(lock), access_violation_callback_context_, fault,
                                    is_write);
}

}  // namespace qov::runtime
