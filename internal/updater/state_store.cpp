#include "internal/updater/state_store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"

namespace tq::updater {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono;

// ---- JSON ----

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

// Typed readers: null leaves the zero value, another wrong type fails.
Status getString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return Fail(fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return Ok();
}

Status getInt(const ojson& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(fmt::format("value out of range for field {} of type int64", key));
    out = it->get<int64_t>();
    return Ok();
  }
  return Fail(fmt::format("cannot unmarshal {} into field {} of type int64", it->type_name(), key));
}

Status getBool(const ojson& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean())
    return Fail(fmt::format("cannot unmarshal {} into field {} of type bool", it->type_name(), key));
  out = it->get<bool>();
  return Ok();
}

Status getTime(const ojson& obj, const char* key, SysTime& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return Fail(fmt::format("cannot unmarshal {} into field {} of type time", it->type_name(), key));
  TQ_ASSIGN_OR_RETURN(out, ParseRFC3339(it->get_ref<const std::string&>()));
  return Ok();
}

Result<Report> decodeReport(const ojson& j) {
  if (!j.is_object()) return Fail(fmt::format("cannot unmarshal {} into field last_report", j.type_name()));
  Report r;
  TQ_TRY(getString(j, "request_id", r.RequestID));
  TQ_TRY(getString(j, "product", r.Product));
  TQ_TRY(getString(j, "from_version", r.FromVersion));
  TQ_TRY(getString(j, "target_version", r.TargetVersion));
  TQ_TRY(getString(j, "status", r.Status));
  TQ_TRY(getBool(j, "health_gate_passed", r.HealthGatePassed));
  TQ_TRY(getString(j, "error", r.Error));
  TQ_TRY(getTime(j, "reported_at", r.ReportedAt));
  return r;
}

}  // namespace

std::string EncodeState(const State& s) {
  ojson j = ojson::object();
  if (!s.StagedSHA256.empty()) j["staged_sha256"] = s.StagedSHA256;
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
  j["consecutive_rollbacks"] = s.ConsecutiveRollbacks;
  j["consecutive_failures"] = s.ConsecutiveFailures;
  if (s.LastReport) j["last_report"] = encodeReport(*s.LastReport);
  return DumpIndent(j, "  ");
}

Result<State> DecodeState(std::string_view data) {
  TQ_ASSIGN_OR_RETURN(ojson j, ParseJSONObject(data, "a state object"));
  State s;
  TQ_TRY(getString(j, "staged_sha256", s.StagedSHA256));
  TQ_TRY(getInt(j, "staged_size", s.StagedSize));
  TQ_TRY(getTime(j, "last_checked_at", s.LastCheckedAt));
  TQ_TRY(getString(j, "current_version", s.CurrentVersion));
  TQ_TRY(getString(j, "staged_version", s.StagedVersion));
  TQ_TRY(getString(j, "staged_path", s.StagedPath));
  TQ_TRY(getString(j, "staged_instance_id", s.StagedInstanceID));
  TQ_TRY(getString(j, "staged_agent_id", s.StagedAgentID));
  TQ_TRY(getString(j, "staged_request_id", s.StagedRequestID));
  TQ_TRY(getString(j, "staged_release_id", s.StagedReleaseID));
  TQ_TRY(getString(j, "last_applied", s.LastApplied));
  TQ_TRY(getString(j, "previous_version", s.PreviousVersion));
  TQ_TRY(getInt(j, "consecutive_rollbacks", s.ConsecutiveRollbacks));
  TQ_TRY(getInt(j, "consecutive_failures", s.ConsecutiveFailures));
  if (auto it = j.find("last_report"); it != j.end() && !it->is_null()) {
    TQ_ASSIGN_OR_RETURN(s.LastReport, decodeReport(*it));
  }
  return s;
}

int64_t lockHolder(std::string_view content) {
  std::string_view s = TrimSpace(content);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || pid <= 0) return 0;
  return pid;
}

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
  TQ_TRY(acquireLock());
  struct Unlock {
    const StateStore* store;
    ~Unlock() { store->releaseLock(); }
  } unlock{this};
  TQ_ASSIGN_OR_RETURN(State s, Load());
  TQ_TRY(mutate(s));
  return writeAtomic(s);
}

