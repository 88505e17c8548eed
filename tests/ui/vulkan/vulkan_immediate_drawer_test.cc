// The Vulkan immediate drawer drawing over the guest picture in a real window: a Dear ImGui frame
// (font atlas, filled shapes, text, a clipped draw), line lists, texture uploads and the release
// of textures the GPU may still be using, on lavapipe under the validation layer.

#include "ui/vulkan/vulkan_immediate_drawer.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <vector>

#include "support/device_function_hook.h"
#include "support/presenter_window_test.h"

namespace qov::ui::vulkan::testing {
namespace {

static_assert(sizeof(ImDrawVert) == sizeof(UIVertex) && sizeof(ImDrawIdx) == sizeof(uint16_t),
              "Dear ImGui's vertices and indices are the drawer's");

// The guest picture under the overlay: red 0, green 85, blue 170.
constexpr uint32_t kGuestColor = 0xFFAA5500u;

class UIDrawerFunction final : public UIDrawer {
 public:
  void Draw(UIDrawContext& context) override {
    if (draw) {
      draw(context);
    }
  }
  std::function<void(UIDrawContext&)> draw;
};

class VulkanImmediateDrawerTest : public PresenterWindowTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PresenterWindowTest::SetUp());
    if (IsSkipped()) {
      return;
    }
    std::unique_ptr<ImmediateDrawer> drawer = provider().CreateImmediateDrawer();
    ASSERT_NE(drawer, nullptr);
    drawer_.reset(static_cast<VulkanImmediateDrawer*>(drawer.release()));
    drawer_->SetPresenter(&presenter());
    presenter().AddUIDrawerFromUIThread(&ui_drawer_, 0);
    std::vector<uint32_t> picture(size_t(1280) * 720, kGuestColor);
    ASSERT_TRUE(Refresh(1280, 720, picture));
  }
  void TearDown() override {
    if (drawer_) {
      presenter().RemoveUIDrawerFromUIThread(&ui_drawer_);
    }
    textures_.clear();
    drawer_.reset();
    PresenterWindowTest::TearDown();
  }

  // A quad from (x0, y0) to (x1, y1) in coordinate-space units, whole texture, one colour.
  void DrawQuad(float x0, float y0, float x1, float y1, uint32_t color, ImmediateTexture* texture,
                const UIDrawCommand* scissor = nullptr) {
    const UIVertex vertices[4] = {
        {x0, y0, 0, 0, color}, {x1, y0, 1, 0, color}, {x1, y1, 1, 1, color}, {x0, y1, 0, 1, color}};
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    drawer_->BeginDrawBatch({vertices, 4, indices, 6});
    UIDrawCommand draw = scissor ? *scissor : UIDrawCommand{};
    draw.primitive = UIPrimitive::kTriangleList;
    draw.count = 6;
    draw.texture = texture;
    drawer_->Draw(draw);
    drawer_->EndDrawBatch();
  }

  // The window's pixel at (x, y) once the X server shows `expected` there (true), or whatever it
  // shows after five seconds.
  bool WaitForPixel(uint32_t x, uint32_t y, uint32_t expected, uint32_t* shown_out = nullptr) {
    std::vector<uint32_t> pixels;
    bool shown = WaitForWindowPixels(
        [&](const std::vector<uint32_t>& p, uint32_t width, uint32_t height) {
          return x < width && y < height && p[size_t(y) * width + x] == expected;
        },
        pixels);
    if (shown_out && pixels.size() > size_t(y) * 1280 + x) {
      *shown_out = pixels[size_t(y) * 1280 + x];
    }
    return shown;
  }

  std::unique_ptr<VulkanImmediateDrawer> drawer_;
  UIDrawerFunction ui_drawer_;
  std::vector<std::unique_ptr<ImmediateTexture>> textures_;
  bool draw_without_setup_ = false;
};

