// One local observation on a machine with 1 000 extra processes running, two
// of them streaming servers: the full /proc walk of the process probe, and the
// pid recheck a beat does once the servers are known.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/agent/proc_probe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Machine {
  fs::path dir;
  std::vector<pid_t> pids;

  explicit Machine(int processes) {
    std::string tmpl = (fs::temp_directory_path() / "observe-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    const std::string sleepBin = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
    fs::create_directories(dir / "bin");
    fs::copy_file(sleepBin, dir / "bin" / "Veltano-server");
    chmod((dir / "bin" / "Veltano-server").c_str(), 0755);
    std::ofstream(dir / "config.json") << R"({"server_exe":"bin/Veltano-server"})";
    for (int i = 0; i < processes; ++i) {
      bool server = i < 2;
      std::string exe = server ? (dir / "bin" / "Veltano-server").string() : sleepBin;
      std::string sid = fmt::format("TQ_SESSION_ID=bench-{}", i);
      std::vector<char*> env;
      for (char** e = environ; *e; ++e) env.push_back(*e);
      env.push_back(sid.data());
      env.push_back(nullptr);
      char arg1[] = "600";
      char* argv[] = {exe.data(), arg1, nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()) != 0) std::abort();
      pids.push_back(pid);
    }
  }
  ~Machine() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ObserveLocal1000(benchmark::State& state) {
  Machine m(1000);
  tq::agent::ProcProbe probe((m.dir / "config.json").string());
  for (auto _ : state) {
    auto scan = probe.LiveScan();
    if (!scan || scan->Sessions.size() < 2) state.SkipWithError("the walk missed the servers");
    benchmark::DoNotOptimize(scan);
  }
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    n += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
  }
  state.counters["processes_on_machine"] = n;
}
BENCHMARK(BM_ObserveLocal1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The per-beat look once the walk has found the servers: each is checked by
// its pid (stat, exe link, environment), whatever else runs on the machine.
void BM_RecheckKnownServers(benchmark::State& state) {
  Machine m(1000);
  tq::agent::ProcProbe probe((m.dir / "config.json").string());
  auto first = probe.LiveScan();
  if (!first || first->Sessions.size() < 2) state.SkipWithError("the walk missed the servers");
  for (auto _ : state) {
    auto again = probe.Recheck();
    if (!again) state.SkipWithError("the recheck could not vouch for the servers");
    benchmark::DoNotOptimize(again);
  }
  state.counters["servers"] = first ? static_cast<double>(first->Sessions.size()) : 0;
}
BENCHMARK(BM_RecheckKnownServers)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
