#include "internal/diag/collect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/base/proc.h"
#include "internal/diag/deliver.h"
#include "tests/support/diag_runner.h"
#include "tests/support/temp_root.h"

namespace tq::diag {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;
namespace fs = std::filesystem;

// Secrets of every form the masking rules name, each followed by text that must stay.
const std::vector<std::pair<std::string, std::string>> kPlanted = {
    {"Authorization: Bearer AAAAbbbbCCCCdddd1234", " keep-a"},
    {"password=Hunter2Secret", " keep-b"},
    {"postgres://admin:DbPassw0rd@db.local/x", " keep-c"},
    {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.SigPart_123", " keep-d"},
    {"https://s3/x?X-Amz-Signature=SIGVALUE99", " keep-e"},
    {"-----BEGIN RSA PRIVATE KEY-----\nMIIEKEYBODY\n-----END RSA PRIVATE KEY-----", " keep-f"},
};
const char* kSecretBits[] = {"AAAAbbbbCCCCdddd1234", "Hunter2Secret", "DbPassw0rd",
                             "SigPart_123",          "SIGVALUE99",    "MIIEKEYBODY"};

std::string plantedText(const std::string& tag) {
  std::string s = "first line of " + tag + "\n";
  for (const auto& [secret, keep] : kPlanted) s += tag + " " + secret + keep + "\n";
  return s;
}

using testsupport::FakeRunner;

class CollectTest : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    MakeRoot("diag-collect");
    opts.serviceDir = root_ + "/opt/veltano/service";
    opts.serviceDataDir = root_ + "/var/lib/veltano/service";
    opts.serverDir = root_ + "/opt/veltano/server";
    opts.agentVersion = "1.0.0";
    opts.signature = "  c2ln\n";
    opts.runner = runner.fn();
    opts.metrics = [] { return Result<MetricsFigures>(MetricsFigures{12.5, 1000, 4000, 10, 50}); };
    opts.now = [this] { return now; };
    opts.spoolDir = root_ + "/spool";
  }

  std::map<std::string, std::string> unpack(const Bundle& b) {
    auto p = PackToFile(b, root_ + "/out");
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    std::string dir = root_ + "/unpacked";
    fs::create_directories(dir);
    auto r = RunProcess(Context::Background(), {"tar", "-xzf", p->path, "-C", dir});
    EXPECT_TRUE(r && r->Success());
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadText(e.path().string());
    }
    return files;
  }

  CollectorOptions opts;
  FakeRunner runner;
  SysTime now = std::chrono::system_clock::now();
};

