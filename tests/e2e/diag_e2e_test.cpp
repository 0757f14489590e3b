// collect_diagnostics end to end: the real agent collecting, masking and
// packing a bundle, then uploading it to tq-broker-sim's presigned PUT target
// or keeping it on the machine.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/proc.h"
#include "tests/e2e/world.h"

namespace tq::testsupport {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct DiagWorld : World {
  std::unique_ptr<Program> agent;
  int commands = 0;

  void start() {
    ASSERT_TRUE(broker.ready() && service.ready());
    WriteFile(root.path() + "/opt/veltano/service/service.log",
              "boot ok\nlogin password=E2eSecretPw keep-this\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz\n");
    auto enroll = RunAgentCommand(
        root, {"enroll", "--config", root.configPath(), "--server", broker.url(), "--token", "tok-good-1"});
    ASSERT_EQ(enroll.exitCode, 0) << enroll.output;
    agent = startAgent();
    ASSERT_TRUE(agent->started());
    ASSERT_TRUE(waitRequests(kHeartbeat, 1, 10s)) << agentLogs();
  }

  // Queues the commands with the next reply; returns each one's reported result.
  std::vector<Json> send(const std::vector<Json>& payloads, std::chrono::milliseconds limit = 20s) {
    Json cmds = Json::array();
    std::vector<std::string> ids;
    for (const auto& p : payloads) {
      ids.push_back(fmt::format("diag-{}", ++commands));
      cmds.push_back({{"id", ids.back()}, {"type", "collect_diagnostics"}, {"payload", p}});
    }
    std::vector<Json> out(ids.size());
    if (!broker.Call("POST", "/admin/heartbeat/queue", {{"commands", cmds}})) return {};
    WaitUntil(
        [&] {
          size_t found = 0;
          for (const auto& beat : requests(kHeartbeat)) {
            const Json& j = beat["json"];
            if (!j.contains("command_results")) continue;
            for (const auto& r : j["command_results"]) {
              for (size_t i = 0; i < ids.size(); ++i) {
                if (r.value("command_id", "") == ids[i] && out[i].is_null()) out[i] = r;
              }
            }
          }
          for (const auto& o : out) found += !o.is_null();
          return found == ids.size();
        },
        limit);
    return out;
  }

  std::string presign(const std::string& name) {
    auto r = broker.Call("POST", "/admin/presign", {{"name", name}});
    return r ? r->value("url", "") : "";
  }
};

Json scope() { return {{"components", Json::array({"tq_service", "network"})}, {"since_hours", 2}}; }

std::string run(const std::vector<std::string>& argv) {
  auto r = RunProcess(Context::Background(), argv);
  return r && r->Success() ? r->output : "FAILED: " + (r ? r->output : r.error().message());
}

TEST(DiagE2E, CollectsMasksAndDeliversOrKeepsBundles) {
  DiagWorld w;
  w.start();

  // Refused until the broker's policy allows it.
  auto refused = w.send({{{"bundle_id", "r1"}}});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "rejected") << refused[0].dump();
  EXPECT_EQ(refused[0]["result"]["error"], "disabled by agent policy (allow_diagnostics=false)");

  // The policy also sets the heartbeat to its shortest period (10 s).
  ASSERT_TRUE(w.broker.Call("PATCH", "/admin/heartbeat/base",
                            {{"agent_policies", {{"allow_diagnostics", true}, {"heartbeat_interval_sec", 10}}}}));
  // Every reply carries it from now on, and a reply's policies apply before its commands.

  // In one reply: an upload (held back at the target so that it is surely
  // still running when the duplicate arrives), the duplicate, one without a
  // URL, and one whose storage target refuses it.
  std::string url = w.presign("up1");
  std::string failing = w.presign("fb1");
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(w.broker.Call("POST", "/admin/faults", {{"method", "PUT"}, {"path", "/upload/up1"}, {"delay_ms", 1500}}));
  ASSERT_TRUE(
      w.broker.Call("POST", "/admin/faults",
                    {{"method", "PUT"}, {"path", "/upload/fb1"}, {"status", 403}, {"body", "<Error>denied</Error>"}}));
  auto res = w.send({{{"bundle_id", "up1"}, {"presigned_put_url", url}, {"scope", scope()}},
                     {{"bundle_id", "up1"}, {"presigned_put_url", url}, {"scope", scope()}},
                     {{"bundle_id", "loc 1"}, {"scope", scope()}},
                     {{"bundle_id", "fb1"}, {"presigned_put_url", failing}, {"scope", scope()}}},
                    40s);
  ASSERT_EQ(res.size(), 4u);
  for (const auto& r : res) ASSERT_FALSE(r.is_null()) << w.agentLogs();

