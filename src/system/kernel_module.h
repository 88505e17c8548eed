#pragma once

// An emulated system library as a module ("qov:\xboxkrnl.exe", "qov:\xam.xex"): the base of the
// kernel's and the system library's module objects (src/kernel). It binds the ordinals of its
// export table at run time: a function row gets a guest thunk bound to the host function that the
// import registry holds under "__imp__" + the row's name, made once per ordinal and cached.
//
// The kernel state keeps its kernel modules in a list for its whole life (KernelState::
// CreateKernelModule); each is also held by its handle while the object table keeps it.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/xmodule.h"

namespace qov {
class Runtime;
}
namespace qov::runtime {
class ExportTableRegistry;
class FunctionDispatcher;
}  // namespace qov::runtime

namespace qov::system {

class KernelModule : public XModule {
 public:
  // `path` is the module's guest path; its file name ("xam.xex") names its export table.
  KernelModule(KernelState* kernel_state, std::string_view path);
  ~KernelModule() override;

  Runtime* runtime() const { return runtime_; }
  runtime::ExportTableRegistry* export_tables() const { return export_tables_; }

  // The guest address of the ordinal's export, or 0 (every answer is logged on "sys"): a variable
  // row answers its data; a function row answers its thunk, made on first use. No row, no pair in
  // the import registry (or the registry is closed), or no thunk left: 0. Safe from any thread:
  // one lock covers the cache look-up, the thunk allocation and the insert, so an ordinal never
  // gets two thunks.
  uint32_t GetProcAddressByOrdinal(uint16_t ordinal) override;
  // Not supported: logs an error and answers 0.
  uint32_t GetProcAddressByName(std::string_view name) override;

 private:
  Runtime* runtime_;
  runtime::ExportTableRegistry* export_tables_;
  runtime::FunctionDispatcher* dispatcher_;
  std::mutex thunk_mutex_;
  std::unordered_map<uint16_t, uint32_t> thunks_by_ordinal_;  // under thunk_mutex_
};

}  // namespace qov::system
