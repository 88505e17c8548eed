// The interim swap of a 1280x720 k_8_8_8_8 front buffer: detile and convert on the CPU, then the
// whole swap (detile, convert, upload and draw into the presenter's guest output image on
// lavapipe), against a memcpy of the frame's bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "graphics/texture_layout.h"
#include "graphics/vulkan/front_buffer.h"
#include "ui/presenter.h"
#include "ui/vulkan/guest_output_picture_writer.h"
#include "ui/vulkan/vulkan_presenter.h"
#include "ui/vulkan/vulkan_provider.h"

namespace {

using qov::graphics::vulkan::FrontBufferLayout;

constexpr uint32_t kWidth = 1280, kHeight = 720;

// A tiled 1280x720 front buffer at physical 0 of a buffer standing in for the physical view.
struct Frame {
  // 4 MiB leaves room beyond the 3,686,400 bytes of visible pixels, since tiled offsets can pass
  // that figure.
  Frame() : memory(0x400000) {
    for (uint32_t y = 0; y < kHeight; ++y) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        // The products stay below 4096 (at most 3837 and 3595), so the top byte remains 0xFF.
        // Pixel (1, 1) gives 3 ^ 5 = 6, hence 0xFF000006, stored as the bytes FF 00 00 06.
        const uint32_t word = __builtin_bswap32((x * 3) ^ (y * 5) ^ 0xFF000000u);
        std::memcpy(
            memory.data() + qov::graphics::texture_layout::GetTiledOffset2D(x, y, kWidth, 2), &word,
            4);
      }
    }
    // Fetch constant words in host order, unlike the swapped pixels. The pitch is stored in units
    // of 32 pixels (1280 / 32 = 40) and the sizes less one, so the third word is 1279 | (719 <<
    // 13) = 0x59E4FF. A change of size or pixel byte order here must match the loop above.
    const uint32_t fetch[6] = {2u | ((kWidth / 32) << 22) | 0x80000000u,
                               6u | (2u << 6),
                               (kWidth - 1) | ((kHeight - 1) << 13),
                               (0 | (1 << 3) | (2 << 6)) << 1,
                               0,
                               1u << 9};
    qov::graphics::vulkan::DecodeFrontBuffer(fetch, &layout);
  }
  std::vector<uint8_t> memory;
  FrontBufferLayout layout;
  // Output of ReadFrontBuffer, kept in the frame so that iterations reuse one vector.
  std::vector<uint32_t> pixels;
};

void BM_DetileAndConvert(benchmark::State& state) {
  Frame frame;
  for (auto _ : state) {
    qov::graphics::vulkan::ReadFrontBuffer(frame.layout, frame.memory, frame.pixels);
    benchmark::DoNotOptimize(frame.pixels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_DetileAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InterimSwap(benchmark::State& state) {
  if (!std::getenv("VK_ICD_FILENAMES")) {
    // Must precede the provider's creation, because the Vulkan loader reads the variable when it
    // looks for drivers. The final 0 keeps a value that is already set.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  }
  auto provider = qov::ui::vulkan::VulkanProvider::Create(true, true);
  if (!provider) {
    state.SkipWithError("no Vulkan device");
    return;
  }
  auto presenter = provider->CreatePresenter();
  auto writer = qov::ui::vulkan::GuestOutputPictureWriter::Create(provider->device());
  if (!presenter || !writer) {
    state.SkipWithError("no presenter");
    return;
  }
  Frame frame;
  for (auto _ : state) {
    qov::graphics::vulkan::ReadFrontBuffer(frame.layout, frame.memory, frame.pixels);
    presenter->RefreshGuestOutput(kWidth, kHeight, kWidth, kHeight, [&](auto& context) {
      // The callback receives the context by its general type; the unchecked downcast holds
      // because this presenter came from a VulkanProvider.
      return writer->Write(
          static_cast<qov::ui::vulkan::VulkanPresenter::VulkanGuestOutputRefreshContext&>(context),
          kWidth, kHeight, frame.pixels.data());
    });
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
  // The writer was created from the provider's device, so it goes first, then the presenter, while
  // the provider is still alive. The early returns get the same order from reverse destruction of
  // the locals.
  writer.reset();
  presenter.reset();
}
BENCHMARK(BM_InterimSwap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwapFrameMemcpy(benchmark::State& state) {
  // Both vectors are filled before timing starts, so the loop does not pay for first touching
  // their pages.
  std::vector<uint8_t> source(kWidth * kHeight * 4, 0x55), dest(kWidth * kHeight * 4);
  for (auto _ : state) {
    std::memcpy(dest.data(), source.data(), dest.size());
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_SwapFrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
