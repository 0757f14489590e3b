// The domain-secret socket: allowed local processes hand in an SSO token and
// get back the domain secret the broker issues for it. The server relays the
// secret and never keeps it; every buffer that held it is wiped.
//
// The request/reply logic here is portable; the socket itself and the
// caller's identity come from server_<os>.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/broker/client.h"

namespace tq::ssosocket {

// A request may hold this many bytes, its line feed included.
inline constexpr size_t kMaxRequestBytes = 16384;
inline constexpr size_t kReadBufferBytes = 4096;

// --- Bounded line reader -------------------------------------------------------

// Where the reader takes bytes from: up to n bytes, 0 at end of stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads one line through a small buffer. Every byte taken, the line feed
// included, costs one unit of the budget; the buffer is wiped when the
// reader goes (it may have held a token).
class BoundedLineReader {
 public:
  explicit BoundedLineReader(ByteSource& src, size_t bufferBytes = kReadBufferBytes);
  ~BoundedLineReader();
  BoundedLineReader(const BoundedLineReader&) = delete;
  BoundedLineReader& operator=(const BoundedLineReader&) = delete;

  // The line without its line feed. End of stream after at least one byte
  // ends the line; before any byte it is ErrEOF. A budget used up before the
  // line ended fails with "request exceeds <budget> bytes"; a read error is
  // returned as it is.
  [[nodiscard]] Result<std::string> ReadLine(size_t budget);

 private:
  ByteSource& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// --- Wire format -----------------------------------------------------------------

// The token of a request line: {"v":<int>,"sso_token":"..."}. Unknown members
// are ignored; an absent token is empty; a line that is not such an object
// fails.
[[nodiscard]] Result<std::string> decodeRequest(std::string_view line);

// {"v":1,"status":"not_available"} and {"v":1,"status":"error"}, without the
// line feed.
std::string notAvailableReply();
std::string errorReply();
// {"v":1,"status":"ok","secret":"..."} with the secret escaped as Go's
// encoder does (<>& and U+2028/U+2029 as \u escapes, invalid UTF-8 as
// \ufffd), built in one buffer sized up front so no copy of the secret is
// left behind by a reallocation. The caller wipes the result.
std::string secretReply(std::string_view secret);

// --- The broker side -------------------------------------------------------------

class SecretFetcher {
 public:
  virtual ~SecretFetcher() = default;
  // The caller owns the returned secret and wipes it.
  virtual broker::DomainSecretResult FetchDomainSecret(const Context& ctx, std::string_view ssoToken) = 0;
};

class BrokerSecrets final : public SecretFetcher {
 public:
  explicit BrokerSecrets(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  broker::DomainSecretResult FetchDomainSecret(const Context& ctx, std::string_view ssoToken) override {
    return c_->FetchDomainSecret(ctx, ssoToken);
  }

 private:
  std::shared_ptr<broker::Client> c_;
};

// --- The transport, as the server sees it -----------------------------------------

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted connection.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes, 0 at end of stream; ErrIOTimeout past the read deadline,
  // the context's error once it ends.
  [[nodiscard]] virtual Result<size_t> Read(const Context& ctx, char* buf, size_t n) = 0;
  // All of data; ErrIOTimeout past the write deadline.
  [[nodiscard]] virtual Status Write(const Context& ctx, std::string_view data) = 0;
  virtual void SetReadDeadline(SteadyTime t) = 0;
  virtual void SetWriteDeadline(SteadyTime t) = 0;
};

struct Accepted {
  std::unique_ptr<Conn> conn;
  // The caller's identity (a uid in decimal on Linux, a SID on Windows), or
  // why it could not be told.
  Result<std::string> peer = Fail("peer cred: not resolved");
};

// The listening endpoint. Closing it (or destroying it) removes what it
// created.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next caller; the context's error once it ends.
  [[nodiscard]] virtual Result<Accepted> Accept(const Context& ctx) = 0;
};

// Creates the endpoint at `path`: on Linux a Unix stream socket, mode 0600,
// in a directory of mode 0755 (created when missing); a stale socket left
// by an earlier run is replaced, a live one or any other file is not.
[[nodiscard]] Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// The identity allowed when the configuration names none (root; LocalSystem
// on Windows).
std::string defaultAllowedPeer();
// Configured uids as peer identities.
std::vector<std::string> peersFromUIDs(const std::vector<uint32_t>& uids);

// --- The server ---------------------------------------------------------------------

struct Options {
  std::string socketPath;  // empty: the system's SSO socket path
  // Connections served at once; further callers wait in the backlog.
  int maxConnections = 32;
  // The whole request must arrive within this; a reply must leave within
  // the same again.
  std::chrono::milliseconds requestTimeout{2000};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Empty entries of `allowed` are skipped; none left allows
  // defaultAllowedPeer() alone.
  static std::shared_ptr<Server> New(std::shared_ptr<SecretFetcher> fetcher, const std::vector<std::string>& allowed,
                                     std::optional<log::Logger> logger, Options opts = {});

  // Serves until ctx ends, then waits for open connections. An error only
  // when the socket could not be created.
  [[nodiscard]] Status Run(const Context& ctx);

  // Sorted, for the start-up line.
  std::vector<std::string> allowedPeersList() const;
  const std::string& socketPath() const { return opts_.socketPath; }

  // Blocks until Run is accepting or `limit` passes.
  bool WaitListening(std::chrono::milliseconds limit) const;
  // The most connections that were being served at once.
  int peakConnections() const;

 private:
  Server(std::shared_ptr<SecretFetcher> fetcher, std::set<std::string> allowed, log::Logger logger, Options opts);

  void handleConn(const Context& ctx, Conn& conn, const Result<std::string>& peer);
  void serve(const Context& ctx, Conn& conn, const std::string& peer);
  void writeSecret(const Context& ctx, Conn& conn, std::string_view secret);
  void writeNotAvailable(const Context& ctx, Conn& conn) { writeRaw(ctx, conn, notAvailableReply()); }
  void writeError(const Context& ctx, Conn& conn) { writeRaw(ctx, conn, errorReply()); }
  void writeRaw(const Context& ctx, Conn& conn, std::string_view bytes);

  // Waits for a free connection slot; false once ctx ended.
  bool takeSlot(const Context& ctx);
  void releaseSlot();

  const std::shared_ptr<SecretFetcher> fetcher_;
  const std::set<std::string> allowed_;
  const log::Logger logger_;
  const Options opts_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int active_ = 0;
  int peak_ = 0;
  bool listening_ = false;
};

}  // namespace tq::ssosocket
