// Fuzz target for the XMA decoding step, which runs over guest data: the context record and the
// packets it points at. No record may make a step read or write outside the physical view or the
// context's own buffers, or spin for ever.
//
// Input: byte 0 picks the frame decoder (bit 0: the library's XMA2 decoder, else the test
// decoder; bit 3: the test decoder answers short mono frames) and the number of kicks (bits 1-2,
// plus one); bytes 1-64 are the record's sixteen big-endian words; the rest are packet bytes,
// placed in physical memory at kData. A buffer or ring address with its top bit clear is taken
// as an offset into the packet bytes (so the step finds packets), one with it set is kept as the
// guest wrote it (so the bounds of the physical view are exercised). Between kicks the guest
// takes everything out of the ring.
#include <sys/mman.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "audio/xma_context.h"
#include "audio/xma_fixture.h"
#include "audio/xma_frame_decoder_libav.h"
#include "audio/xma_test_memory.h"

namespace {

using namespace qov::audio;

constexpr uint32_t kRecord = 0x1000;
constexpr uint32_t kData = 0x100000;
constexpr uint32_t kDataLimit = 16 * 2048;
constexpr uint32_t kRing = 0x200000;

uint8_t* Physical() {
  static fixture::PhysicalMemory* memory = [] {
    av_log_set_level(AV_LOG_QUIET);
    return new fixture::PhysicalMemory();
  }();
  return memory->base();
}

// Pages a step may have written outside the fixed regions go back to zero.
void Forget(uint32_t address, uint32_t size) {
  const uint32_t start = address & ~0xFFFu;
  const uint64_t end = std::min<uint64_t>((uint64_t{address} + size + 0xFFF) & ~uint64_t{0xFFF},
                                          kXmaPhysicalMemorySize);
  if (end > start)
    madvise(Physical() + start, end - start, MADV_DONTNEED);
}

uint32_t Place(uint32_t pointer, uint32_t data_size, uint32_t base) {
  if (pointer & 0x80000000u)
    return pointer;
  return base + (data_size ? pointer % data_size : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 65)
    return 0;
  uint8_t* physical = Physical();
  const uint8_t mode = data[0];
  const uint32_t packet_bytes = static_cast<uint32_t>(std::min<size_t>(size - 65, kDataLimit));

  std::memset(physical + kRecord, 0, kXmaContextRecordSize);
  std::memset(physical + kData, 0, kDataLimit + 2048);
  std::memset(physical + kRing, 0, 32 * kXmaOutputBlockSize);
  std::memcpy(physical + kData, data + 65, packet_bytes);

  XmaContextRecord record;
  record.Load(data + 1);
  record.set_input_buffer_0_ptr(Place(record.input_buffer_0_ptr(), packet_bytes, kData));
  record.set_input_buffer_1_ptr(Place(record.input_buffer_1_ptr(), packet_bytes, kData));
  const uint32_t ring = Place(record.output_buffer_ptr(), 256, kRing);
  record.set_output_buffer_ptr(ring);
  record.Store(physical + kRecord);

  std::unique_ptr<XmaFrameDecoderFactory> factory;
  if (mode & 1) {
    factory = CreateXma2PacketDecoderFactory();
  } else {
    auto test_factory = std::make_unique<fixture::TestDecoderFactory>();
    if (mode & 8) {
      test_factory->script().sample_count = 300;
      test_factory->script().plane_count = 1;
    }
    factory = std::move(test_factory);
  }
  {
    XmaContext context;
    context.Setup(3, physical, 0xE0001000, physical + kRecord, *factory);
    context.set_allocated(true);
    const int kicks = ((mode >> 1) & 3) + 1;
    for (int kick = 0; kick < kicks; ++kick) {
      context.MarkKicked();
      context.RunDecodingStep();
      XmaContextRecord after;
      after.Load(physical + kRecord);
      after.set_output_buffer_read_offset(after.output_buffer_write_offset());
      after.set_output_buffer_valid(true);
      after.Store(physical + kRecord);
    }
  }
  if (ring & 0x80000000u)
    Forget(ring & (kXmaPhysicalMemorySize - 1), 32 * kXmaOutputBlockSize);
  return 0;
}
