// The HTTP seam over libcurl (OpenSSL backend).
//
// Each exchange runs on a multi handle driven by the calling thread, so a
// streamed body is pulled from the socket only as fast as the caller reads it
// and a cancelled context wakes the poll at once (curl_multi_wakeup from the
// context's OnDone callback). Idle multi/easy pairs are pooled: the multi
// handle owns the connection cache, so handing the pair to the next exchange
// reuses its kept-alive connection. DNS and TLS sessions are shared across
// pairs through a share handle (both are safe to share between threads;
// curl's connection-cache sharing is not, hence the pool).
//
// Trust: curl would parse the whole system CA bundle for every new TLS
// connection (its store cache is off when a CA path is built in). Instead one
// X509_STORE per set of roots is built per process and installed on each
// connection's SSL_CTX; it is rebuilt only when a CA file changes.
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/file_stamp.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/common.h"
#include "internal/http/http.h"

namespace tq::http {
namespace {

// Bytes a streamed body may hold ahead of the reader before curl is paused.
constexpr size_t kStreamAhead = 256 * 1024;
constexpr size_t kMaxIdlePairs = 8;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HasPrefixNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::atomic<size_t> g_store_builds{0};

// Identity of a file's current contents, as far as stat can tell.

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every CERTIFICATE block that parses; other blocks and text are skipped.
std::vector<X509*> ParseRoots(const std::string& pem) {
  std::vector<X509*> roots;
  if (pem.empty()) return roots;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return roots;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) roots.push_back(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return roots;
}

// Where this libcurl looks for the system roots (its built-in CA file and
// path), asked once.
struct SystemRootPaths {
  std::string file, dir;
};

SystemRootPaths SystemPaths() {
  static const SystemRootPaths paths = [] {
    SystemRootPaths p;
    if (CURL* e = curl_easy_init()) {
      char* v = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &v) == CURLE_OK && v != nullptr) p.file = v;
      v = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAPATH, &v) == CURLE_OK && v != nullptr) p.dir = v;
      curl_easy_cleanup(e);
    }
    return p;
  }();
  return paths;
}

