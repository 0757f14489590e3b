// Reading X.509 certificates from PEM text (doctor's broker CA checks).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace tq::crypto {

inline const Error ErrNoPEMBlock = Error::Sentinel("no PEM block");

struct CertInfo {
  SysTime notBefore;
  SysTime notAfter;
  std::string commonName;  // of the subject; empty when it has none
};

// The first PEM block of any type, parsed as a certificate. ErrNoPEMBlock
// when the text holds no PEM block; a block that is not a certificate fails
// with "x509: ..." text.
[[nodiscard]] Result<CertInfo> ParseFirstPEMCertificate(std::string_view pem);

// CERTIFICATE blocks that parse; other blocks and text are skipped.
int CountPEMCertificates(std::string_view pem);

}  // namespace tq::crypto
