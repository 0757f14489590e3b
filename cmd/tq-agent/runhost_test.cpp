/*
 * Unit tests for the run-host helpers, driven through injected functions and local sockets rather
 * than a broker. Log output goes to an in-memory capture, so tests can check message text. The
 * retry loop's sleep is replaced, which records each backoff without waiting. The notify test
 * binds a real datagram socket in the temp directory and points NOTIFY_SOCKET at it.
 */
#include "cmd/tq-agent/runhost.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"

namespace tq::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fresh capture and a debug-level text logger are made per test or per case, so each assertion
// sees only that case's lines.
struct Logs {
  std::shared_ptr<log::Capture> w = std::make_shared<log::Capture>();
  log::Logger logger{log::NewTextHandler(w, {std::make_shared<log::LevelVar>(log::Level::Debug)})};
};

TEST(RunHost, NormalizeBrokerURL) {
  EXPECT_EQ(normalizeBrokerURL("  https://b.example.com/api/v1/ \n"), "https://b.example.com");
  EXPECT_EQ(normalizeBrokerURL("https://b.example.com///"), "https://b.example.com");
  // The suffix must end the string, so "v1x" is kept.
  EXPECT_EQ(normalizeBrokerURL("https://b/prefix/api/v1x"), "https://b/prefix/api/v1x");
  EXPECT_EQ(normalizeBrokerURL("https://b/prefix/api/v1"), "https://b/prefix");
}

TEST(RunHost, DialAddress) {
  EXPECT_EQ(dialAddressOf("https://broker.local"), "broker.local:443");
  EXPECT_EQ(dialAddressOf("http://broker.local/x"), "broker.local:80");
  EXPECT_EQ(dialAddressOf("https://10.0.0.1:8443"), "10.0.0.1:8443");
  EXPECT_EQ(dialAddressOf("https://[fd00::1]"), "[fd00::1]:443");
  EXPECT_EQ(dialAddressOf("https://[fd00::1]:9/x"), "[fd00::1]:9");
  EXPECT_EQ(dialAddressOf("not a url"), "");
  // A loopback destination routes through loopback itself, so the source address is 127.0.0.1.
  EXPECT_EQ(sourceIPToward("http://127.0.0.1:9"), "127.0.0.1");
  EXPECT_EQ(sourceIPToward("http://[::1]:9"), "");  // IPv6-only route: the fallback takes over
}

TEST(RunHost, BrokerURLRedirect) {
  // Any URL containing example.com counts as a placeholder, so the third case keeps the enrolled
  // URL.
  auto placeholder = [](std::string_view u) { return u.find("example.com") != std::string_view::npos; };
  struct Case {
    const char* configured;
    const char* want;
  } cases[] = {{"", "https://enrolled"},
               {"https://enrolled", "https://enrolled"},
               {"https://broker.example.com", "https://enrolled"},
               {"https://other", "https://other"}};
  for (const auto& c : cases) {
    Logs l;
    EXPECT_EQ(chooseBrokerURL("https://enrolled", c.configured, placeholder, l.logger), c.want);
    // The redirect log line must appear exactly when the chosen URL differs from the enrolled one.
    bool redirected = std::string(c.want) != "https://enrolled";
    EXPECT_EQ(l.w->text().find("explicit operator redirect") != std::string::npos, redirected) << c.configured;
  }
}

TEST(RunHost, BootstrapRetryBackoffs) {
  Logs l;
  std::vector<std::chrono::nanoseconds> waits;
  int attempts = 0;
  auto st = bootstrapEnrollRetry(
      Context::Background(), l.logger,
      [&](const Context&) -> Status {
        // Twelve failures, then success, give twelve sleeps; the last three are capped at 30 s.
        if (++attempts < 13) return Fail("enrollment failed: enrollment failed: HTTP 401: bad token");
        return Ok();
      },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        waits.push_back(d);
        return Ok();
      });
  ASSERT_TRUE(st);
  std::vector<std::chrono::nanoseconds> want = {3s, 6s, 9s, 12s, 15s, 18s, 21s, 24s, 27s, 30s, 30s, 30s};
  EXPECT_EQ(waits, want);
  // The second attempt's line shows the 6 s backoff that follows it. This checks the attempt
  // numbering and the duration format.
  EXPECT_THAT(l.w->text(), HasSubstr("attempt=2 backoff=6s error=\"enrollment failed: enrollment failed: HTTP 401"));
}

