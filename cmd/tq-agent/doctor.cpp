/*
 * Runs the doctor self-diagnosis as a fixed sequence of checks, each writing one tagged line to
 * the given stream through a Report that also keeps the worst severity seen. runDoctor loads the
 * config and the enrollment credentials and works out the effective broker CA and broker URL. It
 * then checks the CA file, the broker over HTTP with the pinned CA and proxy, the TQ Service over
 * TCP and HTTP, the agent listener, the clock and the manifest signature. INFO lines never change
 * the outcome; the worst of OK, WARN and FAIL becomes exit code 0, 1 or 2. tlsFailureCause turns a
 * transport error into a short cause, so that TLS failures are kept apart from plain
 * unreachability.
 */
#include "cmd/tq-agent/doctor.h"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "cmd/tq-agent/cert_inspect.h"
#include "cmd/tq-agent/probes.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/version.h"
#include "internal/config/config.h"
#include "internal/enrollment/enrollment.h"
#include "internal/http/http.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/platform.h"
#include "internal/servicehost/broker_url.h"
#include "internal/tqservice/client.h"

namespace tq::cli {

namespace {

using namespace std::chrono_literals;
// Bounds the bare TCP connects to the TQ Service and the agent listener, so a closed or filtered
// port costs at most 2 s.
constexpr auto kDialTimeout = 2s;
constexpr auto kProbeTimeout = 5s;
// A CA with less than 14 days left is a warning; for example, a CA made with -days 10 reports
// "expires soon".
constexpr auto kExpirySoon = std::chrono::hours(24 * 14);

// The numeric values order OK < WARN < FAIL for worst() and also index the tag table; INFO has the
// highest number, so record has to exclude it by hand.
enum class Severity { OK = 0, WARN = 1, FAIL = 2, INFO = 3 };

class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  // Prints "[TAG ] name detail", with the tag padded to 4 and the name padded to 28 columns so the
  // details line up; without a detail, only the name follows the tag.
  void record(Severity sev, std::string_view name, std::string_view detail = {}) {
    static constexpr std::string_view kTags[] = {"OK", "WARN", "FAIL", "INFO"};
    std::string tag = PadRight(kTags[static_cast<int>(sev)], 4);
    if (detail.empty()) {
      out_ << fmt::format("[{}] {}\n", tag, name);
    } else {
      out_ << fmt::format("[{}] {} {}\n", tag, PadRight(name, 28), detail);
    }
    // Without the INFO exclusion, any informational line (INFO = 3) would outrank FAIL and change
    // the exit code.
    if (sev != Severity::INFO && static_cast<int>(sev) > static_cast<int>(worst_)) worst_ = sev;
  }
  Severity worst() const { return worst_; }

