// The payload of a stop_session or logoff command as the broker sends it.
#include "internal/agent/stop_command.h"
#include "fuzz/fuzz_check.h"
#include "internal/agent/stop_target.h"
#include "internal/base/json.h"

namespace {
struct Discard final : tq::log::Writer {
  tq::Result<size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// The typed members written back as the broker would send them.
tq::agent::StopPayload encode(const tq::agent::StopCommand& c) {
  tq::agent::StopPayload p = tq::agent::StopPayload::object();
  if (c.sessionID) p["session_id"] = *c.sessionID;
  p["tqs_session_id"] = c.tqsSessionID;
  p["tqs_client_id"] = c.tqsClientID;
  p["username"] = c.username;
  p["session_type"] = c.sessionType;
  p["vm_scoped"] = c.vmScoped;
  p["strict_target"] = c.strictTarget;
  p["escalate"] = c.escalate;
  if (c.preferLocal) p["prefer_local"] = *c.preferLocal;
  if (c.notAfterText) p["not_after"] = *c.notAfterText;
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = tq::ParseJSON(tq::fuzz::AsText(data, size));
  if (!payload) return 0;
  const auto cmd = tq::agent::StopCommand::decode(*payload);

  // Addressing follows the payload's own members, whatever else it holds.
  const bool hasSession =
      payload->is_object() && payload->contains("session_id") && (*payload)["session_id"].is_string();
  const bool vmScoped = payload->is_object() && payload->contains("vm_scoped") && (*payload)["vm_scoped"] == true;
  FUZZ_CHECK(cmd.addressed() == (hasSession || vmScoped));
  if (!cmd.notAfterText) FUZZ_CHECK(tq::IsZero(cmd.notAfter));

  // What was decoded survives being written back and decoded again.
  const auto again = tq::agent::StopCommand::decode(encode(cmd));
  FUZZ_CHECK(again.sessionID == cmd.sessionID);
  FUZZ_CHECK(again.tqsSessionID == cmd.tqsSessionID && again.tqsClientID == cmd.tqsClientID);
  FUZZ_CHECK(again.username == cmd.username && again.sessionType == cmd.sessionType);
  FUZZ_CHECK(again.vmScoped == cmd.vmScoped && again.strictTarget == cmd.strictTarget);
  FUZZ_CHECK(again.escalate == cmd.escalate && again.preferLocal == cmd.preferLocal);
  FUZZ_CHECK(again.notAfterText == cmd.notAfterText && again.notAfter == cmd.notAfter);

  // Resolution without any local evidence: a target always has an id and a
  // type, a refusal never an owner.
  auto r =
      tq::agent::resolveStopTarget({}, cmd, {}, tq::log::Logger(tq::log::NewTextHandler(std::make_shared<Discard>())));
  if (r.refusal == tq::agent::Refusal::None) {
    FUZZ_CHECK(!r.target.sessionID.empty());
    FUZZ_CHECK(!r.target.sessionType.empty());
  } else {
    FUZZ_CHECK(r.target.username.empty());
  }
  return 0;
}
