/*
 * Drives a real Listener over loopback TCP: each fixture test starts Start on a background thread,
 * waits for the port bound to port 0, and talks to it through short-lived connections. The checks
 * cover the reply for each kind of input, what reaches the queue, and the log lines, including
 * their deduplication. Timing tests confirm that one slow or silent peer neither delays the others
 * nor holds up shutdown.
 */
#include "internal/tqservice/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "internal/base/net.h"
#include "tests/support/log_capture.h"

namespace tq::tqservice {
namespace {

using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  // Start blocks until the context ends, so it runs on its own thread, and the test waits up to 5s
  // for the bound port.
  void SetUp() override {
    logs_ = std::make_shared<log::Capture>();
    queue_ = NewSessionQueue();
    listener_ = std::make_unique<Listener>("127.0.0.1:0", queue_,
                                           log::Logger(log::NewTextHandler(logs_)).With("component", "listener"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [this, ctx] { return listener_->Start(ctx); });
    auto port = listener_->WaitListening(5s);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  // Tests that already called Stop have consumed the future, so it is not valid here and is not
  // stopped twice.
  void TearDown() override {
    if (done_.valid()) Stop();
  }
  // Cancelling makes the loop stop listening and drain, and get() returns Start's final status.
  Status Stop() {
    cancel_();
    return done_.get();
  }

  // Sends `bytes`, half-closes when asked, and returns everything the
  // listener wrote back before closing.
  std::string Exchange(std::string_view bytes, bool halfClose = false) {
    // A fresh connection per call, because the listener serves one line per connection.
    auto conn = TcpConn::Dial(Context::Background(), "127.0.0.1", port_, 2s);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "<no connection>";
    if (!bytes.empty()) {
      EXPECT_TRUE(conn->Write(Context::Background(), bytes));
    }
    if (halfClose) {
      EXPECT_TRUE(conn->CloseWrite());
    }
    conn->SetReadDeadline(TcpConn::Clock::now() + 5s);
    std::string got;
    char buf[256];
    // Reads until the listener closes (zero bytes) or the 5s deadline fails the read.
    while (true) {
      auto n = conn->Read(Context::Background(), buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  std::shared_ptr<log::Capture> logs_;
  std::shared_ptr<SessionQueue> queue_;
  std::unique_ptr<Listener> listener_;
  CancelFunc cancel_;
  std::future<Status> done_;
  int port_ = 0;
};

// The exact bytes of the replies, with status before detail and a trailing line feed.
const std::string kOK = "{\"status\":200,\"detail\":\"ok\"}\n";
const std::string kBad = "{\"status\":400,\"detail\":\"invalid JSON\"}\n";
const std::string kFull = "{\"status\":503,\"detail\":\"session event queue full; retry\"}\n";

TEST_F(ListenerTest, AcceptedLineEndings) {
  struct Case {
    std::string bytes;
    bool halfClose;
  };
  // Covers a line ending in LF, one ending in CRLF whose CR the server strips, and one with no
  // newline that ends at the half-close.
  for (const Case& c : {Case{"{\"session_id\":\"s1\",\"connected\":true}\n", false},
                        Case{"{\"session_id\":\"s1\",\"connected\":true}\r\n", false},
                        Case{"{\"session_id\":\"s1\",\"connected\":true}", true}}) {
    EXPECT_EQ(Exchange(c.bytes, c.halfClose), kOK) << c.bytes;
    auto ev = queue_->TryRecv();
    ASSERT_TRUE(ev.has_value()) << c.bytes;
    EXPECT_EQ(ev->session_id, "s1");
    EXPECT_TRUE(ev->connected);
    EXPECT_FALSE(ev->idle);
    // Fields missing from the JSON keep their defaults.
    EXPECT_EQ(ev->user, "");
    EXPECT_EQ(ev->version, 0);
    EXPECT_EQ(ev->SnapshotGeneration, 0u);
  }
  EXPECT_NE(logs_->text().find("msg=\"session event received\""), std::string::npos) << logs_->text();
}

TEST_F(ListenerTest, InvalidLinesGet400) {
  for (std::string line :
       {"\n", "not json\n", "{\"version\":1.5}\n", "{\"connected\":\"yes\"}\n", "[1,2]\n", "{\"session_id\":\"s\"\n"}) {
    EXPECT_EQ(Exchange(line), kBad) << line;
  }
  EXPECT_FALSE(queue_->TryRecv().has_value());
  EXPECT_NE(logs_->text().find("msg=\"parsing session event\""), std::string::npos);
}

// A peer that repeats one bad line used to write one error line per
// connection, each quoting the line whole; now each distinct failure is
// logged once (again after a good event) with at most 512 bytes quoted.
TEST_F(ListenerTest, RepeatedFailuresAreLoggedOnceAndQuotedShort) {
  auto count = [&](std::string_view what) {
    std::string text = logs_->text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // About 61,456 bytes, under kMaxEventLine (65,536), so the line is read whole and fails in
  // parsing rather than being cut off.
  std::string big = "{\"session_id\":" + std::string(60 * 1024, '7') + "x}\n";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(big), kBad);
  // Five identical parse failures produce one log line, because each repeat matches the last note
  // logged.
  EXPECT_EQ(count("msg=\"parsing session event\""), 1u);
  EXPECT_LT(logs_->text().size(), 3000u) << "the line is quoted short";
  EXPECT_NE(logs_->text().find("bytes in all]"), std::string::npos);
  // A good event clears the notes, so the same bad line is logged again below, for a total of two.
  EXPECT_EQ(Exchange("{\"session_id\":\"s\"}\n"), kOK);
  EXPECT_EQ(Exchange(big), kBad);
  EXPECT_EQ(count("msg=\"parsing session event\""), 2u);

  // Ill-formed UTF-8 inside a string no longer rejects the event.
  EXPECT_EQ(Exchange("{\"session_id\":\"s\xFF"
                     "1\",\"connected\":true}\n"),
            kOK);
  (void)queue_->TryRecv();
  // The previous TryRecv dropped the event sent by the good line above, so this is the one with
  // the ill-formed byte.
  auto ev = queue_->TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->session_id,
            "s\xEF\xBF\xBD"
            "1");

  // Nesting past the limit is an invalid line, not a crash.
  EXPECT_EQ(Exchange("{\"a\":" + std::string(30000, '[') + "\n"), kBad);
}

// Idle connections beyond the cap are accepted and closed at once, so a
// flood cannot exhaust the descriptors the agent needs for its own files;
// once the flood is gone, events are served again.
TEST_F(ListenerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<TcpConn> idle;
  // These connections each send an unfinished line, so they stay open, filling the connection cap.
  for (size_t i = 0; i < kMaxListenerConnections; ++i) {
    auto conn = TcpConn::Dial(Context::Background(), "127.0.0.1", port_, 2s);
    ASSERT_TRUE(conn.has_value()) << i;
    ASSERT_TRUE(conn->Write(Context::Background(), "{"));
    idle.push_back(std::move(*conn));
  }
  // The held ones are taken first; each extra one is closed without a reply.
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  // Each extra connection is closed on accept without reading, so the client sees end of stream
  // and an empty reply.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Exchange("{\"session_id\":\"x\"}\n"), "") << i;
  // Closed at once, not after the read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEventReadTimeout);
  EXPECT_FALSE(queue_->TryRecv().has_value());
  std::string text = logs_->text();
  // Equal first and last positions mean the warning appears at most once.
  EXPECT_EQ(text.find("connection limit reached"), text.rfind("connection limit reached")) << "logged once";
  EXPECT_NE(text.find("connection limit reached"), std::string::npos);

  idle.clear();
  std::string got;
  // Retries for up to about 1s while the loop notices that the held connections have closed and
  // frees their slots.
  for (int i = 0; i < 50 && got != kOK; ++i) {
    std::this_thread::sleep_for(20ms);
    got = Exchange("{\"session_id\":\"after\"}\n");
  }
  EXPECT_EQ(got, kOK);
}

TEST_F(ListenerTest, FullQueueRefusesWith503UntilOneIsConsumed) {
  // Fills the queue to its 64-event capacity, which nothing is consuming.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(Exchange(fmt::format("{{\"session_id\":\"s{}\"}}\n", i)), kOK) << i;
  }
  EXPECT_EQ(Exchange("{\"session_id\":\"s64\"}\n"), kFull);
  EXPECT_NE(logs_->text().find("session events channel full, event not accepted"), std::string::npos);
  auto first = queue_->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->session_id, "s0");
  EXPECT_EQ(Exchange("{\"session_id\":\"s65\"}\n"), kOK);
  // 64 accepted, one removed (63), then s65 added: 64 again.
  EXPECT_EQ(queue_->size(), 64u);
}

TEST_F(ListenerTest, OnlyTheFirstLineCounts) {
  // A long tail is left unread, which resets the connection at close; the
  // reply must be out before that.
  for (std::string tail : {std::string("{\"session_id\":\"b\"}\n"), std::string(40 * 1024, 'x')}) {
    // The tail stays unread; the write shutdown sends the reply before close, which would
    // otherwise reset the connection.
    EXPECT_EQ(Exchange("{\"session_id\":\"a\"}\n" + tail), kOK) << tail.size();
    auto ev = queue_->TryRecv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->session_id, "a");
    EXPECT_FALSE(queue_->TryRecv().has_value());
  }
}

TEST_F(ListenerTest, OversizedLineGetsNoReply) {
  // About 70 KiB exceeds kMaxEventLine, so reading is cut off with no reply and nothing is queued.
  std::string line = "{\"session_id\":\"" + std::string(70 * 1024, 'x') + "\"}\n";
  EXPECT_EQ(Exchange(line), "");
  EXPECT_FALSE(queue_->TryRecv().has_value());
  EXPECT_NE(logs_->text().find("msg=\"reading from connection\""), std::string::npos);
}

TEST_F(ListenerTest, EmptyConnectionGetsNoReplyAndNoLog) {
  std::string before = logs_->text();
  // Connecting and closing without sending is served by a plain close, with no reply and no error
  // log.
  EXPECT_EQ(Exchange("", true), "");
  ASSERT_TRUE(Stop());
  std::string logs = logs_->text();
  EXPECT_EQ(logs.find("level=ERROR"), std::string::npos) << logs;
  EXPECT_NE(logs.find("msg=\"listener stopped\""), std::string::npos);
}

TEST_F(ListenerTest, SlowClientHoldsUpNobodyAndIsCutOffAtItsDeadline) {
  auto slow = TcpConn::Dial(Context::Background(), "127.0.0.1", port_, 2s);
  ASSERT_TRUE(slow.has_value());
  ASSERT_TRUE(slow->Write(Context::Background(), "{\"session_id\":"));
  auto start = std::chrono::steady_clock::now();
  // Others are served while the slow line is pending.
  EXPECT_EQ(Exchange("{\"session_id\":\"fast\"}\n"), kOK);
  auto fast = queue_->TryRecv();
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->session_id, "fast");

