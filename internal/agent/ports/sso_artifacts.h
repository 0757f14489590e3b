// vmid and key-set delivery for single sign-on, after start and after each
// heartbeat.
#pragma once

#include <string>

#include "internal/base/context.h"

namespace tq::agent {

class SSOArtifacts {
 public:
  virtual ~SSOArtifacts() = default;
  // kid is empty when the broker named no signing key.
  virtual void deliver(const Context& ctx, const std::string& vmID, const std::string& kid) = 0;
};

class NoSSOArtifacts final : public SSOArtifacts {
 public:
  void deliver(const Context&, const std::string&, const std::string&) override {}
};

}  // namespace tq::agent
