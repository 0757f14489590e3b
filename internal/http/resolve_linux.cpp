/*
 * Resolves a host to address strings by running the lookup on a detached thread and letting
 * callers wait on it with a context and an optional deadline. Join keeps one Lookup per host in a
 * process-wide table, so concurrent callers for the same host share one thread and one result. The
 * thread removes the table entry before it publishes rc and addrs under the Lookup's mutex and
 * wakes every waiter. Resolve then turns the outcome into addresses, a cancellation, a timeout or
 * a lookup error.
 */
#include "internal/http/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "internal/base/net.h"

namespace tq::http::detail {
namespace {

// Asks only for stream-socket results. AI_ADDRCONFIG drops families the machine has no address
// for. Entries inet_ntop cannot render are skipped, and getaddrinfo's code is returned unchanged
// even when addrs stays empty.
int SystemLookup(const std::string& host, std::vector<std::string>& addrs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  for (addrinfo* ai = rc == 0 ? res : nullptr; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, a, buf, sizeof buf) != nullptr) addrs.emplace_back(buf);
  }
  if (res != nullptr) freeaddrinfo(res);
  return rc;
}

std::atomic<HostLookup> g_lookup{SystemLookup};

// One lookup's outcome, shared by its thread and every waiting caller. rc, addrs and done are
// written together under mu, and done never goes back to false.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<std::string> addrs;
};

// The lookups running now, by host. Never destroyed: a lookup thread may
// outlive main.
struct Running {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Lookup>> byHost;
};
Running& running() {
  static auto* r = new Running();
  return *r;
}

// The running lookup of host, or a new one; nullptr when no thread can be
// started. A finished lookup leaves the table before it reports, so a later
// caller asks the resolver afresh.
std::shared_ptr<Lookup> Join(const std::string& host) {
  Running& r = running();
  std::lock_guard lk(r.mu);
  // operator[] inserts an empty slot for a new host. Each path below either fills it or erases it.
  std::shared_ptr<Lookup>& slot = r.byHost[host];
  if (slot) return slot;
  auto l = std::make_shared<Lookup>();
  try {
    // The thread holds l by shared_ptr, so the Lookup outlives callers that gave up waiting. It
    // reads g_lookup once, when it starts.
    std::thread([l, host, lookup = g_lookup.load()] {
      std::vector<std::string> addrs;
      int rc = lookup(host, addrs);
      {
        // The thread never holds the table lock and l->mu at once. Its erase waits for Join's
        // lock, so it always follows slot = l.
        Running& r = running();
        std::lock_guard lk(r.mu);
        r.byHost.erase(host);
      }
      std::lock_guard lk(l->mu);
      l->rc = rc;
      l->addrs = std::move(addrs);
      l->done = true;
      l->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // Out of threads: no entry is left that nobody would ever finish.
    r.byHost.erase(host);
    return nullptr;
  }
  slot = l;
  return l;
}

}  // namespace

Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<Lookup> l = Join(host);
  if (l == nullptr) return Fail(fmt::format("dial tcp: lookup {}: no thread for the lookup", host));
  Registration wake = ctx.OnDone([l] {
    std::lock_guard lk(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lk(l->mu);
  // Checking ctx.Done lets the notify from the OnDone callback end the wait before the lookup
  // finishes.
  auto ready = [&] { return l->done || ctx.Done(); };
  if (deadline) {
    l->cv.wait_until(lk, *deadline, ready);
  } else {
    l->cv.wait(lk, ready);
  }
  std::string prefix = fmt::format("dial tcp: lookup {}", host);
  if (!l->done) {
    // A context that has ended is reported in preference to the deadline.
    if (auto err = ctx.Err()) return Fail(Error::Wrapped(prefix + ": " + err->message(), *err));
    return Fail(Error::Wrapped(prefix + ": i/o timeout", ErrIOTimeout));
  }
  if (l->rc != 0 || l->addrs.empty()) {
    // A success with no addresses reads as "no such host", like EAI_NONAME and EAI_NODATA. Any
    // other code gives gai_strerror's text.
    bool none = l->rc == 0 || l->rc == EAI_NONAME || l->rc == EAI_NODATA;
    return Fail(fmt::format("{}: {}", prefix, none ? "no such host" : gai_strerror(l->rc)));
  }
  return l->addrs;
}

HostLookup SetHostLookupForTesting(HostLookup lookup) { return g_lookup.exchange(lookup); }

}  // namespace tq::http::detail
