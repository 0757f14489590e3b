// How package tqservice looks at the machine itself: the local probe contract
// and the residue check that decides whether a stopped session left anything
// alive behind (a desktop, a just-in-time account, a streaming server).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::tqservice {

// An account check that cannot be answered on this VM. Wrapping it makes the
// residue verdict blind rather than clean or dirty.
inline const Error ErrVMCleanlinessUndetermined = Error::Sentinel("VM cleanliness is undetermined");
// A probe operation this platform does not offer; a skipped check, nothing more.
inline const Error ErrLocalProbeUnsupported = Error::Sentinel("local session probe is not supported on this OS");

// One live streaming server as seen locally.
struct LocalSession {
  int64_t PID = 0;
  std::string SessionID;  // empty when the platform cannot tell
  std::string Username;
  std::string Display;
  SysTime StartedAt = ZeroTime();  // UTC; zero when unknown
  bool operator==(const LocalSession&) const = default;
};

struct LocalScan {
  std::vector<LocalSession> Sessions;
  int64_t Unreadable = 0;  // candidates found but not inspected
};

// A live desktop and its owner; an empty display means none.
struct DesktopOwner {
  std::string display;
  std::string owner;
};

// Every implementation must tolerate calls from several threads at once.
class LocalProbe {
 public:
  virtual ~LocalProbe() = default;
  [[nodiscard]] virtual Result<DesktopOwner> AnySessionDesktop() const = 0;
  // An error wrapping ErrVMCleanlinessUndetermined means the question cannot
  // be answered here.
  [[nodiscard]] virtual Result<bool> JITAccountLeft(const std::string& username) const = 0;
  [[nodiscard]] virtual Result<std::vector<LocalSession>> LiveSessions() const = 0;
  virtual bool Supported() const = 0;
  // True: an inspection without a definite answer is inconclusive; false: it
  // means nothing is left to stop.
  virtual bool TrailingResidue() const = 0;
  [[nodiscard]] virtual Result<std::string> XorgDisplayForUser(const std::string& username) const = 0;
  [[nodiscard]] virtual Result<bool> XorgOnDisplay(const std::string& display) const = 0;
};

// A probe that can also say how many candidates it could not inspect.
class LocalScanProbe : public LocalProbe {
 public:
  [[nodiscard]] virtual Result<LocalScan> LiveScan() const = 0;
  // The answer of the last complete LiveScan again, when each server it found
  // is provably the same process still; no walk, so blind to servers started
  // since. Nullopt when a walk is needed: none was found, some candidate was
  // unreadable, or any of them changed or ended.
  [[nodiscard]] virtual std::optional<LocalScan> Recheck() const { return std::nullopt; }
};

// LiveScan when the probe offers it, else LiveSessions with Unreadable 0.
// A null probe fails with "local probe not wired".
[[nodiscard]] Result<LocalScan> liveScan(const LocalProbe* probe);

// One look at the machine: the live sessions, or why they are unknown.
struct LocalObservation {
  std::vector<LocalSession> live;
  std::optional<Error> err;
  int64_t unreadable = 0;
};
// A null probe gives ErrLocalProbeUnsupported.
LocalObservation observeLocalWith(const LocalProbe* probe);

// The per-beat look: the probe's Recheck of the servers it found last when it
// can vouch for them, a full walk otherwise, after invalidate(), when the
// expected session is not among them, and at least every walkEvery looks.
class LocalObserver {
 public:
  static constexpr int kDefaultWalkEvery = 10;
  explicit LocalObserver(int walkEvery = kDefaultWalkEvery) : walkEvery_(walkEvery < 1 ? 1 : walkEvery) {}
  LocalObservation observe(const LocalProbe* probe, const std::string& expectedSessionID = "");
  // Something may have started or ended: the next look walks.
  void invalidate();

 private:
  std::mutex mu_;
  const int walkEvery_;
  int sinceWalk_ = 0;
  bool stale_ = true;
};

struct ResidueReport {
  std::string blocker;       // why the VM is not clean; empty when nothing alive was found
  int checks = 0;            // checks that gave a definite answer
  std::string display;       // a live desktop found by the owner or any-desktop lookup
  std::string undetermined;  // text of an "undetermined" account answer
  std::vector<std::string> notes;
};

ResidueReport inspectResidue(const LocalProbe* probe, const std::string& display, const std::string& username,
                             bool anyDesktop);

// Exactly one of: clean, dirty (both false), blind.
struct ResidueVerdict {
  bool clean = false;
  bool blind = false;
  std::string note;
  bool operator==(const ResidueVerdict&) const = default;
};

ResidueVerdict residue(const LocalProbe* probe, const std::string& display, const std::string& username,
                       bool ownerObserved);

// residue repeated every pollInterval while dirty, for at most 5 s or until
// ctx's deadline, whichever comes first.
ResidueVerdict residueSettled(const Context& ctx, const LocalProbe* probe, const std::string& display,
                              const std::string& username, std::chrono::nanoseconds pollInterval, bool ownerObserved);

ResidueVerdict annotateSettle(ResidueVerdict v, bool waited, std::chrono::steady_clock::time_point start);

// Notes joined the way the verdict texts show them.
std::string joinNotes(const std::vector<std::string>& notes);

}  // namespace tq::tqservice
