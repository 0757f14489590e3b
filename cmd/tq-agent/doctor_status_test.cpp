// status and doctor against real endpoints on loopback: TLS brokers with
// certificates made by openssl, plain brokers answering 401/500, a fake TQ
// Service, and black holes that accept connections and never answer.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tq-agent/doctor.h"
#include "cmd/tq-agent/status.h"
#include "internal/base/net.h"
#include "internal/base/paths.h"
#include "internal/enrollment/enrollment.h"
#include "internal/manifest/manifest.h"
#include "internal/platform/platform.h"
#include "tests/support/http_testing.h"
#include "tests/support/temp_root.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;
using http::testing::FreePort;
using http::testing::TestServer;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Pads to the same 28 columns as Report::record; names must be shorter than 28 characters, or the
// size subtraction wraps.
std::string Pad(std::string_view name) { return std::string(name) + std::string(28 - name.size(), ' '); }

// Certificates shared by the suite: a CA with leaves for 127.0.0.1 (good,
// expired) and for another name, an unrelated CA with its own leaf, and a CA
// that expires in 10 days.
struct Certs {
  // Temporary directory holding every key, CSR and certificate; kept for the whole suite and
  // deleted in TearDownTestSuite.
  fs::path dir;
  // Set only when the whole openssl command succeeds; SetUp asserts on it, so each test fails with
  // a clear message instead of a confusing TLS error.
  bool ok = false;
  std::string path(const std::string& f) const { return (dir / f).string(); }
};

// Created once in SetUpTestSuite and shared by all tests of the suite.
Certs* g_certs = nullptr;

class DoctorStatus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_certs = new Certs;
    g_certs->dir = testsupport::TempDir("doctor-certs").release();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Builds one leaf: an extension file with CA:FALSE and the given subjectAltName, a fresh key
    // and CSR, then a certificate signed by the CA's key; days "-1" gives a leaf that has already
    // expired.
    auto leaf = [&](const std::string& ca, const std::string& name, const std::string& san, const std::string& days) {
      return "printf 'basicConstraints=CA:FALSE\\nsubjectAltName=" + san + "\\n' > " + name + ".ext && openssl req " +
             ec + " -subj /CN=" + name + " -keyout " + name + ".key -out " + name + ".csr && openssl x509 -req -in " +
             name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days " + days + " -extfile " +
             name + ".ext -out " + name + ".pem";
    };
    // A self-signed CA with critical CA:TRUE and keyCertSign, so OpenSSL accepts it as an issuer
    // of the leaves.
    auto ca = [&](const std::string& name, const std::string& days) {
      return "openssl req -x509 " + ec + " -days " + days + " -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
             name + ".key -out " + name + ".pem";
    };
    // All steps are joined with &&, so one failure leaves ok false; each leaf comes after its CA,
    // because signing needs that CA's .pem and .key files.
    std::string cmd = "cd '" + g_certs->dir.string() + "' && (" + ca("ca", "30") + " && " +
                      leaf("ca", "good", "IP:127.0.0.1", "30") + " && " + leaf("ca", "expired", "IP:127.0.0.1", "-1") +
                      " && " + leaf("ca", "wrongname", "DNS:broker.other.test", "30") + " && " + ca("rogue", "30") +
                      " && " + leaf("rogue", "roguesrv", "IP:127.0.0.1", "30") + " && " + ca("soon", "10") +
                      ") >/dev/null 2>&1";
    g_certs->ok = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    fs::remove_all(g_certs->dir);
    delete g_certs;
    g_certs = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(g_certs->ok) << "openssl could not make the test certificates";
    ::setenv("TQ_AGENT_ROOT", root_.path().c_str(), 1);
    plat_ = platform::NewPlatform();
    ASSERT_TRUE(plat_->EnsureDirectories());
    // A port nothing listens on; it is the default target for the TQ Service, the listener and the
    // enrolled broker.
    closedPort_ = FreePort();
  }
  void TearDown() override { ::unsetenv("TQ_AGENT_ROOT"); }

  // config.yaml with the given server section; TQ Service and listener on
  // ports nobody listens on unless the test says otherwise.
  std::string WriteConfig(const std::string& server, int tqPort = 0, int listenPort = 0) {
    // `server` is inserted verbatim under "server:", so callers indent with two spaces and end
    // with a newline; a port of 0 means closedPort_.
    std::string path = (root_.path() / "config.yaml").string();
    http::testing::WriteFileText(
        path, "server:\n" + server + "tq_service:\n  address: 127.0.0.1\n  port: " +
                  std::to_string(tqPort ? tqPort : closedPort_) + "\nagent:\n  listen_address: 127.0.0.1\n" +
                  "  listen_port: " + std::to_string(listenPort ? listenPort : closedPort_) + "\n");
    return path;
  }
  void Enroll(const std::string& serverURL) {
    // Fixed credentials: agent-42 appears in the Enrollment line, and ServerURL is the broker URL
    // used unless the config holds a real redirect.
    enrollment::Credentials c;
    c.AgentID = "agent-42";
    c.JWT = "a.b.c";
    c.ServerURL = serverURL;
    ASSERT_TRUE(enrollment::SaveRegistrationLocked(*plat_, c));
  }

  struct Outcome {
    int code;
    std::string out;
  };
  Outcome Doctor(const std::string& config, DoctorEnv env = {}) {
    std::ostringstream out;
    // Defaults to the compiled signature so the manifest check behaves like the real command;
    // tests can pass "" to force a failure.
    if (!env.signatureText) env.signatureText = std::string(manifest::CompiledSignature());
    int code = runDoctor(config, env, out);
    return {code, out.str()};
  }
  Outcome Status(const std::string& config) {
    std::ostringstream out;
    auto r = runStatus(config, out);
    // runStatus is expected to succeed; -1 marks a failure in the returned code.
    EXPECT_TRUE(r);
    return {r ? *r : -1, out.str()};
  }

  http::testing::TempDir root_;
  std::shared_ptr<const platform::Platform> plat_;
  int closedPort_ = 0;
};

