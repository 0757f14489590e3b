#include "internal/agent/proc_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#ifdef __linux__
#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/proc.h"
#include "tests/support/os.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"
#endif

namespace tq::agent {
namespace {

#ifdef __linux__

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// Started through a link named Xorg, this program stands in for an X server:
// it idles until the test that started it goes away.
const bool kStandIn = [] {
  if (std::getenv("TQ_IDLE_STAND_IN") == nullptr) return false;
  if (std::getenv("TQ_IDLE_IGNORE_TERM") != nullptr) std::signal(SIGTERM, SIG_IGN);
  const long parent = testsupport::ParentPid();
  while (testsupport::ParentPid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::_Exit(0);
}();

std::string commOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string s;
  std::getline(in, s);
  return s;
}

// Waits until the child has finished its exec chain (setpriv execs again).
bool waitComm(pid_t pid, const std::string& comm) {
  for (int i = 0; i < 200; ++i) {
    if (commOf(pid) == comm) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits until the child's environment is set up (exec names it first).
bool waitEnviron(pid_t pid) {
  return WaitUntil([&] {
    std::ifstream in(fmt::format("/proc/{}/environ", pid));
    return in.peek() != std::ifstream::traits_type::eof();
  });
}

// Waits until the killed child has exited and is not reaped yet.
bool waitZombie(pid_t pid) {
  return WaitUntil([&] {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string s;
    std::getline(in, s);
    return s.find(") Z ") != std::string::npos;
  });
}

class ProcProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::TempDir("procprobe").release();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(testsupport::SetFileMode(dir_, 0755));
    // A name of our own, so servers of tests running beside us do not count.
    std::mt19937 rng(std::random_device{}());
    serverName_ = fmt::format("vsrv-{}-{}", testsupport::OwnPid(), rng() % 100000);
    writeConfig("bin/" + serverName_);
    fs::create_directories(fs::path(dir_) / "bin");
    ASSERT_TRUE(testsupport::SetFileMode(dir_ + "/bin", 0755));
    sleepBin_ = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
    installAs(serverName_);
    selfExe_ = fs::read_symlink("/proc/self/exe").string();
    fs::create_symlink(selfExe_, fs::path(dir_) / "Xorg");
  }
  void TearDown() override {
    procs_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void writeConfig(const std::string& serverExe) {
    std::ofstream(dir_ + "/config.json") << fmt::format(R"({{"server_exe":"{}","sso":{{"enabled":false}}}})",
                                                        serverExe);
    (void)testsupport::SetFileMode(dir_ + "/config.json", 0644);
  }
  // A copy of sleep under bin/<name>: exe link and comm both carry the name.
  void installAs(const std::string& name) {
    fs::copy_file(sleepBin_, fs::path(dir_) / "bin" / name, fs::copy_options::overwrite_existing);
    (void)testsupport::SetFileMode(dir_ + "/bin/" + name, 0755);
  }

  pid_t start(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
              const std::string& comm) {
    StartOptions o;
    o.env = std::move(env);
    auto p = Process::Start(argv, o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return -1;
    pid_t pid = p->pid();
    procs_.push_back(std::move(*p));
    EXPECT_TRUE(waitComm(pid, comm.substr(0, 15))) << commOf(pid);
    // exec names the process before it sets up the new environment.
    if (!o.env.empty()) {
      EXPECT_TRUE(waitEnviron(pid));
    }
    return pid;
  }
  pid_t startServer(const std::string& name, const std::string& sid, const std::string& user,
                    const std::string& display, std::vector<std::string> prefix = {}) {
    prefix.push_back(dir_ + "/bin/" + name);
    prefix.push_back("1000");
    return start(prefix, {{"TQ_SESSION_ID", sid}, {"USER", user}, {"DISPLAY", display}}, name);
  }
  pid_t startXorg(std::vector<std::string> args, std::vector<std::string> prefix = {}, bool ignoreTerm = false) {
    prefix.push_back(dir_ + "/Xorg");
    for (auto& a : args) prefix.push_back(a);
    std::vector<std::pair<std::string, std::string>> env = {{"TQ_IDLE_STAND_IN", "1"}};
    if (ignoreTerm) env.emplace_back("TQ_IDLE_IGNORE_TERM", "1");
    return start(prefix, env, "Xorg");
  }

  ProcProbe probe() const { return ProcProbe(dir_ + "/config.json"); }

  std::string dir_, serverName_, sleepBin_, selfExe_;
  std::vector<Process> procs_;
};

int displayNumber() {
  std::mt19937 rng(std::random_device{}());
  return 20000 + static_cast<int>(rng() % 40000);
}

TEST_F(ProcProbeTest, WalkFindsServersByConfiguredNameWithTheirEnvironment) {
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  pid_t a = startServer(serverName_, "sess-a", "alice", ":3");
  pid_t b = startServer(serverName_, "", "", "");
  // A longer name that shares comm's 15 bytes, linked to sleep: neither its
  // whole name nor its executable is the server's.
  const std::string decoy = serverName_ + "-and-more-decoy";
  fs::create_directories(fs::path(dir_) / "d");
  fs::create_symlink(sleepBin_, fs::path(dir_) / "d" / decoy);
  start({dir_ + "/d/" + decoy, "1000"}, {{"TQ_SESSION_ID", "decoy"}}, decoy);
  // A server that has exited but is not reaped yet is not live.
  pid_t z = startServer(serverName_, "zombie", "z", ":9");
  ASSERT_TRUE(testsupport::SendSignal(z, SIGKILL));
  ASSERT_TRUE(waitZombie(z));

  auto p = probe();
  auto scan = p.LiveScan();
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->Unreadable, 0);
  ASSERT_EQ(scan->Sessions.size(), 2u);
  const auto& sa = scan->Sessions[0].PID == a ? scan->Sessions[0] : scan->Sessions[1];
  const auto& sb = scan->Sessions[0].PID == a ? scan->Sessions[1] : scan->Sessions[0];
  EXPECT_EQ(sa.PID, a);
  EXPECT_EQ(sa.SessionID, "sess-a");
  EXPECT_EQ(sa.Username, "alice");
  EXPECT_EQ(sa.Display, ":3");
  EXPECT_GE(sa.StartedAt, before);
  EXPECT_LE(sa.StartedAt, std::chrono::system_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(sb.PID, b);
  EXPECT_EQ(sb.SessionID, "");

  auto live = p.LiveSessions();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 2u);

  // config.json is read on every call.
  writeConfig("bin/another-name");
  auto again = p.LiveScan();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Sessions.empty());
}

// The per-beat check through the directory the walk kept: it vouches for a
// server only while that very process runs.
TEST_F(ProcProbeTest, RecheckVouchesForAServerOnlyWhileItRuns) {
  pid_t a = startServer(serverName_, "sess-a", "alice", ":3");
  auto p = probe();
  ASSERT_TRUE(p.LiveScan());
  auto again = p.Recheck();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Sessions.size(), 1u);
  EXPECT_EQ(again->Sessions[0].PID, a);
  EXPECT_EQ(again->Sessions[0].SessionID, "sess-a");

