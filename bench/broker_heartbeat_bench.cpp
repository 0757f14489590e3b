// Heartbeat round trips of the broker client against tq-broker-sim (a
// separate process) on loopback over one kept-alive connection. Reports the
// median exchange latency, exchanges per second and the client's CPU time
// per exchange (the client is this process).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/broker/client.h"

namespace {

using namespace std::chrono;

std::string SimBinary() {
  if (const char* d = std::getenv("TQ_BIN_DIR")) return std::string(d) + "/tq-broker-sim";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "tq-broker-sim")
      .string();
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

tq::broker::HeartbeatRequest TypicalHeartbeat() {
  tq::broker::HeartbeatRequest hb;
  hb.update_instance_id = "ui-1";
  hb.agent_version = "1.0.0";
  hb.config_revision = 3;
  hb.tq_service_version = "2.4.1";
  hb.tq_service_status = "running";
  hb.tq_core_status = "streaming";
  hb.session = tq::broker::SessionInfo{.session_id = "sess-42", .user = "alice", .connected = true, .idle_seconds = 3};
  hb.metrics = tq::broker::SystemMetrics{
      .cpu_percent = 17.25, .memory_used_mb = 3120, .memory_total_mb = 8192, .disk_used_gb = 41, .disk_total_gb = 128};
  hb.uptime_seconds = 86400;
  hb.local_streams = tq::broker::LocalStreams{.observed = true,
                                              .sessions = std::vector<tq::broker::LocalStreamSession>{
                                                  {.session_id = "sess-42", .username = "alice", .display = ":1"}}};
  return hb;
}

void Shutdown(const tq::broker::Client& client, const std::string& url, FILE* sim) {
  tq::http::Request req{.method = "POST", .url = url + "/admin/shutdown", .body = "{}"};
  (void)client.HTTPClient().Do(tq::Context::Background(), req);
  pclose(sim);
}

void BM_HeartbeatRoundTrip(benchmark::State& state) {
  std::string bin = SimBinary();
  if (access(bin.c_str(), X_OK) != 0) {
    state.SkipWithError(("tq-broker-sim not found at " + bin).c_str());
    return;
  }
  FILE* sim = popen((bin + " --port 0 --enroll-token bench 2>/dev/null").c_str(), "r");
  char line[256] = {};
  if (sim == nullptr || fgets(line, sizeof line, sim) == nullptr) {
    state.SkipWithError("tq-broker-sim did not start");
    return;
  }
  std::string url = "http://" + std::string(line + std::string("listening on ").size());
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  auto client = tq::broker::Client::NewClient(url, "", "", tq::log::Default()).value();
  auto enrolled = client->Enroll(tq::Context::Background(), {.token = "bench", .hw_id = "hw", .hostname = "bench"});
  if (!enrolled) {
    state.SkipWithError(enrolled.error().what());
    Shutdown(*client, url, sim);
    return;
  }
  auto hb = TypicalHeartbeat();
  auto ctx = tq::Context::Background();
  // Warm the connection.
  if (!client->Heartbeat(ctx, hb)) {
    state.SkipWithError("warm-up heartbeat failed");
    Shutdown(*client, url, sim);
    return;
  }

  std::vector<double> lat_us;
  lat_us.reserve(1 << 16);
  double cpu0 = ProcessCpuSeconds();
  auto wall0 = steady_clock::now();
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    auto r = client->Heartbeat(ctx, hb);
    lat_us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().what());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  double wall = duration<double>(steady_clock::now() - wall0).count();
  double cpu = ProcessCpuSeconds() - cpu0;
  if (!lat_us.empty()) {
    std::sort(lat_us.begin(), lat_us.end());
    auto n = static_cast<double>(lat_us.size());
    state.counters["median_us"] = lat_us[lat_us.size() / 2];
    state.counters["p99_us"] = lat_us[std::min(lat_us.size() - 1, lat_us.size() * 99 / 100)];
    state.counters["exchanges_per_s"] = n / wall;
    state.counters["client_cpu_us_per_exchange"] = cpu / n * 1e6;
  }
  Shutdown(*client, url, sim);
}
BENCHMARK(BM_HeartbeatRoundTrip)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