TEST_F(CollectTest, NoPlantedSecretSurvivesAnySource) {
  WriteText(opts.serviceDir + "/service.log", plantedText("svc"));
  WriteText(opts.serviceDataDir + "/service.log.1", plantedText("svcdata"));
  WriteText(opts.serviceDir + "/global_policy.cfg", plantedText("gpol"));
  WriteText(opts.serviceDir + "/usb_policy.cfg", plantedText("usb"));
  WriteText(opts.serverDir + "/v1/s1/config/server.conf", plantedText("conf"));
  WriteText(opts.serverDir + "/v1/s1/logs/tq_server.log", plantedText("core"));
  WriteText(opts.serverDir + "/logs/tq_periphery.log", plantedText("periph"));
  runner.byProgram["journalctl"] = {plantedText("journal"), std::nullopt};
  runner.byProgram["ip"] = {plantedText("net"), std::nullopt};
  runner.byProgram["getent"] = {"127.0.0.1 localhost\n", std::nullopt};
  opts.policies = [] { return std::optional<OrderedJson>(OrderedJson{{"sso_token", "TokSecretValue"}, {"a", 1}}); };
  Collector c(opts);
  Bundle b = c.Collect(Context::Background(), "b-1", Scope{});

  auto files = unpack(b);
  for (const char* name :
       {"logs/tq-service/service.log", "logs/tq-service/service.log.1", "config/global_policy.cfg",
        "config/usb_policy.cfg", "config/server.conf", "logs/tq-core/tq_server.log", "logs/tq-core/tq_periphery.log",
        "logs/agent/agent.eventlog.log", "logs/tq-service/tq-service.eventlog.log", "network/network.txt"}) {
    ASSERT_TRUE(files.count(name)) << name;
    for (const auto& [secret, keep] : kPlanted) EXPECT_NE(files[name].find(keep), std::string::npos) << name << keep;
    EXPECT_NE(files[name].find("***HIDDEN***"), std::string::npos) << name;
  }
  for (const auto& [name, text] : files) {
    for (const char* bit : kSecretBits) EXPECT_EQ(text.find(bit), std::string::npos) << name << " leaks " << bit;
    EXPECT_EQ(text.find("TokSecretValue"), std::string::npos) << name;
  }
  // Nine text artifacts and two network sections with six secrets each, plus the policies' token.
  EXPECT_EQ(b.Redactions, 67);
  // global_policy.cfg matches two patterns and is packed once.
  int gpol = 0;
  for (const auto& f : b.Manifest.files) gpol += f.name == "config/global_policy.cfg";
  EXPECT_EQ(gpol, 1);
  EXPECT_EQ(files["manifest/signature.txt"], "c2ln\n");
  EXPECT_EQ(files["policies/applied.json"], "{\n  \"a\": 1,\n  \"sso_token=***HIDDEN***\"\n}");
  std::string manifest = files["manifest.json"];
  EXPECT_NE(manifest.find("\"os\": \"linux\""), std::string::npos);
  EXPECT_NE(manifest.find("\"redactions\": 67"), std::string::npos);
  EXPECT_NE(manifest.find("\"behavioural_manifest_version\""), std::string::npos);
  // Journal calls carry the window and never go through a shell.
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"journalctl", "-u", "tq-agent.service", "--since=-24h", "-r",
                                                       "-q", "--no-pager", "-o", "short-iso"}));
}

TEST_F(CollectTest, BundleCapCutsAtALineEndAndStopsThere) {
  // 1 MiB cap: a.log fills most of it, b.log crosses it, c.log and later
  // sources only record the cap.
  std::string line(99, 'x');
  line += '\n';
  std::string a, bl;
  while (a.size() < 900000) a += line;
  while (bl.size() < 300000) bl += line;
  WriteText(opts.serviceDir + "/service-a.log", a);
  WriteText(opts.serviceDir + "/service-b.log", bl);
  WriteText(opts.serviceDir + "/service-c.log", "small\n");
  WriteText(opts.serviceDataDir + "/service.log", "other\n");
  WriteText(opts.serviceDir + "/global_policy.cfg", "p=1\n");
  Scope s;
  s.Components = std::vector<std::string>{"tq_service"};
  s.MaxMB = 1;
  Collector c(opts);
  Bundle b = c.Collect(Context::Background(), "cap", s);
  const auto& m = b.Manifest;
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].bytes, static_cast<int64_t>(a.size()));
  int64_t room = 1048576 - static_cast<int64_t>(a.size());
  EXPECT_EQ(m.files[1].bytes, room / 100 * 100);  // back to the last whole line
  EXPECT_EQ(m.truncated, (std::vector<std::string>{"logs/tq-service/service-b.log (bundle cap)",
                                                   "logs/tq-service/service.log (bundle cap)",
                                                   "config/global_policy.cfg (bundle cap)"}));
  ASSERT_EQ(m.component_reports.size(), 1u);
  const auto& srcs = m.component_reports[0].sources;
  EXPECT_EQ(srcs[0].files, 2);
  EXPECT_EQ(srcs[1].note, "файлы не вошли: достигнут общий лимит бандла (bundle cap)");
  auto files = unpack(b);
  EXPECT_EQ(files["logs/tq-service/service-b.log"].back(), '\n');
}

