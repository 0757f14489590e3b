/*
 * Reads and writes the agent's identity files: credentials go out as two-space JSON in a fixed
 * member order with empty members dropped, and come back through a JsonReader that turns type
 * mismatches into errors. Every save encodes first, then replaces credentials.json through a fixed
 * temp name and narrows its permissions. Load re-reads the file on every call, requires agent id,
 * token and server URL, and takes UpdateInstanceID from the token's "aui" claim. WithIdentityLock
 * brackets an enrollment with the pending marker, which RegistrationPending and SaveIfCurrent
 * consult so the running agent cannot overwrite an identity being replaced.
 */
#include "internal/enrollment/enrollment.h"

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/path_join.h"
#include "internal/base/paths.h"
#include "internal/crypto/crypto.h"

namespace tq::enrollment {
namespace {

using ojson = nlohmann::ordered_json;

// The stored files' own error texts: "cannot unmarshal number into field
// agent_id of type string".
Error fileWords(JsonReader::Fault, std::string_view key, const ojson& v, std::string_view goType) {
  // The fault kind is ignored; the text comes from the value's JSON type name and goType, so
  // agent_id holding 1 reads "cannot unmarshal number into field agent_id of type string".
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", v.type_name(), key, goType));
}

// Null and {} both count as absent; an empty array is not empty here, so it would still be
// written.
bool emptyObject(const ojson& j) { return j.is_null() || (j.is_object() && j.empty()); }

// Encoding runs before anything touches the disk, so an oversized config fails without creating
// the directory or the temp file; the directory is made with 0700 bits.
Status saveCredentials(const platform::Platform& p, const Credentials& c) {
  auto data = EncodeCredentials(c);
  if (!data) return Fail(Wrap(data.error(), "marshaling credentials"));
  const std::string path = CredentialsPath(p);
  if (auto st = MkdirAll(Dirname(path), 0700); !st) return Fail(Wrap(st.error(), "creating credentials directory"));
  // Replaced, never rewritten in place: a crash mid-write must leave the
  // old identity whole, and a link planted at the path is replaced, not
  // written through. The fixed temp name keeps crashes from piling up files.
  ReplaceOptions opts{.perm = 0600, .temp = path + ".tmp"};
  // Only sync and chmod failures pass through unchanged; every other step's error gets the
  // "writing credentials" prefix.
  opts.wrap = [](FileStep step, const Error& err, const std::string&) {
    // A failed flush has always been reported bare.
    return step == FileStep::kSync || step == FileStep::kChmod ? err : Wrap(err, "writing credentials");
  };
  TQ_TRY(ReplaceFile(path, *data, opts));
  // Runs after the replace so the platform's own permission rule applies to the file now at the
  // path; an earlier file with looser bits ends up 0600 again.
  if (auto st = p.SetFilePermissions(path); !st) return Fail(Wrap(st.error(), "setting credentials permissions"));
  return Ok();
}

}  // namespace

// The limit counts only the compact form of Config, not its indented form in the file: a {"blob":
// ...} of 1048576 characters dumps to 1048587 bytes (11 for the braces, key and quotes) and is
// refused.
Result<std::string> EncodeCredentials(const Credentials& c) {
  if (!emptyObject(c.Config)) {
    // Read back at every start: a broker's oversized document must not grow
    // the file without bound.
    if (size_t n = DumpCompact(c.Config).size(); n > kMaxConfigDocument)
      return Fail(fmt::format("config document of {} bytes exceeds the {}-byte limit", n, kMaxConfigDocument));
  }
  // ordered_json keeps insertion order, so the order of these assignments is the file's member
  // order; update_instance_id leads only when set.
  ojson j = ojson::object();
  if (!c.UpdateInstanceID.empty()) j["update_instance_id"] = c.UpdateInstanceID;
  j["agent_id"] = c.AgentID;
  j["jwt"] = c.JWT;
  j["server_url"] = c.ServerURL;
  // Always written, so a zero revision still appears as "config_revision": 0.
  j["config_revision"] = c.ConfigRevision;
  if (!emptyObject(c.Config)) j["config"] = c.Config;
  if (!c.VMID.empty()) j["vm_id"] = c.VMID;
  if (!emptyObject(c.AgentPolicies)) j["agent_policies"] = c.AgentPolicies;
  if (!emptyObject(c.AgentUpdatePolicy)) j["agent_update_policy"] = c.AgentUpdatePolicy;
  // No trailing newline follows the closing brace.
  return DumpIndent(j, "  ");
}

Result<Credentials> DecodeCredentials(std::string_view data) {
  // ParseJSONObject rejects a non-object top level such as "[]", truncated text such as "{", and
  // nesting past the parser's depth limit.
  TQ_ASSIGN_OR_RETURN(ojson j, ParseJSONObject(data, "credentials"));
  Credentials c;
  JsonReader rd(j, "Credentials", fileWords);
  rd.String("update_instance_id", c.UpdateInstanceID)
      .String("agent_id", c.AgentID)
      .String("jwt", c.JWT)
      .String("server_url", c.ServerURL)
      .Int("config_revision", c.ConfigRevision);
  // An absent member leaves the field null, which matches what encoding omits for null or {}.
  if (const ojson* config = rd.Object("config")) c.Config = *config;
  rd.String("vm_id", c.VMID);
  if (const ojson* policies = rd.Object("agent_policies")) c.AgentPolicies = *policies;
  if (const ojson* update = rd.Object("agent_update_policy")) c.AgentUpdatePolicy = *update;
  // Any mismatch recorded along the chain, such as config_revision 1.5 or agent_policies as an
  // array, fails the whole decode.
  TQ_TRY(rd.status());
  return c;
}

// The three required-shape members are always written, even empty; only the CA text is dropped
// when empty.
std::string EncodeBootstrap(const BootstrapFile& b) {
  ojson j = ojson::object();
  j["broker_identity"] = b.BrokerIdentity;
  j["enrollment_token"] = b.EnrollmentToken;
  j["broker_url"] = b.BrokerURL;
  if (!b.BrokerCAPEM.empty()) j["broker_ca_pem"] = b.BrokerCAPEM;
  return DumpIndent(j, "  ");
}

// Returns ok only for exactly three dot-separated segments: "a.b" has no second dot and "a.b.c.d"
// has a third, so both fail.
InstanceClaim instanceFromJWT(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return {};
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return {};
  std::string_view payload = token.substr(a + 1, b - a - 1);
  // Unpadded URL alphabet only.
  if (payload.find('=') != std::string_view::npos) return {};
  // A payload such as "!!!" does not decode and yields a not-ok claim.
  auto raw = crypto::Base64URLDecode(payload);
  if (!raw) return {};
  auto j = ParseJSONObject(*raw, "claims");
  if (!j) return {};
  InstanceClaim claim;
  // A missing "aui" leaves value empty and still ok; a non-string one, such as 5, records a fault
  // and the claim stays not ok.
  if (!JsonReader(*j, "claims", fileWords).String("aui", claim.value).ok()) return {};
  claim.ok = true;
  return claim;
}

// Uses the process-wide data directory, not a Platform's, so a platform with another data dir
// still reads the same bootstrap path.
std::string BootstrapPath() { return JoinPath(tq::DataDir(), "enrollment.json"); }

// Read errors come back as ReadFile gave them, keeping ErrNotExist testable; only parse and type
// errors get the "parsing <path>" prefix.
Result<BootstrapFile> LoadBootstrap() {
  const std::string path = BootstrapPath();
  TQ_ASSIGN_OR_RETURN(std::string data, ReadFile(path));
  auto parseError = [&](Error e) { return Fail(Wrap(e, fmt::format("parsing {}", path))); };
  auto parsed = ParseJSONObject(data, "bootstrap file");
  if (!parsed) return parseError(parsed.error());
  const ojson& j = *parsed;
  BootstrapFile b;
  JsonReader rd(j, "BootstrapFile", fileWords);
  rd.String("broker_identity", b.BrokerIdentity)
      .String("enrollment_token", b.EnrollmentToken)
      .String("broker_url", b.BrokerURL)
      .String("broker_ca_pem", b.BrokerCAPEM);
  if (!rd.ok()) return parseError(rd.status().error());
  // Empty strings fail here too, so {"broker_url":""} is refused although it parsed; the file is
  // left in place.
  if (b.EnrollmentToken.empty() || b.BrokerURL.empty())
    return Fail(fmt::format("{}: enrollment_token and broker_url are required", path));
  return b;
}

Status RemoveBootstrap() {
  const std::string path = BootstrapPath();
  return RemoveFile(path);
}

std::string CredentialsPath(const platform::Platform& p) { return JoinPath(p.DataDir(), "credentials.json"); }
std::string MarkerPath(const platform::Platform& p) { return JoinPath(p.DataDir(), "enrollment-pending"); }
std::string BrokerCAPath(const platform::Platform& p) { return JoinPath(p.DataDir(), "broker-ca.pem"); }

// Missing file and other read failures are told apart: the first gets an enroll hint but stays
// matchable as ErrNotExist through Error::Wrapped, the second (a FIFO, say) is prefixed "reading
// credentials".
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
  // Presence alone is not enough: an empty server_url counts as missing.
  if (c->AgentID.empty() || c->JWT.empty() || c->ServerURL.empty())
    return Fail(fmt::format("invalid credentials at {}: missing required fields", path));
  // A usable token always wins over the stored field, even with an empty claim; an unparsable
  // token such as "a.b" keeps the stored value.
  if (InstanceClaim claim = instanceFromJWT(c->JWT); claim.ok) c->UpdateInstanceID = claim.value;
  return c;
}

