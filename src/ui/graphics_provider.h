#pragma once

// The graphics back end as the rest of the system sees it: the graphics system creates it first
// and obtains from it the presenter that paints the window and the immediate drawer that the
// overlay draws its triangles with. Both borrow the provider's device, so their owners destroy
// them before the provider.

#include <memory>

#include "ui/immediate_drawer.h"
#include "ui/presenter.h"

namespace qov::ui {

class GraphicsProvider {
 public:
  GraphicsProvider(const GraphicsProvider&) = delete;
  GraphicsProvider& operator=(const GraphicsProvider&) = delete;
  virtual ~GraphicsProvider() = default;

  // A presenter for one window, initialised and ready for a surface; null when its
  // initialisation failed. `host_gpu_loss_callback` is called when the presenter loses the
  // host GPU (see Presenter::HostGpuLossCallback).
  virtual std::unique_ptr<Presenter> CreatePresenter(
      Presenter::HostGpuLossCallback host_gpu_loss_callback = {}) = 0;
  // An immediate drawer on the provider's device; null when its initialisation failed. Attach it
  // to a presenter with ImmediateDrawer::SetPresenter.
  virtual std::unique_ptr<ImmediateDrawer> CreateImmediateDrawer() = 0;

 protected:
  GraphicsProvider() = default;
};

}  // namespace qov::ui
