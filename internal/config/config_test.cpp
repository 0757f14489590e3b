/*
 * Checks the config loader from the operator's side: Default() against every built-in value,
 * Load() on YAML written to a per-test temporary file, the exact error text for each rejected
 * file, the missing-file and directory cases, the placeholder-broker check and the heartbeat
 * floor. Loading cases build their expectation as Default() plus a per-case edit, so each case
 * lists only the keys its YAML sets. Failing cases compare whole messages, so any change to Load's
 * wording or prefixes shows up here.
 */
#include "internal/config/config.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/fs.h"
#include "tests/support/temp_root.h"

namespace tq::config {
namespace {

using namespace std::chrono_literals;

// Every field of every section is pinned, so a changed default in config.h must be changed here
// too.
TEST(Config, DefaultsMatchTheTable) {
  Config c = Default();
  EXPECT_EQ(c.Server.URL, "");
  EXPECT_EQ(c.Server.CACert, "");
  EXPECT_EQ(c.Server.Proxy, "");
  EXPECT_EQ(c.Agent.HeartbeatInterval, 30s);
  EXPECT_EQ(c.Agent.ListenAddress, "127.0.0.1");
  EXPECT_EQ(c.Agent.ListenPort, 10061);
  EXPECT_EQ(c.Agent.MetricsPollInterval, 5s);
  EXPECT_EQ(c.Agent.MetricsRecoverySeconds, 60);
  EXPECT_EQ(c.Agent.MetricsBufferSize, 256);
  EXPECT_EQ(c.TQService.Address, "127.0.0.1");
  EXPECT_EQ(c.TQService.Port, 1234);
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "text");
  EXPECT_FALSE(c.Update.Enabled);
  EXPECT_EQ(c.Update.Channel, "stable");
  EXPECT_EQ(c.Update.Source, "broker");
  EXPECT_EQ(c.Update.MirrorURL, "");
  EXPECT_EQ(c.Update.CheckInterval, 1h);
  EXPECT_EQ(c.Update.MaintenanceWindow, "");
  EXPECT_EQ(c.SSO.DomainVault.SocketAllowedUIDs, std::vector<uint32_t>{0});
  EXPECT_EQ(c.SSO.DomainVault.SocketAllowedSIDs, std::vector<std::string>{"S-1-5-18"});
}

// Each test gets its own directory under /tmp, and write() turns YAML text into a file path that
// Load can read.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make write() target "/config.yaml" at the filesystem root, so the ASSERT
    // stops the test first.
    dir_ = testsupport::TempDir("tq-config-test", "/tmp").release();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& text) {
    // Every call overwrites the same file, so the cases of one test reuse a single path one after
    // another.
    std::string p = dir_ + "/config.yaml";
    EXPECT_TRUE(WriteFileInPlace(p, text, 0600));
    return p;
  }
  std::string dir_;
};

