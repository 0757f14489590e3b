// HTTP/1.1 exchanges over a Wire, for every transport of this process.
#include "internal/http/exchange.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/url.h"
#include "internal/http/common.h"
#include "internal/http/http.h"

namespace tq::http::detail {
namespace {

// Limits on what a server may send: one line of a head or chunk framing, the whole response head,
// and the number of pooled idle connections shared across all route keys.
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxIdle = 4;

// A header name or method byte must be printable ASCII other than space and none of the listed
// separators, so control bytes, DEL and bytes of 128 and up are all rejected.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 32 || u >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ASCII-lowercased copy used to compare header names and values without regard to case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One request and its response on one connection; also the streamed body.
class Exchange final : public BodyStream {
 public:
  // An empty method is sent as GET. The deadline is passed in rather than computed here, so every
  // redirect hop from Open shares one deadline.
  Exchange(std::shared_ptr<ConnTransport> t, const Context& ctx, const Request& req,
           std::optional<Clock::time_point> deadline)
      : transport_(std::move(t)),
        ctx_(ctx),
        method_(req.method.empty() ? "GET" : req.method),
        url_(req.url),
        deadline_(deadline) {}
  // Closing on destruction lets a streamed body dropped by its owner still return its connection
  // to the pool or close it.
  ~Exchange() override { Close(); }

  // Connects (or reuses), sends the request and reads the response head.
  Status Start(const Request& req);
  Result<size_t> Read(char* buf, size_t cap) override;
  void Close() override;
  Result<std::string> ReadAll(size_t max_body);

  int status() const { return status_; }
  std::vector<Header>& headers() { return headers_; }
  std::chrono::system_clock::time_point headers_at() const { return headers_at_; }

  // Every error this exchange produces goes through here, so it carries OpName of the method and
  // the quoted URL in front of the detail.
  Error Failure(std::string_view what) const {
    return Error(fmt::format("{} \"{}\": {}", OpName(method_), url_, what));
  }

 private:
  // The caller-facing form of a connection error: the context's own error
  // when it ended, the client timeout's text when that passed.
  Error Mapped(const Error& err) const;
  Status Attach(std::unique_ptr<Conn> c);
  Status Send(const Request& req, const std::string& head);
  Status ReadHead();
  Status ParseHead(const std::vector<std::string>& lines);
  Result<size_t> ReadChunked(char* buf, size_t cap);
  Result<std::string> Line();

  std::shared_ptr<ConnTransport> transport_;
  Context ctx_;
  std::string method_, url_;
  std::optional<Clock::time_point> deadline_;
  std::unique_ptr<Conn> conn_;
  Registration wake_;
  bool got_bytes_ = false;

