/*
 * Implements certificate reading with OpenSSL. PemReader wraps a memory BIO over the caller's text
 * and yields one PEM block per Next call; parseDer and derParses decode DER with d2i_X509,
 * parseDer also turning the validity dates into SysTime and reading the subject's common name.
 * Each of these operations clears the OpenSSL error queue before returning, so errors left by one
 * call do not end up in the message of a later failure.
 */
#include "internal/crypto/x509.h"
#include "internal/crypto/x509_host.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

namespace tq::crypto {

namespace x509host {

// OpenSSL's PEM reader over the text.
struct PemReader::State {
  // BIO_new_mem_buf reads the caller's buffer in place, so the text given to the constructor must
  // outlive the reader.
  std::unique_ptr<BIO, int (*)(BIO*)> bio;
};

PemReader::PemReader(std::string_view pem)
    : state_(new State{{BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free}}) {}
PemReader::~PemReader() = default;

bool PemReader::Next(PemBlock& out) {
  // A BIO that could not be created reads as a text with no blocks.
  if (!state_->bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool ok = PEM_read_bio(state_->bio.get(), &name, &header, &data, &len) == 1;
  if (ok) {
    out.type = name;
    // PEM_read_bio hands back an empty header string when the block has none.
    out.hasHeaders = *header != '\0';
    out.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Reaching the end of the text leaves an error on the queue; clearing it keeps it out of a later
  // OpensslReason.
  ERR_clear_error();
  return ok;
}

}  // namespace x509host

namespace {

SysTime ToSysTime(const ASN1_TIME* t) {
  std::tm tm{};
  // A time that does not convert yields a default SysTime.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return SysTime{};
  // timegm-free: days from civil on the broken-down UTC time.
  int y = tm.tm_year + 1900;
  unsigned m = static_cast<unsigned>(tm.tm_mon + 1), d = static_cast<unsigned>(tm.tm_mday);
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous one.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  long long secs = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // SysTime holds nanoseconds: clamp dates it cannot represent.
  constexpr long long kMax = std::numeric_limits<long long>::max() / 1000000000LL - 1;
  if (secs > kMax) secs = kMax;
  if (secs < -kMax) secs = -kMax;
  return SysTime(std::chrono::seconds(secs));
}

std::string OpensslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  // Fallback text when the queue holds no error.
  std::string out = r ? r : "malformed certificate";
  ERR_clear_error();
  return out;
}

}  // namespace

namespace x509host {

Result<CertInfo> parseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Fail("x509: " + OpensslReason());
  CertInfo info;
  info.notBefore = ToSysTime(X509_get0_notBefore(cert.get()));
  info.notAfter = ToSysTime(X509_get0_notAfter(cert.get()));
  // The last CN attribute of the subject, as a generic name reader keeps it.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // idx ends on the last CN index, or stays -1 when the subject has none, leaving commonName
  // empty.
  int idx = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    idx = i;
  }
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A negative count means the string did not convert, and commonName stays empty.
    if (n >= 0) info.commonName.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  ERR_clear_error();
  return info;
}

bool derParses(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ok = cert != nullptr;
  X509_free(cert);
  ERR_clear_error();
  return ok;
}

}  // namespace x509host

}  // namespace tq::crypto
