// Runs the XMA fuzz target's entry function over every seed of its corpus, without libFuzzer, so
// the normal and sanitizer test runs check the seeds. With --write-seeds it writes the seeds:
// records over fixture streams (frames in one packet, frames running on into the next packet and
// into the other buffer, a cut length field, a loop, a loop pass that outputs nothing), with the
// test decoder and with the
// library's XMA2 decoder, and records whose buffers sit at the end of physical memory.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "audio/xma_context.h"
#include "audio/xma_fixture.h"
#include "core/logging.h"
#include "seed_files.h"

namespace {

namespace fs = std::filesystem;
using namespace qov::audio;
using fixture::FixtureFrame;

// Mode byte, record, packets. Buffer and ring addresses are offsets into the packet bytes unless
// their top bit is set.
std::vector<uint8_t> Seed(uint8_t mode, const XmaContextRecord& record,
                          std::span<const uint8_t> packets) {
  std::vector<uint8_t> seed(65);
  seed[0] = mode;
  record.Store(seed.data() + 1);
  seed.insert(seed.end(), packets.begin(), packets.end());
  return seed;
}

XmaContextRecord Record(uint32_t packets0, uint32_t packets1) {
  XmaContextRecord r;
  r.set_input_buffer_0_ptr(0);
  r.set_input_buffer_0_packet_count(packets0);
  r.set_input_buffer_0_valid(true);
  r.set_input_buffer_1_ptr(packets0 * 2048);
  r.set_input_buffer_1_packet_count(packets1);
  r.set_input_buffer_1_valid(packets1 != 0);
  r.set_output_buffer_ptr(0);
  r.set_output_buffer_block_count(16);
  r.set_output_buffer_valid(true);
  r.set_subframes_per_step(4);
  r.set_output_padding_blocks(1);
  r.set_sample_rate_index(3);
  r.set_stereo(true);
  r.set_input_buffer_read_offset(32);
  return r;
}

int WriteSeeds(const fs::path& corpus) {
  fs::create_directories(corpus);
  const fixture::FixtureStream small =
      fixture::BuildStream(std::vector<FixtureFrame>{{1, 900}, {2, 1200}, {3, 700}});
  const fixture::FixtureStream spanning = fixture::BuildStream(
      std::vector<FixtureFrame>{{1, 16000}, {2, 1000}, {3, 16342}, {4, 800}, {5, 600}});
  for (uint8_t decoder : {0, 1}) {
    const std::string suffix = decoder ? "_xma2" : "";
    const uint8_t kicks = 3 << 1;
    qov::fuzz::WriteSeedFile(corpus / ("one_packet" + suffix),
                             Seed(decoder | kicks, Record(1, 0), small.bytes));
    qov::fuzz::WriteSeedFile(
        corpus / ("two_buffers" + suffix),
        Seed(decoder | kicks, Record(1, spanning.packet_count() - 1), spanning.bytes));
    XmaContextRecord loop = Record(1, 0);
    loop.set_loop_count(255);
    loop.set_loop_start(static_cast<uint32_t>(small.frame_starts[1]));
    loop.set_loop_end(static_cast<uint32_t>(small.frame_starts[2]));
    loop.set_loop_end_subframe(1);
    loop.set_loop_start_skip_subframes(1);
    qov::fuzz::WriteSeedFile(corpus / ("loop" + suffix), Seed(decoder | kicks, loop, small.bytes));
  }
  // A loop for ever over one frame whose loop-start skip reaches past its loop-end limit: every
  // pass decodes the frame and outputs none of it (once a step that never ended).
  const fixture::FixtureStream one_frame_loop =
      fixture::BuildStream(std::vector<FixtureFrame>{{1, 600}, {2, 600}, {3, 600}});
  XmaContextRecord skipped = Record(1, 0);
  skipped.set_output_buffer_block_count(31);
  skipped.set_subframes_per_step(8);
  skipped.set_output_padding_blocks(0);
  skipped.set_loop_count(255);
  skipped.set_loop_start(static_cast<uint32_t>(one_frame_loop.frame_starts[1]));
  skipped.set_loop_end(static_cast<uint32_t>(one_frame_loop.frame_starts[2]));
  skipped.set_loop_start_skip_subframes(3);
  skipped.set_loop_end_subframe(0);
  qov::fuzz::WriteSeedFile(corpus / "loop_skipped_past_its_end",
                           Seed(3 << 1, skipped, one_frame_loop.bytes));
  XmaContextRecord short_mono = Record(1, 0);
  short_mono.set_stereo(false);
  qov::fuzz::WriteSeedFile(corpus / "short_mono", Seed(8 | 2, short_mono, small.bytes));
  XmaContextRecord at_end = Record(2, 1);
  at_end.set_input_buffer_1_ptr(0x9FFFF800);
  at_end.set_output_buffer_ptr(0x9FFFF000);
  qov::fuzz::WriteSeedFile(corpus / "at_the_end_of_memory", Seed(2, at_end, spanning.bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The seeds provoke every failure message; the run checks memory safety, not lines.
  if (spdlog::logger* apu = qov::GetLogger(qov::kLogApu))
    apu->set_level(spdlog::level::off);
  return qov::fuzz::SeedRunnerMain(argc, argv, "xma_fuzzer_seeds", WriteSeeds);
}