  int status_ = 0;
  std::vector<Header> headers_;
  std::chrono::system_clock::time_point headers_at_{};
  bool head_done_ = false;
  // Body framing.
  enum class Framing { kLength, kChunked, kClose } framing_ = Framing::kLength;
  uint64_t left_ = 0;  // bytes of the body (kLength) or of the chunk (kChunked)
  bool in_chunk_ = false;
  bool done_ = false;  // the whole body was read
  bool reusable_ = true;
  bool closed_ = false;
};

// The context's error wins over the I/O error, because cancellation works by closing the wire and
// would otherwise surface as a plain read or write failure. An I/O timeout with a deadline set
// becomes ErrDeadlineExceeded, and head_done_ decides which phase the text names.
Error Exchange::Mapped(const Error& err) const {
  if (auto cerr = ctx_.Err()) return Error::Wrapped(Failure(cerr->message()).message(), *cerr);
  if (Is(err, ErrIOTimeout) && deadline_) {
    const char* where = head_done_ ? "(Client.Timeout or context cancellation while reading body)"
                                   : "(Client.Timeout exceeded while awaiting headers)";
    return Error::Wrapped(Failure(fmt::format("context deadline exceeded {}", where)).message(), ErrDeadlineExceeded);
  }
  return Error::Wrapped(Failure(err.message()).message(), err);
}

// The wire takes the exchange's deadline and is closed by the context's done callback. The check
// after registering returns the context's error at once when it had already ended.
Status Exchange::Attach(std::unique_ptr<Conn> c) {
  conn_ = std::move(c);
  conn_->wire->SetDeadline(deadline_);
  // Closing the socket is what interrupts a blocked read or write.
  Wire* wire = conn_->wire.get();
  wake_ = ctx_.OnDone([wire] { wire->Close(); });
  if (ctx_.Done()) return Fail(Mapped(*ctx_.Err()));
  return Ok();
}

// Without a reader, head and body go out in one write. With a reader, the body is streamed in 16
// KiB pieces and must match body_size exactly, because Start already declared that number as
// Content-Length. For example, with body_size 10 and reads of 6 and 6, the second read fails
// before it is written.
Status Exchange::Send(const Request& req, const std::string& head) {
  if (!req.body_reader) {
    std::string all = head + req.body;  // one segment: no delayed second write
    if (auto st = conn_->wire->Write(all); !st) return Fail(Mapped(st.error()));
    return Ok();
  }
  if (auto st = conn_->wire->Write(head); !st) return Fail(Mapped(st.error()));
  char buf[16 * 1024];
  size_t sent = 0;
  for (;;) {
    auto n = req.body_reader(buf, sizeof buf);
    if (!n) return Fail(Error::Wrapped(Failure(n.error().message()).message(), n.error()));
    if (*n == 0) break;
    if (sent + *n > req.body_size) return Fail(Failure("request body longer than its declared size"));
    if (auto st = conn_->wire->Write(std::string_view(buf, *n)); !st) return Fail(Mapped(st.error()));
    sent += *n;
  }
  if (sent != req.body_size) return Fail(Failure("request body shorter than its declared size"));
  return Ok();
}

// got_bytes_ tells a clean close before any reply byte ("EOF") from a cut-off reply ("unexpected
// EOF"). Start uses the same flag to decide whether a reused connection may be retried.
Result<std::string> Exchange::Line() {
  auto line = conn_->wire->ReadLine(kMaxLine);
  if (!line) {
    if (Is(line.error(), ErrLineTooLong)) return Fail(Failure("malformed HTTP response: line too long"));
    if (Is(line.error(), ErrEOF)) return Fail(Failure(got_bytes_ ? "unexpected EOF" : "EOF"));
    return Fail(Mapped(line.error()));
  }
  got_bytes_ = true;
  return line;
}

// Each pass of the outer loop reads one head up to its empty line. The byte count adds 2 per line
// for the CRLF that ReadLine strips. An empty first line leaves lines empty and is reported as an
// empty status line.
Status Exchange::ReadHead() {
  for (;;) {
    std::vector<std::string> lines;
    size_t total = 0;
    for (;;) {
      TQ_ASSIGN_OR_RETURN(std::string line, Line());
      if (line.empty()) break;
      total += line.size() + 2;
      if (total > kMaxHeaderBytes) return Fail(Failure("malformed HTTP response: header too large"));
      lines.push_back(std::move(line));
    }
    if (lines.empty()) return Fail(Failure("malformed HTTP response: empty status line"));
    TQ_TRY(ParseHead(lines));
    // Interim responses are skipped; the final one follows on the same
    // connection.
    if (status_ >= 100 && status_ < 200) {
      if (status_ == 101) return Fail(Failure("unexpected 101 Switching Protocols"));
      continue;
    }
    headers_at_ = std::chrono::system_clock::now();
    head_done_ = true;
    return Ok();
  }
}

// Accepts only "HTTP/1.0" or "HTTP/1.1", a space, exactly three digits of at least 100, then the
// end or a space. For example, "HTTP/1.1 404 Not Found" gives 404, while "HTTP/1.1 2000" fails
// because st[12] is '0'.
Status Exchange::ParseHead(const std::vector<std::string>& lines) {
  std::string_view st = lines[0];
  auto malformed = [&] { return Fail(Failure(fmt::format("malformed HTTP response {:?}", lines[0].substr(0, 64)))); };
  // "HTTP/1.x NNN reason"
  if (st.size() < 12 || !st.starts_with("HTTP/1.") || (st[7] != '0' && st[7] != '1') || st[8] != ' ') {
    return malformed();
  }
  bool http10 = st[7] == '0';
  int code = 0;
  auto [p, ec] = std::from_chars(st.data() + 9, st.data() + 12, code);
  if (ec != std::errc() || p != st.data() + 12 || code < 100 || (st.size() > 12 && st[12] != ' ')) return malformed();
  status_ = code;
  headers_.clear();
  // The name is the text before the first colon and must be a non-empty token. A line with no
  // colon, a folded continuation included, is rejected.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(l.begin(), l.begin() + static_cast<ptrdiff_t>(colon), IsTokenChar)) {
      return Fail(Failure(fmt::format("malformed MIME header line {:?}", std::string(l.substr(0, 64)))));
    }
    headers_.push_back(Header{std::string(l.substr(0, colon)), std::string(Trim(l.substr(colon + 1)))});
  }
  // Interim heads need no framing since ReadHead discards them.
  if (status_ < 200) return Ok();

