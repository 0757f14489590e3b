// Wall time from a stop_session command's arrival to its result, for a
// session whose streaming server exits 200 ms after /stop. The stop polls
// once per second by default, so the expected figure is about one poll
// interval, not the 20 s budget.
#include <benchmark/benchmark.h>

#include "internal/agent/stop_session.h"
#include "internal/tqservice/testing/stop_fakes.h"

namespace {

using namespace std::chrono_literals;
using tq::tqservice::LocalSession;

void BM_StopSessionLatency(benchmark::State& state) {
  const auto poll = std::chrono::milliseconds(state.range(0));  // 0: the default 1 s
  for (auto _ : state) {
    auto svc = std::make_shared<tq::tqservice::stoptest::FakeService>();
    svc->goneAfterStop = 200ms;
    tq::tqservice::stoptest::FakeProbe probe;
    probe.sessions = [&svc] {
      if (svc->serverGone()) return std::vector<LocalSession>{};
      return std::vector<LocalSession>{tq::tqservice::stoptest::liveSession("S1", ":5", "alice")};
    };
    tq::tqservice::SessionEvent ev;
    ev.session_id = "S1";
    ev.client_id = "C1";
    ev.user = "alice";
    ev.display = ":5";
    ev.connected = true;

    tq::agent::StopDeps d;
    d.sources.currentSession = [ev] { return std::optional(ev); };
    d.sources.probe = &probe;
    d.service = svc;
    d.budgets.poll = poll;
    d.logger = tq::log::Logger(tq::log::NewTextHandler(std::make_shared<tq::tqservice::stoptest::LogSink>()));
    tq::agent::SessionStopper stopper(std::move(d));

    tq::agent::StopCommandResult result;
    auto start = std::chrono::steady_clock::now();
    stopper.handleStopSession(tq::Context::Background(), result, "cmd", "stop_session", {{"session_id", "b"}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (result.result["stop_reason"] != "verified") state.SkipWithError("stop not verified");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_StopSessionLatency)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