 private:
  std::ostream& out_;
  Severity worst_ = Severity::OK;
};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Only the first PEM block of the file is examined. The order of outcomes is: no path configured
// (INFO), then unreadable file, no PEM at all, unparsable first block, and finally the validity
// window.
void checkBrokerCA(Report& r, const config::Config& cfg, SysTime now) {
  const std::string& path = cfg.Server.CACert;
  if (path.empty()) {
    r.record(Severity::INFO, "Broker CA", "not pinned (using system trust)");
    return;
  }
  auto pem = ReadFile(path);
  if (!pem) {
    r.record(Severity::FAIL, "Broker CA", fmt::format("FAIL (cannot read {}: {})", path, pem.error().message()));
    return;
  }
  auto cert = ParseFirstPEMCertificate(*pem);
  // ErrNoPEMBlock separates text with no PEM block at all from a block that fails X.509 parsing,
  // such as a private key placed first; the two get different messages.
  if (!cert && Is(cert.error(), ErrNoPEMBlock)) {
    r.record(Severity::FAIL, "Broker CA", fmt::format("FAIL (not valid PEM: {})", path));
    return;
  }
  if (!cert) {
    r.record(Severity::FAIL, "Broker CA", fmt::format("FAIL (cannot parse certificate: {})", cert.error().message()));
    return;
  }
  // A certificate that is not yet valid is only a warning, while an expired one fails; the test
  // against `now` uses the reading taken when runDoctor started.
  if (now < cert->notBefore) {
    r.record(Severity::WARN, "Broker CA",
             fmt::format("WARN (not yet valid, NotBefore={})", FormatRFC3339(cert->notBefore)));
  } else if (now > cert->notAfter) {
    r.record(Severity::FAIL, "Broker CA", fmt::format("FAIL (EXPIRED on {})", FormatRFC3339(cert->notAfter)));
  } else if (cert->notAfter - now < kExpirySoon) {
    r.record(Severity::WARN, "Broker CA", fmt::format("WARN (expires soon: {})", FormatRFC3339(cert->notAfter)));
  } else {
    r.record(Severity::OK, "Broker CA",
             fmt::format("valid until {} (CN={})", FormatRFC3339(cert->notAfter), cert->commonName));
  }
}

// Probes the broker with a GET. A missing URL, a bad URL, a transport that cannot be built and
// non-TLS errors are all warnings; only a TLS failure is FAIL. A problem with the CA or proxy
// configuration adds a warning, and the probe still goes ahead.
void checkBrokerReachability(Report& r, const config::Config& cfg, const std::string& url) {
  if (url.empty()) {
    r.record(Severity::WARN, "Broker", "NOT CONFIGURED");
    return;
  }
  // Default options: extra_ca_pem and proxy stay unset unless the config supplies usable values
  // below.
  http::TransportOptions opts;  // the environment's proxy, system trust
  bool pinned = false;
  if (const std::string& ca = cfg.Server.CACert; !ca.empty()) {
    auto pem = ReadFile(ca);
    if (!pem) {
      r.record(Severity::WARN, "Broker",
               fmt::format("CA configured but unreadable, probing with system trust only ({})", ca));
    } else if (CountPEMCertificates(*pem) > 0) {
      opts.extra_ca_pem = *pem;
      pinned = true;
    } else {
      r.record(Severity::WARN, "Broker",
               fmt::format("pinned CA is not valid PEM, probing with system trust only ({})", ca));
    }
  }
  if (const std::string& proxy = cfg.Server.Proxy; !proxy.empty()) {
    // An unparsable proxy is dropped with a warning instead of ending the check, and the probe
    // then runs with the default options.
    if (!ParseURL(proxy)) {
      r.record(Severity::WARN, "Broker", fmt::format("invalid proxy URL in config, ignoring proxy ({})", proxy));
    } else {
      opts.proxy = proxy;
    }
  }
  // The broker URL is parsed before any transport is built, so a URL the broker client would
  // reject is reported as a bad URL and never probed.
  if (auto parsed = ParseURL(url); !parsed) {
    r.record(Severity::WARN, "Broker", fmt::format("UNREACHABLE (bad URL {}: {})", url, parsed.error().message()));
    return;
  }
  auto transport = http::Transport::New(opts);
  if (!transport) {
    r.record(Severity::WARN, "Broker", fmt::format("UNREACHABLE ({}: {})", url, transport.error().message()));
    return;
  }
  // Any HTTP answer counts as success here; the tests expect 401 and 500 to be reported as
  // REACHABLE.
  auto status = probeGET(*transport, url, kProbeTimeout);
  if (status) {
    r.record(Severity::OK, "Broker",
             pinned ? fmt::format("REACHABLE ({}, pinned CA OK)", url) : fmt::format("REACHABLE ({})", url));
    return;
  }
  // The hint depends on `pinned`: with a pinned CA it points at server.ca_cert; without one it
  // suggests adding server.ca_cert for a self-signed broker.
  if (auto cause = tlsFailureCause(status.error())) {
    std::string_view hint = pinned ? "проверьте server.ca_cert"
                                   : "брокер с self-signed сертификатом — укажите server.ca_cert в config.yaml";
    r.record(Severity::FAIL, "Broker", fmt::format("REACHABLE but TLS FAILED ({}): {} — {}", url, *cause, hint));
    return;
  }
  r.record(Severity::WARN, "Broker", fmt::format("UNREACHABLE ({}: {})", url, status.error().message()));
}

// A TCP connect with kDialTimeout comes first, so a closed port skips HTTP entirely. Then /info
// decides OK; if it fails, /ping decides between a reduced OK and a warning. Both requests share
// one context with the kProbeTimeout deadline.
void checkTQService(Report& r, const config::Config& cfg) {
  const std::string& host = cfg.TQService.Address;
  int port = cfg.TQService.Port;
  std::string addr = fmt::format("{}:{}", host, port);
  if (!tcpReachable(host, port, kDialTimeout)) {
    r.record(Severity::WARN, "TQ Service", fmt::format("UNREACHABLE ({})", addr));
    return;
  }
  // Failing to build the transport prints the same text as both endpoints failing, so the output
  // cannot tell the two apart.
  auto transport = http::Transport::New({});
  if (!transport) {
    r.record(Severity::WARN, "TQ Service", "reachable on TCP but /ping and /info failed");
    return;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeTimeout);
  tqservice::Client client(host, port, *transport);  // its requests time out after 5 s
  auto info = client.Info(ctx);
  if (info) {
    r.record(Severity::OK, "TQ Service",
             fmt::format("running (version={}, active_sessions={})", info->service_version, info->active_sessions));
  } else if (!client.Ping(ctx)) {
    r.record(Severity::WARN, "TQ Service", "reachable on TCP but /ping and /info failed");
  } else {
    r.record(Severity::OK, "TQ Service", "running (/info unavailable, /ping ok)");
  }
  cancel();
}

// Renders the instant in local time at whole seconds and reads the year back from the text, so the
// local calendar year is what is judged; any year of 2019 or earlier fails.
void checkClock(Report& r, SysTime now) {
  int offset = LocalOffsetSeconds(now);
  std::string text = FormatRFC3339NanoAt(std::chrono::floor<std::chrono::seconds>(now), offset);
  // The local calendar year is the first four digits of the local rendering.
  int year = std::atoi(text.substr(0, text.find('-')).c_str());
  if (year > 2019) {
    r.record(Severity::OK, "System clock", text);
  } else {
    r.record(Severity::FAIL, "System clock",
             fmt::format("FAIL (implausible: {}) — fix time sync, TLS/JWT will break", text));
  }
}

}  // namespace

