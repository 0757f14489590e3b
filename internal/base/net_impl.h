// The insides of TcpConn and TcpListener, shared by net.cpp (buffering,
// lines, deadlines and addresses, which touch no socket) and the OS halves
// net_linux.cpp / net_windows.cpp (the socket itself: connecting, reading
// into the buffer, writing, listening, accepting, closing).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/net.h"

namespace tq {

namespace netdetail {

using Clock = std::chrono::steady_clock;

// The OS socket with its close and wait machinery; defined by the OS half.
struct Sock;
struct SockDeleter {
  void operator()(Sock* s) const;
};
using SockPtr = std::unique_ptr<Sock, SockDeleter>;

// The close-once bookkeeping of the OS sockets: calls in progress are
// counted, and the handle is released (under the lock) by Close when no call
// is in progress, else by the last call's Leave, so that no call ever uses a
// handle number that was closed and perhaps reused.
class SockGate {
 public:
  // Marks a call in progress; false when closed.
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  // Ends a call; `release` runs when it was the last one on a closed socket.
  template <typename Release>
  void Leave(Release&& release) {
    std::lock_guard lk(mu_);
    if (--active_ == 0 && closed_) release();
  }
  // The first call marks the socket closed and runs `close(idle)`, idle when
  // no call is in progress; later calls do nothing.
  template <typename OnClose>
  void Close(OnClose&& onClose) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    onClose(active_ == 0);
  }
  bool IsClosed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
};

// "host:port", "[v6]:port".
std::string HostPort(std::string_view host, int port);
// The address of `ss` alone, IPv6 without brackets; with `unmapV4` a
// v4-mapped IPv6 address reads as the IPv4 one.
std::string AddressText(const sockaddr_storage& ss, bool unmapV4);

}  // namespace netdetail

struct TcpConn::Impl {
  netdetail::SockPtr sock;
  std::string rbuf;
  bool eof = false;
  std::mutex dl_mu;
  std::optional<netdetail::Clock::time_point> read_deadline, write_deadline;
  // Only error texts and the address getters read these.
  std::string local, remote;

  Impl(netdetail::SockPtr s, std::string l, std::string r)
      : sock(std::move(s)), local(std::move(l)), remote(std::move(r)) {}

  std::string OpPrefix(const char* op) const;
  std::optional<netdetail::Clock::time_point> ReadDeadline();
  std::optional<netdetail::Clock::time_point> WriteDeadline();
  // Appends what is available to rbuf, waiting if nothing is. Sets eof.
  // The OS half.
  Status Fill(const Context& ctx);
};

struct TcpListener::Impl {
  netdetail::SockPtr sock;
  std::string addr;
  int port = 0;
  bool wildcard = false;  // bound to 0.0.0.0 or ::
  explicit Impl(netdetail::SockPtr s) : sock(std::move(s)) {}
};

}  // namespace tq
