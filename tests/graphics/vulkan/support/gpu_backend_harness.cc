/*
 * Connects the recording graphics system's processor to the test's handlers on the GPU thread.
 * Each recorded draw arrives in OnDraw, which sorts it into a copy or another draw by a register,
 * copies the guest registers across and runs the matching handler. The handlers are guarded by
 * handler_mutex_, while stopping_ and in_flight_ let TearDown wait until no draw is inside the
 * hook. A pipeline cache can be attached to serve shader loads the same way.
 */
#include "gpu_backend_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "graphics/register_names.h"
#include "graphics/vulkan/vulkan_pipeline_cache.h"
#include "system/memory.h"

namespace qov::graphics::vulkan::testing {

void GpuBackendHarness::PrepareSetup(RuntimeSetup& setup) {
  GpuHarness::PrepareSetup(setup);
  setup.tool_mode = false;
  auto graphics = std::make_unique<recording::RecordingGraphicsSystem>();
  // Frames are submitted by the test alone.
  graphics->set_vblank_enabled(false);
  graphics_ = graphics.get();
  setup.graphics_system = std::move(graphics);
}

void GpuBackendHarness::SetUp() {
  GpuHarness::SetUp();
  if (HasFatalFailure()) {
    return;
  }
  ASSERT_NE(graphics_->recorder(), nullptr);
  // The recorder's context comes up on its own time, so the hook is set only after the flag shows
  // it ready.
  ASSERT_TRUE(Eventually([&] { return recorder().context_set_up.load(); }));
  recorder().set_on_draw([this](const recording::DrawRecord& draw) { return OnDraw(draw); });
}

void GpuBackendHarness::TearDown() {
  // No draw may reach the GPU thread once it is going away: the hook is called outside the
  // recorder's lock, so one already in it is waited for.
  stopping_.store(true);
  if (graphics_ != nullptr && graphics_->recorder() != nullptr) {
    recorder().set_on_draw(nullptr);
  }
  // OnDraw raises in_flight_ before it reads stopping_, and here stopping_ is set before
  // in_flight_ is read. A late draw therefore either sees the flag and leaves or is counted and
  // waited for.
  EXPECT_TRUE(Eventually([&] { return in_flight_.load() == 0; }));
  set_copy_handler(nullptr);
  set_draw_handler(nullptr);
  if (graphics_ != nullptr && graphics_->recorder() != nullptr) {
    recorder().on_load_shader = nullptr;
    recorder().on_shader_storage = nullptr;
  }
  GpuHarness::TearDown();
}

void GpuBackendHarness::set_copy_handler(std::function<bool()> handler) {
  std::lock_guard lock(handler_mutex_);
  copy_handler_ = std::move(handler);
}

void GpuBackendHarness::AttachPipelineCache(VulkanPipelineCache* cache) {
  // Null detaches, and does nothing when SetUp never got as far as a recorder.
  if (cache == nullptr) {
    if (graphics_ == nullptr || graphics_->recorder() == nullptr) {
      return;
    }
    recorder().on_load_shader = nullptr;
    recorder().on_shader_storage = nullptr;
    return;
  }
  recorder().on_load_shader = [this, cache](uint32_t shader_type, const uint32_t* host_address,
                                            uint32_t dword_count) {
    Shader* shader = nullptr;
    OnGpuThread([&] {
      // Only the lowest bit of the type is used, so 0 and 1 are the possible values. The result is
      // written through a reference, so OnGpuThread must not return before the work is done.
      shader =
          cache->LoadShader(static_cast<Shader::Type>(shader_type & 1), host_address, dword_count);
    });
    return shader;
  };
  recorder().on_shader_storage = [this, cache](const std::filesystem::path& cache_root,
                                               uint32_t title_id, bool blocking) {
    OnGpuThread([&] { cache->InitializeShaderStorage(cache_root, title_id, blocking); });
  };
}

void GpuBackendHarness::set_draw_handler(
    std::function<bool(const recording::DrawRecord& draw)> handler) {
  std::lock_guard lock(handler_mutex_);
  draw_handler_ = std::move(handler);
}

uint32_t GpuBackendHarness::SetUpRing(uint32_t& physical) {
  // From the 0xA0000000 window, where a guest address masked to 29 bits is its physical one, as
  // the title's words address their vertices.
  memory::PhysicalHeap* window = memory()->vA0000000();
  uint32_t block = 0;
  if (!window->Alloc(0x10000, 64 << 12, memory::kGuestAllocReserveCommit,
                     memory::kGuestProtectRead | memory::kGuestProtectWrite, false, &block)) {
    block = 0;
  }
  physical = block != 0 ? window->ToPhysicalAddress(block) : 0;
  // A failed allocation leaves block at 0, and the short circuit then keeps the recorder from
  // getting a ring at physical address 0.
  if (block == 0 || recorder().InitializeRingBuffer(physical, 9) != kRingWords * 4) {
    ADD_FAILURE() << "no ring";
    return 0;
  }
  recorder().EnableReadPointerWriteBack(physical + kWriteBackOffset, 6);
  return block;
}

// Copies the whole register file, so a handler sees the guest's state at this draw and anything it
// wrote to the registers earlier is overwritten.
void GpuBackendHarness::CopyGuestRegisters() {
  const RegisterFile& guest_regs = recorder().register_file();
  RegisterFile& regs = register_file();
  for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
    regs.Set(i, guest_regs.Get(i));
  }
}

bool GpuBackendHarness::OnDraw(const recording::DrawRecord& draw) {
  in_flight_.fetch_add(1);
  // Lowers the count on every way out, including the early returns.
  struct Leave {
    std::atomic<uint32_t>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{in_flight_};
  if (stopping_.load()) {
    return true;
  }
  const RegisterFile& guest_regs = recorder().register_file();
  // The low three bits select the mode: 0x0E & 7 is 6 and goes to the copy handler, while 4 goes
  // to the draw handler.
  if ((guest_regs.Get(reg::RB_MODECONTROL) & 7) != 6) {
    std::function<bool(const recording::DrawRecord&)> handler;
    {
      std::lock_guard lock(handler_mutex_);
      // The handler is copied under the lock and called without it, so a handler may replace
      // itself without a deadlock.
      handler = draw_handler_;
    }
    bool result = true;
    if (handler) {
      OnGpuThread([&] {
        CopyGuestRegisters();
        result = handler(draw);
      });
    }
    other_draws_.fetch_add(1);
    return result;
  }
  std::function<bool()> handler;
  {
    std::lock_guard lock(handler_mutex_);
    handler = copy_handler_;
  }
  // Without a handler the copy still counts and reports true.
  bool result = true;
  if (handler) {
    OnGpuThread([&] {
      CopyGuestRegisters();
      result = handler();
    });
  }
  // Counted once handled, so a test that saw the count sees what the handler did.
  copies_.fetch_add(1);
  return result;
}

}  // namespace qov::graphics::vulkan::testing
