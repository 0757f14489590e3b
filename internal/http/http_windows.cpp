// The HTTP seam over WinHTTP, used asynchronously: every step (send, write,
// receive, read) completes through the session's status callback, and the
// calling thread waits for it together with its context and the whole
// exchange's deadline, so cancellation and time-outs act at once. A request
// that ends early is closed and its memory kept until WinHTTP says the
// handle is gone.
//
// Trust: WinHTTP checks servers against the system store. Extra roots (a CA
// file or PEM bytes) are checked by us: a host whose certificate the system
// does not trust is first contacted with a bare HEAD request that carries
// nothing of the caller's, its chain is built with CryptoAPI and must lead to
// one of the extra roots; only then goes the real request, on a handle that
// accepts an unknown root (names and dates are still checked by WinHTTP) and
// presents the certificate just verified.
#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/file_stamp.h"
#include "internal/base/fs.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/win32.h"
#include "internal/http/cert_check.h"
#include "internal/http/common.h"
#include "internal/http/http.h"

namespace tq::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadChunk = 64 * 1024;
constexpr int kConnectTimeoutMs = 30000;

std::atomic<size_t> g_store_builds{0};

// ---- extra roots -----------------------------------------------------------

// DER of every CERTIFICATE block without headers; other blocks and text are
// skipped.
std::vector<std::string> PemCertificates(const std::string& pem) {
  std::vector<std::string> out;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string::npos) {
    size_t body = pos + kBegin.size();
    size_t end = pem.find(kEnd, body);
    if (end == std::string::npos) break;
    std::string b64 = pem.substr(body, end - body);
    pos = end + kEnd.size();
    if (b64.find(':') != std::string::npos) continue;  // encrypted or annotated block
    DWORD n = 0;
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr) ||
        n == 0) {
      continue;
    }
    std::string der(n, '\0');
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(der.data()), &n, nullptr, nullptr)) {
      continue;
    }
    der.resize(n);
    out.push_back(std::move(der));
  }
  return out;
}

// An in-memory certificate store of extra roots.
class Roots {
 public:
  explicit Roots(const std::string& pem) : store_(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr)) {
    if (store_ == nullptr) return;
    for (const std::string& der : PemCertificates(pem)) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    g_store_builds.fetch_add(1, std::memory_order_relaxed);
  }
  ~Roots() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  HCERTSTORE store() const { return store_; }
  bool Contains(PCCERT_CONTEXT cert) const {
    if (store_ == nullptr) return false;
    PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
    if (found == nullptr) return false;
    CertFreeCertificateContext(found);
    return true;
  }

 private:
  HCERTSTORE store_;
};

// The process's extra-root stores, one per file or PEM text, built when first
// needed and again only when a file changes.
class RootCache {
 public:
  static RootCache& Get() {
    static auto* cache = new RootCache();  // never destroyed: other threads may use it at exit
    return *cache;
  }
  std::shared_ptr<const Roots> For(const std::string& file, const std::string& pem) {
    std::lock_guard lock(mu_);
    std::string key = file.empty() ? "pem:" + pem : "file:" + file;
    Entry& e = entries_[key];
    std::optional<FileStamp> stamp = file.empty() ? std::optional<FileStamp>(FileStamp{}) : StampOf(file);
    if (e.roots == nullptr || (stamp && stamp != e.stamp)) {
      // A file that cannot be read now keeps the roots it had.
      if (e.roots == nullptr || stamp)
        e.roots = std::make_shared<const Roots>(file.empty() ? pem : ReadFile(file).value_or(""));
      e.stamp = stamp;
    }
    return e.roots;
  }

