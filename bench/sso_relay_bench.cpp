// Domain-secret relays through the agent's Unix socket against tq-broker-sim
// on loopback (a real process, plain HTTP: the broker's TLS is left out).
//
// BM_BrokerCallAlone: FetchDomainSecret straight on the broker client.
// BM_RelayThroughSocket: a local caller connects, sends a request, reads the
// reply; the server checks its uid, calls the broker the same way, answers.
// Each iteration spends one fresh token that the broker issues a secret for.
// Counters: relays per second, and p50/p99 latency in microseconds; the
// added latency of the socket is the difference of the two benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <vector>

#include "internal/broker/client.h"
#include "internal/ssosocket/server.h"
#include "tests/support/procs.h"
#include "tests/support/unix_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server logs each relay as in the agent, into a sink instead of stderr.
class DiscardWriter final : public tq::log::Writer {
 public:
  tq::Result<size_t> Write(std::string_view b) override { return b.size(); }
};
tq::log::Logger quietLogger() { return tq::log::Logger(tq::log::NewTextHandler(std::make_shared<DiscardWriter>())); }

struct SimulatedBroker {
  tq::testsupport::AgentRoot root;
  tq::testsupport::Sim sim{"tq-broker-sim", {"--port", "0"}, root};
  std::shared_ptr<tq::broker::Client> client;
  int next = 0;

  SimulatedBroker() {
    auto jwt = sim.Call("POST", "/admin/tokens", {{"agent_id", "agent-bench"}});
    auto c = tq::broker::Client::NewClient(sim.url(), "", "", quietLogger());
    if (!c || !jwt) return;
    client = *c;
    client->SetJWT((*jwt)["jwt"].get<std::string>());
  }
  // Tokens the broker will issue a secret for, once each.
  std::vector<std::string> tokens(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string t = "tok-" + std::to_string(next++);
      (void)sim.Call("POST", "/admin/domain-secrets", {{"sso_token", t}, {"secret", "secret-" + t}});
      out.push_back(t);
    }
    return out;
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["relays_per_s"] = benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

void BM_BrokerCallAlone(benchmark::State& state) {
  SimulatedBroker b;
  if (!b.client) return state.SkipWithError("broker substitute did not start");
  auto toks = b.tokens(static_cast<int>(state.max_iterations));
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = b.client->FetchDomainSecret(tq::Context::Background(), toks[i++ % toks.size()]);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != tq::broker::DomainSecretIssued) return state.SkipWithError("no secret issued");
    tq::broker::ZeroBytes(r.secret);
  }
  report(state, us);
}

void BM_RelayThroughSocket(benchmark::State& state) {
  SimulatedBroker b;
  if (!b.client) return state.SkipWithError("broker substitute did not start");
  auto toks = b.tokens(static_cast<int>(state.max_iterations));
  const std::string path = b.root.path() + "/run/tq-agent/sso.sock";
  auto server = tq::ssosocket::Server::New(std::make_shared<tq::ssosocket::BrokerSecrets>(b.client), {}, quietLogger(),
                                           {.socketPath = path});
  auto [ctx, cancel] = tq::WithCancel(tq::Context::Background());
  auto done = std::async(std::launch::async, [server, ctx] { return server->Run(ctx); });
  if (!server->WaitListening(5s)) return state.SkipWithError("socket did not open");
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = tq::testsupport::ask(path, "{\"v\":1,\"sso_token\":\"" + toks[i++ % toks.size()] + "\"}\n");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply || reply->find("\"status\":\"ok\"") == std::string::npos) {
      state.SkipWithError("no secret relayed");
      break;
    }
  }
  cancel();
  (void)done.get();
  report(state, us);
}

BENCHMARK(BM_BrokerCallAlone)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RelayThroughSocket)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
