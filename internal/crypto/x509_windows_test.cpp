// Certificate reading through CryptoAPI, on the test-only certificates of
// tests/fixtures/tls (their dates are fixed, so they are checked exactly).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/crypto/x509.h"
#include "tests/support/source_dir.h"

namespace tq::crypto {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/tls/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SysTime Unix(long long s) { return SysTime(std::chrono::seconds(s)); }

TEST(X509Windows, FirstBlockDatesAndCommonName) {
  const std::string ca = Fixture("ca.pem"), server = Fixture("server.pem"), key = Fixture("server.key");
  ASSERT_FALSE(ca.empty());
  auto info = ParseFirstPEMCertificate("leading text\n" + ca + server);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->commonName, "tq-test ca");
  EXPECT_EQ(info->notBefore, Unix(1797393117));  // Dec 16 03:51:57 2026 GMT
  EXPECT_EQ(info->notAfter, Unix(4950993117));   // Nov 22 03:51:57 2126 GMT
  EXPECT_EQ(ParseFirstPEMCertificate(server)->commonName, "127.0.0.1");

  EXPECT_EQ(CountPEMCertificates(ca + key + server + "junk"), 2);
  EXPECT_EQ(CountPEMCertificates("no pem here"), 0);
  EXPECT_EQ(CountPEMCertificates(key), 0);
  EXPECT_TRUE(Is(ParseFirstPEMCertificate("no pem here").error(), ErrNoPEMBlock));
  // The first block is a key, not a certificate.
  auto notCert = ParseFirstPEMCertificate(key + ca);
  ASSERT_FALSE(notCert);
  EXPECT_EQ(notCert.error().message().rfind("x509: ", 0), 0u) << notCert.error().message();
  // Truncated or corrupted base64 in a certificate block.
  std::string cut = ca.substr(0, ca.size() / 2) + "\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(ParseFirstPEMCertificate(cut).has_value());
  EXPECT_EQ(CountPEMCertificates(cut + server), 1);
}

}  // namespace
}  // namespace tq::crypto