 private:
  struct Entry {
    std::shared_ptr<const Roots> roots;
    std::optional<FileStamp> stamp;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Go's wording for a chain that does not verify.
Status CheckChain(PCCERT_CONTEXT leaf, HCERTSTORE server_store, const Roots& roots) {
  HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (pool == nullptr) return Fail("x509: cannot open certificate store");
  if (server_store != nullptr) CertAddStoreToCollection(pool, server_store, 0, 0);
  if (roots.store() != nullptr) CertAddStoreToCollection(pool, roots.store(), 0, 0);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  BOOL built = CertGetCertificateChain(nullptr, leaf, nullptr, pool, &para, 0, nullptr, &chain);
  CertCloseStore(pool, 0);
  if (!built || chain == nullptr || chain->cChain == 0) {
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return Fail("x509: certificate signed by unknown authority");
  }
  // The first element that is one of our roots anchors the chain (a server
  // certificate or intermediate given as a root is trusted as such); what
  // lies above it does not matter.
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  constexpr DWORD kIgnored = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                             CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_PARTIAL_CHAIN;
  std::optional<std::string> failure = "x509: certificate signed by unknown authority";
  for (DWORD i = 0; i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* el = simple->rgpElement[i];
    DWORD bad = el->TrustStatus.dwErrorStatus & ~kIgnored;
    if ((bad & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
      failure = "x509: certificate has expired or is not yet valid";
      break;
    }
    if ((bad & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
      failure = "x509: certificate specifies an incompatible key usage";
      break;
    }
    if (bad != 0) {
      failure = fmt::format("x509: certificate is not valid (trust status {:#x})", bad);
      break;
    }
    if (roots.Contains(el->pCertContext)) {
      failure.reset();
      break;
    }
  }
  CertFreeCertificateChain(chain);
  if (failure) return Fail(Error(*failure));
  return Ok();
}

std::string CertDer(PCCERT_CONTEXT cert) {
  return std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
}

// ---- errors ----------------------------------------------------------------

std::string SecureFailureText(DWORD flags) {
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) return "x509: certificate signed by unknown authority";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0)
    return "x509: certificate is not valid for this host";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0)
    return "x509: certificate has expired or is not yet valid";
  if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) return "x509: certificate has been revoked";
  return "tls: failed to verify certificate";
}

// Errors of a TLS handshake that failed before anything was sent. Wine
// reports a refused certificate as a secure channel error without flags.
bool IsHandshakeFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return true;
    default:
      return false;
  }
}

std::string WinHttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:  // refused, unreachable or timed out alike
      return "connect: cannot connect to server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset by peer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_TIMEOUT:
      return "i/o timeout";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "tls: handshake failure (secure channel error)";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "x509: certificate signed by unknown authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "x509: certificate is not valid for this host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "x509: certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "x509: invalid certificate";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "stopped after redirect failure";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "request canceled";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = win32::Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  if (text.empty()) return fmt::format("WinHTTP error {}", code);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ---- proxy -----------------------------------------------------------------

struct ProxyTarget {
  std::wstring server;  // "host:port"
  std::wstring user, password;
};

std::optional<ProxyTarget> ParseProxy(std::string raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  auto u = ParseURL(raw);
  if (!u || u->host.empty()) return std::nullopt;
  std::string port = u->port.empty() ? (u->scheme == "https" ? "443" : "80") : u->port;
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  ProxyTarget t{win32::Widen(host + ":" + port), {}, {}};
  if (!u->userinfo.empty()) {
    size_t colon = u->userinfo.find(':');
    t.user = win32::Widen(u->userinfo.substr(0, colon));
    if (colon != std::string::npos) t.password = win32::Widen(u->userinfo.substr(colon + 1));
  }
  return t;
}

// ---- transport -------------------------------------------------------------

class WinTransport;

// One WinHTTP request handle and the state its callbacks report. Freed only
// after WinHTTP announced the handle's closing.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  DWORD error = 0;
  DWORD bytes = 0;
  DWORD secure_flags = 0;
  bool closing = false;
  bool abandoned = false;  // the transfer let go; freed at the handle's closing
  std::string send_body;   // WinHTTP reads it until the send completes
  // Certificate the real request must present (extra-root hosts).
  std::set<std::string> expected_certs;
  bool cert_mismatch = false;
  std::vector<char> buf;  // WinHTTP reads into this, never into the caller's memory

  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;

  void Begin() {
    std::lock_guard lock(mu);
    pending = true;
    error = 0;
    bytes = 0;
  }
  void Complete(DWORD err, DWORD n) {
    std::lock_guard lock(mu);
    pending = false;
    error = err;
    bytes = n;
    cv.notify_all();
  }
  void Fail(DWORD err) { Complete(err, 0); }
};

