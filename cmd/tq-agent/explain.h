#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "cmd/tq-agent/root.h"

namespace tq::cli {
// `explain` (alias `capabilities`): the behavioural passport.
Command ExplainCommand();

struct ExplainOptions {
  bool json = false;
  bool verify = false;
};

// The body of explain with the signature text to check passed in (the
// compiled-in one in the program). Returns the exit status.
[[nodiscard]] Result<int> runExplain(const ExplainOptions& opts, const std::string& configPath,
                                     std::string_view signatureText, std::ostream& out, std::ostream& err);
}  // namespace tq::cli
