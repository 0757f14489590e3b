/*
 * Drives ensureServiceAfterEnroll against a scripted fake service and a manual clock, so probe
 * counts, output text and elapsed time can be asserted exactly. Env wires the fake, a log capture
 * at Debug level, two string streams and the clock into one LivenessEnv, and run() calls the
 * function with a background context. Each test fills the Query script (and, where needed, the
 * registration flag or a start error), runs once, then checks the fake's call counters, stdout or
 * stderr, the captured log and the clock.
 */
#include "cmd/tq-agent/liveness.h"

#include <deque>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace tq::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Collects every byte the text log handler writes, so tests can search the log for the function's
// messages.
class CaptureWriter final : public log::Writer {
 public:
  // Accepts the whole buffer every time; the capture never reports a short or failed write.
  Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

// Scripted service: each Query pops the next answer (the last one repeats).
class FakeAgentService final : public AgentService {
 public:
  struct Answer {
    int state = 0;  // 0 = error
    bool notInstalled = false;
  };
  // The script must hold at least one answer, since front() is read before any size check; because
  // only a script of two or more is popped, the last answer repeats forever. notInstalled is
  // written only on the failing branch, when state is 0.
  Result<AgentServiceStatus> Query(const Context&, bool& notInstalled) override {
    ++queries;
    Answer a = script.front();
    if (script.size() > 1) script.pop_front();
    if (a.state == 0) {
      notInstalled = a.notInstalled;
      return Fail(a.notInstalled ? "The specified service does not exist as an installed service."
                                 : "systemctl show: Failed to connect to bus");
    }
    // Indexed by the answer's state, so a non-zero state must lie in 1..4; the names match the
    // stateName values the expected messages quote.
    static const char* names[] = {"", "Stopped", "StartPending", "StopPending", "Running"};
    // Fixed exit codes 1066 and 3 are what DiesDuringHold expects to see in the printed status
    // block.
    return AgentServiceStatus{a.state, names[a.state], 1066, 3};
  }
  Result<bool> Registered(const Context&) override { return registered; }
  // Counts the call and fails with startErr when one is set, so a test can check that a failed
  // start is reported rather than fatal.
  Status Start(const Context&) override {
    ++starts;
    return startErr ? Status(Fail(*startErr)) : Ok();
  }
  Status Restart(const Context&) override {
    ++restarts;
    return Ok();
  }
  std::deque<Answer> script;
  bool registered = true;
  std::optional<std::string> startErr;
  int queries = 0, starts = 0, restarts = 0;
};

struct Env {
  // Kept as FakeAgentService so tests reach the script and counters; LivenessEnv receives it
  // through the base-class pointer.
  std::shared_ptr<FakeAgentService> svc = std::make_shared<FakeAgentService>();
  std::shared_ptr<CaptureWriter> logs = std::make_shared<CaptureWriter>();
  std::ostringstream out, err;
  ManualClock clock;
  // Captured after the clock exists and before any wait, so elapsed() measures only the time the
  // function spent sleeping.
  const ManualClock::time_point start = clock.Now();
  // Debug level lets every log line the function emits reach the capture, including the waiting
  // lines counted in StoppedServiceStartsAndHolds.
  LivenessEnv env{
      .service = svc,
      .logger = log::Logger(log::NewTextHandler(logs, {std::make_shared<log::LevelVar>(log::Level::Debug)})),
      .out = &out,
      .err = &err,
      .logDir = "/var/log/tq-agent"};
  Env() {
    // The loop sleeps on the test's own thread: its waits move the clock.
    clock.SetAutoAdvance(true);
    env.clock = &clock;
  }
  std::chrono::nanoseconds elapsed() const { return clock.Now() - start; }
  // A timeout of 0s is passed through unchanged; ManagerUnreachableThroughoutExitsZero shows that
  // it makes the function use its 60 s default.
  Status run(bool skip = false, std::chrono::nanoseconds timeout = 0s) {
    return ensureServiceAfterEnroll(Context::Background(), env, skip, timeout);
  }
};

// The first answer is the initial status (Stopped, so Start is called); probes then see Stopped
// and StartPending, each followed by a 1 s wait, then Running, then Running again after the 3 s
// hold: 1 + 1 + 3 = 5 s.
TEST(Liveness, StoppedServiceStartsAndHolds) {
  Env e;
  // initial status, then probes: Stopped, StartPending, Running, held Running
  e.svc->script = {{1}, {1}, {2}, {4}, {4}};
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.svc->starts, 1);
  EXPECT_EQ(e.out.str(), "tq-agent enroll: OK — учётные данные сохранены, служба tq-agent работает (Running).\n");
  EXPECT_EQ(e.elapsed(), 5s);  // two 1 s probe waits and the 3 s hold
  size_t waits = 0;
  // Each match restarts the search one character past the previous hit, so every occurrence of the
  // waiting line is counted once.
  for (size_t p = e.logs->text.find("жду живости"); p != std::string::npos; p = e.logs->text.find("жду живости", p + 1))
    ++waits;
  EXPECT_EQ(waits, 2u);
}

