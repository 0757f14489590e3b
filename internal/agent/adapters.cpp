/*
 * Fits the real broker client, TQ Service client and listener, and credentials file to the agent's
 * collaborator interfaces; three of the adapters only forward to the shared object they hold. The
 * credential store keeps the last parsed credentials with the file stamp they were read under,
 * guarded by a mutex, so frequent loads parse the file again only after it changes.
 * RestartTQService drives a ServiceControl through a query, a stop, a polled wait for Stopped and
 * a start.
 */
#include "internal/agent/adapters.h"

#include <mutex>

#include <fmt/format.h>

#include "internal/base/file_stamp.h"
#include "internal/enrollment/enrollment.h"

namespace tq::agent {

namespace {

class BrokerAdapter final : public BrokerAPI {
 public:
  explicit BrokerAdapter(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<broker::HeartbeatResponse> Heartbeat(const Context& ctx, const broker::HeartbeatRequest& req) override {
    return c_->Heartbeat(ctx, req);
  }
  // Narrows the client's reply to the document and revision; a failed fetch is returned as it is
  // by TQ_ASSIGN_OR_RETURN.
  Result<ConfigFetch> GetConfig(const Context& ctx, int64_t revision) override {
    TQ_ASSIGN_OR_RETURN(auto got, c_->GetConfig(ctx, revision));
    return ConfigFetch{std::move(got.document), got.revision};
  }
  void SetJWT(const std::string& token) override { c_->SetJWT(token); }
  std::pair<Duration, bool> ClockOffset() const override { return c_->ClockOffset(); }

 private:
  std::shared_ptr<broker::Client> c_;
};

class TqServiceAdapter final : public TQServiceAPI {
 public:
  explicit TqServiceAdapter(std::shared_ptr<tqservice::Client> c) : c_(std::move(c)) {}
  // Moves the two parts of the client's reply into TQStatus, so callers need not know the client's
  // own return type.
  TQStatus Status(const Context& ctx) override {
    auto [status, version] = c_->Status(ctx);
    return TQStatus{std::move(status), std::move(version)};
  }

 private:
  std::shared_ptr<tqservice::Client> c_;
};

class ListenerAdapter final : public EventListener {
 public:
  ListenerAdapter(std::shared_ptr<tqservice::Listener> l, std::shared_ptr<tqservice::SessionQueue> q)
      : l_(std::move(l)), q_(std::move(q)) {}
  tq::Status Start(const Context& ctx) override { return l_->Start(ctx); }
  // Events are read from the queue, not from the listener, which is why NewEventListener requires
  // the listener to deliver into this same queue.
  Channel<tqservice::SessionEvent>& Events() override { return *q_; }

 private:
  std::shared_ptr<tqservice::Listener> l_;
  std::shared_ptr<tqservice::SessionQueue> q_;
};

class CredentialFileStore final : public CredentialStore {
 public:
  explicit CredentialFileStore(std::shared_ptr<const platform::Platform> p)
      : p_(std::move(p)), path_(enrollment::CredentialsPath(*p_)) {}
  // Every heartbeat asks: the file is parsed again only when it changed.
  Result<enrollment::Credentials> Load() override {
    // The stamp is taken before parsing, so a write that lands during enrollment::Load leaves a
    // cache entry under the old stamp, and the next load sees a different stamp and parses again.
    auto stamp = StampOf(path_);
    {
      std::lock_guard lock(mu_);
      // A hit copies the cached value under the lock; the parse itself runs unlocked, so two
      // concurrent misses may both parse and the later Store wins.
      if (const auto* c = cached_.Find(stamp)) return *c;
    }
    auto c = enrollment::Load(*p_);
    std::lock_guard lock(mu_);
    if (c) {
      cached_.Store(stamp, *c);
    } else {
      // A failed parse drops the cache, so a broken or removed file never serves the last good
      // credentials; the next good file is parsed afresh.
      cached_.Forget();
    }
    return c;
  }
  tq::Status SaveIfCurrent(const enrollment::Credentials& c) override { return enrollment::SaveIfCurrent(*p_, c); }

 private:
  std::shared_ptr<const platform::Platform> p_;
  const std::string path_;
  std::mutex mu_;
  // The last successful parse and the stamp it belongs to; guarded by mu_.
  StampedValue<enrollment::Credentials> cached_;
};

// Interval between service queries while RestartTQService waits for the stop to finish.
constexpr auto kStatePoll = std::chrono::milliseconds(300);

}  // namespace

std::shared_ptr<BrokerAPI> NewBrokerAPI(std::shared_ptr<broker::Client> client) {
  return std::make_shared<BrokerAdapter>(std::move(client));
}
std::shared_ptr<TQServiceAPI> NewTQServiceAPI(std::shared_ptr<tqservice::Client> client) {
  return std::make_shared<TqServiceAdapter>(std::move(client));
}
std::shared_ptr<EventListener> NewEventListener(std::shared_ptr<tqservice::Listener> listener,
                                                std::shared_ptr<tqservice::SessionQueue> queue) {
  return std::make_shared<ListenerAdapter>(std::move(listener), std::move(queue));
}
std::shared_ptr<CredentialStore> NewCredentialFileStore(std::shared_ptr<const platform::Platform> plat) {
  return std::make_shared<CredentialFileStore>(std::move(plat));
}

Status RestartTQService(const Context& ctx, platform::ServiceControl& services) {
  auto st = services.Query(ctx, kTQServiceName);
  // Only a missing service ends the call here; any other query error skips the stop branch below
  // and goes straight to Start.
  if (!st && Is(st.error(), platform::ErrServiceNotInstalled)) {
    return Fail(Wrap(st.error(), fmt::format("opening service {}", kTQServiceName)));
  }
  // Any state other than Stopped, running or otherwise, gets a stop and a wait.
  if (st && !st->is(platform::ServiceState::Stopped)) {
    (void)services.Stop(ctx, kTQServiceName);  // a refused control still ends in the wait below
    // Polls until the manager reports Stopped, a query fails, or ctx ends; a cancelled or expired
    // ctx surfaces through SleepFor with the same "waiting" message.
    for (;;) {
      auto q = services.Query(ctx, kTQServiceName);
      if (!q) return Fail(Wrap(q.error(), fmt::format("waiting for {} to stop", kTQServiceName)));
      if (q->is(platform::ServiceState::Stopped)) break;
      if (auto s = SleepFor(ctx, kStatePoll); !s) {
        return Fail(Wrap(s.error(), fmt::format("waiting for {} to stop", kTQServiceName)));
      }
    }
  }
  // Start is not followed by a wait for the service to reach Running.
  if (auto s = services.Start(ctx, kTQServiceName); !s) {
    return Fail(Wrap(s.error(), fmt::format("starting service {}", kTQServiceName)));
  }
  return Ok();
}

}  // namespace tq::agent
