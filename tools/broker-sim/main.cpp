// tq-broker-sim: the broker substitute as a program (see README.md).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "internal/base/context.h"
#include "tools/broker-sim/sim.h"

namespace {

// Shown as the --help footer: the agent endpoints and the admin API that sim.cpp serves.
constexpr const char* kAdminHelp = R"(
Agent-facing endpoints (as the agent calls them):
  POST /api/v1/agent/enroll          one-time enrollment tokens -> agent id, JWT (with an aui claim)
  POST /api/v1/agent/heartbeat       reply = base parts + the next queued part, with a Date header
  GET  /api/v1/agent/config          If-None-Match "rev-N" -> 304, else 200 + X-Config-Revision
  GET  /api/v1/sso/jwks              Ed25519 key set (bare document)
  POST /api/v1/agent/sso/secret      200 {status, secret}; 404 unknown token; 409 replayed token
  POST /api/v1/agent/metrics         200 ingest result (429 through a fault rule)
  GET  /api/v1/agent-releases/ID/descriptor|download   signed descriptor and the binary
  PUT  /upload/NAME?sig=S            presigned upload target

Admin API (JSON; loopback use only, no authentication):
  POST   /admin/enrollment-tokens  {token?, agent_id?, vm_id?, update_instance_id?} -> {token}
  POST   /admin/tokens             {agent_id?, aui?} -> {jwt}
  PUT    /admin/heartbeat/base     {...HeartbeatResponse members} sent in every reply (PATCH merges)
  POST   /admin/heartbeat/queue    {...members, refresh_jwt?} merged into the next reply only
  DELETE /admin/heartbeat/queue
  PUT    /admin/config             {revision?, document?}
  POST   /admin/jwks/rotate        {drop_old?} -> {kid} (the new kid also goes into the base reply)
  POST   /admin/domain-secrets     {sso_token, secret, status?}
  POST   /admin/releases           {file, version, release_id?, min_version?, product?, os?, arch?,
                                    channel?, alg?, sig?, bare?, offer?, descriptor_overrides?}
  POST   /admin/presign            {name?} -> {url}
  GET    /admin/uploads            GET /admin/uploads/NAME returns the stored bytes
  POST   /admin/faults             {method?, path (exact or prefix*), status?, body?, headers?,
                                    delay_ms?, drop?, count? (default 1, -1 forever)}
  DELETE /admin/faults
  PUT    /admin/clock              {offset_seconds, omit_date?}
  PUT    /admin/settings           {auto_ack_session_reports?}
  GET    /admin/requests           ?since=SEQ&path=P   every agent request in order
  GET    /admin/requests/wait      ?path=P&count=N&since=SEQ&timeout_ms=T  (408 on timeout)
  DELETE /admin/requests
  GET    /admin/state
  POST   /admin/shutdown
)";

}  // namespace

int main(int argc, char** argv) {
  // Called before Start creates any thread, because threads inherit the signal mask of the thread
  // that creates them.
  tq::BlockSignalsForWaiting();
  tq::brokersim::Options opts;
#ifdef TQ_DEV_RELEASE_SEED
  // A build-time seed path becomes the default signing seed; --release-seed replaces it.
  opts.release_seed_path = TQ_DEV_RELEASE_SEED;
#endif
  CLI::App app{"tq-broker-sim: a broker substitute for developing and testing tq-agent."};
  app.footer(kAdminHelp);
  app.add_option("--listen", opts.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", opts.port, "Port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--tls-cert", opts.tls_cert, "PEM certificate chain: serve HTTPS (with --tls-key)");
  app.add_option("--tls-key", opts.tls_key, "PEM private key of --tls-cert");
  app.add_option("--release-seed", opts.release_seed_path,
                 "File with the base64 raw 32-byte Ed25519 seed that signs release descriptors")
      ->capture_default_str();
  app.add_option("--enroll-token", opts.enroll_tokens, "One-time enrollment token to accept (repeatable)");
  app.add_flag("--no-auth", opts.no_auth, "Accept any bearer token, not only the ones this broker issued");
  app.add_option("--max-logged-requests", opts.max_logged_requests, "Agent requests kept for /admin/requests")
      ->capture_default_str();
  app.add_option("--max-tokens", opts.max_tokens, "Issued tokens remembered; the oldest is forgotten beyond it")
      ->capture_default_str();
  // Limited to 0 to 3600 seconds; it also bounds how long Stop waits on idle kept-alive
  // connections.
  app.add_option("--keep-alive-timeout", opts.keep_alive_timeout_s, "Seconds an idle connection stays open")
      ->check(CLI::Range(0, 3600))
      ->capture_default_str();
  // Returns from main with CLI11's exit code on a parse error or after printing help.
  CLI11_PARSE(app, argc, argv);

  tq::brokersim::BrokerSim sim(opts);
  // Start returns only once the accept loop runs, so the port printed below already takes
  // connections.
  auto port = sim.Start();
  if (!port) {
    std::fprintf(stderr, "tq-broker-sim: %s\n", port.error().what());
    return 1;
  }
  // First line of stdout: tests and the demo read the port from it.
  std::printf("listening on %s:%d\n", opts.host.c_str(), *port);
  std::fflush(stdout);
  // The loop ends on a signal through the context, or when the simulator stops running after POST
  // /admin/shutdown or a failed accept loop; it rechecks every 100 ms.
  auto ctx = tq::WithSignals(tq::Context::Background());
  while (!ctx.Done() && sim.Running()) ctx.WaitFor(std::chrono::milliseconds(100));
  // Workers serving idle kept-alive connections would hold a clean stop for
  // seconds; give it a moment, then leave regardless.
  std::atomic<bool> stopped{false};
  // Stop runs on a detached thread so main can give up on it; stopped is atomic because both
  // threads touch it.
  std::thread([&] {
    sim.Stop();
    stopped = true;
  }).detach();
  // Waits at most 20 × 50 ms, one second, for Stop to finish.
  for (int i = 0; i < 20 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::fflush(stdout);
  // _Exit skips stdio flushing and all destructors, hence the flush above, and sim's destructor
  // never waits on a Stop still running.
  std::_Exit(0);
}
