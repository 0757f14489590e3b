/*
 * Decides whether a freshly switched agent has come up healthy. awaitHealthy waits a settle delay
 * and then takes up to maxSamples samples, spaced by sampleInterval. Each sample checks through
 * the service manager that the unit is strictly Running and that its binary reports the target
 * version, then pings the broker and tq-service. The gate passes once requiredGoodSamples healthy
 * samples arrive in a row, and any unhealthy sample resets the count. Every probe is bounded by
 * probeTimeout, and the one query that may hang runs on a detached thread, so a stuck service
 * manager cannot hold the gate.
 */
#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/guard/guard.h"

namespace tq::guard {

namespace {

// One probe round. processUp needs both the service state and the reported version to be right.
struct Sample {
  bool processUp = false, brokerOK = false, brokerReachable = false, tqServiceOK = false;
};

// A service-manager query that may hang: the caller waits at most `limit`
// and leaves a late answer behind.
Result<platform::ServiceStatus> queryWithin(const Context& ctx, std::shared_ptr<platform::ServiceControl> services,
                                            std::chrono::nanoseconds limit) {
  using Slot = Channel<std::shared_ptr<Result<platform::ServiceStatus>>>;
  // Capacity 1 lets the worker's TrySend succeed without a receiver, so a late answer is simply
  // left in the channel. The shared_ptr keeps the channel alive after this function has returned.
  auto slot = std::make_shared<Slot>(1);
  auto [qctx, cancel] = WithTimeout(ctx, limit);
  // The thread captures copies of the channel, the service handle and the timed context, so it can
  // outlive this call once detached.
  std::thread([slot, services, qctx = qctx] {
    auto r = services->Query(qctx, platform::kAgentServiceName);
    (void)slot->TrySend(std::make_shared<Result<platform::ServiceStatus>>(std::move(r)));
  }).detach();
  // Recv fails when qctx ends, either at `limit` or when the caller's context is cancelled. The
  // worker then still finishes on its own and its result is dropped.
  auto got = slot->Recv(qctx);
  if (!got) return Fail(Wrap(got.error(), "health probe: SCM query timed out"));
  // The received value is a shared_ptr to the query's Result, hence the double dereference.
  return **got;
}

// Two queries are made on purpose. The first accepts Running or StartPending and has no time limit
// of its own. The second, bounded by probeTimeout, must be strictly Running. Only then is the
// binary at BinaryPath asked for its version, and that version must match `target`.
bool processOnTargetVersion(const Context& ctx, const Deps& d, const HealthConfig& cfg, const std::string& target,
                            const log::Logger& log) {
  auto st = d.services->Query(ctx, platform::kAgentServiceName);
  if (!st || !(st->is(platform::ServiceState::Running) || st->is(platform::ServiceState::StartPending))) {
    log.Debug("health probe: unit not running", "status", st ? platform::scmStateName(st->state) : "", "error",
              st ? "" : st.error().message());
    return false;
  }
  auto strict = queryWithin(ctx, d.services, cfg.probeTimeout);
  if (!strict) {
    log.Debug("health probe: SCM query timed out", "error", strict.error());
    return false;
  }
  if (!strict->is(platform::ServiceState::Running)) {
    log.Debug("health probe: service not strictly Running", "state", platform::scmStateName(strict->state));
    return false;
  }
  // With no runVersion the process never counts as up, so the gate cannot pass.
  if (!d.runVersion) return false;
  // The version run gets its own probeTimeout, separate from the query's.
  auto [vctx, cancel] = WithTimeout(ctx, cfg.probeTimeout);
  std::string binary = d.plat->BinaryPath();
  auto out = d.runVersion(vctx, binary);
  if (!out) {
    log.Debug("health probe: cannot read running binary version", "error",
              Wrap(out.error(), fmt::format("exec {} --version", binary)));
    return false;
  }
  std::string got = parseVersionOutput(*out);
  if (!sameVersion(got, target)) {
    log.Debug("health probe: running version mismatch", "got", got, "want", target);
    return false;
  }
  return true;
}

// A missing ping counts as a failed probe. In the fixture, tqServicePing is never set, so there
// tq-service can never stand in for a failed broker ping.
bool pingWithin(const Context& ctx, const std::function<Status(const Context&)>& ping, std::chrono::nanoseconds limit,
                const char* failure, const log::Logger& log) {
  if (!ping) return false;
  auto [pctx, cancel] = WithTimeout(ctx, limit);
  auto st = ping(pctx);
  if (!st) log.Debug(failure, "error", st.error());
  return st.has_value();
}

}  // namespace

// Returns the word after the first "version". Example: "tq-agent version 1.4.0 (linux/amd64)\n"
// gives "1.4.0". Without such a word, or with "version" as the last word, the whole trimmed text
// is returned.
std::string parseVersionOutput(std::string_view out) {
  std::string trimmed(TrimSpace(out));
  std::istringstream in(trimmed);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "version") return i + 1 < words.size() ? words[i + 1] : trimmed;
  }
  return trimmed;
}