TEST_F(CollectTest, PerFileCapKeepsTheLastWholeLines) {
  struct Case {
    std::string name;
    std::string head;  // before the tail that fits the cap
    bool keepsFirstTailLine;
  };
  opts.sourceCap = 1 << 16;  // the 16 MiB cap, scaled down
  const std::string tail = "line-one\n" + std::string(opts.sourceCap - 9 - 11, 'y') + "\nlast-line\n";
  ASSERT_EQ(static_cast<int64_t>(tail.size()), opts.sourceCap);
  const Case cases[] = {
      {"service-boundary.log", "earlier\n", true},  // the tail starts exactly at a line start
      {"service-mid.log", "earlier", false},        // the tail starts inside "earlierline-one"
  };
  for (const Case& k : cases) WriteText(opts.serviceDir + "/" + k.name, k.head + tail);
  Scope s;
  s.Components = std::vector<std::string>{"tq_service"};
  s.MaxMB = 100;
  Collector c(opts);
  Bundle b = c.Collect(Context::Background(), "tails", s);
  auto files = unpack(b);
  for (const Case& k : cases) {
    const std::string& got = files["logs/tq-service/" + k.name];
    EXPECT_EQ(got.starts_with("line-one\n"), k.keepsFirstTailLine) << k.name;
    EXPECT_EQ(got.size(), k.keepsFirstTailLine ? tail.size() : tail.size() - 9) << k.name;
    EXPECT_TRUE(got.ends_with("\nlast-line\n"));
    EXPECT_NE(std::find(b.Manifest.truncated.begin(), b.Manifest.truncated.end(),
                        "logs/tq-service/" + k.name + " (per-file cap)"),
              b.Manifest.truncated.end());
  }
}

TEST_F(CollectTest, WindowAndEmptySourcesAreExplained) {
  WriteText(opts.serviceDir + "/service.log", "in\n");
  WriteText(opts.serviceDir + "/service-old.log", "out\n");
  auto mtime = fs::last_write_time(opts.serviceDir + "/service.log");
  fs::last_write_time(opts.serviceDir + "/service-old.log", mtime - std::chrono::seconds(1));
  auto st = statSource(opts.serviceDir + "/service.log");
  ASSERT_TRUE(st);
  now = st->modified + std::chrono::hours(24);  // service.log sits exactly at the window's start
  runner.byProgram["journalctl"] = {"\n\r\n", std::nullopt};
  Scope s;
  s.Components = std::vector<std::string>{"agent", "tq_service", "tq_core"};
  s.IncludeDumps = true;
  Collector c(opts);
  Bundle b = c.Collect(Context::Background(), "w", s);
  const auto& m = b.Manifest;
  ASSERT_EQ(m.component_reports.size(), 3u);
  EXPECT_EQ(m.component_reports[0].notes, (std::vector<std::string>{"tq-agent.service (eventlog): no entries in window",
                                                                    "нет логов agent ни из одного источника"}));
  const auto& svc = m.component_reports[1];
  EXPECT_EQ(svc.sources[0].files, 1);
  EXPECT_EQ(svc.sources[1].note, "нет файлов по шаблону");
  EXPECT_EQ(m.component_reports[2].notes, (std::vector<std::string>{"нет логов tq-core (нет активной сессии)"}));
  ASSERT_FALSE(m.errors.empty());
  EXPECT_EQ(m.errors.back(), "include_dumps requested but crash-dump collection is not implemented in this срез");

  // Only the old file: the window note.
  fs::remove(opts.serviceDir + "/service.log");
  Bundle b2 = c.Collect(Context::Background(), "w2", s);
  EXPECT_EQ(b2.Manifest.component_reports[1].sources[0].note, "файлы есть, но вне окна since_hours");
}

