// State and HTTP handlers of the TQ Service substitute.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/tqservice/client.h"
#include "internal/tqservice/session_event.h"

namespace tq::tqsim {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string address = "127.0.0.1";
  int port = 1234;
  std::string serviceDir;  // holds config.json and bin/<server>
  std::string agentEventsAddr = "127.0.0.1:10061";
  std::string serverHelper;  // the fake streaming-server program
  std::string version = "3.2.1-sim";
  std::string stopAccept = "both";  // both, camel, snake, any
  int sessionEndDelayMs = 200;      // stop accepted -> session gone
  int serverExitDelayMs = 300;      // stop accepted -> server process ended; <0: never
  int pushAttempts = 40;            // per event, for 503 and refused connections
  int pushRetryMs = 100;
  size_t maxLogEntries = 10000;  // calls and pushes kept for the admin API; the oldest go first
};

// An injected reply for one endpoint: an optional delay, then either the
// normal handling (status 0) or this status and body.
struct Fault {
  int status = 0;
  std::string body;
  int delayMs = 0;
  int remaining = -1;  // replies left; -1: every reply
};

struct Session {
  std::string id;
  std::string clientId;
  std::string user;
  std::string display;
  std::string sessionType;
  int portOffset = 0;
  bool connected = false;
  bool idle = false;
  bool stopping = false;
  bool ended = false;
  std::string statusOverride;  // forces the /session_status answer
  std::chrono::system_clock::time_point startedAt;
  std::optional<std::chrono::system_clock::time_point> closedAt;
  pid_t serverPid = 0;  // 0: no process (never started or already ended)
  int index = 0;        // seeds its generated metrics
};

class Simulator {
 public:
  explicit Simulator(Options opts);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Writes config.json when missing and reads it, as the service does at start.
  [[nodiscard]] Status Init();
  void Register(httplib::Server& srv);
  // Ends every server process and the background threads.
  void Shutdown();

 private:
  // Agent-facing API.
  void agentRoute(httplib::Server& srv, const char* method, const std::string& pattern, const std::string& endpoint,
                  std::function<void(const httplib::Request&, httplib::Response&)> fn);
  void handleSessionStatus(const httplib::Request& req, httplib::Response& res);
  void handleStop(const httplib::Request& req, httplib::Response& res);
  void handlePolicy(const httplib::Request& req, httplib::Response& res, bool add);
  void handlePolicyList(httplib::Response& res);
  void handleMetricsSessions(httplib::Response& res);
  void handleMetricsWindow(const httplib::Request& req, httplib::Response& res);
  void handleMetricsVM(httplib::Response& res);

  // Admin API: one handler per route.
  void registerAdmin(httplib::Server& srv);
  void adminState(const httplib::Request& req, httplib::Response& res);
  void adminSettings(const httplib::Request& req, httplib::Response& res);
  void adminSetFault(const httplib::Request& req, httplib::Response& res);
  void adminClearFaults(const httplib::Request& req, httplib::Response& res);
  void adminCalls(const httplib::Request& req, httplib::Response& res);
  void adminClearCalls(const httplib::Request& req, httplib::Response& res);
  void adminPushes(const httplib::Request& req, httplib::Response& res);
  void adminSessions(const httplib::Request& req, httplib::Response& res);
  void adminCreateSession(const httplib::Request& req, httplib::Response& res);
  void adminSessionAction(const httplib::Request& req, httplib::Response& res);
  void adminSessionStatus(const httplib::Request& req, httplib::Response& res);
  void adminPolicies(const httplib::Request& req, httplib::Response& res);
  void adminSetPolicies(const httplib::Request& req, httplib::Response& res);
  void adminReload(const httplib::Request& req, httplib::Response& res);

  // Session life (mu_ held).
  json sessionJSONLocked(const Session& s) const;
  Session& createSessionLocked(const json& params);
  void pushEventLocked(const Session& s, const std::string& action);
  void endSessionLocked(Session& s, const std::string& action);
  void killServerLocked(Session& s);
  // Ends the session's server --server-exit-delay-ms from now; with a
  // negative delay it is left running as a stray (a stuck server).
  void endServerLaterLocked(const Session& s);
  [[nodiscard]] Result<pid_t> spawnServerLocked(const Session& s);
  std::string serverExecutableLocked() const;
  tqservice::SessionSnapshot snapshotLocked(const Session& s, std::chrono::system_clock::time_point at) const;
  tqservice::VMAggregate vmLocked() const;

  // Runs fn after delay on the scheduler thread.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  void schedulerLoop();
  void pusherLoop();
  void recordCall(const httplib::Request& req, const std::string& endpoint, int status);

  Options opts_;
  const std::chrono::system_clock::time_point startedAt_ = std::chrono::system_clock::now();

  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, Session> sessions_;
  std::vector<tqservice::PolicyEntry> policies_;
  std::deque<json> calls_;
  std::deque<json> pushes_;
  json config_;  // config.json as read at start or reload
  bool ssoEnabledAtStart_ = false;
  int nextSession_ = 1;
  uint64_t nextCall_ = 1;
  std::vector<pid_t> strayServers_;  // of ended sessions with a stuck server

  // Scheduler and pusher threads.
  std::mutex qmu_;
  std::condition_variable qcv_;
  bool stopping_ = false;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  std::deque<std::pair<uint64_t, std::string>> pending_;  // push id, event line
  uint64_t nextPush_ = 1;
  std::thread scheduler_;
  std::thread pusher_;
};

}  // namespace tq::tqsim
