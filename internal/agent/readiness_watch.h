// The watch that asks for an immediate beat as soon as a not-ready desktop
// becomes ready: one watch at a time, on a thread the object owns.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tq::agent {

class ReadinessWatch {
 public:
  // readyNow looks once (it may be slow and should give up when ctx ends);
  // onReady runs once per watch when it answers yes.
  ReadinessWatch(std::chrono::nanoseconds poll, Clock& clock, std::function<bool(const Context&)> readyNow,
                 std::function<void()> onReady);
  // Ends a running watch and waits for its thread.
  ~ReadinessWatch();
  ReadinessWatch(const ReadinessWatch&) = delete;
  ReadinessWatch& operator=(const ReadinessWatch&) = delete;

  // Starts a watch under ctx unless one is running.
  void start(const Context& ctx);
  bool watching() const;

 private:
  void loop(const Context& ctx);

  const std::chrono::nanoseconds poll_;
  Clock& clock_;
  const std::function<bool(const Context&)> readyNow_;
  const std::function<void()> onReady_;
  mutable std::mutex mu_;
  bool watching_ = false;
  std::thread thread_;
  CancelFunc cancel_;
};

}  // namespace tq::agent
