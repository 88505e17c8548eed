#pragma once

// The platform-independent half of presentation: puts the newest guest output image and the UI
// drawers (the overlay) on the surface of one window.
//
// Who paints. The presenter's paint duty says which thread paints the window: nobody (no usable
// surface), the UI thread when the window repaints, or the thread that produces guest frames,
// right after it has published a new one (only while that is allowed, presentation does not wait
// for the vertical blank by itself and no UI drawer is registered). The paint-mode mutex is held
// for a whole producer-thread paint and whenever the UI thread changes the duty, so the two
// threads never paint at once.
//
// The surface link. The presenter keeps the window's surface connected to the back end across
// resizes, monitor changes and outdated swap chains; a minimised (zero-size) surface is released
// and reconnected when it has a size again.
//
// Guest output. The producer (the GPU command thread) fills one of three guest output images
// through the back end and publishes it through one atomic word (the mailbox); painters and
// captures always take the newest published image, so a slow painter drops frames and never
// stalls the producer.
//
// Pacing. While UI drawers exist and the UI thread paints, UI paints wait for a vertical blank of
// the window's display, counted by the presenter's vertical-blank thread.
//
// Threads. Operations whose names end in FromUIThread run on the UI thread only (the window calls
// the surface operations and PaintFromUIThread; the overlay adds, removes and repaints drawers).
// RefreshGuestOutput runs on the one producer thread. TakeNewestGuestOutput, CaptureGuestOutput,
// ReportHostGpuLoss, WaitForSurfaceMonitorVBlank, GetSurfaceMonitorRefreshRate and the counters
// may be used from any thread.
//
// A back end derives from this class, implements the protected slots, calls InitializeBase at the
// end of its own initialisation, and in its destructor detaches first
// (SetWindowSurfaceFromUIThread(nullptr, nullptr)), so that UnlinkSurfaceFromUIThread still
// reaches it.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ui/display_vblank_source.h"
#include "ui/raw_image.h"

namespace qov::thread {
class Thread;
}

namespace qov::ui {

class Presenter;
class Surface;
class Window;

// What a UI drawer draws with during one UI paint; the back end derives its own context.
class UIDrawContext {
 public:
  UIDrawContext(Presenter& presenter, uint32_t render_target_width, uint32_t render_target_height)
      : presenter_(presenter),
        render_target_width_(render_target_width),
        render_target_height_(render_target_height) {}
  UIDrawContext(const UIDrawContext&) = delete;
  UIDrawContext& operator=(const UIDrawContext&) = delete;
  virtual ~UIDrawContext() = default;

  Presenter& presenter() const { return presenter_; }
  uint32_t render_target_width() const { return render_target_width_; }
  uint32_t render_target_height() const { return render_target_height_; }

 private:
  Presenter& presenter_;
  uint32_t render_target_width_;
  uint32_t render_target_height_;
};

// Anything drawn over the guest output, by z-order (ascending: higher z-orders on top).
class UIDrawer {
 public:
  virtual ~UIDrawer() = default;
  // Called on the UI thread during a UI paint. May add and remove drawers (itself included).
  virtual void Draw(UIDrawContext& context) = 0;
};

class Presenter {
 public:
  enum class PaintDuty : uint32_t {
    kPaintNowhere = 0,           // nothing paints
    kPaintOnUIThread = 1,        // the UI thread paints when the window repaints
    kPaintOnProducerThread = 2,  // the guest output's producer paints right after publishing
  };

  enum class SurfaceLinkState : uint32_t {
    // No surface, a zero size, or the last connection attempt failed: tried again on the next
    // resize or surface change.
    kLinkNone = 0,
    // The back end refused this surface for good: not tried again until the surface is replaced.
    kLinkRefused = 1,
    kLinkReady = 2,
    // Connected, but must be reconnected before the next paint.
    kLinkStale = 3,
  };