TEST_F(VulkanImmediateDrawerTest, DrawsADearImGuiFrameOverTheGuestPicture) {
  IMGUI_CHECKVERSION();
  ImGuiContext* imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.IniFilename = nullptr;
  unsigned char* font_pixels;
  int font_width, font_height;
  io.Fonts->GetTexDataAsRGBA32(&font_pixels, &font_width, &font_height);
  std::unique_ptr<ImmediateTexture> font =
      drawer_->CreateTexture(uint32_t(font_width), uint32_t(font_height),
                             ImmediateTextureFilter::kLinear, false, font_pixels);
  io.Fonts->SetTexID(font.get());

  ImGui::NewFrame();
  ImDrawList* list = ImGui::GetForegroundDrawList();
  list->AddRectFilled(ImVec2(100, 100), ImVec2(200, 200), IM_COL32(255, 0, 0, 255));
  // Half-transparent white over the guest colour: blended.
  list->AddRectFilled(ImVec2(300, 100), ImVec2(400, 200), IM_COL32(255, 255, 255, 128));
  list->AddText(ImVec2(500, 100), IM_COL32(255, 255, 255, 255), "Overlay text");
  // Clipped to the left half of the bottom band.
  list->PushClipRect(ImVec2(0, 500), ImVec2(640, 720));
  list->AddRectFilled(ImVec2(0, 500), ImVec2(1280, 720), IM_COL32(0, 255, 0, 255));
  list->PopClipRect();
  ImGui::Render();
  ImDrawData* draw_data = ImGui::GetDrawData();

  ui_drawer_.draw = [&](UIDrawContext& context) {
    drawer_->Begin(context, io.DisplaySize.x, io.DisplaySize.y);
    for (int i = 0; i < draw_data->CmdListsCount; ++i) {
      const ImDrawList* commands = draw_data->CmdLists[i];
      UIDrawBatch batch;
      batch.vertices = reinterpret_cast<const UIVertex*>(commands->VtxBuffer.Data);
      batch.vertex_count = uint32_t(commands->VtxBuffer.Size);
      batch.indices = commands->IdxBuffer.Data;
      batch.index_count = uint32_t(commands->IdxBuffer.Size);
      drawer_->BeginDrawBatch(batch);
      for (const ImDrawCmd& command : commands->CmdBuffer) {
        UIDrawCommand draw;
        draw.primitive = UIPrimitive::kTriangleList;
        draw.count = command.ElemCount;
        draw.index_offset = command.IdxOffset;
        draw.base_vertex = command.VtxOffset;
        draw.texture = static_cast<ImmediateTexture*>(command.TextureId);
        draw.scissor = true;
        draw.scissor_left = command.ClipRect.x;
        draw.scissor_top = command.ClipRect.y;
        draw.scissor_right = command.ClipRect.z;
        draw.scissor_bottom = command.ClipRect.w;
        drawer_->Draw(draw);
      }
      drawer_->EndDrawBatch();
    }
    // A line list of the drawer's own, across the middle of the window.
    const UIVertex line[2] = {{100, 400.5f, 0, 0, 0xFFFFFFFFu}, {1100, 400.5f, 0, 0, 0xFFFFFFFFu}};
    drawer_->BeginDrawBatch({line, 2, nullptr, 0});
    UIDrawCommand draw;
    draw.primitive = UIPrimitive::kLineList;
    draw.count = 2;
    drawer_->Draw(draw);
    drawer_->EndDrawBatch();
    drawer_->End();
  };
  ASSERT_TRUE(PaintNow());

  const uint32_t guest = RgbaToX(kGuestColor);
  uint32_t shown = 0;
  EXPECT_TRUE(WaitForPixel(150, 150, 0xFF0000, &shown)) << std::hex << shown;
  EXPECT_TRUE(WaitForPixel(60, 150, guest, &shown)) << std::hex << shown;
  // 0.5 * 255 + 0.5 * guest, give or take a step of rounding.
  std::vector<uint32_t> pixels;
  uint32_t width, height;
  ASSERT_TRUE(ReadWindowPixels(pixels, width, height));
  const uint32_t blended = pixels[size_t(150) * width + 350];
  const int expected_channels[3] = {128, 170, 213};  // red, green, blue
  for (int c = 0; c < 3; ++c) {
    int channel = int((blended >> (16 - 8 * c)) & 0xFF);
    EXPECT_NEAR(channel, expected_channels[c], 2) << "channel " << c << std::hex << " " << blended;
  }
  // The text's pixels come from the font atlas: some of its box is white, some still guest.
  size_t text_white = 0;
  size_t text_guest = 0;
  for (uint32_t y = 100; y < 100 + 13; ++y) {
    for (uint32_t x = 500; x < 600; ++x) {
      uint32_t pixel = pixels[size_t(y) * width + x];
      text_white += pixel == 0xFFFFFF;
      text_guest += pixel == guest;
    }
  }
  EXPECT_GT(text_white, 50u);
  EXPECT_GT(text_guest, 300u);
  EXPECT_TRUE(WaitForPixel(300, 600, 0x00FF00, &shown)) << std::hex << shown;
  EXPECT_TRUE(WaitForPixel(900, 600, guest, &shown))
      << "outside the clip rectangle" << std::hex << shown;
  EXPECT_TRUE(WaitForPixel(600, 400, 0xFFFFFF, &shown)) << "the line" << std::hex << shown;
  EXPECT_TRUE(WaitForPixel(600, 402, guest, &shown)) << std::hex << shown;

  ui_drawer_.draw = nullptr;
  ImGui::DestroyContext(imgui);
}

