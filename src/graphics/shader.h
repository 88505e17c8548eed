#pragma once

// A guest shader as the back end's shader cache holds it: its type, the guest address its
// microcode was loaded from and the 64-bit hash of the microcode words (big-endian, as the guest
// wrote them), which names the shader across loads. The back end derives its own shader from it.

#include <cstdint>

namespace qov::graphics {

class Shader {
 public:
  enum class Type : uint32_t { kVertex = 0, kPixel = 1 };

  Shader(Type type, uint32_t guest_address, uint64_t ucode_data_hash)
      : type_(type), guest_address_(guest_address), ucode_data_hash_(ucode_data_hash) {}
  virtual ~Shader() = default;
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  Type type() const { return type_; }
  uint32_t guest_address() const { return guest_address_; }
  uint64_t ucode_data_hash() const { return ucode_data_hash_; }

 private:
  Type type_;
  uint32_t guest_address_;
  uint64_t ucode_data_hash_;
};

}  // namespace qov::graphics
