/*
 * Implements the two waits of an agent that is not enrolled yet. bootstrapEnrollRetry repeats a
 * caller-supplied attempt with a growing pause until it succeeds, ctx ends or the sleep fails.
 * waitForEnrollment polls an EnrollmentSource on a ticker: first credentials, then a bootstrap
 * record that it enrolls from and removes. It returns the agent id once credentials load, and a
 * failed attempt never ends either function.
 */
#include "internal/enrollment/wait.h"

#include "internal/base/sync.h"

namespace tq::enrollment {

Status bootstrapEnrollRetry(const Context& ctx, const log::Logger& logger,
                            const std::function<Status(const Context&)>& attempt, const SleepFunc& sleep) {
  int n = 1;
  std::chrono::nanoseconds backoff = std::chrono::seconds(3);
  for (;;) {
    auto st = attempt(ctx);
    if (st) return Ok();
    // Once ctx has ended, ctx's error is returned instead of the attempt's, so a cancelled run
    // reports cancellation rather than the last enroll failure.
    if (auto e = ctx.Err()) return Fail(*e);
    logger.Warn("bootstrap enroll attempt failed; will retry", "attempt", n, "backoff", backoff, "error", st.error());
    // An injected sleep replaces SleepFor, so tests can record the pauses without waiting; a
    // failing sleep, such as ctx ending mid-sleep, returns its error.
    TQ_TRY(sleep ? sleep(ctx, backoff) : SleepFor(ctx, backoff));
    ++n;
    // Backoff grows by 3 s per failure and is held at 30 s once it gets there, giving pauses of 3,
    // 6, …, 27, 30, 30 s.
    if (backoff < std::chrono::seconds(30)) backoff += std::chrono::seconds(3);
  }
}

Result<std::string> waitForEnrollment(const Context& ctx, const log::Logger& logger, const EnrollmentSource& src,
                                      std::chrono::nanoseconds period) {
  logger.Warn(
      "agent is not enrolled — staying active and idle, waiting for enrollment (run 'tq-agent enroll --server "
      "<broker> --token <token>')");
  Ticker ticker(period);
  // Stops the ticker on every return path, including the return when ctx ends.
  struct StopTicker {
    Ticker& t;
    ~StopTicker() { t.Stop(); }
  } stopTicker{ticker};
  std::string lastCause;  // why credentials.json did not load, as last logged
  for (;;) {
    auto loaded = src.loadCredentials();
    if (loaded) {
      logger.Info("enrollment detected — proceeding to start the agent", "agent_id", *loaded);
      return *loaded;
    }
    // A file that exists but cannot be used says why, once per distinct cause.
    if (!Is(loaded.error(), ErrNotExist) && loaded.error().message() != lastCause) {
      // A missing-file error leaves lastCause unchanged, so the same cause seen on both sides of a
      // missing-file round is not logged again.
      lastCause = loaded.error().message();
      logger.Error("credentials present but unusable; waiting for enrollment", "error", loaded.error());
    }
    if (auto bs = src.loadBootstrap()) {
      logger.Info("bootstrap: enrollment.json appeared — enrolling", "broker_identity", bs->first, "server",
                  bs->second);
      if (auto st = src.bootstrapEnroll(ctx); !st) {
        logger.Warn("bootstrap enroll attempt failed; will keep waiting", "error", st.error());
      } else {
        // The record is removed only after a successful enrollment; a failed attempt leaves it in
        // place for the next tick.
        src.removeBootstrap();
        // If credentials still do not load after a successful enrollment, the loop waits for the
        // next tick instead of failing.
        if (auto id = src.loadCredentials()) {
          logger.Info("enrollment completed via bootstrap — proceeding", "agent_id", *id);
          return *id;
        }
      }
    }
    // A negative result means ctx ended before the tick, so ctx.Err() is set for the Fail.
    if (WaitAny(ctx, {&ticker}) < 0) return Fail(*ctx.Err());
    (void)ticker.TryRecv();
  }
}

}  // namespace tq::enrollment
