// The general HTTP/1.1 transport on Linux: our own exchange over TCP, with
// TLS from OpenSSL, HTTP proxies and redirects.
//
// One SSL_CTX per transport and trust-store generation: the process's shared
// X509_STORE is installed once, not parsed per connection, and the context
// keeps the client's TLS sessions so a new connection resumes when the server
// allows. A TLS connection runs over TcpConn through a small BIO, so its
// reads and writes keep TcpConn's deadlines and its wake-up on Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/common.h"
#include "internal/http/exchange.h"
#include "internal/http/resolve.h"
#include "internal/http/trust.h"

namespace tq::http {
namespace detail {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 30s;
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxProxyHead = 64 * 1024;

std::atomic<size_t> g_resumed{0};

int ParsePort(const std::string& s, int dflt) {
  int port = dflt;
  if (!s.empty()) std::from_chars(s.data(), s.data() + s.size(), port);
  return port;
}

std::string HostPort(const std::string& host, int port) {
  bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("{}:{}", ipv6 ? "[" + host + "]" : host, port);
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- proxies ---------------------------------------------------------------

struct Proxy {
  std::string host;
  int port = 1080;
  std::string auth;  // "Basic ..." or empty
};

// A proxy URL as curl takes it: the scheme may be left out (http), the port
// defaults to 1080, credentials go as Basic auth.
Result<Proxy> ParseProxy(const std::string& raw) {
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  auto u = ParseURL(text);
  if (!u) return Fail(fmt::format("invalid proxy URL {:?}", raw));
  if (u->scheme != "http") return Fail(fmt::format("unsupported proxy scheme {:?}", u->scheme));
  if (u->host.empty()) return Fail(fmt::format("invalid proxy URL {:?}", raw));
  Proxy p;
  p.host = u->host;
  p.port = ParsePort(u->port, 1080);
  if (!u->userinfo.empty()) p.auth = "Basic " + Base64(PercentDecode(u->userinfo));
  return p;
}

Result<TcpConn> Connect(const Context& ctx, const std::string& host, int port,
                        std::optional<Clock::time_point> deadline) {
  std::vector<std::string> addrs;
  if (IsIPLiteral(host) || IsLoopbackAddress(ToLower(host))) {
    addrs.push_back(host);
  } else {
    TQ_ASSIGN_OR_RETURN(addrs, Resolve(ctx, host, deadline));
  }
  std::optional<Error> last;
  for (const std::string& a : addrs) {
    auto left = *deadline - Clock::now();
    if (left <= 0ns)
      return Fail(Error::Wrapped(fmt::format("dial tcp {}: i/o timeout", HostPort(a, port)), ErrIOTimeout));
    auto c = TcpConn::Dial(ctx, a, port, left);
    if (c) {
      int fd = c->NativeHandle();
      int one = 1, idle = 60;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return c;
    }
    last = c.error();
    if (ctx.Done() || Is(c.error(), ErrIOTimeout)) break;
  }
  return Fail(*last);
}

// ---- TLS -------------------------------------------------------------------

// The client's sessions, one per origin, for resumption.
class SessionCache {
 public:
  ~SessionCache() { Clear(); }
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lk(mu_);
    SSL_SESSION*& slot = sessions_[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = s;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
    sessions_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

class TlsWire final : public Wire {
 public:
  TlsWire(TcpConn tcp, std::shared_ptr<SessionCache> cache, std::string key)
      : tcp_(std::move(tcp)), cache_(std::move(cache)), key_(std::move(key)) {}
  ~TlsWire() override {
    if (ssl_ == nullptr) return;
    // Dropping a connection is no fault of its session: without this,
    // SSL_free marks the session not resumable.
    if (SSL_is_init_finished(ssl_)) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
  }

  // Handshakes as a client of `host` (a name or an address literal).
  Status Handshake(SSL_CTX* ctx, const std::string& host, int port);

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data(), chunk);
      if (n <= 0) return Fail(IoError(n, "write"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Result<size_t> Read(char* buf, size_t cap) override {
    if (!rbuf_.empty()) {
      size_t k = std::min(cap, rbuf_.size());
      std::memcpy(buf, rbuf_.data(), k);
      rbuf_.erase(0, k);
      return k;
    }
    TQ_ASSIGN_OR_RETURN(size_t n, ReadRaw(buf, cap));
    // A body that runs to the end of the stream may have been cut short by
    // anyone on the path unless TLS itself was ended.
    if (n == 0 && cut_) return Fail(Error("unexpected EOF"));
    return n;
  }
  Result<std::string> ReadLine(size_t max_bytes) override {
    size_t scanned = 0;
    for (;;) {
      size_t nl = rbuf_.find('\n', scanned);
      if (nl != std::string::npos) {
        if (nl > max_bytes) return Fail(ErrLineTooLong);
        std::string line = rbuf_.substr(0, nl);
        rbuf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (rbuf_.size() > max_bytes) return Fail(ErrLineTooLong);
      scanned = rbuf_.size();
      char buf[16 * 1024];
      TQ_ASSIGN_OR_RETURN(size_t n, ReadRaw(buf, sizeof buf));
      if (n == 0) {
        if (rbuf_.empty()) return Fail(ErrEOF);
        std::string line = std::move(rbuf_);
        rbuf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      rbuf_.append(buf, n);
    }
  }
  size_t Buffered() const override { return rbuf_.size() + static_cast<size_t>(SSL_pending(ssl_)); }
  void SetDeadline(std::optional<Clock::time_point> d) override {
    tcp_.SetReadDeadline(d);
    tcp_.SetWriteDeadline(d);
  }
  void Close() override { tcp_.Close(); }
  bool Stale() override { return Buffered() > 0 || tcp_.Buffered() > 0 || SocketStale(tcp_); }

  static int OnNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* w = static_cast<TlsWire*>(SSL_get_app_data(ssl));
    if (w == nullptr || !w->cache_) return 0;
    w->cache_->Put(w->key_, s);
    return 1;  // the cache owns it now
  }

 private:
  Result<size_t> ReadRaw(char* buf, size_t cap) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(cap, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    // The peer closed without close_notify: the end of the stream for a
    // line or a framed body (a short one still shows as one); Read refuses
    // it as the end of a body that runs to the close.
    if (e == SSL_ERROR_SYSCALL && !io_err_ && ERR_peek_error() == 0) {
      cut_ = true;
      return 0;
    }
    return Fail(IoError(n, "read"));
  }
  Error IoError(int rc, const char* op) {
    if (io_err_) {
      Error e = *io_err_;
      io_err_.reset();
      return e;
    }
    int e = SSL_get_error(ssl_, rc);
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      return Error(fmt::format("OpenSSL SSL_{}: {}", op, buf));
    }
    return Error(
        fmt::format("OpenSSL SSL_{}: SSL_ERROR_SYSCALL{}", op, e == SSL_ERROR_SYSCALL ? "" : " " + std::to_string(e)));
  }

  static int BioWrite(BIO* b, const char* data, int len) {
    auto* w = static_cast<TlsWire*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (auto st = w->tcp_.Write(Context::Background(), std::string_view(data, static_cast<size_t>(len))); !st) {
      w->io_err_ = st.error();
      return -1;
    }
    return len;
  }
  static int BioRead(BIO* b, char* buf, int len) {
    auto* w = static_cast<TlsWire*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto n = w->tcp_.Read(Context::Background(), buf, static_cast<size_t>(len));
    if (!n) {
      w->io_err_ = n.error();
      return -1;
    }
    return static_cast<int>(*n);
  }
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tq tcp");
      BIO_meth_set_write(bm, &TlsWire::BioWrite);
      BIO_meth_set_read(bm, &TlsWire::BioRead);
      BIO_meth_set_ctrl(bm, &TlsWire::BioCtrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }

  TcpConn tcp_;
  std::shared_ptr<SessionCache> cache_;
  std::string key_;
  SSL* ssl_ = nullptr;
  std::string rbuf_;
  std::optional<Error> io_err_;  // what the socket said under the last failed TLS call
  bool cut_ = false;             // the peer closed without close_notify
};

Status TlsWire::Handshake(SSL_CTX* ctx, const std::string& host, int port) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return Fail("OpenSSL SSL_new failed");
  BIO* bio = BIO_new(Method());
  if (bio == nullptr) return Fail("OpenSSL BIO_new failed");
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl_, host.c_str());
  }
  if (SSL_SESSION* s = cache_->Get(key_)) {
    SSL_set_session(ssl_, s);
    SSL_SESSION_free(s);
  }
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1) {
    if (SSL_session_reused(ssl_)) g_resumed.fetch_add(1, std::memory_order_relaxed);
    return Ok();
  }
  long v = SSL_get_verify_result(ssl_);
  if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    ERR_clear_error();
    return Fail(fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", host));
  }
  if (v != X509_V_OK) {
    ERR_clear_error();
    return Fail(fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(v)));
  }
  if (io_err_) return Fail(IoError(rc, "connect"));
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Fail(fmt::format("OpenSSL SSL_connect: {}", buf));
  }
  return Fail(fmt::format("OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to {}", HostPort(host, port)));
}

