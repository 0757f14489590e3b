/*
 * Prints the agent's behavioural manifest, or checks its signature. runExplain loads the config
 * and falls back to defaults with a note on stderr when it cannot be read. It builds the current
 * manifest from that config and the platform, verifies it once against the given signature text,
 * then picks exactly one output mode. ExplainCommand binds --json and --verify into shared options
 * and passes the compiled-in signature.
 */
#include "cmd/tq-agent/explain.h"

#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "internal/base/version.h"
#include "internal/config/config.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/passport.h"
#include "internal/platform/platform.h"

namespace tq::cli {

Result<int> runExplain(const ExplainOptions& opts, const std::string& configPath, std::string_view sig,
                       std::ostream& out, std::ostream& err) {
  manifest::SetAgentVersion(AgentVersion());
  auto loaded = config::Load(configPath);
  if (!loaded) err << fmt::format("note: config not loaded ({}); showing defaults\n", loaded.error().message());
  config::Config cfg = loaded ? *loaded : config::Default();
  auto plat = platform::NewPlatform();
  manifest::Manifest m = manifest::Current(&cfg, plat.get());
  // Verification runs before the mode is chosen, so all three outputs share one result.
  Status verified = m.VerifyWith(sig);

  // Exit 0 means verified. Exit 1 covers both an absent signature, which gets a hint to sign, and
  // a mismatch, which gets the error text. Both failures go to err.
  if (opts.verify) {  // wins over --json
    if (verified) {
      out << fmt::format("manifest signature: OK (pubkey {})\n", manifest::PublicKeyBase64()) << std::flush;
      return 0;
    }
    if (Is(verified.error(), manifest::ErrManifestSignatureEmpty)) {
      err << "manifest signature: ABSENT (run 'tq-agent manifest-sign')\n";
    } else {
      err << fmt::format("manifest signature: FAIL ({})\n", verified.error().message());
    }
    return 1;
  }
  if (opts.json) {
    // The JSON carries the signature text and the verification outcome. A formatting error is
    // returned as an error rather than an exit code.
    auto doc = manifest::FormatExplainJSON(m, sig, verified);
    if (!doc) return Fail(doc.error());
    out << *doc << std::flush;
    return 0;
  }
  // The passport is printed with exit 0 even when verification failed, because the result is shown
  // inside the passport rather than in the status.
  out << manifest::FormatPassport(m, verified) << std::flush;
  return 0;
}

Command ExplainCommand() {
  auto opts = std::make_shared<ExplainOptions>();
  return Command{.text = texts::kExplain,
                 .aliases = {std::string(texts::kExplainAlias)},
                 .addOptions =
                     [opts](CLI::App& app) {
                       app.add_flag("--json", opts->json, "emit the machine-readable manifest as JSON");
                       app.add_flag("--verify", opts->verify, "verify the manifest signature and exit (0 ok / 1 fail)");
                     },
                 .body = [opts](const Invocation& inv) -> Result<int> {
                   return runExplain(*opts, inv.configPath, manifest::CompiledSignature(), std::cout, std::cerr);
                 }};
}

}  // namespace tq::cli
