// The program on the sample title's frames through the Vulkan command processor's submissions:
// every swap ends a frame's submission (synchronously, after the submission worker drained when
// it runs), under the validation layer, whose silence also covers the exit's device destruction;
// each frame's wait for its release word ends.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>

#include "program_run.h"

namespace qov::testing {
namespace {

using std::chrono::seconds;

struct ProcessorCounts {
  uint64_t blocks = 0;
  uint64_t swaps = 0;
  uint64_t submits = 0;
  uint64_t submit_drains = 0;
};

ProcessorCounts CountProcessorPhases(const std::string& out) {
  static const std::regex pattern(
      R"(\[rate-census-cp\] .* swaps=(\d+) submits=(\d+) submit_drains=(\d+) )");
  ProcessorCounts counts;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    ++counts.blocks;
    counts.swaps += std::stoull((*it)[1]);
    counts.submits += std::stoull((*it)[2]);
    counts.submit_drains += std::stoull((*it)[3]);
  }
  return counts;
}

TEST(ProgramProcessorTest, SwapsEndSubmissionsWithAndWithoutTheWorker) {
  struct Case {
    const char* async_submit;  // null: unset
    bool drains;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"0", false}}) {
    SCOPED_TRACE(c.async_submit ? c.async_submit : "unset");
    ProgramOptions options;
    options.game_files["data/run.txt"] = "0\n";  // swaps until the window closes
    options.args = {"--vulkan_validation_enabled=true"};
    options.env["BRENMOOR_RATE_CENSUS"] = "1";
    if (c.async_submit) {
      options.env["BRENMOOR_ASYNC_SUBMIT"] = c.async_submit;
    }
    ProgramRun run(options);
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    while (CountProcessorPhases(run.Output()).swaps < 10 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(seconds(60)), 0) << run.Output();
    const std::string out = run.Output();
    const ProcessorCounts counts = CountProcessorPhases(out);
    ASSERT_GE(counts.swaps, 10u) << out;
    // Each swap ends at least its frame's submission. The census counts a swap when its phase
    // begins and the submission when it is made, so the last swap may be counted in the last
    // report while the exit came before its submission.
    EXPECT_GE(counts.submits + 1, counts.swaps);
    if (c.drains) {
      EXPECT_GT(counts.submit_drains, 0u);
    } else {
      EXPECT_EQ(counts.submit_drains, 0u);
    }
    EXPECT_EQ(out.find("Vulkan Warning ("), std::string::npos) << out;
    EXPECT_EQ(out.find("Vulkan Error ("), std::string::npos) << out;
    EXPECT_EQ(out.find("Asynchronous Vulkan submission worker stopped"), std::string::npos);
    // Each frame's wait for its release word ends.
    EXPECT_EQ(out.find("[gpu-stall]"), std::string::npos);
  }
}

}  // namespace
}  // namespace qov::testing
