// The floor under the status figure: one GET to a loopback port and its
// reply, as a bare program over a blocking socket and, for https, OpenSSL with
// its defaults (system config, error strings, the roots of SSL_CERT_FILE),
// the peer verified. Nothing else: no configuration, no logging, no other
// checks. Run by bench/status_https.sh beside the agent, so that what TLS
// costs a process by itself is seen apart from what the agent adds.
//   get_floor http|https PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "get_floor: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: get_floor http|https PORT");
  const bool tls = std::string_view(argv[1]) == "https";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  const std::string_view req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[4096];
  if (!tls) {
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write");
    if (::read(fd, buf, sizeof buf) <= 0) die("no reply");
    return 0;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) die("context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set1_host(ssl, "127.0.0.1") != 1) die("connection");
  if (SSL_connect(ssl) != 1) die("handshake");
  if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) die("write");
  if (SSL_read(ssl, buf, sizeof buf) <= 0) die("no reply");
  return 0;
}
