#include "system/function_dispatcher.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/logging.h"
#include "qov/ppc/critical_region.h"
#include "system/memory.h"
#include "system/thread_state.h"

namespace qov::memory {

// The table lies right after the image (image base + image size) in the image heap and holds one
// 8-byte entry per 4 bytes of guest address from the code base to the end of the image, plus the
// thunk reserve: the whole range translated code admits for indirect calls.
bool Memory::InitializeFunctionTable(uint32_t code_base, uint32_t code_size, uint32_t image_base,
                                     uint32_t image_size) {
  if (function_table_base_ != 0) {
    QOV_LOG_ERROR(kLogSys, "Function table already initialized");
    return false;
  }
  // Translated code admits indirect targets from the code base to the image end plus the thunk
  // reserve, and thunks follow the code: code that runs past the image end would put table
  // entries past the table.
  const uint64_t code_end = uint64_t{code_base} + code_size;
  const uint64_t image_end = uint64_t{image_base} + image_size;
  if (code_base < image_base || code_end > image_end) {
    QOV_LOG_ERROR(kLogSys,
                  "Function table refused: code {:08X}-{:08X} does not lie inside the image "
                  "{:08X}-{:08X}",
                  code_base, code_end, image_base, image_end);
    return false;
  }
  const uint32_t thunk_reserve = runtime::FunctionDispatcher::kThunkReserve;
  function_table_base_ = image_base + image_size;
  function_table_code_base_ = code_base;
  function_table_code_size_ = code_size;
  function_table_thunk_reserve_ = thunk_reserve;
  const uint64_t table_size = 2 * (image_end - code_base) + 2 * thunk_reserve;
  QOV_LOG_DEBUG(kLogSys,
                "Initializing function table at {:08X}, size {:08X} for code {:08X}-{:08X} "
                "(+{:08X} thunk reserve)",
                function_table_base_, table_size, code_base, code_base + code_size, thunk_reserve);
  // The table must lie inside the image heap (0x80000000-0x8FFFFFFF).
  const uint64_t table_end = uint64_t{function_table_base_} + table_size;
  if (function_table_base_ < 0x80000000u || table_end > 0x90000000u ||
      !v80000000_.AllocFixed(function_table_base_, static_cast<uint32_t>(table_size), 0x10000,
                             kGuestAllocReserveCommit, kGuestProtectRead | kGuestProtectWrite)) {
    QOV_LOG_ERROR(kLogSys, "Failed to allocate function table at {:08X}", function_table_base_);
    function_table_base_ = 0;
    return false;
  }
  std::memset(GuestToHost(function_table_base_), 0, table_size);
  return true;
}

void Memory::SetFunction(uint32_t guest_address, void* host_function) {
  if (function_table_base_ == 0) {
    QOV_LOG_ERROR(kLogSys, "SetFunction called before InitializeFunctionTable");
    return;
  }
  const uint32_t low = function_table_code_base_;
  const uint64_t high = uint64_t{low} + function_table_code_size_ + function_table_thunk_reserve_;
  if (guest_address < low || guest_address >= high) {
    QOV_LOG_DEBUG(kLogSys,
                  "SetFunction: skipping {:08X} (outside code+thunk range [{:08X}, {:08X}))",
                  guest_address, low, high);
    return;
  }
  // Entries belong to word-aligned guest addresses; any other address would make the 8-byte
  // store straddle two entries and corrupt both.
  if (guest_address & 3) {
    QOV_LOG_DEBUG(kLogSys, "SetFunction: skipping {:08X} (not word-aligned)", guest_address);
    return;
  }
  // One aligned 8-byte store: translated code reading the entry on another thread sees either
  // the old or the new function.
  auto* entry =
      reinterpret_cast<uint64_t*>(GuestToHost(function_table_base_ + 2 * (guest_address - low)));
  __atomic_store_n(entry, reinterpret_cast<uint64_t>(host_function), __ATOMIC_RELAXED);
}

}  // namespace qov::memory