// A directory OpenSSL can look roots up in: it has "<8 hex digits>.<n>" links.
bool HasHashLinks(const std::string& dir) {
  if (dir.empty()) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    auto dot = name.find('.');
    if (dot != 8 || name.size() < 10) continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The process's trust stores: the system roots, and for each set of extra
// roots (a PEM file or PEM bytes) the system roots plus those.
class TrustStores {
 public:
  // Never destroyed: connections on other threads may still use it at exit.
  static TrustStores& Get() {
    static auto* stores = new TrustStores();
    return *stores;
  }
  TrustStores(const TrustStores&) = delete;
  TrustStores& operator=(const TrustStores&) = delete;

  // A reference the caller frees; nullptr when OpenSSL is out of memory.
  X509_STORE* For(const std::string& extra_file, const std::string& extra_pem) {
    std::lock_guard lock(mu_);
    const SystemRootPaths& sys = SystemPaths();
    std::optional<FileStamp> sys_stamp = StampOf(sys.file);
    if (system_ == nullptr || sys_stamp != system_stamp_) {
      X509_STORE* fresh = NewStore(sys);
      if (fresh == nullptr) return nullptr;
      Replace(system_, fresh);
      system_stamp_ = sys_stamp;
      for (auto& [key, entry] : extra_) X509_STORE_free(entry.store);
      extra_.clear();
    }
    X509_STORE* out = system_;
    if (!extra_file.empty() || !extra_pem.empty()) {
      std::string key = extra_file.empty() ? "pem:" + extra_pem : "file:" + extra_file;
      Entry& e = extra_[key];
      std::optional<FileStamp> stamp = StampOf(extra_file);
      if (e.store == nullptr || stamp != e.stamp) {
        // A file that cannot be read now keeps the roots it had (a partial
        // write shows up as a further change and is re-read then).
        if (e.store == nullptr || stamp) {
          X509_STORE* fresh = CopyOfSystem(sys);
          if (fresh == nullptr) return nullptr;
          for (X509* cert : ParseRoots(extra_file.empty() ? extra_pem : ReadWhole(extra_file))) {
            X509_STORE_add_cert(fresh, cert);  // duplicates of system roots are harmless
            X509_free(cert);
          }
          ERR_clear_error();
          Replace(e.store, fresh);
        }
        e.stamp = stamp;
      }
      out = e.store;
    }
    X509_STORE_up_ref(out);
    return out;
  }

 private:
  struct Entry {
    X509_STORE* store = nullptr;
    std::optional<FileStamp> stamp;
  };
  TrustStores() = default;
  static void Replace(X509_STORE*& slot, X509_STORE* fresh) {
    X509_STORE_free(slot);
    slot = fresh;
  }
  // The system roots as curl would load them: its CA file parsed now, its CA
  // directory looked up by subject hash when needed. Verification flags as
  // curl sets them on its own store.
  static X509_STORE* NewStore(const SystemRootPaths& sys) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (sys.file.empty() && sys.dir.empty()) {
      X509_STORE_set_default_paths(store);
    } else if (HasHashLinks(sys.dir)) {
      // The directory holds the same roots as the file, one per subject hash:
      // only the issuers a handshake asks for are read, once each, so a
      // one-shot command does not parse the whole bundle either.
      X509_STORE_load_path(store, sys.dir.c_str());
    } else {
      if (!sys.file.empty()) X509_STORE_load_file(store, sys.file.c_str());
      if (!sys.dir.empty()) X509_STORE_load_path(store, sys.dir.c_str());
    }
    ERR_clear_error();
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    g_store_builds.fetch_add(1, std::memory_order_relaxed);
    return store;
  }
  // The system roots already parsed, shared by reference, plus the same
  // directory lookup.
  X509_STORE* CopyOfSystem(const SystemRootPaths& sys) const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    if (STACK_OF(X509)* certs = X509_STORE_get1_all_certs(system_)) {
      for (int i = 0; i < sk_X509_num(certs); ++i) X509_STORE_add_cert(store, sk_X509_value(certs, i));
      sk_X509_pop_free(certs, X509_free);
    }
    if (sys.file.empty() && sys.dir.empty()) {
      X509_STORE_set_default_paths(store);  // no file known: defaults again
    } else if (!sys.dir.empty()) {
      X509_STORE_load_path(store, sys.dir.c_str());
    }
    ERR_clear_error();
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    g_store_builds.fetch_add(1, std::memory_order_relaxed);
    return store;
  }

  std::mutex mu_;
  X509_STORE* system_ = nullptr;
  std::optional<FileStamp> system_stamp_;
  std::map<std::string, Entry> extra_;
};

struct Pair {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  Result<Response> Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                      size_t max_body) override;
  Result<StreamedResponse> Stream(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout) override;
  static Result<std::shared_ptr<CurlTransport>> Create(const TransportOptions& opts);
  ~CurlTransport() override;

  Result<Pair> Acquire();
  void Release(Pair p, bool reusable);
  // Trust and proxy settings of this transport on a freshly reset handle.
  void Configure(CURL* easy, const std::string& url) const;

 private:
  CurlTransport() = default;
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);
  static CURLcode SslCtx(CURL*, void* ssl_ctx, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;
  std::string extra_ca_file_, extra_ca_pem_;
  std::string fixed_proxy_;
  std::string env_https_proxy_, env_http_proxy_, env_no_proxy_;
  std::mutex pool_mu_;
  std::vector<Pair> idle_;
};

void CurlTransport::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlTransport*>(self)->share_mu_[data].lock();
}
void CurlTransport::Unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlTransport*>(self)->share_mu_[data].unlock();
}