  enum class SurfaceLinkResult : uint32_t {
    // Connected; a repaint is requested only when the state was neither ready nor stale.
    kLinkOk = 0,
    // Connected; a repaint is always requested.
    kLinkOkRepaint = 1,
    // Not connected now; the state becomes kLinkNone.
    kLinkRetryLater = 2,
    // Never usable; the state becomes kLinkRefused.
    kLinkSurfaceUnusable = 3,
  };

  enum class PaintOutcome : uint32_t {
    kShown = 0,
    kShownSuboptimal = 1,
    kNotShown = 2,
    kNotShownSurfaceStale = 3,
    kGpuLostElsewhere = 4,
    kGpuLostHere = 5,
  };

  enum class GuestFrameEffect : uint32_t {
    kEffectBilinear = 0,
    kEffectBilinearDither = 1,
  };

  // The record of one guest output image.
  struct GuestFrameInfo {
    uint32_t source_width = 0;  // the guest front buffer written into the image
    uint32_t source_height = 0;
    uint32_t display_width = 0;  // the guest's display (the aspect the guest intends)
    uint32_t display_height = 0;
    bool eight_bit_channels = false;  // the content has only 8 bits per colour channel

    bool IsValid() const {
      return source_width && source_height && display_width && display_height;
    }
  };

  // Read from the settings once, by InitializeBase.
  struct GuestFramePaintOptions {
    bool overscan_cutoff_allowed = false;
    GuestFrameEffect effect = GuestFrameEffect::kEffectBilinear;
    bool dither_allowed = false;
  };

  // What the refresher is given: the back end passes a context of its own (the image to fill)
  // derived from this one.
  class GuestOutputRefreshContext {
   public:
    explicit GuestOutputRefreshContext(bool& eight_bit_channels)
        : eight_bit_channels_(&eight_bit_channels) {}
    GuestOutputRefreshContext(const GuestOutputRefreshContext&) = delete;
    GuestOutputRefreshContext& operator=(const GuestOutputRefreshContext&) = delete;
    virtual ~GuestOutputRefreshContext() = default;

    // Marks the content as having only 8 bits per colour channel (false until set).
    void SetEightBitChannels(bool value) { *eight_bit_channels_ = value; }

   private:
    bool* eight_bit_channels_;
  };

  // Writes the guest's front buffer into the context's image on the producer thread, leaving it
  // ready for sampling by fragment shaders; true when the image holds the new frame.
  using GuestOutputRefresher = std::function<bool(GuestOutputRefreshContext& context)>;

  // Caused here: the loss was detected by this presenter's own work. The callback must not
  // destroy the presenter.
  using HostGpuLossCallback = std::function<void(bool caused_here, bool on_ui_thread)>;

  // Where the guest picture goes in a render target, and what to clear around it.
  struct PaintFlowResult {
    struct Rect {
      uint32_t x = 0;
      uint32_t y = 0;
      uint32_t width = 0;
      uint32_t height = 0;
    };
    static constexpr size_t kMaxPasses = 1;
    static constexpr size_t kMaxBars = 4;

    GuestFrameInfo frame_info;  // zero when nothing could be computed
    // 0 (no guest output drawn) or 1; a pass draws straight into the render target.
    size_t pass_count = 0;
    std::array<GuestFrameEffect, kMaxPasses> pass_effects{};
    std::array<std::pair<uint32_t, uint32_t>, kMaxPasses> pass_sizes{};  // width, height
    // The output rectangle's top-left corner in the render target (negative where the overscan
    // is cut off).
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    // Areas of the target outside the output rectangle, to clear to opaque black.
    size_t bar_count = 0;
    std::array<Rect, kMaxBars> bars{};
  };

  // The settings that shape a paint flow besides the paint options.
  struct PaintFlowSettings {
    bool letterbox = true;
    int32_t safe_area_x = 90;  // percent
    int32_t safe_area_y = 90;
  };

  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;
  // Joins the vertical-blank thread and detaches from the window. A back end detaches itself
  // first (see the top of this file).
  virtual ~Presenter();

