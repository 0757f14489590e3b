/*
 * Keeps one disconnect timer and one maximum-duration timer for the latest session named by
 * session events, and arms them only while the policies name the agent as owner. All state sits in
 * a State behind one mutex, shared by the object and, through weak pointers, by callbacks
 * scheduled on the clock. A due callback checks the timer's generation, then starts a thread that
 * copies the snapshot under the lock and calls the action without it, so the action may call back
 * into these timers. close marks the state closed, clears the timers and joins the fire threads
 * that remain, outside the lock.
 */
#include "internal/agent/session_timers.h"

#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <thread>

namespace tq::agent {

using std::chrono::nanoseconds;

namespace {
// Reason strings handed to the action and the logs; onDue picks one by which timer fell due.
constexpr const char* kDisconnectReason = "disconnect_timeout";
constexpr const char* kMaxDurationReason = "max_duration";

// A one-shot timer on the clock's timer machinery. `gen` tells a late callback
// that its timer was stopped (or replaced) meanwhile.
struct OneShot {
  bool exists = false;
  // Handle returned by clock.Schedule and later passed to clock.Cancel.
  uint64_t queueID = 0;
  uint64_t gen = 0;
};

// A thread running fire for one due timer; done is set as its last step, so onDue can join and
// drop it without blocking.
struct FiredTask {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
}  // namespace

// Fire threads hold strong references, which keeps the state alive while they run; scheduled
// callbacks hold only weak ones.
struct SessionTimers::State {
  State(log::Logger l, Clock& c) : logger(std::move(l)), clock(c) {}

  const log::Logger logger;
  Clock& clock;

