// The domain-secret socket, served for the length of the run.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tq::agent {

class SecretSocket {
 public:
  virtual ~SecretSocket() = default;
  // Serves until ctx ends; an error means it never started.
  [[nodiscard]] virtual Status run(const Context& ctx) = 0;
};

class NoSecretSocket final : public SecretSocket {
 public:
  Status run(const Context&) override { return Ok(); }
};

}  // namespace tq::agent
