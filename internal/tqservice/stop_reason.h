// The closed vocabulary of stop outcomes, as the broker reads it in
// stop_reason and the logs show it.
#pragma once

#include <string_view>

namespace tq::tqservice {

enum class StopReason {
  None,                 // "" (not decided yet)
  Verified,             // verified
  Unverified,           // unverified
  UnverifiedNoWitness,  // unverified_no_witness: nothing could look
  NothingToStop,        // nothing_to_stop
  OwnedByOtherClient,   // owned_by_other_client
  Schema,               // schema
  Forbidden,            // forbidden
  Capacity,             // capacity
  UnknownTQSClient,     // unknown_tqs_client
  UnknownTQSSession,    // unknown_tqs_session
  Transport,            // transport
  Expired,              // expired: the command's not_after passed
  IdentityMoved,        // identity_moved: another session runs here now
};

constexpr std::string_view toString(StopReason r) {
  switch (r) {
    case StopReason::None:
      return "";
    case StopReason::Verified:
      return "verified";
    case StopReason::Unverified:
      return "unverified";
    case StopReason::UnverifiedNoWitness:
      return "unverified_no_witness";
    case StopReason::NothingToStop:
      return "nothing_to_stop";
    case StopReason::OwnedByOtherClient:
      return "owned_by_other_client";
    case StopReason::Schema:
      return "schema";
    case StopReason::Forbidden:
      return "forbidden";
    case StopReason::Capacity:
      return "capacity";
    case StopReason::UnknownTQSClient:
      return "unknown_tqs_client";
    case StopReason::UnknownTQSSession:
      return "unknown_tqs_session";
    case StopReason::Transport:
      return "transport";
    case StopReason::Expired:
      return "expired";
    case StopReason::IdentityMoved:
      return "identity_moved";
  }
  return "";
}

}  // namespace tq::tqservice