  // The slow one never finishes and is closed without a reply.
  char buf[64];
  // Allows the full read timeout plus a margin before the slow client gives up waiting.
  slow->SetReadDeadline(TcpConn::Clock::now() + kEventReadTimeout + 5s);
  auto n = slow->Read(Context::Background(), buf, sizeof buf);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 0u);
  // The deadline started at accept, slightly before `start`, so a second of slack is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kEventReadTimeout - 1s);
  // The error carries the "read tcp <listen>-><peer>" prefix, and the timeout text follows.
  EXPECT_NE(logs_->text().find("msg=\"reading from connection\" component=listener error=\"read tcp 127.0.0.1:"),
            std::string::npos)
      << logs_->text();
  EXPECT_NE(logs_->text().find(": i/o timeout\""), std::string::npos) << logs_->text();
  // And the listener goes on serving.
  EXPECT_EQ(Exchange("{\"session_id\":\"after\"}\n"), kOK);
}

TEST_F(ListenerTest, SilentClientDoesNotHoldUpShutdown) {
  auto conn = TcpConn::Dial(Context::Background(), "127.0.0.1", port_, 2s);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Write(Context::Background(), "{\"session_id\":"));  // never finished
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  // Stop must return even though this read never completes.
  ASSERT_TRUE(Stop());
  // Well under the per-connection read deadline: shutdown cut the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  char buf[64];
  conn->SetReadDeadline(TcpConn::Clock::now() + 2s);
  auto n = conn->Read(Context::Background(), buf, sizeof buf);
  EXPECT_TRUE(!n || *n == 0) << "no reply expected";
  EXPECT_FALSE(queue_->TryRecv().has_value());
}

TEST(ListenerStart, RefusesNonLoopbackAndBusyPorts) {
  auto queue = NewSessionQueue();
  auto logs = std::make_shared<log::Capture>();
  log::Logger logger(log::NewTextHandler(logs));

  // Rejected on the address alone, before any socket is opened.
  Listener open("0.0.0.0:10061", queue, logger);
  auto s = open.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "listening on 0.0.0.0:10061: \"0.0.0.0\" is not a loopback address; session events "
            "are accepted on loopback only");

  // Holds a port open so that the second Listener's bind fails.
  auto busy = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(busy);
  std::string addr = fmt::format("127.0.0.1:{}", busy->port());
  Listener second(addr, queue, logger);
  s = second.Start(Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("listening on " + addr + ": ", 0), 0u) << s.error().message();
  // "listener started" is logged only after binding succeeds, and neither Start got that far.
  EXPECT_EQ(logs->text().find("listener started"), std::string::npos);
}

}  // namespace
}  // namespace tq::tqservice
