#pragma once

// The GPU harness's back-end form, for end-to-end runs of guest command streams: the runtime's
// graphics system is the recording back end (no vertical blanks), whose interpreter executes the
// ring on its own worker. Its draw hook hands each draw in EDRAM copy mode (RB_MODECONTROL bits
// 0-2 = 6) to the copy handler, which runs on the harness's GPU thread with the worker's registers
// copied into the harness's register file first, as the Vulkan caches read them there; every
// other draw is only recorded, or given to the draw handler in the same way. The handler's answer
// is the draw's.
//
//   class MyTest : public GpuBackendHarness {};
//   TEST_F(MyTest, ...) {
//     set_copy_handler([&] { return readback.IssueCopy(ReadbackResolveMode::kFull); });
//     const uint32_t block = SetUpRing(physical);
//     ExecuteGuest(sample::kGpuSubmit, {...});
//     ASSERT_TRUE(Eventually([&] { return copies() == 2; }));
//   }
//
// The worker waits for the GPU thread while the handler runs, so a handler must not wait for the
// worker, and the test thread's own GPU work is serialised with it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "graphics/recording_graphics_system.h"
#include "graphics/vulkan/support/gpu_harness.h"

namespace qov::graphics::vulkan {
class VulkanPipelineCache;
}  // namespace qov::graphics::vulkan

namespace qov::graphics::vulkan::testing {

class GpuBackendHarness : public GpuHarness {
 protected:
  static constexpr uint32_t kRingWords = 1024;
  static constexpr uint32_t kWriteBackOffset = 0x8000;

  GpuBackendHarness() = default;
  explicit GpuBackendHarness(const Options& options) : GpuHarness(options) {}

  void PrepareSetup(RuntimeSetup& setup) override;
  void SetUp() override;
  void TearDown() override;

  // Replaces the copy handler (null: copy-mode draws answer true and do nothing, as a back end
  // without resolves does). Set from the test thread at any time.
  void set_copy_handler(std::function<bool()> handler);

  // Allocates a 64 KiB block of physical memory whose start is a 1,024-word ring with its read-pointer
  // write-back at +0x8000; the block's guest address (0 after a failure), its physical address
  // in `physical`.
  uint32_t SetUpRing(uint32_t& physical);

  // Pipeline cache forwarding: with a cache attached, the recording back end's
  // InitializeShaderStorage and LoadGuestShader run the cache's InitializeShaderStorage and
  // LoadShader on the GPU thread, so the guest's loads answer with the cache's shaders (which the
  // base then makes active), and the draw handler receives every draw that is not a copy, on the
  // GPU thread with the guest's registers copied, its answer the draw's (null: true). Attach
  // before the ring runs and detach (null) before the cache goes away.
  void AttachPipelineCache(VulkanPipelineCache* cache);
  void set_draw_handler(std::function<bool(const recording::DrawRecord& draw)> handler);

  recording::RecordingGraphicsSystem& graphics_system() const { return *graphics_; }
  recording::RecordingCommandProcessor& recorder() const { return *graphics_->recorder(); }
  // Copy-mode draws handled (the handler returned), and the other draws that reached the hook.
  uint32_t copies() const { return copies_.load(); }
  uint32_t other_draws() const { return other_draws_.load(); }

 private:
  bool OnDraw(const recording::DrawRecord& draw);
  // The guest's registers into the harness's register file; on the GPU thread.
  void CopyGuestRegisters();

  recording::RecordingGraphicsSystem* graphics_ = nullptr;
  std::mutex handler_mutex_;
  std::function<bool()> copy_handler_;
  std::function<bool(const recording::DrawRecord& draw)> draw_handler_;
  std::atomic<uint32_t> copies_{0};
  std::atomic<uint32_t> other_draws_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> in_flight_{0};
};

}  // namespace qov::graphics::vulkan::testing