TEST_F(LoadTest, FilesThatLoad) {
  struct Case {
    const char* name;
    const char* yaml;
    std::function<void(Config&)> change;  // applied to the defaults to get the expectation
  };
  // An empty value under a list key empties the list, while an empty section or a ~ value keeps
  // the defaults. A plain 5 becomes the string "5" for a string setting, yet a quoted number is
  // refused for an int (see FilesThatFail).
  const Case cases[] = {
      {"empty file", "", [](Config&) {}},
      {"comment only", "# nothing here\n", [](Config&) {}},
      {"partial section", "logging: {level: debug}\n", [](Config& c) { c.Logging.Level = "debug"; }},
      {"list replaces default", "sso:\n  domain_vault:\n    socket_allowed_sids: [\"S-1-5-32-544\"]\n",
       [](Config& c) { c.SSO.DomainVault.SocketAllowedSIDs = {"S-1-5-32-544"}; }},
      {"uid list", "sso: {domain_vault: {socket_allowed_uids: [1000, 0x10, 4294967295]}}\n",
       [](Config& c) {
         // 0x10 is read as hex, giving 16, and 4294967295 is the largest uint32, so it still fits.
         c.SSO.DomainVault.SocketAllowedUIDs = {1000, 16, 4294967295u};
       }},
      {"null list clears", "sso: {domain_vault: {socket_allowed_uids: }}\n",
       [](Config& c) { c.SSO.DomainVault.SocketAllowedUIDs.clear(); }},
      {"durations",
       "agent:\n  heartbeat_interval: 45s\n  metrics_poll_interval: \"1m30s\"\nupdate:\n  check_interval: 1.5h\n",
       [](Config& c) {
         c.Agent.HeartbeatInterval = 45s;
         // The quoted "1m30s" is still parsed as a duration: 60s + 30s = 90s.
         c.Agent.MetricsPollInterval = 90s;
         // A fractional 1.5h gives 90 minutes.
         c.Update.CheckInterval = 90min;
       }},
      {"zero duration", "agent: {heartbeat_interval: 0s}\n", [](Config& c) { c.Agent.HeartbeatInterval = 0s; }},
      {"unknown keys ignored", "colour: blue\nagent:\n  listen_port: 2000\n  future_key: [1, 2]\n",
       [](Config& c) { c.Agent.ListenPort = 2000; }},
      {"null section and value keep defaults", "logging:\nserver:\n  url: ~\n", [](Config&) {}},
      {"every section",
       "server: {url: 'https://broker.corp:8443', ca_cert: /etc/ca.pem, proxy: http://proxy:3128}\n"
       "agent: {listen_address: 0.0.0.0, metrics_recovery_seconds: 120, metrics_buffer_size: 16}\n"
       "tq_service: {address: 10.0.0.5, port: 4321}\n"
       "logging: {format: json}\n"
       "update: {enabled: true, channel: beta, source: mirror, mirror_url: 'https://m', maintenance_window: "
       "'02:00-04:00'}\n",
       [](Config& c) {
         // Assigned as a whole in field order: URL, CACert, Proxy.
         c.Server = {"https://broker.corp:8443", "/etc/ca.pem", "http://proxy:3128"};
         c.Agent.ListenAddress = "0.0.0.0";
         c.Agent.MetricsRecoverySeconds = 120;
         c.Agent.MetricsBufferSize = 16;
         c.TQService = {"10.0.0.5", 4321};
         c.Logging.Format = "json";
         c.Update.Enabled = true;
         c.Update.Channel = "beta";
         c.Update.Source = "mirror";
         c.Update.MirrorURL = "https://m";
         c.Update.MaintenanceWindow = "02:00-04:00";
       }},
      {"number as string setting", "logging: {level: 5}\n", [](Config& c) { c.Logging.Level = "5"; }},
  };
  for (const auto& c : cases) {
    auto got = Load(write(c.yaml));
    // ASSERT stops the loop at the first failing case and prints its name and the loader's
    // message.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    Config want = Default();
    c.change(want);
    // The defaulted operator== compares every field, so a key that leaks into a neighbouring field
    // also fails.
    EXPECT_EQ(*got, want) << c.name;
  }
}

