// Log record throughput: text and JSON formatting into a discarding writer,
// and whole records through the rotating file writer.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/base/log.h"
#include "tests/support/temp_root.h"

namespace {

using namespace tq::log;
using namespace std::chrono_literals;

class Discard final : public Writer {
 public:
  tq::Result<size_t> Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return bytes.size();
  }
};

// A record shaped like the agent's usual ones: a component, a few strings,
// an integer, a duration and an error.
void logTypical(const Logger& logger, int64_t i) {
  static const tq::Error err("dial tcp 127.0.0.1:8443: connect: connection refused");
  logger.Info("heartbeat sent", "agent_id", "3f2c9a1e-7d44-4c1b-9a0e-5b7f1d2e8c60", "status", 200, "seq", i, "latency",
              1350us, "broker", "https://broker.example.net:8443", "error", err);
}

void BM_TextRecord(benchmark::State& state) {
  Logger logger = Logger(NewTextHandler(std::make_shared<Discard>())).With("component", "agent");
  int64_t i = 0;
  for (auto _ : state) logTypical(logger, i++);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextRecord);

void BM_JSONRecord(benchmark::State& state) {
  Logger logger = Logger(NewJSONHandler(std::make_shared<Discard>())).With("component", "agent");
  int64_t i = 0;
  for (auto _ : state) logTypical(logger, i++);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JSONRecord);

void BM_TextRecordQuoted(benchmark::State& state) {
  Logger logger(NewTextHandler(std::make_shared<Discard>()));
  int64_t i = 0;
  for (auto _ : state) {
    logger.Warn("file logging unavailable — logging to stderr only", "log_dir", "/var/log/tq agent", "error",
                "opening log file: permission \"denied\"\n");
    ++i;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(i), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextRecordQuoted);

void BM_DisabledRecord(benchmark::State& state) {
  Logger logger(NewTextHandler(std::make_shared<Discard>()));
  int64_t i = 0;
  for (auto _ : state) logger.Debug("dropped", "seq", i++);
}
BENCHMARK(BM_DisabledRecord);

// 100,000 text records through the rotating writer (10 MiB limit, so the run
// rotates a few times), one iteration = the whole run.
void BM_RotatingFile100k(benchmark::State& state) {
  tq::testsupport::TempDir tmp("tqlogbench");
  const std::filesystem::path dir = tmp.path();
  constexpr int64_t kRecords = 100000;
  int64_t total = 0;
  for (auto _ : state) {
    auto file = newRotatingFileWriter((dir / "tq-agent.log").string(), kLogFileMaxBytes);
    if (!file) {
      state.SkipWithError(file.error().what());
      break;
    }
    Logger logger = Logger(NewTextHandler(*file)).With("component", "agent");
    for (int64_t i = 0; i < kRecords; ++i) logTypical(logger, i);
    total += kRecords;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RotatingFile100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
