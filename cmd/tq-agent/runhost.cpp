/*
 * Host-side helpers for the agent's run command that need no broker connection. Broker URLs are
 * normalized, chosen between the enrolled and configured values, and turned into a host:port dial
 * address. detectIP uses that address to find the local IPv4 address that routes to the broker,
 * and falls back to the first non-loopback interface. The retry and wait loops poll
 * caller-supplied functions until they succeed or the context ends. stopWithin bounds a shutdown
 * by running it on a detached thread, and sdNotify sends a single datagram to systemd's notify
 * socket.
 */
#include "cmd/tq-agent/runhost.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/base/net.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace tq::cli {

namespace {
// Removes every trailing slash, so "x///" becomes "x". An empty string stays empty.
void trimSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}
}  // namespace

std::string normalizeBrokerURL(std::string_view raw) {
  std::string s(TrimSpace(raw));
  trimSlashes(s);
  constexpr std::string_view suffix = "/api/v1";
  // Only one occurrence is removed, and only at the very end, so "/api/v1x" is kept as it is.
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  trimSlashes(s);
  return s;
}

// The configured URL wins only when it is non-empty, differs from the enrolled URL and is not a
// placeholder. A null isPlaceholder treats nothing as a placeholder. Both strings are compared as
// given, with no normalization here.
std::string chooseBrokerURL(const std::string& enrolled, const std::string& configured,
                            const std::function<bool(std::string_view)>& isPlaceholder, const log::Logger& logger) {
  std::string chosen = enrolled;
  if (!configured.empty() && configured != enrolled && !(isPlaceholder && isPlaceholder(configured))) {
    chosen = configured;
  }
  // The log line appears only when the result differs, so a configured URL equal to the enrolled
  // one stays silent.
  if (chosen != enrolled) {
    logger.Info("config.yaml overrides enrolled broker URL (explicit operator redirect)", "config_url", chosen,
                "enrolled_url", enrolled);
  }
  return chosen;
}

std::string dialAddressOf(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return "";
  std::string_view scheme = url.substr(0, schemeEnd);
  std::string_view rest = url.substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return "";
    // An empty "[]" leaves the host empty, so "" is returned below.
    host = std::string(rest.substr(1, close - 1));
    // Text after ']' that is not ':' is ignored, and the port stays empty so the default applies.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = std::string(rest.substr(close + 2));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // Without brackets, the last colon splits host from port. The port text is not checked for
    // digits.
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
  }
  if (host.empty()) return "";
  // Any scheme other than "http" defaults to 443.
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  // IPv6 hosts are bracketed again so the last colon always separates the port, which
  // sourceIPToward relies on.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// Strips the brackets that dialAddressOf added and parses the port with atoi, which gives 0 for
// non-numeric text. Only an IPv4 local address is returned. An IPv6 route yields "", so detectIP
// falls back.
std::string sourceIPToward(std::string_view url) {
  std::string addr = dialAddressOf(url);
  if (addr.empty()) return "";
  auto colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  auto local = LocalAddressToward(host, port);
  if (!local) return "";
  in_addr v4{};
  if (inet_pton(AF_INET, local->c_str(), &v4) == 1) return *local;
  return "";
}

std::string firstNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      out = buf;
      break;
    }
  }
  freeifaddrs(list);
  return out;
}

std::string detectIP(std::string_view url) {
  std::string ip = sourceIPToward(url);
  if (ip.empty()) ip = firstNonLoopbackIPv4();
  return ip;
}

