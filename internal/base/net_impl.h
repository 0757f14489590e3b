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

// "host:port", "[v6]:port".
std::string HostPort(std::string_view host, int port);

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
