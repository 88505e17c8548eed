#pragma once

// The application's side of a GPU trace replay: play one recorded frame instead of the title,
// optionally again for timing, capture what the presenter shows and write it as a binary PPM.
// The GPU side (trace player and presenter capture) sits behind TraceReplayBackend, which the
// graphics system implements; without one the replay fails cleanly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/raw_image.h"

namespace qov::graphics {
class GraphicsSystem;
class TracePlayer;
}  // namespace qov::graphics

namespace qov {

class Runtime;

// A captured guest output image: four bytes a pixel (red, green, blue, alpha), rows `stride`
// bytes apart, top row first. The presenter's capture record itself, so that a back end hands
// the capture on without a copy.
using ReplayImage = ui::RawImage;

class TraceReplayBackend {
 public:
  virtual ~TraceReplayBackend() = default;
  // Maps and parses the trace; false when it cannot be opened or has an unsupported version.
  virtual bool Open(const std::filesystem::path& trace_path, uint32_t* frame_count) = 0;
  // Selects frame 0, plays its commands up to the last one and waits for the playback.
  virtual void PlayFirstFrame() = 0;
  // Plays the current frame once more and waits for the playback.
  virtual void ReplayCurrentFrame() = 0;
  // Copies the last presented guest output; false when there is none.
  virtual bool CaptureGuestOutput(ReplayImage& image) = 0;
};

// The replay over a set-up graphics system: its trace player, and a capture of the presenter's
// last guest output (the presenter's CaptureGuestOutput).
class GraphicsTraceReplayBackend final : public TraceReplayBackend {
 public:
  using Capture = std::function<bool(ReplayImage& image)>;

  GraphicsTraceReplayBackend(graphics::GraphicsSystem* graphics_system, Capture capture);
  ~GraphicsTraceReplayBackend() override;

  // Makes the trace player on the graphics system and opens the trace with it.
  bool Open(const std::filesystem::path& trace_path, uint32_t* frame_count) override;
  // A first frame without a draw or swap command is played whole (there is no last command to
  // seek to, and a seek that queues nothing would leave the wait without an end).
  void PlayFirstFrame() override;
  void ReplayCurrentFrame() override;
  bool CaptureGuestOutput(ReplayImage& image) override;

 private:
  graphics::GraphicsSystem* graphics_system_;
  Capture capture_;
  std::unique_ptr<graphics::TracePlayer> player_;
};

// The replay back end over the runtime's graphics system and its presenter's capture; null
// without a graphics system (tool mode) or without a presenter.
std::unique_ptr<TraceReplayBackend> CreateTraceReplayBackend(Runtime* runtime);

// `out` when not empty, else the trace path with ".ppm" appended (frame.xtr -> frame.xtr.ppm).
std::filesystem::path ReplayOutputPath(std::string_view trace, std::string_view out);

// Writes "P6\n<width> <height>\n255\n" and the pixels' first three bytes, row by row without
// padding. False (nothing logged) when the file cannot be created or written, or the image's
// pitch or size cannot hold its rows.
bool WritePpm(const std::filesystem::path& path, const ReplayImage& image);

// The replay thread's body: the lines "Replaying trace {} ({} frames)", "Replay repeat: ..."
// (with `repeat` of 2 or more), the error lines, and last "Replay {}: {}" with "wrote" or
// "FAILED" and the output path. A null backend stands for "no graphics system / presenter".
// True when the image was written.
bool RunTraceReplay(TraceReplayBackend* backend, std::string_view trace, std::string_view out,
                    int32_t repeat);

}  // namespace qov
