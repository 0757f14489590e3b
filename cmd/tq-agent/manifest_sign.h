#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/tq-agent/root.h"
#include "internal/base/error.h"

namespace tq::cli {
// Hidden `manifest-sign`: signs the canonical manifest at build time.
Command ManifestSignCommand();

// The 64-byte Ed25519 private key from the --key-file path (when not empty)
// or the TQ_MANIFEST_KEY environment variable; a 32-byte seed is expanded.
[[nodiscard]] Result<std::string> loadSigningKey(const std::string& key_file);

// The source tree this program was built from (a compile definition of the
// build, so a compiler cache's relative __FILE__ cannot hide it).
std::string_view BuildSourceDir();

// internal/manifest/manifest.sig of the source tree `sourceDir`, which must be
// an absolute path.
[[nodiscard]] Result<std::string> defaultSignatureOutput(std::string_view sourceDir);
}  // namespace tq::cli
