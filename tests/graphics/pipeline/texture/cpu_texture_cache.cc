/*
 * Creates textures whose contents live in host vectors, fills them from guest memory on request
 * and records what was asked for. Creating a texture only computes and reports its size; a later
 * load allocates the arrays, then detiles the base layer by layer or copies the guest's bytes
 * unchanged. BaseDetiled makes that choice for the size computation as well as for the load, so
 * the array always matches the path that fills it. The public settings are read at each call, so a
 * test can change them between calls.
 */
#include "cpu_texture_cache.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "graphics/detiler.h"
#include "graphics/texture_format.h"

namespace qov::graphics::test {

namespace {

bool DetilerBlockSize(uint32_t bytes) {
  return bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8 || bytes == 16;
}

// The base goes through the detiler for 2D and cube textures of the detiler's block sizes.
bool BaseDetiled(const TextureCache::TextureKey& key) {
  const auto dimension = key.GetDimension();
  return (dimension == xenos::TextureDimension::k2D ||
          dimension == xenos::TextureDimension::kCube) &&
         DetilerBlockSize(TextureFormatInfo::Get(key.format).bytes_per_block());
}

uint64_t HostBaseSize(const TextureCache::Texture& texture) {
  if (texture.GetGuestBaseSize() == 0)
    return 0;
  if (!BaseDetiled(texture.key()))
    return texture.GetGuestBaseSize();
  const auto& base = texture.guest_layout().base;
  // Detiled layers are packed without row padding: one layer of 64 by 64 blocks at 4 bytes takes
  // 16384 bytes, whatever the guest's pitch. The leading cast keeps the whole product in 64 bits.
  return uint64_t(texture.guest_layout().array_size) * base.x_extent_blocks * base.y_extent_blocks *
         TextureFormatInfo::Get(texture.key().format).bytes_per_block();
}

// The guest bytes from `address` on that the shared memory's buffer holds.
std::span<const uint8_t> GuestBytes(const CpuSharedMemory& shared_memory, uint32_t address) {
  // Without this check the subtraction below would wrap for an address past the end and give a
  // huge span.
  if (address >= SharedMemory::kBufferSize)
    return {};
  return {shared_memory.buffer() + address, SharedMemory::kBufferSize - address};
}

}  // namespace

CpuTextureCache::CpuTexture::CpuTexture(CpuTextureCache& cache, const TextureKey& key)
    : Texture(cache, key), cpu_cache_(cache) {}

CpuTextureCache::CpuTexture::~CpuTexture() {
  // Writes into a member of the cache, so a texture must not outlive it.
  cpu_cache_.destroyed.push_back(key());
}

CpuTextureCache::CpuTextureCache(const RegisterFile& register_file, CpuSharedMemory& shared_memory,
                                 uint32_t draw_resolution_scale_x, uint32_t draw_resolution_scale_y)
    : TextureCache(register_file, shared_memory, draw_resolution_scale_x, draw_resolution_scale_y),
      cpu_shared_memory_(shared_memory) {}

// The textures record their destruction here, so they go while the back end still exists.
CpuTextureCache::~CpuTextureCache() {
  ReleaseAllTextures(true);
}

bool CpuTextureCache::NeedsSeparateSignedTexture(const TextureKey& key) const {
  // Calling an empty std::function throws, so an unset predicate is tested first and means no
  // separate signed texture.
  return needs_separate_signed && needs_separate_signed(key);
}

bool CpuTextureCache::SupportsScaledResolve(const TextureKey&) const {
  return supports_scaled_resolve;
}

bool CpuTextureCache::CommitScaledResolveMemory(uint32_t start, uint32_t length, uint32_t) {
  // Recorded before the answer, so refused commits are listed too.
  committed_scaled.emplace_back(start, length);
  return commit_scaled_succeeds;
}

uint32_t CpuTextureCache::HostFormatSwizzle(const TextureKey&) const {
  return kHostSwizzleRGBA;
}

uint32_t CpuTextureCache::MaxHostWidthHeight(xenos::TextureDimension) const {
  return max_width_height;
}

uint32_t CpuTextureCache::MaxHostDepthOrArraySize(xenos::TextureDimension) const {
  return max_depth_or_array_size;
}

std::unique_ptr<TextureCache::Texture> CpuTextureCache::CreateTexture(const TextureKey& key) {
  if (fail_create)
    return nullptr;
  auto texture = std::make_unique<CpuTexture>(*this, key);
  // The override changes only the reported size; a load still allocates what HostBaseSize and the
  // guest mip size give.
  const uint64_t size =
      host_size ? host_size(key) : HostBaseSize(*texture) + texture->GetGuestMipsSize();
  texture->SetHostMemoryUsage(size);
  ++textures_created;
  return texture;
}

bool CpuTextureCache::LoadTextureDataFromResidentMemoryImpl(Texture& texture, bool load_base,
                                                            bool load_mips) {
  // Counted before the forced failure, so this includes attempts that leave the texture untouched.
  ++load_calls;
  if (fail_load)
    return false;
  auto& cpu_texture = static_cast<CpuTexture&>(texture);
  const TextureKey& key = texture.key();
  const texture_layout::GuestLayout& layout = texture.guest_layout();
  // Scaled textures come from the scaled resolve buffer, which this back end does not keep.
  const bool copy = !key.scaled_resolve;
  if (load_base) {
    cpu_texture.base.resize(HostBaseSize(texture));
    if (copy && BaseDetiled(key)) {
      const TextureFormatInfo& info = TextureFormatInfo::Get(key.format);
      Detile2DInfo detile;
      detile.bytes_per_block = info.bytes_per_block();
      detile.tiled = key.tiled != 0;
      // The pitch is in blocks for tiled data but in bytes for linear data: a 256-byte row of
      // 4-byte blocks gives 64 or 256.
      detile.pitch = key.tiled ? layout.base.row_pitch_bytes / detile.bytes_per_block
                               : layout.base.row_pitch_bytes;
      detile.endian = static_cast<xenos::Endian>(key.endianness);
      detile.width = layout.base.x_extent_blocks;
      detile.height = layout.base.y_extent_blocks;
      cpu_texture.base_row_bytes = detile.width * detile.bytes_per_block;
      const size_t layer_bytes = size_t(detile.width) * detile.height * detile.bytes_per_block;
      for (uint32_t layer = 0; layer < layout.array_size; ++layer) {
        // Computed in 64 bits so that a large layer offset reaches the bounds check instead of
        // wrapping to a low address.
        const uint64_t address =
            uint64_t(key.GetBaseAddress()) + uint64_t(layer) * layout.base.array_slice_stride_bytes;
        if (address >= SharedMemory::kBufferSize)
          return false;
        // The source runs to the end of the buffer, not of the layer. A failure here leaves
        // earlier layers written but base_loads unchanged.
        if (!Detile2D(detile, GuestBytes(cpu_shared_memory_, uint32_t(address)),
                      std::span(cpu_texture.base).subspan(layer * layer_bytes, layer_bytes))) {
          return false;
        }
      }
    } else if (copy) {
      // The guest's bytes are kept as they are, with no untiling or endian swap.
      const auto source = GuestBytes(cpu_shared_memory_, key.GetBaseAddress());
      if (source.size() < cpu_texture.base.size())
        return false;
      std::memcpy(cpu_texture.base.data(), source.data(), cpu_texture.base.size());
    }
    ++cpu_texture.base_loads;
  }
  // The base is already loaded and counted by now, so a failure in the mips does not undo it.
  if (load_mips) {
    cpu_texture.mips.resize(texture.GetGuestMipsSize());
    if (copy) {
      const auto source = GuestBytes(cpu_shared_memory_, key.GetMipAddress());
      if (source.size() < cpu_texture.mips.size())
        return false;
      std::memcpy(cpu_texture.mips.data(), source.data(), cpu_texture.mips.size());
    }
    ++cpu_texture.mip_loads;
  }
  return true;
}

void CpuTextureCache::RefreshTextureBindings(uint32_t binding_mask) {
  refreshed_masks.push_back(binding_mask);
}

}  // namespace qov::graphics::test
