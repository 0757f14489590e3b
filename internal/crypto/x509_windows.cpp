// Certificate reading with CryptoAPI: PEM blocks are read here, the DER is
// parsed by CertCreateCertificateContext.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <limits>
#include <optional>
#include <vector>

#include "internal/base/win32.h"
#include "internal/crypto/x509.h"
#include "internal/crypto/x509_host.h"

namespace tq::crypto {

namespace x509host {

// text views the caller's string, which must outlive the reader; pos is where the next search
// starts, past the last END line read.
struct PemReader::State {
  std::string_view text;
  size_t pos = 0;
};

PemReader::PemReader(std::string_view pem) : state_(new State{pem}) {}
PemReader::~PemReader() = default;

// PEM blocks in order: "-----BEGIN <type>-----", optional "Name: value"
// header lines, base64, "-----END <type>-----". A block whose base64 does
// not decode is skipped, as a lenient reader does.
bool PemReader::Next(PemBlock& out) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  for (;;) {
    size_t begin = state_->text.find(kBegin, state_->pos);
    if (begin == std::string_view::npos) return false;
    size_t typeStart = begin + kBegin.size();
    size_t typeEnd = state_->text.find(kDashes, typeStart);
    size_t lineEnd = state_->text.find('\n', typeStart);
    // A BEGIN marker whose closing dashes are missing or on a later line is no block; the search
    // resumes just after "-----BEGIN ".
    if (typeEnd == std::string_view::npos || (lineEnd != std::string_view::npos && typeEnd > lineEnd)) {
      state_->pos = typeStart;
      continue;
    }
    std::string type(state_->text.substr(typeStart, typeEnd - typeStart));
    // The END line must repeat the exact type of the BEGIN line.
    std::string end = "-----END " + type + "-----";
    size_t bodyStart = typeEnd + kDashes.size();
    size_t endPos = state_->text.find(end, bodyStart);
    // With no matching END line pos is not advanced, so this and every later call return false and
    // text after the unterminated block is never read.
    if (endPos == std::string_view::npos) return false;
    // pos moves past the END line before decoding, so a block skipped below for bad base64 is not
    // found again.
    state_->pos = endPos + end.size();
    std::string_view body = state_->text.substr(bodyStart, endPos - bodyStart);
    bool headers = false;
    std::string b64;
    size_t at = 0;
    // The <= lets the last line run even without a trailing newline: body "\nAAAA\n" gives lines
    // "", "AAAA" and "", then at becomes 7 and the loop ends.
    while (at <= body.size()) {
      size_t nl = body.find('\n', at);
      std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
      // Any line with a colon counts as a header and stays out of the base64.
      if (line.find(':') != std::string_view::npos) {
        headers = true;
        continue;
      }
      // Carriage returns and blanks are dropped, so CRLF text decodes too.
      for (char c : line)
        if (c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    }
    DWORD n = 0;
    // The first call only sizes the output in n; an empty body or base64 that does not decode
    // skips the block.
    if (b64.empty() || !CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr,
                                             &n, nullptr, nullptr)) {
      continue;
    }
    std::string der(n, '\0');
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr)) {
      continue;
    }
    // The second call leaves the bytes actually written in n.
    der.resize(n);
    out = PemBlock{std::move(type), headers, std::move(der)};
    return true;
  }
}

}  // namespace x509host

namespace {

SysTime ToSysTime(const FILETIME& ft) {
  ULARGE_INTEGER t{};
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601; the Unix epoch is 11644473600 s later. SysTime
  // holds nanoseconds: clamp dates it cannot represent.
  long long secs = static_cast<long long>(t.QuadPart / 10000000ULL) - 11644473600LL;
  constexpr long long kMax = std::numeric_limits<long long>::max() / 1000000000LL - 1;
  if (secs > kMax) secs = kMax;
  if (secs < -kMax) secs = -kMax;
  long long rest = static_cast<long long>(t.QuadPart % 10000000ULL) * 100;
  return SysTime(std::chrono::seconds(secs)) + std::chrono::nanoseconds(rest);
}

PCCERT_CONTEXT ParseDer(const std::string& der) {
  // Returns null on failure, with the reason left for GetLastError.
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                      reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
}

// The subject's last common name, as a generic name reader keeps it.
std::string CommonName(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  const CERT_NAME_BLOB& blob = cert->pCertInfo->Subject;
  // The first decode call sizes the buffer and the second fills it; X509_UNICODE_NAME decodes
  // values as UTF-16, hence the wchar_t view below.
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, blob.pbData, blob.cbData, 0, nullptr, nullptr,
                           &size)) {
    return "";
  }
  std::vector<BYTE> buf(size);
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, blob.pbData, blob.cbData, 0, nullptr, buf.data(),
                           &size)) {
    return "";
  }
  const auto* name = reinterpret_cast<const CERT_NAME_INFO*>(buf.data());
  std::string cn;
  // Each common name found overwrites cn, so the last one wins, as on Linux.
  for (DWORD i = 0; i < name->cRDN; ++i) {
    const CERT_RDN& rdn = name->rgRDN[i];
    for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attr = rdn.rgRDNAttr[j];
      if (std::string_view(attr.pszObjId) != szOID_COMMON_NAME) continue;
      // cbData counts bytes, so it is divided down to wide characters.
      std::wstring_view value(reinterpret_cast<const wchar_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.remove_suffix(1);  // the decoder's terminator
      cn = win32::Narrow(value);
    }
  }
  return cn;
}

}  // namespace

namespace x509host {

Result<CertInfo> parseDer(const std::string& der) {
  PCCERT_CONTEXT cert = ParseDer(der);
  // GetLastError is read straight after the failed call, before anything else can change it.
  if (cert == nullptr) return Fail(Error("x509: " + win32::MessageText(GetLastError())));
  CertInfo info;
  info.notBefore = ToSysTime(cert->pCertInfo->NotBefore);
  info.notAfter = ToSysTime(cert->pCertInfo->NotAfter);
  info.commonName = CommonName(cert);
  // The context is freed only after CommonName has copied what it needs from it.
  CertFreeCertificateContext(cert);
  return info;
}

bool derParses(const std::string& der) {
  PCCERT_CONTEXT cert = ParseDer(der);
  if (cert == nullptr) return false;
  CertFreeCertificateContext(cert);
  return true;
}

}  // namespace x509host

}  // namespace tq::crypto
