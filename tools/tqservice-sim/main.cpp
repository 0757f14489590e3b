// tq-service-sim: a stand-in for the TQ Service, for development, tests and
// the demo. It serves the service's loopback HTTP API, pushes session events
// to the agent's listener, runs one fake streaming-server process per live
// session and is driven through an admin API under /_admin/ (see README.md).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/base/paths.h"
#include "tools/tqservice-sim/sim.h"

namespace {

// Directory of the running executable, read from /proc/self/exe; readlink does not terminate its
// result, so the returned length builds the string, and any failure gives ".".
std::string ownDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

}  // namespace

// Defaults that need runtime paths are set before the options are added, so capture_default_str
// shows them in the help and flags override them.
int main(int argc, char** argv) {
  tq::tqsim::Options opts;
  opts.serviceDir = tq::TQServiceDir();
  // The fake server is expected beside this binary unless --server-helper names another.
  opts.serverHelper = ownDir() + "/tq-fake-streaming-server";

  CLI::App app{
      "tq-service-sim: a substitute for the TQ Service.\n\n"
      "Serves /ping, /info, /session_status, /stop, /policy_add, /policy_remove,\n"
      "/policy_list and /metrics/{sessions,sessions/<id>/window,vm}; pushes a session\n"
      "event line to the agent's listener after every session change (retrying on\n"
      "503); starts a fake streaming-server process per live session, named after\n"
      "server_exe of <service-dir>/config.json (written with defaults when missing).\n"
      "The admin API under /_admin/ on the same port creates, connects, disconnects,\n"
      "idles and ends sessions, sets /stop key-style strictness, injects statuses and\n"
      "delays per endpoint, edits the policy table and reports every call the agent\n"
      "made, in order. See tools/tqservice-sim/README.md.",
      "tq-service-sim"};
  app.add_option("--address", opts.address, "address to listen on")->capture_default_str();
  app.add_option("--port", opts.port,
                 "port to listen on; 0 picks a free one. The first line on standard output is\n"
                 "\"listening on <address>:<port>\"")
      ->capture_default_str();
  app.add_option("--service-dir", opts.serviceDir,
                 "service directory holding config.json and the server executable\n"
                 "(default: /opt/veltano/service under $TQ_AGENT_ROOT)")
      ->capture_default_str();
  app.add_option("--agent-events", opts.agentEventsAddr, "the agent's session-event listener, host:port")
      ->capture_default_str();
  app.add_option("--server-helper", opts.serverHelper, "the fake streaming-server program to install and run")
      ->capture_default_str();
  app.add_option("--service-version", opts.version, "version reported by /info and /metrics/vm")->capture_default_str();
  app.add_option("--stop-accept", opts.stopAccept,
                 "key styles /stop accepts: both, camel, snake (others are \"unexpected field\"),\n"
                 "or any (unknown keys ignored)")
      ->check(CLI::IsMember({"both", "camel", "snake", "any"}))
      ->capture_default_str();
  app.add_option("--session-end-delay-ms", opts.sessionEndDelayMs,
                 "time from an accepted /stop until the session is gone")
      ->capture_default_str();
  app.add_option("--server-exit-delay-ms", opts.serverExitDelayMs,
                 "time from an accepted /stop until the server process ends; negative: never\n"
                 "(a stuck server)")
      ->capture_default_str();
  app.add_option("--push-attempts", opts.pushAttempts, "attempts per event push (503 or refused)")
      ->capture_default_str();
  app.add_option("--push-retry-ms", opts.pushRetryMs, "pause between push attempts")->capture_default_str();
  app.add_option("--max-log-entries", opts.maxLogEntries, "calls and pushes kept for the admin API")
      ->capture_default_str();
  // On bad arguments or --help this returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // SIGINT/SIGTERM are taken with sigwait; server processes reset the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before the simulator and server threads start, so each inherits the mask and only the
  // sigwait below takes these signals.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Ended server processes are reaped by the kernel.
  signal(SIGCHLD, SIG_IGN);
  // A write to a closed socket then fails with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The constructor already starts the simulator's threads; Init must succeed before any route is
  // served.
  tq::tqsim::Simulator sim(opts);
  if (auto s = sim.Init(); !s) {
    fmt::print(stderr, "tq-service-sim: {}\n", s.error().message());
    return 1;
  }
  httplib::Server srv;
  sim.Register(srv);
  int port = opts.port;
  // With port 0, bind_to_any_port returns the port chosen; a failed bind in either branch leaves
  // port at 0 or below.
  if (port == 0) {
    port = srv.bind_to_any_port(opts.address);
  } else if (!srv.bind_to_port(opts.address, port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "tq-service-sim: cannot listen on {}:{}\n", opts.address, opts.port);
    return 1;
  }
  // Callers that passed --port 0 read this line to learn the port; the flush matters when stdout
  // is a pipe, where output would otherwise wait in a buffer.
  fmt::print("listening on {}:{}\n", opts.address, port);
  std::fflush(stdout);

  std::thread server([&] { srv.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the join hang.
  for (int i = 0; i < 5000 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int sig = 0;
  // The main thread sleeps here until SIGINT or SIGTERM arrives.
  sigwait(&sigs, &sig);
  // The HTTP server is stopped and its thread joined before Shutdown, which then joins the
  // simulator's threads and sends SIGTERM to each server process it still knows.
  srv.stop();
  server.join();
  sim.Shutdown();
  return 0;
}
