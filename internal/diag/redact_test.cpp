#include "internal/diag/redact.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tq::diag {
namespace {

struct Case {
  std::string in, want;
  int64_t count;
};

TEST(RedactTest, RuleTable) {
  const Case cases[] = {
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic ***HIDDEN***", 1},
      {"authorization=NEGOTIATE YIIabc", "authorization=NEGOTIATE ***HIDDEN***", 1},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz.123", "Authorization: Bearer ***HIDDEN***", 1},
      {"sent bearer 123456789012345 ok", "sent bearer 123456789012345 ok", 0},
      {"sent bearer 1234567890123456== ok", "sent Bearer ***HIDDEN*** ok", 1},
      {R"({"user":"bob","password":"hunter2"})", R"({"user":"bob","password=***HIDDEN***"})", 1},
      {"api-key: abc123 next", "api-key=***HIDDEN*** next", 1},
      {"Client_Secret = s3cr3t&x=1", "Client_Secret=***HIDDEN***&x=1", 1},
      {"jwt=eyJ", "jwt=***HIDDEN***", 1},
      {"postgres://admin:s3:cr3t@db.local:5432/app", "postgres://admin:***HIDDEN***@db.local:5432/app", 1},
      {"t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc_DEF-123 end", "t ***HIDDEN*** end", 1},
      {"https://s3.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F2024&X-Amz-Date=20240101T0"
       "00000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Security-Token=FQoGZXIvYXdz&X-Amz-Signature=abc123",
       "https://s3.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***HIDDEN***&X-Amz-Date=20240101T0"
       "00000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Security-Token=***HIDDEN***&X-Amz-Signature=***"
       "HIDDEN***",
       3},
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\npassword=x\n-----END RSA PRIVATE KEY-----\nb", "a\n***HIDDEN***\nb",
       2},
      {"-----BEGIN PRIVATE KEY-----\nno end", "-----BEGIN PRIVATE KEY-----\nno end", 0},
      // An end line eaten by an earlier rule: the block runs on to the next end line.
      {"k\n-----BEGIN EC PRIVATE KEY-----\nA\ntoken=-----END EC PRIVATE KEY-----\nmid\n-----END EC PRIVATE KEY-----\nz",
       "k\n***HIDDEN***\nz", 2},
      {"password:\n  spread", "password=***HIDDEN***", 1},
      {"", "", 0},
      {"plain log line without anything\n", "plain log line without anything\n", 0},
  };
  for (const Case& c : cases) {
    Redactor r;
    EXPECT_EQ(r.Redact(c.in), c.want) << c.in;
    EXPECT_EQ(r.count(), c.count) << c.in;
  }
}

TEST(RedactTest, OwnOutputUnchangedAndCountsOnlyRepeatableRules) {
  Redactor r;
  std::string once = r.Redact(
      "Authorization: Bearer abcdefghijklmnopqrstu\ntoken=abc\nftp://u:p@h/x\n"
      "eyJa.eyJb.c\nhttps://x/?Signature=zz\n");
  ASSERT_EQ(r.count(), 5);
  Redactor again;
  EXPECT_EQ(again.Redact(once), once);
  EXPECT_EQ(again.count(), 3);  // token=, the URL password, Signature=
}

// Log-like text with secrets, some spread over lines, placed at random spots.
std::string corpus(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* secrets[] = {
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123\n",
      "password:\n\n   hunter2 rest\n",
      "login url=https://user:pw@example.com/x\n",
      "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nIIB\n-----END EC PRIVATE KEY-----\n",
      "token\n=\nabc\n",
      "auth eyJhbGciOi.eyJzdWIi.sig_-x\n",
      "Authorization:\nBearer\nabcdefghijklmnopqrstuv\n",
      "x \xE2\x84\xAA\n",
      "-----BEGIN EC PRIVATE KEY-----\nA\ntoken=-----END EC PRIVATE KEY-----\n",
  };
  std::string s;
  s.reserve(size + 256);
  while (s.size() < size) {
    if (rng() % 40 == 0) {
      s += secrets[rng() % std::size(secrets)];
    } else {
      s += "2024-01-01T00:00:00Z INFO component=agent msg=\"heartbeat sent\" took=" + std::to_string(rng() % 1000) +
           "ms\n";
    }
  }
  return s;
}

TEST(RedactTest, StreamedAndPrefilteredAgreeWithPlainRules) {
  std::string text = corpus(3 << 20, 7);
  Redactor plain;
  std::string want = plain.RedactPlain(text);

  Redactor whole;
  EXPECT_EQ(whole.Redact(text), want);
  EXPECT_EQ(whole.count(), plain.count());

  std::mt19937 rng(3);
  size_t at = 0;
  std::string got;
  Redactor streamed;
  auto st = streamed.RedactStream(
      [&](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min({cap, text.size() - at, static_cast<size_t>(1 + rng() % 100000)});
        std::copy_n(text.data() + at, n, buf);
        at += n;
        return n;
      },
      [&](std::string_view piece) -> Status {
        got += piece;
        return Ok();
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(got, want);
  EXPECT_EQ(streamed.count(), plain.count());
  EXPECT_GT(plain.count(), 500);
}

TEST(RedactTest, SafeCutNeverSplitsASecret) {
  EXPECT_EQ(safeCut("a.\nb", 0), 3u);
  EXPECT_EQ(safeCut("password:\nx.\n.", 0), 13u);  // not after the key or inside the value
  EXPECT_EQ(safeKeyCut("-----BEGIN PRIVATE KEY-----\nx.\n", 0), std::string_view::npos);
  EXPECT_EQ(safeKeyCut("x\n-----BEGIN PRIVATE KEY-----\n", 0), 2u);
  std::string_view block = "x.\n-----BEGIN PRIVATE KEY-----\ny.\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(safeKeyCut(block, 4), block.size());
}

}  // namespace
}  // namespace tq::diag
