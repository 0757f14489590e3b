/*
 * Integration tests that run ProcProbe against the live process table and Terminal Services. The
 * first writes a config naming the test binary itself in upper case, showing that matching uses
 * the lowercased base name and that a changed config is read at the next look. The second skips
 * when the host cannot enumerate sessions, and the third checks the unsupported operations.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/agent/proc_probe.h"
#include "tests/support/temp_root.h"

namespace tq::agent {
namespace {

using namespace std::chrono_literals;

// Our own executable's name as the process table spells it.
std::string selfName() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).filename().string();
}

TEST(WindowsProcProbe, FindsTheServerByTheBaseNameOfServerExeInAnyCase) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string config = (dir / "config.json").string();
  std::string upper = selfName();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  testsupport::WriteText(config, "{\"server_exe\": \"D:\\\\srv\\\\" + upper + "\"}");
  ProcProbe probe(config);

  // Taken before the scan, so this process's creation time must not be later than it.
  auto before = std::chrono::system_clock::now();
  auto scan = probe.LiveScan();
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  EXPECT_EQ(scan->Unreadable, 0);
  auto self = std::find_if(scan->Sessions.begin(), scan->Sessions.end(),
                           [](const tqservice::LocalSession& s) { return s.PID == GetCurrentProcessId(); });
  ASSERT_NE(self, scan->Sessions.end());
  // Ids are not observable here; the start is our own, before this look.
  EXPECT_EQ(self->SessionID, "");
  EXPECT_EQ(self->Username, "");
  EXPECT_EQ(self->Display, "");
  EXPECT_NE(self->StartedAt, ZeroTime());
  EXPECT_LE(self->StartedAt, before);
  EXPECT_GT(self->StartedAt, before - 10min);
  // On Windows, Recheck never answers from a pid.
  EXPECT_FALSE(probe.Recheck().has_value());

  // Another name in the file is seen at the next look.
  testsupport::WriteText(config, "{\"server_exe\": \"bin/no-such-server.exe\", \"x\": 1}");
  // The extra key in the new config is ignored.
  auto none = probe.LiveSessions();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(WindowsProcProbe, DesktopChecksUseTerminalSessions) {
  // The desktop checks do not read the config, so a missing file is fine here.
  ProcProbe probe("Z:/nonexistent/config.json");
  auto bad = probe.XorgOnDisplay(":0");
  auto zero = probe.XorgOnDisplay("wts:0");
  auto any = probe.AnySessionDesktop();
  // Every check enumerates sessions before parsing its handle, so when enumeration fails, even
  // ":0" reports the same enumeration error.
  if (!any) {
    // Where Terminal Services cannot answer, each check says so.
    EXPECT_EQ(any.error().message().rfind("enumerating terminal sessions: ", 0), 0u) << any.error().message();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), any.error().message());
    GTEST_SKIP() << "no terminal sessions here: " << any.error().message();
  }
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "\":0\" is not a Windows session handle: local session probe is not supported on this OS");
  ASSERT_TRUE(zero.has_value()) << zero.error().message();
  EXPECT_FALSE(*zero);  // the services session is never a desktop
  // The round trip from display to owner and back is checked only when some desktop exists.
  if (!any->display.empty()) {
    auto alive = probe.XorgOnDisplay(any->display);
    ASSERT_TRUE(alive.has_value()) << alive.error().message();
    EXPECT_TRUE(*alive);
    auto mine = probe.XorgDisplayForUser(any->owner);
    ASSERT_TRUE(mine.has_value()) << mine.error().message();
    EXPECT_EQ(*mine, any->display);
  }
}

TEST(WindowsProcProbe, AccountChecksAndTheKillerAreNotSupported) {
  ProcProbe probe("config.json");
  auto jit = probe.JITAccountLeft("someone");
  ASSERT_FALSE(jit.has_value());
  EXPECT_TRUE(Is(jit.error(), tqservice::ErrLocalProbeUnsupported));
  // The arguments play no part; the killer always reports the unsupported error.
  auto killed = killXorgOnDisplay("wts:1", 1s);
  EXPECT_TRUE(killed.pids.empty());
  ASSERT_TRUE(killed.err.has_value());
  EXPECT_TRUE(Is(*killed.err, tqservice::ErrLocalProbeUnsupported));
}

}  // namespace
}  // namespace tq::agent
