#pragma once

#include <iosfwd>
#include <string>

#include "cmd/tq-agent/root.h"

namespace tq::cli {
// `status`: a five-line snapshot of the local situation; always exit 0.
Command StatusCommand();
[[nodiscard]] Result<int> runStatus(const std::string& configPath, std::ostream& out);
}  // namespace tq::cli
