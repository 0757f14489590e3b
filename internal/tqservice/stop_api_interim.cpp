/*
 * Classifies stop errors. StopRetryable separates final refusals from failures worth retrying, and
 * reasonFor turns an error into the stop-reason name the logs show: no error gives "unverified"
 * and an unmatched error gives "transport".
 */
#include "internal/tqservice/stop_api_interim.h"

namespace tq::tqservice {

bool StopRetryable(const Error* err) {
  if (!err) return false;
  for (const Error* s : {&ErrStopRejected, &ErrStopForbidden, &ErrStopOwnedByOther,
                         &ErrStopOwnerUnknown, &ErrStopSessionUnknown}) {
    if (Is(*err, *s)) return false;
  }
  return true;
}

std::string_view reasonFor(const Error* err) {
  if (!err) return "unverified";
  if (Is(*err, ErrStopOwnedByOther)) return "owned_by_other_client";
  if (Is(*err, ErrStopRejected)) return "schema";
  if (Is(*err, ErrStopForbidden)) return "forbidden";
  if (Is(*err, ErrStopCapacity)) return "capacity";
  if (Is(*err, ErrStopOwnerUnknown)) return "unknown_tqs_client";
  if (Is(*err, ErrStopSessionUnknown)) return "unknown_tqs_session";
  return "transport";
}

}  // namespace tq::tqservice
