/*
 * Implements the portable half of the domain-secret socket: a line reader bounded by a byte
 * budget, the JSON request decoder and reply encoders, and the Server that accepts callers, checks
 * them against the allowlist and relays each token to the SecretFetcher. Run owns the accept loop;
 * each allowed caller gets a detached thread holding a slot counted in active_ under mu_, and cv_
 * wakes both slot waiters and WaitListening. Each buffer that held a token or secret is wiped with
 * ZeroBytes before it goes.
 */
#include "internal/ssosocket/server.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/base/gostyle.h"
#include "internal/base/json.h"
#include "internal/base/net.h"
#include "internal/base/paths.h"
#include "internal/base/sync.h"

namespace tq::ssosocket {

using broker::ZeroBytes;

// --- Bounded line reader -------------------------------------------------------

BoundedLineReader::BoundedLineReader(ByteSource& src, size_t bufferBytes)
    : src_(src), buf_(std::max<size_t>(bufferBytes, 1), '\0') {}

BoundedLineReader::~BoundedLineReader() { ZeroBytes(buf_); }

// Bytes left in buf_ past a line feed stay there (pos_ to end_) for a later call.
Result<std::string> BoundedLineReader::ReadLine(size_t budget) {
  std::string line;
  size_t used = 0;
  for (;;) {
    // The check comes before each byte, so with budget 16384 a 16383-byte line plus its feed
    // succeeds, while 16384 bytes without a feed fail on the next pass.
    if (used == budget) {
      ZeroBytes(line);
      return Fail(fmt::format("request exceeds {} bytes", budget));
    }
    if (pos_ == end_) {
      auto n = src_.Read(buf_.data(), buf_.size());
      if (!n) {
        ZeroBytes(line);
        return Fail(n.error());
      }
      if (*n == 0) {
        // End of stream before any byte is ErrEOF; after some bytes the partial line is returned
        // without a feed.
        if (used == 0) return Fail(ErrEOF);
        return line;
      }
      pos_ = 0;
      end_ = *n;
    }
    char c = buf_[pos_++];
    ++used;
    if (c == '\n') return line;
    if (line.size() == line.capacity()) {
      // Grow by hand so the old buffer is wiped, not just freed.
      std::string bigger;
      // Capacity at least doubles, from 64, and never exceeds the budget.
      bigger.reserve(std::min(budget, std::max<size_t>(64, line.capacity() * 2)));
      bigger.assign(line);
      ZeroBytes(line);
      line.swap(bigger);
    }
    line.push_back(c);
  }
}

// --- Wire format -----------------------------------------------------------------

Result<std::string> decodeRequest(std::string_view line) {
  // The parsed document holds its own copy of the token, wiped below once it has been read out.
  auto doc = ParseJSON(line);
  if (!doc) return Fail(doc.error());
  std::string token;
  int64_t v = 0;
  JsonReader rd(*doc, "request");
  rd.Int("v", v).String("sso_token", token);
  if (doc->is_object()) {
    if (auto it = doc->find("sso_token"); it != doc->end() && it->is_string()) {
      ZeroBytes(it->get_ref<std::string&>());
    }
  }
  // On failure the partly read token is wiped before the error goes back.
  if (!rd.ok()) {
    ZeroBytes(token);
    return Fail(rd.status().error());
  }
  return token;
}

std::string notAvailableReply() { return R"({"v":1,"status":"not_available"})"; }
std::string errorReply() { return R"({"v":1,"status":"error"})"; }

std::string secretReply(std::string_view secret) {
  static constexpr std::string_view kHead = R"({"v":1,"status":"ok","secret":")";
  static constexpr std::string_view kTail = R"("})";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes per input byte is the most any escape takes.
  out.reserve(kHead.size() + 6 * secret.size() + kTail.size() + 1);
  out.append(kHead);
  // ASCII is escaped byte by byte; other bytes are decoded as whole UTF-8 sequences.
  for (size_t i = 0; i < secret.size();) {
    auto c = static_cast<unsigned char>(secret[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(secret, i);
    if (r < 0) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(secret.substr(i, width));
    }
    i += width;
  }
  out.append(kTail);
  return out;
}

