// The enrollment procedure against the broker, shared by the operator's
// `enroll` command and the unattended bootstrap of a starting agent, and the
// start-up step that turns the identity files into credentials.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/enrollment/enrollment.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/platform.h"

namespace tq::enrollment {

// One unattended attempt may take this long.
inline constexpr std::chrono::seconds kBootstrapEnrollDeadline{60};

struct EnrollTarget {
  std::string serverURL;
  std::string token;
  std::string vmID;
  std::string brokerIdentity;
  std::string caPath;
};

// The procedure; the caller holds the identity lock.
[[nodiscard]] Status doEnrollLocked(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                                    const std::string& configPath, const EnrollTarget& target);

// One unattended attempt from a bootstrap record.
[[nodiscard]] Status bootstrapEnroll(const Context& ctx, const platform::Platform& plat, const log::Logger& logger,
                                     const std::string& configPath, const BootstrapFile& boot);

struct ManifestPayload {
  std::optional<OrderedJson> object;
  std::string signature;
};
// The manifest as sent with the enrollment; a manifest that cannot be built
// is left out with a warning.
ManifestPayload buildManifestPayload(const log::Logger& logger, const manifest::Manifest& m);

// The credentials a starting agent runs with: loaded, else enrolled from a
// bootstrap record (retrying), else waited for. `stopped` is set when ctx
// ended the wait, which is a clean stop rather than a failure.
[[nodiscard]] Result<Credentials> obtainCredentials(const Context& ctx, const platform::Platform& plat,
                                                    const log::Logger& logger, const std::string& configPath,
                                                    bool& stopped);

}  // namespace tq::enrollment
