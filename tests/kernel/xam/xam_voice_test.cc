// The voice unit: a console without voice hardware (no headset, creation refused, closing always
// succeeds), its stubs and its registration order.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "system/memory.h"
#include "system_modules_fixture.h"

namespace qov::test {
namespace {

// Calls the unit's exports by name with arbitrary argument values and checks the returned r3, and
// for creation also the guest memory around the out word. The four exports with real answers are
// tested by value, the remaining ones only as stubs, and the last test ties both groups together
// through their ordinals.
class XamVoiceTest : public SystemModulesTest {};

TEST_F(XamVoiceTest, CreateZeroesTheOutWordAndIsRefused) {
  const uint32_t block = memory()->SystemHeapAlloc(12);
  ASSERT_NE(block, 0u);
  // The same value goes into both leading arguments, with bits set in the high and low halves, so
  // an answer that depended on either would differ between rounds.
  for (uint64_t fill : {0ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000012345678ull}) {
    SCOPED_TRACE(fill);
    // Refilled each round, because the previous round left zeroes in the out word and would hide a
    // missing store.
    std::memset(Host(block), 0xCD, 12);
    EXPECT_EQ(CallExport("__imp__XamVoiceCreate", {fill, fill, block + 4}), 5u);
    const std::vector<uint8_t> bytes(Host(block), Host(block) + 12);
    // The out word is bytes 4 to 7; the words on either side must keep 0xCD, so an 8-byte store at
    // block + 4 would fail here.
    EXPECT_EQ(bytes,
              (std::vector<uint8_t>{0xCD, 0xCD, 0xCD, 0xCD, 0, 0, 0, 0, 0xCD, 0xCD, 0xCD, 0xCD}));
    // Without an out address nothing is written, and the answer stays.
    EXPECT_EQ(CallExport("__imp__XamVoiceCreate", {fill, fill, 0}), 5u);
  }
}

TEST_F(XamVoiceTest, ConstantAnswersWhateverTheGuestPasses) {
  for (const char* name : {"__imp__XamVoiceIsActiveProcess", "__imp__XamVoiceClose",
                           "__imp__XamVoiceHeadsetPresent"}) {
    // The first argument also arrives in r3, so only the nonzero fills tell an answer of 0 from an
    // export that leaves r3 alone.
    for (uint64_t fill : {0ull, 0xFFFFFFFFFFFFFFFFull, 0x0000000012345678ull})
      EXPECT_EQ(CallExport(name, {fill, fill}), 0u) << name << " " << fill;
  }
}

TEST_F(XamVoiceTest, Stubs) {
  ExpectStubs(
      {"__imp__XamMuteSound", "__imp__XamVoiceDisableMicArray", "__imp__XamVoiceGetBatteryStatus",
       "__imp__XamVoiceGetDirectionalData", "__imp__XamVoiceGetMicArrayAudio",
       "__imp__XamVoiceGetMicArrayAudioEx", "__imp__XamVoiceGetMicArrayFilenameDesc",
       "__imp__XamVoiceGetMicArrayStatus", "__imp__XamVoiceGetMicArrayUnderrunStatus",
       "__imp__XamVoiceMuteMicArray", "__imp__XamVoiceRecordUserPrivileges",
       "__imp__XamVoiceSetAudioCaptureRoutine", "__imp__XamVoiceSetMicArrayBeamAngle",
       "__imp__XamVoiceSetMicArrayIdleUsers", "__imp__XamVoiceSubmitPacket"},
      "src/kernel/xam/xam_voice.cc");
}

TEST_F(XamVoiceTest, RegisteredInTheUnitsOrderUnderTheTablesNames) {
  // Rows follow registration order, not ordinal order: 1175 comes before 780. The four answering
  // exports lead, then the 15 stubs in the order of the stub test.
  ExpectUnitRows("xam_voice", "xam.xex",
                 {{"XamVoiceIsActiveProcess", 1175},
                  {"XamVoiceCreate", 780},
                  {"XamVoiceClose", 783},
                  {"XamVoiceHeadsetPresent", 781},
                  {"XamMuteSound", 458},
                  {"XamVoiceDisableMicArray", 1169},
                  {"XamVoiceGetBatteryStatus", 784},
                  {"XamVoiceGetDirectionalData", 794},
                  {"XamVoiceGetMicArrayAudio", 988},
                  {"XamVoiceGetMicArrayAudioEx", 1168},
                  {"XamVoiceGetMicArrayFilenameDesc", 1190},
                  {"XamVoiceGetMicArrayStatus", 792},
                  {"XamVoiceGetMicArrayUnderrunStatus", 1166},
                  {"XamVoiceMuteMicArray", 1165},
                  {"XamVoiceRecordUserPrivileges", 1158},
                  {"XamVoiceSetAudioCaptureRoutine", 793},
                  {"XamVoiceSetMicArrayBeamAngle", 1187},
                  {"XamVoiceSetMicArrayIdleUsers", 1164},
                  {"XamVoiceSubmitPacket", 782}});
}

}  // namespace
}  // namespace qov::test
