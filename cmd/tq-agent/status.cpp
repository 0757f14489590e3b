/*
 * Prints a five-line connectivity report (config, credentials, TQ Service, broker, agent
 * listener), each verdict aligned after a padded label. The config is loaded once. When loading
 * fails, every later probe falls back to built-in defaults instead of stopping. The result is
 * always 0, so problems show only in the text. StatusCommand wires this to standard output.
 */
#include "cmd/tq-agent/status.h"

#include <sys/stat.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "cmd/tq-agent/probes.h"
#include "internal/base/log.h"
#include "internal/base/path_join.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/config/config.h"
#include "internal/http/http.h"

namespace tq::cli {

namespace {
// Budget for each raw TCP connect, used by both the TQ Service probe and the listener probe.
constexpr auto kDialTimeout = std::chrono::seconds(2);
// Used only for the broker's HTTP GET.
constexpr auto kBrokerTimeout = std::chrono::seconds(5);

// Pads the label to 30 columns plus a space, so verdicts line up in one column.
void line(std::ostream& out, std::string_view label, std::string_view verdict) {
  out << PadRight(label, 30) << ' ' << verdict << '\n';
}
}  // namespace

Result<int> runStatus(const std::string& configPath, std::ostream& out) {
  auto loaded = config::Load(configPath);
  // A load error is reported here and the run continues with defaults.
  line(out,
       "Config:", loaded ? fmt::format("OK ({})", configPath) : fmt::format("FAIL ({})", loaded.error().message()));

  // Always the system data directory, whatever the configuration says.
  std::string creds = JoinPath(DataDir(), "credentials.json");
  // Only stat's return value is used: the verdict is about existence, not readability or content.
  struct stat st {};
  line(out, "Credentials:",
       ::stat(creds.c_str(), &st) == 0 ? fmt::format("OK ({})", creds) : fmt::format("NOT FOUND ({})", creds));

  std::string tqHost = loaded ? loaded->TQService.Address : "127.0.0.1";
  int tqPort = loaded ? loaded->TQService.Port : 1234;
  line(out, fmt::format("TQ Service ({}:{}):", tqHost, tqPort),
       tcpReachable(tqHost, tqPort, kDialTimeout) ? "REACHABLE" : "UNREACHABLE");

  // A failed load gives an empty URL, so it also reads NOT CONFIGURED.
  std::string url = loaded ? loaded->Server.URL : "";
  if (url.empty()) {
    line(out, "Broker:", "NOT CONFIGURED");
  } else {
    // A plain client on purpose: system trust and the environment's proxy,
    // not the broker CA or proxy of the configuration.
    // A URL the broker client would reject is not probed.
    bool reachable = false;
    // A URL that fails ParseURL, or a transport that cannot be built, gives UNREACHABLE without
    // any network traffic.
    if (ParseURL(url)) {
      if (auto transport = http::Transport::New({})) reachable = probeGET(*transport, url, kBrokerTimeout).has_value();
    }
    line(out, fmt::format("Broker ({}):", url), reachable ? "REACHABLE" : "UNREACHABLE");
  }

  // LISTENING only means a TCP connect succeeded on that address, not that the agent itself
  // answered.
  std::string lHost = loaded ? loaded->Agent.ListenAddress : "127.0.0.1";
  int lPort = loaded ? loaded->Agent.ListenPort : 10061;
  line(out, fmt::format("Agent listener ({}:{}):", lHost, lPort),
       tcpReachable(lHost, lPort, kDialTimeout) ? "LISTENING" : "NOT LISTENING");
  out << std::flush;

  log::Default().Debug("status check completed");
  // Always 0, even when every line above reports FAIL or UNREACHABLE.
  return 0;
}

Command StatusCommand() {
  return Command{.text = texts::kStatus,
                 .body = [](const Invocation& inv) -> Result<int> { return runStatus(inv.configPath, std::cout); }};
}

}  // namespace tq::cli
