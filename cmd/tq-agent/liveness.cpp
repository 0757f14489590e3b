/*
 * Makes sure the agent service runs after an enroll: it starts the service, or restarts it when
 * already running so it picks up the new credentials, then polls its state until it is running and
 * still running one settle period later, or a deadline passes. Each state reading runs on a
 * detached thread bounded by kProbeBudget, so a hung service-manager query cannot stall the wait.
 * The outcome is printed to env.out or env.err; only a definite failure to come up returns an
 * error, while a missing unit, a skipped check or an unconfirmable state return Ok after a
 * message.
 */
#include "cmd/tq-agent/liveness.h"

#include <mutex>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/sync.h"

namespace tq::cli {

namespace {

// Numeric states as Query reports them; any other value counts as neither running nor pending.
constexpr int kStartPending = 2;
constexpr int kStopPending = 3;
constexpr int kRunning = 4;

enum class StartOutcome { Sent = 0, NotInstalled = 1, Failed = 2 };

// One state reading; when err is set the other fields keep their defaults.
struct Probe {
  std::string state;
  bool running = false;
  bool pending = false;  // starting or stopping: on its way somewhere
  std::optional<Error> err;
};

// Service-manager queries may hang; the caller waits at most kProbeBudget and
// leaves a late query behind.
Probe probeAgentService(const Context& ctx, const std::shared_ptr<AgentService>& svc) {
  // The channel sits in a shared slot so a query that outlives the wait still has somewhere to
  // send; with capacity 1 and TrySend the late sender never blocks and its result is dropped.
  struct Slot {
    Channel<Probe> ch{1};
  };
  auto slot = std::make_shared<Slot>();
  // qctx bounds both the query and the wait to kProbeBudget, and ends early if ctx is cancelled.
  auto [qctx, cancel] = WithTimeout(ctx, kProbeBudget);
  std::thread([slot, svc, qctx = qctx] {
    bool notInstalled = false;
    auto st = svc->Query(qctx, notInstalled);
    Probe p;
    if (!st)
      p.err = st.error();
    else {
      p.state = st->stateName;
      p.running = st->state == kRunning;
      p.pending = st->state == kStartPending || st->state == kStopPending;
    }
    (void)slot->ch.TrySend(std::move(p));
  }).detach();
  // Recv fails when qctx ends first; the probe then carries that error and no state.
  auto got = slot->ch.Recv(qctx);
  cancel();
  if (got) return *got;
  Probe p;
  p.err = Error::Wrapped(fmt::format("SCM query tq-agent: {}", got.error().message()), got.error());
  return p;
}

// Builds the indented diagnostic lines printed under a failed start; it queries again with ctx
// alone, outside the probe budget, so this query can take as long as ctx allows.
std::string agentServiceFailureDetail(const Context& ctx, LivenessEnv& env) {
  std::string out;
  if (!env.service) {
    out += fmt::format("  подключиться к SCM не удалось: {}\n", env.handleError.message());
  } else {
    bool notInstalled = false;
    auto st = env.service->Query(ctx, notInstalled);
    if (!st && notInstalled) {
      out += fmt::format("  открыть службу tq-agent не удалось: {}\n", st.error().message());
    } else if (!st) {
      out += fmt::format("  запросить состояние службы не удалось: {}\n", st.error().message());
    } else {
      out += "  состояние службы:\n";
      out += "    State=" + st->stateName + "\n";
      out += fmt::format("    Win32ExitCode={}\n", st->win32ExitCode);
      out += fmt::format("    ServiceSpecificExitCode={}\n", st->serviceSpecificExitCode);
    }
  }
  out += "  журнал: journalctl -u tq-agent -n 30\n";
  out += fmt::format("  либо файл журнала агента в {}\n", env.logDir);
  return out;
}

// Second opinion on a 'not installed' answer: only a successful Registered that returns false
// confirms it; a failed check or a unit that exists sends the caller down the usual start path.
bool serviceTrulyUnregistered(const Context& ctx, LivenessEnv& env) {
  auto reg = env.service->Registered(ctx);
  if (!reg) {
    env.logger.Warn(
        "post-enroll: менеджер служб сообщил «не установлена», но подтвердить это не удалось — идём общим путём",
        "error", reg.error());
    return false;
  }
  if (*reg) {
    env.logger.Warn(
        "post-enroll: менеджер служб сообщил «не установлена», однако юнит в системе ЕСТЬ — вердикт отклонён, "
        "проверяем живость");
    return false;
  }
  return true;
}

// A running service gets Restart, anything else gets Start, and a failed query still tries Start;
// the result is Sent, NotInstalled, or Failed with the wrapped cause.
std::pair<StartOutcome, std::optional<Error>> startEnrolledService(const Context& ctx, LivenessEnv& env) {
  bool notInstalled = false;
  auto st = env.service->Query(ctx, notInstalled);
  // Registered is asked only after a query that failed with notInstalled, by short-circuit.
  if (!st && notInstalled && serviceTrulyUnregistered(ctx, env)) {
    env.logger.Warn(
        "post-enroll: служба tq-agent не установлена — enroll сохранён, но автозапуска нет; установите пакет или "
        "выполните 'tq-agent install'");
    return {StartOutcome::NotInstalled, std::nullopt};
  }
  Status started = Ok();
  if (!st) {
    env.logger.Warn("post-enroll: не удалось определить статус службы; пробую старт", "error", st.error());
    started = env.service->Start(ctx);
  } else if (st->state == kRunning) {
    // A failed restart returns at once; Start is not tried on a running service.
    auto r = env.service->Restart(ctx);
    if (r) {
      env.logger.Info("post-enroll: команда перезапуска службы отправлена (подхватит новые учётные данные)");
      return {StartOutcome::Sent, std::nullopt};
    }
    env.logger.Warn(
        "post-enroll: перезапуск работающей службы не удался; перезапустите вручную, чтобы подхватить новые учётные "
        "данные",
        "error", r.error());
    return {StartOutcome::Failed, Error::Wrapped("перезапуск службы: " + r.error().message(), r.error())};
  } else {
    started = env.service->Start(ctx);
  }
  if (!started) {
    env.logger.Warn(
        "post-enroll: запуск службы не удался; запустите вручную ('sudo systemctl start tq-agent') или "
        "перезагрузитесь",
        "error", started.error());
    return {StartOutcome::Failed, Error::Wrapped("запуск службы: " + started.error().message(), started.error())};
  }
  env.logger.Info("post-enroll: команда запуска службы отправлена");
  return {StartOutcome::Sent, std::nullopt};
}

// With no service handle there is nothing to start or query, so the outcome is Failed with the
// handle error.
std::pair<StartOutcome, std::optional<Error>> startServiceAfterEnroll(const Context& ctx, LivenessEnv& env) {
  if (!env.service) {
    env.logger.Warn(
        "post-enroll: создание хэндла службы не удалось; запустите 'tq-agent run' вручную или перезагрузитесь", "error",
        env.handleError);
    return {StartOutcome::Failed,
            Error::Wrapped("создание хэндла службы: " + env.handleError.message(), env.handleError)};
  }
  return startEnrolledService(ctx, env);
}

// Held: running, and still running one settle period later. NoState: no probe succeeded before the
// deadline. Failed: anything else.
enum class AliveVerdict { Held, NoState, Failed };

struct AliveResult {
  AliveVerdict verdict = AliveVerdict::Failed;
  std::string state;
  std::optional<Error> reason;
};

// Waits kSettlePeriod and probes again. nullopt = held; otherwise the failure
// and whether it is definite (the service stopped) or a failed confirmation.
std::optional<std::pair<Error, bool>> holdServiceAlive(const Context& ctx, LivenessEnv& env) {
  // A sleep cut short by ctx is treated as definite, which ends the wait.
  if (auto st = SleepFor(ctx, *env.clock, kSettlePeriod); !st) return std::make_pair(st.error(), true);
  Probe p = probeAgentService(ctx, env.service);
  if (p.err) {
    return std::make_pair(Error::Wrapped("удержание службы подтвердить не удалось: " + p.err->message(), *p.err),
                          false);
  }
  if (p.running) {
    env.logger.Debug("post-enroll: живость подтверждена выдержкой", "state", p.state, "settle",
                     std::chrono::nanoseconds(kSettlePeriod));
    return std::nullopt;
  }
  // A restart handed over without waiting lets the first probe see the old
  // instance still running; the new one starting is no failure yet.
  if (p.pending) {
    // Not definite: the caller keeps probing until its deadline.
    return std::make_pair(Error(fmt::format("служба перезапускается (сейчас: {})", Quote(p.state))), false);
  }
  return std::make_pair(Error(fmt::format("служба была active, но не удержалась {} (сейчас: {})",
                                          FormatDuration(kSettlePeriod), Quote(p.state))),
                        true);
}

// Probes every kProbePeriod until the deadline. Example: the first probe reads running, the settle
// probe reads start-pending after a restart; that counts as a failed confirmation, so the loop
// sleeps and probes again, and a later running reading followed by a held settle returns Held.
AliveResult awaitServiceAlive(const Context& ctx, LivenessEnv& env, std::chrono::nanoseconds timeout) {
  auto deadline = env.clock->Now() + timeout;
  int failed = 0;
  bool anySuccess = false;
  bool lastSawRunning = false;
  std::string lastState;
  std::optional<Error> lastErr;
  for (;;) {
    Probe p = probeAgentService(ctx, env.service);
    if (p.err) {
      ++failed;
      // Only the first failure is a warning; repeats go to debug with the attempt count.
      if (failed == 1) {
        env.logger.Warn("post-enroll: замер состояния службы не удался, повторяю до дедлайна", "error", *p.err);
      } else {
        env.logger.Debug("post-enroll: замер состояния службы снова не удался", "error", *p.err, "attempts", failed);
      }
      lastErr = p.err;
    } else {
      anySuccess = true;
      lastState = p.state;
      lastSawRunning = p.running;
      if (p.running) {
        auto held = holdServiceAlive(ctx, env);
        if (!held) return {AliveVerdict::Held, p.state, std::nullopt};
        if (held->second) return {AliveVerdict::Failed, lastState, held->first};
        env.logger.Warn("post-enroll: подтвердить удержание службы не удалось, повторяю до дедлайна", "error",
                        held->first);
        // A failed hold confirmation counts as a failed attempt and becomes the last error
        // reported.
        ++failed;
        lastErr = held->first;
      } else {
        env.logger.Debug("post-enroll: жду живости службы", "state", p.state);
      }
    }
    // The deadline is checked after the probe, so at least one probe always runs, even for an
    // already elapsed timeout.
    if (env.clock->Now() >= deadline) {
      std::string span = FormatDuration(timeout);
      std::string last = lastErr ? lastErr->message() : "<nil>";
      if (!anySuccess) {
        Error e = lastErr ? *lastErr : Error("no probe");
        return {AliveVerdict::NoState, "",
                Error::Wrapped(fmt::format("за {} ни один замер состояния службы не удался (попыток: {}): {}", span,
                                           failed, e.message()),
                               e)};
      }
      // The last successful probe saw running, but its hold was never confirmed.
      if (lastSawRunning) {
        return {
            AliveVerdict::Failed, lastState,
            Error(fmt::format("служба была {}, но удержание {} не подтвердилось за {} (последняя ошибка замера: {})",
                              Quote(lastState), FormatDuration(kSettlePeriod), span, last))};
      }
      return {AliveVerdict::Failed, lastState,
              Error(fmt::format("служба не стала живой за {} (последнее состояние: {})", span, Quote(lastState)))};
    }
    if (auto st = SleepFor(ctx, *env.clock, kProbePeriod); !st) return {AliveVerdict::Failed, lastState, st.error()};
  }
}

}  // namespace

// The start is always sent before skipCheck is looked at, so --skip-service-check skips only the
// wait, not the start. Only a Failed verdict returns an error.
Status ensureServiceAfterEnroll(const Context& ctx, LivenessEnv& env, bool skipCheck,
                                std::chrono::nanoseconds timeout) {
  auto [outcome, startErr] = startServiceAfterEnroll(ctx, env);
  std::ostream& out = *env.out;
  std::ostream& err = *env.err;
  if (outcome == StartOutcome::NotInstalled) {
    out << "tq-agent enroll: учётные данные сохранены.\n"
        << "  служба tq-agent НЕ зарегистрирована в системе — агент сейчас не работает.\n"
        << "  установите пакет tq-agent либо выполните 'sudo tq-agent install', затем 'sudo systemctl start "
           "tq-agent'.\n";
    return Ok();
  }
  if (skipCheck) {
    env.logger.Warn(
        "post-enroll: проверка живости службы отключена флагом --skip-service-check; код возврата не отражает "
        "фактический итог");
    out << "tq-agent enroll: учётные данные сохранены; живость службы НЕ проверялась (--skip-service-check).\n"
        << "  проверьте сами: systemctl is-active tq-agent\n";
    return Ok();
  }
  // A zero or negative timeout means kDefaultStartTimeout.
  if (timeout <= std::chrono::nanoseconds(0)) timeout = kDefaultStartTimeout;
  // Without a handle the verdict is NoState carrying the handle error, and no probe runs.
  AliveResult r =
      env.service ? awaitServiceAlive(ctx, env, timeout) : AliveResult{AliveVerdict::NoState, "", env.handleError};
  if (r.verdict == AliveVerdict::NoState) {
    env.logger.Warn("post-enroll: подтвердить живость службы нечем", "error", *r.reason);
    out << "tq-agent enroll: учётные данные сохранены.\n"
        << fmt::format("  ВНИМАНИЕ: живость службы подтвердить не удалось ({}). Проверьте вручную.\n",
                       r.reason->message());
    return Ok();
  }
  if (r.verdict == AliveVerdict::Held) {
    // A start error is only logged at info when the service came up anyway.
    if (startErr) {
      env.logger.Info("post-enroll: команда управления службой вернула ошибку, но служба жива", "error", *startErr);
    }
    out << fmt::format("tq-agent enroll: OK — учётные данные сохранены, служба tq-agent работает ({}).\n", r.state);
    return Ok();
  }
  err << "\n"
      << "tq-agent enroll: учётные данные сохранены, НО СЛУЖБА tq-agent НЕ РАБОТАЕТ.\n";
  if (startErr) err << fmt::format("  команда управления службой не выполнилась: {}\n", startErr->message());
  // A second, fresh query, so the printed state may differ from the one in the verdict.
  std::string detail = agentServiceFailureDetail(ctx, env);
  if (!detail.empty()) err << detail;
  err << "  повторять enroll не нужно: учётные данные уже записаны — чините старт службы.\n"
      << "\n";
  Error reason = r.reason ? *r.reason : Error("unknown");
  return Fail(Error::Wrapped(fmt::format("служба tq-agent не поднялась после enroll (состояние: {}): {}",
                                         r.state.empty() ? "неизвестно" : r.state, reason.message()),
                             reason));
}

}  // namespace tq::cli