void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD len) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      std::lock_guard lock(x->mu);
      if (x->expected_certs.empty()) return;
      PCCERT_CONTEXT cert = nullptr;
      DWORD size = sizeof cert;
      bool same = false;
      if (WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert != nullptr) {
        same = x->expected_certs.contains(CertDer(cert));
        CertFreeCertificateContext(cert);
      }
      if (!same) x->cert_mismatch = true;
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      std::lock_guard lock(x->mu);
      if (info != nullptr && len >= sizeof(DWORD)) x->secure_flags |= *static_cast<DWORD*>(info);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->Complete(0, 0);
      return;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      x->Complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->Complete(0, len);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      x->Fail(r != nullptr && r->dwError != 0 ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      if (handle != x->request) return;
      bool free_now = false;
      {
        std::lock_guard lock(x->mu);
        x->closing = true;
        free_now = x->abandoned;
      }
      if (free_now) delete x;  // nothing reports on this handle after its closing
      return;
    }
    default:
      return;
  }
}

class WinTransport final : public Transport, public std::enable_shared_from_this<WinTransport> {
 public:
  Result<Response> Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                      size_t max_body) override;
  Result<StreamedResponse> Stream(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout) override;
  static Result<std::shared_ptr<WinTransport>> Create(const TransportOptions& opts) {
    std::shared_ptr<WinTransport> t(new WinTransport());
    t->extra_file_ = opts.extra_ca_file;
    if (opts.extra_ca_file.empty()) t->extra_pem_ = opts.extra_ca_pem;
    if (!opts.proxy.empty()) {
      t->fixed_proxy_ = ParseProxy(opts.proxy);
      if (!t->fixed_proxy_) return Fail(Error(fmt::format("parsing proxy URL {}: not a proxy address", opts.proxy)));
    } else {
      t->https_proxy_ = ParseProxy(detail::GetEnvAny("HTTPS_PROXY", "https_proxy"));
      t->http_proxy_ = ParseProxy(detail::GetEnvAny("HTTP_PROXY", "http_proxy"));
      t->no_proxy_ = detail::GetEnvAny("NO_PROXY", "no_proxy");
    }
    // One session per way out: the proxy is a session setting (Wine honours
    // it only there), and which one a request takes is decided per URL.
    for (const auto* p : {&t->fixed_proxy_, &t->https_proxy_, &t->http_proxy_}) {
      if (*p) TQ_TRY(t->AddSession((*p)->server));
    }
    TQ_TRY(t->AddSession(L""));
    return t;
  }
  ~WinTransport() override {
    for (auto& [proxy, session] : sessions_) WinHttpCloseHandle(session);
  }

  HINTERNET SessionFor(const std::optional<ProxyTarget>& proxy) const {
    return sessions_.at(proxy ? proxy->server : std::wstring());
  }
  bool HasExtraRoots() const { return !extra_file_.empty() || !extra_pem_.empty(); }
  std::shared_ptr<const Roots> ExtraRoots() const { return RootCache::Get().For(extra_file_, extra_pem_); }

  // The proxy for a URL: the fixed one, else the environment's unless the
  // host is loopback or listed in NO_PROXY.
  std::optional<ProxyTarget> ProxyFor(bool https, const std::string& host) const {
    if (fixed_proxy_) return fixed_proxy_;
    if (IsLoopbackAddress(ToLower(host)) || detail::NoProxyMatches(no_proxy_, host)) return std::nullopt;
    return https ? https_proxy_ : http_proxy_;
  }

  bool NeedsExtraRoots(const std::string& host_port) {
    std::lock_guard lock(mu_);
    return extra_hosts_.contains(host_port);
  }
  void MarkNeedsExtraRoots(const std::string& host_port) {
    std::lock_guard lock(mu_);
    extra_hosts_.insert(host_port);
  }

 private:
  WinTransport() = default;
  Status AddSession(const std::wstring& proxy) {
    if (sessions_.contains(proxy)) return Ok();
    // No agent string: no User-Agent header, as with the Linux client.
    HINTERNET s = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                                : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (s == nullptr) return Fail(Error("creating HTTP transport: " + WinHttpText(GetLastError())));
    sessions_[proxy] = s;
    DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                  WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (WinHttpSetStatusCallback(s, &StatusCallback, flags, 0) == WINHTTP_INVALID_STATUS_CALLBACK)
      return Fail(Error("creating HTTP transport: " + WinHttpText(GetLastError())));
    return Ok();
  }
  std::map<std::wstring, HINTERNET> sessions_;  // by proxy "host:port"; "" goes direct
  std::string extra_file_, extra_pem_;
  std::optional<ProxyTarget> fixed_proxy_, https_proxy_, http_proxy_;
  std::string no_proxy_;
  std::mutex mu_;
  std::set<std::string> extra_hosts_;  // hosts the system store does not trust
};