// Runs for each new TLS connection: the process's shared store replaces the
// context's own (empty: CAINFO and CAPATH are cleared).
CURLcode CurlTransport::SslCtx(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<CurlTransport*>(self);
  X509_STORE* store = TrustStores::Get().For(t->extra_ca_file_, t->extra_ca_pem_);
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

Result<std::shared_ptr<CurlTransport>> CurlTransport::Create(const TransportOptions& opts) {
  GlobalInit();
  std::shared_ptr<CurlTransport> t(new CurlTransport());
  t->share_ = curl_share_init();
  if (t->share_ == nullptr) return Fail("creating HTTP transport: curl_share_init failed");
  curl_share_setopt(t->share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
  curl_share_setopt(t->share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
  curl_share_setopt(t->share_, CURLSHOPT_USERDATA, t.get());
  curl_share_setopt(t->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(t->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  t->extra_ca_file_ = opts.extra_ca_file;
  if (opts.extra_ca_file.empty()) t->extra_ca_pem_ = opts.extra_ca_pem;

  if (!opts.proxy.empty()) {
    t->fixed_proxy_ = opts.proxy;
  } else {
    // Read once, like the environment-proxy lookup of common HTTP stacks; the
    // upper-case names win when both are set.
    t->env_https_proxy_ = detail::GetEnvAny("HTTPS_PROXY", "https_proxy");
    t->env_http_proxy_ = detail::GetEnvAny("HTTP_PROXY", "http_proxy");
    t->env_no_proxy_ = detail::GetEnvAny("NO_PROXY", "no_proxy");
  }
  return t;
}

CurlTransport::~CurlTransport() {
  for (Pair& p : idle_) {
    curl_easy_cleanup(p.easy);
    curl_multi_cleanup(p.multi);
  }
  if (share_ != nullptr) curl_share_cleanup(share_);
}

Result<Pair> CurlTransport::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      Pair p = idle_.back();
      idle_.pop_back();
      curl_easy_reset(p.easy);
      return p;
    }
  }
  Pair p{curl_multi_init(), curl_easy_init()};
  if (p.multi == nullptr || p.easy == nullptr) {
    if (p.easy) curl_easy_cleanup(p.easy);
    if (p.multi) curl_multi_cleanup(p.multi);
    return Fail("creating HTTP request: curl initialisation failed");
  }
  return p;
}

void CurlTransport::Release(Pair p, bool reusable) {
  if (reusable) {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdlePairs) {
      idle_.push_back(p);
      return;
    }
  }
  curl_easy_cleanup(p.easy);
  curl_multi_cleanup(p.multi);
}

void CurlTransport::Configure(CURL* easy, const std::string& url) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  // curl's own per-handle store cache would keep serving a store this
  // transport has since replaced.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &CurlTransport::SslCtx);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<CurlTransport*>(this));
  // The proxy is always set explicitly ("" = none) so curl's own environment
  // lookup, which ignores upper-case HTTP_PROXY, never applies.
  if (!fixed_proxy_.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXY, fixed_proxy_.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  } else {
    // Like the environment-proxy convention, loopback never goes through the
    // proxy whatever NO_PROXY says: the TQ Service lives there.
    const std::string& proxy = HasPrefixNoCase(url, "https://") ? env_https_proxy_ : env_http_proxy_;
    auto parsed = ParseURL(url);
    bool loopback = parsed.has_value() && IsLoopbackAddress(ToLower(parsed->host));
    curl_easy_setopt(easy, CURLOPT_PROXY, loopback ? "" : proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, env_no_proxy_.c_str());
  }
}