TEST(ScopeTest, PayloadTable) {
  struct Case {
    std::string payload;
    int64_t since;
    int64_t maxBytes;
    bool dumps;
    bool hasComponents;
  };
  const Case cases[] = {
      {R"({})", 24, 64 << 20, false, false},
      {R"({"scope":{"since_hours":0,"max_mb":0}})", 24, 64 << 20, false, false},
      {R"({"scope":{"since_hours":-3,"max_mb":1}})", 24, 1048576, false, false},
      {R"({"scope":{"since_hours":"5","max_mb":"2"}})", 24, 64 << 20, false, false},
      {R"({"scope":{"since_hours":1.9,"max_mb":2.7,"include_dumps":true}})", 1, 2 * 1048576, true, false},
      {R"({"scope":{"components":["agent",3,""],"include_dumps":"yes"}})", 24, 64 << 20, false, true},
  };
  for (const Case& c : cases) {
    Scope s = ScopeFromPayload(OrderedJson::parse(c.payload));
    EXPECT_EQ(s.sinceHours(), c.since) << c.payload;
    EXPECT_EQ(s.maxBytes(), c.maxBytes) << c.payload;
    EXPECT_EQ(s.IncludeDumps, c.dumps) << c.payload;
    EXPECT_EQ(s.Components.has_value(), c.hasComponents) << c.payload;
  }
  Scope s = ScopeFromPayload(OrderedJson::parse(R"({"scope":{"components":["agent",3,""]}})"));
  EXPECT_EQ(*s.Components, std::vector<std::string>{"agent"});
  EXPECT_TRUE(s.wants("agent"));
  EXPECT_FALSE(s.wants("network"));
  EXPECT_TRUE(Scope{}.wants("network"));
}

TEST(ProbeTest, CaptureHelpers) {
  EXPECT_EQ(countLines(""), 0);
  EXPECT_EQ(countLines("a\nb"), 2);
  EXPECT_EQ(countLines("a\nb\n"), 2);
  EXPECT_EQ(trimErrOutput("  \n"), "");
  EXPECT_EQ(trimErrOutput(" bad thing\nmore"), "bad thing");
  EXPECT_EQ(trimErrOutput(std::string(300, 'e')), std::string(200, 'e') + "…");
  EXPECT_EQ(headLines("ab\ncd\nef", 7), "ab\ncd\n");
  EXPECT_EQ(headLines("ab\ncd\nef", 5), "ab\ncd\n");  // the cut falls right before a line feed
  auto c = finishCapture("new\nold\n", 5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "new\n");
  EXPECT_TRUE(c->cut);
  EXPECT_EQ(c->lines, 1);
  EXPECT_TRUE(Is(finishCapture("\r\n\n", 5).error(), ErrNoEntries));
}

TEST(ProbeTest, JournalAndNetworkFailuresAreWorded) {
  auto notFound = processRunner(1024);
  FakeRunner missing;
  auto none = captureJournal(
      Context::Background(),
      [](const Context&, const std::string&, const std::vector<std::string>&) {
        return CommandOutput{"", Error::Wrapped("exec: \"journalctl\": executable file not "
                                                "found in $PATH",
                                                ErrExecNotFound)};
      },
      "u.service", 0, 100);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("journalctl not available: ")) << none.error().message();

  auto failed = captureJournal(
      Context::Background(),
      [](const Context&, const std::string&, const std::vector<std::string>&) {
        return CommandOutput{std::string(300, 'm') + "\nx", Error("exit status 1")};
      },
      "u.service", 2, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "journalctl query for unit \"u.service\" failed: exit status 1: " + std::string(200, 'm') + "…");

  missing.byProgram["ip"] = {"1: lo\n", std::nullopt};
  std::string net = networkInfo(Context::Background(), missing.fn());
  EXPECT_EQ(net,
            "\n===== addr (ip addr) =====\n1: lo\n\n===== route (ip route) =====\n1: lo\n\n===== dns (getent hosts "
            "localhost) =====\n(error: getent: exec: not found)\n");
  // The real runner, a real program, no shell: arguments stay literal.
  CommandOutput echo = notFound(Context::Background(), "echo", {"$HOME;", "x"});
  EXPECT_FALSE(echo.error);
  EXPECT_EQ(echo.output, "$HOME; x\n");
}

}  // namespace
}  // namespace tq::diag
