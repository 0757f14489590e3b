// A session whose streaming server dies without an event, seen through the
// real TQ Service substitute, the real event listener and the /proc probe:
// the agent reports the end until the broker acknowledges it, across a
// restart of the agent.
#ifdef __linux__

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/proc_probe.h"
#include "internal/tqservice/listener.h"
#include "tests/support/os.h"
#include "tests/support/procs.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

// Drives one agent end to end on Linux: a real event listener on an OS-chosen loopback port feeds
// the service simulator's session events to the agent, a /proc probe reads a per-test config
// naming the server executable, and a fake broker records every heartbeat and acknowledges an
// ended-session report only after setAck(true). The test creates a session, kills its server
// without any event, and waits for a heartbeat reporting the end with a report id. It then checks
// that the same report id repeats while unacknowledged and again after the agent is restarted on
// the same state directory. Finally it enables acknowledgement and waits for heartbeats that carry
// no session.
class ListenerAdapter final : public EventListener {
 public:
  ListenerAdapter()
      : queue_(tqservice::NewSessionQueue()),
        listener_("127.0.0.1:0", queue_, log::Logger(log::NewTextHandler(log::StderrWriter()))) {}
  Status Start(const Context& ctx) override { return listener_.Start(ctx); }
  // The agent reads from the same queue the listener fills, so every event the listener receives
  // reaches the agent.
  Channel<tqservice::SessionEvent>& Events() override { return *queue_; }
  // Empty if the listener is not listening within five seconds; the test asserts on this before it
  // starts the simulator.
  std::optional<int> port() { return listener_.WaitListening(5s); }

 private:
  std::shared_ptr<tqservice::SessionQueue> queue_;
  tqservice::Listener listener_;
};

class AckingBroker final : public BrokerAPI {
 public:
  Result<broker::HeartbeatResponse> Heartbeat(const Context&, const broker::HeartbeatRequest& req) override {
    std::lock_guard lk(mu_);
    sent_.push_back(req);
    broker::HeartbeatResponse r;
    // Acknowledges by echoing the report_id of an ended session, and only while ack_ is set; every
    // other heartbeat gets an empty response, so the agent keeps resending its report.
    if (req.session && req.session->ended && ack_) r.session_report_ack = req.session->report_id;
    return r;
  }
  // Never offers a new config and echoes the revision it was given.
  Result<ConfigFetch> GetConfig(const Context&, int64_t rev) override { return ConfigFetch{std::nullopt, rev}; }
  void SetJWT(const std::string&) override {}
  std::pair<Duration, bool> ClockOffset() const override { return {0ns, false}; }

