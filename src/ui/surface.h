#pragma once

// A presentation target that a window creates for its presenter.

#include <cstdint>

namespace qov::ui {

class Surface {
 public:
  // Surface types, also bit positions in a presenter's mask of supported types.
  enum class TypeIndex : uint32_t {
    kWindowHandle = 2,  // a native window that a Vulkan surface can be made for
  };
  static constexpr uint64_t kTypeFlagWindowHandle =
      uint64_t(1) << static_cast<uint32_t>(TypeIndex::kWindowHandle);

  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  virtual ~Surface() = default;

  virtual TypeIndex GetType() const = 0;
  // Current size in physical pixels; false when it cannot be read.
  virtual bool GetSize(uint32_t& width_out, uint32_t& height_out) const = 0;

 protected:
  Surface() = default;
};

}  // namespace qov::ui
