/*
 * Exercises the TCP layer end to end over loopback: each test builds a connected listener, client
 * and server with Connect, then covers line reads, half-close, cancellation, deadlines, Close from
 * another thread, dial and listen failures, and the loopback and local-address helpers. Errors are
 * checked both by sentinel through Is and by exact message text, so message wording is pinned down
 * too. The timing cases use short sleeps in helper threads and a one-second bound to show that a
 * blocked call woke promptly.
 */
#include "internal/base/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace tq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the listener alive with both ends, so its port stays bound and tests can still Accept on
// it or Close it.
struct Pair {
  TcpListener ln;
  TcpConn client;
  TcpConn server;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. Port 0 lets
// the system pick a free port, which ln->port() then hands to Dial.
Pair Connect() {
  auto ln = TcpListener::Listen("127.0.0.1", 0);
  EXPECT_TRUE(ln.has_value());
  auto c = TcpConn::Dial(Context::Background(), "127.0.0.1", ln->port(), 2s);
  EXPECT_TRUE(c.has_value());
  auto s = ln->Accept(Context::Background());
  EXPECT_TRUE(s.has_value());
  return Pair{std::move(*ln), std::move(*c), std::move(*s)};
}

TEST(Net, ReadLineCases) {
  struct Case {
    std::string sent;
    bool half_close;
    size_t max;
    std::vector<std::string> lines;  // expected, then the final error text
    std::string final_error;
  };
  // Each case reads every expected line, then expects one more ReadLine to fail with final_error.
  // With max 5, "12345" fits but "123456" fails. The last case neither sends a newline nor
  // half-closes, so it fails from buffering more than max bytes, not from EOF.
  std::vector<Case> cases = {
      {"hello\r\nworld\n", true, 64, {"hello", "world"}, "EOF"},
      {"no newline at end", true, 64, {"no newline at end"}, "EOF"},
      {"crlf-only-final\r", true, 64, {"crlf-only-final"}, "EOF"},
      {"\n\n", true, 64, {"", ""}, "EOF"},
      {"12345\n", true, 5, {"12345"}, "EOF"},
      {"123456\n", true, 5, {}, "line too long"},
      {"1234567890", false, 5, {}, "line too long"},  // no newline needed to fail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // A fresh pair per case keeps a half-closed or failed stream out of the next case.
    Pair p = Connect();
    ASSERT_TRUE(p.client.Write(Context::Background(), c.sent).has_value());
    // The half-close gives the server EOF after the data, which is what ends unterminated final
    // lines such as "no newline at end".
    if (c.half_close) {
      ASSERT_TRUE(p.client.CloseWrite().has_value());
    }
    for (const auto& want : c.lines) {
      auto got = p.server.ReadLine(Context::Background(), c.max);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto end = p.server.ReadLine(Context::Background(), c.max);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message(), c.final_error);
  }
  // After a half-close the other direction still works.
  Pair p = Connect();
  // Only the client's sending side is shut down.
  ASSERT_TRUE(p.client.CloseWrite().has_value());
  ASSERT_TRUE(p.server.Write(Context::Background(), "reply\n").has_value());
  EXPECT_EQ(p.client.ReadLine(Context::Background(), 100).value(), "reply");
}

TEST(Net, BlockedCallsWakeOnCancelDeadlineAndClose) {
  Pair p = Connect();
  // Context cancel wakes a read.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing is ever sent on this pair, so the cancel lands while ReadLine is blocked.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = p.server.ReadLine(ctx, 100);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  t.join();

  // A read deadline.
  p.server.SetReadDeadline(Clock::now() + 30ms);
  r = p.server.ReadLine(Context::Background(), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrIOTimeout));
  EXPECT_NE(r.error().message().find("read tcp 127.0.0.1:"), std::string::npos) << r.error().message();
  // Clearing the deadline lets later reads on this pair block again.
  p.server.SetReadDeadline(std::nullopt);

