// The client and the listener against the real tq-service-sim program.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/tqservice/client.h"
#include "internal/tqservice/listener.h"
#include "tests/support/os.h"
#include "tests/support/procs.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tq::tqservice {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Waits up to five seconds for the listener to queue the next session event; an empty optional
// means none arrived, and callers that need an event assert on it.
std::optional<SessionEvent> nextEvent(SessionQueue& q) { return q.RecvFor(5s); }

// Drives one simulator through creating a session, stopping it and a one-shot fault, and checks
// the events it pushes to the listener and the stop style the client learns.
TEST(WithSimulator, SessionLifeStopFallbackAndEvents) {
  // The root is keyed by this process's id so parallel runs do not share simulator files, and
  // anything left from an earlier run is removed first.
  std::string root = std::filesystem::temp_directory_path() / ("tqsim-" + std::to_string(testsupport::OwnPid()));
  std::filesystem::remove_all(root);

  auto queue = NewSessionQueue();
  // Address port 0 lets the system pick a free port, and WaitListening reports which one so the
  // simulator can be pointed at it.
  Listener listener("127.0.0.1:0", queue, log::Logger(log::NewTextHandler(log::StderrWriter())));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Start blocks until the context is cancelled, so it runs on its own thread; the init-capture
  // copies ctx into the lambda by value.
  auto done = std::async(std::launch::async, [&, c = ctx] { return listener.Start(c); });
  auto eventsPort = listener.WaitListening(5s);
  ASSERT_TRUE(eventsPort);

  {
    // The simulator pushes session events to this listener, accepts only camel-case stop payloads,
    // and waits 50 ms before ending a session and before the server exits.
    testsupport::ServiceSim sim(root, {"--agent-events", fmt::format("127.0.0.1:{}", *eventsPort), "--stop-accept",
                                       "camel", "--session-end-delay-ms", "50", "--server-exit-delay-ms", "50"});
    ASSERT_GT(sim.port(), 0);
    httplib::Client admin("127.0.0.1", sim.port());
    auto created = admin.Post("/_admin/sessions", R"({"user":"bob","client_id":"c1"})", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 201) << created->body;
    json s = json::parse(created->body);
    std::string id = s["session_id"];
    int pid = s["server_pid"];

    // Creating a session pushes a created event that carries the new session's id, its user and a
    // connected flag.
    auto ev = nextEvent(*queue);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->action, "created");
    EXPECT_EQ(ev->session_id, id);
    EXPECT_EQ(ev->user, "bob");
    EXPECT_TRUE(ev->connected);

    // The fake server runs under the executable name of config.json.
    std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid));
    EXPECT_EQ(exe, root + "/opt/veltano/service/bin/Veltano-server");
    std::ifstream envf(fmt::format("/proc/{}/environ", pid));
    std::stringstream envs;
    envs << envf.rdbuf();
    // /proc/<pid>/environ holds NUL-separated entries, so matching the trailing NUL makes the
    // session id match in full and not as the prefix of a longer id.
    EXPECT_NE(envs.str().find("TQ_SESSION_ID=" + id + std::string(1, '\0')), std::string::npos);
    EXPECT_NE(envs.str().find("USER=bob"), std::string::npos);

    auto transport = http::Transport::New({});
    Client client("127.0.0.1", sim.port(), *transport);
    EXPECT_EQ(client.SessionStatus(Context(), id).first, StateRunning);

    // The first attempt sends both key styles and the simulator refuses it; the client then falls
    // back to camel alone, which succeeds and is remembered.
    auto [result, err] = client.StopSession(Context(), {id, "c1", "bob", ""});
    ASSERT_FALSE(err) << err->message();
    EXPECT_EQ(result.Dialect, "camel");
    EXPECT_EQ(client.rememberedDialect(), StopDialect::camel);

    auto calls = admin.Get("/_admin/calls?endpoint=stop");
    ASSERT_TRUE(calls);
    json list = json::parse(calls->body);
    // Two stop calls reach the simulator: the refused both-style payload (400), then the accepted
    // camel one (200), which has no snake-case session_id key.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["status"], 400);
    EXPECT_EQ(list[1]["status"], 200);
    EXPECT_FALSE(list[1]["data"].contains("session_id"));

    ev = nextEvent(*queue);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->action, "stopped");
    EXPECT_FALSE(ev->connected);
    EXPECT_EQ(client.SessionStatus(Context(), id).first, StateMissing);
    // The server exits after its 50 ms delay; polling every 20 ms for up to 2 s leaves room for
    // scheduling jitter.
    EXPECT_TRUE(WaitUntil([&] { return !testsupport::ProcessExists(pid); }, 2s, 20ms))
        << "server process still running";

    // Injected status for one call, then normal service again.
    auto put = admin.Put("/_admin/faults/stop", R"({"status":503,"count":1})", "application/json");
    ASSERT_TRUE(put);
    auto s2 = json::parse(admin.Post("/_admin/sessions", "{}", "application/json")->body);
    (void)nextEvent(*queue);
    // The injected 503 is used up by this call and maps to ErrStopCapacity. That is not a key
    // refusal, so no other style is tried, and the next call gets normal service.
    auto [r1, e1] = client.StopSession(Context(), {s2["session_id"], "", "", ""});
    ASSERT_TRUE(e1);
    EXPECT_TRUE(Is(*e1, ErrStopCapacity));
    auto [r2, e2] = client.StopSession(Context(), {s2["session_id"], "", "", ""});
    EXPECT_FALSE(e2);
  }
  // Cancelling the context ends Start, and done.get() waits for the listener thread and returns
  // Start's result, which is expected to be true.
  cancel();
  EXPECT_TRUE(done.get());
  std::filesystem::remove_all(root);
}

// Checks that a delay fault with count 1 slows exactly one /ping, and that --max-log-entries 3
// keeps the call log at three entries after five pings.
TEST(WithSimulator, DelayOnlyFaultsExpireAndLogsAreCapped) {
  std::string root = std::filesystem::temp_directory_path() / ("tqsim-cap-" + std::to_string(testsupport::OwnPid()));
  std::filesystem::remove_all(root);
  {
    testsupport::ServiceSim sim(root, {"--max-log-entries", "3"});
    ASSERT_GT(sim.port(), 0);
    httplib::Client admin("127.0.0.1", sim.port());
    // The fault holds one /ping reply for 1500 ms, and its count of 1 makes it expire after that
    // reply.
    auto put = admin.Put("/_admin/faults/ping", R"({"delay_ms":1500,"count":1})", "application/json");
    ASSERT_TRUE(put && put->status == 200);
    auto timed = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = admin.Get("/ping");
      EXPECT_TRUE(r && r->status == 200);
      return std::chrono::steady_clock::now() - t0;
    };
    EXPECT_GE(timed(), 1500ms);
    EXPECT_LT(timed(), 1000ms);  // the one delayed reply was used up
    for (int i = 0; i < 3; ++i) (void)timed();
    auto calls = admin.Get("/_admin/calls");
    ASSERT_TRUE(calls);
    EXPECT_EQ(json::parse(calls->body).size(), 3u);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tq::tqservice
