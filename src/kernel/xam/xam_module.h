#pragma once

// The system library's module "qov:\xam.xex": publishes the export table "xam.xex"
// (xam_table.inc) while it is built, and keeps what one title leaves for the next it launches
// (the loader data, read and written by the loader exports, which find the module through
// KernelState::GetKernelModule("xam.xex")).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "system/kernel_module.h"
#include "system/system_block_set.h"

namespace qov {
class Runtime;
}
namespace qov::runtime {
class ExportTableRegistry;
struct ExportDefinition;
}  // namespace qov::runtime

namespace qov::kernel::xam {

class XamModule final : public system::KernelModule {
 public:
  static constexpr const char* kPath = "qov:\\xam.xex";
  static constexpr const char* kTableName = "xam.xex";

  struct LoaderData {
    bool has_launch_data = false;  // whether the size given with the launch data was not 0
    std::vector<uint8_t> launch_data;
    uint32_t launch_flags = 0;
    std::string launch_title_path;
  };

  // `runtime` is not used (the kernel state knows its runtime).
  XamModule(Runtime* runtime, system::KernelState* kernel_state);
  ~XamModule() override;

  // Registers "xam.xex" with the registry (done once by the constructor).
  void PublishExportTable(runtime::ExportTableRegistry* export_tables);

  // Guarded by loader_data_mutex(): the loader exports that use it may run on several guest
  // threads at once.
  LoaderData& loader_data() { return loader_data_; }
  std::mutex& loader_data_mutex() { return loader_data_mutex_; }
  // The blocks XamAlloc handed out, the only ones XamFree frees.
  system::SystemBlockSet& heap_blocks() { return heap_blocks_; }

  // The table's rows in ordinal order (the data behind "xam.xex").
  static std::span<const runtime::ExportDefinition> ExportDefinitions();

 private:
  LoaderData loader_data_;
  std::mutex loader_data_mutex_;
  system::SystemBlockSet heap_blocks_;
};

// System dialogs on screen: incremented when one is shown, decremented when it closes (atomically).
extern std::atomic<int32_t> shown_dialog_count;

// Whether a system dialog is on screen (shown_dialog_count above 0). Lock-free, any thread.
bool qovXamIsUIActive();

}  // namespace qov::kernel::xam
