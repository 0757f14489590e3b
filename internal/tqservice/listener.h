// The loopback listener on which the TQ Service pushes session events: one
// JSON line per connection, answered with one JSON line. Events go to the
// agent through a bounded queue that never blocks the service: when it is
// full the event is refused with 503 and the service sends it again later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/net.h"
#include "internal/base/sync.h"
#include "internal/tqservice/session_event.h"

namespace tq::tqservice {

inline constexpr size_t kSessionQueueCapacity = 64;
inline constexpr size_t kMaxEventLine = 64 * 1024;
// How long one connection may take to deliver its line.
inline constexpr std::chrono::seconds kEventReadTimeout{5};
// Connections served at once; more are accepted and closed at once, so a
// flood of idle peers can take neither the agent's descriptors (it keeps
// three quarters of its limit for its own files) nor its memory.
inline constexpr size_t kMaxListenerConnections = 128;

using SessionQueue = Channel<SessionEvent>;

// A queue of kSessionQueueCapacity events, as the program entry creates it.
std::shared_ptr<SessionQueue> NewSessionQueue();

class Listener {
 public:
  // addr is "<listen_address>:<listen_port>"; only loopback addresses are
  // accepted. `logger` should carry component=listener.
  Listener(std::string addr, std::shared_ptr<SessionQueue> sessions, log::Logger logger);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens, accepts and serves until ctx ends; returns after every
  // connection task has finished. Fails at once when it cannot listen.
  [[nodiscard]] Status Start(const Context& ctx);

  // The bound port once listening, waiting at most `d` (tests listen on
  // port 0); nullopt when Start has not got that far.
  std::optional<int> WaitListening(std::chrono::nanoseconds d) const;

  const std::string& addr() const { return addr_; }

 private:
  const std::string addr_;
  const std::shared_ptr<SessionQueue> sessions_;
  const log::Logger logger_;

  mutable std::mutex mu_;
  mutable std::condition_variable listening_;
  std::optional<int> port_;  // guarded by mu_
};

// The reply line for a status and detail, with its line feed.
std::string ListenerResponseLine(int status, std::string_view detail);

}  // namespace tq::tqservice
