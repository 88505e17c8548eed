#include "ui/renderdoc_api.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "common/fresh_process.h"
#include "common/library_probe.h"
#include "common/log_capture.h"

namespace qov::ui {
namespace {

using qov::testing::ChildChecks;
using qov::testing::ExpectInFreshProcess;
using qov::testing::IsLibraryMapped;
using qov::test::LogCapture;

// Loads the fixture the way an injected RenderDoc arrives (by path, before anything else asks
// for it), asks for the hookup, then lets go of the fixture again.
std::string RunWithFixture(const char* path, bool expect_hookup) {
  ChildChecks checks;
  LogCapture log;
  void* injected = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  checks.Check(injected != nullptr, std::string("fixture loads: ") + path);
  if (!injected) {
    return checks.failures();
  }
  auto api = RenderDocAPI::CreateIfConnected();
  checks.Check((api != nullptr) == expect_hookup, "hookup made exactly when expected");
  checks.Check(log.Has("[info] [core] RenderDoc API initialized") == expect_hookup,
               "initialized record exactly with a hookup");
  if (api) {
    auto table = reinterpret_cast<void* (*)()>(dlsym(injected, "qov_renderdoc_fixture_table"));
    checks.Check(table && api->GetAPI() == table(), "the fixture's table is handed out");
  }
  dlclose(injected);
  // With a hookup its own reference keeps the library mapped until the hookup goes; without one
  // nothing of ours holds it.
  checks.Check(IsLibraryMapped(path) == expect_hookup, "mapped exactly while a hookup holds it");
  api.reset();
  checks.Check(!IsLibraryMapped(path), "nothing left mapped");
  if (!expect_hookup) {
    checks.Check(log.Empty(), "no record without a hookup");
  }
  return checks.failures();
}

TEST(RenderDocAPI, AttachesToAnInjectedLibrary) {
  ExpectInFreshProcess([] { return RunWithFixture(QOV_RENDERDOC_WORKING, true); });
}

TEST(RenderDocAPI, RefusesALibraryThatAnswersNoTable) {
  for (const char* path :
       {QOV_RENDERDOC_RETURNS_ZERO, QOV_RENDERDOC_NULL_TABLE, QOV_RENDERDOC_NO_SYMBOL}) {
    SCOPED_TRACE(path);
    ExpectInFreshProcess([path] { return RunWithFixture(path, false); });
  }
}

TEST(RenderDocAPI, NullWhenNotInjectedEvenIfOnTheSearchPath) {
  // The child inherits a search path that holds the working fixture: a plain load by name would
  // find it there.
  std::string folder = QOV_RENDERDOC_WORKING;
  folder.resize(folder.rfind('/'));
  const char* previous = getenv("LD_LIBRARY_PATH");
  std::string saved = previous ? previous : "";
  setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
  ExpectInFreshProcess([] {
    ChildChecks checks;
    LogCapture log;
    checks.Check(RenderDocAPI::CreateIfConnected() == nullptr, "no hookup");
    checks.Check(!IsLibraryMapped(RenderDocAPI::kLibraryName), "nothing loaded");
    checks.Check(log.Empty(), "no record");
    checks.Check(dlopen(RenderDocAPI::kLibraryName, RTLD_NOW) != nullptr,
                 "the fixture is reachable on the search path");
    return checks.failures();
  });
  if (previous) {
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
}

}  // namespace
}  // namespace qov::ui
