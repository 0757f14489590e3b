// A request on the domain-secret socket: the bounded line reader over the
// raw bytes (in uneven pieces), then the request decoder, then the reply
// encoder on whatever token came out.
#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "internal/base/json.h"
#include "internal/ssosocket/server.h"

namespace {

class Pieces final : public tq::ssosocket::ByteSource {
 public:
  explicit Pieces(std::string_view s) : s_(s) {}
  tq::Result<size_t> Read(char* buf, size_t n) override {
    // The first byte picks the piece size, so reads split anywhere.
    size_t k = std::min({n, s_.size(), step_});
    s_.copy(buf, k);
    s_.remove_prefix(k);
    step_ = step_ % 7 + 1;
    return k;
  }

 private:
  std::string_view s_;
  size_t step_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = tq::fuzz::AsText(data, size);
  Pieces src(in);
  tq::ssosocket::BoundedLineReader reader(src, 16);
  // A small budget so the limit is hit often.
  auto line = reader.ReadLine(256);
  if (!line) return 0;
  FUZZ_CHECK(line->size() < 256);
  FUZZ_CHECK(line->find('\n') == std::string::npos);
  FUZZ_CHECK(in.substr(0, line->size()) == *line);
  auto token = tq::ssosocket::decodeRequest(*line);
  if (!token) return 0;
  // Any token, as a secret, makes a reply that parses back to it (invalid
  // UTF-8 aside, which becomes U+FFFD).
  auto reply = tq::ssosocket::secretReply(*token);
  auto doc = tq::ParseJSON(reply);
  FUZZ_CHECK(doc.has_value());
  FUZZ_CHECK((*doc)["status"] == "ok");
  FUZZ_CHECK((*doc)["secret"].get<std::string>() == *token);
  return 0;
}
