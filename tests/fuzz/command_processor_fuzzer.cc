// Fuzz target for the PM4 interpreter: the input's words run as a command buffer in guest
// physical memory through the command processor over a recording back end. The command stream is
// outside input: no packet may make the interpreter read or write outside the 512 MiB physical
// view or past its buffer, and no packet may keep it from ending.
//
// The worker thread never runs (its running flag is clear) and vertical sync is off, so a
// PM4_WAIT_REG_MEM that does not hold ends after one pass. The input's first byte chooses where
// the buffer lies: bit 0 set puts it against the end of physical memory, so that addresses near
// 512 MiB and buffers that end there are reached; the rest is the buffer, big-endian words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz_guest_memory.h"
#include "graphics/command_processor.h"
#include "graphics/recording_graphics_system.h"  // tests/graphics
#include "system/memory.h"

namespace {

using qov::graphics::recording::RecordingCommandProcessor;
using qov::graphics::recording::RecordingGraphicsSystem;

constexpr uint32_t kLowBuffer = 0x01000000;
constexpr uint32_t kPhysicalEnd = 0x20000000;
constexpr size_t kMaxBytes = 0x10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > kMaxBytes + 1) {
    return 0;
  }
  qov::memory::Memory* memory = qov::fuzz::GuestMemory();
  const uint32_t words = static_cast<uint32_t>((size - 1) / 4);
  const uint32_t address = (data[0] & 1) ? kPhysicalEnd - words * 4 : kLowBuffer;
  std::memcpy(memory->PhysicalToHost(address), data + 1, words * 4);

  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* processor = graphics.CreateStandalone(memory);
  processor->set_worker_running(false);
  processor->ExecutePacket(address, words);
  return 0;
}
