/*
 * Tests the enrollment waits by driving bootstrapEnrollRetry and waitForEnrollment through
 * injected functions, then checking both their results and the log text captured at Debug level.
 * It also checks sourceIPToward on an IPv4 loopback, an IPv6 loopback and text that is not a URL.
 */
#include "internal/enrollment/wait.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/enrollment/local_ip.h"
#include "tests/support/log_capture.h"

namespace tq::enrollment {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Renders every log record at Debug level and above into a buffer, so a test can search the text
// for messages and key=value fields.
struct Logs {
  std::shared_ptr<log::Capture> w = std::make_shared<log::Capture>();
  log::Logger logger{log::NewTextHandler(w, {std::make_shared<log::LevelVar>(log::Level::Debug)})};
};

TEST(BootstrapRetry, Backoffs) {
  Logs l;
  std::vector<std::chrono::nanoseconds> waits;
  int attempts = 0;
  auto st = bootstrapEnrollRetry(
      Context::Background(), l.logger,
      [&](const Context&) -> Status {
        // Twelve failures and then a success give twelve recorded pauses, enough to watch the
        // backoff reach 30 s and stay there.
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
  // The second attempt's warning already shows 6s, because the backoff is raised right after the
  // first sleep.
  EXPECT_THAT(l.w->text(), HasSubstr("attempt=2 backoff=6s error=\"enrollment failed: enrollment failed: HTTP 401"));
}

TEST(BootstrapRetry, StopsOnCancel) {
  Logs l;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // This uses the real SleepFor with an attempt that always fails, so the 50 ms cancel must cut
  // short the first 3 s pause; the 2 s bound shows it did.
  auto st = bootstrapEnrollRetry(ctx, l.logger, [](const Context&) -> Status { return Fail("refused"); });
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(WaitForEnrollment, PicksUpBootstrap) {
  Logs l;
  std::atomic<int> round{0};
  bool enrolled = false, removed = false;
  EnrollmentSource src{
      .loadCredentials = [&]() -> Result<std::string> {
        ++round;
        if (enrolled) return std::string("agent-7");
        return Fail("credentials not found");
      },
      .loadBootstrap = [&]() -> Result<std::pair<std::string, std::string>> {
        // The record appears only from round 2. In round 1 both loads fail and the loop waits a
        // tick. In round 2 it enrolls, removes the record, and the third credentials load returns
        // agent-7.
        if (round < 2) return Fail("open enrollment.json: no such file or directory");
        return std::make_pair(std::string("bi"), std::string("https://b"));
      },
      .bootstrapEnroll = [&](const Context&) -> Status {
        enrolled = true;
        return Ok();
      },
      .removeBootstrap = [&] { removed = true; },
  };
  // A 20 ms period keeps the one idle tick short.
  auto id = waitForEnrollment(Context::Background(), l.logger, src, 20ms);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "agent-7");
  EXPECT_TRUE(removed);
  auto text = l.w->text();
  EXPECT_THAT(text, HasSubstr("agent is not enrolled — staying active and idle"));
  EXPECT_THAT(text, HasSubstr("bootstrap: enrollment.json appeared — enrolling"));
  EXPECT_THAT(text, HasSubstr("enrollment completed via bootstrap — proceeding"));
}

// A credentials file that exists but does not load used to leave the agent
// idle with no reason given; the cause is logged once per distinct text, and
// a missing file adds nothing to the not-enrolled warning.
TEST(WaitForEnrollment, LogsWhyCredentialsDoNotLoadOncePerCause) {
  Logs l;
  int round = 0;
  EnrollmentSource src{
      .loadCredentials = [&]() -> Result<std::string> {
        ++round;
        // Rounds 1–2 report a missing file, 3–5 the first syntax error, 6–7 the second, and round
        // 8 loads.
        if (round <= 2) return Fail(Wrap(ErrNotExist, "credentials not found at /d/credentials.json"));
        if (round <= 5) return Fail("parsing credentials: syntax error at 1");
        if (round <= 7) return Fail("parsing credentials: syntax error at 2");
        return std::string("agent-9");
      },
      .loadBootstrap = []() -> Result<std::pair<std::string, std::string>> { return Fail(ErrNotExist); },
      .bootstrapEnroll = [](const Context&) -> Status { return Ok(); },
      .removeBootstrap = [] {},
  };
  // The bootstrap load always reports a missing file, so no round tries to enroll; a 1 ms period
  // keeps the eight rounds fast.
  auto id = waitForEnrollment(Context::Background(), l.logger, src, 1ms);
  ASSERT_TRUE(id);
  auto text = l.w->text();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    // Each search resumes one character past the previous match, so overlapping occurrences are
    // counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The two distinct causes give two error lines. Their repeats in rounds 4–5 and 7 log nothing,
  // and neither do the missing-file rounds.
  EXPECT_EQ(count("credentials present but unusable"), 2u) << text;
  EXPECT_EQ(count("syntax error at 1"), 1u);
  EXPECT_EQ(count("syntax error at 2"), 1u);
  EXPECT_EQ(count("credentials not found"), 0u);
}

TEST(LocalIP, SourceIPTowardTheBroker) {
  // An IPv4 loopback broker gives the loopback address as the source.
  EXPECT_EQ(sourceIPToward("http://127.0.0.1:9"), "127.0.0.1");
  EXPECT_EQ(sourceIPToward("http://[::1]:9"), "");  // IPv6-only route: the fallback takes over
  EXPECT_EQ(sourceIPToward("not a url"), "");
}

}  // namespace
}  // namespace tq::enrollment