TEST_F(VulkanImmediateDrawerTest, ATextureDrawsBlankUntilItsUploadIsRecorded) {
  // Every UI setup command buffer fails to begin while `refuse_setup` holds, so that the paint
  // has none.
  bool refuse_setup = false;
  DeviceFunctionHook<&VulkanDevice::Functions::vkBeginCommandBuffer> hook(
      device(), [&](VkCommandBuffer command_buffer, const VkCommandBufferBeginInfo* info) {
        if (refuse_setup) {
          return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        return decltype(hook)::Original()(command_buffer, info);
      });
  const uint32_t red[4] = {0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu};
  std::unique_ptr<ImmediateTexture> texture;
  ui_drawer_.draw = [&](UIDrawContext& context) {
    drawer_->Begin(context, 0, 0);
    if (!texture) {
      texture = drawer_->CreateTexture(2, 2, ImmediateTextureFilter::kNearest, false,
                                       reinterpret_cast<const uint8_t*>(red));
    }
    refuse_setup = draw_without_setup_;
    DrawQuad(0, 0, 64, 64, 0xFFFFFFFFu, texture.get());
    drawer_->End();
    refuse_setup = false;
  };
  // The first paint has its UI setup command buffer: created and drawn in one paint, the texture
  // shows its pixels in that paint.
  ASSERT_TRUE(PaintNow());
  uint32_t shown = 0;
  EXPECT_TRUE(WaitForPixel(32, 32, 0xFF0000, &shown)) << std::hex << shown;
  EXPECT_EQ(drawer_->pending_upload_count(), 0u);

  // A second texture made in a paint without a UI setup command buffer draws blank (white, the
  // vertex colour) instead of sampling an image in the undefined layout, and stays pending.
  texture.reset();
  draw_without_setup_ = true;
  ASSERT_TRUE(PaintNow());
  EXPECT_TRUE(WaitForPixel(32, 32, 0xFFFFFF, &shown)) << std::hex << shown;
  EXPECT_EQ(drawer_->pending_upload_count(), 1u);
  EXPECT_TRUE(log().Has("VulkanPresenter: Failed to begin UI setup command buffer recording"));

  // The next paint has one again: the upload is recorded before the draw samples the texture.
  draw_without_setup_ = false;
  ASSERT_TRUE(PaintNow());
  EXPECT_TRUE(WaitForPixel(32, 32, 0xFF0000, &shown)) << std::hex << shown;
  EXPECT_EQ(drawer_->pending_upload_count(), 0u);
  ui_drawer_.draw = nullptr;
  texture.reset();
}

TEST_F(VulkanImmediateDrawerTest, ReleasesATextureOnlyAfterTheSubmissionsThatUsedIt) {
  struct Destruction {
    VkImage image;
    uint64_t completed;  // the newest completed UI submission at that moment
  };
  std::vector<Destruction> destructions;
  DeviceFunctionHook<&VulkanDevice::Functions::vkDestroyImage> hook(
      device(), [&](VkDevice vk_device, VkImage image, const VkAllocationCallbacks* allocator) {
        destructions.push_back(
            {image, presenter().ui_submission_tracker().UpdateCompletedSubmission()});
        decltype(hook)::Original()(vk_device, image, allocator);
      });
  const uint32_t blue[1] = {0xFFFF0000u};
  std::unique_ptr<ImmediateTexture> texture =
      drawer_->CreateTexture(1, 1, ImmediateTextureFilter::kNearest, true, nullptr);
  texture = drawer_->CreateTexture(1, 1, ImmediateTextureFilter::kNearest, true,
                                   reinterpret_cast<const uint8_t*>(blue));
  // The first texture never reached the GPU: released at once, its upload dropped.
  EXPECT_EQ(destructions.size(), 1u);
  EXPECT_EQ(drawer_->pending_upload_count(), 1u + 1u) << "the blank texture's and the second's";

  uint64_t used_by = 0;
  ui_drawer_.draw = [&](UIDrawContext& context) {
    drawer_->Begin(context, 0, 0);
    if (texture) {
      used_by =
          static_cast<VulkanPresenter::VulkanUIDrawContext&>(context).submission_index_current();
      DrawQuad(0, 0, 64, 64, 0xFFFFFFFFu, texture.get());
    }
    drawer_->End();
  };
  ASSERT_TRUE(PaintNow());
  // Destroyed right after the paint that used it was submitted: the drawer has not seen that
  // submission complete, so the image goes to the deferred releases.
  texture.reset();
  EXPECT_EQ(destructions.size(), 1u);
  EXPECT_EQ(drawer_->deferred_release_count(), 1u);
  EXPECT_EQ(drawer_->live_texture_count(), 0u);

  // Released at the first Begin that sees the submission completed, never before it.
  ASSERT_TRUE(PumpUntil([&] {
    presenter().PaintFromUIThread(true);
    return destructions.size() == 2;
  }));
  EXPECT_GE(destructions[1].completed, used_by);
  EXPECT_EQ(drawer_->deferred_release_count(), 0u);
  ui_drawer_.draw = nullptr;
}

TEST_F(VulkanImmediateDrawerTest, SkipsEmptyScissorsAndBindsOnlyWhatChanges) {
  int scissors = 0;
  int pipelines = 0;
  int descriptor_sets = 0;
  int draws = 0;
  DeviceFunctionHook<&VulkanDevice::Functions::vkCmdSetScissor> scissor_hook(
      device(),
      [&](VkCommandBuffer command_buffer, uint32_t first, uint32_t count, const VkRect2D* rects) {
        ++scissors;
        decltype(scissor_hook)::Original()(command_buffer, first, count, rects);
      });
  DeviceFunctionHook<&VulkanDevice::Functions::vkCmdBindPipeline> pipeline_hook(
      device(), [&](VkCommandBuffer command_buffer, VkPipelineBindPoint point, VkPipeline p) {
        ++pipelines;
        decltype(pipeline_hook)::Original()(command_buffer, point, p);
      });
  DeviceFunctionHook<&VulkanDevice::Functions::vkCmdBindDescriptorSets> set_hook(
      device(), [&](VkCommandBuffer command_buffer, VkPipelineBindPoint point,
                    VkPipelineLayout layout, uint32_t first, uint32_t count,
                    const VkDescriptorSet* sets, uint32_t offset_count, const uint32_t* offsets) {
        ++descriptor_sets;
        decltype(set_hook)::Original()(command_buffer, point, layout, first, count, sets,
                                       offset_count, offsets);
      });
  DeviceFunctionHook<&VulkanDevice::Functions::vkCmdDrawIndexed> draw_hook(
      device(), [&](VkCommandBuffer command_buffer, uint32_t count, uint32_t instances,
                    uint32_t first, int32_t base, uint32_t first_instance) {
        ++draws;
        decltype(draw_hook)::Original()(command_buffer, count, instances, first, base,
                                        first_instance);
      });
  ui_drawer_.draw = [&](UIDrawContext& context) {
    drawer_->Begin(context, 0, 0);
    scissors = pipelines = descriptor_sets = draws = 0;
    // Two draws with the same state, one with an empty scissor, a texture of no drawer.
    DrawQuad(0, 0, 64, 64, 0xFFFFFFFFu, nullptr);
    DrawQuad(64, 0, 128, 64, 0xFFFFFFFFu, nullptr);
    UIDrawCommand empty;
    empty.scissor = true;
    empty.scissor_left = 10;
    empty.scissor_right = 10;
    empty.scissor_bottom = 100;
    DrawQuad(0, 0, 64, 64, 0xFFFFFFFFu, nullptr, &empty);
    drawer_->End();
  };
  ASSERT_TRUE(PaintNow());
  // The guest output's own pipeline, scissor and set are bound before the UI drawers run.
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(scissors, 1);
  EXPECT_EQ(pipelines, 1);
  EXPECT_EQ(descriptor_sets, 1);
  ui_drawer_.draw = nullptr;
}

}  // namespace
}  // namespace qov::ui::vulkan::testing
