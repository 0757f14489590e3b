#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ssosocket/server.h"
#include "tests/support/log_capture.h"
#include "tests/support/os.h"
#include "tests/support/temp_root.h"
#include "tests/support/unix_client.h"
#include "tests/support/wait.h"

namespace tq::ssosocket {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ask;
using testsupport::askAs;

constexpr char kNotAvailable[] = "{\"v\":1,\"status\":\"not_available\"}\n";
constexpr char kError[] = "{\"v\":1,\"status\":\"error\"}\n";

// Answers by token: "tok-ok" issues "s3cr3t", "tok-replay" is replayed,
// "tok-gone" has none, "tok-slow" blocks until released, anything else fails.
class FakeFetcher final : public SecretFetcher {
 public:
  broker::DomainSecretResult FetchDomainSecret(const Context& ctx, std::string_view token) override {
    calls++;
    if (token == "tok-ok") return {broker::DomainSecretIssued, "s3cr3t", std::nullopt};
    if (token == "tok-replay") return {broker::DomainSecretReplayDenied, "", std::nullopt};
    if (token == "tok-gone") return {broker::DomainSecretNotAvailable, "", Error("fetching domain secret: refused")};
    if (token == "tok-slow") {
      while (!release && !ctx.Done()) std::this_thread::sleep_for(5ms);
      return {broker::DomainSecretIssued, "late", std::nullopt};
    }
    return {broker::DomainSecretFailed, "", Error("domain secret fetch: unexpected HTTP 500")};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
};

class SecretSocketTest : public testsupport::TempRootTest {
 protected:
  void SetUp() override { MakeRoot("sso-sock"); }
  void TearDown() override {
    stop();
    TempRootTest::TearDown();
  }

  std::string path() const { return root_ + "/run/tq-agent/sso.sock"; }

  void start(std::vector<std::string> allowed = {}, Options opts = {}) {
    if (opts.socketPath.empty()) opts.socketPath = path();
    logs_ = std::make_shared<log::Capture>();
    auto level = std::make_shared<log::LevelVar>(log::Level::Debug);
    server_ = Server::New(fetcher_, allowed, log::Logger(log::NewTextHandler(logs_, {.level = level})), opts);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    done_ = std::async(std::launch::async, [s = server_, ctx] { return s->Run(ctx); });
    ASSERT_TRUE(server_->WaitListening(5s));
  }
  void stop() {
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done_.get().has_value());
  }

  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<log::Capture> logs_;
  std::shared_ptr<Server> server_;
  CancelFunc cancel_;
  std::future<Status> done_;
};

TEST_F(SecretSocketTest, StatusTable) {
  start();
  struct Case {
    std::string request;
    std::string reply;
    std::string log;
  } cases[] = {
      {"{\"v\":1,\"sso_token\":\"tok-ok\"}\n", "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n",
       "msg=\"sso socket: domain secret issued\" peer=0"},
      {"{\"v\":1,\"sso_token\":\"tok-replay\"}\n", kNotAvailable,
       "level=WARN msg=\"sso socket: domain secret replay denied by broker\" peer=0"},
      {"{\"v\":1,\"sso_token\":\"tok-gone\"}\n", kNotAvailable,
       "level=DEBUG msg=\"sso socket: domain secret not available\" peer=0 reason=\"fetching domain secret: refused\""},
      {"{\"v\":1,\"sso_token\":\"tok-boom\"}\n", kError,
       "msg=\"sso socket: domain secret fetch error\" peer=0 reason=\"domain secret fetch: unexpected HTTP 500\""},
      {"{\"v\":1}\n", kNotAvailable, "msg=\"sso socket: request without sso_token\" peer=0"},
      {"{\"v\":1,\"sso_token\":", kError, "msg=\"sso socket: invalid request JSON\" peer=0"},
      {"[1]\n", kError, "msg=\"sso socket: invalid request JSON\""},
      {"", kError, "msg=\"sso socket: reading request failed\" peer=0 error=EOF"},
      // No final line feed, the caller's side closed: served all the same.
      {"{\"sso_token\":\"tok-ok\",\"extra\":[1,2]}", "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto reply = ask(path(), c.request);
    ASSERT_TRUE(reply.has_value()) << c.request;
    EXPECT_EQ(*reply, c.reply) << c.request;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs_->contains(c.log)) << c.log << "\n" << logs_->text();
    }
  }
  // A request without a token reaches no broker.
  EXPECT_EQ(fetcher_->calls.load(), 5);
  EXPECT_FALSE(logs_->contains("s3cr3t"));
}

TEST_F(SecretSocketTest, SocketFileModesStaleAndRemoval) {
  // A socket file left behind by a run that crashed: bound, never unlinked.
  std::filesystem::create_directories(root_ + "/run/tq-agent");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path().data(), path().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(testsupport::SetFileMode(root_ + "/run/tq-agent", 0777));
  start();
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(mode(root_ + "/run/tq-agent"), 0755u);
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(logs_->contains("msg=\"sso secret socket listening\" path=" + path())) << logs_->text();
  EXPECT_TRUE(logs_->contains("[0]")) << logs_->text();

  // A second server while the first answers is refused and leaves it be.
  auto again = Listen(path());
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().message(), HasSubstr("is in use by a running server"));
  EXPECT_EQ(ask(path(), "{\"sso_token\":\"tok-ok\"}\n"), "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n");

  stop();
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_TRUE(logs_->contains("sso secret socket stopped"));

  // Anything that is not a socket is left alone and the server does not start.
  testsupport::WriteText(path(), "keep me");
  auto srv = Server::New(fetcher_, {}, log::Logger(log::NewTextHandler(logs_)), {.socketPath = path()});
  auto st2 = srv->Run(Context::Background());
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), "listening on sso socket " + path() + ": " + path() + " exists and is not a socket");
  EXPECT_EQ(read(path()), "keep me");
}

