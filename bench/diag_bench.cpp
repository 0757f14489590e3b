// Diagnostics: masking throughput on a 64 MiB log corpus (streamed, as the
// collector does, with a check that the result equals every rule run over
// the whole text), and a whole 64 MiB bundle (collect + mask + pack) in a
// fresh process, reporting its time and its peak RSS above the process's
// own idle figure. The bundle figure leaves out delivery (no network).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/diag/collect.h"
#include "internal/diag/deliver.h"
#include "tests/support/temp_root.h"

namespace {

using namespace tq;

constexpr size_t kCorpus = 64 << 20;

// Log lines of the kinds a bundle holds (agent records, service and server
// logs, configuration), one secret of some form every ~300 lines.
std::string corpus(size_t size) {
  std::mt19937 rng(42);
  const char* plain[] = {
      "time=2024-05-01T10:00:00.000Z level=INFO msg=\"heartbeat sent\" component=agent status=200 latency=12ms "
      "agent_id=3f2c9a1e-7d44-4c1b-9a0e-5b7f1d2e8c60\n",
      "2024-05-01 10:00:01.123 [INFO] session 7781 connected client=10.0.4.17:53211 codec=h264 fps=60 "
      "bitrate_kbps=8000\n",
      "2024-05-01 10:00:02.456 [WARN] encoder queue depth 7 above threshold 5; dropping frame 118273\n",
      "{\"level\":\"debug\",\"ts\":1714557602.5,\"msg\":\"poll\",\"endpoint\":\"/metrics/stream\",\"took_ms\":3}\n",
      "time=2024-05-01T10:00:03.000Z level=DEBUG msg=\"session probe\" component=agent session_id=s-18a2 "
      "result=live\n",
      "GET /ping 200 0.4ms user-agent=tq-agent/1.0.0\n",
  };
  const char* secrets[] = {
      "Authorization: Bearer eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJl\n",
      "config: {\"password\":\"Sup3rS3cret!\",\"user\":\"svc\"}\n",
      "upload to https://s3.example/b/k?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=abcdef0123\n",
      "db url=postgres://svc:p4ss@db.internal:5432/app\n",
      "api_key = 9f8e7d6c5b4a\n",
  };
  std::string s;
  s.reserve(size + 256);
  while (s.size() < size) {
    if (rng() % 300 == 0) {
      s += secrets[rng() % std::size(secrets)];
    } else {
      s += plain[rng() % std::size(plain)];
    }
  }
  s.resize(size);
  return s;
}

const std::string& sharedCorpus() {
  static const std::string c = corpus(kCorpus);
  return c;
}

std::string streamed(diag::Redactor& r, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  auto st = r.RedactStream(
      [&](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min(cap, text.size() - at);
        std::memcpy(buf, text.data() + at, n);
        at += n;
        return n;
      },
      [&](std::string_view piece) -> Status {
        out += piece;
        return Ok();
      });
  if (!st) std::abort();
  return out;
}

void BM_RedactCorpus(benchmark::State& state) {
  const std::string& text = sharedCorpus();
  int64_t count = 0;
  for (auto _ : state) {
    diag::Redactor r;
    size_t at = 0, outBytes = 0;
    auto st = r.RedactStream(
        [&](char* buf, size_t cap) -> Result<size_t> {
          size_t n = std::min(cap, text.size() - at);
          std::memcpy(buf, text.data() + at, n);
          at += n;
          return n;
        },
        [&](std::string_view piece) -> Status {
          outBytes += piece.size();
          return Ok();
        });
    benchmark::DoNotOptimize(outBytes);
    if (!st) state.SkipWithError("stream failed");
    count = r.count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["secrets"] = static_cast<double>(count);
  diag::Redactor plain, fast;
  std::string want = plain.RedactPlain(text);
  bool equal = streamed(fast, text) == want && fast.count() == plain.count();
  state.counters["equal_to_plain"] = equal ? 1 : 0;
}
BENCHMARK(BM_RedactCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RedactPlainRules(benchmark::State& state) {
  const std::string& text = sharedCorpus();
  for (auto _ : state) {
    diag::Redactor r;
    benchmark::DoNotOptimize(r.RedactPlain(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactPlainRules)->Unit(benchmark::kMillisecond)->Iterations(1);

class DiscardWriter final : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override { return b.size(); }
};

int64_t vmHWMkB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// The child: collect `root`'s service logs into a bundle and pack it; prints
// "<idle kB> <peak kB> <seconds> <bytes>".
int bundleChild(const std::string& root) {
  diag::CollectorOptions o;
  o.serviceDir = root + "/svc";
  o.serviceDataDir = root + "/none";
  o.serverDir = root + "/none";
  o.spoolDir = root + "/work";
  o.runner = [](const Context&, const std::string&, const std::vector<std::string>&) {
    return diag::CommandOutput{"", Error("not run in the benchmark")};
  };
  o.logger = log::Logger(log::NewTextHandler(std::make_shared<DiscardWriter>()));
  diag::Collector c(o);
  diag::Scope s;
  s.Components = std::vector<std::string>{"tq_service"};
  s.MaxMB = 128;
  int64_t idle = vmHWMkB();
  auto t0 = std::chrono::steady_clock::now();
  diag::Bundle b = c.Collect(Context::Background(), "bench", s);
  auto packed = diag::PackToFile(b, root + "/work");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!packed) return 1;
  std::printf("%lld %lld %.3f %lld\n", static_cast<long long>(idle), static_cast<long long>(vmHWMkB()), secs,
              static_cast<long long>(b.spoolEnd));
  return 0;
}

void BM_WholeBundle64MiB(benchmark::State& state) {
  testsupport::TempDir dir("diag-bench");
  const std::string root = dir.path().string();
  const std::string& text = sharedCorpus();
  std::filesystem::create_directories(root + "/svc");
  for (int i = 0; i < 8; ++i) {
    if (!WriteFileAtomic(root + "/svc/service-" + std::to_string(i) + ".log",
                         std::string_view(text).substr(static_cast<size_t>(i) * (8 << 20), 8 << 20), 0600)) {
      state.SkipWithError("writing sources");
      return;
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return state.SkipWithError("no /proc/self/exe");
  self[n] = '\0';
  double idle = 0, peak = 0, secs = 0, bytes = 0;
  for (auto _ : state) {
    auto r = RunProcess(Context::Background(), {self, "--bundle-child", root});
    if (!r || !r->Success() || std::sscanf(r->output.c_str(), "%lf %lf %lf %lf", &idle, &peak, &secs, &bytes) != 4) {
      state.SkipWithError("bundle child failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.counters["source_MiB"] = 64;
  state.counters["bundle_s"] = secs;
  state.counters["stored_MiB"] = bytes / 1048576;
  state.counters["idle_RSS_MiB"] = idle / 1024;
  state.counters["peak_above_idle_MiB"] = (peak - idle) / 1024;
}
BENCHMARK(BM_WholeBundle64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bundle-child") return bundleChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
