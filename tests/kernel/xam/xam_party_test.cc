// The party unit: four fixed failures that touch nothing, the stubs and the unit's registration
// order.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Checks that four exports give constant answers whatever their arguments are, that the remaining
// names behave as stubs, and that all of them are registered in a given order with given ordinals.
// The answers are compared over the whole 64-bit r3, and guest memory is compared with a copy
// taken before the first call. An export that gains a real answer has to leave the stub list, and
// its place in the row table may change with it.
class XamPartyTest : public SystemModulesTest {};

// Each answer is zero-extended (0x807D0003 too) and comes without a read or write of guest memory:
// arguments that point into a page of random bytes leave it as it was, and null arguments are
// answered alike.
TEST_F(XamPartyTest, FailuresAreZeroExtendedAndTouchNoMemory) {
  constexpr uint32_t kPage = 0x1000;
  const uint32_t page = memory()->SystemHeapAlloc(kPage);
  ASSERT_NE(page, 0u);
  // The fixed seed gives the same bytes on each run, and varied bytes make a write of some
  // constant value much more likely to show than a uniform fill would.
  std::mt19937 random(0x9A57);
  for (uint32_t i = 0; i < kPage; ++i)
    Host(page)[i] = static_cast<uint8_t>(random());
  // Copied after the fill and before the first call, and compared once after the loop, so a
  // mismatch tells that some case wrote to the page but not which one.
  const std::vector<uint8_t> before(Host(page), Host(page) + kPage);

  struct Case {
    const char* name;
    // Kept at 64 bits so that the upper half of r3 counts: a sign-extended 0x807D0003 would be
    // 0xFFFFFFFF807D0003 and fail.
    uint64_t answer;
  };
  const Case cases[] = {
      {"__imp__XamPartyGetUserList", 0x807D0003},
      {"__imp__XamPartySendGameInvites", 1627},
      {"__imp__XamPartySetCustomData", 1627},
      {"__imp__XamPartyGetBandwidth", 1627},
  };
  for (const Case& c : cases) {
    // Five addresses 0x100 apart, the last at page + 0x400, all lie inside the copied page, so a
    // write through one of them shows up in the final comparison.
    EXPECT_EQ(CallExport(c.name, {page, page + 0x100, page + 0x200, page + 0x300, page + 0x400}),
              c.answer)
        << c.name;
    EXPECT_EQ(CallExport(c.name, {0, 0, 0, 0, 0, 0, 0, 0}), c.answer) << c.name;
    // With all ones in r3, an export that set only the low word would return 0xFFFFFFFF0000065B
    // for 1627 and fail.
    EXPECT_EQ(CallExport(c.name, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}), c.answer)
        << c.name;
  }
  EXPECT_EQ(std::vector<uint8_t>(Host(page), Host(page) + kPage), before);
}

// XamPartyGetUserListInternal is a stub although XamPartyGetUserList has a fixed answer; the two
// are separate exports.
TEST_F(XamPartyTest, Stubs) {
  ExpectStubs({"__imp__XamPartyAddLocalUsers",
               "__imp__XamPartyAutomationInprocCall",
               "__imp__XamPartyCreate",
               "__imp__XamPartyGetAccessLevel",
               "__imp__XamPartyGetFormation",
               "__imp__XamPartyGetInfo",
               "__imp__XamPartyGetInfoEx",
               "__imp__XamPartyGetJoinable",
               "__imp__XamPartyGetNetworkCounters",
               "__imp__XamPartyGetRoutingTable",
               "__imp__XamPartyGetState",
               "__imp__XamPartyGetUserListInternal",
               "__imp__XamPartyIsCoordinator",
               "__imp__XamPartyJoin",
               "__imp__XamPartyJoinEx",
               "__imp__XamPartyKickUser",
               "__imp__XamPartyLeave",
               "__imp__XamPartyOverrideNatType",
               "__imp__XamPartyRemoveLocalUsers",
               "__imp__XamPartySendInvite",
               "__imp__XamPartySendInviteDeprecated",
               "__imp__XamPartySetConnectivityGraph",
               "__imp__XamPartySetJoinable",
               "__imp__XamPartySetTestDelay",
               "__imp__XamPartySetTestFlags"},
              "src/kernel/xam/xam_party.cc");
}

// The rows follow registration, not ordinals: the four answering exports come first and the stubs
// follow alphabetically, which is why 2819 stands after 2832.
TEST_F(XamPartyTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  ExpectUnitRows("xam_party", "xam.xex",
                 {{"XamPartyGetUserList", 2815},
                  {"XamPartySendGameInvites", 2816},
                  {"XamPartySetCustomData", 2827},
                  {"XamPartyGetBandwidth", 2832},
                  {"XamPartyAddLocalUsers", 2819},
                  {"XamPartyAutomationInprocCall", 2830},
                  {"XamPartyCreate", 2812},
                  {"XamPartyGetAccessLevel", 2840},
                  {"XamPartyGetFormation", 2836},
                  {"XamPartyGetInfo", 2826},
                  {"XamPartyGetInfoEx", 2844},
                  {"XamPartyGetJoinable", 2825},
                  {"XamPartyGetNetworkCounters", 2833},
                  {"XamPartyGetRoutingTable", 2829},
                  {"XamPartyGetState", 2831},
                  {"XamPartyGetUserListInternal", 2823},
                  {"XamPartyIsCoordinator", 2835},
                  {"XamPartyJoin", 2817},
                  {"XamPartyJoinEx", 2843},
                  {"XamPartyKickUser", 2818},
                  {"XamPartyLeave", 2813},
                  {"XamPartyOverrideNatType", 2839},
                  {"XamPartyRemoveLocalUsers", 2822},
                  {"XamPartySendInvite", 2837},
                  {"XamPartySendInviteDeprecated", 2814},
                  {"XamPartySetConnectivityGraph", 2828},
                  {"XamPartySetJoinable", 2824},
                  {"XamPartySetTestDelay", 2838},
                  {"XamPartySetTestFlags", 2841}});
}

}  // namespace
}  // namespace qov::test