// ---- one exchange ----------------------------------------------------------

struct Target {
  bool https = false;
  std::string host;  // without brackets
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
  std::string HostPort() const { return fmt::format("{}:{}", host, port); }
};

class Transfer {
 public:
  Transfer(std::shared_ptr<WinTransport> transport, const Context& ctx, std::chrono::nanoseconds timeout)
      : transport_(std::move(transport)), ctx_(ctx), timeout_(timeout) {
    if (timeout_.count() > 0) deadline_ = Clock::now() + timeout_;
  }
  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the final response's headers.
  Status Start(const Request& req);
  Result<size_t> Read(char* buf, size_t cap);
  Result<std::string> ReadAll(size_t max_body);
  void Finish();

  int status() const { return status_; }
  std::vector<Header>& headers() { return headers_; }
  std::chrono::system_clock::time_point headers_at() const { return headers_at_; }

 private:
  Error Failure(std::string detail) const {
    return Error(fmt::format("{} \"{}\": {}", http::detail::OpName(method_), url_, detail));
  }
  Error WaitFailure(bool context_ended) const;
  Result<Target> ParseTarget() const;
  // Opens a request handle on x; `unknown_ca_ok` lets a root the system does
  // not know through (extra-root hosts only).
  Status Open(Exchange& x, const Target& t, const std::wstring& method, bool unknown_ca_ok);
  // Waits for the pending step of x; false on the context's end or deadline.
  bool Wait(Exchange& x);
  Status Step(Exchange& x, BOOL issued);
  Status SendAndReceive(Exchange& x, const Request& req);
  Status VerifyWithExtraRoots(const Target& t);
  static void Close(Exchange* x);

  std::shared_ptr<WinTransport> transport_;
  Context ctx_;
  std::chrono::nanoseconds timeout_;
  std::optional<Clock::time_point> deadline_;
  std::string method_, url_;
  const std::string* body_ = nullptr;
  std::function<Result<size_t>(char*, size_t)> body_reader_;
  size_t body_size_ = 0;
  Exchange* x_ = nullptr;
  bool headers_done_ = false;
  bool eof_ = false;
  // The length the response announced, when its body must have one.
  std::optional<uint64_t> content_length_;
  uint64_t body_read_ = 0;
  std::string verified_cert_;

  int status_ = 0;
  std::vector<Header> headers_;
  std::chrono::system_clock::time_point headers_at_{};
};

Error Transfer::WaitFailure(bool context_ended) const {
  if (context_ended) {
    Error err = *ctx_.Err();
    return Error::Wrapped(Failure(err.message()).message(), err);
  }
  const char* where = headers_done_ ? "(Client.Timeout or context cancellation while reading body)"
                                    : "(Client.Timeout exceeded while awaiting headers)";
  return Error::Wrapped(Failure(fmt::format("context deadline exceeded {}", where)).message(), ErrDeadlineExceeded);
}

Result<Target> Transfer::ParseTarget() const {
  auto u = ParseURL(url_);
  if (!u) return Fail(Failure(u.error().message()));
  if (u->scheme != "http" && u->scheme != "https")
    return Fail(Failure(fmt::format("unsupported protocol scheme \"{}\"", u->scheme)));
  if (u->host.empty()) return Fail(Failure("no Host in request URL"));
  Target t;
  t.https = u->scheme == "https";
  t.host = u->host;
  int port = t.https ? 443 : 80;
  if (!u->port.empty()) port = std::atoi(u->port.c_str());
  if (port <= 0 || port > 65535) return Fail(Failure(fmt::format("invalid port \"{}\"", u->port)));
  t.port = static_cast<INTERNET_PORT>(port);
  std::string object = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty()) object += "?" + u->rawQuery;
  t.object = win32::Widen(object);
  return t;
}

