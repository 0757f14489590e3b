// Test helpers shared by the HTTP and broker tests: a temporary directory, a
// private CA with a loopback server certificate made by the openssl CLI, a
// cpp-httplib server on a free loopback port, and a tinyproxy child process.
// Header-only; test code only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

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

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-test-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

// A child process started with posix_spawn; killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// tinyproxy in the foreground on a free loopback port; `log` receives its
// connection log (CONNECT lines for tunnelled requests).
class Tinyproxy {
 public:
  static bool Available() { return access("/usr/bin/tinyproxy", X_OK) == 0; }
  explicit Tinyproxy(const std::filesystem::path& dir) {
    port_ = FreePort();
    log_ = dir / "tinyproxy.log";
    auto conf = dir / "tinyproxy.conf";
    WriteFileText(conf, "Port " + std::to_string(port_) +
                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            "LogLevel Info\nLogFile \"" +
                            log_.string() + "\"\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    for (int i = 0; i < 300 && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready_ = CanConnect(port_);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return ReadFileText(log_); }

 private:
  int port_ = 0;
  std::filesystem::path log_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

}  // namespace tq::http::testing
