/*
 * Tests resolveStopTarget, which picks the session a stop command aims at and where each of its
 * details comes from. The Fixture holds one value per source: the current session event, the
 * persisted target, the live scan and its error. On each call it binds them into TargetSources and
 * a FakeProbe, decodes the payload into a StopCommand and captures log lines in a sink. The tests
 * check the precedence of id sources, the refusal when a strict or vm-scoped command names a
 * session other than the one observed, and that user, client, display and times follow the chosen
 * id while excluded clients are skipped.
 */
#include "internal/agent/stop_target.h"

#include <gtest/gtest.h>

#include "tests/support/stop_fakes.h"

namespace tq::agent {
namespace {

using tqservice::LocalSession;
using tqservice::SessionEvent;
using tqservice::stoptest::FakeProbe;
using tqservice::stoptest::liveSession;

// The event is always connected and its display defaults to ":1". Cases below pass empty strings
// to make the event lack an id, client or user.
SessionEvent event(std::string id, std::string client, std::string user, std::string display = ":1") {
  SessionEvent ev;
  ev.session_id = std::move(id);
  ev.client_id = std::move(client);
  ev.user = std::move(user);
  ev.display = std::move(display);
  ev.connected = true;
  return ev;
}

// Each field is one source the resolver reads. resolve rebinds them on every call, so changes
// between calls (as in the excluded-client sequence) are seen.
struct Fixture {
  std::optional<SessionEvent> current;
  std::optional<PersistedTarget> persisted;
  std::vector<LocalSession> live;
  std::optional<std::string> scanError;
  FakeProbe probe;
  std::shared_ptr<tqservice::stoptest::LogSink> sink = std::make_shared<tqservice::stoptest::LogSink>();