// Each message is the fixed prefix with the path, then the cause. A bare 30 or 0 is refused for a
// duration even though 0s and 45s load.
TEST_F(LoadTest, FilesThatFail) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* cause;
  };
  const Case cases[] = {
      {"bare number duration", "agent:\n  heartbeat_interval: 30\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `30` into time.Duration"},
      {"bare zero duration", "agent: {metrics_poll_interval: 0}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `0` into time.Duration"},
      {"bad duration text", "update: {check_interval: soon}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `soon` into time.Duration"},
      {"string for integer", "agent: {listen_port: abc}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int"},
      {"quoted integer", "tq_service: {port: \"1234\"}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1234` into int"},
      {"fraction for integer", "agent: {metrics_buffer_size: 1.5}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1.5` into int"},
      {"negative uid", "sso: {domain_vault: {socket_allowed_uids: [-1]}}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `-1` into uint32"},
      {"scalar for list", "sso: {domain_vault: {socket_allowed_sids: S-1-5-18}}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `S-1-5-18` into []string"},
      {"list for section", "logging: [a, b]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.LogConfig"},
      {"map for string", "server: {url: {a: b}}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into string"},
      {"word for bool", "update: {enabled: maybe}\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `maybe` into bool"},
      {"scalar document", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into config.Config"},
  };
  for (const auto& c : cases) {
    std::string p = write(c.yaml);
    auto got = Load(p);
    ASSERT_FALSE(got) << c.name;
    // The prefix carries the full path written by write(), so the check also confirms which file
    // was reported.
    EXPECT_EQ(got.error().message(), "parsing config file " + p + ": " + c.cause) << c.name;
  }
  // Malformed YAML: the parser's own words after the fixed prefix.
  std::string p = write("agent: {listen_port: 1\n");
  auto bad = Load(p);
  ASSERT_FALSE(bad);
  // Only the prefix up to "yaml: line " is pinned; the rest is the parser's wording.
  EXPECT_TRUE(bad.error().message().starts_with("parsing config file " + p + ": yaml: line ")) << bad.error().message();
  p = write("a: b: c\n");
  // Here only the failure itself is checked, not its text.
  EXPECT_FALSE(Load(p));
}

TEST_F(LoadTest, MissingAndUnreadableFiles) {
  auto missing = Load(dir_ + "/absent.yaml");
  ASSERT_TRUE(missing);
  // A missing file is not an error and yields exactly the defaults.
  EXPECT_EQ(*missing, Default());

  // A directory cannot be read as a file.
  auto unreadable = Load(dir_);
  ASSERT_FALSE(unreadable);
  // A directory fails at the read step, so the message has the "reading" prefix rather than
  // "parsing", followed by the OS cause.
  EXPECT_EQ(unreadable.error().message(), "reading config file " + dir_ + ": read " + dir_ + ": is a directory");
}

// The cases cover blank input, upper case, a trailing dot, a bare "example" host, user info and a
// missing scheme, all true. Look-alike hosts, an example domain only in the path, an IPv6 literal
// and a real domain are false.
TEST(Config, IsPlaceholderBrokerURL) {
  struct Case {
    const char* raw;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"   \t ", true},
      {"https://broker.example.com:8443/api", true},
      {"https://EXAMPLE.ORG./", true},
      {"https://example", true},
      {"http://vdi.example:80", true},
      {"https://user@broker.example.net", true},
      {"https://[::1]:8443", false},
      {"https://broker.corp.local", false},
      {"https://notexample.com", false},
      {"https://example.com.evil.io", false},
      {"broker.example.net", true},
      {"  https://example.org  ", true},
      {"https://broker.corp.local/path/example.com", false},
      {"broker.corp.local", false},
  };
  // The raw text is quoted in the failure output so that whitespace-only cases stay visible.
  for (const auto& c : cases) EXPECT_EQ(IsPlaceholderBrokerURL(c.raw), c.want) << '"' << c.raw << '"';
}

// heartbeat_interval: 1ns used to be taken as is (dozens of beats a
// second); a positive value below one second is raised to it.
TEST(Config, HeartbeatIntervalIsFlooredAtOneSecond) {
  using namespace std::chrono_literals;
  // The cases lie just under, at and above the one-second floor, plus zero, which is not positive
  // and so stays zero with nullopt.
  struct Case {
    Duration given;
    Duration want;
    bool floored;
  } cases[] = {{1ns, 1s, true}, {999ms, 1s, true}, {1s, 1s, false}, {45s, 45s, false}, {0ns, 0ns, false}};
  for (const auto& c : cases) {
    Config cfg = Default();
    cfg.Agent.HeartbeatInterval = c.given;
    auto was = FloorHeartbeatInterval(cfg);
    EXPECT_EQ(cfg.Agent.HeartbeatInterval, c.want) << c.given.count();
    EXPECT_EQ(was.has_value(), c.floored) << c.given.count();
    if (was) {
      // The returned value is the one given, from before the raise.
      EXPECT_EQ(*was, c.given);
    }
  }
}

}  // namespace
}  // namespace tq::config