// Compares after trimming and dropping one leading 'v' and then one leading 'V'. Two values that
// are empty after this never match.
bool sameVersion(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    s = TrimSpace(s);
    // Order matters: "vV1.4.0" becomes "1.4.0", but "Vv1.4.0" becomes "v1.4.0" and so does not
    // match "1.4.0".
    if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
    if (!s.empty() && s[0] == 'V') s.remove_prefix(1);
    return s;
  };
  auto x = norm(a), y = norm(b);
  return !x.empty() && x == y;
}

// Returns Ok on a passing gate. It returns the context's error if the context ends during the
// settle delay, a sleep or a sample. Otherwise it returns a "did not stabilise" error after
// maxSamples samples.
Status awaitHealthy(const Context& ctx, const Deps& d, const std::string& target, const log::Logger& base) {
  // Without a configured HealthConfig, its default values apply.
  const HealthConfig cfg = d.healthCfg.value_or(HealthConfig{});
  auto log = base.With("phase", "health-gate", "target_version", target);
  log.Info("health-gate: starting bake", "required_good_samples", cfg.requiredGoodSamples, "sample_interval",
           FormatDuration(std::chrono::duration_cast<Duration>(cfg.sampleInterval)), "max_samples", cfg.maxSamples);
  TQ_TRY(SleepFor(ctx, cfg.settleDelay));
  int good = 0;
  for (int attempt = 1; attempt <= cfg.maxSamples; ++attempt) {
    Sample s;
    s.processUp = processOnTargetVersion(ctx, d, cfg, target, log);
    s.brokerOK = s.brokerReachable =
        pingWithin(ctx, d.brokerPing, cfg.probeTimeout, "health probe: broker ping failed", log);
    s.tqServiceOK = pingWithin(ctx, d.tqServicePing, cfg.probeTimeout, "health probe: tq-service ping failed", log);
    // The sampling loop gives brokerReachable the same value as brokerOK, so this reduces to
    // processUp && (brokerOK || tqServiceOK).
    bool healthy = s.processUp && (s.brokerOK || (!s.brokerReachable && s.tqServiceOK));
    // Only consecutive good samples count. With 2 required and 4 at most, good, bad, good, good
    // passes at attempt 4, while good, bad, good, bad fails.
    good = healthy ? good + 1 : 0;
    log.Info("health-gate: sample", "attempt", attempt, "process_up", s.processUp, "broker_ok", s.brokerOK,
             "broker_reachable", s.brokerReachable, "tq_service_ok", s.tqServiceOK, "healthy", healthy, "good_in_a_row",
             good, "need", cfg.requiredGoodSamples);
    if (good >= cfg.requiredGoodSamples) {
      log.Info("health-gate: passed", "good_in_a_row", good);
      return Ok();
    }
    // The context is checked after each sample, so cancellation is noticed even when the probes
    // themselves returned quickly.
    if (auto e = ctx.Err()) return Fail(*e);
    // No sleep follows the last sample, so a failing gate costs the settle delay plus (maxSamples
    // - 1) intervals plus the probes.
    if (attempt < cfg.maxSamples) TQ_TRY(SleepFor(ctx, cfg.sampleInterval));
  }
  return Fail(fmt::format(
      "health-gate did not stabilise: {} consecutive good samples required, never reached within {} samples",
      cfg.requiredGoodSamples, cfg.maxSamples));
}

}  // namespace tq::guard
