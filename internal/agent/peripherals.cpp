/*
 * Brings the TQ Service's VM-wide policy table in line with the broker's peripheral document.
 * apply first checks the document: it must be a non-empty object within the depth limit, and one
 * equal to the last reconciled document is acknowledged without any calls. It then reads the
 * global entries, or the cached document when the list fails, and reconciles clipboard and USB
 * separately. Every call is made even after a failure. Only a complete run records the document
 * and returns it as the acknowledgement; otherwise none is returned, so the next reply repeats the
 * work.
 */
#include "internal/agent/peripherals.h"

#include <cmath>
#include <utility>
#include <vector>

namespace tq::agent {
namespace {

using tqservice::PolicyEntry;

// Passes each call straight to the tqservice client and returns the client's answer unchanged.
class ClientPolicyTable final : public PolicyTable {
 public:
  explicit ClientPolicyTable(std::shared_ptr<const tqservice::Client> c) : c_(std::move(c)) {}
  Status PolicyAdd(const Context& ctx, const PolicyEntry& e) override { return c_->PolicyAdd(ctx, e); }
  Status PolicyRemove(const Context& ctx, const PolicyEntry& e) override { return c_->PolicyRemove(ctx, e); }
  Result<tqservice::PolicySnapshot> PolicyList(const Context& ctx) override { return c_->PolicyList(ctx); }

