#pragma once

// A CPU back end of the primitive processor, for tests and benchmarks: the built-in index buffer
// and the frame's converted indices live in host memory. Converted indices are placed as the
// Vulkan back end places them in its upload pages: aligned to the element size, and with
// match_guest_alignment moved to the guest address modulo 16. A handle is the allocation's
// position in the frame's list.

#include <cstdint>
#include <functional>
#include <vector>

#include "graphics/primitive_processor.h"

namespace qov::graphics::test {

class CpuPrimitiveProcessor final : public PrimitiveProcessor {
 public:
  struct Allocation {
    uint64_t offset;  // bytes from the start of the frame's memory (a mapped page at 0)
    uint32_t count;
    bool is_32bit;
    bool match_guest_alignment;
  };
  // The frame's memory: converted indices of one frame must fit.
  static constexpr uint64_t kFrameBytes = uint64_t{64} << 20;

  CpuPrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                        TraceWriter& trace_writer, SharedMemory& shared_memory);
  ~CpuPrimitiveProcessor() override;

  // A host with every capability the Vulkan back end may lack: full 32-bit indices, fans, line
  // loops and quad lists drawn natively, no vertex shader expansion, unless told otherwise.
  struct Capabilities {
    bool full_32bit_indices = true;
    bool triangle_fans = true;
    bool line_loops = true;
    bool quad_lists = true;
    bool point_sprites = true;
    bool rectangle_lists = true;
  };
  bool Initialize(const Capabilities& capabilities);
  // The frame end: the cache empties and the frame's memory is handed out again from its start.
  void FinishFrame();

  const std::vector<uint8_t>& builtin() const { return builtin_; }
  const std::vector<Allocation>& allocations() const { return allocations_; }
  // The converted indices of a handle, widened to 32 bits.
  std::vector<uint32_t> Indices(uint64_t handle, uint32_t count) const;
  // The built-in indices from a byte offset.
  std::vector<uint32_t> BuiltinIndices(uint64_t offset, uint32_t count, bool is_32bit) const;

  // Failure injection and a hook that runs inside each allocation (between a cache miss and its
  // commit, as a write on another thread could).
  bool fail_builtin = false;
  bool fail_allocations = false;
  std::function<void()> on_allocate;

 protected:
  bool InitializeBuiltinIndexBuffer(uint64_t size_bytes,
                                    const std::function<void(void*)>& filler) override;
  void* AllocateConvertedIndices(bool is_32bit, uint32_t index_count, bool match_guest_alignment,
                                 uint32_t guest_address, uint64_t& handle) override;

 private:
  std::vector<uint8_t> builtin_;
  uint8_t* frame_memory_ = nullptr;
  uint64_t frame_used_ = 0;
  std::vector<Allocation> allocations_;
};

}  // namespace qov::graphics::test
