// The domain-secret server over a real named pipe.
#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "internal/base/win32.h"
#include "internal/ssosocket/server.h"
#include "tests/support/log_capture.h"

namespace tq::ssosocket {
namespace {

using namespace std::chrono_literals;

// Returns the current process user's SID in string form, or an empty string if the token cannot be
// opened or queried. The TOKEN_USER result must fit the fixed 256-byte buffer, or the query fails
// and the result stays empty.
std::string ownSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  unsigned char buf[256];
  DWORD need = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &need)) {
    LPWSTR text = nullptr;
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is released with LocalFree
    // once narrowed.
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      out = win32::Narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

// Counts calls so tests can tell which requests reached the fetcher. Only the token "good" yields
// a secret, and that secret holds angle brackets to check how the server escapes them in its
// reply.
class FakeFetcher final : public SecretFetcher {
 public:
  broker::DomainSecretResult FetchDomainSecret(const Context&, std::string_view token) override {
    calls++;
    if (token == "good") return {broker::DomainSecretIssued, "p<a>ss", std::nullopt};
    return {broker::DomainSecretNotAvailable, "", std::nullopt};
  }
  std::atomic<int> calls{0};
};

// One request through the pipe; everything the server wrote back.
std::string ask(const std::string& path, const std::string& request) {
  std::wstring wide = win32::Widen(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  // Up to 50 tries, waiting up to 100 ms for a free pipe instance between them, since the server
  // may not yet have an instance listening.
  for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(wide.c_str(), 100);
  }
  if (h == INVALID_HANDLE_VALUE) return "<no connection: " + win32::MessageText(GetLastError()) + ">";
  DWORD n = 0;
  // An empty request writes nothing. The write's result is not checked; a failed write shows up as
  // an empty or error reply.
  if (!request.empty()) WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &n, nullptr);
  std::string got;
  char buf[512];
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(h);
  return got;
}

class PipeServerTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> allowed) {
    logs_ = std::make_shared<log::Capture>();
    // The process id suffix gives concurrently running test processes distinct pipe names.
    path_ = "\\\\.\\pipe\\tq-agent-sso-test-" + std::to_string(GetCurrentProcessId());
    server_ = Server::New(fetcher_, allowed, log::Logger(log::NewTextHandler(logs_)), Options{.socketPath = path_});
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Run blocks until ctx is cancelled, so it gets its own thread. WaitListening keeps the first
    // ask from racing the pipe's creation.
    done_ = std::async(std::launch::async, [this, ctx] { return server_->Run(ctx); });
    ASSERT_TRUE(server_->WaitListening(5s));
  }
  void TearDown() override {
    // done_ is valid only once start has launched Run, so a test that never started a server has
    // nothing to stop.
    if (!done_.valid()) return;
    cancel_();
    ASSERT_EQ(done_.wait_for(5s), std::future_status::ready) << "Run did not end after cancel";
    // After cancel, Run must return within 5 s with a Status that tests true.
    EXPECT_TRUE(done_.get());
  }

  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  std::shared_ptr<log::Capture> logs_;
  std::string path_;
  std::shared_ptr<Server> server_;
  std::function<void()> cancel_;
  std::future<Status> done_;
};

TEST_F(PipeServerTest, AllowedCallerGetsTheSecretOthersAnError) {
  const std::string me = ownSID();
  ASSERT_FALSE(me.empty());
  start({me});
  // One request per connection.
  EXPECT_EQ(ask(path_, "{\"v\":1,\"sso_token\":\"good\"}\n"),
            "{\"v\":1,\"status\":\"ok\",\"secret\":\"p\\u003ca\\u003ess\"}\n");
  EXPECT_EQ(ask(path_, "{\"v\":1,\"sso_token\":\"other\"}\n"), "{\"v\":1,\"status\":\"not_available\"}\n");
  // A pipe has no half close: a line never ended is cut off at the request
  // deadline.
  EXPECT_EQ(ask(path_, "{\"v\":1,\"sso_token\":\"good\"}"), "{\"v\":1,\"status\":\"error\"}\n");
  // A request with no sso_token is answered not_available, not error.
  EXPECT_EQ(ask(path_, "{\"v\":1}\n"), "{\"v\":1,\"status\":\"not_available\"}\n");
  EXPECT_EQ(ask(path_, "not json\n"), "{\"v\":1,\"status\":\"error\"}\n");
  // Only "good" and "other" reached the fetcher. The unterminated line, the request without
  // sso_token and the non-JSON line were all answered without it.
  EXPECT_EQ(fetcher_->calls.load(), 2);

  // The name is taken: a second server cannot listen on it (Wine does not
  // enforce the first-instance flag).
  if (!win32::RunningUnderWine()) {
    // Listening again on the same path must fail while this server holds the name.
    auto again = Listen(path_);
    EXPECT_FALSE(again.has_value());
  }
}

TEST_F(PipeServerTest, CallerOutsideTheAllowlistIsRefusedBeforeTheBroker) {
  // The caller's own SID is not on the allowlist, so the peer check must refuse it.
  start({"S-1-5-32-544"});  // a group, never a token user
  EXPECT_EQ(ask(path_, "{\"v\":1,\"sso_token\":\"good\"}\n"), "{\"v\":1,\"status\":\"error\"}\n") << logs_->text();
  // Zero calls shows the refusal happens before the fetcher is consulted.
  EXPECT_EQ(fetcher_->calls.load(), 0);
  EXPECT_NE(logs_->text().find("sso socket: peer denied by allowlist"), std::string::npos) << logs_->text();
  // The denial log names the refused caller's SID.
  EXPECT_NE(logs_->text().find(ownSID()), std::string::npos) << logs_->text();
}

}  // namespace
}  // namespace tq::ssosocket