 private:
  std::shared_ptr<const tqservice::Client> c_;
};

PolicyEntry clipboardEntry(const std::string& mode) { return {.type = "clipboard", .mode = mode}; }
PolicyEntry usbEntry(int64_t cls) { return {.type = "usb", .device_class = cls}; }

// The non-empty string value of `key`, else empty.
std::string stringMember(const JsonMap& doc, const char* key) {
  // A present but empty string also yields "", so callers treat clipboard_mode:"" the same as a
  // missing member.
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A string is shown bare and anything else as JSON text, so a log reads value=x rather than
// value="x".
std::string valueText(const JsonMap& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Checked without recursion: comparing, logging and echoing the document all
// render it recursively.
bool nestedDeeperThan(const JsonMap& v, size_t limit) {
  // The root sits at depth 1 and each structured child adds 1; scalars never add depth. For
  // example, {"a":{"b":[1]}} reaches depth 3.
  std::vector<std::pair<const JsonMap*, size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [j, depth] = stack.back();
    stack.pop_back();
    // The walk stops at the first node past the limit, so a huge document is not walked to the
    // end.
    if (depth > limit) return true;
    for (const auto& child : *j) {
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<PolicyTable> NewPolicyTable(std::shared_ptr<const tqservice::Client> client) {
  return std::make_shared<ClientPolicyTable>(std::move(client));
}

PeripheralReconciler::PeripheralReconciler(std::shared_ptr<PolicyTable> table, const log::Logger& logger)
    : table_(std::move(table)), logger_(logger) {}

std::optional<JsonMap> PeripheralReconciler::apply(const Context& ctx, const JsonMap& document) {
  if (!document.is_object() || document.empty()) return std::nullopt;
  if (nestedDeeperThan(document, kMaxPeripheralDocumentDepth)) {
    logger_.Warn("ignoring peripheral policies nested too deeply", "limit", kMaxPeripheralDocumentDepth);
    return std::nullopt;
  }
  // An equal document returns without reading the table. A change made in the table by something
  // else is therefore not undone until the document itself changes.
  if (lastPeripheralPolicies_ && mapsEqual(*lastPeripheralPolicies_, document)) return document;

  logger_.Info("peripheral policies changed, reconciling via TQ Service");
  PeripheralState cur = currentPeripheralState(ctx);
  bool complete = true;
  if (std::string wanted = stringMember(document, "clipboard_mode"); !wanted.empty()) {
    // The call comes first in the && so it runs even when an earlier step has already failed.
    complete = reconcileClipboard(ctx, wanted, cur) && complete;
  }
  // Any value of the member triggers USB reconciliation. A non-array value gives an empty wanted
  // set, which unblocks every current class.
  if (auto it = document.find("usb_blocked_classes"); it != document.end()) {
    complete = reconcileUSB(ctx, *it, cur) && complete;
  }
  if (!complete) {
    logger_.Warn("peripheral policy reconcile incomplete, will retry on next heartbeat");
    return std::nullopt;
  }
  // The document is recorded only after every call succeeded. It also serves as the fallback state
  // when the list cannot be read.
  lastPeripheralPolicies_ = document;
  return document;
}

// Every call is made even after an earlier one failed.
bool PeripheralReconciler::reconcileClipboard(const Context& ctx, const std::string& wanted,
                                              const PeripheralState& cur) {
  bool ok = true;
  bool allowAll = wanted == kClipboardAllowAll;
  for (const auto& mode : cur.clipboardModes) {
    // Under allow-all every global mode is removed. Otherwise only the wanted mode is kept, and
    // the others are removed in the set's ascending order.
    if (!allowAll && mode == wanted) continue;
    if (auto st = table_->PolicyRemove(ctx, clipboardEntry(mode)); !st) {
      logger_.Warn("failed to remove stale clipboard policy", "mode", mode, "error", st.error());
      ok = false;
    } else {
      logger_.Info("stale clipboard policy removed", "mode", mode);
    }
  }
  if (!allowAll && !cur.clipboardModes.contains(wanted)) {
    if (auto st = table_->PolicyAdd(ctx, clipboardEntry(wanted)); !st) {
      logger_.Warn("failed to apply clipboard policy", "mode", wanted, "error", st.error());
      ok = false;
    } else {
      logger_.Info("clipboard policy applied", "mode", wanted);
    }
  }
  return ok;
}

bool PeripheralReconciler::reconcileUSB(const Context& ctx, const JsonMap& value, const PeripheralState& cur) {
  bool ok = true;
  std::set<int64_t> wanted = usbClassSet(value);
  // Adds run before removals, each in ascending class order; the tests' expected call sequences
  // depend on this order.
  for (int64_t cls : wanted) {
    if (cur.usbClasses.contains(cls)) continue;
    if (auto st = table_->PolicyAdd(ctx, usbEntry(cls)); !st) {
      logger_.Warn("failed to apply USB policy", "class", cls, "error", st.error());
      ok = false;
    } else {
      logger_.Info("USB class blocked", "class", cls);
    }
  }
  for (int64_t cls : cur.usbClasses) {
    if (wanted.contains(cls)) continue;
    if (auto st = table_->PolicyRemove(ctx, usbEntry(cls)); !st) {
      logger_.Warn("failed to remove stale USB policy", "class", cls, "error", st.error());
      ok = false;
    } else {
      logger_.Info("USB class unblocked", "class", cls);
    }
  }
  return ok;
}

PeripheralState PeripheralReconciler::currentPeripheralState(const Context& ctx) {
  PeripheralState st;
  auto list = table_->PolicyList(ctx);
  if (list) {
    // Only Global entries count. Per-session entries are never read here, so they are never
    // removed.
    for (const auto& e : list->Global) {
      if (e.type == "clipboard") st.clipboardModes.insert(e.mode);
      if (e.type == "usb") st.usbClasses.insert(e.device_class);
    }
    return st;
  }
  logger_.Warn("policy_list unavailable, reconciling against last-applied cache", "error", list.error());
  // With no cached document the state is empty, so every wanted entry is added and nothing is
  // removed.
  if (!lastPeripheralPolicies_) return st;
  const JsonMap& last = *lastPeripheralPolicies_;
  // Allow-all was reconciled as "no clipboard entries", so it adds no mode to the state.
  if (std::string mode = stringMember(last, "clipboard_mode"); !mode.empty() && mode != kClipboardAllowAll) {
    st.clipboardModes.insert(mode);
  }
  if (auto it = last.find("usb_blocked_classes"); it != last.end()) st.usbClasses = usbClassSet(*it);
  return st;
}

std::set<int64_t> PeripheralReconciler::usbClassSet(const JsonMap& value) const {
  std::set<int64_t> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    // Non-negative integers match here first. Only negative integers reach the is_number_integer
    // branch, and floats are handled last.
    if (e.is_number_unsigned()) {
      uint64_t v = e.get<uint64_t>();
      if (v <= 255) {
        out.insert(static_cast<int64_t>(v));
      } else {
        logger_.Warn("ignoring out-of-range usb_blocked_classes entry", "class", v);
      }
    } else if (e.is_number_integer()) {  // negative
      logger_.Warn("ignoring out-of-range usb_blocked_classes entry", "class", e.get<int64_t>());
    } else if (e.is_number_float()) {
      double d = e.get<double>();
      // 8.0 is accepted as class 8, while 8.5, NaN and infinity are rejected.
      if (!std::isfinite(d) || d != std::trunc(d)) {
        logger_.Warn("ignoring non-integer usb_blocked_classes entry", "value", d);
      } else if (d < 0 || d > 255) {
        logger_.Warn("ignoring out-of-range usb_blocked_classes entry", "class", d);
      } else {
        out.insert(static_cast<int64_t>(d));
      }
    } else {
      logger_.Warn("ignoring non-numeric usb_blocked_classes entry", "value", valueText(e));
    }
  }
  return out;
}

}  // namespace tq::agent
