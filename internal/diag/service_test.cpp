#include "internal/diag/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/base/proc.h"
#include "tests/support/http_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace tq::diag {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const std::string& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return ec ? 0 : static_cast<unsigned>(st.permissions() & fs::perms::mask);
}

struct Received {
  std::mutex mu;
  std::string body, contentType, authorization;
  size_t contentLength = 0;
  int puts = 0;
};

class ServiceTest : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    MakeRoot("diag-svc");
    server.server().Put("/upload/.*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(got.mu);
      ++got.puts;
      got.body = req.body;
      got.contentType = req.get_header_value("Content-Type");
      got.authorization = req.get_header_value("Authorization");
      got.contentLength =
          std::stoul(req.has_header("Content-Length") ? req.get_header_value("Content-Length") : std::string("0"));
      res.status = status;
      if (status == 403) res.set_content("<Error>" + std::string(2000, 'D') + "</Error>", "application/xml");
    });
    ASSERT_GT(server.Start(), 0);
    plat = platform::NewPlatform(root_ + "/data");
    CollectorOptions co;
    co.serviceDir = root_ + "/svc";
    co.serviceDataDir = root_ + "/svcdata";
    co.serverDir = root_ + "/server";
    co.runner = [](const Context&, const std::string&, const std::vector<std::string>&) {
      return CommandOutput{"", Error("exec: not found")};
    };
    testsupport::WriteText(co.serviceDir + "/service.log", "hello\n");
    ServiceOptions so;
    so.collector = std::make_shared<Collector>(co);
    so.platform = plat;
    so.logger = log::Logger(log::NewTextHandler(logs));
    svc = std::make_unique<Service>(so);
  }

  broker::CommandResult collect(const std::string& id, const std::string& url) {
    broker::AgentCommand cmd;
    cmd.id = "c-" + id;
    cmd.type = "collect_diagnostics";
    OrderedJson p = OrderedJson::object();
    p["bundle_id"] = id;
    if (!url.empty()) p["presigned_put_url"] = url;
    p["scope"] = OrderedJson{{"components", {"tq_service"}}};
    cmd.payload = p;
    return svc->runCollectDiagnostics(Context::Background(), id, cmd);
  }

  http::testing::TestServer server;
  Received got;
  int status = 200;
  std::shared_ptr<const platform::Platform> plat;
  std::shared_ptr<log::Capture> logs = std::make_shared<log::Capture>();
  std::unique_ptr<Service> svc;
};

