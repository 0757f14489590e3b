// The closed vocabulary of stop outcomes, as the broker reads it in
// stop_reason and the logs show it.
#pragma once

#include <array>
#include <string_view>

#include "internal/base/enum_names.h"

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
  constexpr std::array<std::string_view, 14> kNames = {
      "",        "verified",      "unverified", "unverified_no_witness", "nothing_to_stop",     "owned_by_other_client",
      "schema",  "forbidden",     "capacity",   "unknown_tqs_client",    "unknown_tqs_session", "transport",
      "expired", "identity_moved"};
  return EnumName(kNames, r);
}

}  // namespace tq::tqservice
