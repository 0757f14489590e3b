// tq-broker-sim: a broker substitute for development and tests. It answers
// every call the agent makes and offers an admin API (under /admin/) to
// queue reply parts, publish releases, inject faults and read back every
// request the agent sent. See README.md for the admin API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tq::brokersim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Both set: serve HTTPS with this certificate chain and key (PEM files).
  std::string tls_cert, tls_key;
  // Base64 of the raw 32-byte Ed25519 seed that signs release descriptors.
  std::string release_seed_path;
  // One-time enrollment tokens accepted from the start.
  std::vector<std::string> enroll_tokens;
  // Accept any bearer token instead of only tokens this broker issued.
  bool no_auth = false;
  // Bounds of the memory a long run keeps: the request log holds the last
  // this many requests, and the oldest issued token is forgotten beyond the
  // token limit (0: the default).
  size_t max_logged_requests = 10000;
  size_t max_tokens = 10000;
  // Seconds an idle kept-alive connection stays open (real brokers close
  // them after a few seconds).
  int keep_alive_timeout_s = 5;
};

class BrokerSim {
 public:
  explicit BrokerSim(Options opts);
  ~BrokerSim();
  BrokerSim(const BrokerSim&) = delete;
  BrokerSim& operator=(const BrokerSim&) = delete;

  // Binds and starts serving on a thread of its own; returns the port.
  [[nodiscard]] Result<int> Start();
  // Stops serving (idempotent); also reached through POST /admin/shutdown.
  void Stop();
  bool Running() const;
  // "http://127.0.0.1:PORT" (https when TLS is on).
  std::string BaseURL() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::brokersim
