// The agent's collaborators over the real clients and files: the broker
// client, the TQ Service client and listener, credentials.json, and the
// streaming service's unit.
#pragma once

#include <memory>

#include "internal/agent/agent.h"
#include "internal/broker/client.h"
#include "internal/platform/platform.h"
#include "internal/platform/service_control.h"
#include "internal/tqservice/client.h"
#include "internal/tqservice/listener.h"

namespace tq::agent {

std::shared_ptr<BrokerAPI> NewBrokerAPI(std::shared_ptr<broker::Client> client);
std::shared_ptr<TQServiceAPI> NewTQServiceAPI(std::shared_ptr<tqservice::Client> client);
// The listener must deliver into `queue`.
std::shared_ptr<EventListener> NewEventListener(std::shared_ptr<tqservice::Listener> listener,
                                                std::shared_ptr<tqservice::SessionQueue> queue);
// credentials.json of the platform's data directory, read afresh each time.
std::shared_ptr<CredentialStore> NewCredentialFileStore(std::shared_ptr<const platform::Platform> plat);

// The streaming service's service name.
inline constexpr std::string_view kTQServiceName = "Veltano-service";

// Stops the streaming service unless it is already stopped, waits until it
// is, then starts it (without waiting for it to run).
[[nodiscard]] Status RestartTQService(const Context& ctx, platform::ServiceControl& services);

}  // namespace tq::agent
