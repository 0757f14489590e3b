// tq-test-credentials-writer: rewrites <data dir>/credentials.json through
// SaveIfCurrent forever, a new token and a new policy round each time, as the
// running agent does on every beat; for the kill -9 durability tests.
// Usage: tq-test-credentials-writer <data dir>
#include <cstdio>

#include "internal/enrollment/enrollment.h"
#include "internal/platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tq-test-credentials-writer <data dir>\n");
    return 2;
  }
  auto plat = tq::platform::NewPlatform(argv[1], nullptr);
  for (;;) {
    auto c = tq::enrollment::Load(*plat);
    if (!c) {
      std::fprintf(stderr, "load: %s\n", c.error().what());
      return 1;
    }
    int64_t round = c->AgentPolicies.value("round", int64_t{0}) + 1;
    c->AgentPolicies["round"] = round;
    c->JWT = "token-" + std::to_string(round);
    if (auto st = tq::enrollment::SaveIfCurrent(*plat, *c); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().what());
      return 1;
    }
  }
}
