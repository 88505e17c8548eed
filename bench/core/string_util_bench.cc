#include <benchmark/benchmark.h>

#include <string>

#include "core/string_util.h"

namespace {

// A guest path of N "\.." parts (the worst case of the old erase-per-part form), and one that
// climbs out of as many folders as it enters; items are parts, so the time per item shows whether
// the cost grows with the path.
void BM_CanonicalizeClimbingPath(benchmark::State& state) {
  const int64_t parts = state.range(0);
  std::string path = "game:";
  for (int64_t i = 0; i < parts; ++i)
    path += "\\..";
  for (auto _ : state)
    benchmark::DoNotOptimize(qov::string::Utf8CanonicalizePath(path, '\\'));
  state.SetItemsProcessed(state.iterations() * parts);
}
BENCHMARK(BM_CanonicalizeClimbingPath)->Arg(1024)->Arg(64 * 1024);

void BM_CanonicalizeEnterAndLeave(benchmark::State& state) {
  const int64_t parts = state.range(0);
  std::string path = "game:";
  for (int64_t i = 0; i < parts / 2; ++i)
    path += "\\dir";
  for (int64_t i = 0; i < parts / 2; ++i)
    path += "\\..";
  for (auto _ : state)
    benchmark::DoNotOptimize(qov::string::Utf8CanonicalizePath(path, '\\'));
  state.SetItemsProcessed(state.iterations() * parts);
}
BENCHMARK(BM_CanonicalizeEnterAndLeave)->Arg(1024)->Arg(64 * 1024);

}  // namespace
