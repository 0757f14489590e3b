// A small HTTP/1.1 server on a free loopback port, built on our own sockets
// so it runs wherever they do (the Windows build's tests have no cpp-httplib).
// Requests with a Content-Length body, keep-alive, one thread per connection.
// Header-only; test code only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/net.h"
#include "internal/base/text.h"

namespace tq::testsupport {

// One parsed request. Headers keep arrival order and case, and duplicates stay.
struct MiniRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "127.0.0.1:50000"
  // The first header of this name (any case), or "<none>".
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (ToLower(k) == ToLower(name)) return v;
    return "<none>";
  }
};

struct MiniResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackHttpServer {
 public:
  // The handler runs on the connection's thread; `stopping` ends when the
  // server stops, so a slow handler can wait on it.
  using Handler = std::function<MiniResponse(const MiniRequest& req, const Context& stopping)>;

  // The cancellable context exists before Start, so Stop and the destructor also work on a server
  // that never started.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~LoopbackHttpServer() { Stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Listens and serves; the port, or 0 when listening failed.
  int Start() {
    // Port 0 asks the OS for a free port, which port_ then reads back from the listener.
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    if (!ln) return 0;
    listener_ = std::make_unique<TcpListener>(std::move(*ln));
    port_ = listener_->port();
    acceptor_ = std::thread([this] { acceptLoop(); });
    return port_;
  }
  // Cancelling first wakes a blocked Accept and every Read. The acceptor is joined before threads_
  // is swapped out, so no thread can be added afterwards. Closing each connection ends any serve
  // loop still reading. A second Stop finds nothing left to join.
  void Stop() {
    cancel_();
    if (listener_) listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lets a test check that keep-alive reused one connection.
  int connections() const { return accepted_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      // Returns empty once ctx_ is cancelled or the listener is closed, which ends the loop.
      auto c = listener_->Accept(ctx_);
      if (!c) return;
      accepted_++;
      // Shared so that both conns_, for Stop to close, and the serving thread hold the connection.
      auto conn = std::make_shared<TcpConn>(std::move(*c));
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { serve(*conn); });
    }
  }

  // Serves one request per iteration over the kept-alive connection. The thread ends on end of
  // stream, an empty request line, a line without two distinct spaces, a failed read or a failed
  // write.
  void serve(TcpConn& conn) {
    constexpr size_t kMaxLine = 64 * 1024;
    for (;;) {
      auto line = conn.ReadLine(ctx_, kMaxLine);
      if (!line || line->empty()) return;
      MiniRequest req;
      req.peer = conn.RemoteAddr();
      size_t sp1 = line->find(' ');
      size_t sp2 = line->rfind(' ');
      // The line is split at its first and last space: "GET /a b HTTP/1.1" gives method "GET" and
      // target "/a b".
      if (sp1 == std::string::npos || sp2 <= sp1) return;
      req.method = line->substr(0, sp1);
      req.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (;;) {
        auto h = conn.ReadLine(ctx_, kMaxLine);
        if (!h) return;
        if (h->empty()) break;
        size_t colon = h->find(':');
        // Lines without a colon are dropped.
        if (colon == std::string::npos) continue;
        std::string name(TrimSpace(std::string_view(*h).substr(0, colon)));
        std::string value(TrimSpace(std::string_view(*h).substr(colon + 1)));
        // With several Content-Length headers, the last one sets the body size.
        if (ToLower(name) == "content-length") length = std::stoull(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      req.body.resize(length);
      // Reads until exactly `length` bytes have arrived. A short read loops, and end of stream
      // drops the connection.
      for (size_t got = 0; got < length;) {
        auto n = conn.Read(ctx_, req.body.data() + got, length - got);
        if (!n || *n == 0) return;
        got += *n;
      }
      MiniResponse res = handler_(req, ctx_);
      // The status line carries the handler's code with the fixed reason phrase "X".
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
      for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      // Content-Length is always added after the handler's headers. A HEAD reply gets 0 and no
      // body.
      out += "Content-Length: " + std::to_string(req.method == "HEAD" ? 0 : res.body.size()) + "\r\n\r\n";
      if (req.method != "HEAD") out += res.body;
      if (!conn.Write(ctx_, out)) return;
    }
  }

  Handler handler_;
  // Shared by the acceptor, every connection and every handler. cancel_ ends it.
  Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<TcpListener> listener_;
  int port_ = 0;
  std::thread acceptor_;
  // Guards conns_ and threads_, which the acceptor appends to and Stop drains.
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
};

}  // namespace tq::testsupport
