#pragma once

// Stand-ins around the presenter's platform-independent half: a display whose vertical blanks the
// test releases one by one, a display provider that hands it out, and a back end whose link
// results and paint outcomes are scripted and whose calls are recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ui/display_vblank_source.h"
#include "ui/presenter.h"
#include "ui/surface.h"

namespace qov::ui::test {

// A display whose vertical blanks happen only when the test releases them. A wait that nobody
// releases would block for good: the watchdog releases every wait after a while, so that a
// presenter that waits where it must not makes its test fail (the paint then sees ticks) instead
// of hanging it.
class FakeVBlankSource final : public DisplayVBlankSource {
 public:
  explicit FakeVBlankSource(uint32_t rate_hz = 60) : rate_hz_(rate_hz) {
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return closing_; })) {
        free_running_ = true;
        cv_.notify_all();
      }
    });
  }
  ~FakeVBlankSource() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      free_running_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }

  uint32_t GetRefreshRate() const override { return rate_hz_; }
  bool WaitForVBlank() override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return permits_ > 0 || free_running_; });
    if (permits_ > 0) {
      --permits_;
    }
    --waiting_;
    ++completed_;
    bool result = wait_result_;
    cv_.notify_all();
    lock.unlock();
    if (free_running_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
  }

  // Lets `count` waits end.
  void Release(int count = 1) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    cv_.notify_all();
  }
  // Every wait from now on ends after a millisecond.
  void FreeRun() {
    std::lock_guard lock(mutex_);
    free_running_ = true;
    cv_.notify_all();
  }
  void set_wait_result(bool result) {
    std::lock_guard lock(mutex_);
    wait_result_ = result;
  }
  int completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  // Blocks until a thread is inside WaitForVBlank.
  void AwaitWaiter() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
  }
  // Blocks until `count` waits have ended.
  void AwaitCompleted(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this, count] { return completed_ >= count; });
  }

 private:
  const uint32_t rate_hz_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int permits_ = 0;
  int waiting_ = 0;
  int completed_ = 0;
  bool wait_result_ = true;
  bool free_running_ = false;
  bool closing_ = false;
  std::thread watchdog_;
};

// Every window is on `display`; each lookup hands out `source` (null: a display without a rate).
class FakeDisplays final : public DisplayVBlankSourceProvider {
 public:
  int32_t display = 0;
  std::shared_ptr<FakeVBlankSource> source = std::make_shared<FakeVBlankSource>();
  int lookups = 0;

  int32_t GetWindowDisplay(const Window&) override { return display; }
  std::shared_ptr<DisplayVBlankSource> CreateSource(int32_t) override {
    ++lookups;
    return source;
  }
};

class FakePresenter final : public Presenter {
 public:
  struct Connect {
    uint32_t width;
    uint32_t height;
    bool was_connected;
  };
  struct Paint {
    bool with_ui_drawers;
    bool on_ui_thread;
    int vblanks_at_paint;  // vertical blanks of `paced_by` completed when the paint began
  };

  // The display provider stays reachable through displays().
  explicit FakePresenter(HostGpuLossCallback callback = {},
                         std::unique_ptr<DisplayVBlankSourceProvider> displays = nullptr)
      : Presenter(std::move(callback),
                  displays ? std::move(displays) : std::make_unique<FakeDisplays>()),
        ui_thread_(std::this_thread::get_id()) {}
  ~FakePresenter() override { SetWindowSurfaceFromUIThread(nullptr, nullptr); }

  using Presenter::connected_height;
  using Presenter::connected_width;
  using Presenter::InitializeBase;

  // Scripts: the front entry is used and dropped; when empty, the default answers.
  std::deque<SurfaceLinkResult> link_results;
  SurfaceLinkResult default_link_result = SurfaceLinkResult::kLinkOk;
  bool presents_paced = false;
  std::deque<PaintOutcome> paint_outcomes;
  PaintOutcome default_paint_outcome = PaintOutcome::kShown;
  bool write_result = true;
  // Runs inside each paint on the UI thread with UI drawers, before the drawers are drawn.
  std::function<void()> during_ui_paint;
  // The display whose completed vertical blanks each paint records.
  std::shared_ptr<FakeVBlankSource> paced_by;

  std::vector<Connect> connects;
  int unlinks = 0;
  std::vector<size_t> writes;  // image indices, in order

  uint64_t GetSupportedSurfaceTypes() const override { return Surface::kTypeFlagWindowHandle; }
  bool CaptureGuestOutput(RawImage&) override { return false; }

  // What the painting threads recorded (the producer's paints included).
  std::vector<Paint> paints() const {
    std::lock_guard lock(record_mutex_);
    return paints_;
  }

  // The refresh context of the fake: it knows the index of the image being filled.
  class RefreshContext final : public GuestOutputRefreshContext {
   public:
    RefreshContext(bool& eight_bit_channels, size_t index)
        : GuestOutputRefreshContext(eight_bit_channels), index(index) {}
    const size_t index;
  };

 protected:
  SurfaceLinkResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface&, uint32_t width, uint32_t height, bool was_connected,
      bool& presents_paced_out) override {
    connects.push_back({width, height, was_connected});
    SurfaceLinkResult result = default_link_result;
    if (!link_results.empty()) {
      result = link_results.front();
      link_results.pop_front();
    }
    presents_paced_out = presents_paced;
    return result;
  }
  void UnlinkSurfaceFromUIThread() override { ++unlinks; }
  bool WriteGuestOutputImage(size_t image_index, uint32_t, uint32_t,
                             const GuestOutputRefresher& refresher,
                             bool& eight_bit_channels_out) override {
    writes.push_back(image_index);
    RefreshContext context(eight_bit_channels_out, image_index);
    return refresher(context) && write_result;
  }
  PaintOutcome PaintAndPresentImpl(bool with_ui_drawers) override {
    bool on_ui_thread = std::this_thread::get_id() == ui_thread_;
    {
      std::lock_guard lock(record_mutex_);
      paints_.push_back({with_ui_drawers, on_ui_thread, paced_by ? paced_by->completed() : 0});
    }
    if (with_ui_drawers) {
      if (during_ui_paint) {
        during_ui_paint();
      }
      UIDrawContext context(*this, connected_width(), connected_height());
      RunUIDrawersFromUIThread(context);
    }
    PaintOutcome outcome = default_paint_outcome;
    {
      std::lock_guard lock(record_mutex_);
      if (!paint_outcomes.empty()) {
        outcome = paint_outcomes.front();
        paint_outcomes.pop_front();
      }
    }
    if (outcome == PaintOutcome::kShown || outcome == PaintOutcome::kShownSuboptimal) {
      CountPresent();
    }
    return outcome;
  }

 private:
  const std::thread::id ui_thread_;
  mutable std::mutex record_mutex_;
  std::vector<Paint> paints_;
};

}  // namespace qov::ui::test
