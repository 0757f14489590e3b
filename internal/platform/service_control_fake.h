// A scripted service manager for tests: services with states, injectable
// errors, a record of every call, and a hook that runs inside each call
// (to block it, or to change states the way a real manager would).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/service_control.h"

namespace tq::platform {

class FakeServiceControl final : public ServiceControl {
 public:
  // Installs (or replaces) a service in the given state.
  void Install(const std::string& name, ServiceState state) {
    std::lock_guard lock(mu_);
    services_[name] = ServiceStatus{.state = static_cast<int>(state)};
  }
  void Uninstall(const std::string& name) {
    std::lock_guard lock(mu_);
    services_.erase(name);
  }
  void SetState(const std::string& name, ServiceState state) { Install(name, state); }
  void SetImagePath(const std::string& name, std::string imagePath) {
    std::lock_guard lock(mu_);
    imagePaths_[name] = std::move(imagePath);
  }
  std::optional<ServiceStatus> StatusOf(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return std::nullopt;
    return it->second;
  }
  // Errors returned by the next calls of that verb ("query", "start",
  // "stop", "restart"); cleared with std::nullopt.
  void FailWith(const std::string& verb, std::optional<Error> err) {
    std::lock_guard lock(mu_);
    errors_[verb] = std::move(err);
  }
  // Runs at the start of every call, outside the fake's lock.
  void OnCall(std::function<void(const std::string& verb, const std::string& name)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // "query tq-agent", "start tq-agent", ...
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<bool> Registered(const Context&, std::string_view name) override {
    TQ_TRY(enter("registered", name));
    std::lock_guard lock(mu_);
    return services_.contains(std::string(name));
  }
  Result<ServiceStatus> Query(const Context&, std::string_view name) override {
    TQ_TRY(enter("query", name));
    std::lock_guard lock(mu_);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return Fail(ErrServiceNotInstalled);
    return it->second;
  }
  Result<std::string> ImagePath(const Context&, std::string_view name) override {
    TQ_TRY(enter("config", name));
    std::lock_guard lock(mu_);
    if (!services_.contains(std::string(name))) return Fail(ErrServiceNotInstalled);
    auto it = imagePaths_.find(std::string(name));
    return it == imagePaths_.end() ? std::string() : it->second;
  }
  // A start leaves the service StartPending, a stop StopPending; tests move
  // them on with SetState (or from the hook).
  Status Start(const Context&, std::string_view name) override {
    return transition("start", name, ServiceState::StartPending, true);
  }
  Status Stop(const Context&, std::string_view name) override {
    return transition("stop", name, ServiceState::StopPending, false);
  }
  Status Restart(const Context&, std::string_view name) override {
    return transition("restart", name, ServiceState::StartPending, false);
  }

 private:
  Status enter(const std::string& verb, std::string_view name) {
    std::function<void(const std::string&, const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(verb + " " + std::string(name));
      hook = hook_;
    }
    if (hook) hook(verb, std::string(name));
    std::lock_guard lock(mu_);
    if (auto it = errors_.find(verb); it != errors_.end() && it->second) return Fail(*it->second);
    return Ok();
  }
  Status transition(const std::string& verb, std::string_view name, ServiceState to, bool refuseRunning) {
    TQ_TRY(enter(verb, name));
    std::lock_guard lock(mu_);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return Fail(ErrServiceNotInstalled);
    if (refuseRunning && it->second.is(ServiceState::Running)) return Fail(ErrServiceAlreadyRunning);
    it->second.state = static_cast<int>(to);
    return Ok();
  }

  std::mutex mu_;
  std::map<std::string, ServiceStatus> services_;
  std::map<std::string, std::string> imagePaths_;
  std::map<std::string, std::optional<Error>> errors_;
  std::function<void(const std::string&, const std::string&)> hook_;
  std::vector<std::string> calls_;
};

}  // namespace tq::platform
