/*
 * Loads two small fixture libraries through DynamicLibrary and checks both the symbols found and
 * whether each library is still mapped in the process. Mapping is process-wide and counted by
 * reference, so each test must drop all its handles, or the unmapped checks in later tests would
 * fail.
 */
#include "core/dynamic_library.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <utility>

#include "../common/library_probe.h"

namespace qov {
namespace {

using qov::testing::IsLibraryMapped;
using ValueFunction = int (*)();

// Returns -1 when the symbol is not found, which no fixture answers: A gives 1 and B gives 2.
int Value(const DynamicLibrary& library) {
  auto function = library.GetSymbol<ValueFunction>("qov_fixture_value");
  return function ? function() : -1;
}

TEST(DynamicLibrary, LoadFindsSymbolsAndReloadUnloadsThePreviousLibrary) {
  ASSERT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));
  DynamicLibrary library;
  EXPECT_FALSE(library.is_loaded());
  EXPECT_EQ(library.GetSymbol("qov_fixture_value"), nullptr);

  ASSERT_TRUE(library.Load(QOV_FIXTURE_A));
  EXPECT_EQ(Value(library), 1);
  EXPECT_EQ(library.GetSymbol("qov_fixture_missing"), nullptr);

  ASSERT_TRUE(library.Load(QOV_FIXTURE_B));
  EXPECT_EQ(Value(library), 2);
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));

  library.Close();
  EXPECT_FALSE(library.is_loaded());
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_B));
  library.Close();  // closing an empty handle does nothing
}

TEST(DynamicLibrary, FailedLoadLeavesNothingHeld) {
  DynamicLibrary library;
  ASSERT_TRUE(library.Load(QOV_FIXTURE_A));
  // A failed load still gives up the library held before it, so A is unmapped and the object ends
  // up empty.
  EXPECT_FALSE(library.Load("/nonexistent/libqov_missing.so"));
  EXPECT_FALSE(library.is_loaded());
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));
}

TEST(DynamicLibrary, LoadIfResidentNeverMapsALibrary) {
  DynamicLibrary resident;
  EXPECT_FALSE(resident.LoadIfResident(QOV_FIXTURE_A));
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));

  DynamicLibrary owner;
  ASSERT_TRUE(owner.Load(QOV_FIXTURE_A));
  ASSERT_TRUE(resident.LoadIfResident(QOV_FIXTURE_A));
  EXPECT_EQ(Value(resident), 1);
  // Its own reference keeps the library mapped after the first owner lets go.
  owner.Close();
  EXPECT_TRUE(IsLibraryMapped(QOV_FIXTURE_A));
  resident.Close();
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));
}

TEST(DynamicLibrary, MovesTransferOwnership) {
  DynamicLibrary a;
  ASSERT_TRUE(a.Load(QOV_FIXTURE_A));
  DynamicLibrary moved(std::move(a));
  EXPECT_FALSE(a.is_loaded());
  EXPECT_EQ(Value(moved), 1);

  DynamicLibrary b;
  ASSERT_TRUE(b.Load(QOV_FIXTURE_B));
  b = std::move(moved);  // unloads B, takes A
  EXPECT_FALSE(moved.is_loaded());
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_B));
  EXPECT_EQ(Value(b), 1);

  // A move onto itself must keep the library; closing the target's handle before taking the
  // source's would lose A here.
  DynamicLibrary& self = b;
  b = std::move(self);
  EXPECT_EQ(Value(b), 1);
  { DynamicLibrary scoped(std::move(b)); }
  // The scoped object held the last reference, so its destructor unmapped A.
  EXPECT_FALSE(IsLibraryMapped(QOV_FIXTURE_A));
}

}  // namespace
}  // namespace qov
