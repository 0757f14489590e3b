// The OS side of the listener's event loop: readiness of non-blocking
// sockets, and the socket calls the loop makes on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace tq::tqservice::io {

// A peer's address as the OS reports it (a sockaddr_storage on POSIX).
struct PeerAddr {
  alignas(8) unsigned char raw[128] = {};
};
// "127.0.0.1:40000".
std::string FormatPeer(const PeerAddr& peer);

// How a non-blocking call ended: done (`n` bytes, or a connection), end of
// stream, nothing ready yet, or failed with the OS error `err`.
enum class IoState { kDone, kEnd, kWouldBlock, kFailed };
struct IoResult {
  IoState state = IoState::kDone;
  size_t n = 0;
  int err = 0;
};

// Accepts one connection, itself non-blocking, from a non-blocking listening
// socket. Interrupted calls and connections the peer dropped before they
// were taken are retried.
IoResult Accept(int listenFd, UniqueFd& conn, PeerAddr& peer);
// Reads what is there, up to `n` bytes.
IoResult Recv(int fd, char* buf, size_t n);
// Sends what fits, telling the stack that the end of stream follows so both
// can leave in one segment; never raises SIGPIPE.
IoResult SendMore(int fd, std::string_view data);
// Sends the end of stream.
void ShutdownWrite(int fd);
// The process's limit on open descriptors (its soft limit); 0 when unknown.
size_t DescriptorLimit();

enum Interest : uint32_t { kReadable = 1u << 0, kWritable = 1u << 1 };

// Waits for readiness of many descriptors at once, and can be woken from
// any thread.
class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Fails with "epoll: <reason>" (or the platform's word).
  [[nodiscard]] Status Open();

  // Watches fd for `interest` (0: keep it in the set but report nothing);
  // Wait hands `tag` back. 0, or the OS error.
  int Add(int fd, uint32_t interest, void* tag);
  int Modify(int fd, uint32_t interest, void* tag);
  void Remove(int fd);

  // Makes the current or next Wait return. Thread-safe.
  void Wake() const;

  // Waits until a watched descriptor is ready, Wake is called, or `timeout`
  // passes (nullopt: no limit), and fills `tags` with the ready ones; a
  // wake-up alone gives none. The error is the OS error of the wait.
  [[nodiscard]] Result<size_t> Wait(std::optional<std::chrono::milliseconds> timeout, std::span<void*> tags);

 private:
  UniqueFd ep_;
  UniqueFd wake_;
  // The watched set, where the OS wait takes the whole set each time
  // (WSAPoll); unused where the kernel keeps it.
  struct Set;
  std::shared_ptr<Set> set_;
};

}  // namespace tq::tqservice::io
