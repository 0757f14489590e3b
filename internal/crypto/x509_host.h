// The OS halves of certificate reading (x509_linux.cpp with OpenSSL,
// x509_windows.cpp with CryptoAPI): PEM blocks and DER parsing. x509.cpp
// builds the two public operations on them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/crypto/x509.h"

namespace tq::crypto::x509host {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;  // "Name: value" lines before the base64
  std::string der;
};

// PEM blocks in order; false at the end of the text.
class PemReader {
 public:
  explicit PemReader(std::string_view pem);
  ~PemReader();
  PemReader(const PemReader&) = delete;
  PemReader& operator=(const PemReader&) = delete;
  bool Next(PemBlock& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Dates and the subject's last common name of a DER certificate; "x509: ..."
// when it does not parse.
[[nodiscard]] Result<CertInfo> parseDer(const std::string& der);
// Whether the DER parses as a certificate.
bool derParses(const std::string& der);

}  // namespace tq::crypto::x509host
