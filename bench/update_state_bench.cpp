// Latency of one update-state transaction: lock, load, mutate, write, fsync,
// rename, directory fsync, unlock — on the file system of the temp directory.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/updater/state_store.h"
#include "tests/support/temp_root.h"

namespace {

void BM_StateStoreUpdate(benchmark::State& state) {
  tq::testsupport::TempDir tmp("tq-bench-state");
  if (!tmp.ok()) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const std::string tmpl = tmp.path().string();
  auto store = tq::updater::NewStateStore(tmpl);
  // A realistic record: a staged release and a pending report.
  auto seed = store.Update([](tq::updater::State& s) -> tq::Status {
    s.StagedSHA256 = std::string(64, 'a');
    s.StagedSize = 12345678;
    s.LastCheckedAt = std::chrono::system_clock::now();
    s.CurrentVersion = "1.0.0";
    s.StagedVersion = "1.1.0";
    s.StagedPath = "/var/lib/tq-agent/versions/1.1.0/tq-agent";
    s.StagedReleaseID = "rel-0001";
    s.StagedRequestID = "req-0001";
    s.LastReport = tq::updater::Report{.Product = "agent",
                                       .FromVersion = "0.9.0",
                                       .TargetVersion = "1.0.0",
                                       .Status = "applied",
                                       .HealthGatePassed = true,
                                       .ReportedAt = std::chrono::system_clock::now()};
    return tq::Ok();
  });
  if (!seed) {
    state.SkipWithError(seed.error().what());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = store.Update([](tq::updater::State& s) -> tq::Status {
      ++s.ConsecutiveFailures;
      return tq::Ok();
    });
    if (!st) {
      state.SkipWithError(st.error().what());
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!us.empty()) {
    // Disk flushes make the distribution long-tailed: the median is the figure.
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
  }
}
BENCHMARK(BM_StateStoreUpdate)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
