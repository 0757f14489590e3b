/*
 * Checks the line reader and the reply encoding without any socket. ChunkSource serves fixed text
 * in pieces of a chosen size and then ends with EOF or a given error, so BoundedLineReader is
 * checked the same way whether bytes arrive one at a time, three at a time or all together. The
 * Wire tests pass decodeRequest literal JSON and compare the exact output of the reply builders.
 */
#include <gtest/gtest.h>

#include "internal/base/net.h"
#include "internal/ssosocket/server.h"

namespace tq::ssosocket {
namespace {

// Hands out its text in chunks of `chunk` bytes, then end of stream or an
// error.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string text, size_t chunk, std::optional<Error> end = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the text is used up, every further call repeats the end: the stored error if one is
    // set, otherwise 0 for end of stream.
    if (pos_ == text_.size()) {
      if (end_) return Fail(*end_);
      return size_t{0};
    }
    // For example, with text "abcd", chunk 3 and n 16, calls return 3, then 1, then 0.
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t chunk_;
  std::optional<Error> end_;
  size_t pos_ = 0;
};

TEST(BoundedLineReader, BudgetAndLineRules) {
  struct Case {
    std::string input;
    size_t budget;
    std::string want;  // the line, or "error: <text>"
  } cases[] = {
      {"abc\nrest", 16, "abc"},
      {"abc", 16, "abc"},  // end of stream ends the line
      {"", 16, "error: EOF"},
      {"\n", 16, ""},
      {"abc\n", 4, "abc"},  // the line feed spends the last unit
      {"abcd", 4, "error: request exceeds 4 bytes"},
      {"abcd\n", 4, "error: request exceeds 4 bytes"},
      {"abcdefgh", 4, "error: request exceeds 4 bytes"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 3, 4096}) {
      ChunkSource src(c.input, chunk);
      BoundedLineReader r(src, 2);
      auto got = r.ReadLine(c.budget);
      std::string text = got ? *got : "error: " + got.error().message();
      EXPECT_EQ(text, c.want) << c.input << " chunk " << chunk;
    }
  }
  // A read error mid-line is returned as it is, not as a short line.
  ChunkSource src("ab", 1, Wrap(ErrIOTimeout, "read unix"));
  BoundedLineReader r(src);
  auto got = r.ReadLine(kMaxRequestBytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrIOTimeout));
}

TEST(Wire, RequestDecoding) {
  EXPECT_EQ(decodeRequest(R"({"v":1,"sso_token":"t-1","x":{"y":[]}})").value(), "t-1");
  // A well-formed request without sso_token decodes to an empty token, not an error; so does JSON
  // null.
  EXPECT_EQ(decodeRequest(R"({"v":7})").value(), "");
  EXPECT_EQ(decodeRequest("null").value(), "");
  for (const char* bad : {"", "{", "[]", "\"x\"", R"({"sso_token":5})", R"({"v":1.5,"sso_token":"t"})",
                          R"({"sso_token":"t"} trailing)"}) {
    EXPECT_FALSE(decodeRequest(bad).has_value()) << bad;
  }
}

TEST(Wire, SecretReplyEscaping) {
  EXPECT_EQ(secretReply("plain"), R"({"v":1,"status":"ok","secret":"plain"})");
  EXPECT_EQ(secretReply("a\"b\\c\n\t<>&\x01"),
            R"({"v":1,"status":"ok","secret":"a\"b\\c\n\t\u003c\u003e\u0026\u0001"})");
  EXPECT_EQ(secretReply("p\xc3\xa4ss\xe2\x80\xa8\xff"),
            "{\"v\":1,\"status\":\"ok\",\"secret\":\"p\xc3\xa4ss\\u2028\\ufffd\"}");
  EXPECT_EQ(notAvailableReply(), R"({"v":1,"status":"not_available"})");
  EXPECT_EQ(errorReply(), R"({"v":1,"status":"error"})");
}

}  // namespace
}  // namespace tq::ssosocket
