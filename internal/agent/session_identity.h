// session.json: a snapshot of the last streaming session the agent heard
// about, so that a restarted agent can still stop the right session. It is
// trusted only within limits (persistUsable).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/timefmt.h"
#include "internal/tqservice/local_probe.h"
#include "internal/tqservice/session_event.h"

namespace tq::agent {

struct SessionIdentity {
  std::string session_id;  // empty counts as no record
  std::string client_id;
  std::string username;
  std::string display;
  bool connected = false;
  SysTime started_at = ZeroTime();    // when this session id was first seen
  SysTime observed_at = ZeroTime();   // when the record was last written
  SysTime connected_at = ZeroTime();  // last change to connected; zero if never
  bool operator==(const SessionIdentity&) const = default;
};

OrderedJson ToJSON(const SessionIdentity& r);
[[nodiscard]] Result<SessionIdentity> decodeSessionIdentity(std::string_view text);

class IdentityStore {
 public:
  explicit IdentityStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // None for a missing file and for a record without a session id.
  [[nodiscard]] Result<std::optional<SessionIdentity>> Load() const;
  // Two-space indented JSON through <path>.tmp and a rename.
  [[nodiscard]] Status Save(const SessionIdentity& r) const;
  // A missing file is success.
  [[nodiscard]] Status Clear() const;

 private:
  std::string path_;
};

// The record persistIdentity writes for an event, given what was on disk.
SessionIdentity nextIdentity(const std::optional<SessionIdentity>& old, const tqservice::SessionEvent& ev, SysTime now);

// Whether a loaded record may be used by a stop: younger than 12 hours, and
// either the local scan failed or it lists the record's session id.
bool persistUsable(const std::optional<SessionIdentity>& rec, const std::vector<tqservice::LocalSession>& live,
                   const std::optional<Error>& liveErr, SysTime now, const log::Logger& logger);

}  // namespace tq::agent