  // HTTP/1.1 keeps the connection unless Connection contains "close"; HTTP/1.0 closes unless it
  // contains "keep-alive". Both are substring matches on the lowercased value.
  bool keep = !http10;
  std::optional<uint64_t> length;
  bool chunked = false, encoded = false;
  for (const Header& h : headers_) {
    std::string name = Lower(h.name);
    if (name == "connection") {
      std::string v = Lower(h.value);
      if (v.find("close") != std::string::npos) keep = false;
      if (http10 && v.find("keep-alive") != std::string::npos) keep = true;
    } else if (name == "transfer-encoding") {
      encoded = true;
      std::string v = Lower(h.value);
      size_t comma = v.rfind(',');
      chunked = Trim(comma == std::string::npos ? v : std::string_view(v).substr(comma + 1)) == "chunked";
    } else if (name == "content-length") {
      uint64_t n = 0;
      std::string_view v = h.value;
      auto [q, err] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || err != std::errc() || q != v.data() + v.size() || (length && *length != n)) {
        return Fail(Failure(fmt::format("bad Content-Length {:?}", h.value.substr(0, 64))));
      }
      length = n;
    }
  }
  reusable_ = keep;
  // Precedence: HEAD, 204 and 304 never have a body; then a transfer coding; then Content-Length;
  // otherwise the body runs until the connection closes, which rules out reuse.
  if (method_ == "HEAD" || status_ == 204 || status_ == 304) {
    framing_ = Framing::kLength;
    left_ = 0;
  } else if (encoded) {
    // A transfer coding overrides any length; without chunked last, the
    // body runs to the end of the connection.
    framing_ = chunked ? Framing::kChunked : Framing::kClose;
    if (!chunked) reusable_ = false;
  } else if (length) {
    framing_ = Framing::kLength;
    left_ = *length;
  } else {
    framing_ = Framing::kClose;
    reusable_ = false;
  }
  // An empty length-framed body is already complete, so Read returns 0 at once and Close can pool
  // the connection without reading.
  done_ = framing_ == Framing::kLength && left_ == 0;
  return Ok();
}

// Everything is validated before any I/O: the URL, a host for http and https, the transport's
// route, and the header names, values and method. The head is then built from the route's target,
// Host, the caller's headers and the route's extra headers. Content-Length is added for any body,
// any reader, or POST, PUT and PATCH, so an empty POST sends "Content-Length: 0".
Status Exchange::Start(const Request& req) {
  auto u = ParseURL(url_);
  if (!u) return Fail(Error::Wrapped(Failure(u.error().message()).message(), u.error()));
  if (u->host.empty() && (u->scheme == "http" || u->scheme == "https")) {
    return Fail(Failure("no Host in request URL"));
  }
  auto route = transport_->Plan(*u);
  if (!route) return Fail(Error::Wrapped(Failure(route.error().message()).message(), route.error()));
  for (const Header& h : req.headers) {
    bool bad = h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), IsTokenChar) ||
               h.value.find_first_of("\r\n") != std::string::npos;
    if (bad) return Fail(Failure(fmt::format("invalid header {:?}", h.name)));
  }
  if (!std::all_of(method_.begin(), method_.end(), IsTokenChar)) return Fail(Failure("invalid method"));

  // A host containing a colon is IPv6 and is bracketed, for example "::1" with port "8080" gives
  // "[::1]:8080".
  bool ipv6 = u->host.find(':') != std::string::npos;
  std::string hostport = ipv6 ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) hostport += ":" + u->port;
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method_, route->target, hostport);
  for (const Header& h : req.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
  for (const Header& h : route->extra) head += fmt::format("{}: {}\r\n", h.name, h.value);
  size_t body_size = req.body_reader ? req.body_size : req.body.size();
  if (body_size > 0 || req.body_reader || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    head += fmt::format("Content-Length: {}\r\n", body_size);
  }
  head += "\r\n";

  // A streamed body cannot be sent twice, so it never rides a kept
  // connection that may turn out closed.
  if (!req.body_reader && transport_->Reuses(req)) {
    if (auto idle = transport_->TakeIdle(route->key)) {
      TQ_TRY(Attach(std::move(idle)));
      Status sent = Send(req, head);
      Status read = sent ? ReadHead() : sent;
      // A kept connection the server closed meanwhile fails before any
      // byte of a reply; the request then goes once more on a new one.
      if (read || got_bytes_ || ctx_.Done()) return read;
      wake_.Release();
      conn_.reset();
    }
  }
  // An expired deadline is reported as a timeout through Mapped without dialing.
  if (deadline_ && Clock::now() >= *deadline_) return Fail(Mapped(ErrIOTimeout));
  auto wire = transport_->Dial(ctx_, *u, *route, deadline_);
  if (!wire) return Fail(Mapped(wire.error()));
  TQ_TRY(Attach(std::make_unique<Conn>(Conn{std::move(*wire), route->key})));
  TQ_TRY(Send(req, head));
  return ReadHead();
}

