// The tq-broker-sim program itself, driven by the real broker client.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/log.h"
#include "internal/broker/client.h"
#include "tests/support/procs.h"

namespace tq::brokersim {
namespace {

// The program itself: --port 0 prints the chosen port first.
TEST(Program, PrintsListeningLineAndServes) {
  // The program is looked for beside the test binaries; when it was not built the test is skipped,
  // not failed.
  std::string bin = testsupport::BinDir() + "/tq-broker-sim";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "tq-broker-sim not built at " << bin;
  // popen reads the program's standard output, so the listening line must be the first thing it
  // prints; --enroll-token t1 makes t1 valid from the start.
  FILE* p = popen((bin + " --port 0 --enroll-token t1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  std::string l(line);
  ASSERT_TRUE(l.starts_with("listening on 127.0.0.1:")) << l;
  // The port is the number after the fixed prefix, and atoi stops at the trailing newline.
  int port = std::atoi(l.c_str() + std::string("listening on 127.0.0.1:").size());
  httplib::Client admin("127.0.0.1", port);
  auto c = broker::Client::NewClient("http://127.0.0.1:" + std::to_string(port), "", "", log::Default()).value();
  EXPECT_TRUE(c->Enroll(Context::Background(), {.token = "t1"}).has_value());
  // The shutdown request ends the serving process, and pclose returning 0 shows it exited with
  // status 0.
  auto r = admin.Post("/admin/shutdown", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(pclose(p), 0);
}

}  // namespace
}  // namespace tq::brokersim
