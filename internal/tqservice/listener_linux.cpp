/*
 * Implements the event loop's OS calls on Linux: accept, recv and send on non-blocking sockets,
 * retrying EINTR and reporting EAGAIN as kWouldBlock, and a Poller built on epoll with an eventfd
 * for wake-ups from other threads. Each watched descriptor carries the caller's tag pointer in
 * epoll's data, and Wait hands those tags back while consuming the eventfd's own. Open must
 * succeed before Add, Modify, Remove or Wait, since they all use the epoll descriptor it creates.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "internal/base/net.h"
#include "internal/tqservice/listener_io.h"

namespace tq::tqservice::io {
namespace {

// PeerAddr is copied to and from a whole sockaddr_storage, so its buffer must be at least that
// large.
static_assert(sizeof(PeerAddr::raw) >= sizeof(sockaddr_storage));

// Tags the wake-up descriptor among the watched ones.
char wakeTag;

// An interest of 0 gives an empty mask, which keeps the descriptor registered while epoll reports
// only errors and hangups.
uint32_t epollEvents(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & kReadable) ev |= EPOLLIN;
  if (interest & kWritable) ev |= EPOLLOUT;
  return ev;
}

IoResult failed(int err) { return IoResult{IoState::kFailed, 0, err}; }

}  // namespace

// The raw bytes are copied into a properly typed sockaddr_storage rather than reinterpreted in
// place.
std::string FormatPeer(const PeerAddr& peer) {
  sockaddr_storage ss{};
  std::memcpy(&ss, peer.raw, sizeof ss);
  return FormatSockaddr(ss);
}

IoResult Accept(int listenFd, UniqueFd& conn, PeerAddr& peer) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // SOCK_NONBLOCK makes the new connection non-blocking at once, with no separate fcntl.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      conn.reset(fd);
      std::memcpy(peer.raw, &ss, sizeof ss);
      return {};
    }
    // A peer that reset before being accepted is skipped, and the next pending connection is
    // tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return failed(errno);
  }
}

IoResult Recv(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t got = recv(fd, buf, n, 0);
    if (got > 0) return IoResult{IoState::kDone, static_cast<size_t>(got)};
    // A zero-byte read means the peer closed its sending side.
    if (got == 0) return IoResult{IoState::kEnd};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return failed(errno);
  }
}

IoResult SendMore(int fd, std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; MSG_MORE holds the data back
    // until the following shutdown.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) return IoResult{IoState::kDone, static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return failed(errno);
  }
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

size_t DescriptorLimit() {
  struct rlimit rl {};
  // An unlimited soft limit is reported as 0, so the caller falls back to its own cap.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

Status Poller::Open() {
  ep_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!ep_) return Fail(Error::FromErrno(errno, "epoll"));
  // Non-blocking, so the drain in Wait cannot stall.
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Fail(Error::FromErrno(errno, "epoll"));
  if (Add(wake_.get(), kReadable, &wakeTag) != 0) return Fail(Error::FromErrno(errno, "epoll_ctl"));
  return Ok();
}

int Poller::Add(int fd, uint32_t interest, void* tag) {
  epoll_event ev{};
  ev.events = epollEvents(interest);
  ev.data.ptr = tag;
  return epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

int Poller::Modify(int fd, uint32_t interest, void* tag) {
  epoll_event ev{};
  ev.events = epollEvents(interest);
  ev.data.ptr = tag;
  return epoll_ctl(ep_.get(), EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void Poller::Remove(int fd) { epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fd, nullptr); }

// Adds to the eventfd counter, which stays readable until Wait reads it back to zero.
void Poller::Wake() const {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

Result<size_t> Poller::Wait(std::optional<std::chrono::milliseconds> timeout, std::span<void*> tags) {
  epoll_event events[64];
  // Never asks for more events than either the local array or the caller's span can hold.
  int max = static_cast<int>(std::min(tags.size(), std::size(events)));
  int timeoutMs = timeout ? static_cast<int>(timeout->count()) : -1;
  int n = epoll_wait(ep_.get(), events, max, timeoutMs);
  if (n < 0) {
    // A signal during the wait counts as a wake-up with nothing ready.
    if (errno == EINTR) return size_t{0};
    return Fail(Error::FromErrno(errno, "epoll_wait"));
  }
  size_t out = 0;
  for (int i = 0; i < n; ++i) {
    void* tag = events[i].data.ptr;
    // Reading the counter clears the wake-up, so the next Wait blocks again.
    if (tag == &wakeTag) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    tags[out++] = tag;
  }
  return out;
}

}  // namespace tq::tqservice::io