  void setAck(bool a) {
    std::lock_guard lk(mu_);
    ack_ = a;
  }
  // Returns a copy taken under the lock, so callers can scan it while new heartbeats keep
  // arriving.
  std::vector<broker::HeartbeatRequest> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Waits for a heartbeat sent after the first `from` ones that satisfies pred.
  std::optional<broker::HeartbeatRequest> waitFor(size_t from,
                                                  const std::function<bool(const broker::HeartbeatRequest&)>& pred) {
    std::optional<broker::HeartbeatRequest> found;
    (void)WaitUntil([&] {
      auto all = sent();
      // Indices before `from` are skipped, so heartbeats sent before the caller's mark can never
      // match.
      for (size_t k = from; k < all.size() && !found; ++k) {
        if (pred(all[k])) found = all[k];
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mu_;
  bool ack_ = false;
  std::vector<broker::HeartbeatRequest> sent_;
};

class CredStore final : public CredentialStore {
 public:
  // Fixed credentials; saves succeed without storing anything.
  Result<enrollment::Credentials> Load() override { return enrollment::Credentials{.AgentID = "a", .JWT = "t"}; }
  Status SaveIfCurrent(const enrollment::Credentials&) override { return Ok(); }
};

class RunningTQ final : public TQServiceAPI {
 public:
  // The service always reports itself as running.
  TQStatus Status(const Context&) override { return {"running", "sim"}; }
};

// The destructor body runs before the members are destroyed: it cancels the context and joins the
// thread, so Run has returned before the agent it points to is freed. Resetting one of these
// therefore fully stops that agent.
struct RunningAgent {
  std::unique_ptr<Agent> agent;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::thread thread;
  ~RunningAgent() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
};

TEST(SessionEndToEnd, KilledServerIsReportedUntilAcknowledgedAcrossARestart) {
  // The directory name carries the process id so that concurrent runs do not collide; remove_all
  // clears leftovers from an earlier run.
  const std::string root = fs::temp_directory_path() / fmt::format("session-e2e-{}", testsupport::OwnPid());
  fs::remove_all(root);
  const std::string serviceDir = root + "/opt/veltano/service";
  fs::create_directories(serviceDir);
  // A server name of our own, so servers of other tests do not count here.
  const std::string serverName = fmt::format("Veltano-server-{}", testsupport::OwnPid());
  // The probe is given this config's path and learns the server executable name from it.
  std::ofstream(serviceDir + "/config.json") << fmt::format(R"({{"server_exe":"bin/{}"}})", serverName);

  // The broker and probe are shared by both agent instances, so sent() spans the restart.
  auto broker = std::make_shared<AckingBroker>();
  auto probe = std::make_shared<ProcProbe>(serviceDir + "/config.json");
  auto startAgent = [&](std::shared_ptr<EventListener> listener) {
    auto r = std::make_unique<RunningAgent>();
    Deps d;
    // A 100 ms heartbeat keeps every wait short.
    d.options.heartbeatInterval = 100ms;
    d.broker = broker;
    d.credentials = std::make_shared<CredStore>();
    d.listener = std::move(listener);
    d.tq = std::make_shared<RunningTQ>();
    d.probe = probe;
    // Both runs use the same state directory, which is what lets the restarted agent resend the
    // unacknowledged report.
    d.session = std::make_shared<SessionState>(root + "/var/lib/tq-agent");
    desktopready::CollectorOptions ro;
    ro.osSetup = [] { return std::make_pair(true, std::string()); };
    d.readiness = std::make_shared<desktopready::Collector>(std::nullopt, ro);
    r->agent = Agent::New(std::move(d));
    // The thread holds a raw agent pointer; this is sound because RunningAgent joins the thread
    // before the agent is destroyed.
    r->thread = std::thread([a = r->agent.get(), c = r->ctx.first] { (void)a->Run(c); });
    return r;
  };

  auto listener = std::make_shared<ListenerAdapter>();
  auto first = startAgent(listener);
  auto eventsPort = listener->port();
  ASSERT_TRUE(eventsPort);
  // The simulator is pointed at the listener's port, so its session events reach the first agent.
  testsupport::ServiceSim sim(root, {"--agent-events", fmt::format("127.0.0.1:{}", *eventsPort)});
  ASSERT_GT(sim.port(), 0);
  httplib::Client admin("127.0.0.1", sim.port());
  auto created = admin.Post("/_admin/sessions", R"({"user":"bob","client_id":"c1"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string id = nlohmann::json::parse(created->body)["session_id"];

  // The event arrives and the probe sees the server with the session's id.
  auto seen = broker->waitFor(0, [&](const broker::HeartbeatRequest& r) {
    // Other tests' fake servers may be listed too.
    return r.session && !r.session->ended && r.session->session_id == id && r.local_streams &&
           r.local_streams->sessions &&
           std::ranges::any_of(*r.local_streams->sessions,
                               [&](const broker::LocalStreamSession& s) { return s.session_id == id; });
  });
  ASSERT_TRUE(seen);
  // Cannot be end(): the predicate above only accepted heartbeats that list this id.
  auto mine = std::ranges::find_if(*seen->local_streams->sessions,
                                   [&](const broker::LocalStreamSession& s) { return s.session_id == id; });
  EXPECT_EQ(mine->username, "bob");
  EXPECT_EQ(seen->tq_core_status, "streaming");

  // The server dies; the service says nothing.
  auto killed = admin.Post("/_admin/sessions/" + id + "/kill-server", "", "application/json");
  ASSERT_TRUE(killed);
  ASSERT_EQ(killed->status, 200);
  // Only heartbeats sent after the kill may count as the report of the end.
  size_t mark = broker->sent().size();
  auto terminal =
      broker->waitFor(mark, [](const broker::HeartbeatRequest& r) { return r.session && r.session->ended; });
  ASSERT_TRUE(terminal);
  const std::string reportID = terminal->session->report_id;
  // 26 characters, each an upper-case letter or a digit from 2 to 7.
  EXPECT_THAT(reportID, MatchesRegex("[A-Z2-7]{26}"));
  EXPECT_EQ(terminal->session->session_id, id);
  EXPECT_EQ(terminal->session->user, "bob");

  // Repeated while unacknowledged.
  mark = broker->sent().size();
  auto again = broker->waitFor(mark, [](const broker::HeartbeatRequest& r) { return r.session.has_value(); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session->report_id, reportID);

  // Restart the agent: the same report is sent again.
  first.reset();
  mark = broker->sent().size();
  // The new listener never receives an event, so the report can only come from the persisted
  // state.
  auto second = startAgent(std::make_shared<ListenerAdapter>());
  auto restored = broker->waitFor(mark, [](const broker::HeartbeatRequest& r) { return r.session.has_value(); });
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->session->ended);
  EXPECT_EQ(restored->session->report_id, reportID);

  // Acknowledged: the report stops and its file is gone.
  broker->setAck(true);
  mark = broker->sent().size();
  // Needs a heartbeat with a local stream list, so that a heartbeat with no session at all cannot
  // satisfy it too early.
  auto quiet = broker->waitFor(mark, [](const broker::HeartbeatRequest& r) {
    return !r.session && r.local_streams && r.local_streams->sessions;
  });
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(fs::exists(root + "/var/lib/tq-agent/session.json.terminal"));
  // Empty because the server was killed and no server of this test's name is left.
  EXPECT_TRUE(quiet->local_streams->sessions->empty());
  second.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tq::agent

#endif  // __linux__
