/*
 * Hashes the bytes of both keys, so that keys which compare equal hash equally.
 */
#include "graphics/vulkan/vulkan_render_pass_keys.h"

#include <xxhash.h>

namespace qov::graphics::vulkan {

size_t RenderPassKey::Hasher::operator()(const RenderPassKey& key) const {
  // 64-bit FNV-1a over the key's bytes, lowest first.
  uint64_t hash = 0xCBF29CE484222325;
  for (uint32_t i = 0; i < 4; ++i) {
    hash = (hash ^ ((key.key >> (8 * i)) & 0xFF)) * 0x100000001B3;
  }
  return size_t(hash);
}

// The four words leave no padding whose bytes could differ between equal keys.
size_t FramebufferKey::Hasher::operator()(const FramebufferKey& key) const {
  return size_t(XXH3_64bits(&key, sizeof(key)));
}

}  // namespace qov::graphics::vulkan