TEST_F(DoctorStatus, FreshMachine) {
  // The file does not exist, yet the Config line is OK: loading falls back to the defaults. The
  // missing enrollment then makes the result FAIL, exit 2.
  std::string config = (root_.path() / "etc/tq-agent/config.yaml").string();  // absent: defaults
  Outcome r = Doctor(config);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.out, ::testing::StartsWith("tq-agent doctor — version " TQ_VERSION "\n" + std::string(60, '-') + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("Config") + " " + config + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[FAIL] " + Pad("Enrollment") + " FAIL (credentials not found at "));
  EXPECT_THAT(r.out, HasSubstr("[INFO] " + Pad("Broker CA") + " not pinned (using system trust)\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") + " NOT CONFIGURED\n"));
  EXPECT_THAT(r.out, HasSubstr("[INFO] " + Pad("Agent version") + " " TQ_VERSION "\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith(std::string(60, '-') + "\nRESULT: FAIL\n"));
}

TEST_F(DoctorStatus, TLSFailuresAreClassified) {
  struct Case {
    std::string name, cert, key, pinnedCA, want;
  } cases[] = {
      {"expired", "expired.pem", "expired.key", "ca.pem",
       "сертификат брокера недействителен (возможно истёк) — проверьте server.ca_cert"},
      {"wrong host name", "wrongname.pem", "wrongname.key", "ca.pem",
       "имя в сертификате не совпадает с адресом брокера — проверьте server.ca_cert"},
      {"unknown CA", "roguesrv.pem", "roguesrv.key", "",
       "сертификат брокера не доверен (ЦС неизвестен) — брокер с self-signed сертификатом — укажите server.ca_cert в "
       "config.yaml"},
      {"unknown CA despite a pinned one", "roguesrv.pem", "roguesrv.key", "ca.pem",
       "сертификат брокера не доверен (ЦС неизвестен) — проверьте server.ca_cert"},
  };
  for (const auto& c : cases) {
    TestServer srv(g_certs->path(c.cert), g_certs->path(c.key));
    srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    ASSERT_GT(srv.Start(), 0);
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
    std::string server = "  url: " + url + "\n";
    if (!c.pinnedCA.empty()) server += "  ca_cert: " + g_certs->path(c.pinnedCA) + "\n";
    Outcome r = Doctor(WriteConfig(server));
    // A TLS failure is FAIL, so every case exits with 2.
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_THAT(r.out,
                HasSubstr("[FAIL] " + Pad("Broker") + " REACHABLE but TLS FAILED (" + url + "): " + c.want + "\n"))
        << c.name << "\n"
        << r.out;
  }
}

TEST(DoctorTLSCause, InvalidCertificateIsTestedBeforeHostName) {
  // The message holds both a host-name pattern and an expiry pattern; the invalid group is scanned
  // first, so it wins.
  EXPECT_EQ(tlsFailureCause(Error("x509: certificate is valid for a, not b; certificate has expired")),
            "сертификат брокера недействителен (возможно истёк)");
  EXPECT_EQ(tlsFailureCause(Error("SSL: no alternative certificate subject name matches target host name 'x'")),
            "имя в сертификате не совпадает с адресом брокера");
}

TEST_F(DoctorStatus, ClockLineShowsTheTimeOfTheCheck) {
  // The first reading is taken at start-up, the clock line's afterwards.
  int calls = 0;
  // The first call, the start-up reading, returns a year the clock check would reject; every later
  // call returns a plausible one.
  auto now = [&calls] {
    return ++calls == 1 ? SysTime(std::chrono::seconds(1559390400))   // 2019-06-01
                        : SysTime(std::chrono::seconds(1717243200));  // 2024-06-01
  };
  Outcome r = Doctor(WriteConfig(""), DoctorEnv{.now = now});
  // An OK clock line proves the check read the clock again; the last day digit is left open so a
  // local offset that shifts the day still matches.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("\\[OK  \\] System clock +2024-06-0"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("implausible")));
}

TEST_F(DoctorStatus, AnyHTTPAnswerIsReachable) {
  // The enrolled URL is never used: the real loopback URL in the config wins over it.
  Enroll("http://unused.invalid");
  for (int code : {401, 500}) {
    TestServer plain;
    plain.server().Get("/", [code](const httplib::Request&, httplib::Response& res) { res.status = code; });
    ASSERT_GT(plain.Start(), 0);
    std::string url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
    std::string config = WriteConfig("  url: " + url + "\n");
    Outcome d = Doctor(config);
    EXPECT_THAT(d.out, HasSubstr("[OK  ] " + Pad("Broker") + " REACHABLE (" + url + ")\n")) << code;
    Outcome s = Status(config);
    EXPECT_THAT(s.out, ::testing::ContainsRegex("Broker \\(" + std::string("http://127\\.0\\.0\\.1:") +
                                                std::to_string(plain.port()) + "/\\):\\s+REACHABLE\n"));
  }

  // A pinned private CA: doctor trusts it, status (system trust only) does not.
  TestServer tls(g_certs->path("good.pem"), g_certs->path("good.key"));
  tls.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  ASSERT_GT(tls.Start(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  std::string config = WriteConfig("  url: " + url + "\n  ca_cert: " + g_certs->path("ca.pem") + "\n");
  Outcome d = Doctor(config);
  EXPECT_THAT(d.out, HasSubstr("[OK  ] " + Pad("Broker") + " REACHABLE (" + url + ", pinned CA OK)\n"));
  EXPECT_THAT(d.out, HasSubstr("[OK  ] " + Pad("Broker CA") + " valid until "));
  EXPECT_THAT(d.out, HasSubstr(" (CN=ca)\n"));
  // status trusts only the system roots, which lack the test CA, so its TLS probe fails and shows
  // UNREACHABLE.
  EXPECT_THAT(Status(config).out, ::testing::ContainsRegex("Broker \\(https://[^)]*\\):\\s+UNREACHABLE\n"));
}

TEST_F(DoctorStatus, BrokerCAFileChecks) {
  struct Case {
    std::string name, content, want;
    // A lower bound on the exit code, because other checks in the same run can raise it further.
    int minCode;
  };
  std::string soon = http::testing::ReadFileText(g_certs->path("soon.pem"));
  std::string key = http::testing::ReadFileText(g_certs->path("soon.key"));
  const std::string caPath = (root_.path() / "ca-under-test.pem").string();
  Case cases[] = {
      {"expires in 10 days", soon, "[WARN] " + Pad("Broker CA") + " WARN (expires soon: ", 1},
      {"not PEM", "hello", "[FAIL] " + Pad("Broker CA") + " FAIL (not valid PEM: " + caPath + ")\n", 2},
      {"key, not certificate", key, "[FAIL] " + Pad("Broker CA") + " FAIL (cannot parse certificate: x509: ", 2},
  };
  for (const auto& c : cases) {
    http::testing::WriteFileText(caPath, c.content);
    Outcome r = Doctor(WriteConfig("  ca_cert: " + caPath + "\n"));
    EXPECT_THAT(r.out, HasSubstr(c.want)) << c.name << "\n" << r.out;
    EXPECT_GE(r.code, c.minCode) << c.name;
  }
  // Not valid PEM for the probe either: it warns and uses system trust.
  Enroll("http://127.0.0.1:" + std::to_string(closedPort_) + "/");
  http::testing::WriteFileText(caPath, "hello");
  Outcome r = Doctor(WriteConfig("  ca_cert: " + caPath + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") +
                               " pinned CA is not valid PEM, probing with system trust only (" + caPath + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") + " UNREACHABLE (http://127.0.0.1:"));

  fs::remove(caPath);
  // With the file gone, the CA check fails with the read error, while the probe only warns and
  // falls back to system trust.
  r = Doctor(WriteConfig("  ca_cert: " + caPath + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[FAIL] " + Pad("Broker CA") + " FAIL (cannot read " + caPath + ": open " + caPath +
                               ": no such file or directory)\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") +
                               " CA configured but unreadable, probing with system trust only (" + caPath + ")\n"));
}

// No ca_cert in config.yaml, but broker-ca.pem in the data directory must be used by both the CA
// check and the probe.
TEST_F(DoctorStatus, BootstrapCATrustedWhenNoneConfigured) {
  // A bootstrap enrollment left broker-ca.pem; config.yaml names no CA.
  TestServer tls(g_certs->path("good.pem"), g_certs->path("good.key"));
  tls.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  ASSERT_GT(tls.Start(), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/";
  http::testing::WriteFileText(DataDir() + "/broker-ca.pem", http::testing::ReadFileText(g_certs->path("ca.pem")));
  Outcome d = Doctor(WriteConfig("  url: " + url + "\n"));
  EXPECT_THAT(d.out, HasSubstr("[OK  ] " + Pad("Broker") + " REACHABLE (" + url + ", pinned CA OK)\n")) << d.out;
  EXPECT_THAT(d.out, HasSubstr("[OK  ] " + Pad("Broker CA") + " valid until "));
}

TEST_F(DoctorStatus, EnrolledURLUnlessARealRedirect) {
  TestServer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  ASSERT_GT(plain.Start(), 0);
  std::string enrolled = "http://127.0.0.1:" + std::to_string(plain.port()) + "/";
  Enroll(enrolled);
  // The expected REACHABLE line names the enrolled URL, so this config URL must be treated as a
  // placeholder.
  Outcome r = Doctor(WriteConfig("  url: https://broker.example.com\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("Enrollment") + " agent_id=agent-42\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("Broker") + " REACHABLE (" + enrolled + ")\n"));

  std::string redirect = "http://127.0.0.1:" + std::to_string(closedPort_) + "/";
  r = Doctor(WriteConfig("  url: " + redirect + "\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") + " UNREACHABLE (" + redirect + ": "));
  // A bad proxy adds its own warning, and the broker probe still runs.
  r = Doctor(WriteConfig("  url: " + redirect + "\n  proxy: \":bad\"\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") + " invalid proxy URL in config, ignoring proxy (:bad)\n"));
}

// doctor and status read URLs as the broker client does: what enroll would
// reject is reported, not probed.
TEST_F(DoctorStatus, URLsParsedLikeTheBrokerClient) {
  // Both URLs carry a non-numeric port; the proxy is dropped, and the broker URL is reported
  // without being probed.
  std::string config = WriteConfig("  url: http://127.0.0.1:abc\n  proxy: http://proxy:port\n");
  Outcome r = Doctor(config);
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") +
                               " invalid proxy URL in config, ignoring proxy (http://proxy:port)\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Broker") +
                               R"( UNREACHABLE (bad URL http://127.0.0.1:abc: parse "http://127.0.0.1:abc": )"
                               R"(invalid port ":abc" after host))"
                               "\n"));
  Outcome s = Status(config);
  // status gives an unparsable broker URL no special text, only UNREACHABLE.
  EXPECT_THAT(s.out, HasSubstr("\nBroker (http://127.0.0.1:abc): UNREACHABLE\n"));
}

TEST_F(DoctorStatus, TQServiceListenerClockAndManifest) {
  TestServer tq;
  std::atomic<bool> infoWorks{true};
  tq.server().Get("/info", [&](const httplib::Request&, httplib::Response& res) {
    if (!infoWorks) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"service_version":"3.1.4","active_sessions":2,"capabilities":[]})", "application/json");
  });
  tq.server().Get("/ping",
                  [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
  ASSERT_GT(tq.Start(), 0);
  // Port 0 picks a free port, which is then passed to WriteConfig as the listener port.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string config = WriteConfig("", tq.port(), listener->port());
  Enroll("http://127.0.0.1:" + std::to_string(closedPort_) + "/");

  Outcome r = Doctor(config);
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("TQ Service") + " running (version=3.1.4, active_sessions=2)\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("Agent listener") +
                               " LISTENING (127.0.0.1:" + std::to_string(listener->port()) + ")\n"));
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("System clock") + " 20"));
  // "verified" is asserted only for builds whose embedded public key equals this fixed value;
  // other builds skip that expectation.
  if (manifest::PublicKeyBase64() == "0BDs3LasQWTCowwQeJ7EMdTTdUxW0bJ5IC0xc2UbjeY=") {
    EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("Manifest signature") + " verified\n"));
  }
  EXPECT_EQ(r.code, 1);  // the closed broker port is a warning
  Outcome s = Status(config);
  EXPECT_THAT(s.out, ::testing::ContainsRegex("TQ Service \\(127\\.0\\.0\\.1:[0-9]+\\):\\s+REACHABLE\n"));
  EXPECT_THAT(s.out, ::testing::ContainsRegex("Agent listener \\(127\\.0\\.0\\.1:[0-9]+\\):\\s+LISTENING\n"));

  infoWorks = false;
  // An empty signature only warns; with nothing failing, the run still exits 1.
  r = Doctor(config, DoctorEnv{.signatureText = ""});
  EXPECT_THAT(r.out, HasSubstr("[OK  ] " + Pad("TQ Service") + " running (/info unavailable, /ping ok)\n"));
  EXPECT_THAT(r.out, HasSubstr("[WARN] " + Pad("Manifest signature") +
                               " UNVERIFIED (manifest signature is empty (run 'tq-agent manifest-sign'))\n"));
  EXPECT_EQ(r.code, 1);

  listener->Close();
  tq.Stop();
  auto y2019 = [] { return SysTime(std::chrono::seconds(1559390400)); };  // 2019-06-01T12:00:00Z
  // Both endpoints are now closed, and a fixed early reading makes the clock check fail; the regex
  // allows two months because the local offset can move the date.
  r = Doctor(config, DoctorEnv{.now = y2019});
  EXPECT_THAT(
      r.out, HasSubstr("[WARN] " + Pad("TQ Service") + " UNREACHABLE (127.0.0.1:" + std::to_string(tq.port()) + ")\n"));
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\\[WARN\\] Agent listener +NOT LISTENING \\(127\\.0\\.0\\.1:[0-9]+\\) — only "
                                       "active while 'tq-agent run' is running\n"));
  EXPECT_THAT(r.out,
              ::testing::ContainsRegex("\\[FAIL\\] System clock +FAIL \\(implausible: 2019-0[56]-[0-9]{2}T[^)]*\\) — "
                                       "fix time sync, TLS/JWT will break\n"));
  EXPECT_EQ(r.code, 2);
}

