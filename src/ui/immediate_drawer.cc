/*
 * Holds the state the API-specific drawers share: the current presenter and, from Begin to End,
 * the paint context and its coordinate space. ScissorToRenderTarget combines that context and
 * space to turn a draw's scissor into whole target pixels, so it depends on Begin having run. A
 * change of presenter passes through two hooks, which lets a derived drawer drop what belonged to
 * the old one.
 */
#include "ui/immediate_drawer.h"

#include <algorithm>

#include "core/fixed_point.h"
#include "ui/presenter.h"

namespace qov::ui {

namespace {

// One scissor axis: [near, far] in coordinate units to whole target pixels, as origin and size.
// Comparisons are written so that NaN edges end up as 0.
void ScissorAxis(float near_edge, float far_edge, float scale, float size, int32_t& origin_out,
                 int32_t& size_out) {
  float near_pixels = near_edge * scale;
  near_pixels = near_pixels > 0.0f ? near_pixels : 0.0f;
  near_pixels = near_pixels < size ? near_pixels : size;
  float far_pixels = far_edge * scale;
  // A reversed or NaN far edge collapses onto the near one, so the size becomes 0, not negative.
  far_pixels = far_pixels > near_pixels ? far_pixels : near_pixels;
  far_pixels = far_pixels < size ? far_pixels : size;
  // Adding 127 rather than 128 sends exact halves down: 10.5 is 2688, and 2815 >> 8 gives 10.
  int32_t near_rounded = (FloatToFixed16p8(near_pixels) + 127) >> 8;
  int32_t far_rounded = (FloatToFixed16p8(far_pixels) + 127) >> 8;
  origin_out = near_rounded;
  size_out = far_rounded - near_rounded;
}

}  // namespace

void ImmediateDrawer::Begin(UIDrawContext& context, float coordinate_width,
                            float coordinate_height) {
  draw_context_ = &context;
  // One non-positive or NaN dimension discards both, so the two axes never mix spaces.
  if (coordinate_width > 0.0f && coordinate_height > 0.0f) {
    coordinate_space_width_ = coordinate_width;
    coordinate_space_height_ = coordinate_height;
  } else {
    coordinate_space_width_ = float(context.render_target_width());
    coordinate_space_height_ = float(context.render_target_height());
  }
}

void ImmediateDrawer::End() {
  draw_context_ = nullptr;
}

void ImmediateDrawer::SetPresenter(Presenter* presenter) {
  if (presenter == presenter_) {
    return;
  }
  if (presenter_) {
    OnLeavePresenter();
  }
  presenter_ = presenter;
  if (presenter_) {
    OnEnterPresenter();
  }
}

bool ImmediateDrawer::ScissorToRenderTarget(const UIDrawCommand& draw, int32_t& x_out,
                                            int32_t& y_out, int32_t& width_out,
                                            int32_t& height_out) const {
  // Without a context both sizes are 0, and either path below then returns false.
  uint32_t target_width = draw_context_ ? draw_context_->render_target_width() : 0;
  uint32_t target_height = draw_context_ ? draw_context_->render_target_height() : 0;
  if (!draw.scissor) {
    x_out = 0;
    y_out = 0;
    width_out = static_cast<int32_t>(target_width);
    height_out = static_cast<int32_t>(target_height);
    return target_width && target_height;
  }
  float width = float(target_width);
  float height = float(target_height);
  // A 1920-pixel target over 1280 units scales by 1.5: edges 10 and 20 give origin 15, size 15.
  ScissorAxis(draw.scissor_left, draw.scissor_right, width / coordinate_space_width_, width, x_out,
              width_out);
  ScissorAxis(draw.scissor_top, draw.scissor_bottom, height / coordinate_space_height_, height,
              y_out, height_out);
  return width_out > 0 && height_out > 0;
}

}  // namespace qov::ui
