// The program with its rate census switched on: the sample title's frames, swapping until the
// window closes, give blocks of the eight report lines at the title's pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"

namespace qov::testing {
namespace {

using std::chrono::seconds;

// The band around the 60 Hz vertical blank; under a sanitizer a starved program may fall below,
// and its title may go a whole second without a swap.
#if !defined(QOV_SANITIZER_THREAD) && !defined(QOV_SANITIZER_ADDRESS)
constexpr double kLeastRate = 30.0;
constexpr bool kSwapsEverySecond = true;
#else
constexpr double kLeastRate = 1.0;
constexpr bool kSwapsEverySecond = false;
#endif

struct RateLine {
  double vblank, irq0, vdswap, present;
};

std::vector<RateLine> RateLines(const std::string& out) {
  static const std::regex pattern(
      R"(\[rate-census\] steady_ns=\d+ t_ms=\d+ vblank=([0-9.]+) irq0=([0-9.]+) irq1=[0-9.]+ )"
      R"(vdswap=([0-9.]+) present=([0-9.]+) )");
  std::vector<RateLine> lines;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    lines.push_back(
        {std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return lines;
}

size_t CountOf(const std::string& out, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = out.find(fragment); at != std::string::npos; at = out.find(fragment, at + 1))
    ++count;
  return count;
}

TEST(ProgramCensusTest, FramesGiveBlocksOfTheEightLinesAtTheTitlesPace) {
  ProgramOptions options;
  options.game_files["data/run.txt"] = "0\n";  // swaps until the window closes
  options.env["BRENMOOR_RATE_CENSUS"] = "1";
  ProgramRun run(options);
  ASSERT_TRUE(run.WaitForOutput("Fixed physical range at A4000000", seconds(60))) << run.Output();
  // The blocks before the first swap cover the set-up (slow under a sanitizer); from the block
  // after the first that saw swaps on, they run at the frames' pace.
  const auto FirstSwapping = [](const std::vector<RateLine>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].vdswap > 0.0)
        return i;
    }
    return lines.size();
  };
  // The blocks checked: from the one after the first swapping block (which may begin inside the
  // set-up) to the one before the last (which may overlap the close).
  const auto PresentsOfCheckedBlocks = [](const std::vector<RateLine>& lines, size_t first) {
    double presents = 0.0;
    for (size_t i = first + 1; i + 1 < lines.size(); ++i)
      presents += lines[i].present;
    return presents;
  };
  // At least two checked blocks, and (a starved presenter may show nothing for a while) until
  // they hold a present.
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  for (;;) {
    const std::vector<RateLine> lines = RateLines(run.Output());
    const size_t first = FirstSwapping(lines);
    if ((lines.size() >= first + 4 && PresentsOfCheckedBlocks(lines, first) > 0.0) ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(seconds(60)), 0) << run.Output();
  const std::string out = run.Output();

  for (const char* key :
       {"[rate-census-submit] ", "[rate-census-cpu] ", "[rate-census-cp] ", "[rate-census-wait] ",
        "[rate-census-lock] ", "[rate-census-swap] ", "[rate-census-desc] "}) {
    EXPECT_EQ(CountOf(out, key), CountOf(out, "[rate-census] ")) << key;
  }
  const std::vector<RateLine> lines = RateLines(out);
  const size_t first = FirstSwapping(lines);
  ASSERT_GE(lines.size(), first + 4) << out;
  // A starved presenter may show nothing in one second while the title swapped a few times, so
  // the presents are required over the blocks together, each block within the band below.
  double swaps = 0.0;
  for (size_t i = first + 1; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const RateLine& line = lines[i];
    EXPECT_GE(line.vblank, kLeastRate);
    EXPECT_LE(line.vblank, 90.0);
    EXPECT_GE(line.irq0, kLeastRate);
    EXPECT_LE(line.irq0, 90.0);
    if (kSwapsEverySecond)
      EXPECT_GT(line.vdswap, 0.0);
    swaps += line.vdswap;
    // Every swap the title makes is presented: the two rates go together.
    EXPECT_LE(std::abs(line.present - line.vdswap), std::max(3.0, 0.25 * line.vdswap))
        << "vdswap " << line.vdswap << " present " << line.present;
  }
  EXPECT_GT(swaps, 0.0) << out;
  EXPECT_GT(PresentsOfCheckedBlocks(lines, first), 0.0) << out;
}

}  // namespace
}  // namespace qov::testing
