/*
 * Checks the escaping functions against a table of expected outputs, then drives the TLS transport
 * against a local cpp-httplib server whose certificate comes from a private CA made with the
 * openssl CLI. The TLS fixture gives each test a fresh CA, server and URL. The tests check that
 * extra roots are added to the system ones, that a failed handshake reports a certificate error,
 * that trust stores are built once and rebuilt only when a CA file changes, and that concurrent
 * handshakes all succeed.
 */
#include "internal/http/http.h"
#include "internal/http/transport_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/http_testing.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;
using testing::NewTransport;
using testing::TempDir;
using testing::TestServer;

// Each case gives the input, its path-segment form and its query form; they differ on spaces and
// on $&+:=@, which only query mode escapes.
TEST(Escape, MatchesGoNetURL) {
  struct Case {
    std::string in, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
           {"a b", "a%20b", "a+b"},
           {"r/1;2,3?4", "r%2F1%3B2%2C3%3F4", "r%2F1%3B2%2C3%3F4"},
           {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
           {"100%!*'()\"#<>", "100%25%21%2A%27%28%29%22%23%3C%3E", "100%25%21%2A%27%28%29%22%23%3C%3E"},
           {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
       }) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::MakePki(dir_.path());
    ASSERT_TRUE(pki_.ok) << "openssl CLI failed";
    srv_ = std::make_unique<TestServer>(pki_.cert_path, pki_.key_path);
    srv_->server().Get(
        "/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    ASSERT_GT(srv_->Start(), 0);
    url_ = "https://127.0.0.1:" + std::to_string(srv_->port()) + "/hello";
  }
  TempDir dir_;
  testing::Pki pki_;
  std::unique_ptr<TestServer> srv_;
  std::string url_;
};

TEST_F(TlsTest, PrivateRootIsAddedToSystemRoots) {
  Client trusted(NewTransport({.extra_ca_pem = testing::ReadFileText(pki_.ca_path)}), 5s);
  auto ok = trusted.Do(Context::Background(), Request{.url = url_});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");

  // Without the root, or with a file holding no certificate, the handshake fails.
  for (const std::string& pem : {std::string(), std::string("not a certificate\n")}) {
    // An empty PEM means system roots only and text without a certificate adds nothing, so both
    // handshakes must fail with a message mentioning the certificate.
    Client plain(NewTransport({.extra_ca_pem = pem}), 5s);
    auto bad = plain.Do(Context::Background(), Request{.url = url_});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
  }

  // Another CA's certificate next to ours: each PEM block counts.
  TempDir other_dir;
  auto other = testing::MakePki(other_dir.path(), "other");
  ASSERT_TRUE(other.ok);
  // The request succeeds only if our root is still found after leading junk and another CA's
  // block.
  std::string both = "junk\n" + testing::ReadFileText(other.ca_path) + testing::ReadFileText(pki_.ca_path);
  Client mixed(NewTransport({.extra_ca_pem = both}), 5s);
  EXPECT_TRUE(mixed.Do(Context::Background(), Request{.url = url_}).has_value());
}

// The roots are parsed once per process and shared by every connection of
// every transport; a CA file is re-read when it changes, without a restart.
TEST_F(TlsTest, CaFileIsParsedOnceAndReReadWhenItChanges) {
  TempDir other_dir;
  auto other = testing::MakePki(other_dir.path(), "other");
  ASSERT_TRUE(other.ok);
  const std::string ca_file = (dir_.path() / "pinned.pem").string();
  // The file starts with the other CA's root, so the first handshakes fail.
  testing::WriteFileText(ca_file, testing::ReadFileText(other.ca_path));

  // Two transports: each request below is a new TLS connection.
  Client a(NewTransport({.extra_ca_file = ca_file}), 5s);
  Client b(NewTransport({.extra_ca_file = ca_file}), 5s);
  auto bad = a.Do(Context::Background(), Request{.url = url_});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("certificate"), std::string::npos) << bad.error().message();
  // Snapshot taken after a's connection built the store; b reads the same unchanged file, so the
  // count must not move.
  const size_t builds = TrustStoreBuilds();
  ASSERT_FALSE(b.Do(Context::Background(), Request{.url = url_}).has_value());
  EXPECT_EQ(TrustStoreBuilds(), builds) << "second connection parsed the roots again";

  testing::WriteFileText(ca_file, testing::ReadFileText(pki_.ca_path));
  auto ok = a.Do(Context::Background(), Request{.url = url_});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "secure");
  // Rewriting the file with our root causes exactly one rebuild, which b then shares.
  EXPECT_EQ(TrustStoreBuilds(), builds + 1);
  ASSERT_TRUE(b.Do(Context::Background(), Request{.url = url_}).has_value());
  EXPECT_EQ(TrustStoreBuilds(), builds + 1);

  // A file that vanishes keeps the roots it last had.
  std::filesystem::remove(ca_file);
  // A new transport made after the file is removed still succeeds with the roots last read.
  Client c(NewTransport({.extra_ca_file = ca_file}), 5s);
  EXPECT_TRUE(c.Do(Context::Background(), Request{.url = url_}).has_value());
}

// Handshakes on several threads at once share the stores.
TEST_F(TlsTest, ConcurrentHandshakesShareTheStore) {
  const std::string ca_file = (dir_.path() / "shared.pem").string();
  testing::WriteFileText(ca_file, testing::ReadFileText(pki_.ca_path));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four threads, even ones using the file and odd ones the PEM bytes, three requests each: 12
  // successes expected.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      TransportOptions opts;
      if (i % 2 == 0)
        opts.extra_ca_file = ca_file;
      else
        opts.extra_ca_pem = testing::ReadFileText(pki_.ca_path);
      Client c(NewTransport(opts), 5s);
      for (int j = 0; j < 3; ++j) ok += c.Do(Context::Background(), Request{.url = url_}).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

}  // namespace
}  // namespace tq::http