TEST_F(ServiceTest, StorageOutcomes) {
  struct Case {
    int status;
    bool withURL;
    const char* mode;
  };
  const Case cases[] = {{200, true, "s3"}, {204, true, "s3"}, {403, true, "local"}, {0, false, "local"}};
  int n = 0;
  for (const Case& c : cases) {
    status = c.status;
    std::string id = "b" + std::to_string(n++);
    auto r = collect(id, c.withURL ? server.url() + "/upload/" + id + "?X-Amz-Signature=abc" : "");
    ASSERT_EQ(r.status, "success") << r.message;
    ASSERT_TRUE(r.result);
    const OrderedJson& o = *r.result;
    EXPECT_EQ(o["storage_mode"], c.mode) << c.status;
    EXPECT_EQ(r.message, fmt::format("diagnostics bundle {} ready ({}, {} bytes, 0 secrets masked)", id, c.mode,
                                     o["size_bytes"].get<int64_t>()));
    EXPECT_FALSE(o.contains("redactions"));
    EXPECT_EQ(o["manifest"]["bundle_id"], id);
    std::string local = root_ + "/data/diagnostics/" + id + ".tar.gz";
    if (std::string(c.mode) == "s3") {
      std::lock_guard lk(got.mu);
      EXPECT_FALSE(o.contains("local_path"));
      EXPECT_EQ(got.contentType, "application/gzip");
      EXPECT_EQ(got.authorization, "");
      EXPECT_EQ(got.contentLength, got.body.size());
      EXPECT_EQ(static_cast<int64_t>(got.body.size()), o["size_bytes"].get<int64_t>());
      EXPECT_FALSE(fs::exists(local));
    } else {
      EXPECT_EQ(o["local_path"], local);
      EXPECT_EQ(modeOf(local), 0600u);
      EXPECT_EQ(modeOf(root_ + "/data/diagnostics"), 0700u);
      auto t = RunProcess(Context::Background(), {"tar", "-tzf", local});
      ASSERT_TRUE(t && t->Success());
      EXPECT_EQ(t->output, "manifest.json\nlogs/tq-service/service.log\n");
    }
  }
  // The 403 reached the log with the first 512 bytes of its body; no work file is left.
  EXPECT_TRUE(logs->contains("PUT returned HTTP 403: <Error>" + std::string(505, 'D') + "\""));
  EXPECT_TRUE(logs->contains("diagnostics stored locally (upload fallback)"));
  for (const auto& e : fs::directory_iterator(root_ + "/data/diagnostics"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(ServiceTest, UploadAndFallbackBothFailing) {
  status = 500;
  // The local store cannot be made: a file sits where its directory goes.
  ServiceOptions so;
  CollectorOptions co;
  co.runner = [](const Context&, const std::string&, const std::vector<std::string>&) {
    return CommandOutput{"", Error("exec: not found")};
  };
  so.collector = std::make_shared<Collector>(co);
  testsupport::WriteText(root_ + "/blocked/diagnostics", "not a directory");
  so.platform = platform::NewPlatform(root_ + "/blocked");
  so.bundleDir = root_ + "/work";
  so.logger = log::Logger(log::NewTextHandler(logs));
  Service s(so);
  broker::AgentCommand cmd;
  cmd.id = "c1";
  cmd.payload = OrderedJson{{"bundle_id", "x"}, {"presigned_put_url", server.url() + "/upload/x"}};
  auto r = s.runCollectDiagnostics(Context::Background(), "x", cmd);
  EXPECT_EQ(r.status, "error");
  EXPECT_TRUE(
      r.message.starts_with("upload: upload failed (PUT returned HTTP 500: ) and local fallback failed "
                            "(creating local diagnostics dir " +
                            root_ + "/blocked/diagnostics: "))
      << r.message;
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (OrderedJson{{"status", "error"}, {"bundle_id", "x"}, {"error", r.message}}));
  EXPECT_TRUE(fs::is_empty(root_ + "/work"));
  EXPECT_TRUE(logs->contains("diagnostics upload failed"));
}

TEST_F(ServiceTest, StartRunsOnItsOwnTaskAndReportsOnce) {
  broker::AgentCommand cmd;
  cmd.id = "c9";
  cmd.payload = OrderedJson{{"bundle_id", "t1"}};
  std::mutex mu;
  std::vector<broker::CommandResult> results;
  ASSERT_TRUE(svc->start(Context::Background(), cmd, "t1", [&](broker::CommandResult r) {
    std::lock_guard lk(mu);
    results.push_back(std::move(r));
  }));
  svc->wait();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].command_id, "c9");
  EXPECT_EQ(results[0].status, "success");
}

TEST_F(ServiceTest, WorkFilesOfAnEarlierRunAreRemovedAtStart) {
  testsupport::WriteText(root_ + "/bundles/bundle-0123.tar.gz.tmp", "left by a killed agent");
  testsupport::WriteText(root_ + "/bundles/keep.tar.gz", "a stored bundle");
  ServiceOptions so;
  so.bundleDir = root_ + "/bundles";
  Service s(so);
  EXPECT_FALSE(fs::exists(root_ + "/bundles/bundle-0123.tar.gz.tmp"));
  EXPECT_TRUE(fs::exists(root_ + "/bundles/keep.tar.gz"));
}

TEST(SanitizeTest, Table) {
  EXPECT_EQ(sanitizeBundleID("diag 2024/01:x"), "diag_2024_01_x");
  EXPECT_EQ(sanitizeBundleID(""), "bundle");
  EXPECT_EQ(sanitizeBundleID("\xd0\xb0\xd0\xb1\xd0\xb2"), "___");
  EXPECT_EQ(sanitizeBundleID("a\xff\xfe-b_C9"), "a__-b_C9");
  EXPECT_EQ(sanitizeBundleID("../../etc/passwd"), "______etc_passwd");
}

}  // namespace
}  // namespace tq::diag