  ASSERT_TRUE(testsupport::SendSignal(a, SIGKILL));
  ASSERT_TRUE(waitZombie(a));
  EXPECT_FALSE(p.Recheck()) << "an exited server is not live";
  ASSERT_TRUE(procs_.back().Wait(Context::Background()));
  EXPECT_FALSE(p.Recheck()) << "a reaped server is not live, whoever has its pid";
}

TEST_F(ProcProbeTest, LongNamesAndLetterCase) {
  // comm keeps 15 bytes; the exe link confirms the rest. Case does not matter.
  std::string longName = "Veltano-Server-" + serverName_;
  installAs(longName);
  std::string upper = longName;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  writeConfig("C:\\\\svc\\\\bin\\\\" + upper);
  pid_t pid = startServer(longName, "s-long", "bob", ":1");
  auto scan = probe().LiveScan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Sessions.size(), 1u);
  EXPECT_EQ(scan->Sessions[0].PID, pid);
  EXPECT_EQ(scan->Sessions[0].SessionID, "s-long");
}

TEST_F(ProcProbeTest, ServersStartedThroughLinksMatchByCommOrExe) {
  // A link named like server_exe to a binary named otherwise: comm carries the
  // name. A link named otherwise to a binary named like server_exe: exe does.
  installAs("real-" + serverName_);
  fs::create_symlink(fs::path(dir_) / "bin" / ("real-" + serverName_), fs::path(dir_) / "bin" / "lnk");
  pid_t byComm = start({dir_ + "/bin/lnk", "1000"}, {{"TQ_SESSION_ID", "by-comm"}}, "lnk");
  writeConfig("bin/lnk");
  auto scan = probe().LiveScan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Sessions.size(), 1u);
  EXPECT_EQ(scan->Sessions[0].PID, byComm);

  writeConfig("bin/real-" + serverName_);
  scan = probe().LiveScan();
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->Sessions.size(), 1u);
  EXPECT_EQ(scan->Sessions[0].SessionID, "by-comm");
}

TEST_F(ProcProbeTest, CandidatesWeMayNotInspectCountAsUnreadable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a process we then cannot read";
  startServer(serverName_, "root-owned", "root", ":2");
  auto p = probe();
  auto asRoot = p.LiveScan();
  ASSERT_TRUE(asRoot);
  ASSERT_EQ(asRoot->Sessions.size(), 1u);

  // Look again as an unprivileged user: the candidate's comm still matches,
  // but its exe link and environment are closed to us.
  ASSERT_EQ(seteuid(65534), 0);
  auto asNobody = p.LiveScan();
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_TRUE(asNobody) << asNobody.error().message();
  EXPECT_EQ(asNobody->Unreadable, 1);
  EXPECT_TRUE(asNobody->Sessions.empty());
}

