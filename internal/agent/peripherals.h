// Peripheral policy reconciliation: the broker's desired clipboard mode and
// blocked USB classes brought into the TQ Service's VM-wide policy table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "internal/agent/ports/peripheral_policies.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/tqservice/client.h"

namespace tq::agent {

// The TQ Service's policy calls ("already applied" / "not applied" answers
// count as success).
class PolicyTable {
 public:
  virtual ~PolicyTable() = default;
  [[nodiscard]] virtual Status PolicyAdd(const Context& ctx, const tqservice::PolicyEntry& e) = 0;
  [[nodiscard]] virtual Status PolicyRemove(const Context& ctx, const tqservice::PolicyEntry& e) = 0;
  [[nodiscard]] virtual Result<tqservice::PolicySnapshot> PolicyList(const Context& ctx) = 0;
};

std::shared_ptr<PolicyTable> NewPolicyTable(std::shared_ptr<const tqservice::Client> client);

struct PeripheralState {
  std::set<std::string> clipboardModes;
  std::set<int64_t> usbClasses;
};

inline constexpr char kClipboardAllowAll[] = "general_allow_all";
// A real document nests two levels; a deeper one is refused whole.
inline constexpr size_t kMaxPeripheralDocumentDepth = 32;

// Runs on the agent's run loop only.
class PeripheralReconciler final : public PeripheralPolicies {
 public:
  // `logger` is the agent's (component "agent").
  PeripheralReconciler(std::shared_ptr<PolicyTable> table, const log::Logger& logger);

  // applyPeripheralPolicies: the document to acknowledge, or none when the
  // document is empty or the reconciliation was incomplete.
  std::optional<JsonMap> apply(const Context& ctx, const JsonMap& document) override;

  // What the service enforces VM-wide now; the last reconciled document when
  // the list cannot be read.
  PeripheralState currentPeripheralState(const Context& ctx);
  // Classes 0-255 of a usb_blocked_classes value; unusable entries are
  // logged and skipped.
  std::set<int64_t> usbClassSet(const JsonMap& value) const;

  const std::optional<JsonMap>& lastApplied() const { return lastPeripheralPolicies_; }

 private:
  bool reconcileClipboard(const Context& ctx, const std::string& wanted, const PeripheralState& cur);
  bool reconcileUSB(const Context& ctx, const JsonMap& value, const PeripheralState& cur);

  std::shared_ptr<PolicyTable> table_;
  log::Logger logger_;
  std::optional<JsonMap> lastPeripheralPolicies_;
};

}  // namespace tq::agent
