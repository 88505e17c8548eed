// The XMA decoding step's costs, as ratios within one run:
//   - ConvertDecodedFrame of a stereo frame (2 x 512 floats) against memcpy of its 4 KiB of
//     floats; goal: within 4x;
//   - RunDecodingStep per frame with the deterministic test decoder (packets not read back, so
//     the step itself is measured) against the real-time budget of 320 stereo contexts at 48 kHz,
//     about 30,000 frames per second; goal: at least 10x. The counters give frames per second on
//     one core and that rate over the budget.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "audio/xma_context.h"
#include "audio/xma_fixture.h"
#include "audio/xma_test_memory.h"

namespace {

using namespace qov::audio;

constexpr double kBudgetFramesPerSecond = 320.0 * 48000.0 / 512.0;

std::vector<float> Samples(uint32_t seed) {
  std::vector<float> samples(kXmaSamplesPerFrame);
  for (uint32_t i = 0; i < kXmaSamplesPerFrame; ++i) {
    samples[i] =
        static_cast<float>(static_cast<int32_t>((i * 2654435761u + seed) >> 8) % 40000) / 36000.0f;
  }
  return samples;
}

void BM_MemcpyFrameFloats(benchmark::State& state) {
  const std::vector<float> left = Samples(1), right = Samples(2);
  std::vector<float> dest(2 * kXmaSamplesPerFrame);
  for (auto _ : state) {
    std::memcpy(dest.data(), left.data(), kXmaSamplesPerFrame * sizeof(float));
    std::memcpy(dest.data() + kXmaSamplesPerFrame, right.data(),
                kXmaSamplesPerFrame * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_MemcpyFrameFloats);

void BM_ConvertDecodedFrameStereo(benchmark::State& state) {
  const std::vector<float> left = Samples(1), right = Samples(2);
  std::vector<uint8_t> pcm(2048);
  for (auto _ : state) {
    ConvertDecodedFrame(left.data(), right.data(), true, pcm.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_ConvertDecodedFrameStereo);

// A buffer of 16 packets of 1,400-bit frames (a frame's size at about 128 kbit/s); each kick
// decodes into a ring of 31 blocks that the guest then empties; a used-up buffer is queued again.
void BM_RunDecodingStepPerFrame(benchmark::State& state) {
  std::vector<fixture::FixtureFrame> frames;
  for (uint32_t i = 0; i < 16 * 16352 / 1400; ++i)
    frames.push_back({i & 0xFFFF, 1400});
  const fixture::FixtureStream stream = fixture::BuildStream(frames);
  fixture::ContextRig rig;
  rig.script().verify_packets = false;
  rig.memory.Write(fixture::kInput0Address, stream.bytes);
  XmaContextRecord record = fixture::MakeRecord(stream.packet_count());
  rig.SetRecord(record);
  int64_t decoded = 0;
  for (auto _ : state) {
    rig.Kick();
    XmaContextRecord after = rig.Record();
    decoded += (after.output_buffer_write_offset() + 31 - after.output_buffer_read_offset()) % 31;
    if (!after.input_buffer_0_valid()) {
      after.set_input_buffer_0_valid(true);
      after.set_current_input_buffer(0);
      after.set_input_buffer_read_offset(32);
    }
    after.set_output_buffer_read_offset(after.output_buffer_write_offset());
    after.set_output_buffer_valid(true);
    rig.SetRecord(after);
    // The test decoder keeps every id it saw.
    if (rig.script().decoded.size() > 100000)
      rig.script().decoded.clear();
  }
  const double frames_decoded = static_cast<double>(decoded) / 8.0;
  state.counters["frames_per_second"] =
      benchmark::Counter(frames_decoded, benchmark::Counter::kIsRate);
  state.counters["x_budget"] =
      benchmark::Counter(frames_decoded / kBudgetFramesPerSecond, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunDecodingStepPerFrame);

}  // namespace