// First strips a leading 'Get "<url>": ' so that nothing in the URL can match a pattern. It then
// scans the groups in a fixed order: unknown authority, then invalid or expired, then host name.
// Because the invalid group comes before the host-name group, a message naming both is classed as
// invalid. Any other text naming TLS, x509, certificates or SSL returns the whole message;
// anything else gives nullopt.
std::optional<std::string> tlsFailureCause(const Error& err) {
  // Classify on the transport's detail, not on the URL it quotes.
  std::string_view text = err.message();
  if (text.starts_with("Get \"")) {
    if (size_t end = text.find("\": "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  // OpenSSL's verification texts as the transport reports them.
  static constexpr std::string_view kUnknownAuthority[] = {"unable to get local issuer certificate",
                                                           "self-signed certificate",
                                                           "self signed certificate",
                                                           "unable to get issuer certificate",
                                                           "unable to verify the first certificate",
                                                           "x509: certificate signed by unknown authority"};
  static constexpr std::string_view kHostname[] = {"no alternative certificate subject name matches",
                                                   "does not match target host name", "Hostname mismatch",
                                                   "x509: certificate is valid for"};
  // "SSL certificate problem" is a broad prefix; "SSL certificate problem: self-signed
  // certificate" still counts as unknown authority, because that group is scanned first.
  static constexpr std::string_view kInvalid[] = {"SSL certificate problem", "certificate has expired",
                                                  "certificate is not yet valid", "x509: certificate has expired"};
  for (auto p : kUnknownAuthority) {
    if (contains(text, p)) return std::string("сертификат брокера не доверен (ЦС неизвестен)");
  }
  for (auto p : kInvalid) {
    if (contains(text, p)) return std::string("сертификат брокера недействителен (возможно истёк)");
  }
  for (auto p : kHostname) {
    if (contains(text, p)) return std::string("имя в сертификате не совпадает с адресом брокера");
  }
  // Record-layer and alert failures, and anything that names TLS or certificates.
  if (contains(text, "tls:") || contains(text, "x509:") || contains(text, "certificate") || contains(text, "SSL") ||
      contains(text, "TLS")) {
    // The fallback returns the full original message, the 'Get "<url>": ' prefix included.
    return err.message();
  }
  return std::nullopt;
}

int runDoctor(const std::string& configPath, const DoctorEnv& env, std::ostream& out) {
  // Taken once for the CA validity window; the clock check reads the clock again later, through
  // the same hook when one is set.
  const SysTime now = env.now ? env.now() : std::chrono::system_clock::now();
  Report r(out);
  out << fmt::format("tq-agent doctor — version {}\n", AgentVersion()) << std::string(60, '-') << '\n';

  config::Config cfg = config::Default();
  // When loading fails, the run goes on with the defaults and records FAIL, so the remaining
  // checks still produce their lines.
  if (auto loaded = config::Load(configPath)) {
    cfg = *loaded;
    r.record(Severity::OK, "Config", configPath);
  } else {
    r.record(Severity::FAIL, "Config", fmt::format("FAIL ({})", loaded.error().message()));
  }

  auto plat = platform::NewPlatform();
  // The broker CA path may be replaced here (the bootstrap test expects the data directory's
  // broker-ca.pem to be used when config.yaml names none). This has to happen before both CA
  // checks so that they see the same path.
  cfg.Server.CACert = servicehost::effectiveBrokerCA(cfg.Server.CACert, plat->DataDir());
  auto creds = enrollment::Load(*plat);
  if (creds) {
    r.record(Severity::OK, "Enrollment", fmt::format("agent_id={}", creds->AgentID));
  } else {
    r.record(Severity::FAIL, "Enrollment", fmt::format("FAIL ({})", creds.error().message()));
  }

  checkBrokerCA(r, cfg, now);

  // An explicit, real redirect in config.yaml wins over the enrolled address.
  std::string enrolled = creds ? creds->ServerURL : "";
  // The placeholder predicate decides whether the config URL counts as a real redirect; if it does
  // not, the enrolled URL is probed, and that URL is empty when enrollment failed.
  std::string url = servicehost::effectiveBrokerURL(enrolled, cfg.Server.URL, config::IsPlaceholderBrokerURL);
  checkBrokerReachability(r, cfg, url);
  checkTQService(r, cfg);

  std::string listen = fmt::format("{}:{}", cfg.Agent.ListenAddress, cfg.Agent.ListenPort);
  // Listening only while 'tq-agent run' is running, so a refused connect is a warning, not a
  // failure.
  if (tcpReachable(cfg.Agent.ListenAddress, cfg.Agent.ListenPort, kDialTimeout)) {
    r.record(Severity::OK, "Agent listener", fmt::format("LISTENING ({})", listen));
  } else {
    r.record(Severity::WARN, "Agent listener",
             fmt::format("NOT LISTENING ({}) — only active while 'tq-agent run' is running", listen));
  }

  // The clock as it reads now, after the network checks.
  checkClock(r, env.now ? env.now() : std::chrono::system_clock::now());

  // The agent version is set before the manifest is built from the config and platform.
  manifest::SetAgentVersion(AgentVersion());
  auto verified =
      manifest::Current(&cfg, plat.get())
          .VerifyWith(env.signatureText ? std::string_view(*env.signatureText) : manifest::CompiledSignature());
  if (verified) {
    r.record(Severity::OK, "Manifest signature", "verified");
  } else {
    r.record(Severity::WARN, "Manifest signature", fmt::format("UNVERIFIED ({})", verified.error().message()));
  }
  r.record(Severity::INFO, "Agent version", AgentVersion());

  out << std::string(60, '-') << '\n';
  // Exit codes follow the worst recorded severity: FAIL 2, WARN 1, otherwise 0; each branch
  // flushes so the result line is written before returning.
  switch (r.worst()) {
    case Severity::FAIL:
      out << "RESULT: FAIL\n" << std::flush;
      return 2;
    case Severity::WARN:
      out << "RESULT: WARN\n" << std::flush;
      return 1;
    default:
      out << "RESULT: OK\n" << std::flush;
      return 0;
  }
}

Command DoctorCommand() {
  // Always returns an exit code, never an error, and uses the system clock and the compiled
  // signature.
  return Command{.text = texts::kDoctor, .body = [](const Invocation& inv) -> Result<int> {
                   return runDoctor(inv.configPath, DoctorEnv{}, std::cout);
                 }};
}

}  // namespace tq::cli
