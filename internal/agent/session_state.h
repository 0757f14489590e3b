// The agent's knowledge of the streaming session, under one lock: the current
// session from the TQ Service's events (with its generation), the identity
// store (session.json), the terminal report kept until the broker
// acknowledges it (session.json.terminal) and the pending session-probe
// answer. The agent, the stop procedure and the session timers share it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/session_identity.h"
#include "internal/agent/stop_target.h"
#include "internal/base/log.h"
#include "internal/broker/types.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

class SessionState {
 public:
  // session.json and session.json.terminal live in dataDir; with an empty
  // dataDir the identity and terminal reports are kept in memory only. A
  // persisted terminal report is restored.
  explicit SessionState(const std::string& dataDir, std::optional<log::Logger> logger = std::nullopt);

  // --- The current session ---
  // A new event: a new generation; it supersedes an unacknowledged terminal
  // report.
  void setSession(const tqservice::SessionEvent& ev);
  std::optional<tqservice::SessionEvent> currentSession() const;
  // Forgets the current session when the id is empty or names it.
  void clearSessionIf(const std::string& sessionID);
  uint64_t generation() const;
  // Drops ev unless a newer event replaced it, after its terminal report is
  // persisted; onDropped runs under the session lock before the identity is
  // cleared. False when nothing was dropped.
  bool dropStale(const tqservice::SessionEvent& ev, const std::function<void()>& onDropped);

  // The source of report ids (crypto::RandomBytes unless replaced; tests
  // make it fail).
  using RandomSource = std::function<Result<std::string>(size_t)>;
  void setRandomSource(RandomSource source) { random_ = std::move(source); }

  // --- Heartbeat members ---
  // The current session, else the unacknowledged terminal report.
  std::optional<broker::SessionInfo> sessionReport() const;
  void ackTerminalReport(const std::string& reportID);
  void setSessionProbe(std::optional<broker::SessionProbeResult> result);
  // The pending probe answer unless an event made it stale.
  std::optional<broker::SessionProbeResult> sessionProbeReport() const;

  // --- Persisted identity (errors are logged, never returned) ---
  std::optional<SessionIdentity> loadIdentity() const;
  void persistIdentity(const tqservice::SessionEvent& ev);
  void clearIdentity();
  bool persistUsable(const std::optional<SessionIdentity>& rec, const std::vector<tqservice::LocalSession>& live,
                     const std::optional<Error>& liveErr) const;
  // The persisted snapshot as a stop target, when it may be trusted for this
  // observation.
  std::optional<PersistedTarget> usableTarget(const std::vector<tqservice::LocalSession>& live,
                                              const std::optional<Error>& liveErr) const;

 private:
  bool persistTerminalReportLocked();
  void loadTerminalReport();

  log::Logger logger_;
  std::optional<IdentityStore> identity_;  // absent without a data directory
  RandomSource random_;

  mutable std::mutex sessionMu_;
  std::optional<tqservice::SessionEvent> session_;
  uint64_t sessionGeneration_ = 0;
  std::optional<broker::SessionInfo> pendingTerminal_;
  std::optional<broker::SessionProbeResult> pendingSessionProbe_;
};

}  // namespace tq::agent
