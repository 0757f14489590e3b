// Reading broker CA files for doctor: the first PEM block as an X.509
// certificate, and how many certificates a PEM bundle holds. The reading
// itself lives behind the crypto seam.
#pragma once

#include "internal/crypto/x509.h"

namespace tq::cli {

using crypto::CertInfo;
using crypto::CountPEMCertificates;
using crypto::ErrNoPEMBlock;
using crypto::ParseFirstPEMCertificate;

}  // namespace tq::cli
