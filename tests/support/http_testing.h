// Test helpers shared by the HTTP and broker tests: the temporary directory, a
// private CA with a loopback server certificate made by the openssl CLI, a
// cpp-httplib server on a free loopback port, and a tinyproxy child process.
// Header-only; test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/procs.h"
#include "tests/support/temp_root.h"

namespace tq::http::testing {

inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFileText(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

using testsupport::TempDir;

// A private CA and a server certificate for 127.0.0.1/localhost, valid one day.
struct Pki {
  std::string ca_path, cert_path, key_path;
  bool ok = false;
};

inline Pki MakePki(const std::filesystem::path& dir, const std::string& name = "tq-test") {
  Pki pki;
  auto d = dir.string();
  pki.ca_path = d + "/" + name + "-ca.pem";
  pki.cert_path = d + "/" + name + "-server.pem";
  pki.key_path = d + "/" + name + "-server.key";
  WriteFileText(dir / (name + "-ext.cnf"), "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  std::string cmd = "cd '" + d +
                    "' && "
                    "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                    " -subj /CN=" +
                    name +
                    "-ca -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                    name + "-ca.key -out " + name +
                    "-ca.pem &&"
                    " openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1"
                    " -keyout " +
                    name + "-server.key -out " + name +
                    "-server.csr &&"
                    " openssl x509 -req -in " +
                    name + "-server.csr -CA " + name + "-ca.pem -CAkey " + name +
                    "-ca.key"
                    " -CAcreateserial -days 1 -extfile " +
                    name + "-ext.cnf -out " + name + "-server.pem";
  cmd = "(" + cmd + ") >/dev/null 2>&1";
  pki.ok = std::system(cmd.c_str()) == 0;
  return pki;
}

// A loopback port nobody listens on. It is drawn below the kernel's ephemeral
// range so that a program told to listen on port 0 can never be handed the
// same port before the caller binds it.
inline int FreePort() {
  static std::atomic<unsigned> seq{0};
  unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^
                  static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 500; ++attempt) {
    seed = seed * 1103515245u + 12345u + seq.fetch_add(1);
    int port = 20000 + static_cast<int>((seed >> 8) % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
  return 0;
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A cpp-httplib server (plain or TLS) listening on 127.0.0.1 in its own thread.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) { server_->set_tcp_nodelay(true); }
  TestServer(const std::string& cert, const std::string& key)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    server_->set_tcp_nodelay(true);
  }
  ~TestServer() { Stop(); }
  httplib::Server& server() { return *server_; }
  // Binds and serves; returns the port (0 on failure).
  int Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return 0;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the accept loop runs is lost and the join would hang.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_;
  }
  void Stop() {
    stopping_ = true;
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  // Handlers that wait poll this so the server can shut down.
  bool stopping() const { return stopping_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
};

// tinyproxy in the foreground on a free loopback port; `log` receives its
// connection log (CONNECT lines for tunnelled requests).
class Tinyproxy {
 public:
  static bool Available() { return std::filesystem::exists("/usr/bin/tinyproxy"); }
  explicit Tinyproxy(const std::filesystem::path& dir) {
    port_ = FreePort();
    log_ = dir / "tinyproxy.log";
    auto conf = dir / "tinyproxy.conf";
    WriteFileText(conf, "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            "LogLevel Info\nLogFile \"" +
                            log_.string() + "\"\n");
    child_ =
        std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    for (int i = 0; i < 300 && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = CanConnect(port_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return ReadFileText(log_); }

 private:
  int port_ = 0;
  std::filesystem::path log_;
  std::unique_ptr<testsupport::Child> child_;
  bool ready_ = false;
};

// A raw HTTP/1.1 server: `reply` maps the request text to the bytes sent
// back before hanging up. The default promises more body than it sends, so
// the body read fails after a good status line.
class RawServer {
 public:
  using ReplyFn = std::function<std::string(const std::string&)>;
  explicit RawServer(ReplyFn reply =
                         [](const std::string&) {
                           return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"data\":");
                         })
      : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[8192];
        std::string request;
        pollfd q{c, POLLIN, 0};
        while (request.find("\r\n\r\n") == std::string::npos && poll(&q, 1, 1000) > 0) {
          auto n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::string reply = reply_(request);
        [[maybe_unused]] auto w = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  ReplyFn reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tq::http::testing
