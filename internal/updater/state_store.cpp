/*
 * Converts State to the update.json text and back, and stores it. Load reads and decodes without
 * locking. Update takes the lock file, loads, applies the caller's mutation and passes the result
 * to writeAtomic, which replaces the file through a temp file. Encoding writes members in a fixed
 * order and leaves out empty strings and a zero staged size. Decoding goes through JsonReader,
 * whose faults are worded by stateWords.
 */
#include "internal/updater/state_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"

namespace tq::updater {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono;

// request_id and error are left out when empty, and every other member is always written, with the
// time at nanosecond precision.
ojson encodeReport(const Report& r) {
  ojson j = ojson::object();
  if (!r.RequestID.empty()) j["request_id"] = r.RequestID;
  j["product"] = r.Product;
  j["from_version"] = r.FromVersion;
  j["target_version"] = r.TargetVersion;
  j["status"] = r.Status;
  j["health_gate_passed"] = r.HealthGatePassed;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["reported_at"] = FormatRFC3339Nano(r.ReportedAt);
  return j;
}

// The files' own error texts: "cannot unmarshal string into field
// staged_size of type int64", "value out of range for field ...".
Error stateWords(JsonReader::Fault fault, std::string_view key, const OrderedJson& v, std::string_view goType) {
  // A range fault has its own wording, while any other fault names the JSON type found, and
  // time.Time is shortened to "time".
  std::string_view type = goType == "time.Time" ? "time" : goType;
  if (fault == JsonReader::Fault::kRange)
    return Error(fmt::format("value out of range for field {} of type {}", key, type));
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", v.type_name(), key, type));
}

Result<Report> decodeReport(const ojson& j) {
  // A last_report that is present and not null must be an object, or the whole state fails to
  // decode.
  if (!j.is_object()) return Fail(fmt::format("cannot unmarshal {} into field last_report", j.type_name()));
  Report r;
  JsonReader rd(j, "Report", stateWords);
  rd.String("request_id", r.RequestID)
      .String("product", r.Product)
      .String("from_version", r.FromVersion)
      .String("target_version", r.TargetVersion)
      .String("status", r.Status)
      .Bool("health_gate_passed", r.HealthGatePassed)
      .String("error", r.Error)
      .Time("reported_at", r.ReportedAt);
  // The chained reads are checked once, through rd.status(), after all members have been read.
  TQ_TRY(rd.status());
  return r;
}

}  // namespace

std::string EncodeState(const State& s) {
  ojson j = ojson::object();
  if (!s.StagedSHA256.empty()) j["staged_sha256"] = s.StagedSHA256;
  // A zero staged_size is left out, and decoding then leaves it at 0 again, so the round trip
  // holds.
  if (s.StagedSize != 0) j["staged_size"] = s.StagedSize;
  j["last_checked_at"] = FormatRFC3339Nano(s.LastCheckedAt);
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  str("current_version", s.CurrentVersion);
  str("staged_version", s.StagedVersion);
  str("staged_path", s.StagedPath);
  str("staged_instance_id", s.StagedInstanceID);
  str("staged_agent_id", s.StagedAgentID);
  str("staged_request_id", s.StagedRequestID);
  str("staged_release_id", s.StagedReleaseID);
  str("last_applied", s.LastApplied);
  str("previous_version", s.PreviousVersion);
  // Both counters are written even at 0, so together with last_checked_at they are the three
  // members an empty State produces.
  j["consecutive_rollbacks"] = s.ConsecutiveRollbacks;
  j["consecutive_failures"] = s.ConsecutiveFailures;
  if (s.LastReport) j["last_report"] = encodeReport(*s.LastReport);
  return DumpIndent(j, "  ");
}

