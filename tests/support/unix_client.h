// A Unix stream socket caller for tests (the domain-secret socket): connects, sends, reads the
// reply until the server closes. Optionally as another uid, in a forked child.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace tq::testsupport {

inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the server closes.
inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One exchange; nullopt when the connection could not be made. With
// closeWrite the caller ends its side after the request.
inline std::optional<std::string> ask(const std::string& path, std::string_view request, bool closeWrite = true) {
  int fd = connectTo(path);
  if (fd < 0) return std::nullopt;
  sendAll(fd, request);
  if (closeWrite) ::shutdown(fd, SHUT_WR);
  std::string reply = readAll(fd);
  ::close(fd);
  return reply;
}

// The same exchange from a child that first switches to `uid`. "connect
// failed" when the socket refused it.
inline std::string askAs(uid_t uid, const std::string& path, std::string_view request) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = connectTo(path);
    if (fd < 0) {
      (void)!::write(pipefd[1], "connect failed", 14);
      ::_exit(0);
    }
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      (void)!::write(pipefd[1], buf, static_cast<size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace tq::testsupport
