// The floor under the whole-agent heartbeat figure: the same system work a
// beat does, written as bare C++ over blocking sockets and OpenSSL with one
// SSL context, and nothing else (no logging, no JSON, no state, no threads).
// Run by bench/agent_heartbeat.sh against the same tq-broker-sim and
// tq-service-sim as the agent, so the two figures share a machine and a load.
// One beat: sleep to the next tick; GET /info on a kept-alive loopback
// connection; the server pid's stat, exe and environ; every 10th beat the
// walk of the whole process table instead (each entry's exe link, the
// server's environ); the six files whose changes a beat looks for (stat, or
// an open for update.json) under AGENT_ROOT; /proc/stat, a 250 ms sleep,
// /proc/stat again, /proc/meminfo, statfs; a 1.1 KB POST over TLS to the
// broker (unauthenticated, so the broker answers 401: the broker's own work
// is not counted anyway) and its reply read in full. Every 5 s, as the
// streaming-metrics poller does, GET /metrics/sessions on a new loopback
// connection. "new-connection" opens a TLS connection per beat (resuming the
// last session when the broker issued one); "kept-alive" keeps one. CPU is
// the process's, after 3 beats.
//   heartbeat_floor MODE BEATS INTERVAL_MS BROKER_PORT CA_FILE SERVICE_PORT SERVER_PID AGENT_ROOT
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "heartbeat_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one HTTP reply (Content-Length framed) through `read`; false when
// the peer closed before a whole reply.
template <typename Read>
bool readReply(Read read) {
  std::string got;
  char buf[4096];
  size_t need = std::string::npos;
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      const char* cl = strcasestr(got.c_str(), "\r\ncontent-length:");
      need = end + 4 + (cl ? std::strtoul(cl + 17, nullptr, 10) : 0);
    }
    if (need != std::string::npos && got.size() >= need) return true;
    int n = read(buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

void readWhole(int dir, const char* name) {
  char buf[4096];
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open /proc entry");
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

// The walk: every process's exe link, and the environ of those that run the
// server's program.
void walk(const std::string& exe) {
  int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(::dup(proc));
  if (proc < 0 || d == nullptr) die("open /proc");
  char buf[4096];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string link = std::string(e->d_name) + "/exe";
    ssize_t n = ::readlinkat(proc, link.c_str(), buf, sizeof buf);
    if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)) != exe) continue;
    readWhole(proc, (std::string(e->d_name) + "/environ").c_str());
  }
  ::closedir(d);
  ::close(proc);
}

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) die("usage: MODE BEATS INTERVAL_MS BROKER_PORT CA_FILE SERVICE_PORT SERVER_PID AGENT_ROOT");
  const bool keep = std::strcmp(argv[1], "kept-alive") == 0;
  const int beats = std::atoi(argv[2]);
  const long interval_ms = std::atol(argv[3]);
  const int broker_port = std::atoi(argv[4]);
  const char* ca_file = argv[5];
  const int service_port = std::atoi(argv[6]);
  const std::string pid = argv[7];
  const std::string root = argv[8];
  const std::string checked[] = {root + "/var/lib/tq-agent/credentials.json", root + "/opt/veltano/service/config.json",
                                 root + "/opt/veltano/service/sso/jwks.json", root + "/opt/veltano/service/vmid",
                                 "/usr/bin/cloud-init"};
  const std::string update_state = root + "/var/lib/tq-agent/update.json";
  const long scrape_every = std::max(1L, 5000 / interval_ms);

  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (tls == nullptr || SSL_CTX_load_verify_locations(tls, ca_file, nullptr) != 1) die("TLS context");
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_CLIENT);

  const std::string info = "GET /info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_port) + "\r\n\r\n";
  const std::string scrape =
      "GET /metrics/sessions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service_port) + "\r\n\r\n";
  const std::string body(1100, 'x');
  const std::string post = "POST /api/v1/agent/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(broker_port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;

  int service = -1;
  SSL* conn = nullptr;
  SSL_SESSION* last = nullptr;
  int resumed = 0, handshakes = 0;
  int stat = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  int meminfo = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  char buf[4096];
  double cpu0 = 0;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);

  for (int beat = 0; beat < beats + 3; ++beat) {
    if (beat == 3) cpu0 = cpuMs();
    next.tv_nsec += interval_ms % 1000 * 1000000;
    next.tv_sec += interval_ms / 1000 + next.tv_nsec / 1000000000;
    next.tv_nsec %= 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);

    // The local service, on a connection kept while the service keeps it.
    for (int attempt = 0;; ++attempt) {
      if (service < 0) service = connectLoopback(service_port);
      bool ok = ::send(service, info.data(), info.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(info.size()) &&
                readReply([&](char* b, size_t n) { return static_cast<int>(::recv(service, b, n, 0)); });
      if (ok) break;
      ::close(service);
      service = -1;
      if (attempt == 1) die("GET /info");
    }

    // The session's server process, or the whole table.
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dir = ::openat(proc, pid.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) die("server pid gone");
    ssize_t exe_len = ::readlinkat(dir, "exe", buf, sizeof buf);
    if (exe_len < 0) die("readlink exe");
    if (beat % 10 == 0) {
      walk(std::string(buf, static_cast<size_t>(exe_len)));
    } else {
      readWhole(dir, "stat");
      readWhole(dir, "environ");
    }
    ::close(dir);
    ::close(proc);

    // What other programs may have changed.
    struct stat st {};
    for (const std::string& path : checked) (void)::stat(path.c_str(), &st);
    if (int fd = ::open(update_state.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }

    // The streaming-metrics poller's scrape.
    if (beat % scrape_every == 0) {
      int fd = connectLoopback(service_port);
      if (::send(fd, scrape.data(), scrape.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(scrape.size()) ||
          !readReply([&](char* b, size_t n) { return static_cast<int>(::recv(fd, b, n, 0)); })) {
        die("GET /metrics/sessions");
      }
      ::close(fd);
    }

    // System metrics.
    (void)::pread(stat, buf, sizeof buf, 0);
    timespec quarter{0, 250000000};
    nanosleep(&quarter, nullptr);
    (void)::pread(stat, buf, sizeof buf, 0);
    (void)::pread(meminfo, buf, sizeof buf, 0);
    struct statfs fs {};
    ::statfs("/", &fs);

    // The beat itself; a kept connection the broker has closed meanwhile is
    // replaced once.
    for (int attempt = 0;; ++attempt) {
      if (conn == nullptr) {
        int fd = connectLoopback(broker_port);
        conn = SSL_new(tls);
        SSL_set_fd(conn, fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn), "127.0.0.1");
        if (last != nullptr) SSL_set_session(conn, last);
        if (SSL_connect(conn) != 1) die("TLS handshake");
        if (SSL_session_reused(conn) && beat >= 3) ++resumed;
        if (beat >= 3) ++handshakes;
      }
      bool ok = SSL_write(conn, post.data(), static_cast<int>(post.size())) > 0 &&
                readReply([&](char* b, size_t n) { return SSL_read(conn, b, static_cast<int>(n)); });
      if (ok && keep) break;
      if (SSL_SESSION* s = SSL_get1_session(conn)) {
        if (last != nullptr) SSL_SESSION_free(last);
        last = s;
      }
      // Freed without a shutdown, OpenSSL would mark the session not
      // resumable; the close itself needs no close_notify.
      SSL_set_shutdown(conn, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      ::close(SSL_get_fd(conn));
      SSL_free(conn);
      conn = nullptr;
      if (ok) break;
      if (attempt == 1) die("POST heartbeat");
    }
  }
  double per = (cpuMs() - cpu0) / beats;
  std::printf("%-16s interval %-6s beats %3d   floor CPU per beat  %6.2f ms   (TLS handshakes %d, resumed %d)\n",
              argv[1], (std::to_string(interval_ms) + "ms").c_str(), beats, per, handshakes, resumed);
  return 0;
}