// The size line drops any extension after ';' and must be 1 to 15 hex digits, which keeps it
// within uint64_t; for example "1a;x=y" is 26. A zero size reads and discards trailers up to the
// empty line, then marks the body done. Otherwise up to the chunk's remaining bytes are read, and
// a finished chunk must be followed by an empty line.
Result<size_t> Exchange::ReadChunked(char* buf, size_t cap) {
  while (!in_chunk_) {
    TQ_ASSIGN_OR_RETURN(std::string line, Line());
    std::string_view size = Trim(std::string_view(line).substr(0, line.find(';')));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || size.size() > 15 || ec != std::errc() || p != size.data() + size.size()) {
      return Fail(Failure("malformed chunked encoding"));
    }
    if (n == 0) {
      // Trailers, up to the empty line that ends the message.
      size_t total = 0;
      for (;;) {
        TQ_ASSIGN_OR_RETURN(std::string trailer, Line());
        if (trailer.empty()) break;
        total += trailer.size();
        if (total > kMaxHeaderBytes) return Fail(Failure("malformed chunked encoding: trailer too large"));
      }
      done_ = true;
      return 0;
    }
    left_ = n;
    in_chunk_ = true;
  }
  auto n = conn_->wire->Read(buf, static_cast<size_t>(std::min<uint64_t>(cap, left_)));
  if (!n) return Fail(Mapped(n.error()));
  if (*n == 0) return Fail(Failure("unexpected EOF"));
  left_ -= *n;
  if (left_ == 0) {
    TQ_ASSIGN_OR_RETURN(std::string crlf, Line());
    if (!crlf.empty()) return Fail(Failure("malformed chunked encoding"));
    in_chunk_ = false;
  }
  return *n;
}

// Returns 0 only at the end of the body. For kLength and kChunked, a peer close before the framed
// end is "unexpected EOF". For kClose, a zero-byte read is the normal end.
Result<size_t> Exchange::Read(char* buf, size_t cap) {
  if (closed_ || !conn_) return Fail("http: read on closed response body");
  if (done_ || cap == 0) return 0;
  size_t got = 0;
  switch (framing_) {
    case Framing::kChunked: {
      TQ_ASSIGN_OR_RETURN(got, ReadChunked(buf, cap));
      break;
    }
    case Framing::kLength: {
      auto n = conn_->wire->Read(buf, static_cast<size_t>(std::min<uint64_t>(cap, left_)));
      if (!n) return Fail(Mapped(n.error()));
      if (*n == 0) return Fail(Failure("unexpected EOF"));
      got = *n;
      left_ -= got;
      done_ = left_ == 0;
      break;
    }
    case Framing::kClose: {
      auto n = conn_->wire->Read(buf, cap);
      if (!n) return Fail(Mapped(n.error()));
      got = *n;
      done_ = got == 0;
      break;
    }
  }
  return got;
}

