#include "system/kernel_module.h"

#include <string>

#include "core/logging.h"
#include "system/export_table.h"
#include "system/function_dispatcher.h"
#include "system/import_registry.h"
#include "system/kernel_state.h"
#include "system/runtime.h"

namespace qov::system {

KernelModule::KernelModule(KernelState* kernel_state, std::string_view path)
    : XModule(kernel_state, path),
      runtime_(kernel_state ? kernel_state->runtime() : nullptr),
      export_tables_(runtime_ ? runtime_->export_tables() : nullptr),
      dispatcher_(kernel_state ? kernel_state->function_dispatcher() : nullptr) {}

KernelModule::~KernelModule() = default;

uint32_t KernelModule::GetProcAddressByOrdinal(uint16_t ordinal) {
  const runtime::Export* row =
      export_tables_ ? export_tables_->GetExportByOrdinal(file_name(), ordinal) : nullptr;
  if (!row) {
    QOV_LOG_DEBUG(kLogSys, "GetProcAddressByOrdinal: ordinal {:04X} not found in {}", ordinal,
                  file_name());
    return 0;
  }
  if (row->type == runtime::Export::kVariable) {
    QOV_LOG_DEBUG(kLogSys, "GetProcAddressByOrdinal: {} ({:04X}) -> variable at {:08X}", row->name,
                  ordinal, static_cast<uint32_t>(row->data));
    return static_cast<uint32_t>(row->data);
  }

  std::lock_guard lock(thunk_mutex_);
  if (auto cached = thunks_by_ordinal_.find(ordinal); cached != thunks_by_ordinal_.end()) {
    QOV_LOG_DEBUG(kLogSys, "GetProcAddressByOrdinal: {} ({:04X}) in {} -> cached thunk {:08X}",
                  row->name, ordinal, file_name(), cached->second);
    return cached->second;
  }
  const std::string import_name = std::string("__imp__") + row->name;
  QOV_LOG_DEBUG(kLogSys, "GetProcAddressByOrdinal: searching registry for '{}'", import_name);
  const kernel::ImportRegistration* pair = kernel::GetImportRegistry().Find(import_name);
  const uint32_t thunk =
      pair && pair->function && dispatcher_ ? dispatcher_->AllocateThunk(pair->function) : 0;
  if (!thunk) {
    QOV_LOG_WARN(kLogSys,
                 "GetProcAddressByOrdinal: function {} ({:04X}) in {} - no native implementation",
                 row->name, ordinal, file_name());
    return 0;
  }
  thunks_by_ordinal_.emplace(ordinal, thunk);
  QOV_LOG_INFO(kLogSys, "GetProcAddressByOrdinal: {} ({:04X}) in {} -> thunk at {:08X}", row->name,
               ordinal, file_name(), thunk);
  return thunk;
}

uint32_t KernelModule::GetProcAddressByName(std::string_view name) {
  QOV_LOG_ERROR(kLogSys, "KernelModule::GetProcAddressByName not implemented");
  return 0;
}

}  // namespace qov::system
