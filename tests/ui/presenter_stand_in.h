#pragma once

// A presenter for window tests: its back end does nothing, so that a test overrides only the
// operations the window calls.

#include <cstdint>

#include "ui/presenter.h"
#include "ui/surface.h"

namespace qov::ui::test {

class PresenterStandIn : public Presenter {
 public:
  PresenterStandIn() : Presenter({}) {}
  uint64_t GetSupportedSurfaceTypes() const override { return Surface::kTypeFlagWindowHandle; }
  bool CaptureGuestOutput(RawImage&) override { return false; }

 protected:
  SurfaceLinkResult ConnectOrReconnectPaintingToSurfaceFromUIThread(Surface&, uint32_t, uint32_t,
                                                                    bool, bool&) override {
    return SurfaceLinkResult::kLinkRetryLater;
  }
  void UnlinkSurfaceFromUIThread() override {}
  bool WriteGuestOutputImage(size_t, uint32_t, uint32_t, const GuestOutputRefresher&,
                             bool&) override {
    return false;
  }
  PaintOutcome PaintAndPresentImpl(bool) override { return PaintOutcome::kNotShown; }
};

}  // namespace qov::ui::test
