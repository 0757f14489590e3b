// Session observation, terminal reports, probe answers and the readiness
// watch, through the agent's heartbeat cycle with a scripted local probe.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace tq::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Records every heartbeat request and answers with the queued replies in FIFO order, or with an
// empty response once the queue is empty. GetConfig returns the requested revision with no
// configuration.
class ScriptedBroker final : public BrokerAPI {
 public:
  Result<broker::HeartbeatResponse> Heartbeat(const Context&, const broker::HeartbeatRequest& req) override {
    std::lock_guard lk(mu);
    sent.push_back(req);
    // An empty response carries no ack and no probe, which is what the tests rely on between
    // scripted replies.
    if (replies.empty()) return broker::HeartbeatResponse{};
    auto r = replies.front();
    replies.erase(replies.begin());
    return r;
  }
  Result<ConfigFetch> GetConfig(const Context&, int64_t rev) override { return ConfigFetch{std::nullopt, rev}; }
  void SetJWT(const std::string&) override {}
  std::pair<Duration, bool> ClockOffset() const override { return {0ns, false}; }

  void reply(broker::HeartbeatResponse r) {
    std::lock_guard lk(mu);
    replies.push_back(std::move(r));
  }
  std::vector<broker::HeartbeatRequest> requests() {
    std::lock_guard lk(mu);
    return sent;
  }
  broker::HeartbeatRequest last() {
    std::lock_guard lk(mu);
    return sent.back();
  }

  std::mutex mu;
  std::vector<broker::HeartbeatResponse> replies;
  std::vector<broker::HeartbeatRequest> sent;
};

class CredStore final : public CredentialStore {
 public:
  // Fixed credentials, so enrollment never gets in the way of the heartbeat.
  Result<enrollment::Credentials> Load() override { return enrollment::Credentials{.AgentID = "a", .JWT = "t"}; }
  Status SaveIfCurrent(const enrollment::Credentials&) override { return Ok(); }
};

// Every answer comes from a function the test sets.
class ScriptedProbe final : public tqservice::LocalScanProbe {
 public:
  // Defaults: a complete walk that finds nothing, no desktop for any user, and no desktop owner.
  std::function<Result<tqservice::LocalScan>()> scan = [] { return tqservice::LocalScan{}; };
  std::function<Result<std::string>(const std::string&)> forUser = [](const std::string&) { return std::string(); };
  std::function<Result<tqservice::DesktopOwner>()> any = [] { return tqservice::DesktopOwner{}; };
  bool supported = true;

  Result<tqservice::DesktopOwner> AnySessionDesktop() const override { return any(); }
  // Always unsupported, so no case here depends on JIT account state.
  Result<bool> JITAccountLeft(const std::string&) const override { return Fail(tqservice::ErrLocalProbeUnsupported); }
  Result<std::vector<tqservice::LocalSession>> LiveSessions() const override {
    TQ_ASSIGN_OR_RETURN(auto s, scan());
    return s.Sessions;
  }
  bool Supported() const override { return supported; }
  bool TrailingResidue() const override { return true; }
  Result<std::string> XorgDisplayForUser(const std::string& u) const override { return forUser(u); }
  Result<bool> XorgOnDisplay(const std::string&) const override { return false; }
  Result<tqservice::LocalScan> LiveScan() const override { return scan(); }
};

// The second argument is the number of candidates the walk could not inspect.
tqservice::LocalScan scanOf(std::vector<tqservice::LocalSession> s, int64_t unreadable = 0) {
  return tqservice::LocalScan{std::move(s), unreadable};
}

// Every event shares display ":5" and client "client-1", so the cases differ only in session id,
// user and connected.
tqservice::SessionEvent event(std::string sid, std::string user = "alice", bool connected = true) {
  return {.version = 1,
          .action = "connect",
          .connected = connected,
          .user = std::move(user),
          .display = ":5",
          .session_id = std::move(sid),
          .client_id = "client-1"};
}

// Each fixture owns a temporary directory and captures debug-level text logs, so tests can match
// exact log lines.
struct Fixture {
  std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
  std::shared_ptr<log::Capture> logs = std::make_shared<log::Capture>();
  std::string dir;
  Deps deps;