TEST_F(SecretSocketTest, RequestSizeLimitAtTheBoundary) {
  start();
  // 16383 bytes and the line feed make the whole budget.
  std::string head = "{\"sso_token\":\"tok-ok\",\"pad\":\"";
  std::string fits = head + std::string(kMaxRequestBytes - 1 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxRequestBytes - 1);
  EXPECT_EQ(ask(path(), fits + "\n"), "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n");
  // Without a line feed the 16384th byte already exceeds it.
  std::string over = head + std::string(kMaxRequestBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(over.size(), kMaxRequestBytes);
  EXPECT_EQ(ask(path(), over), kError);
  EXPECT_TRUE(logs_->contains("error=\"request exceeds 16384 bytes\"")) << logs_->text();
  // A flood far past the limit is cut off without reading it all.
  EXPECT_EQ(ask(path(), std::string(1 << 20, 'x'), false), kError);
}

TEST_F(SecretSocketTest, SlowPeerIsCutOffWhileOthersAreServed) {
  start({}, {.requestTimeout = 400ms});
  int slow = testsupport::connectTo(path());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(testsupport::sendAll(slow, "{\"sso_token\":\"tok-"));
  // Served meanwhile, well inside the slow peer's deadline.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path(), "{\"sso_token\":\"tok-ok\"}\n"), "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // The half request ends in the error reply at the deadline.
  EXPECT_EQ(testsupport::readAll(slow), kError);
  ::close(slow);
  EXPECT_TRUE(logs_->contains("msg=\"sso socket: reading request failed\" peer=0 error=\"i/o timeout\""))
      << logs_->text();
}

TEST_F(SecretSocketTest, FloodStaysWithinTheConnectionCap) {
  start({}, {.maxConnections = 4, .requestTimeout = 150ms});
  // Many callers that send nothing, then one that asks properly.
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) {
    int fd = testsupport::connectTo(path());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 24u);
  EXPECT_EQ(ask(path(), "{\"sso_token\":\"tok-ok\"}\n"), "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n");
  for (int fd : idle) {
    EXPECT_EQ(testsupport::readAll(fd), kError);
    ::close(fd);
  }
  EXPECT_LE(server_->peakConnections(), 4);
  // A broker call in progress does not hold up the stop for long: the
  // cancelled context ends it.
  int slowFd = testsupport::connectTo(path());
  ASSERT_TRUE(testsupport::sendAll(slowFd, "{\"sso_token\":\"tok-slow\"}\n"));
  ASSERT_TRUE(WaitUntil([&] { return fetcher_->calls.load() >= 2; }, 5s));
  stop();
  ::close(slowFd);
}

TEST_F(SecretSocketTest, PeerOutsideTheAllowlistIsRefused) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another uid";
  constexpr uid_t kNobody = 65534;
  ASSERT_TRUE(testsupport::SetFileMode(root_, 0755));  // let them reach the directory
  start();
  // The socket's mode keeps other users out altogether.
  EXPECT_EQ(askAs(kNobody, path(), "{\"sso_token\":\"tok-ok\"}\n"), "connect failed");
  // Opened up by hand, the uid check still refuses them, before any broker call.
  ASSERT_TRUE(testsupport::SetFileMode(path(), 0666));
  int before = fetcher_->calls.load();
  EXPECT_EQ(askAs(kNobody, path(), "{\"sso_token\":\"tok-ok\"}\n"), kError);
  EXPECT_EQ(fetcher_->calls.load(), before);
  EXPECT_TRUE(logs_->contains("level=WARN msg=\"sso socket: peer denied by allowlist\" peer=65534")) << logs_->text();
  stop();

  // Allowed by configuration, nobody is served; root no longer is.
  start(peersFromUIDs({kNobody}));
  ASSERT_TRUE(testsupport::SetFileMode(path(), 0666));
  EXPECT_EQ(askAs(kNobody, path(), "{\"sso_token\":\"tok-ok\"}\n"),
            "{\"v\":1,\"status\":\"ok\",\"secret\":\"s3cr3t\"}\n");
  EXPECT_EQ(ask(path(), "{\"sso_token\":\"tok-ok\"}\n"), kError);
}

// Refused callers take no connection slot: with the only slot held by an
// allowed caller that sends nothing, another user is still answered at once.
TEST_F(SecretSocketTest, RefusedCallersDoNotWaitForASlot) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another uid";
  ASSERT_TRUE(testsupport::SetFileMode(root_, 0755));
  start({}, {.maxConnections = 1, .requestTimeout = 5s});
  ASSERT_TRUE(testsupport::SetFileMode(path(), 0666));
  int idle = testsupport::connectTo(path());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(WaitUntil([&] { return server_->peakConnections() == 1; }, 5s));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(askAs(65534, path(), "{\"sso_token\":\"tok-ok\"}\n"), kError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // well inside the held slot's 5 s
  EXPECT_EQ(fetcher_->calls.load(), 0);
  ::close(idle);
}

}  // namespace
}  // namespace tq::ssosocket
