// tq-test-credentials-writer: rewrites <data dir>/credentials.json through
// SaveIfCurrent forever, a new token and a new policy round each time, as the
// running agent does on every beat; for the kill -9 durability tests.
// Usage: tq-test-credentials-writer <data dir>
// With TQ_TEST_IN_PLACE=1 it rewrites the file in place (create or truncate,
// write, flush) instead, the way the file used to be written, so a long run
// by hand can show what the durable replace prevents.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/fs.h"

#include "internal/enrollment/enrollment.h"
#include "internal/platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tq-test-credentials-writer <data dir>\n");
    return 2;
  }
  auto plat = tq::platform::NewPlatform(argv[1], nullptr);
  const char* mode = std::getenv("TQ_TEST_IN_PLACE");
  const bool inPlace = mode != nullptr && std::strcmp(mode, "1") == 0;
  for (;;) {
    auto c = tq::enrollment::Load(*plat);
    if (!c) {
      std::fprintf(stderr, "load: %s\n", c.error().what());
      return 1;
    }
    int64_t round = c->AgentPolicies.value("round", int64_t{0}) + 1;
    c->AgentPolicies["round"] = round;
    c->JWT = "token-" + std::to_string(round);
    if (inPlace) {
      auto data = tq::enrollment::EncodeCredentials(*c);
      if (!data || !tq::WriteFileInPlace(tq::enrollment::CredentialsPath(*plat), *data, 0600)) return 1;
      continue;
    }
    if (auto st = tq::enrollment::SaveIfCurrent(*plat, *c); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().what());
      return 1;
    }
  }
}
