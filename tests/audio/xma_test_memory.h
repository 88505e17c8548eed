#pragma once

// Host-side stand-ins for the decoder's guest memory: 512 MiB standing for guest physical memory
// (nothing readable follows it, so a read past its end faults) and one context bound to a record
// in it, decoding through the test decoder.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "audio/xma_context.h"
#include "xma_fixture.h"

namespace qov::audio::fixture {

class PhysicalMemory {
 public:
  PhysicalMemory() {
    void* map = mmap(nullptr, kXmaPhysicalMemorySize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
  }
  ~PhysicalMemory() {
    if (base_ != nullptr)
      munmap(base_, kXmaPhysicalMemorySize);
  }
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  uint8_t* base() const { return base_; }
  void Write(uint32_t address, std::span<const uint8_t> bytes) const {
    std::memcpy(base_ + address, bytes.data(), bytes.size());
  }
  std::vector<uint8_t> Read(uint32_t address, uint32_t size) const {
    return std::vector<uint8_t>(base_ + address, base_ + address + size);
  }

 private:
  uint8_t* base_ = nullptr;
};

// Where the rig puts things (physical addresses).
inline constexpr uint32_t kRecordAddress = 0x1000;
inline constexpr uint32_t kInput0Address = 0x100000;
inline constexpr uint32_t kInput1Address = 0x200000;
inline constexpr uint32_t kOutputAddress = 0x300000;

class ContextRig {
 public:
  explicit ContextRig(XmaFrameDecoderFactory* factory = nullptr, uint32_t id = 7)
      : factory_(factory ? factory : &test_factory_) {
    context.Setup(id, memory.base(), 0xE0000000 + kRecordAddress, memory.base() + kRecordAddress,
                  *factory_);
    context.set_allocated(true);
  }

  XmaContextRecord Record() const {
    XmaContextRecord record;
    record.Load(memory.base() + kRecordAddress);
    return record;
  }
  void SetRecord(const XmaContextRecord& record) const {
    record.Store(memory.base() + kRecordAddress);
  }
  bool Kick() {
    context.MarkKicked();
    return context.RunDecodingStep();
  }
  TestDecoderScript& script() { return test_factory_.script(); }

  // The blocks between the ring's read and write offsets, oldest first; then the guest releases
  // them (read offset = write offset, ring valid again).
  std::vector<uint8_t> DrainRing() const {
    XmaContextRecord record = Record();
    const uint32_t blocks = record.output_buffer_block_count();
    std::vector<uint8_t> out;
    uint32_t block = record.output_buffer_read_offset() % blocks;
    const uint32_t end = record.output_buffer_write_offset() % blocks;
    // Equal offsets after a step that cleared the valid bit mean a full ring.
    bool full = !record.output_buffer_valid() && block == end;
    while (block != end || full) {
      full = false;
      const std::vector<uint8_t> bytes = memory.Read(
          record.output_buffer_ptr() + block * kXmaOutputBlockSize, kXmaOutputBlockSize);
      out.insert(out.end(), bytes.begin(), bytes.end());
      block = (block + 1) % blocks;
    }
    record.set_output_buffer_read_offset(record.output_buffer_write_offset());
    record.set_output_buffer_valid(true);
    SetRecord(record);
    return out;
  }

  PhysicalMemory memory;
  XmaContext context;

 private:
  TestDecoderFactory test_factory_;
  XmaFrameDecoderFactory* factory_;
};

// Input buffer 0 at kInput0Address with `packets` packets (valid, current), the ring of `blocks`
// blocks at kOutputAddress (valid, offsets 0), 48 kHz stereo, read offset 32.
inline XmaContextRecord MakeRecord(uint32_t packets, uint32_t blocks = 31,
                                   uint32_t subframes_per_step = 8) {
  XmaContextRecord record;
  record.set_input_buffer_0_ptr(kInput0Address);
  record.set_input_buffer_0_packet_count(packets);
  record.set_input_buffer_0_valid(true);
  record.set_output_buffer_ptr(kOutputAddress);
  record.set_output_buffer_block_count(blocks);
  record.set_output_buffer_valid(true);
  record.set_subframes_per_step(subframes_per_step);
  record.set_sample_rate_index(3);
  record.set_stereo(true);
  record.set_input_buffer_read_offset(32);
  return record;
}

}  // namespace qov::audio::fixture
