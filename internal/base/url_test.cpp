/*
 * Tests that URL parsing matches Go's field splits and error texts, and that dial addresses get
 * default ports and IPv6 brackets.
 */
#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

// When err is null, the URL must parse into these fields. Otherwise the exact message is checked.
// "HTTP" shows scheme lower-casing, "[::1]x" shows that text after ']' is judged as a port, and
// "h:" shows that an empty port is allowed.
TEST(URL, ParseTable) {
  struct Case {
    const char* raw;
    const char* err;  // null: parses
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"https://broker.local", nullptr, "https", "", "broker.local", "", ""},
      {"HTTP://b:8080/api/v1?x=1#f", nullptr, "http", "", "b", "8080", "/api/v1"},
      {"http://user:pw@proxy:3128", nullptr, "http", "user:pw", "proxy", "3128", ""},
      {"https://[fd00::1]:9/x", nullptr, "https", "", "fd00::1", "9", "/x"},
      {"https://[fd00::1]", nullptr, "https", "", "fd00::1", "", ""},
      {"https://b/trailing/", nullptr, "https", "", "b", "", "/trailing/"},
      {"http://h:/", nullptr, "http", "", "h", "", "/"},
      {"http://127.0.0.1:abc", R"(parse "http://127.0.0.1:abc": invalid port ":abc" after host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"://proxy", R"(parse "://proxy": missing protocol scheme)"},
      {"127.0.0.1:3128", R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"http://proxy/%zz", R"(parse "http://proxy/%zz": invalid URL escape "%zz")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://b/\n", R"(parse "http://b/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (c.err) {
      ASSERT_FALSE(u) << c.raw;
      EXPECT_EQ(u.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->port, c.port) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
  }
  // A scheme with no following '/' keeps the rest as opaque text.
  auto opaque = ParseURL("mailto:ops@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "ops@example.com");
}

TEST(URL, DialAddress) {
  // With no port given, https gets 443 and http gets 80.
  EXPECT_EQ(DialAddress("https://broker.local"), "broker.local:443");
  EXPECT_EQ(DialAddress("http://broker.local/x"), "broker.local:80");
  EXPECT_EQ(DialAddress("https://10.0.0.1:8443"), "10.0.0.1:8443");
  // Userinfo is dropped, and the IPv6 host gets its brackets back.
  EXPECT_EQ(DialAddress("https://u@[fd00::1]"), "[fd00::1]:443");
  EXPECT_EQ(DialAddress("https://[fd00::1]:9/x"), "[fd00::1]:9");
  EXPECT_EQ(DialAddress("not a url"), "");
  EXPECT_EQ(DialAddress("http://127.0.0.1:abc"), "");  // what the broker client rejects is not dialled
}

}  // namespace
}  // namespace tq
