// The behavioural manifest ("behavioural passport"): a machine-readable
// statement of what the agent collects, where it sends data, what it listens
// on, which broker commands it runs and what it guarantees not to do. Its
// fixed part is signed with the vendor's Ed25519 key; the signature and the
// public key are compiled in so anyone can check it offline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/platform/platform.h"

namespace tq::manifest {

inline const Error ErrManifestSignatureEmpty =
    Error::Sentinel("manifest signature is empty (run 'tq-agent manifest-sign')");

struct Field {
  std::string key;
  std::string purpose;
  std::string channel;  // enroll, heartbeat or metrics
  bool pii = false;
};

struct Egress {
  std::string destination;
  std::string purpose;
};

struct Listen {
  std::string addr;
  std::string purpose;
};

struct Command {
  std::string type;
  std::string description;
};

struct Manifest {
  int ManifestVersion = 1;
  std::string AgentVersion;
  std::vector<Field> Collects;
  std::vector<Egress> NetworkEgress;
  std::optional<std::vector<Listen>> Listens;  // nullopt encodes as null
  std::vector<Command> CommandsAccepted;
  std::optional<std::vector<std::string>> DataPaths;
  std::optional<std::vector<std::string>> LogPaths;
  std::vector<std::string> DiagnosticsReads;  // omitted when empty
  std::string Privileges;
  std::vector<std::string> Statements;

  // The full document in its fixed member order.
  OrderedJson ToJSON() const;
  // The canonical form that is signed: installation-dependent members
  // blanked, compact, with <, >, &, U+2028, U+2029 escaped.
  [[nodiscard]] Result<std::string> SigningBytes() const;
  // Standard base64 of the Ed25519 signature with a 64-byte private key.
  [[nodiscard]] Result<std::string> Sign(std::string_view private_key) const;
  // Checks a signature text against the compiled-in vendor key.
  [[nodiscard]] Status VerifyWith(std::string_view signature_text) const;
  // VerifyWith the compiled-in signature text.
  [[nodiscard]] Status Verify() const;
  // The manifest as a generic JSON object (members sorted, numbers as
  // floating point), as sent to the broker and written to diagnostics.
  [[nodiscard]] Result<OrderedJson> Map() const;
};

// What the running installation contributes to the manifest.
struct Installation {
  std::string listen_addr = "127.0.0.1";
  int listen_port = 10061;
  std::optional<std::string> data_dir;  // set only when a platform is known
  std::optional<std::string> log_dir;
};

// The manifest for an installation; the fixed rows come from the code.
Manifest Build(const Installation& inst);

// The installation's directories as the host platform reports them.
struct PlatformDirs {
  std::string DataDir;
  std::string LogDir;
};

// The manifest of this agent: listen address from the configuration (the
// defaults when there is none), directories only when a platform is given.
Manifest Current(const config::Config* cfg, const PlatformDirs* plat);
// The same with the directories the host platform reports.
Manifest Current(const config::Config* cfg, const platform::Platform* plat);
inline Manifest Current(const config::Config* cfg, std::nullptr_t) {
  return Current(cfg, static_cast<const PlatformDirs*>(nullptr));
}

// The agent version the manifest reports; "dev" until the program sets it.
std::string AgentVersion();
void SetAgentVersion(std::string version);

// The compiled-in vendor public key (raw 32 bytes and standard base64) and
// signature text (base64 and a line feed, or empty for an unsigned build).
const std::string& PublicKey();
const std::string& PublicKeyBase64();
std::string_view CompiledSignature();

// The same check as VerifyWith against an explicit 32-byte public key.
[[nodiscard]] Status VerifyWithKey(const Manifest& m, std::string_view public_key, std::string_view signature_text);

}  // namespace tq::manifest