Status Transfer::Open(Exchange& x, const Target& t, const std::wstring& method, bool unknown_ca_ok) {
  std::optional<ProxyTarget> proxy = transport_->ProxyFor(t.https, t.host);
  x.connect = WinHttpConnect(transport_->SessionFor(proxy), win32::Widen(t.host).c_str(), t.port, 0);
  if (x.connect == nullptr) return Fail(Failure(WinHttpText(GetLastError())));
  x.request = WinHttpOpenRequest(x.connect, method.c_str(), t.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, t.https ? WINHTTP_FLAG_SECURE : 0);
  if (x.request == nullptr) return Fail(Failure(WinHttpText(GetLastError())));
  DWORD_PTR self = reinterpret_cast<DWORD_PTR>(&x);
  WinHttpSetOption(x.request, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self);
  // Our own deadline bounds the exchange; WinHTTP's own limits only end
  // what an abandoned exchange may still be waiting for.
  int io_ms = timeout_.count() > 0
                  ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count() + 1000)
                  : 0;
  WinHttpSetTimeouts(x.request, 0, kConnectTimeoutMs, io_ms, io_ms);
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  // A connection whose root only we vouched for serves this request alone:
  // pooled, it could carry requests of other transports (Wine pools
  // connections process-wide) that never checked it.
  if (unknown_ca_ok) features |= WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(x.request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (unknown_ca_ok) {
    DWORD sec = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(x.request, WINHTTP_OPTION_SECURITY_FLAGS, &sec, sizeof sec);
  }
  if (proxy && !proxy->user.empty()) {
    WinHttpSetCredentials(x.request, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, proxy->user.c_str(),
                          proxy->password.c_str(), nullptr);
  }
  return Ok();
}

bool Transfer::Wait(Exchange& x) {
  // The callback may run right away when the context already ended; it must
  // not find our lock held.
  Registration reg = ctx_.OnDone([&x] {
    std::lock_guard lock(x.mu);
    x.cv.notify_all();
  });
  std::unique_lock lock(x.mu);
  while (x.pending) {
    if (ctx_.Done()) return false;
    if (deadline_ && Clock::now() >= *deadline_) return false;
    auto until = Clock::now() + std::chrono::milliseconds(500);
    if (deadline_) until = std::min(until, *deadline_);
    x.cv.wait_until(lock, until);
  }
  return true;
}

// Completes one asynchronous WinHTTP step that `issued` started.
Status Transfer::Step(Exchange& x, BOOL issued) {
  if (!issued) {
    DWORD err = GetLastError();
    x.Complete(err, 0);
    return Fail(Failure(WinHttpText(err)));
  }
  if (!Wait(x)) return Fail(WaitFailure(ctx_.Done()));
  std::lock_guard lock(x.mu);
  if (x.error == 0) return Ok();
  if (x.error == ERROR_WINHTTP_SECURE_FAILURE) return Fail(Failure(SecureFailureText(x.secure_flags)));
  return Fail(Failure(WinHttpText(x.error)));
}

Status Transfer::SendAndReceive(Exchange& x, const Request& req) {
  std::wstring headers;
  for (const Header& h : req.headers) headers += win32::Widen(h.name + ": " + h.value) + L"\r\n";
  const wchar_t* hdr = headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str();
  DWORD hdr_len = headers.empty() ? 0 : static_cast<DWORD>(-1L);
  if (body_reader_) {
    x.Begin();
    TQ_TRY(Step(
        x, WinHttpSendRequest(x.request, hdr, hdr_len, WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(body_size_), 0)));
    // The exchange owns the buffer: a write abandoned on cancellation may
    // still read it until the handle is gone.
    x.buf.resize(kReadChunk);
    for (;;) {
      auto n = body_reader_(x.buf.data(), x.buf.size());
      if (!n) return Fail(Error::Wrapped(Failure(n.error().message()).message(), n.error()));
      if (*n == 0) break;
      x.Begin();
      TQ_TRY(Step(x, WinHttpWriteData(x.request, x.buf.data(), static_cast<DWORD>(*n), nullptr)));
    }
  } else {
    x.send_body = *body_;
    const std::string& body = x.send_body;
    void* data = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
    x.Begin();
    TQ_TRY(Step(x, WinHttpSendRequest(x.request, hdr, hdr_len, data, static_cast<DWORD>(body.size()),
                                      static_cast<DWORD>(body.size()), 0)));
  }
  x.Begin();
  TQ_TRY(Step(x, WinHttpReceiveResponse(x.request, nullptr)));
  return Ok();
}

