// The program on the sample title's background tasks and enumerations: two tasks on guest
// threads of their own, the song enumerator read at once and through an overlapped request that
// completes on "Kernel Dispatch", and the rows of the content enumerators.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "program_run.h"

namespace qov::testing {
namespace {

// Milliseconds since the day began of the log file's first line holding `fragment` (its lines
// start "[YYYY-MM-DD HH:MM:SS.mmm]").
std::optional<int64_t> LineTimeMillis(const std::string& log, std::string_view fragment) {
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(fragment) == std::string::npos || line.size() < 25 || line[0] != '[')
      continue;
    int hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (std::sscanf(line.c_str() + 12, "%d:%d:%d.%d", &hours, &minutes, &seconds, &millis) != 4)
      return std::nullopt;
    return ((int64_t{hours} * 60 + minutes) * 60 + seconds) * 1000 + millis;
  }
  return std::nullopt;
}

TEST(ProgramEnumTest, TasksSongsAndContentRows) {
  ProgramOptions options;
  options.env["QOV_LOG_FILE"] = "{run}/tolvane.log";
  ProgramRun run(options);
  EXPECT_EQ(run.Wait(std::chrono::seconds(60)), 0) << run.Output();
  const std::string output = run.Output();
  // The content enumerators' rows: the title's save package, then the aggregate view (the game
  // folder's package; the store's packages are listed for the owner the title passes, here none).
  EXPECT_TRUE(OutputHasInOrder(output, {"OutputDebugStringA: sample: enum    00000000\n",
                                        "OutputDebugStringA: sample: crow slot0\n",
                                        "OutputDebugStringA: sample: aggr    00000000\n",
                                        "OutputDebugStringA: sample: arow SAMPLE_CONTENT_00001\n",
                                        "OutputDebugStringA: sample: tasksch 00000000\n"}));
  // Both tasks ran (in either order, and a task may report before its scheduling does) before
  // the title went on.
  for (const char* task : {"OutputDebugStringA: sample: taskdone00000001\n",
                           "OutputDebugStringA: sample: taskdone00000002\n"}) {
    EXPECT_TRUE(OutputHasInOrder(output, {"OutputDebugStringA: sample: arow SAMPLE_CONTENT_00001\n",
                                          task, "OutputDebugStringA: sample: tasks ok00000000\n"}))
        << task;
  }
  EXPECT_TRUE(OutputHasInOrder(output, {"OutputDebugStringA: sample: taskhdl 00003039\n",
                                        "OutputDebugStringA: sample: tasks ok00000000\n",
                                        "OutputDebugStringA: sample: songenum00000000\n",
                                        "OutputDebugStringA: sample: songsync00000012\n",
                                        "OutputDebugStringA: sample: songovl 000003E5\n",
                                        "OutputDebugStringA: sample: songres 00000012\n",
                                        "OutputDebugStringA: sample: enums ok00000000\n",
                                        "OutputDebugStringA: sample: checks 00000000\n"}));

  // The overlapped request completed at least 100 ms after it was made.
  const std::string log = ReadWholeFile(run.folder() / "tolvane.log");
  const std::optional<int64_t> requested = LineTimeMillis(log, "sample: songovl");
  const std::optional<int64_t> completed = LineTimeMillis(log, "sample: songres");
  ASSERT_TRUE(requested && completed) << log;
  int64_t elapsed = *completed - *requested;
  if (elapsed < 0)
    elapsed += 24 * 60 * 60 * 1000;  // over midnight
  EXPECT_GE(elapsed, 100);
}

}  // namespace
}  // namespace qov::testing
