// The operator's optional config.yaml: every setting has a built-in default,
// so the agent runs without the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/gostyle.h"

namespace tq::config {

struct ServerConfig {
  std::string URL;     // server.url
  std::string CACert;  // server.ca_cert
  std::string Proxy;   // server.proxy

  bool operator==(const ServerConfig&) const = default;
};

struct AgentConfig {
  Duration HeartbeatInterval = std::chrono::seconds(30);   // agent.heartbeat_interval
  std::string ListenAddress = "127.0.0.1";                 // agent.listen_address
  int ListenPort = 10061;                                  // agent.listen_port
  Duration MetricsPollInterval = std::chrono::seconds(5);  // agent.metrics_poll_interval
  int MetricsRecoverySeconds = 60;                         // agent.metrics_recovery_seconds
  int MetricsBufferSize = 256;                             // agent.metrics_buffer_size

  bool operator==(const AgentConfig&) const = default;
};

struct TQServiceConfig {
  std::string Address = "127.0.0.1";  // tq_service.address
  int Port = 1234;                    // tq_service.port

  bool operator==(const TQServiceConfig&) const = default;
};

struct LogConfig {
  std::string Level = "info";   // logging.level
  std::string Format = "text";  // logging.format

  bool operator==(const LogConfig&) const = default;
};

struct UpdateConfig {
  bool Enabled = false;                            // update.enabled
  std::string Channel = "stable";                  // update.channel
  std::string Source = "broker";                   // update.source
  std::string MirrorURL;                           // update.mirror_url
  Duration CheckInterval = std::chrono::hours(1);  // update.check_interval
  std::string MaintenanceWindow;                   // update.maintenance_window

  bool operator==(const UpdateConfig&) const = default;
};

struct DomainVaultConfig {
  std::vector<uint32_t> SocketAllowedUIDs = {0};              // sso.domain_vault.socket_allowed_uids
  std::vector<std::string> SocketAllowedSIDs = {"S-1-5-18"};  // sso.domain_vault.socket_allowed_sids

  bool operator==(const DomainVaultConfig&) const = default;
};

struct SSOConfig {
  DomainVaultConfig DomainVault;  // sso.domain_vault

  bool operator==(const SSOConfig&) const = default;
};

struct Config {
  ServerConfig Server;        // server
  AgentConfig Agent;          // agent
  TQServiceConfig TQService;  // tq_service
  LogConfig Logging;          // logging
  UpdateConfig Update;        // update
  SSOConfig SSO;              // sso

  bool operator==(const Config&) const = default;
};

// A new Config holding exactly the built-in defaults.
Config Default();

// Reads config.yaml at path. A missing file yields the defaults; another
// read failure is "reading config file <path>: <cause>"; malformed YAML, a
// value of the wrong type or a duration written as a bare number is
// "parsing config file <path>: <cause>". Keys present replace their
// defaults (lists included); unknown keys are ignored.
[[nodiscard]] Result<Config> Load(const std::string& path);

// Whether a broker address is empty or lies in the documentation domains
// (example.com/.org/.net and the .example TLD), as installer templates leave.
bool IsPlaceholderBrokerURL(std::string_view raw);

// The shortest heartbeat period a file may set; a sub-second one (1ns is a
// valid duration) would have the agent beat in a tight loop.
inline constexpr Duration kMinHeartbeatInterval = std::chrono::seconds(1);
// Raises a positive agent.heartbeat_interval below kMinHeartbeatInterval to
// it and returns the value the file gave, for the caller's warning; nullopt
// when nothing changed.
std::optional<Duration> FloorHeartbeatInterval(Config& c);

}  // namespace tq::config