// One exchange on a pooled pair, driven by the calling thread.
class Transfer {
 public:
  Transfer(std::shared_ptr<CurlTransport> transport, const Context& ctx, std::chrono::nanoseconds timeout)
      : transport_(std::move(transport)), ctx_(ctx), timeout_(timeout) {}
  ~Transfer() { Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `owned` copies the request body (streamed exchanges outlive the caller's
  // Request); otherwise it is read in place.
  Status Start(const Request& req, bool owned);
  void SetBounded() { bounded_ = true; }
  void SetMaxBody(size_t n) { max_body_ = n; }
  Status WaitHeaders() {
    return Drive([this] { return headers_done_; });
  }
  // Reads the rest of the body (bounded by SetMaxBody).
  Result<std::string> ReadAll();
  Result<size_t> Read(char* buf, size_t cap);
  void Finish();

  int status() const { return status_; }
  std::vector<Header>& headers() { return headers_; }
  std::chrono::system_clock::time_point headers_at() const { return headers_at_; }

 private:
  template <typename Pred>
  Status Drive(Pred ready);
  Error TransferError(CURLcode code) const;
  Error Failure(std::string detail) const {
    return Error(fmt::format("{} \"{}\": {}", http::detail::OpName(method_), url_, detail));
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);

  std::shared_ptr<CurlTransport> transport_;
  Context ctx_;
  std::chrono::nanoseconds timeout_;
  Pair pair_;
  bool added_ = false;
  Registration wake_;
  curl_slist* headers_list_ = nullptr;
  std::string method_, url_;
  std::string owned_body_;
  std::function<Result<size_t>(char*, size_t)> body_reader_;
  std::optional<Error> reader_error_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Response side.
  int status_ = 0;
  std::vector<Header> headers_;
  std::chrono::system_clock::time_point headers_at_{};
  bool headers_done_ = false;
  std::string body_;
  size_t body_off_ = 0;
  bool bounded_ = false;  // pause curl instead of growing body_ without limit
  bool paused_ = false;
  size_t max_body_ = static_cast<size_t>(-1);
  size_t body_total_ = 0;
  bool too_large_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

Status Transfer::Start(const Request& req, bool owned) {
  TQ_ASSIGN_OR_RETURN(pair_, transport_->Acquire());
  method_ = req.method.empty() ? "GET" : req.method;
  url_ = req.url;
  CURL* e = pair_.easy;
  transport_->Configure(e, url_);
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  if (timeout_.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  // Method and body.
  bool has_body = !req.body.empty() || req.body_reader;
  if (req.body_reader) {
    body_reader_ = req.body_reader;
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    if (method_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET" && req.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    const char* data = req.body.data();
    if (owned) {
      owned_body_ = req.body;
      data = owned_body_.data();
    }
    if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "POST" || has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
  }

  // Request headers exactly as given; curl's own defaults that a plain
  // client would not send are removed.
  bool has_ctype = false, has_accept = false;
  auto append = [this](const std::string& line) { headers_list_ = curl_slist_append(headers_list_, line.c_str()); };
  for (const Header& h : req.headers) {
    if (HasPrefixNoCase(h.name, "content-type") && h.name.size() == 12) has_ctype = true;
    if (HasPrefixNoCase(h.name, "accept") && h.name.size() == 6) has_accept = true;
    // "Name;" is curl's way of sending a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_ctype) append("Content-Type:");
  if (!has_accept) append("Accept:");
  append("Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_list_);

  if (CURLMcode mc = curl_multi_add_handle(pair_.multi, e); mc != CURLM_OK) {
    return Fail(Failure(curl_multi_strerror(mc)));
  }
  added_ = true;
  CURLM* multi = pair_.multi;
  wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
  return Ok();
}

template <typename Pred>
Status Transfer::Drive(Pred ready) {
  for (;;) {
    if (ready()) return Ok();
    if (done_) {
      if (result_ != CURLE_OK) return Fail(TransferError(result_));
      return Ok();
    }
    if (auto err = ctx_.Err()) return Fail(Error::Wrapped(Failure(err->message()).message(), *err));
    int running = 0;
    CURLMcode mc = curl_multi_perform(pair_.multi, &running);
    if (mc != CURLM_OK) {
      done_ = true;
      result_ = CURLE_FAILED_INIT;
      return Fail(Failure(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(pair_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) continue;
    // Sleeps until socket activity, curl's own timer, or a wake-up from a
    // cancelled context.
    curl_multi_poll(pair_.multi, nullptr, 0, 1000, nullptr);
  }
}

Error Transfer::TransferError(CURLcode code) const {
  if (too_large_) return Failure(fmt::format("response body larger than {} bytes", max_body_));
  if (reader_error_) return Error::Wrapped(Failure(reader_error_->message()).message(), *reader_error_);
  if (code == CURLE_OPERATION_TIMEDOUT && timeout_.count() > 0) {
    const char* where = headers_done_ ? "(Client.Timeout or context cancellation while reading body)"
                                      : "(Client.Timeout exceeded while awaiting headers)";
    return Error::Wrapped(Failure(fmt::format("context deadline exceeded {}", where)).message(), ErrDeadlineExceeded);
  }
  std::string detail = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  return Failure(detail);
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  if (HasPrefixNoCase(line, "HTTP/")) {
    // A new response (interim, redirect or final) starts.
    t->headers_.clear();
    t->headers_done_ = false;
    t->status_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t->status_ = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->headers_at_ = std::chrono::system_clock::now();
    int code = t->status_;
    bool interim = code >= 100 && code < 200;
    bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    FindHeader(t->headers_, "Location").has_value();
    if (!interim && !redirect) t->headers_done_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers_.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
  return size * n;
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (!t->headers_done_) {
    t->headers_done_ = true;
    t->headers_at_ = std::chrono::system_clock::now();
  }
  if (t->bounded_ && t->body_.size() - t->body_off_ >= kStreamAhead) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->body_total_ + len > t->max_body_) {
    t->too_large_ = true;
    return 0;
  }
  if (t->body_off_ > 0 && t->body_off_ >= t->body_.size() / 2) {
    OPENSSL_cleanse(t->body_.data(), t->body_off_);
    t->body_.erase(0, t->body_off_);
    t->body_off_ = 0;
  }
  t->body_.append(data, len);
  t->body_total_ += len;
  return len;
}

size_t Transfer::OnRead(char* buf, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto r = t->body_reader_(buf, size * n);
  if (!r) {
    t->reader_error_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

Result<std::string> Transfer::ReadAll() {
  TQ_TRY(Drive([] { return false; }));
  std::string out = std::move(body_);
  if (body_off_ > 0) out.erase(0, body_off_);
  body_.clear();
  body_off_ = 0;
  return out;
}

Result<size_t> Transfer::Read(char* buf, size_t cap) {
  if (cap == 0) return 0;
  TQ_TRY(Drive([this] { return body_off_ < body_.size(); }));
  size_t avail = body_.size() - body_off_;
  if (avail == 0) return 0;  // finished cleanly
  size_t n = std::min(cap, avail);
  std::memcpy(buf, body_.data() + body_off_, n);
  body_off_ += n;
  if (body_off_ == body_.size()) {
    // Bodies may carry secrets; consumed bytes do not linger in our buffer.
    OPENSSL_cleanse(body_.data(), body_.size());
    body_.clear();
    body_off_ = 0;
  }
  if (paused_ && body_.size() - body_off_ < kStreamAhead) {
    paused_ = false;
    curl_easy_pause(pair_.easy, CURLPAUSE_CONT);  // may deliver held data right here
  }
  return n;
}

void Transfer::Finish() {
  wake_.Release();
  if (pair_.easy == nullptr) return;
  bool reusable = true;
  if (added_) {
    // Removing an unfinished transfer makes curl close its connection, so
    // the pair goes back to the pool without it.
    if (curl_multi_remove_handle(pair_.multi, pair_.easy) != CURLM_OK) reusable = false;
    added_ = false;
  }
  curl_easy_setopt(pair_.easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(pair_.easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers_list_);
  headers_list_ = nullptr;
  transport_->Release(pair_, reusable);
  pair_ = Pair{};
}

class CurlBodyStream final : public BodyStream {
 public:
  explicit CurlBodyStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBodyStream() override { Close(); }
  Result<size_t> Read(char* buf, size_t cap) override {
    if (!t_) return Fail("http: read on closed response body");
    return t_->Read(buf, cap);
  }
  void Close() override { t_.reset(); }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

size_t TrustStoreBuilds() { return g_store_builds.load(std::memory_order_relaxed); }

Result<std::shared_ptr<Transport>> Transport::New(const TransportOptions& opts) {
  TQ_ASSIGN_OR_RETURN(auto t, CurlTransport::Create(opts));
  return std::shared_ptr<Transport>(std::move(t));
}

Result<Response> CurlTransport::Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                                   size_t max_body) {
  Transfer t(shared_from_this(), ctx, timeout);
  t.SetMaxBody(max_body);
  TQ_TRY(t.Start(req, /*owned=*/false));
  TQ_TRY(t.WaitHeaders());
  Response resp;
  resp.status = t.status();
  resp.headers = std::move(t.headers());
  resp.headers_at = t.headers_at();
  TQ_ASSIGN_OR_RETURN(resp.body, t.ReadAll());
  return resp;
}

Result<StreamedResponse> CurlTransport::Stream(const Context& ctx, const Request& req,
                                               std::chrono::nanoseconds timeout) {
  auto t = std::make_unique<Transfer>(shared_from_this(), ctx, timeout);
  t->SetBounded();
  TQ_TRY(t->Start(req, /*owned=*/true));
  TQ_TRY(t->WaitHeaders());
  StreamedResponse resp;
  resp.status = t->status();
  resp.headers = t->headers();
  resp.headers_at = t->headers_at();
  resp.body = std::make_unique<CurlBodyStream>(std::move(t));
  return resp;
}

}  // namespace tq::http