// ---- the transport ---------------------------------------------------------

class NetTransport final : public ConnTransport {
 public:
  static Result<std::shared_ptr<NetTransport>> Create(const TransportOptions& opts) {
    auto t = std::make_shared<NetTransport>();
    t->extra_ca_file_ = opts.extra_ca_file;
    if (opts.extra_ca_file.empty()) t->extra_ca_pem_ = opts.extra_ca_pem;
    if (!opts.proxy.empty()) {
      t->fixed_ = opts.proxy;
    } else {
      // Read once; the upper-case names win when both are set.
      t->env_https_ = GetEnvAny("HTTPS_PROXY", "https_proxy");
      t->env_http_ = GetEnvAny("HTTP_PROXY", "http_proxy");
      t->env_no_proxy_ = GetEnvAny("NO_PROXY", "no_proxy");
    }
    return t;
  }
  ~NetTransport() override {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  Result<Route> Plan(const URL& u) override {
    if (u.scheme != "http" && u.scheme != "https") {
      return Fail(fmt::format("unsupported protocol scheme {:?}", u.scheme));
    }
    const bool tls = u.scheme == "https";
    const std::string origin = HostPort(u.host, ParsePort(u.port, tls ? 443 : 80));
    Route r;
    r.target = u.path.empty() ? "/" : u.path;
    if (!u.rawQuery.empty()) r.target += "?" + u.rawQuery;
    TQ_ASSIGN_OR_RETURN(std::optional<Proxy> proxy, ProxyFor(u));
    if (!proxy) {
      r.key = u.scheme + "://" + origin;
      return r;
    }
    std::string via = HostPort(proxy->host, proxy->port) + " " + proxy->auth;
    if (tls) {
      r.key = "https://" + origin + " via " + via;
    } else {
      // Through a proxy a plain request names the whole URL; one connection
      // to the proxy serves every origin.
      bool ipv6 = u.host.find(':') != std::string::npos;
      std::string hostport = ipv6 ? "[" + u.host + "]" : u.host;
      if (!u.port.empty()) hostport += ":" + u.port;
      r.target = "http://" + hostport + r.target;
      r.key = "http proxy " + via;
      if (!proxy->auth.empty()) r.extra.push_back(Header{"Proxy-Authorization", proxy->auth});
    }
    return r;
  }

  Result<std::unique_ptr<Wire>> Dial(const Context& ctx, const URL& u, const Route&,
                                     std::optional<Clock::time_point> deadline) override {
    const bool tls = u.scheme == "https";
    const int port = ParsePort(u.port, tls ? 443 : 80);
    auto connect_by = Clock::now() + kConnectTimeout;
    if (deadline && *deadline < connect_by) connect_by = *deadline;
    TQ_ASSIGN_OR_RETURN(std::optional<Proxy> proxy, ProxyFor(u));
    TQ_ASSIGN_OR_RETURN(TcpConn tcp, proxy ? Connect(ctx, proxy->host, proxy->port, connect_by)
                                           : Connect(ctx, u.host, port, connect_by));
    if (!tls) return NewTcpWire(std::move(tcp));

    // The handshake (and a tunnel's CONNECT) stop at the connect timeout
    // and when the context ends.
    tcp.SetReadDeadline(connect_by);
    tcp.SetWriteDeadline(connect_by);
    TcpConn* raw = &tcp;
    Registration wake = ctx.OnDone([raw] { raw->Close(); });
    if (proxy) TQ_TRY(Tunnel(tcp, HostPort(u.host, port), *proxy));
    wake.Release();
    auto wire = std::make_unique<TlsWire>(std::move(tcp), sessions_, HostPort(u.host, port));
    // From here the wire owns the socket.
    Wire* w = wire.get();
    wake = ctx.OnDone([w] { w->Close(); });
    TQ_ASSIGN_OR_RETURN(SSL_CTX * sctx, SslContext());
    Status st = wire->Handshake(sctx, u.host, port);
    SSL_CTX_free(sctx);
    wake.Release();
    if (!st) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail(st.error());
    }
    wire->SetDeadline(std::nullopt);
    return std::unique_ptr<Wire>(std::move(wire));
  }

