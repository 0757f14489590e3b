// Placeholder for the local probe contract and its residue checks, the way
// local_probe.h will declare them; the verified stop is written against these
// names. Removed when local_probe.h is available on this branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::tqservice {

// Wrapped by a JITAccountLeft error that means the question cannot be answered.
inline const Error ErrCleanlinessUndetermined = Error::Sentinel("VM cleanliness is undetermined");

struct LocalSession {
  int64_t PID = 0;
  std::string SessionID;
  std::string Username;
  std::string Display;
  SysTime StartedAt = ZeroTime();
};

struct LocalScan {
  std::vector<LocalSession> Sessions;
  int64_t Unreadable = 0;
};

// The machine as the stop sees it. Implementations must tolerate concurrent
// calls.
class LocalProbe {
 public:
  virtual ~LocalProbe() = default;
  // (display, owner); an empty display when no desktop is alive.
  [[nodiscard]] virtual Result<std::pair<std::string, std::string>> AnySessionDesktop() = 0;
  [[nodiscard]] virtual Result<bool> JITAccountLeft(const std::string& username) = 0;
  [[nodiscard]] virtual Result<std::vector<LocalSession>> LiveSessions() = 0;
  virtual bool Supported() = 0;
  virtual bool TrailingResidue() = 0;
  [[nodiscard]] virtual Result<std::string> XorgDisplayForUser(const std::string& username) = 0;
  [[nodiscard]] virtual Result<bool> XorgOnDisplay(const std::string& display) = 0;
};

class LocalScanProbe : public LocalProbe {
 public:
  [[nodiscard]] virtual Result<LocalScan> LiveScan() = 0;
};

// LiveScan when the probe offers it, otherwise LiveSessions with nothing
// unreadable.
[[nodiscard]] Result<LocalScan> liveScan(LocalProbe& probe);

struct residueReport {
  std::string blocker;
  int checks = 0;
  std::string display;
  std::string undetermined;
  std::vector<std::string> notes;
};

struct residueVerdict {
  bool clean = false;
  bool blind = false;
  std::string note;
};

residueReport inspectResidue(LocalProbe* probe, const std::string& display, const std::string& username,
                             bool anyDesktop);
residueVerdict residue(LocalProbe* probe, const std::string& display, const std::string& username,
                       bool ownerObserved);
residueVerdict residueSettled(const Context& ctx, LocalProbe* probe, const std::string& display,
                              const std::string& username, std::chrono::nanoseconds pollInterval,
                              bool ownerObserved);

std::string joinNotes(const std::vector<std::string>& notes);

}  // namespace tq::tqservice
