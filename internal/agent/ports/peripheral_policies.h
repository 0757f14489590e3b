// Peripheral policies from the heartbeat reply.
#pragma once

#include <optional>

#include "internal/agent/policies.h"
#include "internal/base/context.h"

namespace tq::agent {

class PeripheralPolicies {
 public:
  virtual ~PeripheralPolicies() = default;
  // Applies the policies; the returned object is acknowledged in the next
  // heartbeat, none means nothing to acknowledge.
  virtual std::optional<JsonMap> apply(const Context& ctx, const JsonMap& policies) = 0;
};

class NoPeripheralPolicies final : public PeripheralPolicies {
 public:
  std::optional<JsonMap> apply(const Context&, const JsonMap&) override { return std::nullopt; }
};

}  // namespace tq::agent
