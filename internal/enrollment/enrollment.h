// The agent's identity on disk: the installer's bootstrap file
// (enrollment.json), the enrolled credentials (credentials.json) and the
// enrollment-pending marker that keeps the running agent from overwriting an
// identity that a concurrent enrollment is replacing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/platform/platform.h"

namespace tq::enrollment {

struct BootstrapFile {
  std::string BrokerIdentity;
  std::string EnrollmentToken;  // required
  std::string BrokerURL;        // required
  std::string BrokerCAPEM;      // omitted when empty
};

struct Credentials {
  std::string UpdateInstanceID;  // replaced on load by the token's "aui" claim
  std::string AgentID;
  std::string JWT;
  std::string ServerURL;
  int64_t ConfigRevision = 0;
  nlohmann::ordered_json Config;  // opaque object; null when absent
  std::string VMID;
  nlohmann::ordered_json AgentPolicies;      // null when absent
  nlohmann::ordered_json AgentUpdatePolicy;  // null when absent

  bool operator==(const Credentials&) const = default;
};

// The largest configuration document kept in credentials.json, encoded.
inline constexpr size_t kMaxConfigDocument = 1 << 20;

// File forms: two-space indentation, members in their fixed order.
[[nodiscard]] Result<std::string> EncodeCredentials(const Credentials& c);
[[nodiscard]] Result<Credentials> DecodeCredentials(std::string_view data);
std::string EncodeBootstrap(const BootstrapFile& b);

// The "aui" claim of a JWT's payload, read without checking the signature.
// ok is false for a token that is not three segments, a payload that is not
// unpadded base64url of a JSON object, or an "aui" that is not a string; an
// absent claim is ok with an empty value.
struct InstanceClaim {
  std::string value;
  bool ok = false;
};
InstanceClaim instanceFromJWT(std::string_view token);

// Fixed: <system data dir>/enrollment.json, whatever the platform's override.
std::string BootstrapPath();
[[nodiscard]] Result<BootstrapFile> LoadBootstrap();
[[nodiscard]] Status RemoveBootstrap();

std::string CredentialsPath(const platform::Platform& p);
std::string MarkerPath(const platform::Platform& p);
std::string BrokerCAPath(const platform::Platform& p);

// Reads credentials.json afresh on every call.
[[nodiscard]] Result<Credentials> Load(const platform::Platform& p);
// Unconditional write, for the enrollment procedure while it holds the marker.
[[nodiscard]] Status SaveRegistrationLocked(const platform::Platform& p, const Credentials& c);
// Runs `operation` under the enrollment-pending marker; the marker goes only
// when the operation succeeded.
[[nodiscard]] Status WithIdentityLock(const platform::Platform& p, const std::function<Status()>& operation);
// The running agent's write: refused while an enrollment is pending or when
// the identity on disk is no longer the one `c` was loaded from.
[[nodiscard]] Status SaveIfCurrent(const platform::Platform& p, const Credentials& c);
// True unless the marker is known not to exist.
bool RegistrationPending(const platform::Platform& p);
// Writes the bootstrap's CA text to broker-ca.pem (bits 0644) and returns its path.
[[nodiscard]] Result<std::string> WriteBrokerCA(const platform::Platform& p, std::string_view pem);

}  // namespace tq::enrollment