// A declared length over max_body fails before reading anything. Other framings fail once a read
// would push the total past the limit: with max_body 1000, a 1500-byte chunked body fails on the
// read that crosses 1000.
Result<std::string> Exchange::ReadAll(size_t max_body) {
  std::string body;
  if (framing_ == Framing::kLength) {
    if (left_ > max_body) return Fail(Failure(fmt::format("response body larger than {} bytes", max_body)));
    body.reserve(static_cast<size_t>(left_));
  }
  char buf[16 * 1024];
  for (;;) {
    TQ_ASSIGN_OR_RETURN(size_t n, Read(buf, sizeof buf));
    if (n == 0) break;
    if (body.size() + n > max_body) return Fail(Failure(fmt::format("response body larger than {} bytes", max_body)));
    body.append(buf, n);
  }
  return body;
}

// The registration is released first so the context callback can no longer close a wire that is
// about to enter the pool. Only a fully read, reusable body, under a live context and with no
// buffered bytes, is pooled. Anything else closes the wire.
void Exchange::Close() {
  closed_ = true;
  wake_.Release();
  if (!conn_) return;
  // Bytes past the end of the body would be read as the next reply.
  if (done_ && reusable_ && !ctx_.Done() && conn_->wire->Buffered() == 0) {
    transport_->PutIdle(std::move(conn_));
  } else {
    conn_->wire->Close();
    conn_.reset();
  }
}

// 300, 304 and 305 are not treated as redirects.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location resolved against the URL it came from.
std::string ResolveLocation(const URL& base, std::string_view loc) {
  std::string_view rest = loc;
  auto colon = loc.find(':');
  auto slash = loc.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    return std::string(loc);  // absolute
  }
  if (rest.starts_with("//")) return base.scheme + ":" + std::string(rest);
  bool ipv6 = base.host.find(':') != std::string::npos;
  std::string origin = base.scheme + "://" + (ipv6 ? "[" + base.host + "]" : base.host);
  if (!base.port.empty()) origin += ":" + base.port;
  if (rest.starts_with("/")) return origin + std::string(rest);
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  if (rest.starts_with("?")) return origin + (base.path.empty() ? "/" : base.path) + std::string(rest);
  return origin + dir + std::string(rest);
}

// Opens the exchange, following redirects as the transport allows: 301, 302
// and 303 turn a POST into a GET; credentials stay with their host.
Result<std::unique_ptr<Exchange>> Open(const std::shared_ptr<ConnTransport>& t, const Context& ctx,
                                       const Request& first, std::chrono::nanoseconds timeout) {
  // A timeout of zero or less means no deadline. Otherwise one deadline covers every hop.
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  const Request* req = &first;
  std::optional<Request> next;
  // Each hop uses a new Exchange. The current response is returned as final when redirects are
  // disabled, the status is not a redirect, or Location is missing or empty.
  for (int hops = 0;; ++hops) {
    auto x = std::make_unique<Exchange>(t, ctx, *req, deadline);
    TQ_TRY(x->Start(*req));
    int status = x->status();
    auto loc = FindHeader(x->headers(), "Location");
    if (t->MaxRedirects() == 0 || !IsRedirect(status) || !loc || loc->empty()) return x;
    // 303 turns any method but HEAD into GET. 301 and 302 turn only POST into GET. 307 and 308
    // keep the method and body. For example, a PUT answered by 302 stays a PUT with its body.
    bool to_get = status == 303 ? req->method != "HEAD" : (status != 307 && status != 308 && req->method == "POST");
    // A streamed body cannot be sent again.
    if (!to_get && req->body_reader) return x;
    // hops counts redirects already followed. With MaxRedirects 3, three redirects are followed
    // and a fourth redirect response fails.
    if (hops >= t->MaxRedirects()) {
      return Fail(x->Failure(fmt::format("Maximum ({}) redirects followed", t->MaxRedirects())));
    }
    auto from = ParseURL(req->url);
    // If the current URL cannot be parsed, the redirect response is returned unfollowed.
    if (!from) return x;
    Request r;
    r.method = to_get ? "GET" : req->method;
    r.url = ResolveLocation(*from, *loc);
    if (!to_get) {
      r.body = req->body;
      r.body_reader = req->body_reader;
      r.body_size = req->body_size;
    }
    auto to = ParseURL(r.url);
    // Authorization is dropped when the lowercased hosts differ; ports are not compared. All other
    // headers are carried over.
    bool same_host = to && Lower(to->host) == Lower(from->host);
    for (const Header& h : req->headers) {
      if (!same_host && Lower(h.name) == "authorization") continue;
      r.headers.push_back(h);
    }
    // Drains a small body so the connection stays usable; a big one is dropped.
    (void)x->ReadAll(64 * 1024);
    x->Close();
    // r is fully built from *req before next is overwritten, which matters because req may point
    // into next.
    next = std::move(r);
    req = &*next;
  }
}

}  // namespace