// --- The server ---------------------------------------------------------------------

namespace {

// Joins with spaces inside brackets: {"0","1000"} gives "[0 1000]".
std::string joinPeers(const std::vector<std::string>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ' ';
    out += peers[i];
  }
  return out + "]";
}

// The connection as the line reader's source, within its read deadline.
class ConnSource final : public ByteSource {
 public:
  // Holds references only, so it must not outlive the serve call that builds it.
  ConnSource(const Context& ctx, Conn& conn) : ctx_(ctx), conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_.Read(ctx_, buf, n); }

 private:
  const Context& ctx_;
  Conn& conn_;
};

}  // namespace

std::shared_ptr<Server> Server::New(std::shared_ptr<SecretFetcher> fetcher, const std::vector<std::string>& allowed,
                                    std::optional<log::Logger> logger, Options opts) {
  std::set<std::string> set;
  for (const auto& p : allowed) {
    if (!p.empty()) set.insert(p);
  }
  // An allowlist with no usable entry falls back to the default peer, so the set is never empty.
  if (set.empty()) set.insert(defaultAllowedPeer());
  if (opts.socketPath.empty()) opts.socketPath = SSOSocketPath();
  // At least one slot, or takeSlot could never succeed.
  if (opts.maxConnections < 1) opts.maxConnections = 1;
  // Built with new because the constructor is private.
  return std::shared_ptr<Server>(
      new Server(std::move(fetcher), std::move(set), logger ? *logger : log::Default(), std::move(opts)));
}

Server::Server(std::shared_ptr<SecretFetcher> fetcher, std::set<std::string> allowed, log::Logger logger, Options opts)
    : fetcher_(std::move(fetcher)), allowed_(std::move(allowed)), logger_(std::move(logger)), opts_(std::move(opts)) {}

// std::set keeps its entries ordered, so the list comes out sorted.
std::vector<std::string> Server::allowedPeersList() const { return {allowed_.begin(), allowed_.end()}; }

bool Server::WaitListening(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return listening_; });
}

int Server::peakConnections() const {
  std::lock_guard lk(mu_);
  return peak_;
}

bool Server::takeSlot(const Context& ctx) {
  // The callback locks mu_ before notifying so a waiter cannot miss the wake-up between testing
  // its predicate and sleeping.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return active_ < opts_.maxConnections || ctx.Done(); });
  // A cancelled context wins even when a slot is free.
  if (ctx.Done()) return false;
  ++active_;
  peak_ = std::max(peak_, active_);
  return true;
}

void Server::releaseSlot() {
  std::lock_guard lk(mu_);
  --active_;
  // Wakes callers blocked in takeSlot.
  cv_.notify_all();
}

Status Server::Run(const Context& ctx) {
  // Without a fetcher nothing listens, and WaitListening never turns true.
  if (!fetcher_) return Ok();
  auto listener = Listen(opts_.socketPath);
  if (!listener) return Fail(Wrap(listener.error(), fmt::format("listening on sso socket {}", opts_.socketPath)));
  logger_.Info("sso secret socket listening", "path", opts_.socketPath, "allowed_peers", joinPeers(allowedPeersList()));
  {
    // Set under mu_ and signalled so WaitListening returns at once.
    std::lock_guard lk(mu_);
    listening_ = true;
    cv_.notify_all();
  }

  WaitGroup wg;
  auto self = shared_from_this();
  for (;;) {
    auto acc = (*listener)->Accept(ctx);
    if (!acc) {
      if (ctx.Done()) break;
      logger_.Error("accepting sso socket connection", "error", acc.error());
      // A persistent failure (out of descriptors) must not spin.
      if (!SleepFor(ctx, std::chrono::milliseconds(100))) break;
      continue;
    }
    // Callers that are not allowed are answered here and take no slot, so
    // they cannot crowd out the ones that are.
    if (!acc->peer || !allowed_.contains(*acc->peer)) {
      handleConn(ctx, *acc->conn, acc->peer);
      continue;
    }
    if (!takeSlot(ctx)) break;
    wg.Add();
    // self keeps the Server alive while the detached thread runs; wg is captured by reference,
    // which holds because Run waits on it before returning.
    std::thread([self, ctx, acc = std::make_shared<Accepted>(std::move(*acc)), &wg]() mutable {
      self->handleConn(ctx, *acc->conn, acc->peer);
      // The connection is destroyed before its slot is freed.
      acc.reset();
      self->releaseSlot();
      wg.Done();
    }).detach();
  }
  // Destroying the listener stops new callers before the wait for those still being served.
  listener->reset();
  logger_.Info("sso secret socket stopped");
  wg.Wait();
  return Ok();
}

