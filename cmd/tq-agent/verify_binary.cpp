/*
 * Registers the verify-binary subcommand. Its three required file paths are parsed into one shared
 * options object that both lambdas capture. The body hands them to binsig::VerifyReleaseFiles,
 * prints the formatted result and returns 0. Any verification error is returned instead, so
 * nothing is printed on failure.
 */
#include "cmd/tq-agent/verify_binary.h"

#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "internal/binsig/release.h"

namespace tq::cli {

namespace {
struct VerifyBinaryOptions {
  std::string descriptor;
  std::string sig;
  std::string binary;
};
}  // namespace

Command VerifyBinaryCommand() {
  // Shared ownership, because both lambdas outlive this call and must see the same parsed values.
  auto opts = std::make_shared<VerifyBinaryOptions>();
  return Command{
      .text = texts::kVerifyBinary,
      .addOptions =
          [opts](CLI::App& app) {
            // required() makes the parser reject a call missing any of the three paths before the
            // body runs.
            app.add_option("--descriptor", opts->descriptor,
                           "path to the signed descriptor JSON (the exact bytes that were signed)")
                ->required();
            app.add_option("--sig", opts->sig, "path to the base64 Ed25519 signature file (sig.b64)")->required();
            app.add_option("--binary", opts->binary, "path to the release binary to verify against the descriptor")
                ->required();
          },
      .body = [opts](const Invocation&) -> Result<int> {
        TQ_ASSIGN_OR_RETURN(auto check, binsig::VerifyReleaseFiles(opts->descriptor, opts->sig, opts->binary));
        std::cout << binsig::FormatReleaseVerified(check) << std::flush;
        return 0;
      }};
}

}  // namespace tq::cli
