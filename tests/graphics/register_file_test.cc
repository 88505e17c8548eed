/*
 * Checks the register file both as an array of 32-bit words and as a table of register names. The
 * first tests cover storage: zeroing, integer and float access to the same word, snapshots and
 * access from several threads. The later ones walk the static lookups, which need no instance, and
 * pin counts, kinds and names. Literal indices often stand beside the reg:: constants, so a
 * constant that moved would show as a mismatch. The tests share no state and can run in any order.
 */
#include "graphics/register_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "graphics/register_names.h"

namespace qov::graphics {
namespace {

TEST(RegisterFileTest, ConstructionZeroesEveryWord) {
  // Built over memory full of garbage, so a constructor that zeroed nothing would show.
  alignas(RegisterFile) static unsigned char storage[sizeof(RegisterFile)];
  // Static storage starts out as zero, so without this fill the loop below would pass whatever the
  // constructor did.
  std::memset(storage, 0xA5, sizeof(storage));
  auto* file = new (storage) RegisterFile();
  for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
    ASSERT_EQ(file->Get(i), 0u) << std::hex << i;
  }
  // Placement new has no matching delete here, so the destructor is called by hand and the static
  // buffer stays.
  file->~RegisterFile();
}

TEST(RegisterFileTest, WordsFloatsAndSnapshot) {
  auto file = std::make_unique<RegisterFile>();
  file->Set(reg::CP_RB_WPTR, 0xDEADBEEF);
  file->SetFloat(reg::SHADER_CONSTANT_000_X, -2.5f);
  file->Set(reg::SHADER_CONSTANT_FLUSH_FETCH_2, 7);
  // Written through the named constant and read by number, which ties CP_RB_WPTR to index 0x1C5.
  EXPECT_EQ(file->Get(0x1C5), 0xDEADBEEFu);
  // SetFloat must keep the bit pattern, not convert to an integer: -2.5 is -1.25 times 2, so the
  // sign bit is 1, the biased exponent 128 and the fraction 0.25, which gives 0xC0200000.
  EXPECT_EQ(file->Get(0x4000), 0xC0200000u);  // -2.5f
  EXPECT_EQ(file->GetFloat(0x4000), -2.5f);

  // The constants seen as plain memory are the same words.
  std::span<uint32_t> fetch = file->CommandStreamOnlyWords(reg::SHADER_CONSTANT_FETCH_00_0, 6);
  // The span starts at 0x4800, so element 5 is register 0x4805.
  fetch[5] = 0x1234;
  EXPECT_EQ(file->Get(0x4805), 0x1234u);

  // Filled with ones because most registers are still zero: a word that CopyTo skipped would go
  // unnoticed in a zeroed vector.
  std::vector<uint32_t> snapshot(RegisterFile::kRegisterCount, 0xFFFFFFFF);
  // The span has a fixed extent, so the vector must hold exactly kRegisterCount words.
  file->CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(snapshot));
  for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
    ASSERT_EQ(snapshot[i], file->Get(i)) << std::hex << i;
  }
  EXPECT_EQ(snapshot[0x5002], 7u);
}

// Guest threads store through the register window while the command thread reads and writes the
// same words: every word is one whole atomic access, which ThreadSanitizer checks here.
TEST(RegisterFileTest, ConcurrentWordAccessIsWhole) {
  auto file = std::make_unique<RegisterFile>();
  constexpr int kRounds = 20000;
  std::atomic<bool> torn{false};
  auto writer = [&](uint32_t seed) {
    for (int i = 0; i < kRounds; ++i) {
      // The mask keeps the value in 16 bits, and the multiplication repeats it in both halves:
      // 0x1234 becomes 0x12341234, and 0xFFFF gives 0xFFFFFFFF without overflow. A read that mixed
      // two writes would have unequal halves.
      const uint32_t half = (seed + i) & 0xFFFF;
      file->Set(reg::CP_RB_WPTR, half * 0x10001u);
      // Both writers cycle through the same four scratch registers, so these words are contended
      // too.
      file->Set(reg::SCRATCH_REG0 + (i & 3), half * 0x10001u);
    }
  };
  auto reader = [&] {
    std::vector<uint32_t> snapshot(RegisterFile::kRegisterCount);
    for (int i = 0; i < kRounds; ++i) {
      // One load into a local, so both halves compared come from the same read. The initial zero
      // passes as well.
      const uint32_t v = file->Get(reg::CP_RB_WPTR);
      if ((v >> 16) != (v & 0xFFFF))
        torn = true;
      // Takes a snapshot at i = 0, 1024 and so on up to 19456, 20 in all. Its contents are not
      // compared; the point is to run the copy against the writers.
      if ((i & 1023) == 0) {
        file->CopyTo(std::span<uint32_t, RegisterFile::kRegisterCount>(snapshot));
      }
    }
  };
  // The seeds keep the writers' values apart: 1 to 20000 for one and 32768 to 52767 for the other,
  // so a mix of their halves cannot look whole.
  std::thread a(writer, 1), b(writer, 0x8000), c(reader);
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(torn);
}

