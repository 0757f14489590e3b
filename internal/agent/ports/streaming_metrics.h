// The streaming-metrics poller and its policy switch.
#pragma once

#include "internal/base/context.h"

namespace tq::agent {

class StreamingMetrics {
 public:
  virtual ~StreamingMetrics() = default;
  // Polls until ctx ends.
  virtual void run(const Context& ctx) = 0;
  virtual void setEnabled(bool enabled) = 0;
};

class NoStreamingMetrics final : public StreamingMetrics {
 public:
  void run(const Context&) override {}
  void setEnabled(bool) override {}
};

}  // namespace tq::agent