TEST_F(DoctorStatus, StatusLines) {
  http::testing::WriteFileText(root_.path() / "bad.yaml", "agent: [\n");
  // Even with malformed YAML, status exits 0 and prints every line, falling back to the default TQ
  // Service and listener addresses.
  Outcome s = Status((root_.path() / "bad.yaml").string());
  EXPECT_EQ(s.code, 0);
  std::string creds = DataDir() + "/credentials.json";
  EXPECT_THAT(s.out, ::testing::StartsWith("Config:                        FAIL (parsing config file "));
  EXPECT_THAT(s.out, HasSubstr("\nCredentials:                   NOT FOUND (" + creds +
                               ")\n"
                               "TQ Service (127.0.0.1:1234):   "));
  EXPECT_THAT(s.out, HasSubstr("\nBroker:                        NOT CONFIGURED\nAgent listener (127.0.0.1:10061): "));

  Enroll("http://x.invalid");
  std::string config = WriteConfig("");
  s = Status(config);
  EXPECT_THAT(s.out, ::testing::StartsWith("Config:                        OK (" + config +
                                           ")\n"
                                           "Credentials:                   OK (" +
                                           creds + ")\n"));
  // status reports Broker NOT CONFIGURED here even with credentials saved, because this config
  // names no URL.
  EXPECT_THAT(s.out, HasSubstr(" UNREACHABLE\nBroker:                        NOT CONFIGURED\n"));
  EXPECT_THAT(s.out, ::testing::EndsWith(" NOT LISTENING\n"));
}