  Fixture() {
    // The fixture takes ownership of the directory and deletes it in the destructor. A failed
    // creation aborts the test binary.
    dir = testsupport::TempDir("session").release();
    if (dir.empty()) std::abort();
    deps.options.version = "1.0.0";
    deps.broker = broker;
    deps.credentials = std::make_shared<CredStore>();
    deps.probe = probe;
    auto level = std::make_shared<log::LevelVar>(log::Level::Debug);
    log::HandlerOptions ho;
    ho.level = level;
    deps.logger = log::Logger(log::NewTextHandler(logs, ho));
    desktopready::CollectorOptions ro;
    // OS setup is reported as complete, so readiness depends only on the TQ service.
    ro.osSetup = [] { return std::make_pair(true, std::string()); };
    deps.readiness = std::make_shared<desktopready::Collector>(*deps.logger, ro);
    // Readiness is not this fixture's concern: a reachable service keeps the
    // watch asleep.
    deps.tq = std::make_shared<RunningTQ>();
  }
  ~Fixture() { fs::remove_all(dir); }

  struct RunningTQ final : TQServiceAPI {
    TQStatus Status(const Context&) override { return {"running", "2.0"}; }
  };

  // A fresh session state each time, as a restarted agent has.
  std::unique_ptr<Agent> make() {
    // Deps are copied at each make, so a test can change f.deps (a null probe, a clock) before
    // building the next agent.
    Deps d = deps;
    // Every agent uses dir/data, so a second make reads the files the first one left behind.
    d.session = std::make_shared<SessionState>(dir + "/data", deps.logger);
    return Agent::New(d);
  }
  std::string terminalPath() const { return dir + "/data/session.json.terminal"; }
  std::string identityPath() const { return dir + "/data/session.json"; }
};

// With the default probe the walk completes and finds no session ids, which is enough to drop the
// observation.
TEST(SessionObservation, DroppedSessionIsReportedUntilAcknowledged) {
  Fixture f;
  fs::create_directories(f.dir + "/data");
  auto a = f.make();
  access(*a).handleSessionEvent(event("s1"));
  // The data directory exists beforehand, so the event's identity snapshot is written at once.
  EXPECT_TRUE(fs::exists(f.identityPath()));

  // Nothing streams any more and the walk was complete: the session is gone.
  auto ctx = Context::Background();
  // A single heartbeat both performs the drop and carries the resulting terminal report.
  access(*a).handleHeartbeat(ctx);
  auto req = f.broker->last();
  ASSERT_TRUE(req.session);
  EXPECT_TRUE(req.session->ended);
  EXPECT_THAT(req.session->report_id, MatchesRegex("[A-Z2-7]{26}"));
  EXPECT_EQ(req.session->session_id, "s1");
  EXPECT_EQ(req.session->client_id, "client-1");
  EXPECT_EQ(req.session->user, "alice");
  // The terminal report never sets connected, so it stays false.
  EXPECT_FALSE(req.session->connected);
  EXPECT_EQ(req.tq_core_status, "unknown");
  const std::string id = req.session->report_id;
  EXPECT_THAT(f.logs->text(), HasSubstr("msg=\"session is no longer alive on this VM, dropping stale observation\" "
                                        "component=agent session_id=s1 reason=\"the session id is not among the "
                                        "observed ones\" live_sessions=0"));
  // A drop clears the identity snapshot and leaves the terminal file with mode 0600.
  EXPECT_FALSE(fs::exists(f.identityPath()));
  EXPECT_EQ(testsupport::FileMode(f.terminalPath()), 0600u);

  // No acknowledgement, then a wrong one: the same report goes out again.
  f.broker->reply({.session_report_ack = "SOMETHINGELSE"});
  access(*a).handleHeartbeat(ctx);
  EXPECT_EQ(f.broker->last().session->report_id, id);
  // The heartbeat whose reply carries the matching ack still sends the report, because the request
  // is built before the reply arrives. The file is removed afterwards.
  f.broker->reply({.session_report_ack = id});
  access(*a).handleHeartbeat(ctx);
  EXPECT_EQ(f.broker->last().session->report_id, id);
  EXPECT_FALSE(fs::exists(f.terminalPath()));
  // After the ack, a heartbeat with no session carries no session member at all.
  access(*a).handleHeartbeat(ctx);
  EXPECT_FALSE(f.broker->last().session);

  // Report ids are fresh for every drop.
  access(*a).handleSessionEvent(event("s2"));
  access(*a).handleHeartbeat(ctx);
  ASSERT_TRUE(f.broker->last().session->ended);
  EXPECT_NE(f.broker->last().session->report_id, id);
}

