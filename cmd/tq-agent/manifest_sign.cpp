/*
 * Turns a base64 Ed25519 key from a file or the environment into a signature over the manifest
 * built from default settings, then checks that signature against the embedded public key before
 * writing it. The key and its decoded bytes live in Wiped holders so they are cleansed when they
 * leave scope, including on error returns. The command's options live in one shared object that
 * both the option bindings and the body hold, so values parsed by CLI11 reach the body. The output
 * path is --out or, when empty, the manifest.sig of the source tree recorded at build time.
 */
#include "cmd/tq-agent/manifest_sign.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/crypto/crypto.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/platform.h"

namespace tq::cli {

namespace {

struct ManifestSignOptions {
  std::string keyFile;
  std::string out;
};

// Wipes a key buffer when it goes out of scope.
struct Wiped {
  std::string value;
  ~Wiped() { crypto::Cleanse(value); }
};

}  // namespace

// --key-file takes precedence; the environment variable is used only when the file option is empty
// and the variable is set and non-empty.
Result<std::string> loadSigningKey(const std::string& key_file) {
  Wiped text;
  if (!key_file.empty()) {
    auto data = ReadFile(key_file);
    if (!data) return Fail(Wrap(data.error(), fmt::format("reading key file {}", key_file)));
    text.value = std::move(*data);
  } else if (const char* env = std::getenv("TQ_MANIFEST_KEY"); env != nullptr && *env != '\0') {
    text.value = env;
  } else {
    return Fail("no signing key: set TQ_MANIFEST_KEY or pass --key-file");
  }
  // Trimming lets a key file end with a newline, as the fixture files do.
  auto raw = crypto::Base64Decode(TrimSpace(text.value));
  if (!raw) return Fail(Wrap(raw.error(), "decoding base64 private key"));
  Wiped decoded{std::move(*raw)};
  // A 32-byte seed is expanded to the 64-byte key; a 64-byte key is returned as a copy because
  // `decoded` is wiped on return; any other length, such as 48, is refused with both accepted
  // sizes in the message.
  if (decoded.value.size() == crypto::kEd25519SeedSize) return crypto::Ed25519KeyFromSeed(decoded.value);
  if (decoded.value.size() == crypto::kEd25519PrivateKeySize) return std::string(decoded.value);
  return Fail(fmt::format("invalid private key length {} (want {}-byte seed or {}-byte key)", decoded.value.size(),
                          crypto::kEd25519SeedSize, crypto::kEd25519PrivateKeySize));
}

Result<std::string> defaultSignatureOutput(std::string_view sourceDir) {
  std::filesystem::path root(sourceDir);
  // Empty or relative paths are refused, so the result is always an absolute path inside a source
  // tree.
  if (sourceDir.empty() || !root.is_absolute()) return Fail("cannot resolve source path for default output");
  return (root / "internal" / "manifest" / "manifest.sig").string();
}

Command ManifestSignCommand() {
  // Shared so the addOptions bindings and the body lambda point at the same storage after this
  // function returns.
  auto opts = std::make_shared<ManifestSignOptions>();
  return Command{
      .text = texts::kManifestSign,
      .hidden = true,
      .addOptions =
          [opts](CLI::App& app) {
            app.add_option("--key-file", opts->keyFile,
                           "path to base64-encoded Ed25519 private key (overrides TQ_MANIFEST_KEY)");
            app.add_option("--out", opts->out,
                           "output path for manifest.sig (default: internal/manifest/manifest.sig next to source)");
          },
      .body = [opts](const Invocation&) -> Result<int> {
        TQ_ASSIGN_OR_RETURN(std::string key_value, loadSigningKey(opts->keyFile));
        Wiped key{std::move(key_value)};
        // Installation members are blanked in the signed form, so defaults and
        // no platform sign the same bytes every installation verifies.
        config::Config defaults = config::Default();
        manifest::Manifest m = manifest::Current(&defaults, nullptr);
        auto sig = m.Sign(key.value);
        if (!sig) return Fail(Wrap(sig.error(), "signing manifest"));
        // Verifying before writing means a key that does not match the embedded public key never
        // produces a signature file.
        if (auto st = m.VerifyWith(*sig); !st) {
          return Fail(
              Wrap(st.error(), "self-verify failed (private key does not match the embedded public key in sign?)"));
        }
        std::string out = opts->out;
        if (out.empty()) {
          TQ_ASSIGN_OR_RETURN(out, defaultSignatureOutput(BuildSourceDir()));
        }
        // Written with mode 0644 and a trailing newline, the form the process test expects.
        if (auto st = WriteFileInPlace(out, *sig + "\n", 0644); !st) {
          return Fail(Wrap(st.error(), fmt::format("writing {}", out)));
        }
        std::cout << fmt::format("manifest signed and verified\n  signature: {}\n  written:   {}\n  pubkey:    {}\n",
                                 *sig, out, manifest::PublicKeyBase64())
                  << std::flush;
        return 0;
      }};
}

}  // namespace tq::cli
