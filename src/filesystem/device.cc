#include "filesystem/device.h"

#include "filesystem/entry.h"

namespace qov::filesystem {

Entry* Device::ResolvePath(std::string_view path) {
  Entry* root = root_entry();
  return root ? root->ResolvePath(path) : nullptr;
}

}  // namespace qov::filesystem
