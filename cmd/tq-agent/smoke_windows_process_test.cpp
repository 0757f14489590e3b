// tq-agent.exe itself, run as a separate program (under Wine here).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/net.h"
#include "internal/base/proc.h"
#include "internal/crypto/crypto.h"
#include "tests/support/env.h"
#include "tests/support/loopback_http.h"
#include "tests/support/source_dir.h"

namespace tq::cli {
namespace {

using namespace std::chrono_literals;

// Runs the built executable with extra environment variables and a 60 s timeout. A launch failure
// is recorded as a test failure, and a default result is returned so the caller's checks fail too.
ProcessResult RunAgent(const std::vector<std::string>& args,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> argv{TQ_AGENT_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(Context::Background(), argv, RunOptions{.env = std::move(env), .timeout = 60s});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return ProcessResult{};
  // The console streams are text mode: line ends come out as CRLF.
  std::erase(r->output, '\r');
  return *r;
}

// Returns the whole file as bytes; a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncating binary write that creates no directories, so the target directory must already exist.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TEST(AgentExe, VersionAndExplain) {
  auto v = RunAgent({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  // The version line must name the build version and windows/amd64 exactly.
  EXPECT_EQ(v.output, fmt::format("tq-agent version {} (windows/amd64)\n", TQ_VERSION));

  auto e = RunAgent({"explain", "--verify"});
  EXPECT_EQ(e.exit_code, 0) << e.output;
  // rfind at position 0 works as a starts-with test.
  EXPECT_EQ(e.output.rfind("manifest signature: OK (pubkey ", 0), 0u) << e.output;
}

// status probes what its configuration names, through our sockets and the
// WinHTTP client.
TEST(AgentExe, StatusProbesWhatTheConfigurationNames) {
  // The substitute broker answers 401 to every request; the status command still reports it as
  // reachable.
  testsupport::LoopbackHttpServer broker([](const testsupport::MiniRequest&, const Context&) {
    return testsupport::MiniResponse{401, {}, ""};
  });
  ASSERT_GT(broker.Start(), 0);
  auto tq = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(tq.has_value());
  // A listener opened and closed in the inner scope leaves a port that is expected to be free, for
  // the NOT LISTENING line.
  int closed;
  {
    auto gone = TcpListener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(gone.has_value());
    closed = gone->port();
  }
  // The XXXXXX template is passed to MakeUniqueDir, giving a directory for each run.
  std::string dir = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\tq-status-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(dir));
  const std::string config = dir + "\\config.yaml";
  WriteFile(config, fmt::format("server:\n  url: {}\ntq_service:\n  address: 127.0.0.1\n  port: {}\n"
                                "agent:\n  listen_address: 127.0.0.1\n  listen_port: {}\n",
                                broker.url(), tq->port(), closed));
  auto r = RunAgent({"status", "--config", config});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The column spacing in these lines is part of the expected output.
  EXPECT_NE(r.output.find(fmt::format("Config:                        OK ({})\n", config)), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(fmt::format("TQ Service (127.0.0.1:{}):  REACHABLE\n", tq->port())), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(fmt::format("Broker ({}):", broker.url())), std::string::npos) << r.output;
  // The broker line is checked through its line break, because its middle depends on the probe.
  EXPECT_NE(r.output.find("REACHABLE\nAgent listener"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(fmt::format("Agent listener (127.0.0.1:{}): NOT LISTENING\n", closed)), std::string::npos)
      << r.output;
  std::filesystem::remove_all(dir);
}

// doctor reads the pinned CA through CryptoAPI and fails without credentials.
TEST(AgentExe, DoctorChecksThePinnedCA) {
  std::string dir = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\tq-doctor-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(dir));
  const std::string config = dir + "\\config.yaml";
  WriteFile(config, fmt::format("server:\n  url: http://127.0.0.1:9\n  ca_cert: {}/tests/fixtures/tls/ca.pem\n",
                                testsupport::SourceDir()));
  // TQ_AGENT_ROOT points the data directory at an empty temp directory, so no credentials exist.
  // Doctor then exits with 2 and RESULT: FAIL, even though the CA and manifest checks pass.
  auto r = RunAgent({"doctor", "--config", config}, {{"TQ_AGENT_ROOT", dir}});
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("[OK  ] Broker CA                    valid until 2126-11-22T03:51:57Z (CN=tq-test ca)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[OK  ] Manifest signature           verified\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("RESULT: FAIL\n"), std::string::npos) << r.output;
  std::filesystem::remove_all(dir);
}

// enroll against the broker substitute (started on the host by the test
// pass): credentials land in the relocated data directory; the one-time
// token does not work twice.
TEST(AgentExe, EnrollsWithTheBrokerSubstitute) {
  const char* url = std::getenv("TQ_TEST_BROKER_URL");
  const char* token = std::getenv("TQ_TEST_ENROLL_TOKEN");
  // Skipped when the substitute's URL or enrollment token is not provided.
  if (url == nullptr || token == nullptr || *url == '\0')
    GTEST_SKIP() << "no broker substitute (TQ_TEST_BROKER_URL unset)";
  std::string root = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\tq-enroll-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(root));
  auto r = RunAgent({"enroll", "--server", url, "--token", token}, {{"TQ_AGENT_ROOT", root}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("tq-agent enroll: учётные данные сохранены.\n"), std::string::npos) << r.output;
  // Credentials land under the relocated root rather than the machine's data directory.
  std::string creds = ReadFile(root + "\\ProgramData\\Veltano\\Agent\\credentials.json");
  EXPECT_NE(creds.find("\"agent_id\""), std::string::npos) << creds;
  EXPECT_NE(creds.find(url), std::string::npos) << creds;

  // The same one-time token is used under a different root, so the agent starts unenrolled there;
  // the broker refuses the token, giving exit code 1.
  auto again = RunAgent({"enroll", "--server", url, "--token", token}, {{"TQ_AGENT_ROOT", root + "-2"}});
  EXPECT_EQ(again.exit_code, 1) << again.output;
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(root + "-2");
}

// A release signed with the development key verifies; a changed binary does
// not.
TEST(AgentExe, VerifyBinaryOnADevSignedRelease) {
  std::string dir = std::string(std::getenv("TEMP") ? std::getenv("TEMP") : ".") + "\\tq-release-XXXXXX";
  ASSERT_TRUE(testsupport::MakeUniqueDir(dir));
  const std::string binary = dir + "\\tq-agent.exe", descriptor = dir + "\\descriptor.json", sig = dir + "\\sig.b64";
  std::string bytes = ReadFile(TQ_AGENT_EXE);
  ASSERT_FALSE(bytes.empty());
  WriteFile(binary, bytes);
  // The descriptor records the copy's size and the SHA-256 hex of its bytes, and it is signed as a
  // whole.
  std::string json = fmt::format(
      R"({{"version":"1.0.1","product":"tq-agent","os":"windows","arch":"amd64","size":{},"sha256":"{}","sig_alg":"ed25519"}})",
      bytes.size(), crypto::HexEncode(crypto::Sha256(bytes)));
  WriteFile(descriptor, json);
  // Trailing CR and LF are stripped from the fixture before base64 decoding.
  auto seed = crypto::Base64Decode([] {
    std::string s = ReadFile(testsupport::SourceDir() + "/tests/fixtures/keys/dev-release-seed.b64");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }());
  ASSERT_TRUE(seed.has_value());
  auto key = crypto::Ed25519KeyFromSeed(*seed);
  ASSERT_TRUE(key.has_value());
  auto signature = crypto::Ed25519Sign(*key, json);
  ASSERT_TRUE(signature.has_value());
  // The signature file holds base64 text followed by a newline.
  WriteFile(sig, crypto::Base64Encode(*signature) + "\n");

  // The matching binary verifies: output starts with the success line and names windows/amd64.
  auto ok = RunAgent({"verify-binary", "--descriptor", descriptor, "--sig", sig, "--binary", binary});
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_EQ(ok.output.rfind("release verified OK\n", 0), 0u) << ok.output;
  EXPECT_NE(ok.output.find("os/arch:  windows/amd64"), std::string::npos) << ok.output;

  // Flipping one bit in the middle changes the hash, so verification fails with exit code 1 and an
  // "Error: " prefix.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(binary, bytes);
  auto bad = RunAgent({"verify-binary", "--descriptor", descriptor, "--sig", sig, "--binary", binary});
  EXPECT_EQ(bad.exit_code, 1) << bad.output;
  EXPECT_EQ(bad.output.rfind("Error: ", 0), 0u) << bad.output;

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tq::cli
