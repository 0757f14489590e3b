// Session-event listener throughput over loopback: 8 concurrent senders, one
// consumer draining the queue. Reports events accepted per second and the
// 99th-percentile time from connect to reply.
//
// The listener closes first, so a run leaves its connections in TIME_WAIT
// for a minute; a run started within that minute also measures the
// kernel's port reuse and reads lower (`ss -s` shows the count).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/tqservice/listener.h"

namespace {

using namespace std::chrono_literals;
using tq::tqservice::Listener;

class NullWriter : public tq::log::Writer {
 public:
  tq::Result<size_t> Write(std::string_view b) override { return b.size(); }
};

void BM_ListenerLoopback(benchmark::State& state) {
  constexpr int kSenders = 8;
  const int perSender = static_cast<int>(state.range(0));
  auto queue = tq::tqservice::NewSessionQueue();
  Listener listener("127.0.0.1:0", queue, tq::log::Logger(tq::log::NewTextHandler(std::make_shared<NullWriter>())));
  auto [ctx, cancel] = tq::WithCancel(tq::Context::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return listener.Start(c); });
  int port = *listener.WaitListening(5s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));

  std::atomic<int64_t> consumed{0};
  std::thread consumer([&, c = ctx] {
    while (queue->Recv(c)) consumed.fetch_add(1, std::memory_order_relaxed);
  });

  const std::string line =
      R"({"version":1,"action":"connected","connected":true,"idle":false,"user":"bob","display":":10","session_id":"sess-1","client_id":"c1"})"
      "\n";
  std::vector<double> latencies;
  int64_t accepted = 0, refused = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(kSenders);
    std::vector<int64_t> ok(kSenders), busy(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        char buf[128];
        for (int i = 0; i < perSender; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          // Plain blocking sockets: the senders stand for another process
          // and must not be what the figure measures.
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          ssize_t n = -1;
          if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            n = ::recv(fd, buf, sizeof buf, 0);
          }
          if (fd >= 0) ::close(fd);
          auto t1 = std::chrono::steady_clock::now();
          if (n <= 0) continue;
          std::string_view reply(buf, static_cast<size_t>(n));
          if (reply.find("\"status\":200") != std::string_view::npos) {
            ++ok[s];
          } else {
            ++busy[s];
          }
          lat[s].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : senders) t.join();
    for (int s = 0; s < kSenders; ++s) {
      accepted += ok[s];
      refused += busy[s];
      latencies.insert(latencies.end(), lat[s].begin(), lat[s].end());
    }
  }
  cancel();
  consumer.join();
  (void)done.get();

  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(p * (latencies.size() - 1))];
  };
  state.SetItemsProcessed(accepted);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.counters["refused_503"] = static_cast<double>(refused);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_ListenerLoopback)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
