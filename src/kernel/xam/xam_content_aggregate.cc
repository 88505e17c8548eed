// Aggregate content enumeration: one enumerator over every content package of a type that the
// running title can see, the store's packages for the running title and its alternate title IDs
// and the packages that ship in the game folder below "game:\Content\0000000000000000".

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "core/logging.h"
#include "core/string_util.h"
#include "core/wildcard.h"
#include "filesystem/virtual_file_system.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_content_device.h"
#include "kernel/xam/xam_content_internal.h"
#include "system/user_module.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam {

using system::xam::ContentManager;
using system::xam::XCONTENT_AGGREGATE_DATA;
using AggregateEnumerator = system::XStaticEnumerator<XCONTENT_AGGREGATE_DATA>;

namespace {

constexpr std::string_view kGameContentRoot = "game:\\Content\\0000000000000000";

// A title folder's name as a title ID: an optional "-" (negating), "0x" and trailing "h" are
// dropped, then hexadecimal digits are read up to the first other character; 0 when none was read
// or the value passes 32 bits. Byte-wise, so that any host name reads safely.
uint32_t ParseTitleFolderName(std::string_view name) {
  bool negative = false;
  if (name.starts_with('-')) {
    negative = true;
    name.remove_prefix(1);
  }
  if (name.starts_with("0x") || name.starts_with("0X"))
    name.remove_prefix(2);
  if (name.ends_with('h') || name.ends_with('H'))
    name.remove_suffix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : name) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    value = value * 16 + digit;
    ++digits;
    if (value > 0xFFFFFFFFu)
      return 0;
  }
  if (digits == 0)
    return 0;
  const auto result = static_cast<uint32_t>(value);
  return negative ? 0u - result : result;
}

// A host name for a log line: printable ASCII as it is, every other byte as \xNN.
std::string EscapeBytes(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F)
      out.push_back(c);
    else
      out += fmt::format("\\x{:02X}", byte);
  }
  return out;
}

}  // namespace

void AppendGameContentItems(system::object_ref<AggregateEnumerator> enumerator,
                            uint32_t content_type) {
  filesystem::VirtualFileSystem* file_system = enumerator->kernel_state()->file_system();
  auto root = file_system ? file_system->ResolvePath(kGameContentRoot) : nullptr;
  if (!root)
    return;
  const std::string type_name = fmt::format("{:08X}", content_type);
  string::WildcardPattern title_pattern;
  title_pattern.SetPattern("????????");
  string::WildcardPattern package_pattern;
  package_pattern.SetPattern("????????????????");

  uint64_t title_index = 0;
  while (auto title_folder = root->GetNextChildMatching(title_pattern, &title_index)) {
    const uint32_t title_id = ParseTitleFolderName(title_folder->name());
    auto type_folder = title_folder->ResolvePath(type_name);
    if (!type_folder)
      continue;
    uint64_t package_index = 0;
    while (auto package = type_folder->GetNextChildMatching(package_pattern, &package_index)) {
      const std::string& name = package->name();
      // Host names are raw bytes; one that is not UTF-8 has no display name to give.
      std::u16string display;
      bool valid = string::Utf8IsValid(name);
      if (valid) {
        try {
          display = string::Utf8ToUtf16(name);
        } catch (const std::exception&) {
          valid = false;
        }
      }
      if (!valid) {
        QOV_LOG_WARN(kLogKrnl, "Game content entry '{}' below '{}' is not UTF-8 - skipped",
                     EscapeBytes(name), EscapeBytes(title_folder->name()));
        continue;
      }
      XCONTENT_AGGREGATE_DATA* row = enumerator->AppendItem();
      row->data.device_id = 2;
      row->data.content_type = content_type;
      for (size_t i = 0; i < display.size() && i < 127; ++i)
        row->data.display_name[i] = display[i];
      std::memcpy(row->data.file_name, name.data(),
                  std::min(name.size(), sizeof(row->data.file_name)));
      row->xuid = 0;
      row->title_id = title_id;
    }
  }
}

uint32_t XamContentAggregateCreateEnumerator_entry(ppc_u64_t owner_xuid, ppc_u32_t device_id,
                                                   ppc_u32_t content_type, ppc_u32_t,
                                                   ppc_pu32_t handle_out) {
  const uint32_t device = device_id;
  const ContentDeviceInfo* info = GetContentDeviceInfo(device);
  if ((device != 0 && !info) || !OutputUsable(handle_out))
    return kHresultInvalidArg;
  // Only the low half of r3 is the owner: the default user's 64-bit XUID does not survive this,
  // which is how the system behaves.
  const uint64_t xuid = static_cast<uint32_t>(uint64_t{owner_xuid});

  system::KernelState* kernel_state = CallingKernelState();
  system::object_ref<AggregateEnumerator> enumerator(new AggregateEnumerator(kernel_state, 1));
  uint8_t* extra = nullptr;
  const X_STATUS status =
      enumerator->InitializeWithExtra(0xFF, 0xFE, 0x2000E, 0x20010, 0, 8, &extra);
  if (status > 0x3FFFFFFF)
    return status;
  // The runtime's object magic, then the enumerator's own handle.
  static constexpr uint8_t kMagic[4] = {'Q', 'O', 'V', 0};
  std::memcpy(extra, kMagic, 4);
  StoreBE32(extra + 4, enumerator->handle());

  if (device == 0 || info->device_type == kContentDeviceTypeHardDisk) {
    std::vector<uint32_t> titles{ContentManager::kRunningTitle};
    if (auto module = kernel_state->GetExecutableModule(); module && module->xex_module()) {
      const auto& alternates = module->xex_module()->image().alternate_title_ids;
      titles.insert(titles.end(), alternates.begin(), alternates.end());
    }
    ContentManager* store = kernel_state->content_manager();
    for (const uint32_t title : titles) {
      std::vector<XCONTENT_AGGREGATE_DATA> records;
      store->ListContent(&records, 1, xuid, content_type, title);
      if (xuid != 0)
        store->ListContent(&records, 1, 0, content_type, title);
      for (const XCONTENT_AGGREGATE_DATA& record : records)
        *enumerator->AppendItem() = record;
    }
  }
  if (device == 0 || info->device_type == kContentDeviceTypeOpticalDisc)
    AppendGameContentItems(enumerator, content_type);

  QOV_LOG_DEBUG(kLogKrnl, "XamContentAggregateCreateEnumerator: added {} items to enumerator",
                enumerator->item_count());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamContentAggregateCreateEnumerator);

QOV_EXPORT_UNIT(xam_content_aggregate, "xam.xex", QOV_IMPORT(XamContentAggregateCreateEnumerator));

}  // namespace qov::kernel::xam
