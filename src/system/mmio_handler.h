#pragma once

// The device-register handler: owns the host exception hook for the guest address space. A fault
// inside a registered device window is a device-register access (served through the window's read
// or write callback once the faulting instruction is decoded); every other fault inside guest
// memory goes to the address space's access-violation callback. Translated code also calls
// CheckLoad / CheckStore directly for addresses it knows to be device registers.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/exception_handler.h"
#include "qov/ppc/critical_region.h"

namespace qov::runtime {

using MMIOReadCallback = uint32_t (*)(void* ppc_context, void* callback_context, uint32_t address);
using MMIOWriteCallback = void (*)(void* ppc_context, void* callback_context, uint32_t address,
                                   uint32_t value);
using HostToGuestVirtual = uint32_t (*)(void* context, const void* host_address);
using AccessViolationCallback = bool (*)(GlobalCriticalRegion::Lock lock, void* context,
                                         void* host_address, bool is_write);

struct MMIORange {
  uint32_t address;
  uint32_t mask;  // a guest address g belongs to the window when (g & mask) == address
  uint32_t size;
  void* callback_context;
  MMIOReadCallback read;
  MMIOWriteCallback write;
};

class MMIOHandler {
 public:
  virtual ~MMIOHandler();

  // Installs the one handler of the process: null when one is installed already.
  static std::unique_ptr<MMIOHandler> Install(uint8_t* virtual_membase, uint8_t* physical_membase,
                                              uint8_t* memory_end,
                                              HostToGuestVirtual host_to_guest_virtual,
                                              void* host_to_guest_virtual_context,
                                              AccessViolationCallback access_violation_callback,
                                              void* access_violation_callback_context);

  // Read by translated code.
  static MMIOHandler* global_handler_;

  // Appends a window (registration happens at start-up, before guest code runs; no lock). The
  // first registered window that matches wins. Always true.
  bool RegisterRange(uint32_t virtual_address, uint32_t mask, uint32_t size, void* context,
                     MMIOReadCallback read_callback, MMIOWriteCallback write_callback);

  bool CheckLoad(uint32_t virtual_address, uint32_t* out_value);
  bool CheckStore(uint32_t virtual_address, uint32_t value);

  const MMIORange* LookupRange(uint32_t virtual_address) const;

 private:
  MMIOHandler(uint8_t* virtual_membase, uint8_t* physical_membase, uint8_t* memory_end,
              HostToGuestVirtual host_to_guest_virtual, void* host_to_guest_virtual_context,
              AccessViolationCallback access_violation_callback,
              void* access_violation_callback_context);

  static bool ExceptionCallbackThunk(ExceptionHandler::Exception* ex, void* data);
  bool ExceptionCallback(ExceptionHandler::Exception* ex);

  uint8_t* virtual_membase_;
  uint8_t* physical_membase_;
  uint8_t* memory_end_;
  std::vector<MMIORange> mapped_ranges_;
  HostToGuestVirtual host_to_guest_virtual_;
  void* host_to_guest_virtual_context_;
  AccessViolationCallback access_violation_callback_;
  void* access_violation_callback_context_;
};

// Reports a device access the handler cannot serve: once per host instruction address, with the
// number of declines so far. Thread-safe.
void LogMmioDecline(const void* host_rip, uint32_t guest_address, const char* message);

// A diagnostic that would watch guest reads of a range. This platform has no read watches: the
// first call of the process logs a warning, every call ignores its arguments.
void ReadWatchArm(uint8_t* membase, uint32_t guest_address, uint32_t length);

}  // namespace qov::runtime