  EXPECT_EQ(res[1]["status"], "success") << res[1].dump();
  EXPECT_EQ(res[1]["message"], "collection already in progress for this bundle");
  EXPECT_EQ(res[1]["result"], (Json{{"bundle_id", "up1"}}));

  // Uploaded: the broker holds a valid archive without the planted secrets.
  ASSERT_EQ(res[0]["status"], "success") << res[0].dump();
  const Json& r = res[0]["result"];
  EXPECT_EQ(r["storage_mode"], "s3");
  EXPECT_EQ(r["redactions"], 2);
  EXPECT_FALSE(r.contains("local_path"));
  EXPECT_EQ(r["manifest"]["os"], "linux");
  auto uploads = w.broker.Call("GET", "/admin/uploads");
  ASSERT_TRUE(uploads);
  bool seen = false;
  for (const auto& u : (*uploads)["uploads"]) {
    if (u["name"] != "up1") continue;
    seen = true;
    EXPECT_EQ(u["content_type"], "application/gzip");
    EXPECT_EQ(u["size"], r["size_bytes"]);
  }
  EXPECT_TRUE(seen);
  std::string bundle = w.root.path() + "/up1.tar.gz";
  EXPECT_EQ(run({"curl", "-sf", "-o", bundle, w.broker.url() + "/admin/uploads/up1"}), "");
  EXPECT_EQ(run({"gzip", "-t", bundle}), "");
  EXPECT_EQ(run({"tar", "-tzf", bundle}), "manifest.json\nlogs/tq-service/service.log\nnetwork/network.txt\n");
  std::string log = run({"tar", "-xzOf", bundle, "logs/tq-service/service.log"});
  EXPECT_THAT(log, HasSubstr("password=***HIDDEN*** keep-this"));
  EXPECT_EQ(log.find("E2eSecretPw"), std::string::npos);
  EXPECT_EQ(log.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_THAT(run({"tar", "-xzOf", bundle, "network/network.txt"}), HasSubstr("===== dns (getent hosts localhost)"));
  EXPECT_FALSE(fs::exists(w.root.dataDir() + "/diagnostics/up1.tar.gz"));

  // No URL: kept on the machine, 0600 in a 0700 directory.
  ASSERT_EQ(res[2]["status"], "success") << res[2].dump();
  std::string path = w.root.dataDir() + "/diagnostics/loc_1.tar.gz";
  EXPECT_EQ(res[2]["result"]["storage_mode"], "local");
  EXPECT_EQ(res[2]["result"]["local_path"], path);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(w.root.dataDir() + "/diagnostics").permissions() & fs::perms::all, fs::perms::owner_all);

  // The storage target refused: stored locally, the failure only in the log.
  ASSERT_EQ(res[3]["status"], "success") << res[3].dump();
  EXPECT_EQ(res[3]["result"]["storage_mode"], "local");
  EXPECT_TRUE(fs::exists(w.root.dataDir() + "/diagnostics/fb1.tar.gz"));
  EXPECT_THAT(w.agentLogs(), HasSubstr("PUT returned HTTP 403: <Error>denied</Error>"));

  // Once the first collection of up1 has reported, the id can be collected again.
  auto again = w.send({{{"bundle_id", "up1"}, {"scope", scope()}}}, 40s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["result"]["storage_mode"], "local") << again[0].dump();

  ASSERT_TRUE(w.agent->Signal(SIGTERM));
  auto ended = w.agent->Wait(15s);
  ASSERT_TRUE(ended);
  for (const auto& e : fs::directory_iterator(w.root.dataDir() + "/diagnostics"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace tq::testsupport
