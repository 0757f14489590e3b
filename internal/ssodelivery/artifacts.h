// Delivery of the SSO artifacts from the broker: the vmid file and the
// key-set cache, right after enrollment and after every heartbeat.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/broker/client.h"
#include "internal/ssodelivery/ssodelivery.h"

namespace tq::ssodelivery {

// The broker client as the key-set source.
class BrokerJWKS final : public JWKSFetcher {
 public:
  explicit BrokerJWKS(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<std::string> FetchJWKS(const Context& ctx) override { return c_->FetchJWKS(ctx); }

 private:
  std::shared_ptr<broker::Client> c_;
};

// Not safe for concurrent use (see Deliverer).
class ArtifactDelivery {
 public:
  // Records a new vm id with the agent's credentials; failures are its to log.
  using PersistVMID = std::function<void(const std::string& vmID)>;

  ArtifactDelivery(std::shared_ptr<JWKSFetcher> fetcher, log::Logger logger, PersistVMID persist = {});

  // Right after enrollment: the vmid file and a forced key-set fetch. The
  // heartbeat retries whatever fails here, so failures are only logged.
  void AfterEnroll(const Context& ctx, const std::string& vmID);

  // After a heartbeat: the vmid file once per new id, and the key-set cache
  // refreshed when stale or when the broker names a new signing key.
  void AfterHeartbeat(const Context& ctx, const std::string& vmID, const std::string& kid);

 private:
  log::Logger logger_;
  PersistVMID persist_;
  std::unique_ptr<Deliverer> deliverer_;
  std::string lastDeliveredVMID_;
};

// Stores vmID, trimmed as the vmid file holds it, in the credentials `store`
// holds (Load / SaveIfCurrent over a record with a VMID field) unless it is
// there already; logs failures.
template <typename Store>
void PersistVMIDInto(Store& store, const std::string& rawVMID, const log::Logger& logger) {
  const std::string vmID(TrimSpace(rawVMID));
  if (vmID.empty()) return;
  auto c = store.Load();
  if (!c) {
    logger.Warn("SSO S2a: persisting vm_id: load credentials failed", "error", c.error());
    return;
  }
  if (c->VMID == vmID) return;
  c->VMID = vmID;
  if (auto st = store.SaveIfCurrent(*c); !st) {
    logger.Warn("SSO S2a: persisting vm_id: save credentials failed", "error", st.error());
  }
}

}  // namespace tq::ssodelivery
