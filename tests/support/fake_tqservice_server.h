// An in-process stand-in for the TQ Service: scripted replies per path and a
// record of every request, in order.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/http/http.h"
#include "internal/tqservice/client.h"

namespace tq::tqservice::testing {

struct Reply {
  int status = 200;
  std::string body;
};

struct Seen {
  std::string method;
  std::string path;
  std::string target;  // path and raw query as sent
  std::multimap<std::string, std::string> params;
  std::string body;
  nlohmann::ordered_json data;  // the parsed `data` argument, if any
  std::string dataRaw;
};

class FakeTqServiceServer {
 public:
  FakeTqServiceServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.path, req.target, {}, req.body, nullptr, ""};
      for (const auto& [k, v] : req.params) s.params.emplace(k, v);
      if (req.has_param("data")) {
        s.dataRaw = req.get_param_value("data");
        try {
          s.data = nlohmann::ordered_json::parse(s.dataRaw);
        } catch (...) {
        }
      }
      Reply r{404, "no route"};
      {
        std::lock_guard lk(mu_);
        seen_.push_back(s);
        auto& q = script_[req.path];
        if (!q.empty()) {
          r = q.front();
          if (q.size() > 1) q.pop_front();  // the last reply repeats
        }
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    srv_.Get(R"(/.*)", handler);
    srv_.Post(R"(/.*)", handler);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTqServiceServer() {
    srv_.stop();
    thread_.join();
  }

  // Replies for a path, used in order; the last one repeats.
  void Script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    script_[path] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // A client with the usual wiring against this fake.
  std::unique_ptr<Client> NewClient() {
    auto transport = http::Transport::New({});
    return std::make_unique<Client>("127.0.0.1", port_, *transport);
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;
  std::vector<Seen> seen_;
};

}  // namespace tq::tqservice::testing