// The backoff starts at 3 s and grows by 3 s after each failed attempt while it is below 30 s: 3,
// 6, ..., 27, 30, 30 s. A failing sleep also ends the loop with that sleep's error, and a null
// sleep uses SleepFor.
Status bootstrapEnrollRetry(const Context& ctx, const log::Logger& logger,
                            const std::function<Status(const Context&)>& attempt, const SleepFunc& sleep) {
  int n = 1;
  std::chrono::nanoseconds backoff = std::chrono::seconds(3);
  for (;;) {
    auto st = attempt(ctx);
    if (st) return Ok();
    // The context is checked after a failed attempt, so a cancelled context returns its error
    // instead of sleeping again.
    if (auto e = ctx.Err()) return Fail(*e);
    logger.Warn("bootstrap enroll attempt failed; will retry", "attempt", n, "backoff", backoff, "error", st.error());
    TQ_TRY(sleep ? sleep(ctx, backoff) : SleepFor(ctx, backoff));
    ++n;
    // 30 is a multiple of 3, so the cap is reached exactly and never exceeded.
    if (backoff < std::chrono::seconds(30)) backoff += std::chrono::seconds(3);
  }
}

// Each round tries credentials first, then a bootstrap file. A failed bootstrap enrollment is only
// logged, so it is tried again on the next round. If enrollment succeeds but credentials still do
// not load, the loop keeps waiting. Only the end of the context produces an error.
Result<std::string> waitForEnrollment(const Context& ctx, const log::Logger& logger, const EnrollmentSource& src,
                                      std::chrono::nanoseconds period) {
  logger.Warn(
      "agent is not enrolled — staying active and idle, waiting for enrollment (run 'tq-agent enroll --server "
      "<broker> --token <token>')");
  Ticker ticker(period);
  struct StopTicker {
    Ticker& t;
    // Stops the ticker on every return path, including the error return.
    ~StopTicker() { t.Stop(); }
  } stopTicker{ticker};
  for (;;) {
    if (auto id = src.loadCredentials()) {
      logger.Info("enrollment detected — proceeding to start the agent", "agent_id", *id);
      return *id;
    }
    if (auto bs = src.loadBootstrap()) {
      logger.Info("bootstrap: enrollment.json appeared — enrolling", "broker_identity", bs->first, "server",
                  bs->second);
      if (auto st = src.bootstrapEnroll(ctx); !st) {
        logger.Warn("bootstrap enroll attempt failed; will keep waiting", "error", st.error());
      } else {
        // The bootstrap file is removed only after a successful enrollment, so a failure leaves it
        // in place for the next round.
        src.removeBootstrap();
        if (auto id = src.loadCredentials()) {
          logger.Info("enrollment completed via bootstrap — proceeding", "agent_id", *id);
          return *id;
        }
      }
    }
    // A negative result means the context ended before the next tick. Draining the tick makes the
    // next wait block for a fresh one.
    if (WaitAny(ctx, {&ticker}) < 0) return Fail(*ctx.Err());
    (void)ticker.TryRecv();
  }
}

// The detached thread holds its own shared pointer to the one-slot channel, so a stop that
// finishes after the timeout still sends into a live channel. TrySend never blocks. Within the
// limit, the stop's own error is returned.
Status stopWithin(const std::function<Status()>& stop, std::chrono::nanoseconds limit, const log::Logger& logger) {
  // The slot carries the error (null for success) rather than a Status:
  // g++ -O2 misreads moves of expected<void, Error> through the queue.
  auto ch = std::make_shared<Channel<std::shared_ptr<const Error>>>(1);
  std::thread([ch, stop] {
    auto st = stop();
    (void)ch->TrySend(st ? nullptr : std::make_shared<const Error>(st.error()));
  }).detach();
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  auto got = ch->Recv(ctx);
  // Cancels the timer context at once, releasing it whether or not the receive timed out.
  cancel();
  if (got) {
    if (*got) return Fail(**got);
    return Ok();
  }
  logger.Warn("agent loop did not stop in time; exiting anyway", "limit", limit);
  return Ok();
}

// A leading '@' marks an abstract socket: the first byte becomes NUL, and the address length
// counts only the path bytes, with no terminator. Paths too long for sun_path are refused. Success
// requires the whole state to go out in one datagram.
bool sdNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  std::string p(path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (p.size() >= sizeof(sa.sun_path)) return false;
  std::memcpy(sa.sun_path, p.data(), p.size());
  if (p[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  bool ok = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len) ==
            static_cast<ssize_t>(state.size());
  ::close(fd);
  return ok;
}

}  // namespace tq::cli