  // Slot 1: mask of Surface::TypeIndex bits the presenter can paint to (bit n = type n); the
  // window creates its surface with one of them.
  virtual uint64_t GetSupportedSurfaceTypes() const = 0;
  // Slot 2: copies the newest guest output into CPU memory (RGBA); false when there is none.
  // Any thread.
  virtual bool CaptureGuestOutput(RawImage& image_out) = 0;

  // What the window calls. Virtual so that window tests can stand in for a presenter.
  //
  // Attaches the presenter to a window's surface. Returns at once when the window is unchanged
  // and either the window is null or the surface is unchanged. Otherwise disconnects painting from
  // the previous surface, detaches from a previous window (its SetPresenter(nullptr)) when the
  // window changes, and with a new surface connects to it and requests a paint. (nullptr,
  // nullptr) detaches completely.
  virtual void SetWindowSurfaceFromUIThread(Window* window, Surface* surface);
  // The surface may be shown by another display now; `monitor_may_be_gone` forces the display to
  // be looked up again even when it seems unchanged.
  virtual void OnSurfaceMonitorUpdateFromUIThread(bool monitor_may_be_gone);
  // The surface was resized: painting moves to the UI thread, the link is renewed at the new
  // size, and the window is asked to repaint when needed.
  virtual void OnSurfaceResizeFromUIThread();
  // The window's paint handler (never re-entered). Paints when a paint was requested, when forced
  // or while UI drawers exist.
  virtual void PaintFromUIThread(bool force_paint);

  // UI drawers. Adding a registered drawer again with another z-order moves it (a drawer moved
  // while the drawers are drawn is not drawn twice in that cycle); with the same z-order nothing
  // happens. Removing an
  // unregistered drawer does nothing. Both are safe while the drawers are being drawn: a drawer
  // added at a z-order not below the one being drawn is drawn in the same cycle, a removed one
  // is not drawn. Drawers at one z-order are drawn in the order they were added. While drawers
  // exist the UI thread paints.
  void AddUIDrawerFromUIThread(UIDrawer* drawer, uint64_t z_order);
  void RemoveUIDrawerFromUIThread(UIDrawer* drawer);
  // Asks the window for a repaint while drawers exist and painting is possible; during a paint
  // it marks that another paint is wanted.
  void RequestUIPaintFromUIThread();

  // Producer thread: fills the next guest output image through the refresher and publishes it,
  // then paints at once when the producer has the paint duty (or asks the UI thread to). A
  // refresh with a zero dimension publishes "no guest output" once after a valid one. True when
  // a new image was written and published; false keeps the previous image current.
  bool RefreshGuestOutput(uint32_t source_width, uint32_t source_height, uint32_t display_width,
                          uint32_t display_height, GuestOutputRefresher refresher);

  // Consumer side (any thread, one at a time through the returned lock): moves to the newest
  // published image. `index_out` is its index 0-2, or -1 when it holds no valid output;
  // `options_out` and `info_out` (may be null) receive copies of the paint options and the
  // image's record. Keep the lock while taking a reference to the image, then drop it.
  std::unique_lock<std::mutex> TakeNewestGuestOutput(GuestFramePaintOptions* options_out,
                                                     GuestFrameInfo* info_out, int32_t& index_out);

  // The paint flow for a render target of the given size, with the connected surface size and
  // the current settings. Called by the back end inside its paint.
  PaintFlowResult GetGuestOutputPaintFlow(const GuestFrameInfo& frame_info, uint32_t target_width,
                                          uint32_t target_height,
                                          const GuestFramePaintOptions& options) const;
  // The same with an explicit surface size and explicit settings. Logs a one-time warning (per
  // process) when a picture that would sit in the top-left corner is expanded to the target.
  static PaintFlowResult ComputeGuestOutputPaintFlow(const GuestFrameInfo& frame_info,
                                                     uint32_t surface_width,
                                                     uint32_t surface_height, uint32_t target_width,
                                                     uint32_t target_height,
                                                     const GuestFramePaintOptions& options,
                                                     const PaintFlowSettings& settings);

