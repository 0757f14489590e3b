// What TcpConn and TcpListener do without touching a socket: the read
// buffer and its lines, deadlines, addresses. The socket calls are in
// net_linux.cpp / net_windows.cpp.
#include "internal/base/net.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/net_impl.h"

namespace tq {

// Sentinel errors that other code compares against after unwrapping the prefixed messages.
const Error ErrNetClosed = Error::Sentinel("use of closed network connection");
const Error ErrIOTimeout = Error::Sentinel("i/o timeout");
const Error ErrLineTooLong = Error::Sentinel("line too long");
const Error ErrEOF = Error::Sentinel("EOF");

namespace netdetail {

std::string HostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace netdetail

using netdetail::Clock;

// ---- TcpConn ---------------------------------------------------------------

std::string TcpConn::Impl::OpPrefix(const char* op) const { return fmt::format("{} tcp {}->{}", op, local, remote); }

// The deadlines are read under dl_mu because SetReadDeadline and SetWriteDeadline may run on
// another thread during a wait.
std::optional<Clock::time_point> TcpConn::Impl::ReadDeadline() {
  std::lock_guard lk(dl_mu);
  return read_deadline;
}

std::optional<Clock::time_point> TcpConn::Impl::WriteDeadline() {
  std::lock_guard lk(dl_mu);
  return write_deadline;
}

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::TcpConn(TcpConn&&) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&&) noexcept = default;
TcpConn::~TcpConn() = default;

// Bytes buffered by a ReadLine past its line end are counted here and returned by the next Read.
size_t TcpConn::Buffered() const { return impl_->rbuf.size(); }

// Calls Fill only when the buffer is empty and end of stream is not yet seen; with an empty buffer
// at end of stream it returns 0. Buffered bytes are served first without touching the socket, and
// the copied prefix is erased from the front.
Result<size_t> TcpConn::Read(const Context& ctx, char* buf, size_t n) {
  if (impl_->rbuf.empty() && !impl_->eof) TQ_TRY(impl_->Fill(ctx));
  size_t k = std::min(n, impl_->rbuf.size());
  std::memcpy(buf, impl_->rbuf.data(), k);
  impl_->rbuf.erase(0, k);
  return k;
}

// scanned marks how much of the buffer has no newline, so each Fill searches only the new bytes.
Result<std::string> TcpConn::ReadLine(const Context& ctx, size_t max_bytes) {
  size_t scanned = 0;
  for (;;) {
    auto& b = impl_->rbuf;
    size_t nl = b.find('\n', scanned);
    if (nl != std::string::npos) {
      // A line of exactly max_bytes before "\n" is accepted: with max 4, "abcd\n" passes and
      // "abcde\n" fails; a trailing "\r" counts toward the length. On failure nothing is consumed.
      if (nl > max_bytes) return Fail(ErrLineTooLong);
      std::string line = b.substr(0, nl);
      b.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = b.size();
    // Fails as soon as the unterminated data exceeds the limit, without waiting for more.
    if (b.size() > max_bytes) return Fail(ErrLineTooLong);
    // At end of stream the remaining bytes form the last line; only an empty buffer gives ErrEOF.
    if (impl_->eof) {
      if (b.empty()) return Fail(ErrEOF);
      std::string line = std::move(b);
      // Leaves the moved-from buffer explicitly empty, so a later call sees ErrEOF.
      b.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Appends more bytes (or sets eof) and scans again.
    TQ_TRY(impl_->Fill(ctx));
  }
}

void TcpConn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
  // The new deadline applies to the next wait; a wait already in poll keeps the timeout it
  // computed.
  std::lock_guard lk(impl_->dl_mu);
  impl_->read_deadline = deadline;
}

void TcpConn::SetWriteDeadline(std::optional<Clock::time_point> deadline) {
  std::lock_guard lk(impl_->dl_mu);
  impl_->write_deadline = deadline;
}

std::string TcpConn::LocalAddr() const { return impl_->local; }
std::string TcpConn::RemoteAddr() const { return impl_->remote; }

// ---- TcpListener -----------------------------------------------------------

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

// The bound port, so a listener made with port 0 reports the port it actually got.
int TcpListener::port() const { return impl_->port; }
std::string TcpListener::Addr() const { return impl_->addr; }

}  // namespace tq
