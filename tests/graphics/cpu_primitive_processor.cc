/*
 * Gives the primitive processor plain host memory to write converted indices into, so that tests
 * can read the results back. One mapping serves a whole frame as a bump allocator: an allocation
 * advances frame_used_ and appends a record whose list position is the handle. Indices looks that
 * record up again to find and widen the data. FinishFrame rewinds both, so handles and pointers
 * hold only until then.
 */
#include "cpu_primitive_processor.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace qov::graphics::test {

CpuPrimitiveProcessor::CpuPrimitiveProcessor(const RegisterFile& register_file,
                                             memory::Memory& memory, TraceWriter& trace_writer,
                                             SharedMemory& shared_memory)
    : PrimitiveProcessor(register_file, memory, trace_writer, shared_memory) {
  // Pages cost memory only once touched.
  void* frame = mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (frame == MAP_FAILED)
    std::abort();
  frame_memory_ = static_cast<uint8_t*>(frame);
  allocations_.reserve(4096);
}

CpuPrimitiveProcessor::~CpuPrimitiveProcessor() {
  // The base shuts down first, while the mapping and this object's members still exist.
  ShutdownCommon();
  munmap(frame_memory_, kFrameBytes);
}

bool CpuPrimitiveProcessor::Initialize(const Capabilities& capabilities) {
  return InitializeCommon(capabilities.full_32bit_indices, capabilities.triangle_fans,
                          capabilities.line_loops, capabilities.quad_lists,
                          capabilities.point_sprites, capabilities.rectangle_lists);
}

void CpuPrimitiveProcessor::FinishFrame() {
  EndFrame();
  // Old bytes stay in place; handle 0 now names the next frame's first allocation.
  frame_used_ = 0;
  allocations_.clear();
}

bool CpuPrimitiveProcessor::InitializeBuiltinIndexBuffer(uint64_t size_bytes,
                                                         const std::function<void(void*)>& filler) {
  if (fail_builtin)
    return false;
  // Bytes the filler leaves unwritten keep 0xCD, which makes them easy to spot in a test.
  builtin_.assign(size_bytes, 0xCD);
  filler(builtin_.data());
  return true;
}

void* CpuPrimitiveProcessor::AllocateConvertedIndices(bool is_32bit, uint32_t index_count,
                                                      bool match_guest_alignment,
                                                      uint32_t guest_address, uint64_t& handle) {
  if (on_allocate)
    on_allocate();
  if (fail_allocations)
    return nullptr;
  const uint64_t element = is_32bit ? 4 : 2;
  const uint64_t size = index_count * element + (match_guest_alignment ? 16 : 0);
  // Rounds up to the element size: with 6 bytes used, 32-bit indices start at 8.
  uint64_t offset = (frame_used_ + element - 1) & ~(element - 1);
  if (offset + size > kFrameBytes)
    return nullptr;
  // Counts in the 16 spare bytes before the shift below, which is at most 15.
  frame_used_ = offset + size;
  if (match_guest_alignment) {
    // The mapping starts on a page, so offset and host address agree modulo 16. From offset 6 and
    // a guest address ending in 0xA, the shift is 4 and the data starts at 10.
    offset += (guest_address - offset) & 15;
  }
  handle = allocations_.size();
  allocations_.push_back({offset, index_count, is_32bit, match_guest_alignment});
  return frame_memory_ + offset;
}

std::vector<uint32_t> CpuPrimitiveProcessor::Indices(uint64_t handle, uint32_t count) const {
  std::vector<uint32_t> indices(count);
  if (handle >= allocations_.size())
    return {};
  const Allocation& allocation = allocations_[handle];
  const uint8_t* data = frame_memory_ + allocation.offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (allocation.is_32bit) {
      std::memcpy(&indices[i], data + 4 * i, 4);
    } else {
      uint16_t value;
      std::memcpy(&value, data + 2 * i, 2);
      indices[i] = value;
    }
  }
  return indices;
}

std::vector<uint32_t> CpuPrimitiveProcessor::BuiltinIndices(uint64_t offset, uint32_t count,
                                                            bool is_32bit) const {
  std::vector<uint32_t> indices(count);
  const uint64_t element = is_32bit ? 4 : 2;
  if (offset + count * element > builtin_.size())
    return {};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t value = 0;
    // Two bytes copied into a zeroed value widen correctly on a little-endian host.
    std::memcpy(&value, builtin_.data() + offset + i * element, element);
    indices[i] = value;
  }
  return indices;
}

}  // namespace qov::graphics::test
