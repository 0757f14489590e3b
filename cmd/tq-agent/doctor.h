#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/tq-agent/root.h"
#include "internal/base/timefmt.h"

namespace tq::cli {

// `doctor`: self-diagnostics; exit 0 all OK, 1 a warning, 2 a failure.
Command DoctorCommand();

struct DoctorEnv {
  std::function<SysTime()> now;              // the system clock when empty
  std::optional<std::string> signatureText;  // the compiled-in one when empty
};
int runDoctor(const std::string& configPath, const DoctorEnv& env, std::ostream& out);

// The cause shown for a TLS failure, or nullopt when the error is not one.
std::optional<std::string> tlsFailureCause(const Error& err);

}  // namespace tq::cli