void Server::handleConn(const Context& ctx, Conn& conn, const Result<std::string>& peer) {
  // Reached straight from Run for callers that fail the check; both refusals get the error reply,
  // not not_available.
  if (!peer) {
    logger_.Warn("sso socket: peer credential check failed; denying", "error", peer.error());
    writeError(ctx, conn);
    return;
  }
  if (!allowed_.contains(*peer)) {
    logger_.Warn("sso socket: peer denied by allowlist", "peer", *peer);
    writeError(ctx, conn);
    return;
  }
  serve(ctx, conn, *peer);
}

void Server::serve(const Context& ctx, Conn& conn, const std::string& peer) {
  // One deadline covers the whole request, not each read.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + opts_.requestTimeout);
  std::string line;
  {
    ConnSource src(ctx, conn);
    BoundedLineReader reader(src);
    auto got = reader.ReadLine(kMaxRequestBytes);
    if (!got) {
      logger_.Warn("sso socket: reading request failed", "peer", peer, "error", got.error());
      writeError(ctx, conn);
      return;
    }
    line = std::move(*got);
  }
  auto token = decodeRequest(line);
  ZeroBytes(line);
  if (!token) {
    logger_.Warn("sso socket: invalid request JSON", "peer", peer, "error", token.error());
    writeError(ctx, conn);
    return;
  }
  // A missing token gets not_available rather than error.
  if (token->empty()) {
    logger_.Warn("sso socket: request without sso_token", "peer", peer);
    writeNotAvailable(ctx, conn);
    return;
  }

  auto res = fetcher_->FetchDomainSecret(ctx, *token);
  ZeroBytes(*token);
  std::string reason = res.err ? res.err->message() : std::string();
  // Issued sends the secret; NotAvailable and ReplayDenied both answer not_available, replay
  // logged louder; any other status answers error.
  switch (res.status) {
    case broker::DomainSecretIssued:
      logger_.Info("sso socket: domain secret issued", "peer", peer);
      writeSecret(ctx, conn, res.secret);
      break;
    case broker::DomainSecretNotAvailable:
      logger_.Debug("sso socket: domain secret not available", "peer", peer, "reason", reason);
      writeNotAvailable(ctx, conn);
      break;
    case broker::DomainSecretReplayDenied:
      logger_.Warn("sso socket: domain secret replay denied by broker", "peer", peer);
      writeNotAvailable(ctx, conn);
      break;
    default:
      logger_.Warn("sso socket: domain secret fetch error", "peer", peer, "reason", reason);
      writeError(ctx, conn);
      break;
  }
  // Wiped whatever the status, since a secret may be present.
  ZeroBytes(res.secret);
}

void Server::writeSecret(const Context& ctx, Conn& conn, std::string_view secret) {
  std::string reply = secretReply(secret);
  writeRaw(ctx, conn, reply);
  ZeroBytes(reply);
}

void Server::writeRaw(const Context& ctx, Conn& conn, std::string_view bytes) {
  conn.SetWriteDeadline(std::chrono::steady_clock::now() + opts_.requestTimeout);
  std::string out;
  // Reserved to the exact size so appending never reallocates and leaves a copy of the reply
  // behind.
  out.reserve(bytes.size() + 1);
  out.append(bytes);
  out.push_back('\n');
  // A failed write is only logged; the caller does not learn of it.
  if (auto st = conn.Write(ctx, out); !st) {
    logger_.Warn("sso socket: writing response failed", "error", st.error());
  }
  ZeroBytes(out);
}

}  // namespace tq::ssosocket