Status StateStore::acquireLock() const {
  static const Error errHeld = Error::Sentinel("update state lock is held");
  for (int attempt = 0; attempt < timing_.attempts; ++attempt) {
    int err = createLockFile();
    if (err == 0) return Ok();
    if (err != EEXIST) return Fail(Wrap(Error::FromErrno(err, "open", lockPath_), "acquiring update state lock"));

    struct stat st {};
    if (::stat(lockPath_.c_str(), &st) == 0) {
      auto content = ReadFile(lockPath_);
      int64_t holder = content ? lockHolder(*content) : 0;
      auto mtime = system_clock::time_point{seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec}};
      auto age = system_clock::now() - mtime;
      bool stale = (holder > 0 && (holder > INT_MAX || !ProcessAlive(static_cast<pid_t>(holder)))) ||
                   (holder == 0 && age > seconds{60}) || age > seconds{600};
      if (stale) {
        // Move the lock aside before deleting it, and delete only the file that
        // was judged: a contender may have replaced a stale lock with a live
        // one since the stat, and that one must survive.
        std::string aside = fmt::format("{}.stale-{}-{}", lockPath_, ::getpid(), attempt);
        if (::rename(lockPath_.c_str(), aside.c_str()) == 0) {
          struct stat moved {};
          if (::stat(aside.c_str(), &moved) == 0 && (moved.st_ino != st.st_ino || moved.st_dev != st.st_dev)) {
            // Not the file we judged: put it back unless yet another lock appeared.
            [[maybe_unused]] int rc = ::link(aside.c_str(), lockPath_.c_str());
          }
          ::unlink(aside.c_str());
        }
        continue;
      }
    }
    std::this_thread::sleep_for(timing_.retryDelay);
  }
  return Fail(Error::Wrapped(
      fmt::format("acquiring update state lock {}: {} (held too long)", lockPath_, errHeld.message()), errHeld));
}

// Creates the lock file exclusively with the holder's pid already in it, so
// a holder killed at any moment leaves a lock that names it (and is taken
// over at once) rather than an empty one that would be waited on for a
// minute. Returns 0 or an errno value (EEXIST when the lock is taken).
int StateStore::createLockFile() const {
  std::string pid = fmt::format("{}\n", ::getpid());
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    int err = 0;
    if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) err = errno ? errno : EIO;
    std::string procPath = fmt::format("/proc/self/fd/{}", fd);
    if (err == 0 && ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, lockPath_.c_str(), AT_SYMLINK_FOLLOW) != 0)
      err = errno;
    ::close(fd);
    // Without /proc the unnamed file cannot be linked; use the plain form.
    if (err != ENOENT || ::access(dir_.c_str(), F_OK) != 0) return err;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errno;
  }
  fd = ::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // A short write only weakens the holder record; the file's existence is the lock.
  [[maybe_unused]] ssize_t n = ::write(fd, pid.data(), pid.size());
  ::close(fd);
  return 0;
}

void StateStore::releaseLock() const { ::unlink(lockPath_.c_str()); }

Status StateStore::writeAtomic(const State& s) const {
  if (auto st = MkdirAll(dir_, 0700); !st) return Fail(Wrap(st.error(), fmt::format("ensuring state dir {}", dir_)));
  std::string data = EncodeState(s);

  std::string tmpl = dir_ + "/update.json.tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return Fail(Wrap(Error::FromErrno(errno, "open", dir_ + "/update.json.tmp-*"), "creating temp state file"));
  const std::string& tmp = tmpl;
  auto failAfterCreate = [&](Error e, std::string_view ctx, bool closeFd) -> Status {
    if (closeFd) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap(e, ctx));
  };

  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failAfterCreate(Error::FromErrno(errno, "write", tmp), "writing temp state file", true);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return failAfterCreate(Error::FromErrno(errno, "sync", tmp), "fsync temp state file", true);
  if (::close(fd) != 0) return failAfterCreate(Error::FromErrno(errno, "close", tmp), "closing temp state file", false);
  if (::chmod(tmp.c_str(), 0600) != 0)
    return failAfterCreate(Error::FromErrno(errno, "chmod", tmp), "chmod temp state file", false);
  if (::rename(tmp.c_str(), path_.c_str()) != 0)
    return failAfterCreate(Error::FromErrno(errno, "rename", tmp + " " + path_), "atomic rename state file", false);

  // Make the rename itself durable; best effort.
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace tq::updater
