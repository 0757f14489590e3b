// Replies of the broker: heartbeat, enroll and metrics ingest, decoded from
// the same JSON document the way the broker client does.
#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/broker/types.h"

namespace {

// Re-encoding a decoded record must not throw and must decode again.
template <typename Decode, typename T>
void reencode(Decode decode, const T& record) {
  tq::OrderedJson j = tq::broker::ToJSON(record);
  std::string text = tq::DumpCompact(j);
  auto doc = tq::ParseJSON(text);
  FUZZ_CHECK(doc.has_value());
  auto again = decode(*doc);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(tq::DumpCompact(tq::broker::ToJSON(*again)) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = tq::ParseJSON(tq::fuzz::AsText(data, size));
  if (!doc) return 0;
  if (auto hb = tq::broker::DecodeHeartbeatResponse(*doc))
    reencode([](const tq::OrderedJson& v) { return tq::broker::DecodeHeartbeatResponse(v); }, *hb);
  if (auto en = tq::broker::DecodeEnrollResponse(*doc))
    reencode([](const tq::OrderedJson& v) { return tq::broker::DecodeEnrollResponse(v); }, *en);
  if (auto mi = tq::broker::DecodeMetricsIngestResult(*doc))
    reencode([](const tq::OrderedJson& v) { return tq::broker::DecodeMetricsIngestResult(v); }, *mi);
  return 0;
}