Result<State> DecodeState(std::string_view data) {
  // A file holding null decodes as the empty state, as Go's decoder reads it.
  if (auto doc = ParseJSONLibraryText(data); doc && doc->is_null()) return State{};
  TQ_ASSIGN_OR_RETURN(ojson j, ParseJSONObject(data, "a state object"));
  State s;
  JsonReader rd(j, "State", stateWords);
  rd.String("staged_sha256", s.StagedSHA256)
      .Int("staged_size", s.StagedSize)
      .Time("last_checked_at", s.LastCheckedAt)
      .String("current_version", s.CurrentVersion)
      .String("staged_version", s.StagedVersion)
      .String("staged_path", s.StagedPath)
      .String("staged_instance_id", s.StagedInstanceID)
      .String("staged_agent_id", s.StagedAgentID)
      .String("staged_request_id", s.StagedRequestID)
      .String("staged_release_id", s.StagedReleaseID)
      .String("last_applied", s.LastApplied)
      .String("previous_version", s.PreviousVersion)
      .Int("consecutive_rollbacks", s.ConsecutiveRollbacks)
      .Int("consecutive_failures", s.ConsecutiveFailures);
  TQ_TRY(rd.status());
  // last_report is read raw after the other members so that a null value means no report.
  if (const ojson* rep = rd.Raw("last_report"); rep != nullptr && !rep->is_null()) {
    TQ_ASSIGN_OR_RETURN(s.LastReport, decodeReport(*rep));
  }
  return s;
}

// The lock file sits beside the data file with ".lock" appended, so each store has its own lock.
StateStore::StateStore(std::string dir, std::string_view file)
    : dir_(std::move(dir)), path_(dir_ + "/" + std::string(file)), lockPath_(path_ + ".lock") {}

StateStore NewStateStore(std::string dir) { return StateStore(std::move(dir), "update.json"); }
StateStore NewCommandStore(std::string dir) { return StateStore(std::move(dir), "update-command.json"); }

Result<State> StateStore::Load() const {
  auto data = ReadFile(path_);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return State{};
    return Fail(Wrap(data.error(), fmt::format("reading update state {}", path_)));
  }
  auto s = DecodeState(*data);
  if (!s) return Fail(Wrap(s.error(), fmt::format("parsing update state {}", path_)));
  return s;
}

Status StateStore::Update(const std::function<Status(State&)>& mutate) const {
  // One sentinel is shared by every held-lock failure, so callers can test for it with Is.
  static const Error errHeld = Error::Sentinel("update state lock is held");
  auto lock = LockFile::Acquire(lockPath_, timing_);
  if (!lock) return Fail(Wrap(lock.error(), "acquiring update state lock"));
  // A lock that tests false means the attempts ran out while another holder kept it; this is
  // reported as held, not as an I/O error.
  if (!*lock) {
    return Fail(Error::Wrapped(
        fmt::format("acquiring update state lock {}: {} (held too long)", lockPath_, errHeld.message()), errHeld));
  }
  // Loading under the lock makes a concurrent writer's change visible, and a damaged file fails
  // here before mutate runs.
  TQ_ASSIGN_OR_RETURN(State s, Load());
  // A mutation error returns before writeAtomic, so the file stays byte for byte as it was.
  TQ_TRY(mutate(s));
  return writeAtomic(s);
}

Status StateStore::writeAtomic(const State& s) const {
  if (auto st = MkdirAll(dir_, 0700); !st) return Fail(Wrap(st.error(), fmt::format("ensuring state dir {}", dir_)));
  // Both stores share the temp name: each writes under its own lock, and a
  // temp file never outlives its write.
  const std::string pattern = dir_ + "/update.json.tmp-*";
  ReplaceOptions opts{.perm = 0600, .temp = pattern, .dirSyncErrors = false};
  // Each step's error gets the step's wording; for open, the errno is reattached to the pattern,
  // so the message names update.json.tmp-* rather than a generated name.
  opts.wrap = [&pattern](FileStep step, const Error& err, const std::string&) {
    switch (step) {
      case FileStep::kOpen:
        return Wrap(Error::FromErrno(err.sys_errno(), "open", pattern), "creating temp state file");
      case FileStep::kWrite:
        return Wrap(err, "writing temp state file");
      case FileStep::kSync:
        return Wrap(err, "fsync temp state file");
      case FileStep::kClose:
        return Wrap(err, "closing temp state file");
      case FileStep::kChmod:
        return Wrap(err, "chmod temp state file");
      case FileStep::kRename:
        return Wrap(err, "atomic rename state file");
      default:
        return err;
    }
  };
  return ReplaceFile(path_, EncodeState(s), opts);
}

}  // namespace tq::updater