  mutable std::mutex mu;  // guards everything below
  TimerAction onFire;
  nanoseconds disconnectTimeout{0};
  nanoseconds maxDuration{0};
  OneShot disconnectTimer;
  OneShot maxDurationTimer;
  // Clock time at which the current session's maximum duration ends; it is kept across reconnects
  // of the same session, so a reconnect resumes the limit rather than restarting it.
  std::optional<Clock::time_point> maxDeadline;
  TimerSnapshot snap;
  bool delegated = false;
  // Set by close; any callback still queued on the clock then returns without firing.
  bool closed = false;
  // Shared counter that is never reused, so a callback from a replaced timer always sees a
  // generation mismatch.
  uint64_t gens = 0;
  std::list<FiredTask> tasks;
};

namespace {
using State = SessionTimers::State;

// A callback already past Cancel is caught in onDue because exists is cleared here.
void stopTimerLocked(State& s, OneShot& t) {
  if (!t.exists) return;
  s.clock.Cancel(t.queueID);
  t = OneShot{};
}

// An empty snapshot means the session was cleared between the due time and now, so nothing fires;
// ownership lost in that gap is only logged.
void fire(const std::shared_ptr<State>& s, const std::string& reason) {
  TimerSnapshot snap;
  TimerAction onFire;
  bool delegated;
  {
    std::lock_guard lk(s->mu);
    snap = s->snap;
    onFire = s->onFire;
    delegated = s->delegated;
  }
  if (snap.sessionID.empty()) return;
  if (!delegated) {
    s->logger.Warn("session timer fired after the agent lost timer ownership; not stopping", "session_id",
                   snap.sessionID, "reason", reason);
    return;
  }
  s->logger.Warn("session timer fired, stopping session", "session_id", snap.sessionID, "reason", reason);
  if (!onFire) {
    s->logger.Warn("session timer has no executor wired; session left running", "session_id", snap.sessionID, "reason",
                   reason);
    return;
  }
  onFire(reason, snap);
}

// Runs on the clock's timer thread: hand the work to a task of its own.
void onDue(const std::weak_ptr<State>& weak, bool disconnect, uint64_t gen) {
  // State is gone, so there is no owner left to act for.
  auto s = weak.lock();
  if (!s) return;
  std::lock_guard lk(s->mu);
  OneShot& t = disconnect ? s->disconnectTimer : s->maxDurationTimer;
  // Stale callbacks end here: closed, stopped, or replaced by a newer start whose gen differs.
  if (s->closed || !t.exists || t.gen != gen) return;
  // A fired maximum-duration timer still exists (resumeMaxDuration leaves it
  // alone); a fired disconnect timer is simply done.
  if (disconnect) t = OneShot{};
  // Joins and drops finished fire threads; a thread still running is left for a later pass or for
  // close.
  for (auto it = s->tasks.begin(); it != s->tasks.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = s->tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::string reason = disconnect ? kDisconnectReason : kMaxDurationReason;
  // fire blocks on mu until this function returns, and the action then runs on its own thread
  // rather than the clock's timer thread.
  s->tasks.push_back(FiredTask{std::thread([s, reason, done] {
                                 fire(s, reason);
                                 done->store(true);
                               }),
                               done});
}

// The callback captures only a weak pointer, so a queued entry never keeps State alive.
void startTimerLocked(const std::shared_ptr<State>& s, bool disconnect, nanoseconds d) {
  OneShot& t = disconnect ? s->disconnectTimer : s->maxDurationTimer;
  stopTimerLocked(*s, t);
  t.exists = true;
  t.gen = ++s->gens;
  std::weak_ptr<State> weak = s;
  uint64_t gen = t.gen;
  t.queueID = s->clock.Schedule(s->clock.Now() + d, [weak, disconnect, gen] { onDue(weak, disconnect, gen); });
}

void startDisconnectTimerLocked(const std::shared_ptr<State>& s) {
  // Stopping first makes a second disconnect restart the full timeout instead of keeping the first
  // one.
  stopTimerLocked(*s, s->disconnectTimer);
  if (!s->delegated || s->disconnectTimeout <= nanoseconds(0)) return;
  s->logger.Info("disconnect timer started", "timeout", s->disconnectTimeout, "session_id", s->snap.sessionID);
  startTimerLocked(s, true, s->disconnectTimeout);
}

void armMaxDurationLocked(const std::shared_ptr<State>& s) {
  stopTimerLocked(*s, s->maxDurationTimer);
  if (!s->delegated || s->maxDuration <= nanoseconds(0)) {
    s->maxDeadline.reset();
    return;
  }
  // Resumption compares against this clock deadline; the wall-clock value below is only logged.
  s->maxDeadline = s->clock.Now() + s->maxDuration;
  auto wallDeadline = std::chrono::system_clock::now() + s->maxDuration;
  s->logger.Info("max duration timer started", "duration", s->maxDuration, "deadline", wallDeadline, "session_id",
                 s->snap.sessionID);
  startTimerLocked(s, false, s->maxDuration);
}

// An existing timer, running or fired and left in place by onDue, is kept, so nothing fires twice.
// With a deadline but no timer, it is armed for what is left, clamped at zero: a deadline at
// start+5s with now at start+7s arms a 0s timer that is due at once. With no deadline, as when
// ownership is gained mid-session, a fresh full duration starts.
void resumeMaxDurationLocked(const std::shared_ptr<State>& s) {
  if (!s->delegated) return;
  if (s->maxDeadline) {
    if (!s->maxDurationTimer.exists) {
      nanoseconds left = std::max(nanoseconds(0), *s->maxDeadline - s->clock.Now());
      startTimerLocked(s, false, left);
    }
    return;
  }
  if (!s->maxDurationTimer.exists) armMaxDurationLocked(s);
}

// With the snapshot cleared, a later disconnect event arms nothing until a connect names a
// session.
void clearLocked(State& s) {
  stopTimerLocked(s, s.disconnectTimer);
  stopTimerLocked(s, s.maxDurationTimer);
  s.maxDeadline.reset();
  s.snap = TimerSnapshot{};
}

// A number of seconds, the fraction dropped; nothing for any other type.
std::optional<int64_t> wholeSeconds(const nlohmann::ordered_json& policies, const char* key) {
  if (!policies.is_object()) return std::nullopt;
  auto it = policies.find(key);
  if (it == policies.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Truncates toward zero: 59.9 becomes 59 and -1.5 becomes -1.
  double v = std::trunc(it->get<double>());
  // Keeps the later conversion to nanoseconds inside int64: 9.2e9 s is 9.2e18 ns, just under the
  // int64 maximum of about 9.22e18.
  if (!std::isfinite(v) || v > 9.2e9 || v < -9.2e9) return std::nullopt;
  return static_cast<int64_t>(v);
}
}  // namespace

SessionTimers::SessionTimers(log::Logger logger, TimerAction onFire, Clock& clock)
    : s_(std::make_shared<State>(std::move(logger), clock)) {
  s_->onFire = std::move(onFire);
}

SessionTimers::~SessionTimers() { close(); }

// Joins outside the lock because each fire thread takes the lock; once closed is set, onDue adds
// no new threads to the list.
void SessionTimers::close() {
  std::list<FiredTask> tasks;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    clearLocked(*s_);
    tasks.swap(s_->tasks);
  }
  for (auto& t : tasks) t.thread.join();
}

void SessionTimers::setOnFire(TimerAction onFire) {
  std::lock_guard lk(s_->mu);
  s_->onFire = std::move(onFire);
}

void SessionTimers::updatePolicies(const nlohmann::ordered_json& policies) {
  std::lock_guard lk(s_->mu);
  // A missing or non-numeric member keeps the previous value.
  if (auto v = wholeSeconds(policies, "reconnect_timeout")) s_->disconnectTimeout = std::chrono::seconds(*v);
  if (auto v = wholeSeconds(policies, "max_duration")) s_->maxDuration = std::chrono::seconds(*v);
  std::string owner;
  if (policies.is_object()) {
    auto it = policies.find("session_timers_owner");
    if (it != policies.end() && it->is_string()) owner = it->get<std::string>();
  }
  // A missing or non-string owner counts as not the agent.
  bool agentOwns = owner == "agent";
  if (agentOwns != s_->delegated) {
    s_->logger.Warn("session timer ownership changed", "owner", owner, "agent_arms_timers", agentOwns);
  }
  s_->delegated = agentOwns;
  // Losing ownership stops both timers and the deadline but keeps the snapshot; gaining it arms
  // nothing until the next session event.
  if (!agentOwns) {
    stopTimerLocked(*s_, s_->disconnectTimer);
    stopTimerLocked(*s_, s_->maxDurationTimer);
    s_->maxDeadline.reset();
  }
  s_->logger.Debug("session timer policies updated", "disconnect_timeout", s_->disconnectTimeout, "max_duration",
                   s_->maxDuration, "agent_arms_timers", agentOwns);
}

void SessionTimers::onSessionEvent(const tqservice::SessionEvent& ev) {
  std::lock_guard lk(s_->mu);
  // A disconnect restarts the disconnect timer only while a session is known.
  if (!ev.connected) {
    if (!s_->snap.sessionID.empty()) startDisconnectTimerLocked(s_);
    return;
  }
  if (ev.session_id.empty()) return;
  // Compared before the snapshot is overwritten: a new id gets a fresh maximum-duration deadline,
  // while the same id resumes the existing one.
  bool isNew = ev.session_id != s_->snap.sessionID;
  s_->snap = TimerSnapshot{ev.session_id, ev.client_id, ev.user, ev.display};
  stopTimerLocked(*s_, s_->disconnectTimer);
  if (isNew) {
    armMaxDurationLocked(s_);
  } else {
    resumeMaxDurationLocked(s_);
  }
}

bool SessionTimers::stopFor(const std::string& sessionID) {
  std::lock_guard lk(s_->mu);
  // An empty id clears unconditionally; an id for another session leaves everything as it is and
  // returns false.
  if (!sessionID.empty() && sessionID != s_->snap.sessionID) return false;
  clearLocked(*s_);
  return true;
}

void SessionTimers::stop() {
  std::lock_guard lk(s_->mu);
  clearLocked(*s_);
}

nanoseconds SessionTimers::disconnectTimeout() const {
  std::lock_guard lk(s_->mu);
  return s_->disconnectTimeout;
}
nanoseconds SessionTimers::maxDuration() const {
  std::lock_guard lk(s_->mu);
  return s_->maxDuration;
}
bool SessionTimers::delegated() const {
  std::lock_guard lk(s_->mu);
  return s_->delegated;
}
TimerSnapshot SessionTimers::snapshot() const {
  std::lock_guard lk(s_->mu);
  return s_->snap;
}
bool SessionTimers::disconnectArmed() const {
  std::lock_guard lk(s_->mu);
  return s_->disconnectTimer.exists;
}
bool SessionTimers::maxDurationArmed() const {
  std::lock_guard lk(s_->mu);
  return s_->maxDurationTimer.exists;
}
std::optional<Clock::time_point> SessionTimers::maxDeadline() const {
  std::lock_guard lk(s_->mu);
  return s_->maxDeadline;
}

}  // namespace tq::agent
