// Logic only: CPU cost of one heartbeat cycle of the agent core (gathering,
// the result queue, policy comparison and reply application). The broker, the
// TQ Service and the local probe are in-process fakes, so the figure leaves
// out the HTTP/TLS exchange, JSON encoding, the /proc walk and the 250 ms CPU
// sample of the system-metrics reader. The cost of a real beat comes from
// bench/agent_heartbeat.sh.
#include <benchmark/benchmark.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_access.h"

namespace {

using namespace tq;
using namespace tq::agent;

class NullWriter final : public log::Writer {
 public:
  Result<size_t> Write(std::string_view b) override { return b.size(); }
};

class Broker final : public BrokerAPI {
 public:
  Result<broker::HeartbeatResponse> Heartbeat(const Context&, const broker::HeartbeatRequest& req) override {
    benchmark::DoNotOptimize(req.command_results.size());
    return reply;
  }
  Result<ConfigFetch> GetConfig(const Context&, int64_t rev) override { return ConfigFetch{std::nullopt, rev}; }
  void SetJWT(const std::string&) override {}
  std::pair<Duration, bool> ClockOffset() const override { return {Duration(0), false}; }
  broker::HeartbeatResponse reply;
};

class TQ final : public TQServiceAPI {
 public:
  TQStatus Status(const Context&) override { return {"running", "2.1.0"}; }
};

class Store final : public CredentialStore {
 public:
  Result<enrollment::Credentials> Load() override { return creds; }
  Status SaveIfCurrent(const enrollment::Credentials& c) override {
    creds = c;
    return Ok();
  }
  enrollment::Credentials creds{.AgentID = "a", .JWT = "t", .ServerURL = "http://b"};
};

// One streaming server of the current session, always.
class Probe final : public tqservice::LocalProbe {
 public:
  Result<tqservice::DesktopOwner> AnySessionDesktop() const override { return tqservice::DesktopOwner{}; }
  Result<bool> JITAccountLeft(const std::string&) const override { return false; }
  Result<std::vector<tqservice::LocalSession>> LiveSessions() const override {
    return std::vector<tqservice::LocalSession>{{.PID = 42, .SessionID = "s1", .Username = "alice", .Display = ":10"}};
  }
  bool Supported() const override { return true; }
  bool TrailingResidue() const override { return true; }
  Result<std::string> XorgDisplayForUser(const std::string&) const override { return std::string(); }
  Result<bool> XorgOnDisplay(const std::string&) const override { return false; }
};

void BM_HeartbeatCycle(benchmark::State& state) {
  auto b = std::make_shared<Broker>();
  // A typical steady-state reply: the same policy every time, no commands.
  b->reply.agent_policies = JsonMap{{"heartbeat_interval_sec", 10}, {"metrics_enabled", true}};
  b->reply.config_revision = 0;
  Deps d;
  d.broker = b;
  d.tq = std::make_shared<TQ>();
  d.credentials = std::make_shared<Store>();
  d.logger = log::Logger(log::NewTextHandler(std::make_shared<NullWriter>()));
  d.probe = std::make_shared<Probe>();
  d.collectMetrics = []() -> Result<broker::SystemMetrics> { return broker::SystemMetrics{12.5, 900, 4000, 20, 64}; };
  auto a = Agent::New(std::move(d));
  access(*a).handleSessionEvent({.action = "connect", .connected = true, .user = "alice", .session_id = "s1"});
  auto ctx = Context::Background();
  state.SetLabel("logic only: fakes, no HTTP/TLS, no /proc");
  for (auto _ : state) {
    a->appendResult({.command_id = "c", .status = "success", .message = "ok"});
    access(*a).handleHeartbeat(ctx);
  }
}
BENCHMARK(BM_HeartbeatCycle)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
