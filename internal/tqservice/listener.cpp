#include "internal/tqservice/listener.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/net.h"

namespace tq::tqservice {
namespace {

// Splits "host:port" (the host may be bracketed).
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText = addr.substr(colon + 1);
  int port = 0;
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(portText)) > 65535) {
    return Fail(fmt::format("address {}: invalid port", addr));
  }
  return std::pair{host, port};
}

// How long a connection thread waits for the next connection before it ends.
constexpr auto kIdleWorkerLinger = std::chrono::seconds(10);

}  // namespace

std::shared_ptr<SessionQueue> NewSessionQueue() {
  return std::make_shared<SessionQueue>(kSessionQueueCapacity);
}

std::string ListenerResponseLine(int status, std::string_view detail) {
  OrderedJson j;
  j["status"] = status;
  j["detail"] = detail;
  return DumpCompact(j) + "\n";
}

Listener::Listener(std::string addr, std::shared_ptr<SessionQueue> sessions, log::Logger logger)
    : addr_(std::move(addr)), sessions_(std::move(sessions)), logger_(std::move(logger)) {}

std::optional<int> Listener::WaitListening(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  listening_.wait_for(lk, d, [&] { return port_.has_value(); });
  return port_;
}

Status Listener::Start(const Context& ctx) {
  auto hostPort = splitHostPort(addr_);
  if (!hostPort) return Fail(Wrap(hostPort.error(), fmt::format("listening on {}", addr_)));
  const auto& [host, port] = *hostPort;
  // Anyone who can connect can feed the agent session events, so the port is
  // never opened beyond this machine.
  if (!IsLoopbackAddress(host)) {
    return Fail(fmt::format("listening on {}: {} is not a loopback address; session events are "
                            "accepted on loopback only",
                            addr_, Quote(host)));
  }
  auto listener = TcpListener::Listen(host, port);
  if (!listener) return Fail(Wrap(listener.error(), fmt::format("listening on {}", addr_)));
  logger_.Info("listener started", "addr", addr_);
  {
    std::lock_guard lk(mu_);
    port_ = listener->port();
  }
  listening_.notify_all();

  // Closing the socket is what ends the accept loop at shutdown.
  TcpListener* ln = &*listener;
  Registration closer = ctx.OnDone([ln] { ln->Close(); });

  // Connection tasks run on reused threads: starting a thread per event
  // costs more than serving it. A task never waits for a busy one — when no
  // thread is idle a new one starts — and idle threads leave after a while.
  struct workers {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<TcpConn> pending;
    size_t idle = 0;
    bool stopping = false;
  } pool;
  WaitGroup wg;
  auto work = [this, ctx, &pool, &wg] {
    std::unique_lock lk(pool.mu);
    for (;;) {
      while (!pool.pending.empty()) {
        TcpConn c = std::move(pool.pending.front());
        pool.pending.pop_front();
        lk.unlock();
        handleConn(ctx, std::move(c));
        lk.lock();
      }
      if (pool.stopping) break;
      ++pool.idle;
      bool got = pool.cv.wait_for(lk, kIdleWorkerLinger, [&] { return !pool.pending.empty() || pool.stopping; });
      --pool.idle;
      if (!got) break;
    }
    lk.unlock();
    wg.Done();
  };
  while (true) {
    auto conn = ln->Accept(ctx);
    if (!conn) {
      if (ctx.Done() || Is(conn.error(), ErrNetClosed)) break;
      logger_.Error("accepting connection", "error", conn.error());
      continue;
    }
    std::lock_guard lk(pool.mu);
    pool.pending.push_back(std::move(*conn));
    // Every queued connection has an idle thread of its own, or gets a new one.
    if (pool.idle >= pool.pending.size()) {
      pool.cv.notify_one();
    } else {
      wg.Add();
      std::thread(work).detach();
    }
  }
  closer.Release();
  ln->Close();
  logger_.Info("listener stopped");
  {
    std::lock_guard lk(pool.mu);
    pool.stopping = true;
  }
  pool.cv.notify_all();
  wg.Wait();
  return Ok();
}

void Listener::handleConn(const Context& ctx, TcpConn conn) const {
  // A client that never finishes its line is cut off rather than holding a
  // task (and shutdown) forever; shutdown itself also ends the read.
  conn.SetReadDeadline(TcpConn::Clock::now() + kEventReadTimeout);
  auto line = conn.ReadLine(ctx, kMaxEventLine);
  if (!line) {
    if (!Is(line.error(), ErrEOF)) {
      logger_.Error("reading from connection", "error", line.error(), "remote", conn.RemoteAddr());
    }
    conn.Close();
    return;
  }
  auto ev = ParseSessionEvent(*line);
  if (!ev) {
    logger_.Error("parsing session event", "error", ev.error(), "raw", *line);
    writeResponse(conn, 400, "invalid JSON");
    conn.Close();
    return;
  }
  logger_.Info("session event received", "action", ev->action, "session_id", ev->session_id,
               "connected", ev->connected, "idle", ev->idle);
  std::string sessionID = ev->session_id;
  if (sessions_->TrySend(std::move(*ev))) {
    writeResponse(conn, 200, "ok");
  } else {
    logger_.Warn("session events channel full, event not accepted", "session_id", sessionID);
    writeResponse(conn, 503, "session event queue full; retry");
  }
  conn.Close();
}

void Listener::writeResponse(TcpConn& conn, int status, std::string_view detail) const {
  // The event is already decided; a shutdown must not swallow its answer,
  // but a peer that stops reading must not hold the task either.
  conn.SetWriteDeadline(TcpConn::Clock::now() + kEventReadTimeout);
  auto s = conn.Write(Context::Background(), ListenerResponseLine(status, detail));
  if (!s) logger_.Error("writing response", "error", s.error());
}

}  // namespace tq::tqservice