  bool Reuses(const Request&) const override { return true; }
  int MaxRedirects() const override { return 10; }
  // A TLS connection is worth keeping while the server does (the idle check
  // before reuse sees when it closed): new ones cost a handshake. 118 s is
  // what curl keeps.
  std::chrono::seconds IdleFor() const override { return std::chrono::seconds(118); }

 private:
  Result<std::optional<Proxy>> ProxyFor(const URL& u) const {
    std::string raw = fixed_;
    if (raw.empty()) {
      raw = u.scheme == "https" ? env_https_ : env_http_;
      if (raw.empty()) return std::optional<Proxy>();
      // Loopback never goes through the proxy, whatever NO_PROXY says: the
      // TQ Service lives there.
      std::string host = ToLower(u.host);
      if (IsLoopbackAddress(host) || NoProxyMatches(env_no_proxy_, host)) return std::optional<Proxy>();
    }
    TQ_ASSIGN_OR_RETURN(Proxy p, ParseProxy(raw));
    return std::optional<Proxy>(std::move(p));
  }

  static Status Tunnel(TcpConn& tcp, const std::string& origin, const Proxy& proxy) {
    std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", origin, origin);
    if (!proxy.auth.empty()) req += "Proxy-Authorization: " + proxy.auth + "\r\n";
    req += "\r\n";
    Context bg = Context::Background();
    TQ_TRY(tcp.Write(bg, req));
    int status = 0;
    size_t total = 0;
    for (bool first = true;; first = false) {
      auto line = tcp.ReadLine(bg, kMaxLine);
      if (!line) {
        if (Is(line.error(), ErrEOF) || Is(line.error(), ErrLineTooLong)) {
          return Fail("Proxy CONNECT aborted");
        }
        return Fail(line.error());
      }
      total += line->size();
      if (total > kMaxProxyHead) return Fail("Proxy CONNECT aborted");
      if (first) {
        if (line->size() < 12 || !line->starts_with("HTTP/1.") ||
            std::from_chars(line->data() + 9, line->data() + 12, status).ptr != line->data() + 12) {
          return Fail("Proxy CONNECT aborted");
        }
        continue;
      }
      if (line->empty()) break;
    }
    if (status / 100 != 2) return Fail(fmt::format("CONNECT tunnel failed, response {}", status));
    // Anything the proxy sent past its reply would be taken for TLS.
    if (tcp.Buffered() > 0) return Fail("Proxy CONNECT aborted");
    return Ok();
  }