// Performs no marker or identity check; callers are expected to hold the marker through
// WithIdentityLock.
Status SaveRegistrationLocked(const platform::Platform& p, const Credentials& c) { return saveCredentials(p, c); }

// Fails closed: only a Stat error that is ErrNotExist means not pending, so an unreadable marker
// state counts as pending.
bool RegistrationPending(const platform::Platform& p) {
  auto st = Stat(MarkerPath(p));
  return st || !Is(st.error(), ErrNotExist);
}

// If the marker cannot be written the operation never runs; if the operation fails the early
// return keeps the marker, so later SaveIfCurrent calls stay refused.
Status WithIdentityLock(const platform::Platform& p, const std::function<Status()>& operation) {
  const std::string marker = MarkerPath(p);
  TQ_TRY(WriteFileInPlace(marker, {}, 0600));
  TQ_TRY(operation());
  return RemoveFile(marker);
}

// Pending check first, then a fresh Load whose error is returned as is; the expected instance
// comes from c's token claim when parsable, else from c's field, and is compared with the instance
// Load derived from the token on disk.
Status SaveIfCurrent(const platform::Platform& p, const Credentials& c) {
  if (RegistrationPending(p)) return Fail("registration pending; refusing stale credentials write");
  TQ_ASSIGN_OR_RETURN(Credentials fresh, Load(p));
  InstanceClaim claim = instanceFromJWT(c.JWT);
  const std::string& expected = claim.ok ? claim.value : c.UpdateInstanceID;
  if (fresh.AgentID != c.AgentID || fresh.UpdateInstanceID != expected)
    return Fail("registration changed; refusing stale credentials write");
  return saveCredentials(p, c);
}

// Written in place with 0644 bits, unlike credentials.json, which is replaced through a temp file.
Result<std::string> WriteBrokerCA(const platform::Platform& p, std::string_view pem) {
  std::string path = BrokerCAPath(p);
  TQ_TRY(WriteFileInPlace(path, pem, 0644));
  return path;
}

}  // namespace tq::enrollment
