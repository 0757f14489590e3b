/*
 * Table-driven tests for the platform-independent helpers in proc_probe.h: reading the server
 * executable name from config JSON, parsing Windows session handles and account names, desktop
 * lookups over a session list, parsing /proc stat, environ and cmdline text, and reading UID_MIN
 * from login.defs text. Each case feeds a literal string and checks an exact result, so the
 * expected values fix the rules: base names are lowercased, outer whitespace is trimmed, and
 * numbers must match a strict syntax.
 */
#include "internal/agent/proc_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace tq::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

TEST(ServerExeName, ConfigRuleTable) {
  struct Case {
    std::optional<std::string> config;
    std::string want;
  };
  // def is the name used when the config gives nothing usable; the cases expect it for an empty
  // string, a non-string value, a missing key, a JSON array and malformed JSON.
  const std::string def = serverExeNameFrom(std::nullopt);
  // The first two cases show that both backslash and slash separators are stripped and the base
  // name is lowercased.
  std::vector<Case> cases = {
      {R"({"server_exe":"bin\\Server.EXE"})", "server.exe"},
      {R"({"server_exe":"C:/Program Files/x/Server.EXE"})", "server.exe"},
      {R"({"server_exe":"Plain"})", "plain"},
      {R"({"server_exe":""})", def},
      {R"({"server_exe":7})", def},
      {R"({"other":"x"})", def},
      {R"(["server_exe"])", def},
      {"{not json", def},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverExeNameFrom(c.config), c.want) << c.config.value_or("<missing>");
  }
  // With no config, the second argument's base name, lowercased, is the result.
  EXPECT_EQ(serverExeNameFrom(std::nullopt, "bin\\Veltano-server.exe"), "veltano-server.exe");
  EXPECT_EQ(serverExeNameFrom(std::nullopt, "bin/Veltano-server"), "veltano-server");
  // A config file that cannot be read yields the default name, not an error.
  EXPECT_EQ(serverExeName("/nonexistent/config.json"), def);
}

TEST(WTS, HandlesAndNames) {
  EXPECT_EQ(parseWTSDisplayToken(" wts:2 \n"), 2u);
  EXPECT_EQ(parseWTSDisplayToken("wts:0"), 0u);
  // Rejected: a missing prefix, non-digits, an empty number, a sign, one past the uint32 maximum,
  // an uppercase prefix and a space after the colon. Only outer whitespace is trimmed, as the
  // first case shows.
  for (const char* bad : {":0", "wts:x", "wts:", "wts:-1", "wts:4294967296", "WTS:1", "wts: 1"}) {
    EXPECT_EQ(parseWTSDisplayToken(bad), std::nullopt) << bad;
  }
  // After trimming, the domain before the last backslash or the suffix after '@' is removed, and
  // the case of the name is kept.
  EXPECT_EQ(bareSAMName(" CORP\\Bob "), "Bob");
  EXPECT_EQ(bareSAMName("bob@corp.example"), "bob");
  EXPECT_EQ(bareSAMName("bob"), "bob");
  EXPECT_EQ(bareSAMName("a\\b\\carol"), "carol");
  EXPECT_EQ(bareSAMName("  "), "");
}

TEST(WTS, DesktopLookupsOverASessionList) {
  // The trailing comments name each session's role; only session 3 has a real owner in an active
  // or disconnected state.
  std::vector<WtsSession> sessions = {
      {0, kWTSActive, "SYSTEM"},  // services session
      {1, 1, "idle"},             // connected, not logged on
      {3, kWTSDisconnected, "CORP\\Bob"},
      {5, 6, "listener"},    // WTSListen
      {7, kWTSActive, " "},  // nobody
  };
  // A disconnected session still counts as alive. The services session, the listener, a session
  // with a blank owner and an unknown id all give false, not an error.
  EXPECT_EQ(wtsDesktopAlive(sessions, "wts:3"), true);
  EXPECT_EQ(wtsDesktopAlive(sessions, "wts:0"), false);
  EXPECT_EQ(wtsDesktopAlive(sessions, "wts:5"), false);
  EXPECT_EQ(wtsDesktopAlive(sessions, "wts:7"), false);
  EXPECT_EQ(wtsDesktopAlive(sessions, "wts:9"), false);
  // A string that is not a "wts:N" handle is an error that wraps ErrLocalProbeUnsupported, not a
  // false.
  for (const char* bad : {":0", "wts:x"}) {
    auto r = wtsDesktopAlive(sessions, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("\"{}\" is not a Windows session handle: local session probe is not "
                                               "supported on this OS",
                                               bad));
    EXPECT_TRUE(Is(r.error(), tqservice::ErrLocalProbeUnsupported));
  }
  EXPECT_EQ(wtsDesktopForUser(sessions, "BOB@corp.example"), "wts:3");
  EXPECT_EQ(wtsDesktopForUser(sessions, "listener"), "");
  EXPECT_EQ(wtsDesktopForUser(sessions, "SYSTEM"), "");
  EXPECT_EQ(wtsDesktopForUser(sessions, " @x").error().message(), "username is empty");

  // The lookup returns the qualifying session's handle together with the owner string exactly as
  // stored. With no qualifying session, the display is empty.
  auto any = wtsAnyDesktop(sessions);
  EXPECT_EQ(any.display, "wts:3");
  EXPECT_EQ(any.owner, "CORP\\Bob");
  std::vector<WtsSession> none = {{0, kWTSActive, "SYSTEM"}, {2, 6, "x"}};
  EXPECT_EQ(wtsAnyDesktop(none).display, "");
}

