// Collection on Windows: the event log through wevtutil, the network
// commands, wildcard sources under backslash paths, secrets masked in every
// artifact, and a packed bundle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/fs.h"
#include "internal/base/proc.h"
#include "internal/diag/collect.h"
#include "internal/diag/deliver.h"
#include "tests/support/diag_runner.h"
#include "tests/support/temp_root.h"

namespace tq::diag {
namespace {

namespace fs = std::filesystem;

const char* kSecretBits[] = {"AAAAbbbbCCCCdddd1234", "Hunter2Secret", "DbPassw0rd"};

std::string planted(const std::string& tag) {
  return tag + " start\r\n" + tag + " Authorization: Bearer AAAAbbbbCCCCdddd1234 keep-a\r\n" + tag +
         " password=Hunter2Secret keep-b\r\n" + tag + " postgres://admin:DbPassw0rd@db.local/x keep-c\r\n";
}

void write(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string text(const Bundle& b, const Artifact& a) {
  std::string out;
  EXPECT_TRUE(b.read(a, [&](std::string_view d) {
    out.append(d);
    return Status{};
  }));
  return out;
}

const ComponentReport* component(const Bundle& b, const std::string& name) {
  for (const auto& c : b.Manifest.component_reports)
    if (c.component == name) return &c;
  return nullptr;
}

TEST(CollectWindows, EventLogNetworkAndFilesMaskedAndPacked) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  // A wildcard character in a directory name matches only itself.
  const fs::path svc = tmp / "Veltano[1]" / "service", server = tmp / "Veltano[1]" / "server";
  write(svc / "service.log", planted("svc"));
  write(tmp / "Veltano1" / "service" / "service.log", "must not be taken\n");
  write(svc / "global_policy.cfg", planted("gpol"));
  write(server / "v1" / "s1" / "config" / "server.conf", planted("conf"));
  write(server / "v1" / "s1" / "logs" / "tq_server.log", planted("core"));
  write(server / "logs" / "tq_periphery.log", planted("periph"));

  testsupport::FakeRunner runner;
  runner.byProgram["wevtutil"] = {planted("event"), std::nullopt};
  runner.byProgram["ipconfig"] = {planted("ipconfig"), std::nullopt};
  runner.byProgram["route"] = {"route table\r\n", std::nullopt};
  CollectorOptions opts = defaultCollectorOptions();
  EXPECT_EQ(opts.agentUnit, "tq-agent");
  EXPECT_EQ(opts.serviceUnit, "Veltano-service");
  opts.serviceDir = svc.string();
  opts.serviceDataDir = (tmp / "ProgramData" / "service").string();
  opts.serverDir = server.string();
  opts.agentVersion = "1.0.0";
  opts.platform = platform::NewPlatform((tmp / "data").string());
  opts.runner = runner.fn();
  opts.metrics = [] { return Result<MetricsFigures>(MetricsFigures{12.5, 1000, 4000, 10, 50}); };
  Collector c(opts);
  Scope scope;
  scope.SinceHours = 2;
  Bundle b = c.Collect(Context::Background(), "b-win", scope);

  EXPECT_EQ(b.Manifest.os, "windows");
  std::map<std::string, std::string> byName;
  for (const auto& a : b.Artifacts) byName[a.Name] += text(b, a);
  for (const char* name : {"logs/agent/agent.eventlog.log", "logs/tq-service/service.log",
                           "logs/tq-service/tq-service.eventlog.log", "config/server.conf", "config/global_policy.cfg",
                           "logs/tq-core/tq_server.log", "logs/tq-core/tq_periphery.log", "network/network.txt"}) {
    ASSERT_TRUE(byName.count(name)) << name;
    EXPECT_NE(byName[name].find("keep-c"), std::string::npos) << name;
    EXPECT_NE(byName[name].find("***HIDDEN***"), std::string::npos) << name;
  }
  for (const auto& [name, data] : byName) {
    for (const char* bit : kSecretBits) EXPECT_EQ(data.find(bit), std::string::npos) << name << " leaks " << bit;
    EXPECT_EQ(data.find("must not be taken"), std::string::npos) << name;
  }
  EXPECT_NE(byName["system/os_info.txt"].find("os: windows\narch: amd64\n"), std::string::npos);
  // nslookup is missing: its section says so, the others are intact.
  const std::string& net = byName["network/network.txt"];
  EXPECT_NE(net.find("\n===== ipconfig (ipconfig /all) =====\n"), std::string::npos) << net;
  EXPECT_NE(net.find("\n===== route (route print) =====\nroute table\r\n"), std::string::npos) << net;
  EXPECT_NE(net.find("\n===== dns (nslookup localhost) =====\n(error: nslookup: exec: not found)\n"), std::string::npos)
      << net;

  // Both providers were asked for the two-hour window, newest first.
  std::vector<std::vector<std::string>> events;
  for (const auto& call : runner.calls)
    if (call[0] == "wevtutil") events.push_back(call);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::vector<std::string>{
                           "wevtutil", "qe", "Application",
                           "/q:*[System[Provider[@Name='tq-agent'] and TimeCreated[timediff(@SystemTime) <= 7200000]]]",
                           "/f:text", "/rd:true"}));
  EXPECT_EQ(events[1][3],
            "/q:*[System[Provider[@Name='Veltano-service'] and TimeCreated[timediff(@SystemTime) <= 7200000]]]");

  // Wildcard sources are recorded with the host's separator.
  const ComponentReport* tq = component(b, "tq_service");
  ASSERT_NE(tq, nullptr);
  bool sawConf = false;
  for (const auto& s : tq->sources) sawConf |= s.locator == (server / "*" / "*" / "config" / "server.conf").string();
  EXPECT_TRUE(sawConf);

  auto packed = PackToFile(b, (tmp / "out").string());
  ASSERT_TRUE(packed) << packed.error().message();
  auto bytes = ReadFile(packed->path);
  ASSERT_TRUE(bytes && bytes->size() > 2);
  EXPECT_EQ(bytes->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), packed->size);
}

TEST(CollectWindows, WithoutWevtutilTheAgentComponentSaysSo) {
  testsupport::FakeRunner runner;
  runner.byProgram["wevtutil"] = {"", Error::Wrapped("exec: \"wevtutil\": executable file not found", ErrExecNotFound)};
  CollectorOptions opts = defaultCollectorOptions();
  opts.runner = runner.fn();
  opts.serviceDir = opts.serviceDataDir = opts.serverDir = "Z:\\nonexistent\\tq-diag";
  Scope scope;
  scope.Components = std::vector<std::string>{"agent"};
  Bundle b = Collector(opts).Collect(Context::Background(), "b", scope);
  const ComponentReport* agent = component(b, "agent");
  ASSERT_NE(agent, nullptr);
  ASSERT_FALSE(agent->notes.empty());
  EXPECT_EQ(agent->notes[0].rfind("tq-agent (eventlog): wevtutil not available: ", 0), 0u) << agent->notes[0];
}

}  // namespace
}  // namespace tq::diag
