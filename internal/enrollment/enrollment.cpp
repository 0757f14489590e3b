#include "internal/enrollment/enrollment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/crypto/crypto.h"

namespace tq::enrollment {
namespace {

using ojson = nlohmann::ordered_json;

// Create or truncate, write everything; the file keeps `perm` when new.
Status writeFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "write", path));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path));
  return Ok();
}

Status syncFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "sync", path));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path));
  return Ok();
}

Status getString(const ojson& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string())
    return Fail(fmt::format("cannot unmarshal {} into field {} of type string", it->type_name(), key));
  out = it->get<std::string>();
  return Ok();
}

Status getObject(const ojson& obj, const char* key, ojson& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_object())
    return Fail(fmt::format("cannot unmarshal {} into field {} of type object", it->type_name(), key));
  out = *it;
  return Ok();
}

bool emptyObject(const ojson& j) { return j.is_null() || (j.is_object() && j.empty()); }

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

Status saveCredentials(const platform::Platform& p, const Credentials& c) {
  auto data = EncodeCredentials(c);
  if (!data) return Fail(Wrap(data.error(), "marshaling credentials"));
  const std::string path = CredentialsPath(p);
  if (auto st = MkdirAll(dirOf(path), 0700); !st) return Fail(Wrap(st.error(), "creating credentials directory"));
  if (auto st = writeFile(path, *data, 0600); !st) return Fail(Wrap(st.error(), "writing credentials"));
  TQ_TRY(syncFile(path, O_RDWR));
  if (auto st = p.SetFilePermissions(path); !st) return Fail(Wrap(st.error(), "setting credentials permissions"));
  return Ok();
}

}  // namespace

Result<std::string> EncodeCredentials(const Credentials& c) {
  ojson j = ojson::object();
  if (!c.UpdateInstanceID.empty()) j["update_instance_id"] = c.UpdateInstanceID;
  j["agent_id"] = c.AgentID;
  j["jwt"] = c.JWT;
  j["server_url"] = c.ServerURL;
  j["config_revision"] = c.ConfigRevision;
  if (!emptyObject(c.Config)) j["config"] = c.Config;
  if (!c.VMID.empty()) j["vm_id"] = c.VMID;
  if (!emptyObject(c.AgentPolicies)) j["agent_policies"] = c.AgentPolicies;
  if (!emptyObject(c.AgentUpdatePolicy)) j["agent_update_policy"] = c.AgentUpdatePolicy;
  return DumpIndent(j, "  ");
}

