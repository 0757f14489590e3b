// Version order and the update policy gate: whether an offered release may be
// installed now. Everything here is pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tq::updater {

// Three-way result of comparing two versions.
struct VersionOrder {
  int order = 0;    // -1, 0, +1 for a below, equal to, above b
  bool ok = false;  // false (and order 0) when either side is not a valid version
};

// Semantic-version order with relaxations: a leading "v"/"V", any number of
// core components (missing ones count as 0) and leading zeros in the core.
VersionOrder compareVersions(std::string_view a, std::string_view b);

struct UpgradeDecision {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

// Whether moving from `current` to `target` is an upgrade that the release's
// minimum version permits.
UpgradeDecision IsUpgrade(std::string_view current, std::string_view target, std::string_view minVersion);

// The broker's update policy as the agent applies it.
struct UpdatePolicy {
  std::string Mode;               // "manual", "managed"; anything else disables updates
  std::string Channel;            // carried and logged only
  int64_t WindowStartUTC = 0;     // minutes after 00:00 UTC
  int64_t WindowDurationMin = 0;  // minutes

  bool allowed() const;
  // Whether an update may start at `now`. The start minute is inside the
  // window, the end minute is not; seconds are ignored.
  bool withinWindow(std::chrono::system_clock::time_point now) const;
};

}  // namespace tq::updater