  // The SSL_CTX of the current trust store (a reference the caller frees):
  // a changed CA file gives a new one, and sessions of the old go with it.
  Result<SSL_CTX*> SslContext() {
    X509_STORE* store = SharedTrustStore(extra_ca_file_, extra_ca_pem_);
    if (store == nullptr) return Fail("OpenSSL: out of memory building the trust store");
    std::lock_guard lk(mu_);
    if (ctx_ == nullptr || store != ctx_store_) {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      if (c == nullptr) {
        X509_STORE_free(store);
        return Fail("OpenSSL SSL_CTX_new failed");
      }
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set1_cert_store(c, store);
      SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(c, &TlsWire::OnNewSession);
      static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn);
      if (ctx_ != nullptr) SSL_CTX_free(ctx_);
      ctx_ = c;
      ctx_store_ = store;  // the context holds it, so the pointer stays unique
      sessions_->Clear();
    }
    X509_STORE_free(store);
    SSL_CTX_up_ref(ctx_);
    return ctx_;
  }

  std::string extra_ca_file_, extra_ca_pem_;
  std::string fixed_, env_https_, env_http_, env_no_proxy_;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  X509_STORE* ctx_store_ = nullptr;
  std::shared_ptr<SessionCache> sessions_ = std::make_shared<SessionCache>();
};

}  // namespace

size_t TlsResumptions() { return g_resumed.load(std::memory_order_relaxed); }

}  // namespace detail

Result<std::shared_ptr<Transport>> Transport::New(const TransportOptions& opts) {
  TQ_ASSIGN_OR_RETURN(auto t, detail::NetTransport::Create(opts));
  return std::shared_ptr<Transport>(std::move(t));
}

}  // namespace tq::http