Result<Credentials> DecodeCredentials(std::string_view data) {
  TQ_ASSIGN_OR_RETURN(ojson j, ParseJSONObject(data, "credentials"));
  Credentials c;
  TQ_TRY(getString(j, "update_instance_id", c.UpdateInstanceID));
  TQ_TRY(getString(j, "agent_id", c.AgentID));
  TQ_TRY(getString(j, "jwt", c.JWT));
  TQ_TRY(getString(j, "server_url", c.ServerURL));
  if (auto it = j.find("config_revision"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
      return Fail(fmt::format("cannot unmarshal {} into field config_revision of type int64", it->type_name()));
    c.ConfigRevision = it->get<int64_t>();
  }
  TQ_TRY(getObject(j, "config", c.Config));
  TQ_TRY(getString(j, "vm_id", c.VMID));
  TQ_TRY(getObject(j, "agent_policies", c.AgentPolicies));
  TQ_TRY(getObject(j, "agent_update_policy", c.AgentUpdatePolicy));
  return c;
}

std::string EncodeBootstrap(const BootstrapFile& b) {
  ojson j = ojson::object();
  j["broker_identity"] = b.BrokerIdentity;
  j["enrollment_token"] = b.EnrollmentToken;
  j["broker_url"] = b.BrokerURL;
  if (!b.BrokerCAPEM.empty()) j["broker_ca_pem"] = b.BrokerCAPEM;
  return DumpIndent(j, "  ");
}

InstanceClaim instanceFromJWT(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return {};
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return {};
  std::string_view payload = token.substr(a + 1, b - a - 1);
  // Unpadded URL alphabet only.
  if (payload.find('=') != std::string_view::npos) return {};
  auto raw = crypto::Base64URLDecode(payload);
  if (!raw) return {};
  auto j = ParseJSONObject(*raw, "claims");
  if (!j) return {};
  InstanceClaim claim;
  if (!getString(*j, "aui", claim.value)) return {};
  claim.ok = true;
  return claim;
}

std::string BootstrapPath() { return tq::DataDir() + "/enrollment.json"; }

Result<BootstrapFile> LoadBootstrap() {
  const std::string path = BootstrapPath();
  TQ_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  auto parseError = [&](Error e) { return Fail(Wrap(e, fmt::format("parsing {}", path))); };
  auto parsed = ParseJSONObject(data, "bootstrap file");
  if (!parsed) return parseError(parsed.error());
  const ojson& j = *parsed;
  BootstrapFile b;
  for (auto [key, field] :
       {std::pair{"broker_identity", &b.BrokerIdentity}, std::pair{"enrollment_token", &b.EnrollmentToken},
        std::pair{"broker_url", &b.BrokerURL}, std::pair{"broker_ca_pem", &b.BrokerCAPEM}}) {
    if (auto st = getString(j, key, *field); !st) return parseError(st.error());
  }
  if (b.EnrollmentToken.empty() || b.BrokerURL.empty())
    return Fail(fmt::format("{}: enrollment_token and broker_url are required", path));
  return b;
}

Status RemoveBootstrap() {
  const std::string path = BootstrapPath();
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", path));
  return Ok();
}

std::string CredentialsPath(const platform::Platform& p) { return p.DataDir() + "/credentials.json"; }
std::string MarkerPath(const platform::Platform& p) { return p.DataDir() + "/enrollment-pending"; }
std::string BrokerCAPath(const platform::Platform& p) { return p.DataDir() + "/broker-ca.pem"; }

Result<Credentials> Load(const platform::Platform& p) {
  const std::string path = CredentialsPath(p);
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist))
      return Fail(
          Error::Wrapped(fmt::format("credentials not found at {}: run 'tq-agent enroll' first", path), data.error()));
    return Fail(Wrap(data.error(), "reading credentials"));
  }
  auto c = DecodeCredentials(*data);
  if (!c) return Fail(Wrap(c.error(), "parsing credentials"));
  if (c->AgentID.empty() || c->JWT.empty() || c->ServerURL.empty())
    return Fail(fmt::format("invalid credentials at {}: missing required fields", path));
  if (InstanceClaim claim = instanceFromJWT(c->JWT); claim.ok) c->UpdateInstanceID = claim.value;
  return c;
}

Status SaveRegistrationLocked(const platform::Platform& p, const Credentials& c) { return saveCredentials(p, c); }

bool RegistrationPending(const platform::Platform& p) {
  struct stat st {};
  return !(::stat(MarkerPath(p).c_str(), &st) != 0 && errno == ENOENT);
}

Status WithIdentityLock(const platform::Platform& p, const std::function<Status()>& operation) {
  const std::string marker = MarkerPath(p);
  TQ_TRY(writeFile(marker, {}, 0600));
  TQ_TRY(syncFile(marker, O_WRONLY));
  TQ_TRY(operation());
  if (::unlink(marker.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", marker));
  return Ok();
}

Status SaveIfCurrent(const platform::Platform& p, const Credentials& c) {
  if (RegistrationPending(p)) return Fail("registration pending; refusing stale credentials write");
  TQ_ASSIGN_OR_RETURN(Credentials fresh, Load(p));
  InstanceClaim claim = instanceFromJWT(c.JWT);
  const std::string& expected = claim.ok ? claim.value : c.UpdateInstanceID;
  if (fresh.AgentID != c.AgentID || fresh.UpdateInstanceID != expected)
    return Fail("registration changed; refusing stale credentials write");
  return saveCredentials(p, c);
}

Result<std::string> WriteBrokerCA(const platform::Platform& p, std::string_view pem) {
  std::string path = BrokerCAPath(p);
  TQ_TRY(writeFile(path, pem, 0644));
  TQ_TRY(syncFile(path, O_RDWR));
  return path;
}

}  // namespace tq::enrollment
