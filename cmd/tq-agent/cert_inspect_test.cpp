/*
 * Checks the crypto PEM helpers against a certificate and key freshly made by the openssl command
 * line. Parsing must skip leading text and take only the first of two copies. Counting must ignore
 * key blocks. Text with no PEM, and a key placed before the certificate, must each fail in their
 * own way.
 */
#include "cmd/tq-agent/cert_inspect.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the PEM text reaches the parser byte for byte as openssl
// wrote it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CertInspect, FirstBlockDatesAndCommonName) {
  testsupport::TempDir tmp("cert");
  ASSERT_TRUE(tmp.ok());
  const fs::path dir = tmp.path();
  std::string cmd = "cd '" + dir.string() +
                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 10 "
                    "-subj '/O=Org/CN=Broker Root' -keyout k.pem -out c.pem >/dev/null 2>&1";
  // The test needs openssl on PATH; any failing step of the shell command gives a non-zero status
  // and stops here, before parsing.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string pem = ReadAll(dir / "c.pem");
  std::string key = ReadAll(dir / "k.pem");
  fs::remove_all(dir);

  auto now = std::chrono::system_clock::now();
  auto info = ParseFirstPEMCertificate("leading text\n" + pem + pem);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->commonName, "Broker Root");
  EXPECT_LE(info->notBefore, now + std::chrono::seconds(1));
  // With -days 10, notAfter lies about 240 hours after creation, so the one-hour margin on each
  // side absorbs the delay between openssl running and `now`.
  auto left = info->notAfter - now;
  EXPECT_GT(left, std::chrono::hours(24 * 10 - 1));
  EXPECT_LT(left, std::chrono::hours(24 * 10 + 1));
  // The bundle is certificate, key, certificate; the result is 2 because the key block is skipped.
  EXPECT_EQ(CountPEMCertificates(pem + key + pem), 2);

  EXPECT_TRUE(Is(ParseFirstPEMCertificate("no pem here").error(), ErrNoPEMBlock));
  EXPECT_EQ(CountPEMCertificates("no pem here"), 0);
  // The first block is a key, not a certificate.
  auto notCert = ParseFirstPEMCertificate(key + pem);
  // A PEM block was found, so the failure is not ErrNoPEMBlock but a parse error from the X.509
  // layer, whose text starts with "x509: ".
  ASSERT_FALSE(notCert);
  EXPECT_THAT(notCert.error().message(), ::testing::StartsWith("x509: "));
  EXPECT_EQ(CountPEMCertificates(key), 0);
}

}  // namespace
}  // namespace tq::cli
