#include <windows.h>
// After windows.h, whose types they use.
#include <sddl.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/win32.h"
#include "internal/ssosocket/server.h"

namespace tq::ssosocket {
namespace {

using Clock = std::chrono::steady_clock;
// Waits re-check the context at least this often.
constexpr DWORD kWaitSliceMs = 100;
// Buffers that hold a whole request and a reply: with none (the "default"
// of 0), Wine hands bytes over only to a waiting reader, and a caller still
// writing its request would never see the refusal written to it.
constexpr DWORD kPipeBuffer = kMaxRequestBytes;
// Owner LocalSystem; a protected DACL granting only LocalSystem, so no other
// account can open the pipe at all.
constexpr wchar_t kPipeSDDL[] = L"O:SYD:P(A;;GA;;;SY)";

// A system error in Go's plain wording: the reason alone.
Error sysErr(DWORD code) { return Error(win32::MessageText(code)); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

enum class Waited { kDone, kContext, kTimeout };

// Waits for an overlapped operation on `h`; one that did not finish is
// cancelled and reaped before returning, so `ov` is free again.
Waited waitIo(HANDLE h, OVERLAPPED& ov, const Context& ctx, std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::optional<Waited> stop;
    DWORD slice = kWaitSliceMs;
    if (ctx.Done()) {
      stop = Waited::kContext;
    } else if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        stop = Waited::kTimeout;
      else
        slice = static_cast<DWORD>(std::min<long long>(left, kWaitSliceMs));
    }
    if (!stop) {
      if (WaitForSingleObject(ov.hEvent, slice) == WAIT_OBJECT_0) return Waited::kDone;
      continue;
    }
    CancelIoEx(h, &ov);
    DWORD ignored = 0;
    // Completed meanwhile after all: the result stands.
    if (GetOverlappedResult(h, &ov, &ignored, TRUE)) return Waited::kDone;
    return *stop;
  }
}

bool endOfStream(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_NO_DATA;
}

class PipeConn final : public Conn {
 public:
  PipeConn(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

  // Closing the handle (not DisconnectNamedPipe, which drops what is
  // unread) leaves the reply readable by the caller.
  ~PipeConn() override = default;

  Result<size_t> Read(const Context& ctx, char* buf, size_t n) override {
    DWORD got = 0;
    TQ_TRY(io(
        ctx, readDeadline_, "read pipe",
        [&](OVERLAPPED* ov) {
          return ReadFile(pipe_.get(), buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), nullptr, ov);
        },
        got));
    return static_cast<size_t>(got);
  }

  Status Write(const Context& ctx, std::string_view data) override {
    while (!data.empty()) {
      DWORD put = 0;
      TQ_TRY(io(
          ctx, writeDeadline_, "write pipe",
          [&](OVERLAPPED* ov) {
            return WriteFile(pipe_.get(), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20)),
                             nullptr, ov);
          },
          put));
      if (put == 0) return Fail(Wrap(sysErr(ERROR_NO_DATA), "write pipe"));
      data.remove_prefix(put);
    }
    return Ok();
  }

  void SetReadDeadline(SteadyTime t) override { readDeadline_ = t; }
  void SetWriteDeadline(SteadyTime t) override { writeDeadline_ = t; }

  HANDLE pipe() const { return pipe_.get(); }

 private:
  // One overlapped call; `n` gets the bytes moved, 0 at end of stream.
  template <typename Call>
  Status io(const Context& ctx, std::optional<SteadyTime> deadline, const char* op, Call call, DWORD& n) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(ov.hEvent);
    n = 0;
    if (!call(&ov)) {
      DWORD code = GetLastError();
      if (endOfStream(code)) return Ok();
      if (code != ERROR_IO_PENDING) return Fail(Wrap(sysErr(code), op));
      switch (waitIo(pipe_.get(), ov, ctx, deadline)) {
        case Waited::kContext:
          return Fail(*ctx.Err());
        case Waited::kTimeout:
          return Fail(Wrap(ErrIOTimeout, op));
        case Waited::kDone:
          break;
      }
    }
    if (!GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) {
      DWORD code = GetLastError();
      n = 0;
      if (endOfStream(code)) return Ok();
      return Fail(Wrap(sysErr(code), op));
    }
    return Ok();
  }

  Handle pipe_;
  Handle event_;
  std::optional<SteadyTime> readDeadline_;
  std::optional<SteadyTime> writeDeadline_;
};