  // A write deadline: the peer reads nothing, the buffers fill up. The
  // error names both ends.
  p.server.SetWriteDeadline(Clock::now() + 100ms);
  // 64 MiB is far more than the socket buffers hold while the client reads nothing, so the send
  // blocks until the 100 ms deadline.
  auto w = p.server.Write(Context::Background(), std::string(64 << 20, 'x'));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrIOTimeout));
  // The server's peer is the client's local address, so this expects the server's local address
  // followed by the client's.
  EXPECT_NE(w.error().message().find("write tcp " + p.server.LocalAddr() + "->" + p.client.LocalAddr()),
            std::string::npos)
      << w.error().message();
  p.server.SetWriteDeadline(std::nullopt);

  // Close from another thread wakes a read.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    p.server.Close();
  });
  r = p.server.ReadLine(Context::Background(), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNetClosed));
  closer.join();

  // Accept: cancelled context, then Close from another thread.
  auto [actx, acancel] = WithTimeout(Context::Background(), 30ms);
  // No second client dials, so Accept waits until the 30 ms context times out, giving
  // ErrDeadlineExceeded rather than ErrIOTimeout.
  auto a = p.ln.Accept(actx);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(Is(a.error(), ErrDeadlineExceeded));
  acancel();
  std::thread lcloser([&] {
    std::this_thread::sleep_for(30ms);
    p.ln.Close();
  });
  start = Clock::now();
  a = p.ln.Accept(Context::Background());
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(Is(a.error(), ErrNetClosed));
  EXPECT_EQ(a.error().message(), "accept tcp " + p.ln.Addr() + ": use of closed network connection");
  lcloser.join();
  // The port is released: dialing it now is refused.
  auto d = TcpConn::Dial(Context::Background(), "127.0.0.1", p.ln.port(), 1s);
  EXPECT_FALSE(d.has_value());
}

TEST(Net, DialAndListenErrors) {
  // Find a port nobody listens on.
  int port;
  {
    // The listener is destroyed at the closing brace, so its port is free again when dialed below.
    auto ln = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(ln.has_value());
    port = ln->port();
  }
  auto d = TcpConn::Dial(Context::Background(), "127.0.0.1", port, 1s);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Cancelled before Dial, so the dial must fail even though a listener is ready.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto ln = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(ln.has_value());
  auto c = TcpConn::Dial(ctx, "127.0.0.1", ln->port(), 1s);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_EQ(c.error().message(), "dial tcp 127.0.0.1:" + std::to_string(ln->port()) + ": context canceled");

  auto busy = TcpListener::Listen("127.0.0.1", ln->port());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(ln->port()) + ": bind: address already in use");
  // 192.0.2.1 (documentation range) is never assigned here; bind is local only.
  auto foreign = TcpListener::Listen("192.0.2.1", 5);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "listen tcp 192.0.2.1:5: bind: cannot assign requested address");
}

TEST(Net, LoopbackAndLocalAddress) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // Names other than localhost count as non-loopback, as does the empty string.
  for (auto c : std::vector<Case>{{"localhost", true},
                                  {"127.0.0.1", true},
                                  {"127.1.2.3", true},
                                  {"::1", true},
                                  {"[::1]", true},
                                  {"::ffff:127.0.0.1", true},
                                  {"128.0.0.1", false},
                                  {"10.0.0.1", false},
                                  {"::2", false},
                                  {"example.com", false},
                                  {"", false}})
    EXPECT_EQ(IsLoopbackAddress(c.host), c.loopback) << c.host;

  // Port 9 only serves to pick a route; nothing has to listen there.
  auto a = LocalAddressToward("127.0.0.1", 9);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(*a, "127.0.0.1");

  // IPv6: bracketed with a port, bare without; a v4-mapped address reads as v4.
  auto l = TcpListener::Listen("::1", 0);
  // Hosts without IPv6 loopback skip the rest instead of failing.
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().message();
  EXPECT_TRUE(l->Addr().starts_with("[::1]:")) << l->Addr();
  auto v6 = LocalAddressToward("::1", 9);
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(*v6, "::1");
  auto mapped = LocalAddressToward("::ffff:127.0.0.1", 9);
  // v4-mapped destinations may be refused on some hosts, so only a successful result is checked.
  if (mapped) {
    EXPECT_EQ(*mapped, "127.0.0.1");
  }
}

}  // namespace
}  // namespace tq
