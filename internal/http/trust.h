// The shared trust stores of the Linux TLS client.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <string>

namespace tq::http::detail {

// The store of the system roots plus the extra roots (a PEM file, re-read
// when it changes, else PEM bytes): a reference the caller frees; nullptr
// when OpenSSL is out of memory.
X509_STORE* SharedTrustStore(const std::string& extra_file, const std::string& extra_pem);

// TLS connections of this process that resumed an earlier session.
size_t TlsResumptions();

}  // namespace tq::http::detail
