#include "ui/presenter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/logging.h"
#include "core/threading.h"
#include "system/fatal_error.h"
#include "ui/display_vblank_source.h"
#include "ui/presenter_settings.h"
#include "ui/surface.h"
#include "ui/window.h"

namespace qov::ui {

namespace {

constexpr uint64_t kNeverDrawn = std::numeric_limits<uint64_t>::max();

// round(a / b) of the paint geometry: (a + b div 2) div b. 128-bit, so that no product of three
// 32-bit values can wrap.
uint64_t RoundedQuotient(unsigned __int128 a, unsigned __int128 b) {
  return static_cast<uint64_t>((a + b / 2) / b);
}

// One axis of the fit of the guest's display into the surface. "Along" is the axis that the
// picture fills; "across" the other one, which overflows the surface when the aspect differs.
struct AxisFit {
  uint64_t along;
  int64_t along_offset;
  uint64_t across;
  int64_t across_offset;
};

// Half a signed difference, truncated toward zero.
int64_t Half(int64_t value) {
  return value / 2;
}

// `p` is the percentage of the picture that must stay visible across. A picture larger than the
// surface by at most the allowed overscan is cut off evenly on both sides; beyond that it is
// letterboxed (or, without letterboxing, squeezed to the surface).
AxisFit FitAcross(uint64_t screen_along, uint64_t screen_across, uint64_t surface_along,
                  uint64_t surface_across, uint64_t p, bool letterbox) {
  using u128 = unsigned __int128;
  AxisFit fit{surface_along, 0, 0, 0};
  fit.across = RoundedQuotient(u128(screen_across) * surface_along, screen_along);
  if (u128(p) * fit.across > u128(100) * surface_across) {
    fit.across = RoundedQuotient(u128(100) * surface_across, p);
    if (letterbox) {
      fit.along =
          RoundedQuotient(u128(100) * surface_across * screen_along, u128(p) * screen_across);
      fit.along_offset = Half(int64_t(surface_along) - int64_t(fit.along));
    }
  }
  fit.across_offset = Half(int64_t(surface_across) - int64_t(fit.across));
  return fit;
}

// From surface to target pixels, offsets rounded away from zero.
void ScaleToTarget(int64_t& offset, uint64_t& size, uint64_t surface_size, uint64_t target_size) {
  if (target_size == surface_size) {
    return;
  }
  int64_t bias = offset >= 0 ? int64_t(surface_size / 2) : -int64_t(surface_size / 2);
  offset = (offset * int64_t(target_size) + bias) / int64_t(surface_size);
  size = RoundedQuotient((unsigned __int128)size * target_size, surface_size);
}

std::atomic<bool> g_expand_warning_logged{false};

}  // namespace

Presenter::Presenter(HostGpuLossCallback host_gpu_loss_callback,
                     std::unique_ptr<DisplayVBlankSourceProvider> displays)
    : host_gpu_loss_callback_(std::move(host_gpu_loss_callback)),
      displays_(displays ? std::move(displays) : CreateSdlDisplayVBlankSourceProvider()),
      ui_draw_next_(ui_drawers_.end()),
      display_(DisplayVBlankSourceProvider::kNoDisplay) {}

Presenter::~Presenter() {
  if (vblank_thread_) {
    {
      std::lock_guard lock(vblank_mutex_);
      vblank_shutdown_ = true;
    }
    vblank_thread_cv_.notify_all();
    vblank_cv_.notify_all();
    thread::Wait(vblank_thread_.get(), false);
    vblank_thread_.reset();
  }
  // The back end's slots are gone by now: it has released its link in its own destructor, so
  // only the window is told.
  surface_ = nullptr;
  surface_link_state_ = SurfaceLinkState::kLinkNone;
  if (window_) {
    Window* window = window_;
    window_ = nullptr;
    if (window->presenter() == this) {
      window->SetPresenter(nullptr);
    }
  }
}

bool Presenter::InitializeBase() {
  {
    std::lock_guard lock(paint_options_mutex_);
    paint_options_.overscan_cutoff_allowed = cvars::present_allow_overscan_cutoff;
    paint_options_.dither_allowed = cvars::present_dither;
    // "bilinear" is the effect setting's only accepted value.
    paint_options_.effect = GuestFrameEffect::kEffectBilinear;
  }
  if (vblank_thread_) {
    return true;
  }
  thread::Thread::CreationParameters params;
  params.name = "Presenter VBlank";
  vblank_thread_ = thread::Thread::Create(std::move(params), [this] { VBlankThreadBody(); });
  if (!vblank_thread_) {
    QOV_LOG_ERROR(kLogCore, "Presenter: Failed to start the vertical blank thread");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paint duty and the surface link.

Presenter::PaintDuty Presenter::GetDesiredPaintDutyFromUIThread() const {
  if (surface_link_state_ != SurfaceLinkState::kLinkReady) {
    return PaintDuty::kPaintNowhere;
  }
  if (!cvars::host_present_from_non_ui_thread || presents_paced_) {
    return PaintDuty::kPaintOnUIThread;
  }
  return ui_drawers_.empty() ? PaintDuty::kPaintOnProducerThread : PaintDuty::kPaintOnUIThread;
}

void Presenter::SetPaintDutyFromUIThread(PaintDuty duty) {
  if (duty != paint_duty_) {
    // Waits for a producer-thread paint in flight: it holds the mutex for its whole paint.
    std::lock_guard lock(paint_mode_mutex_);
    paint_duty_ = duty;
  }
  UpdateVBlankEnableFromUIThread();
}

void Presenter::UpdateVBlankEnableFromUIThread() {
  bool wanted = paint_duty_ != PaintDuty::kPaintNowhere && !ui_drawers_.empty() && !presents_paced_;
  // The UI thread is the flag's only writer, so it may read it without the mutex.
  if (wanted == vblank_thread_enabled_) {
    return;
  }
  bool wake;
  {
    std::lock_guard lock(vblank_mutex_);
    vblank_thread_enabled_ = wanted;
    wake = wanted && !vblank_shutdown_ && vblank_source_;
  }
  if (wake) {
    vblank_thread_cv_.notify_all();
  }
}

void Presenter::ClearSurfaceLink() {
  surface_link_state_ = SurfaceLinkState::kLinkNone;
  presented_since_link_ = false;
  presents_paced_ = false;
  connected_width_ = 0;
  connected_height_ = 0;
}

void Presenter::RelinkSurfaceFromUIThread(bool* repaint_out, bool update_duty) {
  if (repaint_out) {
    *repaint_out = false;
  }
  if (surface_ && surface_link_state_ != SurfaceLinkState::kLinkRefused) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!surface_->GetSize(width, height) || width == 0 || height == 0) {
      // Minimised, or not readable: nothing to paint to until the next resize.
      if (surface_link_state_ == SurfaceLinkState::kLinkReady ||
          surface_link_state_ == SurfaceLinkState::kLinkStale) {
        UnlinkSurfaceFromUIThread();
      }
      ClearSurfaceLink();
    } else {
      SurfaceLinkState before = surface_link_state_;
      bool paced = false;
      SurfaceLinkResult result = ConnectOrReconnectPaintingToSurfaceFromUIThread(
          *surface_, width, height, before == SurfaceLinkState::kLinkReady, paced);
      switch (result) {
        case SurfaceLinkResult::kLinkOk:
        case SurfaceLinkResult::kLinkOkRepaint:
          if (repaint_out && (result == SurfaceLinkResult::kLinkOkRepaint ||
                              (before != SurfaceLinkState::kLinkReady &&
                               before != SurfaceLinkState::kLinkStale))) {
            *repaint_out = true;
          }
          surface_link_state_ = SurfaceLinkState::kLinkReady;
          presented_since_link_ = false;
          presents_paced_ = paced;
          connected_width_ = width;
          connected_height_ = height;
          break;
        case SurfaceLinkResult::kLinkRetryLater:
          ClearSurfaceLink();
          break;
        case SurfaceLinkResult::kLinkSurfaceUnusable:
          ClearSurfaceLink();
          surface_link_state_ = SurfaceLinkState::kLinkRefused;
          break;
        default:
          // Not a result the back end may give: the state stays as it was.
          break;
      }
    }
  }
  if (update_duty) {
    SetPaintDutyFromUIThread(GetDesiredPaintDutyFromUIThread());
  }
}

void Presenter::SetWindowSurfaceFromUIThread(Window* window, Surface* surface) {
  if (window == window_ && (!window || surface == surface_)) {
    return;
  }
  if (surface_) {
    SetPaintDutyFromUIThread(PaintDuty::kPaintNowhere);
    if (surface_link_state_ == SurfaceLinkState::kLinkReady ||
        surface_link_state_ == SurfaceLinkState::kLinkStale) {
      UnlinkSurfaceFromUIThread();
    }
    ClearSurfaceLink();
    surface_ = nullptr;
    // A request made for the old surface will not be answered by it.
    paint_requested_.store(false, std::memory_order_relaxed);
    UpdateSurfaceMonitorFromUIThread(true);
  }
  if (window != window_) {
    // Forgotten first: the old window calls back with (nullptr, nullptr), which returns at once.
    Window* previous = window_;
    window_ = nullptr;
    if (previous && previous->presenter() == this) {
      previous->SetPresenter(nullptr);
    }
    window_ = window;
  }
  if (surface) {
    surface_ = surface;
    UpdateSurfaceMonitorFromUIThread(true);
    bool repaint = false;
    RelinkSurfaceFromUIThread(&repaint, true);
    if (repaint) {
      RequestPaint(true);
    }
  }
}

void Presenter::OnSurfaceMonitorUpdateFromUIThread(bool monitor_may_be_gone) {
  if (surface_) {
    UpdateSurfaceMonitorFromUIThread(monitor_may_be_gone);
  }
}

void Presenter::OnSurfaceResizeFromUIThread() {
  if (!surface_) {
    return;
  }
  if (paint_duty_ == PaintDuty::kPaintOnProducerThread) {
    SetPaintDutyFromUIThread(PaintDuty::kPaintOnUIThread);
  }
  bool repaint = false;
  RelinkSurfaceFromUIThread(&repaint, true);
  if (repaint) {
    RequestPaint(true);
  }
}

void Presenter::UpdateSurfaceMonitorFromUIThread(bool monitor_may_be_gone) {
  int32_t display = (surface_ && window_) ? displays_->GetWindowDisplay(*window_)
                                          : DisplayVBlankSourceProvider::kNoDisplay;
  if (!monitor_may_be_gone && display == display_) {
    return;
  }
  display_ = display;
  // The rate is read here, on the UI thread, and kept in the source.
  std::shared_ptr<DisplayVBlankSource> source;
  if (display != DisplayVBlankSourceProvider::kNoDisplay) {
    source = displays_->CreateSource(display);
  }
  std::shared_ptr<DisplayVBlankSource> previous;
  bool wake = false;
  {
    std::lock_guard lock(vblank_mutex_);
    if (source != vblank_source_) {
      wake = !vblank_source_ && source && vblank_thread_enabled_ && !vblank_shutdown_;
      previous = std::move(vblank_source_);
      vblank_source_ = std::move(source);
    }
  }
  if (wake) {
    vblank_thread_cv_.notify_all();
  }
  // The previous source is released here, outside the mutex.
}

bool Presenter::ApplyPaintOutcome(PaintOutcome outcome) {
  if (outcome == PaintOutcome::kNotShownSurfaceStale ||
      (outcome == PaintOutcome::kShownSuboptimal && presented_since_link_)) {
    surface_link_state_ = SurfaceLinkState::kLinkStale;
    return true;
  }
  if (outcome == PaintOutcome::kShown) {
    presented_since_link_ = true;
  }
  return false;
}

void Presenter::RequestPaint(bool skip_vblank_wait) {
  if (!window_ || !surface_) {
    return;
  }
  if (paint_requested_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  if (skip_vblank_wait) {
    std::lock_guard lock(vblank_mutex_);
    vblank_skip_wait_ = true;
  }
  window_->RequestPaintImpl();
}

void Presenter::PaintFromUIThread(bool force_paint) {
  // A window on no display is never painted.
  if (!surface_ || display_ == DisplayVBlankSourceProvider::kNoDisplay) {
    return;
  }
  in_ui_paint_ = true;
  ui_paint_requested_during_paint_ = false;
  size_t drawers_at_start = ui_drawers_.size();
  bool was_requested = paint_requested_.exchange(false, std::memory_order_acq_rel);

  PaintOutcome outcome = PaintOutcome::kNotShown;
  bool became_stale = false;
  if (was_requested || force_paint || drawers_at_start) {
    // The producer stops painting; a paint of its in flight ends first.
    if (paint_duty_ == PaintDuty::kPaintOnProducerThread) {
      SetPaintDutyFromUIThread(PaintDuty::kPaintOnUIThread);
    }
    if (surface_link_state_ == SurfaceLinkState::kLinkStale) {
      RelinkSurfaceFromUIThread(nullptr, false);
    }
    if (surface_link_state_ == SurfaceLinkState::kLinkReady) {
      SetPaintDutyFromUIThread(PaintDuty::kPaintOnUIThread);
      PaceUIPaint();
      outcome = PaintAndPresentImpl(drawers_at_start != 0);
      became_stale = ApplyPaintOutcome(outcome);
    }
    if (surface_link_state_ != SurfaceLinkState::kLinkReady &&
        paint_duty_ != PaintDuty::kPaintNowhere) {
      SetPaintDutyFromUIThread(PaintDuty::kPaintNowhere);
    }
  }
  if (paint_duty_ != PaintDuty::kPaintNowhere) {
    SetPaintDutyFromUIThread(GetDesiredPaintDutyFromUIThread());
  }
  in_ui_paint_ = false;

  if (outcome == PaintOutcome::kGpuLostElsewhere || outcome == PaintOutcome::kGpuLostHere) {
    if (host_gpu_loss_callback_) {
      host_gpu_loss_callback_(outcome == PaintOutcome::kGpuLostHere, true);
    }
    return;
  }

  bool drawers_now = !ui_drawers_.empty();
  bool drawers_went = drawers_at_start && !drawers_now;
  bool wanted_during_paint = ui_paint_requested_during_paint_ && drawers_now;
  bool repaint = paint_duty_ != PaintDuty::kPaintNowhere
                     ? became_stale || drawers_went || wanted_during_paint
                     : became_stale;
  if (repaint) {
    // A paint the overlay asked for during this one is paced like any other.
    RequestPaint(became_stale || drawers_went);
  }
}

void Presenter::PaceUIPaint() {
  // Without the vertical-blank thread (before InitializeBase) nothing would count the blanks.
  if (!vblank_thread_ || ui_drawers_.empty() || paint_duty_ == PaintDuty::kPaintNowhere ||
      presents_paced_) {
    return;
  }
  std::unique_lock lock(vblank_mutex_);
  if (vblank_skip_wait_) {
    vblank_skip_wait_ = false;
    return;
  }
  uint64_t count_at_entry = vblank_count_;
  while (vblank_thread_enabled_ && !vblank_shutdown_ && vblank_source_) {
    if (vblank_count_ > vblank_last_count_seen_) {
      vblank_last_count_seen_ = std::min(vblank_count_, count_at_entry + 1);
      break;
    }
    vblank_cv_.wait(lock);
    if (vblank_skip_wait_) {
      vblank_skip_wait_ = false;
      break;
    }
  }
}

void Presenter::ReportHostGpuLoss() {
  if (host_gpu_loss_callback_) {
    host_gpu_loss_callback_(true, false);
    return;
  }
  system::FatalError("Graphics device lost (probably due to an internal error)");
}

// ---------------------------------------------------------------------------------------------
// UI drawers.

Presenter::UIDrawerMap::iterator Presenter::FindUIDrawer(UIDrawer* drawer) {
  return std::find_if(ui_drawers_.begin(), ui_drawers_.end(),
                      [drawer](const auto& entry) { return entry.second.drawer == drawer; });
}

void Presenter::EraseUIDrawer(UIDrawerMap::iterator it) {
  if (ui_drawers_executing_ && ui_draw_next_ == it) {
    ++ui_draw_next_;
  }
  ui_drawers_.erase(it);
}

void Presenter::AddUIDrawerFromUIThread(UIDrawer* drawer, uint64_t z_order) {
  if (!drawer) {
    return;
  }
  bool was_empty = ui_drawers_.empty();
  uint64_t last_draw_cycle = kNeverDrawn;
  auto existing = FindUIDrawer(drawer);
  if (existing != ui_drawers_.end()) {
    if (existing->first == z_order) {
      return;
    }
    // Moved: it keeps its last cycle, so it is not drawn twice in one cycle.
    last_draw_cycle = existing->second.last_draw_cycle;
    EraseUIDrawer(existing);
  }
  // After every drawer already at this z-order.
  auto inserted = ui_drawers_.emplace(z_order, UIDrawerEntry{drawer, last_draw_cycle});
  if (ui_drawers_executing_ && z_order >= ui_draw_current_z_order_ &&
      (ui_draw_next_ == ui_drawers_.end() || z_order < ui_draw_next_->first)) {
    ui_draw_next_ = inserted;
  }
  OnUIDrawersChangedFromUIThread(was_empty);
}

void Presenter::RemoveUIDrawerFromUIThread(UIDrawer* drawer) {
  auto it = FindUIDrawer(drawer);
  if (it == ui_drawers_.end()) {
    return;
  }
  EraseUIDrawer(it);
  OnUIDrawersChangedFromUIThread(false);
}

void Presenter::OnUIDrawersChangedFromUIThread(bool was_empty) {
  bool empty = ui_drawers_.empty();
  if (in_ui_paint_) {
    // The paint decides at its end.
    if (!empty) {
      ui_paint_requested_during_paint_ = true;
    }
    return;
  }
  if (paint_duty_ == PaintDuty::kPaintNowhere) {
    return;
  }
  if (was_empty != empty) {
    SetPaintDutyFromUIThread((empty && !presents_paced_ && cvars::host_present_from_non_ui_thread)
                                 ? PaintDuty::kPaintOnProducerThread
                                 : PaintDuty::kPaintOnUIThread);
  }
  RequestPaint(true);
}

void Presenter::RequestUIPaintFromUIThread() {
  if (in_ui_paint_) {
    ui_paint_requested_during_paint_ = true;
    return;
  }
  if (!ui_drawers_.empty() && paint_duty_ != PaintDuty::kPaintNowhere) {
    RequestPaint(false);
  }
}

void Presenter::RunUIDrawersFromUIThread(UIDrawContext& context) {
  ui_drawers_executing_ = true;
  auto it = ui_drawers_.begin();
  while (it != ui_drawers_.end()) {
    // Drawers may add and remove drawers: the next entry is kept where they can move it.
    ui_draw_next_ = std::next(it);
    if (it->second.last_draw_cycle != ui_draw_cycle_) {
      ui_draw_current_z_order_ = it->first;
      it->second.last_draw_cycle = ui_draw_cycle_;
      it->second.drawer->Draw(context);
    }
    it = ui_draw_next_;
  }
  ui_drawers_executing_ = false;
  ui_draw_next_ = ui_drawers_.end();
  ++ui_draw_cycle_;
}

// ---------------------------------------------------------------------------------------------
// The guest output mailbox.

bool Presenter::RefreshGuestOutput(uint32_t source_width, uint32_t source_height,
                                   uint32_t display_width, uint32_t display_height,
                                   GuestOutputRefresher refresher) {
  uint32_t index = guest_output_write_index_;
  // No consumer can acquire this slot: it is neither the one they hold nor the one published.
  GuestFrameInfo& info = guest_output_info_[index];
  info = GuestFrameInfo{source_width, source_height, display_width, display_height, false};
  // From the arguments, not read back from the record just stored.
  bool valid = source_width && source_height && display_width && display_height;
  if (valid) {
    if (!WriteGuestOutputImage(index, source_width, source_height, refresher,
                               info.eight_bit_channels)) {
      return false;
    }
    guest_output_last_refresh_valid_ = true;
  } else {
    // "No guest output" is published once, then nothing until a valid frame.
    if (!guest_output_last_refresh_valid_) {
      return false;
    }
    guest_output_last_refresh_valid_ = false;
  }

  // Release: the slot's contents before its index; acquire: the consumer's reads of the slot it
  // is leaving before the producer reuses that slot.
  uint32_t word = guest_output_mailbox_.load(std::memory_order_relaxed);
  uint32_t consumer;
  do {
    consumer = word & 3;
  } while (!guest_output_mailbox_.compare_exchange_weak(
      word, consumer | (index << 2), std::memory_order_acq_rel, std::memory_order_relaxed));
  // Never the slot the consumer holds nor the one just published; a published slot that was not
  // consumed before the next publication is the one overwritten.
  guest_output_write_index_ = consumer == index ? (index + 1) % 3 : 3 - consumer - index;

  PaintOutcome outcome = PaintOutcome::kNotShown;
  {
    std::lock_guard lock(paint_mode_mutex_);
    if (paint_duty_ == PaintDuty::kPaintOnProducerThread) {
      if (surface_link_state_ == SurfaceLinkState::kLinkReady) {
        outcome = PaintAndPresentImpl(false);
        if (ApplyPaintOutcome(outcome)) {
          // The UI thread reconnects.
          RequestPaint(true);
        }
      }
    } else if (paint_duty_ == PaintDuty::kPaintOnUIThread) {
      RequestPaint(true);
    }
  }
  if (outcome == PaintOutcome::kGpuLostElsewhere || outcome == PaintOutcome::kGpuLostHere) {
    if (host_gpu_loss_callback_) {
      host_gpu_loss_callback_(outcome == PaintOutcome::kGpuLostHere, false);
    }
  }
  return valid;
}

std::unique_lock<std::mutex> Presenter::TakeNewestGuestOutput(GuestFramePaintOptions* options_out,
                                                              GuestFrameInfo* info_out,
                                                              int32_t& index_out) {
  if (options_out) {
    std::lock_guard lock(paint_options_mutex_);
    *options_out = paint_options_;
  }
  std::unique_lock lock(guest_output_consumer_mutex_);
  uint32_t word = guest_output_mailbox_.load(std::memory_order_acquire);
  uint32_t newest;
  while (true) {
    newest = (word >> 2) & 3;
    if ((word & 3) == newest) {
      break;
    }
    if (guest_output_mailbox_.compare_exchange_weak(word, (word & ~uint32_t(3)) | newest,
                                                    std::memory_order_acq_rel,
                                                    std::memory_order_acquire)) {
      // Consumers take turns under the consumer mutex: a plain increment cannot lose counts.
      guest_output_consumption_count_.store(
          guest_output_consumption_count_.load(std::memory_order_relaxed) + 1,
          std::memory_order_relaxed);
      break;
    }
  }
  const GuestFrameInfo& info = guest_output_info_[newest];
  index_out = info.IsValid() ? static_cast<int32_t>(newest) : -1;
  if (info_out) {
    *info_out = info;
  }
  return lock;
}

// ---------------------------------------------------------------------------------------------
// Paint geometry.

Presenter::PaintFlowResult Presenter::GetGuestOutputPaintFlow(
    const GuestFrameInfo& frame_info, uint32_t target_width, uint32_t target_height,
    const GuestFramePaintOptions& options) const {
  PaintFlowSettings settings;
  settings.letterbox = cvars::present_letterbox;
  settings.safe_area_x = cvars::present_safe_area_x;
  settings.safe_area_y = cvars::present_safe_area_y;
  return ComputeGuestOutputPaintFlow(frame_info, connected_width_, connected_height_, target_width,
                                     target_height, options, settings);
}

Presenter::PaintFlowResult Presenter::ComputeGuestOutputPaintFlow(
    const GuestFrameInfo& frame_info, uint32_t surface_width, uint32_t surface_height,
    uint32_t target_width, uint32_t target_height, const GuestFramePaintOptions& options,
    const PaintFlowSettings& settings) {
  PaintFlowResult flow;
  flow.bar_count = 1;
  flow.bars[0] = {0, 0, target_width, target_height};
  const uint64_t sw = frame_info.display_width;
  const uint64_t sh = frame_info.display_height;
  const uint64_t dw = surface_width;
  const uint64_t dh = surface_height;
  const uint64_t tw = target_width;
  const uint64_t th = target_height;
  if (!frame_info.source_width || !frame_info.source_height || !sw || !tw || !th || !sh || !dw ||
      !dh) {
    return flow;
  }
  flow.frame_info = frame_info;

  auto safe_area = [&](int32_t value) -> uint64_t {
    return (options.overscan_cutoff_allowed && value >= 1 && value <= 99) ? uint64_t(value) : 100;
  };
  // Fit in surface space: the picture fills the surface along the axis where the surface is
  // narrower than the guest's aspect.
  int64_t x;
  int64_t y;
  uint64_t w;
  uint64_t h;
  if (sh * dw > dh * sw) {
    // The surface is wider than the guest aspect: the height is the one that may overflow.
    AxisFit fit = FitAcross(sw, sh, dw, dh, safe_area(settings.safe_area_y), settings.letterbox);
    w = fit.along;
    x = fit.along_offset;
    h = fit.across;
    y = fit.across_offset;
  } else {
    AxisFit fit = FitAcross(sh, sw, dh, dw, safe_area(settings.safe_area_x), settings.letterbox);
    h = fit.along;
    y = fit.along_offset;
    w = fit.across;
    x = fit.across_offset;
  }

  // Scale to the target.
  ScaleToTarget(x, w, dw, tw);
  ScaleToTarget(y, h, dh, th);

  int64_t right;
  int64_t bottom;
  if (x >= 0 && x <= 1 && y >= 0 && y <= 1 && w < tw && h < th) {
    // A picture in the top-left corner of a larger target means the target's size disagrees
    // with the surface's: fill the target instead.
    if (!g_expand_warning_logged.exchange(true, std::memory_order_relaxed)) {
      QOV_LOG_WARN(kLogCore,
                   "Presenter: expanding guest output from {}x{} to host render target {}x{} to "
                   "avoid top-left-only presentation",
                   w, h, tw, th);
    }
    w = tw;
    h = th;
    right = int64_t(tw);
    bottom = int64_t(th);
  } else {
    right = x + int64_t(w);
    bottom = y + int64_t(h);
  }
  if (!w || !h || right <= 0 || bottom <= 0 || x >= int64_t(tw) || y >= int64_t(th)) {
    return flow;
  }

  flow.pass_count = 1;
  flow.pass_sizes[0] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  flow.pass_effects[0] = GuestFrameEffect::kEffectBilinear;
  flow.origin_x = static_cast<int32_t>(x);
  flow.origin_y = static_cast<int32_t>(y);

  // An 8-bit image shown at its own size gains nothing from dithering.
  if (options.dither_allowed &&
      flow.pass_effects[flow.pass_count - 1] == GuestFrameEffect::kEffectBilinear &&
      !(flow.pass_count == 1 && frame_info.eight_bit_channels && w == frame_info.source_width &&
        h == frame_info.source_height)) {
    flow.pass_effects[flow.pass_count - 1] = GuestFrameEffect::kEffectBilinearDither;
  }

  flow.bar_count = 0;
  const uint32_t y0 = static_cast<uint32_t>(std::max<int64_t>(y, 0));
  const uint32_t b = static_cast<uint32_t>(std::min<int64_t>(int64_t(th), bottom));
  auto add_bar = [&flow](int64_t bx, int64_t by, int64_t bw, int64_t bh) {
    flow.bars[flow.bar_count++] = {static_cast<uint32_t>(bx), static_cast<uint32_t>(by),
                                   static_cast<uint32_t>(bw), static_cast<uint32_t>(bh)};
  };
  if (y > 0) {
    add_bar(0, 0, tw, y);
  }
  if (x > 0) {
    add_bar(0, y0, x, b - y0);
  }
  if (int64_t(tw) > right) {
    add_bar(right, y0, int64_t(tw) - right, b - y0);
  }
  if (bottom < int64_t(th)) {
    add_bar(0, b, tw, th - b);
  }
  return flow;
}

// ---------------------------------------------------------------------------------------------
// Vertical blanks.

std::shared_ptr<DisplayVBlankSource> Presenter::CurrentVBlankSource() {
  std::lock_guard lock(vblank_mutex_);
  return vblank_source_;
}

bool Presenter::WaitForSurfaceMonitorVBlank() {
  // Never waited for under the mutex: the reference keeps the source alive meanwhile.
  std::shared_ptr<DisplayVBlankSource> source = CurrentVBlankSource();
  return source && source->WaitForVBlank();
}

uint32_t Presenter::GetSurfaceMonitorRefreshRate() {
  std::shared_ptr<DisplayVBlankSource> source = CurrentVBlankSource();
  return source ? source->GetRefreshRate() : 0;
}

void Presenter::VBlankThreadBody() {
  std::unique_lock lock(vblank_mutex_);
  while (!vblank_shutdown_) {
    if (!vblank_thread_enabled_ || !vblank_source_) {
      vblank_thread_cv_.wait(lock);
      continue;
    }
    std::shared_ptr<DisplayVBlankSource> source = vblank_source_;
    lock.unlock();
    bool waited = source->WaitForVBlank();
    lock.lock();
    std::shared_ptr<DisplayVBlankSource> dropped;
    if (waited) {
      ++vblank_count_;
    } else if (vblank_source_ == source) {
      // Not waited for again until the next monitor update finds the display anew.
      dropped = std::move(vblank_source_);
    }
    vblank_cv_.notify_all();
    // References are dropped outside the mutex.
    lock.unlock();
    dropped.reset();
    source.reset();
    lock.lock();
  }
}

}  // namespace qov::ui
