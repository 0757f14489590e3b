// An in-process broker whose every reply a test decides, and a broker client
// for it with its log captured.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/broker/client.h"
#include "tests/support/http_testing.h"
#include "tests/support/log_capture.h"

namespace tq::broker::testing {

using http::testing::TestServer;

// One request as the fake broker received it, copied under its lock, with the target keeping the
// raw query.
struct Seen {
  std::string method, path, target, body;
  httplib::Headers headers;
  std::string header(const char* k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// An in-process broker whose every reply a test decides.
class FakeBroker {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit FakeBroker(std::unique_ptr<TestServer> srv = std::make_unique<TestServer>()) : srv_(std::move(srv)) {
    // Every GET and POST, on any path, is recorded before any reply logic runs.
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.target, req.body, req.headers});
        // The handler is copied under the lock and called outside it, so Reply may be called while
        // a request is in flight; with no handler set, nothing here touches the response.
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    // The server is started here, so it already serves when construction finishes.
    srv_->server().Get(".*", h).Post(".*", h);
    srv_->Start();
  }
  // The server goes first: its handlers use the members below.
  ~FakeBroker() { srv_->Stop(); }
  void Reply(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // The captures are copies, so the arguments need not outlive this call; the body is always
  // labelled application/json.
  void Reply(int status, std::string body, httplib::Headers headers = {}) {
    Reply([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    });
  }
  // Returns a copy, so callers can inspect it while requests keep arriving.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  TestServer& server() { return *srv_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_->port()); }

 private:
  std::unique_ptr<TestServer> srv_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Seen> seen_;
};

// Logs at Debug into `out`, or into a fresh capture when none is given; a failed construction is a
// non-fatal test failure and yields nullptr.
inline std::shared_ptr<Client> MakeClient(const std::string& url, const std::string& ca = "",
                                          const std::string& proxy = "", std::shared_ptr<log::Capture> out = nullptr) {
  if (!out) out = std::make_shared<log::Capture>();
  auto level = std::make_shared<log::LevelVar>(log::Level::Debug);
  log::Logger logger(log::NewTextHandler(out, {.level = level}));
  auto c = Client::NewClient(url, ca, proxy, logger);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

}  // namespace tq::broker::testing
