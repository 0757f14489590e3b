// The update state shared by the agent and the update guard: update.json and
// update-command.json in the data directory, each rewritten atomically under a
// cross-process lock file that names its holder's process id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/base/timefmt.h"

namespace tq::updater {

// ZeroTime() is the unset time, written as "0001-01-01T00:00:00Z".
using tq::SysTime;

// Update outcome waiting to be sent to the broker.
struct Report {
  std::string RequestID;
  std::string Product;  // always "agent"
  std::string FromVersion;
  std::string TargetVersion;
  std::string Status;  // "applied", "failed", "rolled_back", "needs_manual"
  bool HealthGatePassed = false;
  std::string Error;
  SysTime ReportedAt = ZeroTime();

  bool operator==(const Report&) const = default;
};

struct State {
  std::string StagedSHA256;
  int64_t StagedSize = 0;
  SysTime LastCheckedAt = ZeroTime();
  std::string CurrentVersion;
  std::string StagedVersion;
  std::string StagedPath;
  std::string StagedInstanceID;
  std::string StagedAgentID;
  std::string StagedRequestID;
  std::string StagedReleaseID;
  std::string LastApplied;
  std::string PreviousVersion;
  int64_t ConsecutiveRollbacks = 0;
  int64_t ConsecutiveFailures = 0;
  std::optional<Report> LastReport;

  bool operator==(const State&) const = default;
};

// The file form: two-space indentation, no trailing newline.
std::string EncodeState(const State& s);
// Unknown keys are ignored, missing ones stay zero; a member of the wrong type
// fails the whole decode.
[[nodiscard]] Result<State> DecodeState(std::string_view data);

class StateStore {
 public:
  // Lock acquisition schedule. Tests shorten it; the defaults give up after
  // about 5 s of live contention.
  using LockTiming = LockFile::Timing;

  // Reads the file afresh, without the lock. A missing file is an empty State.
  [[nodiscard]] Result<State> Load() const;

  // Under the lock: load, let `mutate` change the state, write it back
  // atomically. An error from `mutate` leaves the file untouched. The file is
  // rewritten even when nothing changed.
  [[nodiscard]] Status Update(const std::function<Status(State&)>& mutate) const;

  const std::string& path() const { return path_; }
  const std::string& lockPath() const { return lockPath_; }
  void setLockTiming(LockTiming t) { timing_ = t; }

 private:
  friend StateStore NewStateStore(std::string dir);
  friend StateStore NewCommandStore(std::string dir);
  StateStore(std::string dir, std::string_view file);

  [[nodiscard]] Status writeAtomic(const State& s) const;

  std::string dir_;
  std::string path_;
  std::string lockPath_;
  LockTiming timing_;
};

// update.json in `dir`.
StateStore NewStateStore(std::string dir);
// update-command.json in `dir`: same record, only the request identity set.
StateStore NewCommandStore(std::string dir);

}  // namespace tq::updater