TEST(RegisterFileTest, TablesNameTheListedRegisters) {
  uint32_t known = 0;
  uint32_t floats = 0;
  for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
    const RegisterDescriptor* d = RegisterFile::LookupRegister(i);
    // Both lookups must agree on every index, named or not.
    ASSERT_EQ(d != nullptr, RegisterFile::IsKnownRegister(i)) << std::hex << i;
    if (d == nullptr)
      continue;
    ++known;
    ASSERT_NE(d->name, nullptr);
    ASSERT_GT(std::strlen(d->name), 0u);
    if (d->kind == RegisterKind::Float)
      ++floats;
  }
  // These totals pin the whole list, so adding, removing or retyping a register means updating
  // them. The 2104 floats are the 2048 words from 0x4000 to 0x47FF plus 56 in the smaller ranges
  // listed in the next test.
  EXPECT_EQ(known, 3434u);
  EXPECT_EQ(floats, 2104u);
  EXPECT_EQ(known - floats, 1330u);
  // 0x5003 directly follows a named register and 0xFFFFFFFF is the largest index a uint32_t can
  // hold; the lookups must answer null or false for such values too.
  for (uint32_t index : {0x5003u, 0x5004u, 0x10000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(RegisterFile::LookupRegister(index), nullptr) << std::hex << index;
    EXPECT_FALSE(RegisterFile::IsKnownRegister(index)) << std::hex << index;
  }
}

TEST(RegisterFileTest, FloatRegistersAreExactlyTheFloatRanges) {
  // Both ends of each range are inclusive; a single register has the same number twice.
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x2105, 0x210B}, {0x210E, 0x2114}, {0x2286, 0x2287}, {0x2303, 0x2306}, {0x2326, 0x2326},
      {0x2340, 0x2340}, {0x2357, 0x2357}, {0x2360, 0x2360}, {0x2380, 0x239F}, {0x4000, 0x47FF}};
  for (uint32_t i = 0; i < RegisterFile::kRegisterCount; ++i) {
    bool in_range = false;
    for (auto [first, last] : ranges)
      in_range |= i >= first && i <= last;
    const RegisterDescriptor* d = RegisterFile::LookupRegister(i);
    // Checks both directions: an index inside a range must be named and Float, while one outside
    // may be unnamed but, if named, must be Word.
    if (in_range) {
      ASSERT_NE(d, nullptr) << std::hex << i;
      EXPECT_EQ(d->kind, RegisterKind::Float) << std::hex << i;
    } else if (d != nullptr) {
      EXPECT_EQ(d->kind, RegisterKind::Word) << std::hex << i << " " << d->name;
    }
  }
  // In 0x2340-0x237F only the three float names.
  std::vector<uint32_t> named;
  // The loop above would accept an extra Word register in this gap, so the names are collected and
  // compared as a list.
  for (uint32_t i = 0x2340; i < 0x2380; ++i) {
    if (RegisterFile::IsKnownRegister(i))
      named.push_back(i);
  }
  EXPECT_EQ(named, (std::vector<uint32_t>{0x2340, 0x2357, 0x2360}));
}

