// Staging throughput: a 256 MiB release downloaded from tq-broker-sim on
// loopback, hashed (SHA-256) and written to disk in one pass by the real
// Updater and broker client, against `openssl speed -evp sha256` on the same
// machine in the same run; and the peak RSS the staging adds over idle. The
// broker runs in its own process, so its memory is not counted here.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/proc.h"
#include "internal/broker/client.h"
#include "internal/updater/updater.h"
#include "tests/support/procs.h"
#include "tests/support/temp_root.h"

namespace {

using namespace tq;

constexpr int64_t kSize = int64_t{256} << 20;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// MB/s (decimal, as openssl prints "k" = 1000 bytes) of the largest block size.
double opensslSha256MBps() {
  auto r = RunProcess(Context::Background(), {"openssl", "speed", "-evp", "sha256", "-bytes", "65536", "-seconds", "3"},
                      {.timeout = std::chrono::seconds(30)});
  if (!r) return 0;
  std::istringstream in(r->output);
  std::string line;
  double kps = 0;
  while (std::getline(in, line)) {
    if (line.rfind("sha256", 0) == 0 || line.rfind("SHA256", 0) == 0) {
      // "sha256   123456.78k" — the last column.
      auto pos = line.find_last_of(' ');
      kps = std::atof(line.c_str() + pos + 1);
    }
  }
  return kps / 1000.0;
}

void BM_StageRelease(benchmark::State& state) {
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) ::unsetenv(v);
  testsupport::AgentRoot root;
  std::string file = root.path() + "/release.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(42);
    for (auto& c : block) c = static_cast<char>(rng());
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(block.size()); ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  testsupport::Sim broker("tq-broker-sim", {"--port", "0"}, root);
  if (!broker.ready()) return state.SkipWithError("tq-broker-sim did not start");
  auto pub = broker.Call("POST", "/admin/releases", {{"file", file}, {"version", "1.1.0"}});
  auto tok = broker.Call("POST", "/admin/tokens", {{"agent_id", "agent-1"}});
  if (!pub || !tok) return state.SkipWithError("publishing the release failed");
  broker::AvailableUpdate offer;
  offer.request_id = "req-1";
  offer.release_id = (*pub)["release_id"];
  offer.version = "1.1.0";
  offer.sha256 = (*pub)["sha256"];
  offer.size = (*pub)["size"];
  auto client = broker::Client::NewClient(broker.url(), "", "", log::Default());
  if (!client) return state.SkipWithError(client.error().what());
  (*client)->SetJWT((*tok)["jwt"]);

  double seconds = 0;
  long idleKiB = 0, peakKiB = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(root.path() + "/versions");
    updater::UpdaterOptions o;
    o.versionsDir = root.path() + "/versions";
    o.binaryName = "tq-agent";
    o.client = updater::BrokerReleaseSource(*client);
    o.state = updater::NewStateStore(root.path());
    o.currentVersion = "1.0.0";
    updater::Updater u(std::move(o));
    // Reset the high-water mark so the peak is that of the staging alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    idleKiB = statusKiB("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    auto staged = u.Check(Context::Background(), offer, std::chrono::system_clock::now(), {"managed", "", 0, 1440});
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peakKiB = statusKiB("VmHWM:");
    if (!staged) return state.SkipWithError(staged.error().what());
  }
  double stagingMBps = static_cast<double>(kSize) / 1e6 / seconds;
  double opensslMBps = opensslSha256MBps();
  state.counters["staging_MBps"] = stagingMBps;
  state.counters["openssl_sha256_MBps"] = opensslMBps;
  state.counters["ratio_pct"] = opensslMBps > 0 ? 100.0 * stagingMBps / opensslMBps : 0;
  state.counters["rss_idle_KiB"] = static_cast<double>(idleKiB);
  state.counters["rss_peak_KiB"] = static_cast<double>(peakKiB);
  state.counters["rss_added_KiB"] = static_cast<double>(peakKiB - idleKiB);
}
BENCHMARK(BM_StageRelease)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