// Sends the host a bare HEAD request over a handshake that the system store
// need not trust, and checks the presented chain against the extra roots.
Status Transfer::VerifyWithExtraRoots(const Target& t) {
  auto* probe = new Exchange();
  Status opened = Open(*probe, t, L"HEAD", /*unknown_ca_ok=*/true);
  Status done = opened;
  if (opened) {
    probe->Begin();
    // The handshake is what counts; the answer is not awaited (some servers
    // never answer HEAD) and the connection goes with the probe.
    done = Step(*probe,
                WinHttpSendRequest(probe->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
  }
  if (done) {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(probe->request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
      done = Fail(Failure("tls: no server certificate"));
    } else {
      std::shared_ptr<const Roots> roots = transport_->ExtraRoots();
      Status ok = CheckChain(cert, cert->hCertStore, *roots);
      if (ok) {
        verified_cert_ = CertDer(cert);
      } else {
        done = Fail(Failure(ok.error().message()));
      }
      CertFreeCertificateContext(cert);
    }
  }
  Close(probe);
  return done;
}

Status Transfer::Start(const Request& req) {
  method_ = req.method.empty() ? "GET" : req.method;
  url_ = req.url;
  body_ = &req.body;  // copied into the exchange when sent
  body_reader_ = req.body_reader;
  body_size_ = req.body_size;
  if (ctx_.Done()) return Fail(WaitFailure(true));
  // WinHTTP counts a request body in 32 bits.
  if (std::max(body_size_, req.body.size()) > 0xffffffffu) {
    return Fail(Failure("request body larger than 4294967295 bytes"));
  }
  TQ_ASSIGN_OR_RETURN(Target t, ParseTarget());
  std::wstring method = win32::Widen(method_);

  bool extra = t.https && transport_->HasExtraRoots();
  bool via_extra = extra && transport_->NeedsExtraRoots(t.HostPort());
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (via_extra) TQ_TRY(VerifyWithExtraRoots(t));
    x_ = new Exchange();
    if (via_extra) x_->expected_certs.insert(verified_cert_);
    TQ_TRY(Open(*x_, t, method, via_extra));
    Status sent = SendAndReceive(*x_, req);
    if (!sent) {
      bool refused = false;
      {
        std::lock_guard lock(x_->mu);
        refused = IsHandshakeFailure(x_->error);
      }
      // Refused in the handshake, before anything was sent: the extra roots
      // may vouch for the server (the check decides; this only routes).
      if (extra && !via_extra && refused) {
        Close(x_);
        x_ = nullptr;
        transport_->MarkNeedsExtraRoots(t.HostPort());
        via_extra = true;
        continue;
      }
      return sent;
    }
    break;
  }
  {
    std::lock_guard lock(x_->mu);
    if (x_->cert_mismatch) return Fail(Failure("x509: server certificate changed after verification"));
  }
  headers_at_ = std::chrono::system_clock::now();
  headers_done_ = true;
  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(x_->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Fail(Failure(WinHttpText(GetLastError())));
  }
  status_ = static_cast<int>(code);
  DWORD len = 0;
  WinHttpQueryHeaders(x_->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len,
                      WINHTTP_NO_HEADER_INDEX);
  if (len > 0) {
    std::wstring raw(len / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(x_->request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &len,
                            WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(len / sizeof(wchar_t));
      std::string text = win32::Narrow(raw);
      size_t pos = text.find("\r\n");  // the status line
      while (pos != std::string::npos && pos + 2 < text.size()) {
        size_t start = pos + 2;
        pos = text.find("\r\n", start);
        std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers_.push_back(
            Header{std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1)))});
      }
    }
  }
  // WinHTTP (Wine's at least) ends a body cut short as if it were whole:
  // hold it to the length the response announced, as the Linux client does.
  bool no_body = method_ == "HEAD" || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
  if (auto cl = FindHeader(headers_, "Content-Length"); cl && !no_body && !FindHeader(headers_, "Transfer-Encoding")) {
    uint64_t n = 0;
    auto text = TrimSpace(*cl);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) content_length_ = n;
  }
  x_->buf.resize(kReadChunk);
  return Ok();
}

