#pragma once

// The overlay's immediate-mode triangle drawer, independent of the graphics API: textured,
// coloured 2D triangles and lines in a coordinate space of the caller's choice, with a scissor
// rectangle per draw, drawn into the render target of a presenter's UI paint.
//
// Once per UI paint, inside a UIDrawer's Draw (UI thread only):
//   drawer.Begin(context, width, height);      // the coordinate space (<= 0: the target's)
//   for each batch: BeginDrawBatch(batch); Draw(draw)...; EndDrawBatch();
//   drawer.End();
// Textures are made and destroyed at any time on the UI thread; the caller owns them, and the
// drawer releases their GPU resources only after the GPU has finished with them.

#include <cstdint>
#include <memory>

namespace qov::ui {

class Presenter;
class UIDrawContext;

// One vertex of the overlay: position in coordinate-space units (origin top left, y down),
// texture coordinate, and colour as RGBA bytes (red in the lowest byte), 20 bytes.
struct UIVertex {
  float x;
  float y;
  float u;
  float v;
  uint32_t color;
};
static_assert(sizeof(UIVertex) == 20);

// The vertices (and optional 16-bit indices) of a run of draws.
struct UIDrawBatch {
  const UIVertex* vertices = nullptr;
  uint32_t vertex_count = 0;
  const uint16_t* indices = nullptr;  // null: not indexed
  uint32_t index_count = 0;
};

enum class UIPrimitive : uint32_t {
  kLineList = 0,
  kTriangleList = 1,
};

class ImmediateTexture;

// One draw of the current batch.
struct UIDrawCommand {
  UIPrimitive primitive = UIPrimitive::kTriangleList;
  uint32_t count = 0;         // indices (indexed batch) or vertices
  uint32_t index_offset = 0;  // the first index (indexed batch)
  uint32_t base_vertex = 0;   // added to each index; the first vertex when not indexed
  // Null, or a texture of another drawer, draws with a white texture (the vertex colour alone).
  ImmediateTexture* texture = nullptr;
  bool scissor = false;
  // Coordinate-space units; used only with `scissor`.
  float scissor_left = 0.0f;
  float scissor_top = 0.0f;
  float scissor_right = 0.0f;
  float scissor_bottom = 0.0f;
};

enum class ImmediateTextureFilter : uint32_t {
  kNearest = 0,
  kLinear = 1,
};

// A texture of the overlay, owned by whoever created it; destroying it releases the image.
class ImmediateTexture {
 public:
  ImmediateTexture(const ImmediateTexture&) = delete;
  ImmediateTexture& operator=(const ImmediateTexture&) = delete;
  virtual ~ImmediateTexture() = default;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  ImmediateTexture(uint32_t width, uint32_t height) : width_(width), height_(height) {}

 private:
  uint32_t width_;
  uint32_t height_;
};

class ImmediateDrawer {
 public:
  ImmediateDrawer(const ImmediateDrawer&) = delete;
  ImmediateDrawer& operator=(const ImmediateDrawer&) = delete;
  virtual ~ImmediateDrawer() = default;

  // A texture of `width` x `height` RGBA8 pixels (rows tightly packed; null leaves the contents
  // undefined), sampled with nearest or linear filtering and repeating or clamped to the edge.
  // Always returns a texture; one whose GPU resources could not be made draws white.
  virtual std::unique_ptr<ImmediateTexture> CreateTexture(uint32_t width, uint32_t height,
                                                          ImmediateTextureFilter filter,
                                                          bool repeat, const uint8_t* data) = 0;

  // Starts drawing into the context's render target. When `coordinate_width` or
  // `coordinate_height` is not positive, the coordinate space is the render target's size in
  // pixels. Implementations call the base's first.
  virtual void Begin(UIDrawContext& context, float coordinate_width, float coordinate_height);
  virtual void BeginDrawBatch(const UIDrawBatch& batch) = 0;
  virtual void Draw(const UIDrawCommand& draw) = 0;
  virtual void EndDrawBatch() = 0;
  // Ends drawing; implementations call the base's last.
  virtual void End();

  // Moves the drawer to another presenter (null: none): nothing when it is the current one;
  // otherwise OnLeavePresenter while the old one is still set, then OnEnterPresenter with the
  // new one set.
  void SetPresenter(Presenter* presenter);
  Presenter* presenter() const { return presenter_; }

 protected:
  ImmediateDrawer() = default;

  // The drawer's resources tied to the old presenter (its submission numbering) are let go.
  virtual void OnLeavePresenter() {}
  virtual void OnEnterPresenter() {}

  // The draw's scissor in render-target pixels; false when it is empty. Without the draw's
  // scissor flag, the whole render target. With it, each edge is scaled from the coordinate
  // space to the target (left and top clamped to the target, right and bottom to at least left
  // and top and at most the target), taken to 16.8 fixed point and rounded to whole pixels.
  bool ScissorToRenderTarget(const UIDrawCommand& draw, int32_t& x_out, int32_t& y_out,
                             int32_t& width_out, int32_t& height_out) const;

  // Null outside Begin and End.
  UIDrawContext* draw_context() const { return draw_context_; }
  float coordinate_space_width() const { return coordinate_space_width_; }
  float coordinate_space_height() const { return coordinate_space_height_; }

 private:
  Presenter* presenter_ = nullptr;
  UIDrawContext* draw_context_ = nullptr;
  float coordinate_space_width_ = 0.0f;
  float coordinate_space_height_ = 0.0f;
};

}  // namespace qov::ui