  // Any thread: calls the host-GPU-loss callback with (caused_here true, on_ui_thread false), or
  // without one ends the process with "Graphics device lost (probably due to an internal
  // error)".
  void ReportHostGpuLoss();

  // Any thread. Waits for the next vertical blank of the surface's display; false when there is
  // no display source (no surface, no display, unknown rate, or the last wait failed).
  bool WaitForSurfaceMonitorVBlank();
  // Any thread. The surface display's refresh rate in Hz, or 0 when unknown.
  uint32_t GetSurfaceMonitorRefreshRate();

  // Presents that succeeded (suboptimal ones included), counted by the back end.
  uint64_t present_count() const { return present_count_.load(std::memory_order_relaxed); }
  // Consumers moving to a different guest output image.
  uint64_t guest_output_consumption_count() const {
    return guest_output_consumption_count_.load(std::memory_order_relaxed);
  }

  // Which thread paints now, and the state of the surface link (read on the UI thread).
  PaintDuty paint_duty() const { return paint_duty_; }
  SurfaceLinkState surface_link_state() const { return surface_link_state_; }

 protected:
  // `displays`: where the display of the window and its vertical blanks come from; null takes
  // the SDL displays.
  explicit Presenter(HostGpuLossCallback host_gpu_loss_callback,
                     std::unique_ptr<DisplayVBlankSourceProvider> displays = nullptr);

  // Called by the back end at the end of its own initialisation: reads the paint options from the
  // settings and starts the vertical-blank thread. False (logged) when the thread cannot start.
  bool InitializeBase();

  // Slot 3: connects painting to the surface (width and height non-zero); `was_connected` is true
  // when the link was ready. On success `presents_paced_out` tells whether presentation itself
  // waits for the vertical blank.
  virtual SurfaceLinkResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      Surface& surface, uint32_t width, uint32_t height, bool was_connected,
      bool& presents_paced_out) = 0;
  // Slot 4: releases everything tied to the surface.
  virtual void UnlinkSurfaceFromUIThread() = 0;
  // Slot 5: fills guest output image `image_index` through the refresher (on the producer
  // thread); true when the refresher wrote it.
  virtual bool WriteGuestOutputImage(size_t image_index, uint32_t source_width,
                                     uint32_t source_height, const GuestOutputRefresher& refresher,
                                     bool& eight_bit_channels_out) = 0;
  // Slot 6: paints the newest guest output (TakeNewestGuestOutput, GetGuestOutputPaintFlow) and,
  // when asked, the UI drawers (RunUIDrawersFromUIThread), and presents. Runs on the UI thread,
  // or on the producer thread under the paint-mode mutex (then never with UI drawers).
  virtual PaintOutcome PaintAndPresentImpl(bool with_ui_drawers) = 0;

  // Called by the back end inside PaintAndPresentImpl: draws every drawer in ascending z-order.
  void RunUIDrawersFromUIThread(UIDrawContext& context);

  // Called by the back end after every present that succeeded.
  void CountPresent() { present_count_.fetch_add(1, std::memory_order_relaxed); }

  Window* window() const { return window_; }
  Surface* surface() const { return surface_; }
  // The size of the surface at the last successful connection (0 when not connected).
  uint32_t connected_width() const { return connected_width_; }
  uint32_t connected_height() const { return connected_height_; }

 private:
  struct UIDrawerEntry {
    UIDrawer* drawer;
    uint64_t last_draw_cycle;  // all ones: never drawn
  };
  using UIDrawerMap = std::multimap<uint64_t, UIDrawerEntry>;