TEST(RunHost, BootstrapRetryStopsOnCancel) {
  Logs l;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // No sleep override is passed, so the real SleepFor runs. The first backoff is 3 s and the
  // cancel comes after 50 ms, so the 2 s bound shows the sleep was cut short.
  auto st = bootstrapEnrollRetry(ctx, l.logger, [](const Context&) -> Status { return Fail("refused"); });
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RunHost, WaitForEnrollmentPicksUpBootstrap) {
  Logs l;
  std::atomic<int> round{0};
  bool enrolled = false, removed = false;
  EnrollmentSource src{
      .loadCredentials = [&]() -> Result<std::string> {
        // Each loadCredentials call counts a round. In round 1 nothing exists, so the loop waits a
        // tick. In round 2 the bootstrap appears and enrollment sets enrolled. The same round's
        // credential reload, call 3, then returns agent-7.
        ++round;
        if (enrolled) return std::string("agent-7");
        return Fail("credentials not found");
      },
      .loadBootstrap = [&]() -> Result<std::pair<std::string, std::string>> {
        if (round < 2) return Fail("open enrollment.json: no such file or directory");
        return std::make_pair(std::string("bi"), std::string("https://b"));
      },
      .bootstrapEnroll = [&](const Context&) -> Status {
        enrolled = true;
        return Ok();
      },
      .removeBootstrap = [&] { removed = true; },
  };
  // A 20 ms period keeps the tick wait short.
  auto id = waitForEnrollment(Context::Background(), l.logger, src, 20ms);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "agent-7");
  EXPECT_TRUE(removed);
  auto text = l.w->text();
  EXPECT_THAT(text, HasSubstr("agent is not enrolled — staying active and idle"));
  EXPECT_THAT(text, HasSubstr("bootstrap: enrollment.json appeared — enrolling"));
  EXPECT_THAT(text, HasSubstr("enrollment completed via bootstrap — proceeding"));
}

TEST(RunHost, StopWithinAbandonsSlowStop) {
  Logs l;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto st = stopWithin(
      [release]() -> Status {
        while (!*release) std::this_thread::sleep_for(5ms);
        return Fail("late");
      },
      50ms, l.logger);
  // The stop is still looping when the 50 ms limit passes, so the result is success even though
  // the stop later fails with "late".
  EXPECT_TRUE(st);
  EXPECT_THAT(l.w->text(), HasSubstr("agent loop did not stop in time; exiting anyway"));
  *release = true;
  // A stop that returns within the limit passes its error through unchanged.
  auto fast = stopWithin([]() -> Status { return Fail("agent run: boom"); }, 1s, l.logger);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().message(), "agent run: boom");
}

TEST(RunHost, SdNotifySendsDatagram) {
  // The pid in the socket name keeps parallel test processes apart.
  std::string path = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(getpid()));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  unsetenv("NOTIFY_SOCKET");
  // With the variable unset, false is returned before any socket is made.
  EXPECT_FALSE(sdNotify("READY=1"));
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(sdNotify("READY=1"));
  char buf[64] = {};
  // Exactly the seven bytes of "READY=1" arrive, with no terminator; the zeroed buffer supplies
  // one for STREQ.
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "READY=1");
  unsetenv("NOTIFY_SOCKET");
  close(fd);
  // The bound socket file stays on disk after close, so it is unlinked.
  unlink(path.c_str());
}

}  // namespace
}  // namespace tq::cli