  // excluded lists client ids the resolver must not pick. The lambdas capture this and read the
  // fields only when the resolver calls them, so the Fixture must outlive the call.
  ResolvedTarget resolve(const StopPayload& payload, const std::set<std::string>& excluded = {}) {
    probe.scanError = scanError;
    probe.sessions = [this] { return live; };
    TargetSources src;
    src.currentSession = [this] { return current; };
    // The persisted target is returned whatever the live sessions or scan error are, so each case
    // sets the identity source directly.
    src.usableIdentity = [this](const std::vector<LocalSession>&, const std::optional<Error>&) { return persisted; };
    src.probe = &probe;
    return resolveStopTarget(src, StopCommand::decode(payload), excluded, tqservice::stoptest::captureLogger(sink));
  }
};

// With a plain hint B and an observed event A, the event wins and a log line records the
// disagreement. Adding strict_target or vm_scoped turns the same disagreement into an
// identity_moved refusal, while the target still reports A from the event.
TEST(ResolveStopTargetTest, LocalObservationWinsUnlessStrict) {
  Fixture f;
  f.current = event("A", "CA", "alice");
  auto r = f.resolve({{"tqs_session_id", "B"}});
  EXPECT_EQ(toString(r.refusal), "");
  EXPECT_EQ(r.target.sessionID, "A");
  EXPECT_EQ(toString(r.target.idSource), "event");
  EXPECT_EQ(r.target.clientID, "CA");
  EXPECT_EQ(toString(r.target.clientSource), "event");
  EXPECT_EQ(toString(r.target.userSource), "event");
  EXPECT_EQ(r.target.sessionType, "dummy");
  EXPECT_TRUE(f.sink->contains("stop: broker hint disagrees with the local observation, going with the local one"));

  for (const char* key : {"strict_target", "vm_scoped"}) {
    Fixture g;
    g.current = event("A", "CA", "alice");
    auto s = g.resolve({{"tqs_session_id", "B"}, {key, true}});
    EXPECT_EQ(toString(s.refusal), "identity_moved") << key;
    EXPECT_EQ(s.target.sessionID, "A");
    EXPECT_EQ(toString(s.target.idSource), "event");
    EXPECT_TRUE(g.sink->contains("stop: refusing a command whose named target is not the session observed here"));
  }
}

// The cases walk the precedence in order: a strict hint naming a live session, the event, the
// persisted snapshot, a single live session, a hint choosing among several live ones, a bare hint,
// then the payload's session_id. The idSource strings name the source or combination used.
TEST(ResolveStopTargetTest, IdSourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<SessionEvent> current;
    std::optional<PersistedTarget> persisted;
    std::vector<LocalSession> live;
    StopPayload payload;
    std::string id;
    std::string source;
  };
  PersistedTarget snap{"P", "CP", "paul", ":3"};
  std::vector<Case> cases = {
      {"strict hint that is alive beats the event",
       event("A", "", ""),
       std::nullopt,
       {liveSession("A"), liveSession("B")},
       {{"tqs_session_id", "B"}, {"strict_target", true}},
       "B",
       "proc+broker_hint"},
      {"event", event("A", "", ""), snap, {liveSession("X")}, StopPayload::object(), "A", "event"},
      {"event without id falls through", event("", "", ""), snap, {}, StopPayload::object(), "P", "persist"},
      {"single live session with id",
       std::nullopt,
       std::nullopt,
       {liveSession("L")},
       StopPayload::object(),
       "L",
       "proc"},
      {"hint picks one of several",
       std::nullopt,
       std::nullopt,
       {liveSession("L1"), liveSession("L2")},
       {{"tqs_session_id", "L2"}},
       "L2",
       "proc+broker_hint"},
      {"hint alone",
       std::nullopt,
       std::nullopt,
       {},
       {{"tqs_session_id", "B"}, {"session_id", "S"}},
       "B",
       "broker_hint"},
      {"payload session id",
       std::nullopt,
       std::nullopt,
       {liveSession("")},
       {{"session_id", "S"}},
       "S",
       "payload_windows"},
      {"hint of the wrong type is absent",
       std::nullopt,
       std::nullopt,
       {},
       {{"tqs_session_id", 7}, {"session_id", "S"}},
       "S",
       "payload_windows"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.current = c.current;
    f.persisted = c.persisted;
    f.live = c.live;
    auto r = f.resolve(c.payload);
    EXPECT_EQ(toString(r.refusal), "") << c.name;
    EXPECT_EQ(r.target.sessionID, c.id) << c.name;
    EXPECT_EQ(toString(r.target.idSource), c.source) << c.name;
  }

  // With vm_scoped and no id from any source, the resolver refuses with unknown_tqs_session.
  // idSource still reports payload_windows, the last source tried.
  Fixture empty;
  auto r = empty.resolve({{"vm_scoped", true}});
  EXPECT_EQ(toString(r.refusal), "unknown_tqs_session");
  EXPECT_EQ(toString(r.target.idSource), "payload_windows");
}

TEST(ResolveStopTargetTest, DetailsComeFromTheSourcesOfTheChosenId) {
  // Hint only: username and client from the payload.
  Fixture hintOnly;
  // With nothing observed and nothing persisted, the username and client come from the payload
  // alongside the hint.
  auto r = hintOnly.resolve({{"tqs_session_id", "B"}, {"username", "bob"}, {"tqs_client_id", "CB"}});
  EXPECT_EQ(r.target.username, "bob");
  EXPECT_EQ(toString(r.target.userSource), "broker_hint");
  EXPECT_EQ(r.target.clientID, "CB");
  EXPECT_EQ(toString(r.target.clientSource), "broker_hint");

  // The event's client excluded after a 428: the payload's client instead,
  // then the snapshot's.
  Fixture f;
  f.current = event("A", "CA", "alice");
  f.persisted = PersistedTarget{"A", "CP", "paul", ":3"};
  // Excluding CA skips the event's client, so the payload's CB is taken. Excluding CB too falls to
  // the snapshot's CP. Excluding all three leaves the client and its source empty.
  r = f.resolve({{"tqs_client_id", "CB"}}, {"CA"});
  EXPECT_EQ(r.target.clientID, "CB");
  EXPECT_EQ(toString(r.target.clientSource), "broker_hint");
  r = f.resolve({{"tqs_client_id", "CB"}}, {"CA", "CB"});
  EXPECT_EQ(r.target.clientID, "CP");
  EXPECT_EQ(toString(r.target.clientSource), "persist");
  r = f.resolve({{"tqs_client_id", "CB"}}, {"CA", "CB", "CP"});
  EXPECT_EQ(r.target.clientID, "");
  EXPECT_EQ(toString(r.target.clientSource), "");

  // Event without a user: the snapshot's user, display and times.
  Fixture p;
  // The event has id A but no user or display, and the snapshot has the same id. The snapshot
  // therefore supplies the user, display, startedAt and connectedAt.
  p.current = event("A", "CA", "", "");
  PersistedTarget snap{"A", "CP", "paul", ":3"};
  snap.startedAt = SysTime(std::chrono::seconds(1000));
  snap.connectedAt = SysTime(std::chrono::seconds(2000));
  p.persisted = snap;
  r = p.resolve(StopPayload::object());
  EXPECT_EQ(r.target.username, "paul");
  EXPECT_EQ(toString(r.target.userSource), "persist");
  EXPECT_EQ(r.target.display, ":3");
  EXPECT_EQ(r.target.startedAt, snap.startedAt);
  EXPECT_EQ(r.target.connectedAt, snap.connectedAt);

  // A live session with the id: its details first; the event's user still
  // overrides the name but the source stays proc.
  Fixture l;
  // The live session with id A supplies display :9. The event's user replaces the name, but
  // userSource stays proc, and r.live carries back the one-session scan.
  l.live = {liveSession("A", ":9", "procuser")};
  l.current = event("A", "CA", "eventuser", "");
  r = l.resolve(StopPayload::object());
  EXPECT_EQ(toString(r.target.userSource), "proc");
  EXPECT_EQ(r.target.username, "eventuser");
  EXPECT_EQ(r.target.display, ":9");
  EXPECT_EQ(r.live.size(), 1u);

  // A failed scan is returned for the nothing-to-stop verdict.
  Fixture failed;
  // Setting scanError makes the probe's scan fail, and that error comes back in liveErr unchanged.
  failed.scanError = "no /proc";
  r = failed.resolve({{"session_id", "S"}});
  ASSERT_TRUE(r.liveErr);
  EXPECT_EQ(r.liveErr->message(), "no /proc");
}

}  // namespace
}  // namespace tq::agent