TEST(ProcParsers, StatEnvironCmdlineAndDisplays) {
  // The comm field itself contains ')', so its end must be the last ')'. The start time is field
  // 22, here 987654.
  std::string stat = "4242 (we)ird) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  auto st = parseProcStat(stat);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "we)ird) name");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->startTicks, 987654u);
  // Too few fields after comm, or no parenthesised comm at all, makes the parse fail.
  EXPECT_FALSE(parseProcStat("12 (short) S 1 2"));
  EXPECT_FALSE(parseProcStat("garbage"));

  // The explicit length keeps the embedded NULs that separate the entries.
  std::string env("A=1\0TQ_SESSION_ID=s-1\0USER=\0DISPLAY=:3\0", 38);
  EXPECT_EQ(environValue(env, "TQ_SESSION_ID"), "s-1");
  EXPECT_EQ(environValue(env, "USER"), "");
  EXPECT_EQ(environValue(env, "DISPLAY"), ":3");
  // A key that is only a prefix of a stored key does not match. A missing key gives nullopt, while
  // an empty value gives "".
  EXPECT_EQ(environValue(env, "TQ_SESSION"), std::nullopt);
  EXPECT_EQ(environValue(env, "HOME"), std::nullopt);

  // The display comes from the ":12" argument, among options that are not display numbers.
  EXPECT_EQ(xorgDisplayFromCmdline(std::string("/usr/lib/xorg/Xorg\0-nolisten\0tcp\0:12\0vt7\0", 41)), 12u);
  EXPECT_EQ(xorgDisplayFromCmdline(std::string(":9\0-auth\0x\0", 11)),
            std::nullopt);  // the program name is not an argument
  EXPECT_EQ(xorgDisplayFromCmdline(std::string("Xorg\0vt7\0", 9)), std::nullopt);

  // A leading colon is required, spaces are trimmed and a ".screen" suffix is ignored. A host
  // prefix, a "wts:" handle and a trailing dot are rejected.
  EXPECT_EQ(parseXDisplay(" :4 "), 4u);
  EXPECT_EQ(parseXDisplay(":4.1"), 4u);
  for (const char* bad : {"4", ":", ":x", ":4.", "host:4", "wts:4"}) EXPECT_EQ(parseXDisplay(bad), std::nullopt) << bad;
}

TEST(ProcParsers, UidMinFromLoginDefs) {
  struct Case {
    std::optional<std::string> text;
    uint32_t want;
  } cases[] = {
      {std::nullopt, 1000},
      {"", 1000},
      {"# UID_MIN 10\nUID_MAX 60000\n", 1000},
      {"MAIL_DIR /var/mail\nUID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
      {"UID_MINIMUM 7\nUID_MIN x\n", 1000},
      {"UID_MIN 500\nUID_MIN 2000", 2000},
  };
  // Absent or empty text gives 1000. Comment lines and keys that only start with UID_MIN are
  // skipped, and a non-numeric value falls back to 1000. Tabs also separate key from value, and
  // the last valid line wins: 500, then 2000, gives 2000.
  for (const auto& c : cases) EXPECT_EQ(uidMinFrom(c.text), c.want) << c.text.value_or("<absent>");
}

}  // namespace
}  // namespace tq::agent