Result<size_t> Transfer::Read(char* buf, size_t cap) {
  if (cap == 0 || eof_) return 0;
  if (x_ == nullptr) return Fail("http: read on closed response body");
  if (ctx_.Done()) return Fail(WaitFailure(true));
  DWORD want = static_cast<DWORD>(std::min<size_t>(cap, x_->buf.size()));
  x_->Begin();
  TQ_TRY(Step(*x_, WinHttpReadData(x_->request, x_->buf.data(), want, nullptr)));
  DWORD n = 0;
  {
    std::lock_guard lock(x_->mu);
    n = x_->bytes;
  }
  if (n == 0) {
    if (content_length_ && body_read_ < *content_length_) {
      return Fail(Failure(fmt::format("unexpected EOF after {} of {} body bytes", body_read_, *content_length_)));
    }
    eof_ = true;
    return 0;
  }
  body_read_ += n;
  std::memcpy(buf, x_->buf.data(), n);
  SecureZeroMemory(x_->buf.data(), n);  // bodies may carry secrets
  return static_cast<size_t>(n);
}

Result<std::string> Transfer::ReadAll(size_t max_body) {
  std::string out;
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    TQ_ASSIGN_OR_RETURN(size_t n, Read(chunk.data(), chunk.size()));
    if (n == 0) return out;
    if (out.size() + n > max_body) return Fail(Failure(fmt::format("response body larger than {} bytes", max_body)));
    out.append(chunk.data(), n);
  }
}

// Closes the handles without waiting: a step still pending ends on its own
// time (WinHTTP may finish it before it notices the close), and the exchange
// is freed when WinHTTP reports the request handle gone.
void Transfer::Close(Exchange* x) {
  if (x == nullptr) return;
  if (x->request == nullptr) {
    if (x->connect != nullptr) WinHttpCloseHandle(x->connect);
    delete x;
    return;
  }
  WinHttpCloseHandle(x->request);
  if (x->connect != nullptr) WinHttpCloseHandle(x->connect);
  bool free_now = false;
  {
    std::lock_guard lock(x->mu);
    x->abandoned = true;
    free_now = x->closing;
  }
  if (free_now) delete x;
}

void Transfer::Finish() {
  Close(x_);
  x_ = nullptr;
}

class WinBodyStream final : public BodyStream {
 public:
  explicit WinBodyStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~WinBodyStream() override { Close(); }
  Result<size_t> Read(char* buf, size_t cap) override {
    if (!t_) return Fail("http: read on closed response body");
    return t_->Read(buf, cap);
  }
  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

Status CheckChainWithRoots(const std::vector<std::string>& chain_der, const std::string& roots_pem) {
  if (chain_der.empty()) return Fail("x509: no certificate");
  HCERTSTORE presented = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (presented == nullptr) return Fail("x509: cannot open certificate store");
  PCCERT_CONTEXT leaf = nullptr;
  for (const std::string& der : chain_der) {
    PCCERT_CONTEXT added = nullptr;
    CertAddEncodedCertificateToStore(presented, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                     leaf == nullptr ? &added : nullptr);
    if (leaf == nullptr) leaf = added;
  }
  Status st =
      leaf == nullptr ? Status(Fail("x509: malformed certificate")) : CheckChain(leaf, presented, Roots(roots_pem));
  if (leaf != nullptr) CertFreeCertificateContext(leaf);
  CertCloseStore(presented, 0);
  return st;
}

size_t TrustStoreBuilds() { return g_store_builds.load(std::memory_order_relaxed); }

Result<std::shared_ptr<Transport>> Transport::New(const TransportOptions& opts) {
  TQ_ASSIGN_OR_RETURN(auto t, WinTransport::Create(opts));
  return std::shared_ptr<Transport>(std::move(t));
}

Result<Response> WinTransport::Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                                  size_t max_body) {
  Transfer t(shared_from_this(), ctx, timeout);
  TQ_TRY(t.Start(req));
  Response resp;
  resp.status = t.status();
  resp.headers = std::move(t.headers());
  resp.headers_at = t.headers_at();
  TQ_ASSIGN_OR_RETURN(resp.body, t.ReadAll(max_body));
  return resp;
}

Result<StreamedResponse> WinTransport::Stream(const Context& ctx, const Request& req,
                                              std::chrono::nanoseconds timeout) {
  auto t = std::make_unique<Transfer>(shared_from_this(), ctx, timeout);
  TQ_TRY(t->Start(req));
  StreamedResponse resp;
  resp.status = t->status();
  resp.headers = t->headers();
  resp.headers_at = t->headers_at();
  resp.body = std::make_unique<WinBodyStream>(std::move(t));
  return resp;
}

}  // namespace tq::http
