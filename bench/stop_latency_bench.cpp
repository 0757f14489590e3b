// Wall time from a stop_session command's arrival to its queued result, for
// a session whose streaming server exits 200 ms after /stop. The stop polls
// once per second by default, so the expected figure is about one poll
// interval, not the 20 s budget.
//
// BM_StopSessionLatency: the stop procedure over in-process fakes (the pure
// cost of the procedure and its waits).
// BM_StopCommandWithSimulator: a real Agent handling the command, the TQ
// Service client talking to tq-service-sim, the process probe watching the
// simulator's fake streaming server.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_access.h"
#include "internal/agent/proc_probe.h"
#include "internal/agent/stop_session.h"
#include "internal/agent/stop_wiring.h"
#include "internal/tqservice/client.h"
#include "tests/support/procs.h"
#include "tests/support/stop_fakes.h"

namespace {

using namespace std::chrono_literals;
using tq::tqservice::LocalSession;

// Each iteration builds a fresh fake service and stopper, so no "server gone" state carries over
// between stops. Only the handleStopSession call is timed, and that time is handed to the library
// because the benchmark uses manual time.
void BM_StopSessionLatency(benchmark::State& state) {
  const auto poll = std::chrono::milliseconds(state.range(0));  // 0: the default 1 s
  for (auto _ : state) {
    auto svc = std::make_shared<tq::tqservice::stoptest::FakeStopService>();
    svc->goneAfterStop = 200ms;
    tq::tqservice::stoptest::FakeProbe probe;
    // The probe reports S1 as live until the fake service says its server is gone, 200 ms after
    // /stop. The stopper's polling has to see that disappearance before it can call the stop
    // verified.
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
    // The lambda captures the event by value, so the source keeps its own copy.
    d.sources.currentSession = [ev] { return std::optional(ev); };
    // The probe is passed by raw pointer. The stopper is declared after the probe, so it is
    // destroyed first and never outlives it.
    d.sources.probe = &probe;
    d.service = svc;
    d.budgets.poll = poll;
    d.logger = tq::log::Logger(tq::log::NewTextHandler(std::make_shared<tq::tqservice::stoptest::LogSink>()));
    tq::agent::SessionStopper stopper(std::move(d));

    tq::agent::StopCommandResult result;
    auto start = std::chrono::steady_clock::now();
    stopper.handleStopSession(tq::Context::Background(), result, "cmd", "stop_session", {{"session_id", "b"}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // SkipWithError does not end this loop body, so the iteration time is still recorded for an
    // unverified stop.
    if (result.result["stop_reason"] != "verified") state.SkipWithError("stop not verified");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
// Two series are run, one with the default poll and one with a 100 ms poll. Each repetition is one
// stop, and the 20 repetitions are reported only as aggregates.
BENCHMARK(BM_StopSessionLatency)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

void BM_StopCommandWithSimulator(benchmark::State& state) {
  namespace fs = std::filesystem;
  // The pid plus a per-call counter gives every repetition its own root, even within one process.
  static int run = 0;
  std::string root =
      fs::temp_directory_path() / ("tq-stop-bench-" + std::to_string(getpid()) + "-" + std::to_string(run++));
  fs::remove_all(root);
  int n = 0;
  {
    tq::testsupport::ServiceSim sim(root,
                                    tq::testsupport::UnpushedServiceSimArgs(
                                        root, {"--session-end-delay-ms", "200", "--server-exit-delay-ms", "200"}));
    if (sim.port() <= 0) {
      state.SkipWithError("tq-service-sim did not start");
      return;
    }
    auto transport = tq::http::Transport::New({});
    auto client = std::make_shared<tq::tqservice::Client>("127.0.0.1", sim.port(), *transport);
    auto probe = std::make_shared<tq::agent::ProcProbe>(root + "/svc/config.json");
    tq::agent::SessionStopService::Options o;
    o.service = std::make_shared<tq::tqservice::ClientStopService>(client);
    o.probe = probe;
    o.xorgKiller = tq::agent::killXorgOnDisplay;
    o.logger = tq::log::Logger(tq::log::NewTextHandler(std::make_shared<tq::tqservice::stoptest::LogSink>()));
    // The same SessionState goes to both the stop service and the agent. The session event handled
    // below therefore reaches the state the stop procedure works from.
    o.session = std::make_shared<tq::agent::SessionState>("", o.logger);
    tq::agent::Deps deps;
    deps.logger = o.logger;
    deps.session = o.session;
    deps.sessionStop = std::make_shared<tq::agent::SessionStopService>(o);
    auto agent = tq::agent::Agent::New(std::move(deps));

    for (auto _ : state) {
      // n restarts at 0 on each call, so with one iteration this is B0. Each repetition has its
      // own simulator and root.
      std::string id = "B" + std::to_string(n++);
      sim.post("/_admin/sessions", {{"session_id", id}, {"client_id", "C"}, {"user", "alice"}, {"display", ":93"}});
      tq::tqservice::SessionEvent ev;
      ev.action = "created";
      ev.connected = true;
      ev.session_id = id;
      ev.client_id = "C";
      ev.user = "alice";
      ev.display = ":93";
      access(*agent).handleSessionEvent(ev);
      // Waits up to 200 × 10 ms = 2 s for the probe to see a live server, so the timed stop does
      // not start before the server is visible. If the server never appears, the loop just ends
      // and the stop runs anyway.
      for (int i = 0; i < 200; ++i) {
        auto live = probe->LiveSessions();
        if (live && !live->empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      tq::broker::AgentCommand cmd{.id = "cmd-" + id, .type = "stop_session"};
      cmd.payload = tq::OrderedJson{{"session_id", "broker-" + id}};
      // Only handleCommand is timed. Session setup and the wait above fall outside the
      // measurement.
      auto start = std::chrono::steady_clock::now();
      access(*agent).handleCommand(tq::Context::Background(), cmd);
      auto elapsed = std::chrono::steady_clock::now() - start;
      // Results are drained after every command, so back() is this command's result and the queue
      // does not grow.
      auto results = access(*agent).snapshotResults();
      access(*agent).removeSentResults(results.size());
      if (results.empty() || !results.back().result || (*results.back().result)["stop_reason"] != "verified") {
        std::string why = results.empty() ? "no result" : results.back().message;
        state.SkipWithError(("stop not verified: " + why).c_str());
      }
      state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    // The agent and client are released while the simulator is still running, before it is torn
    // down at the end of the scope.
    agent.reset();
    client.reset();
  }
  fs::remove_all(root);
}
// With manual time, each repetition reports only the time passed to SetIterationTime, not the
// setup around it.
BENCHMARK(BM_StopCommandWithSimulator)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
