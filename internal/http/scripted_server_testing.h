// A scripted HTTP server for client tests, and the reply tables every transport
// of ours must read the same way. Test code only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/net.h"
#include "internal/base/text.h"

namespace tq::http::testing {

// Answers every request with the bytes the handler returns for it (given the
// request as read and its number across connections), then closes the
// connection if asked. Counts connections and requests.
class ScriptedServer {
 public:
  // bytes are written exactly as given. close, true by default, ends the connection after this
  // reply.
  struct Reply {
    std::string bytes;
    bool close = true;
  };
  using Handler = std::function<Reply(const std::string& head, int n)>;

  // Listens on an ephemeral port of 127.0.0.1. If Listen fails, neither the listener nor the
  // accept thread exists.
  explicit ScriptedServer(Handler h) : handler_(std::move(h)) {
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    if (!ln) return;
    ln_ = std::make_unique<TcpListener>(std::move(*ln));
    // The accept loop starts one serving thread per connection. It stops when Accept fails, and
    // the destructor closes the listener before joining it.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept(ctx_);
        if (!c) return;
        ++connections;
        auto conn = std::make_shared<TcpConn>(std::move(*c));
        // mu_ guards conns_ and threads_, which the destructor takes over.
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([this, conn] { serve(*conn); });
      }
    });
  }
  // The order matters. Cancel, close the listener and join the accept thread, so no new serving
  // thread appears. Then close every connection to unblock the serving threads' reads, and join
  // them outside the lock.
  ~ScriptedServer() {
    cancel_();
    if (ln_) ln_->Close();
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->Close();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ln_->port()); }

  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

 private:
  // Reads head lines up to the blank line, joining them with "\n", then reads exactly
  // Content-Length body bytes. It hands head plus body to the handler and repeats on the same
  // connection until a reply asks to close, or a read or write fails.
  void serve(TcpConn& conn) {
    for (;;) {
      std::string head;
      size_t length = 0;
      for (;;) {
        auto line = conn.ReadLine(ctx_, 64 * 1024);
        if (!line) return;
        if (line->empty()) break;
        // The 15-character prefix is compared case-insensitively. For "content-length: 12", stoull
        // reads " 12" and skips the leading space, giving 12.
        if (ToLower(line->substr(0, 15)) == "content-length:") length = std::stoull(line->substr(15));
        head += *line + "\n";
      }
      std::string body(length, '\0');
      for (size_t got = 0; got < length;) {
        auto n = conn.Read(ctx_, body.data() + got, length - got);
        if (!n || *n == 0) return;
        got += *n;
      }
      // Pre-increment numbers requests from 1 across all connections, so the first request of a
      // second connection after one request gets 2.
      Reply r = handler_(head + body, ++requests);
      // An empty reply writes nothing, and the connection then stays open unless close is set.
      if (!r.bytes.empty() && !conn.Write(ctx_, r.bytes)) return;
      if (r.close) {
        conn.Close();
        return;
      }
    }
  }

  Handler handler_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_ = [] {};
  std::unique_ptr<TcpListener> ln_;
  std::thread thread_;
  std::mutex mu_;
  // Shared ownership lets both a serving thread and the destructor reach each connection.
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> threads_;
};

// A raw reply together with the status and body a transport must decode from it.
struct FramingCase {
  const char* name;
  std::string reply;
  int status;
  std::string body;
};

// In the extension case, sizes 3 and A (hex, 10) give 13 body bytes, and the ";x=y" extension and
// "T: 1" trailer add nothing to the body. In "chunked wins over length" the 99 is ignored and the
// body is the 2-byte chunk.
inline std::vector<FramingCase> FramingCases() {
  return {

      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", 200,
       "abc0123456789"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok"},
      {"to end of connection", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"HTTP/1.0 bare line ends", "HTTP/1.0 201 Created\nContent-Length: 2\n\nhi", 201, "hi"},
      {"interim then final", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"no reason phrase", "HTTP/1.1 500\r\nContent-Length: 0\r\n\r\n", 500, ""},
  };
}

// Replies that must fail; `error` is a part of the message ("URL" stands
// for the request URL).
struct HostileCase {
  const char* name;
  std::string reply;
  std::string error;
};

// Cap cases: 2000000 exceeds 1048576 (1 << 20). The chunked one sends a chunk of hex 100000
// (exactly 1048576 bytes) and then one more byte, 1048577 in all. The 18-hex-digit chunk size is
// too large for 64 bits.
inline std::vector<HostileCase> HostileCases() {
  return {

      {"nothing", "", "Get \"URL\": EOF"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Get \"URL\": unexpected EOF"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response"},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line"},
      {"folded header", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", "malformed MIME header line"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "bad Content-Length"},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "malformed chunked encoding"},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n",
       "malformed chunked encoding"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "unexpected EOF"},
      {"endless line", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), "line too long"},
      {"endless head",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             // 2000 lines of under 50 bytes each, close to 100 KB in total. No single line is
             // long, so only the head's total size can trip.
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
             return s;
           }(),
       "header too large"},
      {"body over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
       "response body larger than 1048576 bytes"},
      {"chunked over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1 << 20, 'x') +
           "\r\n1\r\nx\r\n0\r\n\r\n",
       "response body larger than 1048576 bytes"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected 101"},
  };
}

}  // namespace tq::http::testing