TEST_F(ProcProbeTest, DesktopsFromRunningXorgServers) {
  const int n = displayNumber();
  const std::string disp = fmt::format(":{}", n);
  std::vector<std::string> prefix;
  std::string owner;
  if (geteuid() == 0) {
    // An owner nobody else uses, so other tests' desktops cannot answer for ours.
    uid_t uid = 40000 + static_cast<uid_t>(n % 20000);
    prefix = {"setpriv", fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups"};
    owner = std::to_string(uid);
  }
  pid_t x = startXorg({"-nolisten", "tcp", disp, "vt7"}, prefix);
  auto p = probe();

  EXPECT_EQ(p.XorgOnDisplay(disp), true);
  EXPECT_EQ(p.XorgOnDisplay(disp + ".0"), true);
  EXPECT_EQ(p.XorgOnDisplay(fmt::format(":{}", n + 1)), false);
  auto bad = p.XorgOnDisplay("wts:1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"wts:1\" is not an X display: local session probe is not supported on this OS");
  EXPECT_EQ(p.XorgDisplayForUser(" ").error().message(), "username is empty");
  if (!owner.empty()) {
    EXPECT_EQ(p.XorgDisplayForUser(owner), disp);
    EXPECT_EQ(p.XorgDisplayForUser(std::to_string(40000 + (n + 1) % 20000 + 20000)), "");
  }
  auto any = p.AnySessionDesktop();
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->display.empty());

  // The escalation hook: SIGTERM is enough for this one.
  auto k = killXorgOnDisplay(disp, std::chrono::seconds(2));
  EXPECT_FALSE(k.err);
  EXPECT_THAT(k.pids, ElementsAre(x));
  EXPECT_EQ(p.XorgOnDisplay(disp), false);
}

TEST_F(ProcProbeTest, SystemUsersDisplaysAreNotSessionDesktops) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a display as a system user";
  // A display manager's greeter: Xorg owned by a uid below UID_MIN.
  const std::string disp = fmt::format(":{}", displayNumber());
  pid_t x = startXorg({disp}, {"setpriv", "--reuid=101", "--regid=101", "--clear-groups"});
  auto p = probe();
  EXPECT_EQ(p.XorgOnDisplay(disp), false);
  auto any = p.AnySessionDesktop();
  ASSERT_TRUE(any);
  EXPECT_NE(any->display, disp);
  // Killing a display still reaches whatever serves it.
  EXPECT_THAT(killXorgOnDisplay(disp, std::chrono::seconds(2)).pids, ElementsAre(x));
}

TEST_F(ProcProbeTest, DisplayKillerEscalatesAfterTheGrace) {
  const std::string disp = fmt::format(":{}", displayNumber());
  pid_t x = startXorg({disp}, {}, /*ignoreTerm=*/true);
  // Wait until the stand-in ignores SIGTERM (bit 15 of SigIgn).
  bool ignoring = false;
  for (int i = 0; i < 200 && !ignoring; ++i) {
    std::ifstream in(fmt::format("/proc/{}/status", x));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("SigIgn:")) ignoring = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    if (!ignoring) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ignoring);
  auto t0 = std::chrono::steady_clock::now();
  auto k = killXorgOnDisplay(disp, std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_FALSE(k.err);
  EXPECT_THAT(k.pids, ElementsAre(x));
  EXPECT_EQ(probe().XorgOnDisplay(disp), false);
  EXPECT_TRUE(killXorgOnDisplay("nope", std::chrono::milliseconds(1)).err);
}

TEST_F(ProcProbeTest, AccountCheckIsASkipNotAnUndeterminedVerdict) {
  auto p = probe();
  EXPECT_TRUE(p.Supported());
  EXPECT_TRUE(p.TrailingResidue());
  auto r = p.JITAccountLeft("bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "local session probe is not supported on this OS");
  EXPECT_FALSE(Is(r.error(), tqservice::ErrVMCleanlinessUndetermined));
  // So the residue check still reaches a definite verdict on this platform.
  auto v = tqservice::residue(&p, "", "bob-" + serverName_, true);
  EXPECT_TRUE(v.clean) << v.note;
}

TEST_F(ProcProbeTest, ConcurrentCallsAreSafe) {
  startServer(serverName_, "s", "u", ":1");
  auto p = probe();
  std::vector<std::thread> ts;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto s = p.LiveScan();
        if (s && s->Sessions.size() == 1) found++;
        (void)p.XorgOnDisplay(":1");
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(found.load(), 20);
}

#endif  // __linux__

}  // namespace
}  // namespace tq::agent
