// Operator views of the manifest: the Russian passport text and the JSON
// document printed by `tq-agent explain`.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/manifest/manifest.h"

namespace tq::manifest {

// "ok", "fail" or "absent" for the result of a signature check.
std::string_view VerifyResultWord(const Status& verify);

// The human passport; `verify` is the result of checking the compiled-in
// signature.
std::string FormatPassport(const Manifest& m, const Status& verify);

// {"manifest", "manifest_sig", "public_key", "verify_result"} indented by two
// spaces with a final line feed.
[[nodiscard]] Result<std::string> FormatExplainJSON(const Manifest& m, std::string_view signature_text,
                                                    const Status& verify);

}  // namespace tq::manifest
