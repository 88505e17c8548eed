// Fuzz target for the GPU trace reader and player: the input is a whole trace file, which the
// reader maps and parses and the player then plays through the command processor over a recording
// back end, frame by frame (stopping at swaps) and as one range to its end. A trace is outside
// input: no record may make either read outside the mapping, write outside the 512 MiB physical
// view, allocate without bound or keep playback from ending.
//
// The worker thread never runs (its running flag is clear; playback runs on the calling thread)
// and vertical sync is off, so a PM4_WAIT_REG_MEM that does not hold ends after one pass.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_guest_memory.h"
#include "graphics/command_processor.h"
#include "graphics/recording_graphics_system.h"  // tests/graphics
#include "graphics/trace_format.h"
#include "graphics/trace_player.h"
#include "system/memory.h"

namespace {

using qov::graphics::TracePlaybackMode;
using qov::graphics::TracePlayer;
using qov::graphics::recording::RecordingCommandProcessor;
using qov::graphics::recording::RecordingGraphicsSystem;

// Frames played one by one; the range play covers the rest.
constexpr size_t kMaxFrames = 16;
constexpr size_t kMaxBytes = 0x100000;

// The file the reader maps: one per process, rewritten for every input, removed at exit.
struct TraceFile {
  TraceFile() {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder && *folder ? folder : "/tmp") + "/qov-trace-fuzz-XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) {
      std::abort();
    }
  }
  ~TraceFile() {
    close(fd);
    unlink(path.c_str());
  }
  bool Write(const uint8_t* data, size_t size) {
    return ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
  }
  std::string path;
  int fd = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBytes) {
    return 0;
  }
  static TraceFile file;
  if (!file.Write(data, size)) {
    std::abort();
  }
  RecordingGraphicsSystem graphics;
  RecordingCommandProcessor* processor = graphics.CreateStandalone(qov::fuzz::GuestMemory());
  processor->set_worker_running(false);
  TracePlayer player(processor);
  if (!player.Open(file.path)) {
    return 0;
  }
  for (size_t i = 0; i < player.frame_count() && i < kMaxFrames; ++i) {
    const TracePlayer::Frame* frame = player.frame(i);
    player.PlayTrace(frame->start_ptr, static_cast<size_t>(frame->end_ptr - frame->start_ptr),
                     TracePlaybackMode::kBreakOnSwap, i == 0);
  }
  const size_t header = sizeof(qov::graphics::TraceHeader);
  player.PlayTrace(player.trace_data() + header, player.trace_size() - header,
                   TracePlaybackMode::kUntilEnd, false);
  return 0;
}