// The whole body is read into memory, capped by max_body, before Close can pool the connection.
// The headers are moved out since the exchange is discarded here.
Result<Response> ConnTransport::Do(const Context& ctx, const Request& req, std::chrono::nanoseconds timeout,
                                   size_t max_body) {
  TQ_ASSIGN_OR_RETURN(auto x, Open(shared_from_this(), ctx, req, timeout));
  Response resp;
  resp.status = x->status();
  resp.headers = std::move(x->headers());
  resp.headers_at = x->headers_at();
  TQ_ASSIGN_OR_RETURN(resp.body, x->ReadAll(max_body));
  x->Close();
  return resp;
}

// The exchange itself becomes the body stream, so its headers are copied, and the caller's reads
// stay under the same deadline and context.
Result<StreamedResponse> ConnTransport::Stream(const Context& ctx, const Request& req,
                                               std::chrono::nanoseconds timeout) {
  TQ_ASSIGN_OR_RETURN(auto x, Open(shared_from_this(), ctx, req, timeout));
  StreamedResponse resp;
  resp.status = x->status();
  resp.headers = x->headers();
  resp.headers_at = x->headers_at();
  resp.body = std::move(x);
  return resp;
}

// Connections idle longer than IdleFor are evicted first. Then the newest one with a matching key
// is taken by scanning in reverse, and std::next(it).base() turns the reverse iterator into the
// element to erase.
std::unique_ptr<Conn> ConnTransport::TakeIdle(const std::string& key) {
  std::unique_ptr<Conn> found;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    const auto keep = IdleFor();
    std::erase_if(idle_, [&](const std::unique_ptr<Conn>& c) { return now - c->idle_since > keep; });
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      found = std::move(*it);
      idle_.erase(std::next(it).base());
      break;
    }
  }
  // One the peer closed (or that holds unasked bytes) would fail or
  // mislead; checked outside the lock as it is a system call.
  if (found && found->wire->Stale()) return nullptr;
  return found;
}

// The finished exchange's deadline is cleared so it cannot fire while the connection sits idle;
// the next Attach sets a new one. At kMaxIdle (4) entries, the oldest at the front is evicted.
void ConnTransport::PutIdle(std::unique_ptr<Conn> c) {
  c->wire->SetDeadline(std::nullopt);
  c->idle_since = Clock::now();
  std::lock_guard lk(mu_);
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  idle_.push_back(std::move(c));
}

// ---- plain TCP -------------------------------------------------------------

namespace {

// Every call passes Context::Background(), because cancellation here works by closing the wire and
// timeouts work through the deadlines set in SetDeadline. A connection is stale when it holds
// unread bytes or SocketStale reports it.
class TcpWire final : public Wire {
 public:
  explicit TcpWire(TcpConn c) : c_(std::move(c)) {}
  Status Write(std::string_view data) override { return c_.Write(Context::Background(), data); }
  Result<size_t> Read(char* buf, size_t cap) override { return c_.Read(Context::Background(), buf, cap); }
  Result<std::string> ReadLine(size_t max_bytes) override { return c_.ReadLine(Context::Background(), max_bytes); }
  size_t Buffered() const override { return c_.Buffered(); }
  void SetDeadline(std::optional<Clock::time_point> d) override {
    c_.SetReadDeadline(d);
    c_.SetWriteDeadline(d);
  }
  void Close() override { c_.Close(); }
  bool Stale() override { return c_.Buffered() > 0 || SocketStale(c_); }

 private:
  TcpConn c_;
};

}  // namespace

// Wraps a connected TcpConn as the Wire that Exchange reads and writes.
std::unique_ptr<Wire> NewTcpWire(TcpConn conn) { return std::make_unique<TcpWire>(std::move(conn)); }

}  // namespace tq::http::detail
