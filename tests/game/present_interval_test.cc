// The replaced presentation-interval setter over a small guest memory of the test's own, each case
// in a fresh child process (the keep-30 switch and the logged request are process-wide).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "game/present_interval_tolvane.h"

namespace qov::game {
namespace {

constexpr uint32_t kObject = 0x1000;
constexpr uint32_t kField = kObject + 0x36B0;

struct Request {
  uint32_t interval;
  uint32_t written;
  // The interval line this request logs, or empty for none.
  const char* line;
};

struct IntervalCase {
  const char* name;
  std::optional<const char*> keep30;           // TOLVANE_KEEP_30
  std::optional<const char*> brenmoor_keep30;  // BRENMOOR_KEEP_30
  std::vector<Request> requests;
};

void SetOrUnset(const char* name, const std::optional<const char*>& value) {
  if (value) {
    setenv(name, *value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(PresentIntervalTest, RequestsAgainstTheKeep30Switches) {
  const std::vector<IntervalCase> cases = {
      {"no switch",
       std::nullopt,
       std::nullopt,
       {{2, 1, "[tolvane-interval] game requested 2 -> set 1"},
        {2, 1, nullptr},
        {1, 1, "[tolvane-interval] game requested 1 -> set 1"},
        {3, 1, "[tolvane-interval] game requested 3 -> set 1"}}},
      {"TOLVANE_KEEP_30 1",
       "1",
       std::nullopt,
       {{2, 2, "[tolvane-interval] game requested 2 -> set 2"}}},
      {"BRENMOOR_KEEP_30 1 alone",
       std::nullopt,
       "1",
       {{2, 2, "[tolvane-interval] game requested 2 -> set 2"}}},
      {"TOLVANE_KEEP_30 0, BRENMOOR_KEEP_30 1",
       "0",
       "1",
       {{2, 2, "[tolvane-interval] game requested 2 -> set 2"}}},
      {"not exactly 1", "true", "1 ", {{2, 1, "[tolvane-interval] game requested 2 -> set 1"}}},
      {"a request of 0",
       std::nullopt,
       std::nullopt,
       {{0, 0, "[tolvane-interval] game requested 0 -> set 0"}}},
      {"0xFFFFFFFF first",
       std::nullopt,
       std::nullopt,
       {{0xFFFFFFFF, 1, nullptr}}},  // the last-logged value starts at 0xFFFFFFFF
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    qov::testing::ExpectInFreshProcess([&] {
      qov::testing::ChildChecks checks;
      SetOrUnset("TOLVANE_KEEP_30", c.keep30);
      SetOrUnset("BRENMOOR_KEEP_30", c.brenmoor_keep30);
      std::vector<uint8_t> memory(0x8000, 0xCC);
      PPCContext ctx{};
      ctx.r3.u64 = 0xFFFFFFFF00000000ull | kObject;  // upper half kept
      test::LogCapture log;
      for (const Request& request : c.requests) {
        log.Clear();
        ctx.r4.u64 = request.interval;
        PresentIntervalOverride(ctx, memory.data());
        checks.Check(PPCLoadU32(memory.data(), kField) == request.written,
                     "written " + std::to_string(PPCLoadU32(memory.data(), kField)) +
                         " for request " + std::to_string(request.interval));
        checks.Check(ctx.r3.u64 == (0xFFFFFFFF00000000ull | kObject), "r3 changed");
        checks.Check(log.Count("[tolvane-interval]") == (request.line ? 1u : 0u),
                     "interval lines for request " + std::to_string(request.interval));
        if (request.line) {
          checks.Check(log.Has(request.line), std::string("missing ") + request.line);
        }
      }
      // Nothing but the field was written.
      for (size_t i = 0; i < memory.size(); ++i) {
        if (i < kField || i >= kField + 4) {
          checks.Check(memory[i] == 0xCC, "byte " + std::to_string(i) + " written");
          if (memory[i] != 0xCC) {
            break;
          }
        }
      }
      return checks.failures();
    });
  }
}

// Requests of 0 and 1 never read the switches: a keep-30 switch set while only they arrive is
// not the one a later request of 2 finds.
TEST(PresentIntervalTest, RequestsBelowTwoDoNotReadTheSwitches) {
  qov::testing::ExpectInFreshProcess([] {
    qov::testing::ChildChecks checks;
    setenv("TOLVANE_KEEP_30", "1", 1);
    std::vector<uint8_t> memory(0x8000);
    PPCContext ctx{};
    ctx.r3.u64 = kObject;
    for (uint32_t interval : {0u, 1u, 0u}) {
      ctx.r4.u64 = interval;
      PresentIntervalOverride(ctx, memory.data());
      checks.Check(PPCLoadU32(memory.data(), kField) == interval, "small request changed");
    }
    unsetenv("TOLVANE_KEEP_30");
    unsetenv("BRENMOOR_KEEP_30");
    ctx.r4.u64 = 2;
    PresentIntervalOverride(ctx, memory.data());
    checks.Check(PPCLoadU32(memory.data(), kField) == 1, "the switch was read before a 2");
    // Read once: setting it now changes nothing.
    setenv("TOLVANE_KEEP_30", "1", 1);
    PresentIntervalOverride(ctx, memory.data());
    checks.Check(PPCLoadU32(memory.data(), kField) == 1, "the switch was read twice");
    checks.Check(!IsKeep30Requested(), "IsKeep30Requested changed its answer");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::game
