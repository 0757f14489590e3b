// Enrollment: the operator's `enroll` command and the unattended bootstrap
// that `run` performs from enrollment.json. Both run the same procedure while
// holding the enrollment-pending marker.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cmd/tq-agent/liveness.h"
#include "cmd/tq-agent/root.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/broker/client.h"
#include "internal/enrollment/enrollment.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"

namespace tq::cli {

inline constexpr std::chrono::seconds kEnrollDeadline{30};
inline constexpr std::chrono::seconds kBootstrapEnrollDeadline{60};

struct EnrollTarget {
  std::string serverURL;
  std::string token;
  std::string vmID;
  std::string brokerIdentity;
  std::string caPath;
};

// The procedure; the caller holds the marker.
[[nodiscard]] Status doEnrollLocked(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                                    const std::string& configPath, const EnrollTarget& target);

// One unattended attempt from a bootstrap record.
[[nodiscard]] Status bootstrapEnroll(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                                     const std::string& configPath, const enrollment::BootstrapFile& boot);

struct ManifestPayload {
  std::optional<OrderedJson> object;
  std::string signature;
};
ManifestPayload buildManifestPayload(const log::Logger& logger, const manifest::Manifest& m);

// vmid file and key-set cache right after enrollment; failures are only logged.
void deliverSSOArtifacts(const Context& ctx, const log::Logger& logger, std::shared_ptr<broker::Client> client,
                         const std::string& vmID);

// The agent's own service through the host's service manager.
std::shared_ptr<AgentService> NewAgentService(std::shared_ptr<platform::ServiceControl> services);

struct EnrollFlags {
  std::string server;
  std::string token;
  std::string vmID;
  bool skipServiceCheck = false;
  std::chrono::nanoseconds startTimeout = std::chrono::minutes(1);
};

[[nodiscard]] Status runEnroll(const std::string& configPath, const EnrollFlags& flags);

Command EnrollCommand();

}  // namespace tq::cli
