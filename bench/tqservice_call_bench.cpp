// CPU cost of one call to the local service's API (GET /info, the call of
// every heartbeat) against tq-service-sim (a separate process) on loopback,
// through the general transport (TLS-capable, proxies) and through the plain one, paired:
// the two alternate call by call so machine noise hits both alike. The
// pause between calls is the agent's situation (caches gone cold while it
// slept); zero is the hot loop. CPU is this thread's clock around the call.
//   tqservice_call_bench [calls=100] [pause_ms=200]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/http.h"
#include "internal/tqservice/client.h"
#include "tests/support/procs.h"

namespace {

double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Positional numbers only; scripts/bench passes benchmark-library flags to every bench.
  std::vector<int> nums;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') nums.push_back(std::atoi(argv[i]));
  int calls = nums.size() > 0 && nums[0] > 0 ? nums[0] : 100;
  int pause_ms = nums.size() > 1 ? nums[1] : 200;
  std::string root = fs::temp_directory_path() / ("tq-tqcall-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  {
    tq::testsupport::ServiceSim sim(root, tq::testsupport::UnpushedServiceSimArgs(root));
    if (sim.port() <= 0) {
      std::fprintf(stderr, "tq-service-sim did not start\n");
      return 1;
    }
    auto general_transport = tq::http::Transport::New({});
    if (!general_transport) {
      std::fprintf(stderr, "%s\n", general_transport.error().message().c_str());
      return 1;
    }
    tq::tqservice::Client general("127.0.0.1", sim.port(), *general_transport);
    tq::tqservice::Client plain("127.0.0.1", sim.port(), tq::http::Transport::NewPlain());
    std::vector<double> cost[2];
    for (int i = 0; i < calls + 5; ++i) {
      for (int k = 0; k < 2; ++k) {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        double before = ThreadCpuMicros();
        auto info = (k == 0 ? general : plain).Info(tq::Context::Background());
        double spent = ThreadCpuMicros() - before;
        if (!info) {
          std::fprintf(stderr, "GET /info: %s\n", info.error().message().c_str());
          return 1;
        }
        if (i >= 5) cost[k].push_back(spent);  // the first calls connect and warm up
      }
    }
    std::printf(
        "GET /info, %d paired calls, %d ms apart: CPU per call (median) general transport %.0f us, plain %.0f us\n",
        calls, pause_ms, Median(cost[0]), Median(cost[1]));
  }
  fs::remove_all(root);
  return 0;
}
