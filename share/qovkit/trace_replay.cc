/*
 * Plays the first frame of a recorded GPU trace and saves the presented picture as a PPM file.
 * RunTraceReplay drives any back end in a fixed order: open, play, timed repeats, capture, write;
 * a failed step skips the later ones, yet the result line is still logged. The GraphicsSystem back
 * end keeps one trace player between those calls, so opening has to come before playing.
 */
#include "qovkit/trace_replay.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "core/filesystem.h"
#include "core/logging.h"
#include "graphics/graphics_system.h"
#include "graphics/trace_player.h"
#include "system/runtime.h"
#include "ui/presenter.h"

namespace qov {

GraphicsTraceReplayBackend::GraphicsTraceReplayBackend(graphics::GraphicsSystem* graphics_system,
                                                       Capture capture)
    : graphics_system_(graphics_system), capture_(std::move(capture)) {}

GraphicsTraceReplayBackend::~GraphicsTraceReplayBackend() = default;

std::unique_ptr<TraceReplayBackend> CreateTraceReplayBackend(Runtime* runtime) {
  // The runtime's graphics system is always a graphics::GraphicsSystem; tool mode has none.
  auto* graphics =
      runtime ? static_cast<graphics::GraphicsSystem*>(runtime->graphics_system()) : nullptr;
  ui::Presenter* presenter = graphics ? graphics->presenter() : nullptr;
  if (!presenter) {
    return nullptr;
  }
  // The lambda holds the bare presenter pointer, so the back end must not be used after the
  // presenter is gone.
  return std::make_unique<GraphicsTraceReplayBackend>(
      graphics, [presenter](ReplayImage& image) { return presenter->CaptureGuestOutput(image); });
}

bool GraphicsTraceReplayBackend::Open(const std::filesystem::path& trace_path,
                                      uint32_t* frame_count) {
  // Dropped before the checks, so a call refused for want of a command processor leaves no player
  // and the play methods return at once.
  player_.reset();
  if (!graphics_system_ || !graphics_system_->command_processor()) {
    return false;
  }
  player_ = std::make_unique<graphics::TracePlayer>(graphics_system_);
  // The caller's frame count is written only after a successful open.
  if (!player_->Open(filesystem::PathToUtf8(trace_path))) {
    return false;
  }
  *frame_count = static_cast<uint32_t>(player_->frame_count());
  return true;
}

void GraphicsTraceReplayBackend::PlayFirstFrame() {
  if (!player_ || player_->frame_count() == 0) {
    return;
  }
  player_->SeekFrame(0);
  const graphics::TracePlayer::Frame* frame = player_->GetCurrentFrame();
  if (frame->commands.empty()) {
    player_->ReplayCurrentFrame();
  } else {
    // Indices start at 0: a frame with 12 commands seeks to 11.
    player_->SeekCommand(static_cast<int>(frame->commands.size()) - 1);
  }
  player_->WaitOnPlayback();
}

void GraphicsTraceReplayBackend::ReplayCurrentFrame() {
  if (!player_ || !player_->GetCurrentFrame()) {
    return;
  }
  player_->ReplayCurrentFrame();
  player_->WaitOnPlayback();
}

// Calling an empty std::function would throw, so an unset capture counts as a failed one.
bool GraphicsTraceReplayBackend::CaptureGuestOutput(ReplayImage& image) {
  return capture_ && capture_(image);
}

std::filesystem::path ReplayOutputPath(std::string_view trace, std::string_view out) {
  if (!out.empty()) {
    return filesystem::PathFromUtf8(out);
  }
  std::string path(trace);
  path += ".ppm";
  return filesystem::PathFromUtf8(path);
}

bool WritePpm(const std::filesystem::path& path, const ReplayImage& image) {
  // Widened first, as a 32-bit product would wrap from a width of 2^30.
  const uint64_t row_bytes = uint64_t{image.width} * 4;
  // The last row needs only its pixels, not a full stride. Width 2, height 3 and stride 12 need 2
  // * 12 + 8 = 32 bytes: (32 - 8) / 12 = 2 passes, while 31 bytes give 1 and are refused. The size
  // test ahead of the subtraction keeps it from wrapping, and dividing avoids an overflowing
  // product.
  if (image.height != 0 &&
      (image.stride < row_bytes || image.data.size() < row_bytes ||
       (image.stride != 0 &&
        (image.height - 1) > (image.data.size() - row_bytes) / image.stride))) {
    return false;
  }
  // The fclose below stands left of the && so that it runs even after a failed write; the partial
  // file then stays on disk.
  std::FILE* file = filesystem::OpenFile(path, "wb");
  if (file == nullptr) {
    return false;
  }
  bool ok = std::fprintf(file, "P6\n%u %u\n255\n", image.width, image.height) > 0;
  std::vector<uint8_t> row(size_t{image.width} * 3);
  for (uint32_t y = 0; ok && y < image.height; ++y) {
    const uint8_t* source = image.data.data() + size_t{image.stride} * y;
    for (uint32_t x = 0; x < image.width; ++x) {
      row[x * 3 + 0] = source[x * 4 + 0];
      row[x * 3 + 1] = source[x * 4 + 1];
      row[x * 3 + 2] = source[x * 4 + 2];
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  // A short write or a failing close (a full disk shows there) is a failed replay, not "wrote".
  ok = std::fclose(file) == 0 && ok;
  return ok;
}

bool RunTraceReplay(TraceReplayBackend* backend, std::string_view trace, std::string_view out,
                    int32_t repeat) {
  const std::filesystem::path trace_path = filesystem::PathFromUtf8(trace);
  const std::filesystem::path out_path = ReplayOutputPath(trace, out);
  bool wrote = false;
  uint32_t frame_count = 0;
  if (backend == nullptr) {
    QOV_LOG_ERROR(kLogCore, "Replay: no graphics system / presenter");
  } else if (!backend->Open(trace_path, &frame_count) || frame_count == 0) {
    QOV_LOG_ERROR(kLogCore, "Replay: could not open trace {}", trace);
  } else {
    QOV_LOG_INFO(kLogCore, "Replaying trace {} ({} frames)", trace, frame_count);
    backend->PlayFirstFrame();
    // The count includes the untimed first play: 5 gives 4 timed replays, and 20 ms in total logs
    // 5.000 ms per frame. Values below 2 skip the block, which also keeps the divisor above zero.
    if (repeat >= 2) {
      const auto start = std::chrono::steady_clock::now();
      for (int32_t i = 0; i < repeat - 1; ++i) {
        backend->ReplayCurrentFrame();
      }
      const auto end = std::chrono::steady_clock::now();
      const double total_ms =
          static_cast<double>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
          1000000.0;
      QOV_LOG_INFO(kLogCore, "Replay repeat: {} frames in {:.1f} ms, {:.3f} ms per frame",
                   repeat - 1, total_ms, total_ms / (repeat - 1));
    }
    // Captured after the timing ends, so the copy does not count towards it.
    ReplayImage image;
    if (!backend->CaptureGuestOutput(image)) {
      QOV_LOG_ERROR(kLogCore, "Replay: CaptureGuestOutput failed");
    } else {
      wrote = WritePpm(out_path, image);
    }
  }
  QOV_LOG_INFO(kLogCore, "Replay {}: {}", wrote ? "wrote" : "FAILED",
               filesystem::PathToUtf8(out_path));
  return wrote;
}

}  // namespace qov
