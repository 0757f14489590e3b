/*
 * Implements the listener's socket I/O and readiness polling on Winsock. Accept, receive, send and
 * write shutdown report would-block instead of waiting, and they translate Winsock failures into
 * POSIX errno values. The Poller keeps a mutex-guarded map from descriptor to interest and tag.
 * Wait snapshots that map into a WSAPoll array and appends a self-connected loopback datagram
 * socket last, so Wake from another thread can end a wait early. Open must succeed before Add,
 * Modify, Remove, Wake or Wait, since each of them dereferences the set Open creates.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/base/socket_fd.h"
#include "internal/tqservice/listener_io.h"

namespace tq::tqservice::io {

// Shared by Add, Modify, Remove and Wait: watched is read and written only under mu, while wake is
// set once in Open before the set is published to set_.
struct Poller::Set {
  struct Watch {
    // Bits of kReadable and kWritable; zero keeps the entry registered but leaves it out of the
    // poll array.
    uint32_t interest = 0;
    void* tag = nullptr;
  };
  std::mutex mu;
  std::unordered_map<int, Watch> watched;
  // A loopback datagram socket connected to itself: a byte sent on it makes
  // the current WSAPoll return.
  SOCKET wake = INVALID_SOCKET;
  ~Set() {
    if (wake != INVALID_SOCKET) closesocket(wake);
  }
};

namespace {

// FormatPeer and Accept copy a whole sockaddr_storage into and out of raw, so raw must hold at
// least that much.
static_assert(sizeof(PeerAddr::raw) >= sizeof(sockaddr_storage));

// The errno the loop's messages are built from; what has no POSIX
// counterpart reads as an I/O error.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEMFILE:
      return EMFILE;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    case WSAEINVAL:
      return EINVAL;
    case WSAENETDOWN:
      return ENETDOWN;
    default:
      return EIO;
  }
}

// Reads WSAGetLastError, so it must run before any other Winsock call can overwrite the error, as
// Accept does before closesocket.
IoResult failed() { return IoResult{IoState::kFailed, 0, errnoOf(WSAGetLastError())}; }

// Accept narrows SOCKET handles to int; this widens them back for Winsock calls.
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

}  // namespace

std::string FormatPeer(const PeerAddr& peer) {
  sockaddr_storage ss{};
  std::memcpy(&ss, peer.raw, sizeof ss);
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a->sin_port));
}

IoResult Accept(int listenFd, UniqueFd& conn, PeerAddr& peer) {
  // Interrupts retry, and so do reset or aborted pending connections, since those errors concern
  // one queued client rather than the listener.
  for (;;) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = accept(sock(listenFd), reinterpret_cast<sockaddr*>(&ss), &len);
    if (s != INVALID_SOCKET) {
      // Accepted sockets inherit the listener's event selection (net's
      // waits use one); clear it so the socket can be made non-blocking.
      WSAEventSelect(s, nullptr, 0);
      u_long nonBlocking = 1;
      if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        IoResult r = failed();
        closesocket(s);
        return r;
      }
      // Keeps child processes from inheriting the connection handle.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      detail::AdoptSocketFd(static_cast<int>(s));
      conn.reset(static_cast<int>(s));
      // peer and conn are written only on success; on failure both are left as they were.
      std::memcpy(peer.raw, &ss, sizeof ss);
      return {};
    }
    int err = WSAGetLastError();
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED) continue;
    if (err == WSAEWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return IoResult{IoState::kFailed, 0, errnoOf(err)};
  }
}

IoResult Recv(int fd, char* buf, size_t n) {
  for (;;) {
    // recv takes an int length, so the request is capped at 1 GiB; a 3 GiB buffer simply gets a
    // short read.
    int got = recv(sock(fd), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (got > 0) return IoResult{IoState::kDone, static_cast<size_t>(got)};
    // Zero bytes means the peer closed its side in order, reported as kEnd.
    if (got == 0) return IoResult{IoState::kEnd};
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return IoResult{IoState::kFailed, 0, errnoOf(err)};
  }
}

// Winsock has no "more follows" flag nor SIGPIPE; a plain send.
IoResult SendMore(int fd, std::string_view data) {
  for (;;) {
    int n = send(sock(fd), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    // A partial send is kDone with the count actually sent, so the caller must resend the rest;
    // empty data gives kDone with 0.
    if (n >= 0) return IoResult{IoState::kDone, static_cast<size_t>(n)};
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return IoResult{IoState::kWouldBlock};
    return IoResult{IoState::kFailed, 0, errnoOf(err)};
  }
}

// Only the send direction is closed, and the result is ignored.
void ShutdownWrite(int fd) { ::shutdown(sock(fd), SD_SEND); }

// Sockets are not bounded by a per-process descriptor limit here.
size_t DescriptorLimit() { return 0; }

Status Poller::Open() {
  auto set = std::make_shared<Set>();
  // The flag keeps the wake socket out of child processes.
  set->wake = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (set->wake == INVALID_SOCKET) return Fail(Error::FromErrno(errnoOf(WSAGetLastError()), "wsapoll"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  // Binds to an ephemeral loopback port, learns it with getsockname and connects to it, so Wake
  // can send without an address. Non-blocking lets the drain loop in Wait stop once the queue is
  // empty. On failure the local set is destroyed, closing wake, and set_ is untouched.
  if (bind(set->wake, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(set->wake, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(set->wake, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ioctlsocket(set->wake, FIONBIO, &nonBlocking) != 0) {
    return Fail(Error::FromErrno(errnoOf(WSAGetLastError()), "wsapoll"));
  }
  set_ = std::move(set);
  return Ok();
}

int Poller::Add(int fd, uint32_t interest, void* tag) {
  std::lock_guard lock(set_->mu);
  // A duplicate fd returns EEXIST and keeps the existing watch unchanged.
  if (!set_->watched.emplace(fd, Set::Watch{interest, tag}).second) return EEXIST;
  return 0;
}

int Poller::Modify(int fd, uint32_t interest, void* tag) {
  std::lock_guard lock(set_->mu);
  auto it = set_->watched.find(fd);
  if (it == set_->watched.end()) return ENOENT;
  it->second = Set::Watch{interest, tag};
  return 0;
}

void Poller::Remove(int fd) {
  std::lock_guard lock(set_->mu);
  // Erasing an absent fd is a no-op; a Wait already in progress still polls its earlier snapshot.
  set_->watched.erase(fd);
}

void Poller::Wake() const {
  char one = 1;
  // The send result is ignored; bytes already queued keep the wake pending until Wait drains them.
  send(set_->wake, &one, 1, 0);
}

Result<size_t> Poller::Wait(std::optional<std::chrono::milliseconds> timeout, std::span<void*> tags) {
  std::vector<WSAPOLLFD> fds;
  std::vector<void*> fdTags;
  {
    // The snapshot is taken under the lock, but WSAPoll runs without it, so Add, Modify and Remove
    // never block behind a wait; their changes apply from the next Wait.
    std::lock_guard lock(set_->mu);
    fds.reserve(set_->watched.size() + 1);
    fdTags.reserve(set_->watched.size());
    for (const auto& [fd, w] : set_->watched) {
      if (w.interest == 0) continue;
      SHORT ev = 0;
      if (w.interest & kReadable) ev |= POLLRDNORM;
      if (w.interest & kWritable) ev |= POLLWRNORM;
      fds.push_back(WSAPOLLFD{sock(fd), ev, 0});
      fdTags.push_back(w.tag);
    }
  }
  // The wake entry goes last, so index i of fds matches fdTags[i] for every entry before it.
  fds.push_back(WSAPOLLFD{set_->wake, POLLRDNORM, 0});
  // No timeout waits forever (-1); a negative one clamps to 0 and polls once without blocking.
  INT timeoutMs = timeout ? static_cast<INT>(std::max<int64_t>(timeout->count(), 0)) : -1;
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) return Fail(Error::FromErrno(errnoOf(WSAGetLastError()), "wsapoll"));
  // Drains every queued byte, so several Wakes collapse into one and the next Wait does not return
  // at once.
  if (fds.back().revents != 0) {
    char drain[64];
    while (recv(set_->wake, drain, sizeof drain, 0) > 0) {
    }
  }
  size_t out = 0;
  // Skips the wake entry and stops when tags is full; with three ready sockets and two slots, two
  // tags come back and the third reappears on a later Wait.
  for (size_t i = 0; i + 1 < fds.size() && out < tags.size(); ++i) {
    // Any revents counts, POLLERR and POLLHUP included, so the caller's next I/O call surfaces the
    // error.
    if (fds[i].revents != 0) tags[out++] = fdTags[i];
  }
  return out;
}

}  // namespace tq::tqservice::io