TEST(RegisterFileTest, NamesAtTheirIndices) {
  struct Case {
    uint32_t index;
    const char* name;
    RegisterKind kind;
  };
  // Many cases sit at the edges of a block, where a wrong stride shows: 0x47FF is 0x4000 + 511 * 4
  // + 3, 0x48BF is 0x4800 + 31 * 6 + 5, and 0x4927 is 0x4908 + 31.
  const Case cases[] = {
      {0x0000, "RBBM_RTL_RELEASE", RegisterKind::Word},
      {0x0004, "BIOS_0_SCRATCH", RegisterKind::Word},
      {0x01C5, "CP_RB_WPTR", RegisterKind::Word},
      {0x0518, "CP_RT14_RADR", RegisterKind::Word},
      {0x051E, "CP_RT15_BADR", RegisterKind::Word},
      {0x057C, "CALLBACK_ADDRESS", RegisterKind::Word},
      {0x0A02, "UNKNOWN_0A02", RegisterKind::Word},
      {0x0A31, "COHER_STATUS_HOST", RegisterKind::Word},
      {0x0D02, "SQ_INST_STORE_MANAGMENT", RegisterKind::Word},
      {0x0D03, "SQ_RESOURCE_MANAGMENT", RegisterKind::Word},
      {0x0F02, "RB_EDRAM_INFO", RegisterKind::Word},
      {0x181F, "D1CRTC_FRAME_RESET_CONTRO", RegisterKind::Word},
      {0x19BD, "D1SCL_CRC_MAS", RegisterKind::Word},
      {0x1FFF, "DO_TEST_DEBUG_DATA", RegisterKind::Word},
      {0x2000, "RB_SURFACE_INFO", RegisterKind::Word},
      {0x2104, "RB_COLOR_MASK", RegisterKind::Word},
      {0x2105, "RB_BLEND_RED", RegisterKind::Float},
      {0x210C, "RB_STENCILREFMASK_BF", RegisterKind::Word},
      {0x2114, "PA_CL_VPORT_ZOFFSET", RegisterKind::Float},
      {0x21FC, "VGT_DRAW_INITIATOR", RegisterKind::Word},
      {0x2290, "UNKNOWN_2290", RegisterKind::Word},
      {0x2326, "RB_COLOR_DEST_MASK", RegisterKind::Float},
      {0x239F, "PA_CL_UCP_5_W", RegisterKind::Float},
      {0x4000, "SHADER_CONSTANT_000_X", RegisterKind::Float},
      {0x47FF, "SHADER_CONSTANT_511_W", RegisterKind::Float},
      {0x4800, "SHADER_CONSTANT_FETCH_00_0", RegisterKind::Word},
      {0x48BF, "SHADER_CONSTANT_FETCH_31_5", RegisterKind::Word},
      {0x4900, "SHADER_CONSTANT_BOOL_000_031", RegisterKind::Word},
      {0x4908, "SHADER_CONSTANT_LOOP_00", RegisterKind::Word},
      {0x4927, "SHADER_CONSTANT_LOOP_31", RegisterKind::Word},
      {0x5002, "SHADER_CONSTANT_FLUSH_FETCH_2", RegisterKind::Word},
  };
  for (const Case& c : cases) {
    const RegisterDescriptor* d = RegisterFile::LookupRegister(c.index);
    // Stops the test here on a missing entry, since the next lines dereference it.
    ASSERT_NE(d, nullptr) << std::hex << c.index;
    EXPECT_STREQ(d->name, c.name) << std::hex << c.index;
    EXPECT_EQ(d->kind, c.kind) << c.name;
  }
  // Gaps must stay unnamed; 0x4928, for one, comes right after the last loop constant.
  for (uint32_t unnamed : {0x0003u, 0x0928u, 0x4928u, 0x4FFFu}) {
    EXPECT_EQ(RegisterFile::LookupRegister(unnamed), nullptr) << std::hex << unnamed;
  }
  // The generated index constants come from the same list.
  static_assert(reg::CP_RB_WPTR == 0x1C5 && reg::VGT_DRAW_INITIATOR == 0x21FC &&
                reg::CP_RT14_RADR == 0x518 && reg::SHADER_CONSTANT_LOOP_00 == 0x4908);
}

}  // namespace
}  // namespace qov::graphics
