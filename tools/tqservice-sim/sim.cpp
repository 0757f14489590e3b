/*
 * Simulator keeps sessions, policies, injected faults and the call and push logs under mu_, and
 * answers both the agent-facing endpoints and the /_admin/ routes that Register installs on one
 * httplib server. Two background threads started by the constructor share qmu_ and qcv_: the
 * scheduler runs delayed callbacks queued by after(), and the pusher sends queued session-event
 * lines to the agent's listener one at a time, retrying on 503 or no reply. Handlers that change a
 * session call pushEventLocked, which queues a line and logs it with a null status that the pusher
 * fills in later. Handlers take mu_ before qmu_, and both threads drop qmu_ before taking mu_, so
 * the locks are never taken in the opposite order. Init runs before serving and again on
 * /_admin/reload; Shutdown stops the threads and sends SIGTERM to every server process still
 * known.
 */
#include "tools/tqservice-sim/sim.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/timefmt.h"

namespace tq::tqsim {
namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

namespace {

// Relative to the service directory; used when config.json has no server_exe string or an empty
// one.
constexpr const char* kDefaultServerExe = "bin/Veltano-server";

void replyJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void replyText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

// An empty body counts as an empty object, so admin routes whose fields all have defaults accept a
// bare request; anything that is not a JSON object gives nullopt, which callers answer with 400.
std::optional<json> parseBody(const std::string& body) {
  if (body.empty()) return json::object();
  try {
    json j = json::parse(body);
    if (j.is_object()) return j;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// The `data` argument of a command, parsed; nullopt when absent or not JSON.
std::optional<json> dataArg(const httplib::Request& req) {
  if (!req.has_param("data")) return std::nullopt;
  try {
    return json::parse(req.get_param_value("data"));
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// Returns def when the key is missing or holds a non-string, so a number in place of a string is
// treated as absent.
std::string str(const json& j, const char* key, const std::string& def = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}

// Writes one line to the agent's event listener and reads its reply line.
// Returns the reply's status, 0 with `err` set when no reply was read.
int pushOnce(const std::string& hostPort, const std::string& line, std::string& err) {
  // rfind takes the last colon, so an IPv6 literal works: "[::1]:9000" gives host "[::1]", trimmed
  // to "::1" below, and port "9000".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) {
    err = "bad address " + hostPort;
    return 0;
  }
  std::string host = hostPort.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &ai); rc != 0) {
    err = gai_strerror(rc);
    return 0;
  }
  // Only the first getaddrinfo result is tried.
  int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = std::string("connect: ") + strerror(errno);
    if (fd >= 0) close(fd);
    freeaddrinfo(ai);
    return 0;
  }
  freeaddrinfo(ai);
  // Five-second send and receive timeouts stop a listener that accepts but never answers from
  // holding the pusher thread for long.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a peer that closed early into an error here instead of SIGPIPE; a partial
    // send continues from off.
    ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      err = std::string("write: ") + strerror(errno);
      close(fd);
      return 0;
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[512];
  // Reads until a newline arrives or the peer closes or times out; only the text before the first
  // newline is parsed, and a reply with no status field gives 0 with err left empty.
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  try {
    json j = json::parse(reply.substr(0, reply.find('\n')));
    return j.value("status", 0);
  } catch (const json::exception&) {
    err = reply.empty() ? "no reply" : "unreadable reply: " + reply;
    return 0;
  }
}

// Generated quality figures: smooth, deterministic per session and second.
float wave(int index, double t, double base, double amp, double period) {
  // The session index shifts the phase so sessions differ; the result stays within base ± amp,
  // e.g. bitrate 8000 ± 1500 gives 6500 to 9500 kbps, and the same index and time always give the
  // same value.
  return static_cast<float>(base + amp * std::sin(t / period + index));
}

}  // namespace

// Both threads start here, before Init, and wait on qcv_ until a timer or a push is queued or
// Shutdown sets stopping_.
Simulator::Simulator(Options opts) : opts_(std::move(opts)) {
  scheduler_ = std::thread([this] { schedulerLoop(); });
  pusher_ = std::thread([this] { pusherLoop(); });
}

Simulator::~Simulator() { Shutdown(); }

// Idempotent through stopping_, so the call in main and the destructor's call do not both run.
// Timers still queued are dropped unrun and pushes still pending are never sent.
void Simulator::Shutdown() {
  {
    std::lock_guard lk(qmu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // notify_all because the scheduler and the pusher both wait on qcv_.
  qcv_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  if (pusher_.joinable()) pusher_.join();
  std::lock_guard lk(mu_);
  // With both threads joined, no timer callback can run against a session while its server is
  // being signalled.
  for (auto& [id, s] : sessions_) killServerLocked(s);
  // Servers left behind by a negative server exit delay are ended only here.
  for (pid_t pid : strayServers_) kill(pid, SIGTERM);
  strayServers_.clear();
}

// Writes a default config.json only when none exists, then reads whatever is there; text that is
// not valid JSON becomes an empty object, so server_exe falls back to the default and SSO reads as
// disabled.
Status Simulator::Init() {
  std::error_code ec;
  fs::create_directories(opts_.serviceDir, ec);
  if (ec) return Fail(fmt::format("creating {}: {}", opts_.serviceDir, ec.message()));
  fs::path cfg = fs::path(opts_.serviceDir) / "config.json";
  if (!fs::exists(cfg)) {
    json def = {{"server_exe", kDefaultServerExe}, {"sso", {{"enabled", false}}}};
    std::ofstream(cfg) << def.dump(4);
  }
  std::ifstream in(cfg);
  std::stringstream ss;
  ss << in.rdbuf();
  std::lock_guard lk(mu_);
  try {
    config_ = json::parse(ss.str());
  } catch (const json::exception& e) {
    // The real service keeps running on a damaged file; so do we.
    config_ = json::object();
  }
  // Only a JSON true at sso.enabled counts; a missing or non-object sso, or a string "true",
  // leaves the flag false.
  ssoEnabledAtStart_ = false;
  if (config_.is_object()) {
    auto sso = config_.find("sso");
    if (sso != config_.end() && sso->is_object()) {
      auto en = sso->find("enabled");
      ssoEnabledAtStart_ = en != sso->end() && en->is_boolean() && en->get<bool>();
    }
  }
  return Ok();
}

// Backslashes become slashes, so with service dir /d a server_exe of bin\srv gives /d/bin/srv,
// while a path starting with a slash is used as given.
std::string Simulator::serverExecutableLocked() const {
  std::string exe = config_.is_object() ? str(config_, "server_exe") : "";
  if (exe.empty()) exe = kDefaultServerExe;
  std::replace(exe.begin(), exe.end(), '\\', '/');
  if (!exe.empty() && exe.front() == '/') return exe;
  return (fs::path(opts_.serviceDir) / exe).string();
}

// ---------------------------------------------------------------- scheduling

void Simulator::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    // Callbacks later run on the scheduler thread without qmu_ held, so they may take mu_; callers
    // may hold mu_ here because mu_ is always taken before qmu_.
    std::lock_guard lk(qmu_);
    timers_.emplace(Clock::now() + delay, std::move(fn));
  }
  // Wakes the scheduler so a timer due sooner than the one it is waiting for is not missed.
  qcv_.notify_all();
}

// Runs due callbacks one at a time, taking timers_.begin() as the earliest due; a slow callback
// delays every later one.
void Simulator::schedulerLoop() {
  std::unique_lock lk(qmu_);
  while (!stopping_) {
    if (timers_.empty()) {
      qcv_.wait(lk);
      continue;
    }
    auto due = timers_.begin()->first;
    if (Clock::now() < due) {
      // wait_until also returns on any notify, after which the loop looks at the first timer
      // again, which may now be a newer, sooner one.
      qcv_.wait_until(lk, due);
      continue;
    }
    auto fn = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    // qmu_ is released while the callback runs so it can take mu_ and call after() or
    // pushEventLocked, which lock qmu_ themselves.
    lk.unlock();
    fn();
    lk.lock();
  }
}

// Sends queued events strictly one after another in queue order, so the agent receives them in the
// order the session changes were made.
void Simulator::pusherLoop() {
  std::unique_lock lk(qmu_);
  while (true) {
    qcv_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    auto [id, line] = pending_.front();
    pending_.pop_front();
    // qmu_ is dropped before mu_ is taken, keeping the mu_-then-qmu_ order the handlers use.
    lk.unlock();

    std::string target;
    int attempts, retryMs;
    {
      // Settings are read for each event, so a change through /_admin/settings applies from the
      // next event; attempts is never below 1.
      std::lock_guard g(mu_);
      target = opts_.agentEventsAddr;
      attempts = std::max(1, opts_.pushAttempts);
      retryMs = opts_.pushRetryMs;
    }
    int status = 0;
    std::string err;
    int tries = 0;
    std::vector<int> statuses;
    for (; tries < attempts; ++tries) {
      err.clear();
      status = pushOnce(target, line, err);
      statuses.push_back(status);
      // 503 asks for a retry; a refused connection means the agent is not
      // listening yet.
      if (status != 503 && status != 0) break;
      // The pause waits on qcv_ so Shutdown cuts it short; other notifications only recheck
      // stopping_ and the wait goes on.
      std::unique_lock w(qmu_);
      if (qcv_.wait_for(w, std::chrono::milliseconds(retryMs), [&] { return stopping_; })) break;
    }
    {
      // status keeps the last attempt's result and statuses every attempt's, e.g. [503, 503, 200];
      // the log entry is matched by id, and one already trimmed by max_log_entries gets no update.
      std::lock_guard g(mu_);
      json rec = {{"id", id},
                  {"line", line},
                  {"event", json::parse(line)},
                  {"attempts", statuses.size()},
                  {"statuses", statuses},
                  {"status", status}};
      if (!err.empty()) rec["error"] = err;
      for (auto& p : pushes_) {
        if (p["id"] == id) p = rec;
      }
    }
    lk.lock();
  }
}

// Caller holds mu_. The line is queued under qmu_ and logged with a null status until the pusher
// records the outcome; an ended session is always reported as not connected.
void Simulator::pushEventLocked(const Session& s, const std::string& action) {
  tqservice::SessionEvent ev;
  ev.version = 1;
  ev.action = action;
  ev.connected = s.connected && !s.ended;
  ev.idle = s.idle;
  ev.user = s.user;
  ev.display = s.display;
  ev.session_id = s.id;
  ev.client_id = s.clientId;
  std::string line = tqservice::EncodeSessionEvent(ev);
  uint64_t id;
  {
    std::lock_guard lk(qmu_);
    id = nextPush_++;
    pending_.emplace_back(id, line);
  }
  pushes_.push_back(json{{"id", id}, {"line", line}, {"event", json::parse(line)}, {"status", nullptr}});
  while (pushes_.size() > std::max<size_t>(opts_.maxLogEntries, 1)) pushes_.pop_front();
  qcv_.notify_all();
}

// ---------------------------------------------------------------- sessions

Result<pid_t> Simulator::spawnServerLocked(const Session& s) {
  // The helper is installed under the configured name only when nothing exists there, by copying
  // to a .tmp file and renaming it, so the final path never holds a partly copied file; an
  // existing file is run as it is.
  std::string exe = serverExecutableLocked();
  std::error_code ec;
  if (!fs::exists(exe)) {
    fs::create_directories(fs::path(exe).parent_path(), ec);
    std::string tmp = exe + ".tmp";
    fs::copy_file(opts_.serverHelper, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(fmt::format("copying {} to {}: {}", opts_.serverHelper, exe, ec.message()));
    chmod(tmp.c_str(), 0755);
    fs::rename(tmp, exe, ec);
    if (ec) return Fail(fmt::format("installing {}: {}", exe, ec.message()));
  }
  // The child gets only these variables, none of this process's environment.
  std::vector<std::string> env = {"TQ_SESSION_ID=" + s.id, "USER=" + s.user, "DISPLAY=" + s.display,
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // These three go back to their default actions in the child; SIGCHLD is ignored in this process,
  // and an ignored disposition would otherwise carry over into the server.
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  // Our own signal mask blocks SIGTERM for sigwait; the server must not
  // inherit it or a stop could never end it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // posix_spawn reports failure through its return value rather than errno, hence strerror(rc).
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(fmt::format("starting {}: {}", exe, strerror(rc)));
  return pid;
}

// Zeroing serverPid makes a second call a no-op.
void Simulator::killServerLocked(Session& s) {
  if (s.serverPid > 0) kill(s.serverPid, SIGTERM);
  s.serverPid = 0;
}

// Captures the id and pid instead of the Session, which may be replaced or erased before the timer
// fires; the kill happens only if the session under that id still has the same pid, so a session
// recreated under the same id keeps its new server.
void Simulator::endServerLaterLocked(const Session& s) {
  if (opts_.serverExitDelayMs >= 0) {
    std::string id = s.id;
    pid_t pid = s.serverPid;
    after(std::chrono::milliseconds(opts_.serverExitDelayMs), [this, id, pid] {
      std::lock_guard g(mu_);
      auto it = sessions_.find(id);
      if (it != sessions_.end() && it->second.serverPid == pid) killServerLocked(it->second);
    });
  } else if (s.serverPid > 0) {
    strayServers_.push_back(s.serverPid);  // stuck: outlives the session
  }
}

json Simulator::sessionJSONLocked(const Session& s) const {
  // Precedence: an admin override wins, then ended gives "missing", stopping gives "exists", and
  // anything else "running"; /session_status answers with the same value.
  std::string state = !s.statusOverride.empty() ? s.statusOverride
                      : s.ended                 ? "missing"
                      : s.stopping              ? "exists"
                                                : "running";
  json j = {{"session_id", s.id},   {"client_id", s.clientId},       {"user", s.user},
            {"display", s.display}, {"session_type", s.sessionType}, {"connected", s.connected},
            {"idle", s.idle},       {"stopping", s.stopping},        {"ended", s.ended},
            {"state", state},       {"server_pid", s.serverPid},     {"started_at", FormatRFC3339(s.startedAt)}};
  // null until endSessionLocked sets closedAt.
  j["closed_at"] = s.closedAt ? json(FormatRFC3339(*s.closedAt)) : json(nullptr);
  return j;
}

Session& Simulator::createSessionLocked(const json& params) {
  // Each session takes the next index, which also sets its default client id, display (index 0
  // gives ":10"), port offset and wave phase.
  int n = nextSession_++;
  Session s;
  s.index = n;
  // Unique across simulators: probes see every fake server on the machine.
  s.id = str(params, "session_id", fmt::format("sess-{}-{}", ::getpid(), n));
  s.clientId = str(params, "client_id", fmt::format("client-{}", n));
  s.user = str(params, "user", "alice");
  s.display = str(params, "display", fmt::format(":{}", 10 + n));
  s.sessionType = str(params, "session_type", "desktop");
  s.portOffset = n;
  // value() falls back to the default only when the key is missing.
  s.connected = params.value("connected", true);
  s.idle = params.value("idle", false);
  s.startedAt = SysClock::now();
  // A session_id already in use replaces that session, ended or not: its server gets SIGTERM and
  // the new record starts with no server pid, which adminCreateSession then sets.
  auto& slot = sessions_[s.id];
  if (slot.serverPid > 0) killServerLocked(slot);
  slot = std::move(s);
  return slot;
}

// Runs once per session, so a later end, stop timer or action pushes no second event. It leaves
// the server alone, which is why both the stop path and the end action also call
// endServerLaterLocked.
void Simulator::endSessionLocked(Session& s, const std::string& action) {
  if (s.ended) return;
  s.ended = true;
  s.connected = false;
  s.closedAt = SysClock::now();
  pushEventLocked(s, action);
}

tqservice::SessionSnapshot Simulator::snapshotLocked(const Session& s, SysClock::time_point at) const {
  tqservice::SessionSnapshot snap;
  snap.session_id = s.id;
  snap.client_id = s.clientId;
  snap.user = s.user;
  // The number starts at the first digit and strtoul stops at the next non-digit: ":12" gives 12,
  // ":1.0" gives 1, and a display with no digits gives 0.
  std::string num = s.display.substr(s.display.find_first_of("0123456789") == std::string::npos
                                         ? s.display.size()
                                         : s.display.find_first_of("0123456789"));
  snap.display = num.empty() ? 0 : static_cast<uint32_t>(std::strtoul(num.c_str(), nullptr, 10));
  snap.port_offset = s.portOffset;
  snap.started_at = ZonedTime{s.startedAt};
  snap.last_update_at = ZonedTime{at};
  snap.closed = s.ended;
  if (s.closedAt) snap.closed_at = ZonedTime{*s.closedAt};
  // valid is false only for a live session with no client connected.
  snap.valid = s.connected || s.ended;
  snap.context = {1920, 1080, true};
  // Seconds since the epoch feed wave(), so each figure depends only on the session index and the
  // instant at.
  double t = std::chrono::duration<double>(at.time_since_epoch()).count();
  int i = s.index;
  auto& v = snap.video;
  v.bitrate_kbps = wave(i, t, 8000, 1500, 9);
  v.iframe_kb = wave(i, t, 120, 30, 5);
  v.server_framerate = wave(i, t, 59.5, 0.5, 3);
  v.client_framerate = wave(i, t, 58.25, 1.5, 4);
  v.capture_time_ms = wave(i, t, 2.5, 0.5, 6);
  v.encoder_time_ms = wave(i, t, 4.75, 1, 7);
  v.decoder_time_ms = wave(i, t, 3.5, 1, 8);
  v.render_time_ms = wave(i, t, 1.25, 0.25, 5);
  v.decoder_queue_size = wave(i, t, 1, 1, 11);
  v.render_queue_size = wave(i, t, 1, 1, 13);
  v.dropped_frames = std::max(0.0f, wave(i, t, 0.5, 2, 17));
  v.fec_redundancy_percent = wave(i, t, 10, 5, 19);
  v.network_efficiency_percent = wave(i, t, 95, 4, 23);
  auto& nw = snap.network;
  nw.rtt_ms = wave(i, t, 18, 6, 10);
  nw.jitter_ms = wave(i, t, 2, 1, 7);
  nw.server_lossrate_percent = std::max(0.0f, wave(i, t, 0.1, 0.3, 12));
  nw.client_lossrate_percent = std::max(0.0f, wave(i, t, 0.2, 0.3, 14));
  return snap;
}

tqservice::VMAggregate Simulator::vmLocked() const {
  tqservice::VMAggregate vm;
  vm.service_version = opts_.version;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  vm.hostname = host;
  auto now = SysClock::now();
  vm.now = ZonedTime{now};
  // Uptime counts from startedAt_, in whole seconds.
  vm.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(now - startedAt_).count();
  // Ended sessions count as closed and add no bitrate; each live one, stopping ones included, adds
  // its current generated bitrate.
  for (const auto& [id, s] : sessions_) {
    if (s.ended) {
      ++vm.closed_sessions;
    } else {
      ++vm.active_sessions;
      vm.total_outbound_bitrate_kbps += snapshotLocked(s, now).video.bitrate_kbps;
    }
  }
  return vm;
}

// ---------------------------------------------------------------- agent API

void Simulator::recordCall(const httplib::Request& req, const std::string& endpoint, int status) {
  // Caller holds mu_. seq grows with every recorded call and is not reset when the log is cleared
  // or trimmed.
  json rec = {{"seq", nextCall_++}, {"method", req.method}, {"path", req.path}, {"endpoint", endpoint}};
  if (req.has_param("data")) {
    auto d = dataArg(req);
    // A data argument that is not JSON is kept as its raw string, so malformed payloads still
    // appear in the log.
    rec["data"] = d ? *d : json(req.get_param_value("data"));
    rec["data_raw"] = req.get_param_value("data");
  }
  json query = json::object();
  for (const auto& [k, v] : req.params) {
    if (k != "data") query[k] = v;
  }
  if (!query.empty()) rec["query"] = query;
  rec["params"] = req.params.size();
  rec["body_bytes"] = req.body.size();
  rec["status"] = status;
  calls_.push_back(std::move(rec));
  while (calls_.size() > std::max<size_t>(opts_.maxLogEntries, 1)) calls_.pop_front();
}

// Wraps each agent endpoint so an injected fault can delay it, replace its reply or both, and so
// every call, faulted or not, is logged with the status actually returned; endpoint is the key
// both the faults and the call log use.
void Simulator::agentRoute(httplib::Server& srv, const char* method, const std::string& pattern,
                           const std::string& endpoint,
                           std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  auto handler = [this, endpoint, fn](const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    {
      std::lock_guard lk(mu_);
      auto it = faults_.find(endpoint);
      if (it != faults_.end()) {
        fault = it->second;
        // Every reply the fault shapes counts, a delay-only one too.
        if (it->second.remaining > 0 && --it->second.remaining == 0) {
          faults_.erase(it);
        }
      }
    }
    // The delay runs without mu_ held, so other requests and the timers go on meanwhile.
    if (fault && fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    // A fault with status 0 only delays, and the real handler still answers.
    if (fault && fault->status != 0) {
      replyText(res, fault->status, fault->body.empty() ? fmt::format("injected {}", fault->status) : fault->body);
    } else {
      fn(req, res);
    }
    // mu_ is taken again only after the reply is built, because the handlers lock it themselves.
    std::lock_guard lk(mu_);
    recordCall(req, endpoint, res.status);
  };
  if (std::string(method) == "GET") {
    srv.Get(pattern, handler);
  } else {
    srv.Post(pattern, handler);
  }
}

// Accepts the snake_case key first, then camelCase, whatever stop_accept says; an unknown id
// answers 200 with status "missing", not 404.
void Simulator::handleSessionStatus(const httplib::Request& req, httplib::Response& res) {
  auto data = dataArg(req);
  if (!data || !data->is_object()) return replyText(res, 400, "invalid payload");
  std::string id = str(*data, "session_id");
  if (id.empty()) id = str(*data, "sessionId");
  if (id.empty()) return replyText(res, 400, "missing session id");
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  std::string state = it == sessions_.end() ? "missing" : sessionJSONLocked(it->second)["state"].get<std::string>();
  replyJSON(res, 200, json{{"status", state}});
}

// Key styles follow stop_accept: "both" and "any" allow both styles, "camel" and "snake" only
// their own, and "any" also lets unknown keys through; every value must still be a string.
void Simulator::handleStop(const httplib::Request& req, httplib::Response& res) {
  auto data = dataArg(req);
  if (!data || !data->is_object()) return replyText(res, 400, "invalid payload");
  std::lock_guard lk(mu_);
  const std::string& accept = opts_.stopAccept;
  bool camel = accept != "snake";
  bool snake = accept != "camel";
  for (const auto& [key, value] : data->items()) {
    bool known = key == "request" || key == "username" ||
                 (camel && (key == "sessionId" || key == "clientId" || key == "sessionType")) ||
                 (snake && (key == "session_id" || key == "client_id" || key == "session_type"));
    if (!known && accept != "any") return replyText(res, 400, fmt::format("unexpected field \"{}\"", key));
    if (!value.is_string()) return replyText(res, 400, fmt::format("field \"{}\" must be a string", key));
  }
  // An absent request counts as stop.
  if (str(*data, "request", "stop") != "stop") return replyText(res, 400, "unsupported request");
  // When both styles are allowed and both are given, the camelCase value wins.
  std::string id = camel ? str(*data, "sessionId") : "";
  if (id.empty() && snake) id = str(*data, "session_id");
  std::string client = camel ? str(*data, "clientId") : "";
  if (client.empty() && snake) client = str(*data, "client_id");
  if (id.empty()) return replyText(res, 400, "missing session id");
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.ended) return replyText(res, 404, "session not found");
  Session& s = it->second;
  // The owner check applies only when both the request and the session carry a client id.
  if (!client.empty() && !s.clientId.empty() && client != s.clientId) {
    return replyText(res, 428, "session owned by another client");
  }
  // A repeated /stop on a stopping session answers 200 again without queuing a second end or
  // server exit.
  if (!s.stopping) {
    s.stopping = true;
    // Negative delays become 0; the callback looks the session up again by id because it may be
    // gone or replaced by then.
    after(std::chrono::milliseconds(std::max(0, opts_.sessionEndDelayMs)), [this, id] {
      std::lock_guard g(mu_);
      auto it2 = sessions_.find(id);
      if (it2 != sessions_.end()) endSessionLocked(it2->second, "stopped");
    });
    endServerLaterLocked(s);
  }
  replyJSON(res, 200, json{{"status", "stopping"}, {"session_id", id}});
}

// Serves both add and remove. A clipboard entry holds one slot per session_id (empty meaning
// global), a usb entry one per session_id and device_class; add replaces whatever holds the slot
// unless it is identical, remove deletes it.
void Simulator::handlePolicy(const httplib::Request& req, httplib::Response& res, bool add) {
  auto data = dataArg(req);
  if (!data || !data->is_object()) return replyText(res, 400, "invalid payload");
  tqservice::PolicyEntry e;
  e.type = str(*data, "type");
  e.mode = str(*data, "mode");
  e.session_id = str(*data, "session_id");
  if (auto it = data->find("device_class"); it != data->end()) {
    if (!it->is_number_integer()) return replyText(res, 400, "invalid device class");
    e.device_class = it->get<int64_t>();
  }
  if (e.type != "clipboard" && e.type != "usb") return replyText(res, 400, "invalid policy type");
  // The range applies to usb only; device_class on a clipboard entry is stored but plays no part
  // in slot matching.
  if (e.type == "usb" && (e.device_class < 0 || e.device_class > 255)) {
    return replyText(res, 400, "invalid device class");
  }
  if (e.type == "clipboard" && add && e.mode.empty()) return replyText(res, 400, "invalid clipboard mode");
  std::lock_guard lk(mu_);
  auto sameSlot = [&](const tqservice::PolicyEntry& p) {
    return p.type == e.type && p.session_id == e.session_id &&
           (e.type == "clipboard" || p.device_class == e.device_class);
  };
  auto it = std::find_if(policies_.begin(), policies_.end(), sameSlot);
  if (add) {
    if (it != policies_.end() && *it == e) return replyText(res, 400, "policy already applied");
    if (it != policies_.end()) {
      *it = e;  // one clipboard mode per scope
    } else {
      policies_.push_back(e);
    }
  } else {
    // Removing a clipboard entry with a mode requires that mode to match; with no mode, the slot
    // is removed whatever its mode.
    if (it == policies_.end() || (e.type == "clipboard" && !e.mode.empty() && it->mode != e.mode)) {
      return replyText(res, 400, "policy not applied");
    }
    policies_.erase(it);
  }
  replyJSON(res, 200, json{{"status", "ok"}});
}

// Answers a list of single-key objects: first {"global": [...]}, present even when empty, then one
// per session id in sorted order, each holding that session's entries in table order.
void Simulator::handlePolicyList(httplib::Response& res) {
  std::lock_guard lk(mu_);
  json global = json::array();
  std::map<std::string, json> bySession;
  for (const auto& p : policies_) {
    if (p.session_id.empty()) {
      global.push_back(tqservice::ToJSON(p));
    } else {
      auto& list = bySession[p.session_id];
      if (list.is_null()) list = json::array();
      list.push_back(tqservice::ToJSON(p));
    }
  }
  json groups = json::array();
  groups.push_back(json{{"global", global}});
  for (auto& [sid, list] : bySession) groups.push_back(json{{sid, list}});
  replyJSON(res, 200, json{{"policies", groups}});
}

void Simulator::handleMetricsSessions(httplib::Response& res) {
  std::lock_guard lk(mu_);
  tqservice::SessionsResponse r;
  r.vm = vmLocked();
  auto now = SysClock::now();
  // Ended sessions are sampled at their closing time, so their figures stop changing.
  for (const auto& [id, s] : sessions_) r.sessions.push_back(snapshotLocked(s, s.closedAt ? *s.closedAt : now));
  replyJSON(res, 200, tqservice::ToJSON(r));
}

// One sample per whole second over the last `seconds` seconds, clipped to the session's life.
// Example: started at 95.2 s, now 100.4 s, seconds=60: end 100, begin max(96, 41) = 96, five
// samples; seconds=3 gives begin 98 and three samples.
void Simulator::handleMetricsWindow(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  int seconds = 60;
  // atoi gives 0 for a non-number, which the next check rejects.
  if (req.has_param("seconds")) seconds = std::atoi(req.get_param_value("seconds").c_str());
  if (seconds <= 0) return replyText(res, 400, "invalid seconds");
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return replyText(res, 404, "unknown session");
  const Session& s = it->second;
  tqservice::WindowResponse w;
  w.session_id = id;
  w.interval_ms = 1000;
  auto end = std::chrono::floor<std::chrono::seconds>(s.closedAt ? *s.closedAt : SysClock::now());
  auto begin = std::max(std::chrono::ceil<std::chrono::seconds>(s.startedAt),
                        end - std::chrono::seconds(seconds) + std::chrono::seconds(1));
  for (auto t = begin; t <= end; t += std::chrono::seconds(1)) w.samples.push_back(snapshotLocked(s, t));
  replyJSON(res, 200, tqservice::ToJSON(w));
}

void Simulator::handleMetricsVM(httplib::Response& res) {
  std::lock_guard lk(mu_);
  replyJSON(res, 200, tqservice::ToJSON(vmLocked()));
}

// The endpoint names given here are what /_admin/faults/<name> and the calls filter match; the
// admin routes registered last bypass agentRoute, so they are neither faulted nor logged.
void Simulator::Register(httplib::Server& srv) {
  agentRoute(srv, "GET", "/ping", "ping", [](const auto&, auto& res) { replyText(res, 200, "pong"); });
  agentRoute(srv, "GET", "/info", "info", [this](const auto&, auto& res) {
    std::lock_guard lk(mu_);
    tqservice::ServiceInfo info;
    info.service_version = opts_.version;
    // Counts every session not ended, stopping ones included.
    for (const auto& [id, s] : sessions_) info.active_sessions += s.ended ? 0 : 1;
    info.capabilities = {"stop", "session_status", "policies", "metrics"};
    replyJSON(res, 200, tqservice::ToJSON(info));
  });
  agentRoute(srv, "POST", "/session_status", "session_status",
             [this](const auto& req, auto& res) { handleSessionStatus(req, res); });
  agentRoute(srv, "POST", "/stop", "stop", [this](const auto& req, auto& res) { handleStop(req, res); });
  agentRoute(srv, "POST", "/policy_add", "policy_add",
             [this](const auto& req, auto& res) { handlePolicy(req, res, true); });
  agentRoute(srv, "POST", "/policy_remove", "policy_remove",
             [this](const auto& req, auto& res) { handlePolicy(req, res, false); });
  agentRoute(srv, "GET", "/policy_list", "policy_list", [this](const auto&, auto& res) { handlePolicyList(res); });
  agentRoute(srv, "GET", "/metrics/sessions", "metrics_sessions",
             [this](const auto&, auto& res) { handleMetricsSessions(res); });
  agentRoute(srv, "GET", R"(/metrics/sessions/(.+)/window)", "metrics_window",
             [this](const auto& req, auto& res) { handleMetricsWindow(req, res); });
  agentRoute(srv, "GET", "/metrics/vm", "metrics_vm", [this](const auto&, auto& res) { handleMetricsVM(res); });
  registerAdmin(srv);
}

// ---------------------------------------------------------------- admin API

void Simulator::registerAdmin(httplib::Server& srv) {
  using Handler = void (Simulator::*)(const httplib::Request&, httplib::Response&);
  struct Route {
    std::string_view method;
    const char* pattern;
    Handler handle;
  };
  // The fault-name pattern [a-z_]+ covers every endpoint name Register uses; the optional group in
  // the DELETE pattern lets one route clear one fault or all.
  static constexpr Route kRoutes[] = {
      {"GET", "/_admin/state", &Simulator::adminState},
      {"PUT", "/_admin/settings", &Simulator::adminSettings},
      {"PUT", R"(/_admin/faults/([a-z_]+))", &Simulator::adminSetFault},
      {"DELETE", R"(/_admin/faults(/([a-z_]+))?)", &Simulator::adminClearFaults},
      {"GET", "/_admin/calls", &Simulator::adminCalls},
      {"DELETE", "/_admin/calls", &Simulator::adminClearCalls},
      {"GET", "/_admin/pushes", &Simulator::adminPushes},
      {"GET", "/_admin/sessions", &Simulator::adminSessions},
      {"POST", "/_admin/sessions", &Simulator::adminCreateSession},
      {"POST", R"(/_admin/sessions/([^/]+)/([a-z-]+))", &Simulator::adminSessionAction},
      {"PUT", R"(/_admin/sessions/([^/]+)/status)", &Simulator::adminSessionStatus},
      {"GET", "/_admin/policies", &Simulator::adminPolicies},
      {"PUT", "/_admin/policies", &Simulator::adminSetPolicies},
      {"POST", "/_admin/reload", &Simulator::adminReload},
  };
  // Any method other than GET, PUT or POST is registered as DELETE.
  for (const Route& r : kRoutes) {
    auto h = [this, handle = r.handle](const httplib::Request& req, httplib::Response& res) {
      (this->*handle)(req, res);
    };
    if (r.method == "GET") {
      srv.Get(r.pattern, h);
    } else if (r.method == "PUT") {
      srv.Put(r.pattern, h);
    } else if (r.method == "POST") {
      srv.Post(r.pattern, h);
    } else {
      srv.Delete(r.pattern, h);
    }
  }
}

// Reports the settings as they are now, which /_admin/settings may have changed since start.
void Simulator::adminState(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(mu_);
  replyJSON(res, 200,
            json{{"service_version", opts_.version},
                 {"service_dir", opts_.serviceDir},
                 {"server_executable", serverExecutableLocked()},
                 {"sso_enabled_at_start", ssoEnabledAtStart_},
                 {"agent_events", opts_.agentEventsAddr},
                 {"stop_accept", opts_.stopAccept},
                 {"session_end_delay_ms", opts_.sessionEndDelayMs},
                 {"server_exit_delay_ms", opts_.serverExitDelayMs},
                 {"push_attempts", opts_.pushAttempts},
                 {"push_retry_ms", opts_.pushRetryMs}});
}

// A field present replaces the current setting and an absent one keeps it; an unknown stop_accept
// rejects the request before anything changes. The pusher reads the push settings per event, and
// the delays are read when a stop or end arrives.
void Simulator::adminSettings(const httplib::Request& req, httplib::Response& res) {
  auto b = parseBody(req.body);
  if (!b) return replyText(res, 400, "body must be a JSON object");
  std::lock_guard lk(mu_);
  if (b->contains("stop_accept")) {
    std::string a = str(*b, "stop_accept");
    if (a != "both" && a != "camel" && a != "snake" && a != "any") {
      return replyText(res, 400, "stop_accept must be both, camel, snake or any");
    }
    opts_.stopAccept = a;
  }
  opts_.sessionEndDelayMs = b->value("session_end_delay_ms", opts_.sessionEndDelayMs);
  opts_.serverExitDelayMs = b->value("server_exit_delay_ms", opts_.serverExitDelayMs);
  opts_.pushAttempts = b->value("push_attempts", opts_.pushAttempts);
  opts_.pushRetryMs = b->value("push_retry_ms", opts_.pushRetryMs);
  opts_.version = b->value("service_version", opts_.version);
  opts_.agentEventsAddr = b->value("agent_events", opts_.agentEventsAddr);
  replyJSON(res, 200, json{{"ok", true}});
}

// A count of 0 or less makes the fault last until cleared (remaining -1); a new fault for the same
// endpoint replaces the old one with a fresh count.
void Simulator::adminSetFault(const httplib::Request& req, httplib::Response& res) {
  auto b = parseBody(req.body);
  if (!b) return replyText(res, 400, "body must be a JSON object");
  Fault f;
  f.status = b->value("status", 0);
  f.body = b->value("body", std::string());
  f.delayMs = b->value("delay_ms", 0);
  int count = b->value("count", 0);
  f.remaining = count > 0 ? count : -1;
  std::lock_guard lk(mu_);
  faults_[req.matches[1]] = f;
  replyJSON(res, 200, json{{"ok", true}});
}

// matches[2] is the name inside the optional group; with no name every fault is cleared.
void Simulator::adminClearFaults(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  if (req.matches[2].length() > 0) {
    faults_.erase(req.matches[2]);
  } else {
    faults_.clear();
  }
  replyJSON(res, 200, json{{"ok", true}});
}

// ?endpoint=stop keeps only that endpoint's calls; without it the whole log is returned in call
// order.
void Simulator::adminCalls(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lk(mu_);
  json list = json::array();
  std::string only = req.has_param("endpoint") ? req.get_param_value("endpoint") : "";
  for (const auto& c : calls_) {
    if (only.empty() || c["endpoint"] == only) list.push_back(c);
  }
  replyJSON(res, 200, list);
}

void Simulator::adminClearCalls(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(mu_);
  calls_.clear();
  replyJSON(res, 200, json{{"ok", true}});
}

void Simulator::adminPushes(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(mu_);
  replyJSON(res, 200, json(pushes_));
}

void Simulator::adminSessions(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(mu_);
  json list = json::array();
  for (const auto& [id, s] : sessions_) list.push_back(sessionJSONLocked(s));
  replyJSON(res, 200, list);
}

// Creates the session, starts its server unless "server" is false, then pushes "created". If the
// server cannot be installed or started the session is erased and no event is pushed; a session it
// replaced is gone too, its server already signalled.
void Simulator::adminCreateSession(const httplib::Request& req, httplib::Response& res) {
  auto b = parseBody(req.body);
  if (!b) return replyText(res, 400, "body must be a JSON object");
  std::lock_guard lk(mu_);
  Session& s = createSessionLocked(*b);
  if (b->value("server", true)) {
    auto pid = spawnServerLocked(s);
    if (!pid) {
      sessions_.erase(s.id);
      return replyText(res, 500, pid.error().message());
    }
    s.serverPid = *pid;
  }
  pushEventLocked(s, "created");
  replyJSON(res, 201, sessionJSONLocked(s));
}

// On an ended session only kill-server is allowed, and any other name, known or not, gets 409; an
// unknown name on a live session gets 404.
void Simulator::adminSessionAction(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  std::string action = req.matches[2];
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return replyText(res, 404, "unknown session");
  Session& s = it->second;
  struct Action {
    std::string_view name;
    bool onEnded;  // also allowed once the session has ended
    void (*apply)(Simulator&, Session&);
  };
  // Captureless lambdas convert to plain function pointers, which lets this table be constexpr;
  // each runs with mu_ held.
  static constexpr Action kActions[] = {
      {"kill-server", true, [](Simulator& sim, Session& s) { sim.killServerLocked(s); }},
      {"connect", false,
       [](Simulator& sim, Session& s) {
         // These actions push their event even when the flag already had that value.
         s.connected = true;
         sim.pushEventLocked(s, "connected");
       }},
      {"disconnect", false,
       [](Simulator& sim, Session& s) {
         s.connected = false;
         sim.pushEventLocked(s, "disconnected");
       }},
      {"idle", false,
       [](Simulator& sim, Session& s) {
         s.idle = true;
         sim.pushEventLocked(s, "idle");
       }},
      {"active", false,
       [](Simulator& sim, Session& s) {
         s.idle = false;
         sim.pushEventLocked(s, "active");
       }},
      {"end", false,
       [](Simulator& sim, Session& s) {
         // Unlike /stop, the end is immediate and stopping is never set; the server exits after
         // server_exit_delay_ms, or never when that is negative.
         sim.endSessionLocked(s, "ended");
         sim.endServerLaterLocked(s);
       }},
  };
  const Action* a =
      std::find_if(std::begin(kActions), std::end(kActions), [&](const Action& x) { return x.name == action; });
  bool known = a != std::end(kActions);
  if (s.ended && !(known && a->onEnded)) return replyText(res, 409, "session has ended");
  if (!known) return replyText(res, 404, "unknown action " + action);
  a->apply(*this, s);
  replyJSON(res, 200, sessionJSONLocked(s));
}

// An empty or missing status clears the override and the derived state applies again.
void Simulator::adminSessionStatus(const httplib::Request& req, httplib::Response& res) {
  auto b = parseBody(req.body);
  if (!b) return replyText(res, 400, "body must be a JSON object");
  std::lock_guard lk(mu_);
  auto it = sessions_.find(req.matches[1]);
  if (it == sessions_.end()) return replyText(res, 404, "unknown session");
  it->second.statusOverride = str(*b, "status");
  replyJSON(res, 200, sessionJSONLocked(it->second));
}

void Simulator::adminPolicies(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lk(mu_);
  json list = json::array();
  for (const auto& p : policies_) list.push_back(tqservice::ToJSON(p));
  replyJSON(res, 200, list);
}

// Every entry is parsed before the table is touched, so one bad entry leaves it unchanged; an
// empty array clears it.
void Simulator::adminSetPolicies(const httplib::Request& req, httplib::Response& res) {
  json list;
  try {
    list = json::parse(req.body);
  } catch (const json::exception&) {
  }
  if (!list.is_array()) return replyText(res, 400, "body must be a JSON array of policy entries");
  std::vector<tqservice::PolicyEntry> entries;
  for (const auto& e : list) {
    auto p = tqservice::ParsePolicyEntry(e);
    if (!p) return replyText(res, 400, p.error().message());
    entries.push_back(*p);
  }
  std::lock_guard lk(mu_);
  policies_ = std::move(entries);
  replyJSON(res, 200, json{{"ok", true}});
}

// Init takes mu_ itself, so it runs before the lock here. Sessions, policies and settings are
// kept; only config.json and the SSO flag are read again, and a missing config.json is written
// anew with defaults.
void Simulator::adminReload(const httplib::Request&, httplib::Response& res) {
  if (auto s = Init(); !s) return replyText(res, 500, s.error().message());
  std::lock_guard lk(mu_);
  replyJSON(res, 200, json{{"sso_enabled_at_start", ssoEnabledAtStart_}});
}

}  // namespace tq::tqsim
