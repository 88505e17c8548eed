#pragma once

// Binds guest addresses to host functions and lets host code call into guest code.
//
// Translated code never consults the dispatcher: its indirect calls index the function table in
// guest memory directly. The hash map here serves host callers only (Execute, ExecuteWithArgs,
// ExecuteInterrupt, procedure lookups).

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "qov/ppc/context.h"
#include "qov/ppc/image.h"

namespace qov::memory {
class Memory;
}

namespace qov::runtime {

class ExportTableRegistry;
class ThreadState;

class FunctionDispatcher {
 public:
  static constexpr uint32_t kThunkReserve = 0x10000;  // 16,384 thunk addresses after the code
  static constexpr uint32_t kThunkSlot = 4;
  static constexpr uint32_t kCallStackReserve = 176;      // Execute lowers r1 by this around a call
  static constexpr uint64_t kLinkSentinel = 0xBCBCBCBC;   // LR during a call made by Execute
  static constexpr uint64_t kFailureResult = 0xDEADBABE;  // address not bound
  static constexpr size_t kInterruptArgumentLimit = 5;    // r3..r7

  FunctionDispatcher(memory::Memory* memory, ExportTableRegistry* export_tables);
  ~FunctionDispatcher();
  FunctionDispatcher(const FunctionDispatcher&) = delete;
  FunctionDispatcher& operator=(const FunctionDispatcher&) = delete;

  // Places the guest-memory table at image base + image size (once; a second call is refused and
  // changes nothing) and opens the thunk range right after the code. Refused when the code does
  // not lie inside the image.
  bool InitializeFunctionTable(uint32_t code_base, uint32_t code_size, uint32_t image_base,
                               uint32_t image_size);

  // Binds (or rebinds) a guest address in the hash map and in the guest-memory table; the table
  // skips addresses outside code + thunk range, the map keeps them.
  void SetFunction(uint32_t guest_address, PPCFunc* function);

  // Binds every row with a host function up to the first row whose guest address (the low 32 bits
  // of `guest`) is 0. Returns the number of rows bound; null rows bind nothing.
  size_t RegisterFunctions(const GuestFunctionMapping* rows);

  // The host function bound to guest_address, or null.
  PPCFunc* LookupFunction(uint32_t guest_address) const;

  // Hands out the next thunk address (4 bytes apart, right after the code) bound to function, so
  // guest code can call it indirectly. 0 when the range is used up or not initialised.
  uint32_t AllocateThunk(PPCFunc* function);

  // Calls the guest function at guest_address on the calling thread with state's context: r1 is
  // lowered by 176 and LR is 0xBCBCBCBC during the call; both are restored afterwards. False when
  // the address is not bound (or bound to null). `state` must belong to the calling thread.
  bool Execute(ThreadState* state, uint32_t guest_address);

  // Arguments 0..7 go to r3..r10 (whole 64-bit values); from the ninth on, the low 32 bits go
  // big-endian to the guest stack where the callee's parameter slots are (r1 - 0x5C + 8 * (i - 8)
  // before the call). Result: r3, or 0xDEADBABE when the address is not bound.
  uint64_t ExecuteWithArgs(ThreadState* state, uint32_t guest_address, const uint64_t* args,
                           size_t count);

  // Runs the guest function as an interrupt: under the global critical region, with up to five
  // arguments in r3..r7 and the first word of the thread's control region (at r13) reading 0
  // during the call. Result as ExecuteWithArgs.
  uint64_t ExecuteInterrupt(ThreadState* state, uint32_t guest_address, const uint64_t* args,
                            size_t count);

  memory::Memory* memory() const { return memory_; }
  ExportTableRegistry* export_tables() const { return export_tables_; }
  bool initialized() const { return initialized_; }

 private:
  memory::Memory* memory_;
  ExportTableRegistry* export_tables_;
  // Filled on one thread during set-up; afterwards thunk allocation (any guest thread) writes
  // while Execute and lookups read on others, so every access takes the lock.
  mutable std::shared_mutex bindings_mutex_;
  std::unordered_map<uint32_t, PPCFunc*> bindings_;
  uint32_t code_base_ = 0;
  uint32_t code_size_ = 0;
  uint32_t image_base_ = 0;
  uint32_t image_size_ = 0;
  bool initialized_ = false;
  uint32_t next_thunk_ = 0;  // guarded by bindings_mutex_ once initialised
  uint32_t thunk_end_ = 0;
};

}  // namespace qov::runtime
