// Replies of the TQ Service's loopback API: /info, the /metrics endpoints and
// the policy entries of /policy_list. All are tried on every input.
#include "fuzz/fuzz_check.h"
#include "internal/tqservice/client.h"
#include "internal/tqservice/metrics_records.h"
#include "internal/tqservice/wire.h"

using namespace tq::tqservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = tq::fuzz::AsText(data, size);
  if (auto info = ParseServiceInfo(body)) (void)ToJSON(*info).dump();
  if (auto vm = ParseVMAggregate(body)) (void)ToJSON(*vm).dump();
  if (auto sessions = ParseSessionsResponse(body)) (void)ToJSON(*sessions).dump();
  if (auto window = ParseWindowResponse(body)) (void)ToJSON(*window).dump();
  if (auto doc = wire::Parse(body)) {
    if (auto entry = ParsePolicyEntry(*doc)) {
      auto again = ParsePolicyEntry(ToJSON(*entry));
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == *entry);
    }
  }
  return 0;
}
