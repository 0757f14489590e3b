// The NO_PROXY list both transports read.
#include <gtest/gtest.h>

#include "internal/http/common.h"

namespace tq::http::detail {
namespace {

// An entry covers its host and any host ending in a dot followed by the entry. Matching ignores
// case, blanks, a leading or trailing dot, brackets and ports. "badexample.com" fails because the
// character before "example.com" is not a dot.
TEST(NoProxy, EntriesMatchTheirHostAndSubdomainsOnly) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  for (const Case& c : {
           Case{"", "a.example.com", false}, Case{"*", "anything.at.all", true},
           Case{"example.com", "example.com", true}, Case{"example.com", "deep.a.example.com", true},
           Case{"example.com", "badexample.com", false}, Case{".example.com", "a.example.com", true},
           Case{"example.com.", "a.example.com", true}, Case{"Example.COM", "A.example.com", true},
           Case{"example.com:8443", "example.com", true}, Case{" other.net ,\texample.com ", "x.example.com", true},
           Case{",,", "example.com", false}, Case{"10.0.0.7", "10.0.0.7", true}, Case{"10.0.0.7", "110.0.0.7", false},
           Case{"[fd00::1]:443", "fd00::1", true}, Case{"fd00::1", "fd00::1", true},
           Case{"*.example.com", "a.example.com", false},  // no wildcards but the lone "*"
       }) {
    // The message quotes the list, so blank and separator-only lists are visible in a failure.
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.bypass) << '"' << c.list << "\" / " << c.host;
  }
}

}  // namespace
}  // namespace tq::http::detail
