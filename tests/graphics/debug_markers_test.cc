/*
 * Checks when GPU debug markers switch on: by the setting, by a RenderDoc library already loaded
 * in the process, or not at all. Each case prepares its child process, captures the log, asks
 * IsGpuDebugMarkersEnabled and returns the failures it collected. The preparation has to come
 * before the first question, because that answer sticks.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fresh_process.h"
#include "common/library_probe.h"
#include "common/log_capture.h"
#include "graphics/flags.h"

namespace qov::graphics {
namespace {

using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using qov::testing::IsLibraryMapped;
using qov::test::LogCapture;

// This text does not contain "RenderDoc", so a search for that word cannot hit the setting's own
// record.
constexpr const char* kByCvar = "[info] [core] GPU debug markers enabled via CVar";
constexpr const char* kByRenderDoc =
    "[info] [core] GPU debug markers auto-enabled (RenderDoc detected)";

// The answer is decided once per process, so every case runs in a fresh one.

// Loads a capture-library stand-in the way an injected RenderDoc arrives: by path, before
// anything asks for it.
void* Inject(const char* path, ChildChecks& checks) {
  void* injected = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  checks.Check(injected != nullptr, std::string("the stand-in loads: ") + path);
  return injected;
}

TEST(GpuDebugMarkersTest, OffWithoutSettingOrRenderDoc) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    checks.Check(!IsGpuDebugMarkersEnabled(), "off");
    cvars::gpu_debug_markers = true;
    checks.Check(!IsGpuDebugMarkersEnabled(), "a later change of the setting has no effect");
    checks.Check(!log.Has("GPU debug markers") && !log.Has("RenderDoc"), "nothing logged");
    return checks.failures();
  });
}

TEST(GpuDebugMarkersTest, OnBySettingWithoutAskingRenderDoc) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    // RenderDoc is there, but the setting decides first.
    Inject(QOV_RENDERDOC_WORKING, checks);
    cvars::gpu_debug_markers = true;
    checks.Check(IsGpuDebugMarkersEnabled(), "on");
    cvars::gpu_debug_markers = false;
    checks.Check(IsGpuDebugMarkersEnabled(), "still on after the setting changed");
    checks.Check(log.Count(kByCvar) == 1, "one record of the setting");
    checks.Check(!log.Has("RenderDoc"), "RenderDoc not asked");
    return checks.failures();
  });
}

TEST(GpuDebugMarkersTest, OnWhenRenderDocIsInjected) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    void* injected = Inject(QOV_RENDERDOC_WORKING, checks);
    checks.Check(IsGpuDebugMarkersEnabled(), "on");
    checks.Check(IsGpuDebugMarkersEnabled(), "on again");
    const std::vector<std::string> lines = log.Lines();
    // Two records for two calls mean the second call logged nothing. The size is tested first, so
    // lines[0] and lines[1] are read only when they exist.
    checks.Check(lines.size() == 2 && lines[0] == "[info] [core] RenderDoc API initialized" &&
                     lines[1] == kByRenderDoc,
                 "the hookup's record, then the switch's, once each");
    // Loads are counted, so the test drops its own reference; the library then stays mapped only
    // if somebody else still holds one.
    if (injected)
      dlclose(injected);
    checks.Check(!IsLibraryMapped(QOV_RENDERDOC_WORKING), "the hookup was released again");
    return checks.failures();
  });
}

TEST(GpuDebugMarkersTest, OffWhenTheLibraryAnswersNoTable) {
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    Inject(QOV_RENDERDOC_RETURNS_ZERO, checks);
    checks.Check(!IsGpuDebugMarkersEnabled(), "off");
    // The library is loaded here too, but without a table not even the initialization record
    // appears.
    checks.Check(log.Empty(), "nothing logged");
    return checks.failures();
  });
}

}  // namespace
}  // namespace qov::graphics