// Every endpoint accepts and never answers (or refuses): both commands still
// finish well within 12 s.
TEST_F(DoctorStatus, BlackHolesDoNotHang) {
  auto hole = [] {
    // The kernel completes the TCP handshake on a listening socket that is never accepted, so
    // connects succeed and then nothing ever answers.
    auto l = TcpListener::Listen("127.0.0.1", 0);  // never accepted: the handshake completes, nothing answers
    EXPECT_TRUE(l);
    return std::move(*l);
  };
  TcpListener broker = hole(), tlsBroker = hole(), tqsvc = hole(), agent = hole();
  Enroll("http://127.0.0.1:" + std::to_string(closedPort_) + "/");
  std::string statusConfig =
      WriteConfig("  url: http://127.0.0.1:" + std::to_string(broker.port()) + "/\n", tqsvc.port(), agent.port());
  // WriteConfig always writes config.yaml, so the status config is moved aside before the doctor's
  // config overwrites it.
  fs::rename(statusConfig, root_.path() / "status.yaml");
  statusConfig = (root_.path() / "status.yaml").string();
  // The doctor meets a TLS handshake that never completes.
  std::string doctorConfig =
      WriteConfig("  url: https://127.0.0.1:" + std::to_string(tlsBroker.port()) + "/\n", tqsvc.port(), agent.port());

  using Clock = std::chrono::steady_clock;
  Clock::duration statusTook{}, doctorTook{};
  Outcome st{}, dr{};
  // status runs on its own thread, in parallel with doctor; each duration is measured separately,
  // so a hang in either one shows up.
  std::thread s([&] {
    auto t0 = Clock::now();
    st = Status(statusConfig);
    statusTook = Clock::now() - t0;
  });
  auto t0 = Clock::now();
  dr = Doctor(doctorConfig);
  doctorTook = Clock::now() - t0;
  s.join();

  EXPECT_LT(statusTook, std::chrono::seconds(12));
  EXPECT_LT(doctorTook, std::chrono::seconds(12));
  EXPECT_THAT(st.out, ::testing::ContainsRegex("Broker \\(http://[^)]*\\):\\s+UNREACHABLE\n"));
  // The TCP connect succeeds but HTTP never answers, so both /info and /ping fail within the
  // shared probe deadline.
  EXPECT_THAT(dr.out, HasSubstr("[WARN] " + Pad("TQ Service") + " reachable on TCP but /ping and /info failed\n"));
  EXPECT_THAT(dr.out, HasSubstr("[WARN] " + Pad("Broker") +
                                " UNREACHABLE (https://127.0.0.1:" + std::to_string(tlsBroker.port())));
  EXPECT_THAT(dr.out, HasSubstr("[OK  ] " + Pad("Agent listener") + " LISTENING ("));
  // A stalled TLS handshake reads as UNREACHABLE, not as a TLS failure, so the worst result is
  // WARN and the exit code is 1.
  EXPECT_EQ(dr.code, 1);
}

}  // namespace
}  // namespace tq::cli
