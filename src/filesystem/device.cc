/*
 * Starts a device's path lookup at its root entry, giving null without a root.
 */
#include "filesystem/device.h"

#include "filesystem/entry.h"

namespace qov::filesystem {

std::shared_ptr<Entry> Device::ResolvePath(std::string_view path) {
  std::shared_ptr<Entry> root = root_entry();
  return root ? root->ResolvePath(path) : nullptr;
}

}  // namespace qov::filesystem