namespace qov::runtime {

FunctionDispatcher::FunctionDispatcher(memory::Memory* memory, ExportTableRegistry* export_tables)
    : memory_(memory), export_tables_(export_tables), bindings_(8) {
  bindings_.max_load_factor(1.0f);
}

FunctionDispatcher::~FunctionDispatcher() = default;

bool FunctionDispatcher::InitializeFunctionTable(uint32_t code_base, uint32_t code_size,
                                                 uint32_t image_base, uint32_t image_size) {
  std::unique_lock lock(bindings_mutex_);
  if (initialized_) {
    QOV_LOG_WARN(kLogCore, "Function table already initialized");
    return false;
  }
  if (!memory_->InitializeFunctionTable(code_base, code_size, image_base, image_size)) {
    QOV_LOG_ERROR(kLogCore, "Failed to initialize guest memory function table");
    return false;
  }
  code_base_ = code_base;
  code_size_ = code_size;
  image_base_ = image_base;
  image_size_ = image_size;
  initialized_ = true;
  next_thunk_ = code_base + code_size;
  thunk_end_ = code_base + code_size + kThunkReserve;
  QOV_LOG_INFO(kLogCore,
               "FunctionDispatcher function table initialized: code={:08X}-{:08X}, "
               "image={:08X}-{:08X}",
               code_base, code_base + code_size, image_base, image_base + image_size);
  return true;
}

void FunctionDispatcher::SetFunction(uint32_t guest_address, PPCFunc* function) {
  std::unique_lock lock(bindings_mutex_);
  bindings_[guest_address] = function;
  memory_->SetFunction(guest_address, reinterpret_cast<void*>(function));
}

size_t FunctionDispatcher::RegisterFunctions(const GuestFunctionMapping* rows) {
  size_t count = 0;
  if (rows == nullptr)
    return 0;
  for (const GuestFunctionMapping* row = rows; static_cast<uint32_t>(row->guest) != 0; ++row) {
    if (row->host != nullptr) {
      SetFunction(static_cast<uint32_t>(row->guest), row->host);
      ++count;
    }
  }
  return count;
}

PPCFunc* FunctionDispatcher::LookupFunction(uint32_t guest_address) const {
  std::shared_lock lock(bindings_mutex_);
  auto it = bindings_.find(guest_address);
  return it == bindings_.end() ? nullptr : it->second;
}

uint32_t FunctionDispatcher::AllocateThunk(PPCFunc* function) {
  std::unique_lock lock(bindings_mutex_);
  if (next_thunk_ >= thunk_end_) {
    lock.unlock();
    QOV_LOG_ERROR(kLogCore, "Thunk address space exhausted");
    return 0;
  }
  const uint32_t address = next_thunk_;
  next_thunk_ = address + kThunkSlot;
  bindings_[address] = function;
  memory_->SetFunction(address, reinterpret_cast<void*>(function));
  return address;
}

bool FunctionDispatcher::Execute(ThreadState* state, uint32_t guest_address) {
  PPCFunc* function = LookupFunction(guest_address);
  if (function == nullptr) {
    QOV_LOG_ERROR(kLogCpu, "Execute({:08X}): function not in function table", guest_address);
    return false;
  }
  PPCContext* ctx = state->context();
  ctx->r1.u64 -= kCallStackReserve;
  const uint64_t saved_lr = ctx->lr.u64;
  ctx->lr.u64 = kLinkSentinel;
  function(*ctx, memory_->virtual_membase());
  ctx->lr.u64 = saved_lr;
  ctx->r1.u64 += kCallStackReserve;
  return true;
}

uint64_t FunctionDispatcher::ExecuteWithArgs(ThreadState* state, uint32_t guest_address,
                                             const uint64_t* args, size_t count) {
  PPCContext* ctx = state->context();
  for (size_t i = 0; i < std::min<size_t>(count, 8); ++i) {
    ctx->gpr(3 + static_cast<unsigned>(i)).u64 = args[i];
  }
  // The callee finds argument i (i >= 8) in the low word of its parameter slot at its own
  // r1 + 0x50 + 8 * (i - 8), that is, r1 + 0x54 + 8 * (i - 8) after Execute lowers r1 by 176.
  for (size_t i = 8; i < count; ++i) {
    const uint32_t address = ctx->r1.u32 - 0x5C + 8 * static_cast<uint32_t>(i - 8);
    const uint32_t value = __builtin_bswap32(static_cast<uint32_t>(args[i]));
    std::memcpy(memory_->GuestToHost(address), &value, 4);
  }
  return Execute(state, guest_address) ? ctx->r3.u64 : kFailureResult;
}

uint64_t FunctionDispatcher::ExecuteInterrupt(ThreadState* state, uint32_t guest_address,
                                              const uint64_t* args, size_t count) {
  auto region = GlobalCriticalRegion::Acquire();
  PPCContext* ctx = state->context();
  for (size_t i = 0; i < std::min(count, kInterruptArgumentLimit); ++i) {
    ctx->gpr(3 + static_cast<unsigned>(i)).u64 = args[i];
  }
  // The first word of the control region reads 0 while the interrupt runs; it is put back also
  // when an exception passes through.
  struct SavedWord {
    uint8_t* host;
    uint32_t value;
    ~SavedWord() { std::memcpy(host, &value, 4); }
  } saved{memory_->GuestToHost(ctx->r13.u32), 0};
  std::memcpy(&saved.value, saved.host, 4);
  std::memset(saved.host, 0, 4);
  return Execute(state, guest_address) ? ctx->r3.u64 : kFailureResult;
}

}  // namespace qov::runtime