// No data directory is created here, so the drop's persistence has to create it.
TEST(SessionObservation, TerminalReportSurvivesARestart) {
  Fixture f;
  std::string id;
  {
    auto a = f.make();
    access(*a).handleSessionEvent(event("s1"));
    access(*a).handleHeartbeat(Context::Background());  // creates the data directory (0700)
    id = f.broker->last().session->report_id;
  }
  struct stat st {};
  ASSERT_EQ(stat((f.dir + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A fresh SessionState restores the pending report from the file before any heartbeat runs.
  auto b = f.make();
  auto rep = access(*b).session().sessionReport();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->report_id, id);
  EXPECT_EQ(rep->session_id, "s1");
  access(*b).handleHeartbeat(Context::Background());
  EXPECT_EQ(f.broker->last().session->report_id, id);

  // A new event discards the report and its file.
  access(*b).handleSessionEvent(event("s9"));
  EXPECT_FALSE(fs::exists(f.terminalPath()));
  EXPECT_FALSE(access(*b).session().sessionReport()->ended);
  EXPECT_EQ(access(*b).session().sessionReport()->session_id, "s9");

  // Damaged or incomplete files restore nothing.
  struct Case {
    std::string content;
    bool warns;
  } cases[] = {
      {"{broken", true},
      {R"({"ended":"yes","report_id":"R","session_id":"s"})", true},
      {R"({"ended":false,"report_id":"R","session_id":"s","user":"u"})", false},
      {R"({"ended":true,"session_id":"s","user":"u"})", false},
      {R"({"ended":true,"report_id":"R","user":"u"})", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the file and inspects only the log text written after that point.
    std::ofstream(f.terminalPath()) << c.content;
    auto before = f.logs->text().size();
    auto r = f.make();
    EXPECT_FALSE(access(*r).session().sessionReport()) << c.content;
    EXPECT_EQ(f.logs->text().substr(before).find("terminal session report: restore failed") != std::string::npos,
              c.warns)
        << c.content;
  }
}

// A non-empty directory sits where the temporary file must go, so the replace fails and the drop
// rolls back.
TEST(SessionObservation, UnwritableTerminalFileKeepsTheObservation) {
  Fixture f;
  fs::create_directories(f.terminalPath() + ".tmp/blocker");
  auto a = f.make();
  access(*a).handleSessionEvent(event("s1"));
  access(*a).handleHeartbeat(Context::Background());
  auto req = f.broker->last();
  ASSERT_TRUE(req.session);
  // The rollback keeps the session live: the report is not ended and the current session remains.
  EXPECT_FALSE(req.session->ended);
  EXPECT_EQ(access(*a).session().currentSession()->session_id, "s1");
  EXPECT_THAT(f.logs->text(), HasSubstr("terminal session report: persistence failed, observation retained for retry"));
  // The identity survives because it is cleared only after the report has been persisted.
  EXPECT_TRUE(fs::exists(f.identityPath()));

  // Once the file can be written the next heartbeat drops the session.
  fs::remove_all(f.terminalPath() + ".tmp");
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_TRUE(f.broker->last().session->ended);
}

// The report id used to fall back to 16 zero bytes ("AAAA...") when the
// random source failed; now the drop waits for a working source.
TEST(SessionObservation, NoRandomSourceNoTerminalReport) {
  // With an empty dataDir, persistence is skipped and succeeds, so only the random source can
  // block the drop.
  SessionState st("");
  tqservice::SessionEvent ev;
  ev.session_id = "s1";
  st.setSession(ev);
  st.setRandomSource([](size_t) -> Result<std::string> { return Fail("getrandom: function not implemented"); });
  EXPECT_FALSE(st.dropStale(*st.currentSession(), {}));
  ASSERT_TRUE(st.currentSession());
  ASSERT_TRUE(st.sessionReport());
  EXPECT_FALSE(st.sessionReport()->ended);

  // An empty function makes newReportID fall back to crypto::RandomBytes.
  st.setRandomSource({});
  ASSERT_TRUE(st.dropStale(*st.currentSession(), {}));
  auto report = st.sessionReport();
  ASSERT_TRUE(report && report->ended);
  EXPECT_EQ(report->report_id.size(), 26u);
  EXPECT_NE(report->report_id, std::string(26, 'A'));
}

// Each row gets a fresh fixture. The dropped flag must match both the cleared current session and
// the ended report of the same heartbeat.
TEST(SessionObservation, LivenessVerdicts) {
  struct Case {
    const char* name;
    tqservice::SessionEvent ev;
    Result<tqservice::LocalScan> scan;
    std::function<Result<std::string>(const std::string&)> forUser;
    std::function<Result<tqservice::DesktopOwner>()> any;
    bool dropped;
    std::string logged;
  };
  auto noDesktop = [](const std::string&) -> Result<std::string> { return std::string(); };
  auto desktop = [](const std::string&) -> Result<std::string> { return std::string(":5"); };
  auto observerDown = [](const std::string&) -> Result<std::string> { return Fail(Error("no /proc")); };
  auto nobody = []() -> Result<tqservice::DesktopOwner> { return tqservice::DesktopOwner{}; };
  auto someone = []() -> Result<tqservice::DesktopOwner> { return tqservice::DesktopOwner{":7", "bob"}; };
  // The table's rows show that drops happen only on positive evidence: an id missing from a
  // complete walk, an owner without a desktop, or no desktop at all. A failed walk, a failed
  // observer, another owner's desktop or an empty session id keeps the observation.
  std::vector<Case> cases = {
      {"id among the observed", event("s1"), scanOf({{.PID = 4, .SessionID = "s1"}}), noDesktop, nobody, false, ""},
      {"other ids only", event("s1"), scanOf({{.PID = 4, .SessionID = "s2"}}), desktop, someone, true,
       "reason=\"the session id is not among the observed ones\" live_sessions=1"},
      {"walk failed", event("s1"), Fail(Error("walk failed")), noDesktop, nobody, false, ""},
      {"no ids, owner without desktop", event("s1"), scanOf({{.PID = 4}}), noDesktop, someone, true,
       "reason=\"the session owner has no desktop left on this VM\""},
      {"no ids, owner with desktop", event("s1"), scanOf({{.PID = 4}}), desktop, nobody, false, ""},
      {"no ids, observer down", event("s1"), scanOf({{.PID = 4}}), observerDown, nobody, false,
       "msg=\"session liveness: the desktop observer is unavailable, keeping the observation\" component=agent "
       "session_id=s1 username=alice error=\"no /proc\""},
      {"unreadable candidate, no user, nobody's desktop", event("s1", ""), scanOf({{.PID = 4, .SessionID = "s2"}}, 1),
       desktop, nobody, true, "reason=\"no session desktop is left on this VM\""},
      {"unreadable candidate, someone's desktop", event("s1", ""), scanOf({}, 2), desktop, someone, false,
       "msg=\"session liveness: a session desktop is still alive, keeping the observation\" component=agent "
       "session_id=s1 display=:7 owner=bob"},
      {"empty session id", event(""), scanOf({}), noDesktop, nobody, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The lambda captures the case by reference, and the case outlives the fixture built in this
    // iteration.
    f.probe->scan = [&c] { return c.scan; };
    f.probe->forUser = c.forUser;
    f.probe->any = c.any;
    auto a = f.make();
    access(*a).handleSessionEvent(c.ev);
    access(*a).handleHeartbeat(Context::Background());
    auto req = f.broker->last();
    EXPECT_EQ(!access(*a).session().currentSession().has_value(), c.dropped);
    ASSERT_TRUE(req.session);
    EXPECT_EQ(req.session->ended, c.dropped);
    if (!c.logged.empty()) {
      EXPECT_THAT(f.logs->text(), HasSubstr(c.logged));
    }
    // Only this row has an unreadable candidate and falls through to the observer, so only here is
    // the fallback message expected.
    if (c.name == std::string("unreadable candidate, no user, nobody's desktop")) {
      EXPECT_THAT(f.logs->text(), HasSubstr("session liveness: the walk could not inspect every candidate, falling "
                                            "back to the desktop observer\" component=agent session_id=s1 "
                                            "unreadable=1 live_sessions=1"));
    }
  }
}

TEST(SessionObservation, AnEventDuringTheCheckPreventsTheDrop) {
  Fixture f;
  auto a = f.make();
  const auto ev = event("s1");
  access(*a).handleSessionEvent(ev);
  // Ids are not observable, so the verdict comes from the desktop observer;
  // the event lands while it is being asked, i.e. after the observation and
  // before the drop.
  f.probe->scan = [] { return scanOf({{.PID = 4}}); };
  // The first desktop query injects an identical event, which bumps the generation, between the
  // observation and dropStale.
  std::atomic<int> asked{0};
  f.probe->forUser = [&](const std::string&) -> Result<std::string> {
    if (asked++ == 0) access(*a).handleSessionEvent(ev);  // same content, newer generation
    return std::string();
  };
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_TRUE(access(*a).session().currentSession());
  EXPECT_FALSE(f.broker->last().session->ended);
  EXPECT_THAT(f.logs->text(), ::testing::Not(HasSubstr("dropping stale observation")));

  // Without the interleaved event the same evidence drops it.
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_FALSE(access(*a).session().currentSession());
  EXPECT_TRUE(f.broker->last().session->ended);
}

TEST(SessionObservation, LocalStreamsMember) {
  Fixture f;
  // The start time has a 400 ms fraction so that truncation to whole seconds can be seen.
  auto started = SysTime(std::chrono::seconds(1700000000)) + 400ms;
  f.probe->scan = [&] {
    return scanOf({{.PID = 7, .SessionID = "b", .Username = "u", .Display = ":1", .StartedAt = started},
                   {.PID = 3, .SessionID = "a"}},
                  2);
  };
  auto a = f.make();
  access(*a).handleHeartbeat(Context::Background());
  auto ls = f.broker->last().local_streams;
  // Sessions keep the scan's order. The unreadable count is reported as given, and a session
  // without a start time reports none.
  ASSERT_TRUE(ls && ls->sessions);
  EXPECT_TRUE(ls->observed);
  EXPECT_EQ(ls->unreadable, 2);
  ASSERT_EQ(ls->sessions->size(), 2u);
  EXPECT_EQ((*ls->sessions)[0].session_id, "b");
  // The reported start time loses its sub-second part.
  EXPECT_EQ((*ls->sessions)[0].started_at, started - 400ms);
  EXPECT_FALSE((*ls->sessions)[1].started_at);
  EXPECT_EQ(broker::ToJSON((*ls->sessions)[0])["started_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(f.broker->last().tq_core_status, "session_observed");

  // A failed scan reports observed false with the error text and no session list.
  f.probe->scan = [] { return Result<tqservice::LocalScan>(Fail(Error("process snapshot: boom"))); };
  access(*a).handleHeartbeat(Context::Background());
  ls = f.broker->last().local_streams;
  EXPECT_FALSE(ls->observed);
  EXPECT_EQ(ls->error, "process snapshot: boom");
  EXPECT_FALSE(ls->sessions);

  // A successful empty scan gives an empty list, not an absent one.
  f.probe->scan = [] { return scanOf({}); };
  access(*a).handleHeartbeat(Context::Background());
  ASSERT_TRUE(f.broker->last().local_streams->sessions);
  EXPECT_TRUE(f.broker->last().local_streams->sessions->empty());

  // A null probe is reported as unsupported rather than as a scan error.
  f.deps.probe = nullptr;
  auto noProbe = f.make();
  access(*noProbe).handleHeartbeat(Context::Background());
  ls = f.broker->last().local_streams;
  EXPECT_FALSE(ls->observed);
  EXPECT_EQ(ls->error, "local session probe is not supported on this OS");
}

TEST(SessionProbe, AnswersAndStaleness) {
  Fixture f;
  f.probe->scan = [] { return scanOf({{.PID = 4, .SessionID = "s1"}}); };
  auto a = f.make();
  access(*a).handleSessionEvent(event("s1"));
  auto ctx = Context::Background();

  // A probe request arrives in a reply, so its answer can only travel with the following
  // heartbeat.
  f.broker->reply({.session_probe = broker::SessionProbeRequest{"s1", 7}});
  access(*a).handleHeartbeat(ctx);
  EXPECT_FALSE(f.broker->last().session_probe);
  access(*a).handleHeartbeat(ctx);  // carries the answer; its reply carries no probe
  auto p = f.broker->last().session_probe;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session_id, "s1");
  EXPECT_EQ(p->version, 7);
  EXPECT_TRUE(p->observed);
  EXPECT_FALSE(p->gone);
  access(*a).handleHeartbeat(ctx);
  // The answer is sent once; the heartbeat after that carries no probe.
  EXPECT_FALSE(f.broker->last().session_probe);  // offered until the next successful heartbeat only

  // An event after the answer makes it stale.
  f.broker->reply({.session_probe = broker::SessionProbeRequest{"s1", 8}});
  access(*a).handleHeartbeat(ctx);
  // This event lands after the probe was answered, so the stored answer's generation is outdated
  // and it is withheld.
  access(*a).handleSessionEvent(event("s1", "alice", false));
  access(*a).handleHeartbeat(ctx);
  EXPECT_FALSE(f.broker->last().session_probe);

  // An event while the probe looks: answered, but not observed.
  std::atomic<bool> inject{true};
  // An event arriving during the scan makes the answer unobserved even though the scan succeeded.
  // A second run without interference is observed.
  f.probe->scan = [&]() -> Result<tqservice::LocalScan> {
    if (inject.exchange(false)) access(*a).handleSessionEvent(event("s1"));
    return scanOf({});
  };
  auto r = access(*a).runSessionProbe(broker::SessionProbeRequest{"s1", 9});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->observed);
  EXPECT_FALSE(r->gone);
  r = access(*a).runSessionProbe(broker::SessionProbeRequest{"s1", 10});
  EXPECT_TRUE(r->observed);
  EXPECT_TRUE(r->gone);  // nothing streams on this VM
  // No request yields no answer.
  EXPECT_FALSE(access(*a).runSessionProbe(std::nullopt));

  // A server the walk could not inspect: absence is not proven.
  f.probe->scan = [] { return scanOf({}, 1); };
  // One uninspectable candidate means absence is not proven, so the answer is neither observed nor
  // gone.
  r = access(*a).runSessionProbe(broker::SessionProbeRequest{"s1", 11});
  EXPECT_FALSE(r->observed);
  EXPECT_FALSE(r->gone);

  // An unsupported probe cannot observe anything.
  f.probe->supported = false;
  r = access(*a).runSessionProbe(broker::SessionProbeRequest{"s1", 11});
  EXPECT_FALSE(r->observed);
}

TEST(SessionIdentityWiring, EventsWriteAndDropsClear) {
  Fixture f;
  fs::create_directories(f.dir + "/data");
  auto a = f.make();
  // An event with an empty session id writes no identity file.
  access(*a).handleSessionEvent(event(""));
  EXPECT_FALSE(fs::exists(f.identityPath()));
  access(*a).handleSessionEvent(event("s1", "alice", false));
  access(*a).handleSessionEvent(event("s1", "alice", true));
  auto rec = access(*a).session().loadIdentity();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->session_id, "s1");
  EXPECT_EQ(rec->display, ":5");
  EXPECT_FALSE(IsZero(rec->connected_at));
  EXPECT_LE(rec->started_at, rec->connected_at);
  // The snapshot is usable when a live session carries its id, and unusable when nothing is live
  // and the scan reported no error.
  EXPECT_TRUE(access(*a).session().persistUsable(rec, {{.PID = 1, .SessionID = "s1"}}, std::nullopt));
  EXPECT_FALSE(access(*a).session().persistUsable(rec, {}, std::nullopt));

  // A damaged file reads as absent with a warning. The next event replaces it instead of failing.
  std::ofstream(f.identityPath()) << "{oops";
  EXPECT_FALSE(access(*a).session().loadIdentity());
  EXPECT_THAT(f.logs->text(), HasSubstr("session identity: reading persisted snapshot failed"));
  access(*a).handleSessionEvent(event("s1"));  // rewrites the damaged file
  EXPECT_TRUE(access(*a).session().loadIdentity());
  access(*a).session().clearIdentity();
  EXPECT_FALSE(fs::exists(f.identityPath()));
}

// --- Readiness watch ------------------------------------------------------------

class SwitchableTQ final : public TQServiceAPI {
 public:
  TQStatus Status(const Context&) override {
    std::lock_guard lk(mu);
    callers.insert(std::this_thread::get_id());
    return {running ? "running" : "stopped", ""};
  }
  void set(bool r) {
    std::lock_guard lk(mu);
    running = r;
  }
  size_t callerCount() {
    std::lock_guard lk(mu);
    return callers.size();
  }
  std::mutex mu;
  bool running = false;
  std::set<std::thread::id> callers;
};

TEST(ReadinessWatch, OneWatchRequestsABeatWhenTheDesktopBecomesReady) {
  Fixture f;
  auto tq = std::make_shared<SwitchableTQ>();
  f.deps.tq = tq;
  ManualClock clock;
  f.deps.options.clock = &clock;
  // A one-hour interval keeps the ticker quiet, so any second heartbeat must have been requested
  // by the watch.
  f.deps.options.heartbeatInterval = 1h;
  auto a = f.make();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&] { ASSERT_TRUE(a->Run(ctx)); });
  ASSERT_TRUE(WaitUntil([&] { return f.broker->requests().size() >= 1; }));
  // The service reports stopped, so the first beat is not ready and starts a watch.
  EXPECT_EQ(f.broker->requests()[0].desktop_readiness.value()["ready"], false);
  EXPECT_TRUE(access(*a).readinessWatching());

  // Further not-ready heartbeats start nothing new: one poll later only the
  // run loop and one watch have asked the service.
  access(*a).kickReadinessWatch(ctx, desktopready::Report{.Ready = false});
  access(*a).kickReadinessWatch(ctx, desktopready::Report{.Ready = false});
  // Exactly two timers are pending: the heartbeat ticker and the single watch's poll.
  ASSERT_TRUE(clock.AwaitPending(2));  // the heartbeat ticker and the watch's
  EXPECT_EQ(clock.Pending(), 2u);
  // After one five-second poll, only the run loop's thread and one watch thread have asked, and no
  // extra beat was sent.
  clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return tq->callerCount() >= 2; }));
  EXPECT_EQ(tq->callerCount(), 2u);
  EXPECT_EQ(f.broker->requests().size(), 1u);

  // The service starts answering: at the watch's next poll it asks for a
  // beat and ends.
  tq->set(true);
  clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return f.broker->requests().size() >= 2; }));
  EXPECT_EQ(f.broker->requests()[1].desktop_readiness.value()["ready"], true);
  EXPECT_TRUE(WaitUntil([&] { return !access(*a).readinessWatching(); }));

  // A later not-ready report starts a new watch, which the shutdown ends.
  tq->set(false);
  // A not-ready kick starts a new watch, and a ready kick does not stop it; cancelling the run
  // context does.
  access(*a).kickReadinessWatch(ctx, desktopready::Report{.Ready = false});
  EXPECT_TRUE(access(*a).readinessWatching());
  access(*a).kickReadinessWatch(ctx, desktopready::Report{.Ready = true});
  cancel();
  run.join();
  EXPECT_TRUE(WaitUntil([&] { return !access(*a).readinessWatching(); }));
  auto reqs = f.broker->requests();
  // The last heartbeat, sent during shutdown, reports agent_stopping as its reason.
  EXPECT_EQ(reqs.back().desktop_readiness.value()["reasons"], JsonMap::array({"agent_stopping"}));
}

// With the service running and setup complete, the beat is ready and no watch starts, not even
// from a kick without a report.
TEST(ReadinessWatch, ReadyHeartbeatStartsNone) {
  Fixture f;  // service running, setup complete
  auto a = f.make();
  access(*a).handleHeartbeat(Context::Background());
  EXPECT_EQ(f.broker->last().desktop_readiness.value()["ready"], true);
  EXPECT_FALSE(access(*a).readinessWatching());
  access(*a).kickReadinessWatch(Context::Background(), std::nullopt);
  EXPECT_FALSE(access(*a).readinessWatching());
}

}  // namespace
}  // namespace tq::agent
