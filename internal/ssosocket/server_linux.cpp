// The domain-secret endpoint on Linux: a Unix stream socket whose callers are
// identified by SO_PEERCRED.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/fs.h"
#include "internal/base/net.h"
#include "internal/ssosocket/server.h"

namespace tq::ssosocket {
namespace {

using Clock = std::chrono::steady_clock;
// Waits re-check the context at least this often.
constexpr auto kPollSlice = std::chrono::milliseconds(100);
// Passed to listen(): how many connections the kernel holds queued before Accept takes them.
constexpr int kBacklog = 64;

Error errnoError(std::string_view op, int err) { return Error::FromErrno(err, op); }

// Waits until fd is ready for `events`, the deadline passes (ErrIOTimeout)
// or ctx ends.
Status waitReady(const Context& ctx, int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto slice = kPollSlice;
    if (deadline) {
      // duration_cast rounds down. For example, with 250.4 ms left, left is 250 and the slice
      // stays 100. With 50.4 ms left, the slice is 51, so poll sleeps just past the deadline and
      // the next pass returns ErrIOTimeout instead of spinning on zero-length polls.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return Fail(ErrIOTimeout);
      slice = std::min(slice, left + std::chrono::milliseconds(1));
    }
    pollfd p{.fd = fd, .events = events, .revents = 0};
    // A return of 0 only means the slice ran out; the loop then re-checks the context and the
    // deadline.
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    // n > 0 also covers error or hang-up revents, which poll reports even when not asked for; the
    // caller's recv or send then turns them into an error or end of stream.
    if (n > 0) return Ok();
  }
}

// The socket comes from accept4 with SOCK_NONBLOCK, so recv and send return EAGAIN instead of
// blocking, and waitReady enforces the deadlines and the context.
class UnixConn final : public Conn {
 public:
  explicit UnixConn(UniqueFd fd) : fd_(std::move(fd)) {}

  // One successful recv per call, so the result can be short; 0 means the caller closed its side.
  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("read unix", errno));
      TQ_TRY(waitReady(ctx, fd_.get(), POLLIN, readDeadline_));
    }
  }

  Status Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a caller that has gone into an EPIPE error, where it would
      // otherwise raise SIGPIPE.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // A partial send drops what was sent and loops for the rest.
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("write unix", errno));
      TQ_TRY(waitReady(ctx, fd_.get(), POLLOUT, writeDeadline_));
    }
    return Ok();
  }

  // Deadlines are only consulted while waiting: an operation that completes at once succeeds even
  // past them. With none set, only the context ends a wait.
  void SetReadDeadline(SteadyTime t) override { readDeadline_ = t; }
  void SetWriteDeadline(SteadyTime t) override { writeDeadline_ = t; }

 private:
  UniqueFd fd_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

// SO_PEERCRED gives the credentials the caller had when it connected. The uid is turned into
// decimal text so it compares as a string with the allowed peers.
Result<std::string> peerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Wrap(errnoError("getsockopt", errno), "peer cred: SO_PEERCRED"));
  }
  return std::to_string(cred.uid);
}

class UnixListener final : public Listener {
 public:
  UnixListener(UniqueFd fd, UniqueFd wake, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), wake_(std::move(wake)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  // The listening socket is closed first, so nobody connects to a file that is about to go.
  ~UnixListener() override {
    fd_.reset();
    // Only our own socket: a later run may already have replaced it.
    struct stat st {};
    // A matching device and inode show the file is the one bound by Listen and not a socket a
    // later server created at the same path.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }

  Result<Accepted> Accept(const Context& ctx) override {
    // Ending the context writes to the eventfd, which wakes the poll below even though it has no
    // timeout.
    Registration reg = ctx.OnDone([w = wake_.get()] {
      uint64_t one = 1;
      (void)!::write(w, &one, sizeof one);
    });
    for (;;) {
      if (auto e = ctx.Err()) return Fail(*e);
      int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        UniqueFd conn(fd);
        Accepted a;
        // A failed credential lookup does not fail Accept: it travels in peer for the caller to
        // judge, and the connection is still handed over.
        a.peer = peerUID(fd);
        a.conn = std::make_unique<UnixConn>(std::move(conn));
        return a;
      }
      // ECONNABORTED is a caller that left before being accepted; the next one is taken.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errnoError("accept unix " + path_, errno));
      pollfd p[2] = {{.fd = fd_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      // Blocks until a connection is pending or the eventfd signals. The loop then re-checks the
      // context before accepting.
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(errnoError("poll", errno));
    }
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// A socket file left by an earlier run is removed; one that still answers
// belongs to a live server and stays, as does anything that is not a socket.
Status clearStale(const std::string& path) {
  struct stat st {};
  // A path that does not exist needs no clearing.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(errnoError("lstat", errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(fmt::format("{} exists and is not a socket", path));
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return Fail(errnoError("socket", errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only called from Listen after its length check, so the zeroed tail keeps sun_path terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A successful connect means some server is listening there. Any failure is taken as a stale
  // file.
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return Fail(fmt::format("{} is in use by a running server", path));
  }
  // ENOENT is tolerated: the file may have gone in the meantime.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errnoError("removing stale socket", errno));
  return Ok();
}

}  // namespace

// Uid 0, in the same decimal form that peerUID produces.
std::string defaultAllowedPeer() { return "0"; }

std::vector<std::string> peersFromUIDs(const std::vector<uint32_t>& uids) {
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (uint32_t u : uids) out.push_back(std::to_string(u));
  return out;
}

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  sockaddr_un addr{};
  // One byte of sun_path is kept for the terminator; with Linux's 108-byte sun_path, 107 bytes at
  // most.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(
        fmt::format("socket path of {} bytes does not fit ({} at most)", path.size(), sizeof addr.sun_path - 1));
  }
  const std::string dir = Dirname(path);
  TQ_TRY(MkdirAll(dir, 0755));
  // MkdirAll leaves an existing directory's mode alone, so it is set explicitly, for example
  // narrowing 0777 to 0755.
  if (::chmod(dir.c_str(), 0755) != 0) return Fail(errnoError("chmod " + dir, errno));
  TQ_TRY(clearStale(path));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(errnoError("socket", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fail(errnoError("bind", errno));
  // Nobody can connect before listen(), so the mode is right before the
  // first caller arrives.
  struct stat st {};
  // The lstat records the device and inode of the file just bound, for the destructor's check.
  // errno is saved before unlink can overwrite it, and the file is removed so that a failed Listen
  // leaves nothing behind.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(errnoError("chmod " + path, err));
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(errnoError("listen", err));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int err = errno;
    ::unlink(path.c_str());
    return Fail(errnoError("eventfd", err));
  }
  // The listener takes over both descriptors and, from here on, removal of the socket file.
  return std::unique_ptr<Listener>(new UnixListener(std::move(fd), std::move(wake), path, st.st_dev, st.st_ino));
}

}  // namespace tq::ssosocket
