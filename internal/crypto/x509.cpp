/*
 * Builds the two public certificate operations on the platform PEM reader and DER parser: the
 * first PEM block of any type is parsed, while counting keeps only header-free CERTIFICATE blocks
 * whose DER parses.
 */
#include "internal/crypto/x509.h"

#include "internal/crypto/x509_host.h"

namespace tq::crypto {

Result<CertInfo> ParseFirstPEMCertificate(std::string_view pem) {
  x509host::PemReader reader(pem);
  x509host::PemBlock block;
  if (!reader.Next(block)) return Fail(ErrNoPEMBlock);
  return x509host::parseDer(block.der);
}

int CountPEMCertificates(std::string_view pem) {
  x509host::PemReader reader(pem);
  x509host::PemBlock block;
  int n = 0;
  while (reader.Next(block)) {
    if (block.type != "CERTIFICATE" || block.hasHeaders) continue;
    if (x509host::derParses(block.der)) ++n;
  }
  return n;
}

}  // namespace tq::crypto
