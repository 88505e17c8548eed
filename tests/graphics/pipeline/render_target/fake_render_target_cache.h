#pragma once

// A render target cache over a fake back end: a chosen path and host limits, render targets that
// are plain key holders, creation that can be made to fail per key, and counts of the calls.

#include <cstdint>
#include <memory>
#include <set>

#include "graphics/pipeline/render_target/cache.h"
#include "graphics/register_file.h"
#include "graphics/trace_writer.h"
#include "system/memory.h"

namespace qov::graphics::test {

class FakeRenderTargetCache final : public RenderTargetCache {
 public:
  struct Limits {
    Path path = Path::kHostRenderTargets;
    uint32_t max_width = 16384;
    uint32_t max_height = 16384;
    bool gamma_distinct = false;
    // Host depth of the two depth formats differs from the guest's encoding.
    bool host_depth_differs[2] = {false, true};
    uint32_t scale_x = 1;
    uint32_t scale_y = 1;
  };

  FakeRenderTargetCache(const RegisterFile& regs, const memory::Memory& memory,
                        TraceWriter& trace_writer, const Limits& limits)
      : RenderTargetCache(regs, memory, trace_writer, limits.scale_x, limits.scale_y),
        limits_(limits) {
    InitializeOwnership();
  }
  ~FakeRenderTargetCache() override = default;

  Path GetPath() const override { return limits_.path; }

  // Creation of these keys fails.
  std::set<uint32_t> failing_keys;
  uint32_t create_calls = 0;
  uint32_t barrier_calls = 0;

  using RenderTargetCache::CreateRenderTarget;

 protected:
  bool IsGammaRenderTargetFormatDistinct() const override { return limits_.gamma_distinct; }
  uint32_t MaxRenderTargetWidth() const override { return limits_.max_width; }
  uint32_t MaxRenderTargetHeight() const override { return limits_.max_height; }
  RenderTarget* CreateRenderTarget(RenderTargetKey key) override {
    ++create_calls;
    if (failing_keys.contains(key.key)) {
      return nullptr;
    }
    return new RenderTarget(key);
  }
  bool HostDepthDiffersFromGuest(xenos::DepthRenderTargetFormat format) const override {
    return limits_.host_depth_differs[static_cast<uint32_t>(format) & 1];
  }
  void RequestInterlockBarrier() override { ++barrier_calls; }

 private:
  Limits limits_;
};

// The register file, guest memory (not initialised: the cache only keeps a reference) and trace
// writer a cache is built from.
struct CacheEnvironment {
  RegisterFile regs;
  memory::Memory memory;
  TraceWriter trace_writer{nullptr};

  std::unique_ptr<FakeRenderTargetCache> MakeCache(
      const FakeRenderTargetCache::Limits& limits = {}) {
    return std::make_unique<FakeRenderTargetCache>(regs, memory, trace_writer, limits);
  }
};

}  // namespace qov::graphics::test