  // The duty the rules ask for now.
  PaintDuty GetDesiredPaintDutyFromUIThread() const;
  // Writes the duty under the paint-mode mutex when it changes, then updates whether the
  // vertical-blank thread runs (which also depends on the drawers).
  void SetPaintDutyFromUIThread(PaintDuty duty);
  void UpdateVBlankEnableFromUIThread();
  // Renews the link at the surface's current size; `repaint_out` (may be null) tells whether a
  // repaint should be requested.
  void RelinkSurfaceFromUIThread(bool* repaint_out, bool update_duty);
  void ClearSurfaceLink();
  void UpdateSurfaceMonitorFromUIThread(bool monitor_may_be_gone);
  // Marks the state stale or the presentation made, from a paint's outcome; true when it made the
  // state stale.
  bool ApplyPaintOutcome(PaintOutcome outcome);
  // Asks the window for a paint, at most one request outstanding. On the UI thread, or on the
  // producer thread under the paint-mode mutex while the duty is not kPaintNowhere.
  void RequestPaint(bool skip_vblank_wait);
  void PaceUIPaint();
  void OnUIDrawersChangedFromUIThread(bool was_empty);
  UIDrawerMap::iterator FindUIDrawer(UIDrawer* drawer);
  // Erases an entry, first moving a running draw loop past it.
  void EraseUIDrawer(UIDrawerMap::iterator it);
  // A reference to the display source, taken under the vertical-blank mutex (may be null).
  std::shared_ptr<DisplayVBlankSource> CurrentVBlankSource();
  void VBlankThreadBody();

  std::atomic<uint64_t> present_count_{0};
  std::atomic<uint64_t> guest_output_consumption_count_{0};

  HostGpuLossCallback host_gpu_loss_callback_;
  std::unique_ptr<DisplayVBlankSourceProvider> displays_;

  Window* window_ = nullptr;
  Surface* surface_ = nullptr;

  // The duty is written on the UI thread only, under this mutex; the producer reads it and paints
  // under it.
  std::mutex paint_mode_mutex_;
  PaintDuty paint_duty_ = PaintDuty::kPaintNowhere;

  // Written on the UI thread, or by a producer-thread paint under the paint-mode mutex.
  SurfaceLinkState surface_link_state_ = SurfaceLinkState::kLinkNone;
  bool presented_since_link_ = false;
  bool presents_paced_ = false;
  uint32_t connected_width_ = 0;
  uint32_t connected_height_ = 0;

  std::atomic<bool> paint_requested_{false};

  // Guest output: options, then the mailbox. The mailbox word's bits 0-1 hold the image the
  // consumer last acquired, bits 2-3 the image last published.
  mutable std::mutex paint_options_mutex_;
  GuestFramePaintOptions paint_options_;
  std::atomic<uint32_t> guest_output_mailbox_{0};
  uint32_t guest_output_write_index_ = 1;  // producer only
  std::mutex guest_output_consumer_mutex_;
  std::array<GuestFrameInfo, 3> guest_output_info_{};
  bool guest_output_last_refresh_valid_ = false;  // producer only

  UIDrawerMap ui_drawers_;
  uint64_t ui_draw_cycle_ = 0;
  uint64_t ui_draw_current_z_order_ = 0;
  UIDrawerMap::iterator ui_draw_next_;
  bool ui_drawers_executing_ = false;

  bool in_ui_paint_ = false;
  bool ui_paint_requested_during_paint_ = false;

  int32_t display_;  // DisplayVBlankSourceProvider::kNoDisplay when none

  // The vertical-blank state.
  std::mutex vblank_mutex_;
  uint64_t vblank_last_count_seen_ = 0;
  uint64_t vblank_count_ = 1;
  std::shared_ptr<DisplayVBlankSource> vblank_source_;
  bool vblank_thread_enabled_ = false;
  bool vblank_shutdown_ = false;
  bool vblank_skip_wait_ = false;
  std::condition_variable vblank_thread_cv_;  // wakes the vertical-blank thread
  std::condition_variable vblank_cv_;         // announces vertical blanks
  std::unique_ptr<thread::Thread> vblank_thread_;
};

}  // namespace qov::ui