// The SID of the account the pipe's client process runs as.
Result<std::string> resolvePeerIdentity(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid))
    return Fail(Wrap(sysErr(GetLastError()), "peer cred: GetNamedPipeClientProcessId"));
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return Fail(Wrap(sysErr(GetLastError()), fmt::format("peer cred: OpenProcess pid={}", pid)));
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken))
    return Fail(Wrap(sysErr(GetLastError()), "peer cred: OpenProcessToken"));
  Handle token(rawToken);
  std::vector<unsigned char> buf(50);
  for (;;) {
    DWORD need = 0;
    if (GetTokenInformation(token.get(), TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &need)) break;
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || need <= buf.size() || need > 64 * 1024)
      return Fail(Wrap(sysErr(code), "peer cred: GetTokenUser"));
    buf.resize(need);
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  if (user->User.Sid == nullptr) return Fail(Error("peer cred: nil token user SID"));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text))
    return Fail(Wrap(sysErr(GetLastError()), "peer cred: ConvertSidToStringSid"));
  std::string sid = win32::Narrow(text);
  LocalFree(text);
  return sid;
}

// One more instance of the pipe; the first one claims the name, so a second
// server (or a squatter that was first) is refused.
Result<Handle> newInstance(const std::wstring& path, PSECURITY_DESCRIPTOR sd, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  Handle h(CreateNamedPipeW(path.c_str(), mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa));
  if (!h.valid()) return Fail(sysErr(GetLastError()));
  return h;
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring path, PSECURITY_DESCRIPTOR sd, Handle first)
      : path_(std::move(path)), sd_(sd), pending_(std::move(first)) {}
  ~PipeListener() override {
    pending_.reset();
    LocalFree(sd_);
  }

  Result<Accepted> Accept(const Context& ctx) override {
    if (!pending_.valid()) {
      auto next = newInstance(path_, sd_, false);
      if (!next) return Fail(Wrap(next.error(), "accept pipe"));
      pending_ = std::move(*next);
    }
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) return Fail(Wrap(sysErr(GetLastError()), "accept pipe"));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (!ConnectNamedPipe(pending_.get(), &ov)) {
      DWORD code = GetLastError();
      if (code == ERROR_IO_PENDING) {
        if (waitIo(pending_.get(), ov, ctx, std::nullopt) == Waited::kContext) return Fail(*ctx.Err());
        DWORD ignored = 0;
        if (!GetOverlappedResult(pending_.get(), &ov, &ignored, FALSE))
          code = GetLastError();
        else
          code = ERROR_PIPE_CONNECTED;
      }
      if (code != ERROR_PIPE_CONNECTED) {
        // This instance is spent (a caller that left at once); the next
        // Accept makes another.
        pending_.reset();
        return Fail(Wrap(sysErr(code), "accept pipe"));
      }
    }
    Handle pipe = std::move(pending_);
    Accepted out;
    out.peer = resolvePeerIdentity(pipe.get());
    out.conn = std::make_unique<PipeConn>(std::move(pipe), std::move(event));
    return out;
  }

 private:
  std::wstring path_;
  PSECURITY_DESCRIPTOR sd_;
  Handle pending_;
};

}  // namespace

std::string defaultAllowedPeer() { return "S-1-5-18"; }

// Callers are told apart by SID here; uids name nobody.
std::vector<std::string> peersFromUIDs(const std::vector<uint32_t>&) { return {}; }

Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSDDL, SDDL_REVISION_1, &sd, nullptr))
    return Fail(Wrap(sysErr(GetLastError()), "security descriptor"));
  std::wstring wide = win32::Widen(path);
  auto first = newInstance(wide, sd, true);
  if (!first) {
    LocalFree(sd);
    return Fail(first.error());
  }
  return std::unique_ptr<Listener>(new PipeListener(std::move(wide), sd, std::move(*first)));
}

}  // namespace tq::ssosocket