TEST(Liveness, RunningServiceIsRestarted) {
  Env e;
  // An initial Running makes the function call Restart instead of Start; the probes then follow
  // the restart through StopPending and StartPending back to Running.
  e.svc->script = {{4}, {3}, {2}, {4}};
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.svc->restarts, 1);
  EXPECT_EQ(e.svc->starts, 0);
}

// The restart is handed over without waiting: the first probe still sees the
// old instance, the hold sees the new one starting. Not a failure.
TEST(Liveness, RestartSeenLateHoldsOnceTheNewInstanceRuns) {
  Env e;
  // The first probe still reports Running, the next StartPending; the function must treat that as
  // a restart in progress and pass once Running holds.
  e.svc->script = {{4}, {4}, {2}, {4}, {4}};
  ASSERT_TRUE(e.run()) << e.err.str();
  EXPECT_EQ(e.svc->restarts, 1);
  EXPECT_EQ(e.out.str(), "tq-agent enroll: OK — учётные данные сохранены, служба tq-agent работает (Running).\n");
  // The doubled backslashes are the text handler's escaping of the quotes inside the logged value.
  EXPECT_THAT(e.logs->text, HasSubstr("служба перезапускается (сейчас: \\\"StartPending\\\")"));
}

TEST(Liveness, DiesDuringHold) {
  Env e;
  // Stopped triggers a start, a probe sees Running, and the hold then finds Stopped, which fails
  // with the held period (3s) and the current state in the message.
  e.svc->script = {{1}, {4}, {1}};
  auto st = e.run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "служба tq-agent не поднялась после enroll (состояние: Running): служба была active, но не удержалась 3s "
            "(сейчас: \"Stopped\")");
  EXPECT_EQ(e.err.str(),
            "\ntq-agent enroll: учётные данные сохранены, НО СЛУЖБА tq-agent НЕ РАБОТАЕТ.\n"
            "  состояние службы:\n    State=Stopped\n    Win32ExitCode=1066\n    ServiceSpecificExitCode=3\n"
            "  журнал: journalctl -u tq-agent -n 30\n"
            "  либо файл журнала агента в /var/log/tq-agent\n"
            "  повторять enroll не нужно: учётные данные уже записаны — чините старт службы.\n\n");
}

TEST(Liveness, NeverRunningByDeadline) {
  Env e;
  // The single Stopped answer repeats on every probe while Start fails, so the 5 s deadline
  // expires; the start error goes to stderr, not into the returned message.
  e.svc->script = {{1}};
  e.svc->startErr = "systemctl start: exit status 5";
  auto st = e.run(false, 5s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "служба tq-agent не поднялась после enroll (состояние: Stopped): служба не стала живой за 5s "
            "(последнее состояние: \"Stopped\")");
  EXPECT_THAT(e.err.str(), HasSubstr("  команда управления службой не выполнилась: запуск службы: systemctl start: "
                                     "exit status 5\n"));
}

TEST(Liveness, ManagerUnreachableThroughoutExitsZero) {
  Env e;
  // Every query fails without notInstalled: the 61 attempts in the expected text are one at 0 s
  // and one after each of the sixty 1 s periods; success is still returned with a warning.
  e.svc->script = {{0}};
  ASSERT_TRUE(e.run(false, 0s));  // 0 selects 60 s
  EXPECT_EQ(e.out.str(),
            "tq-agent enroll: учётные данные сохранены.\n"
            "  ВНИМАНИЕ: живость службы подтвердить не удалось (за 1m0s ни один замер состояния службы не удался "
            "(попыток: 61): systemctl show: Failed to connect to bus). Проверьте вручную.\n");
}

TEST(Liveness, NotInstalledAndSkip) {
  {
    Env e;
    // A missing service that Registered also denies ends with install instructions and no Start
    // call.
    e.svc->script = {{0, true}};
    e.svc->registered = false;
    ASSERT_TRUE(e.run());
    EXPECT_EQ(e.out.str(),
              "tq-agent enroll: учётные данные сохранены.\n"
              "  служба tq-agent НЕ зарегистрирована в системе — агент сейчас не работает.\n"
              "  установите пакет tq-agent либо выполните 'sudo tq-agent install', затем 'sudo systemctl start "
              "tq-agent'.\n");
    EXPECT_EQ(e.svc->starts, 0);
  }
  {
    // "not installed" contradicted by the unit being present: general path.
    Env e;
    // The not-installed answer is overruled by Registered, so the usual start-and-probe path runs
    // and the contradiction is logged.
    e.svc->script = {{0, true}, {4}};
    e.svc->registered = true;
    ASSERT_TRUE(e.run());
    EXPECT_EQ(e.svc->starts, 1);
    EXPECT_THAT(e.logs->text, HasSubstr("однако юнит в системе ЕСТЬ"));
  }
  {
    Env e;
    // With the skip flag the service is still started once, but no liveness is claimed in the
    // output.
    e.svc->script = {{1}};
    ASSERT_TRUE(e.run(true));
    EXPECT_EQ(e.out.str(),
              "tq-agent enroll: учётные данные сохранены; живость службы НЕ проверялась (--skip-service-check).\n"
              "  проверьте сами: systemctl is-active tq-agent\n");
    EXPECT_EQ(e.svc->starts, 1);
  }
}

}  // namespace
}  // namespace tq::cli
