/*
 * Tests the platform layer in two groups. Table tests cover the pure helpers: hardware id
 * validation and resolution, Windows product names, os-release parsing, the rename retry schedule
 * and service state names. PlatformFS tests build a real platform over a temporary root and check
 * paths, directory modes, host facts and the versioned binary layout on disk. PlatformFS pins the
 * umask and points the data directory at <root>/data, so every path and mode asserted is
 * predictable. The retry test injects the rename, the busy check and the sleeper, so it records
 * the exact backoff without waiting.
 */
#include "internal/platform/platform.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/layout.h"
#include "internal/platform/service_control_fake.h"
#include "tests/support/os.h"
#include "tests/support/temp_root.h"

namespace tq::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(HardwareID, Validity) {
  struct Case {
    const char* value;
    bool valid;
  };
  // Values are trimmed and compared without regard to case against known placeholders as whole
  // strings, so "to be filled" alone is accepted while the full O.E.M. phrase is not. Strings made
  // only of zeros and dashes, and the all-F UUID, are rejected, but changing one digit (…0001,
  // …fffe) makes them valid.
  const Case cases[] = {
      {"4C4C4544-0042-3510-8052-B4C04F564433", true},
      {"  4c4c4544-0042-3510-8052-b4c04f564433 ", true},
      {"", false},
      {"   \t\n", false},
      {"N/A", false},
      {"None", false},
      {"unknown", false},
      {"Not Present", false},
      {"not available", false},
      {"  To Be Filled By O.E.M.  ", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"03000200-0400-0500-0006-000700080009", false},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {"0000-00", false},  // zeros and dashes of any length
      {"-", false},
      {"000000000000000000000000000000000000000000000", false},
      {"00000000-0000-0000-0000-000000000001", true},
      {"to be filled", true},
      {"ffffffff-ffff-ffff-ffff-fffffffffffe", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidHardwareID(c.value), c.valid) << "'" << c.value << "'";
}

TEST(HardwareID, ResolutionOrderAndErrors) {
  // value and failing build fixed readers; guid routes raw text through checkMachineGUID, the same
  // check the real machine-id readers apply.
  auto value = [](std::string v) { return [v] { return Result<std::string>(v); }; };
  auto failing = [](std::string text) { return [text] { return Result<std::string>(Fail(text)); }; };
  auto guid = [](std::string raw) { return [raw] { return checkMachineGUID(raw); }; };

  // A valid SMBIOS UUID comes back exactly as read, spaces included.
  EXPECT_EQ(*resolveHardwareID(value(" 4C4C4544-0042 "), failing("unused")), " 4C4C4544-0042 ");
  // Placeholders fall through to the machine GUID, which is trimmed.
  EXPECT_EQ(*resolveHardwareID(value("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"), guid(" abc-123 \n")), "abc-123");
  // The placeholder check ignores case and surrounding spaces, so this mixed-case phrase still
  // counts as invalid.
  EXPECT_EQ(*resolveHardwareID(value(" to BE filled by o.e.m. "), guid("abc")), "abc");
  // A failing first reader is not fatal: its error is dropped once the fallback succeeds.
  EXPECT_EQ(*resolveHardwareID(failing("permission denied"), guid("abc")), "abc");

  // When both readers fail, the message joins both causes, each with its own prefix, under one "no
  // stable hardware id" heading.
  auto r = resolveHardwareID(failing("open /sys/x: permission denied"), failing("reading MachineGuid: gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no stable hardware id: reading SMBIOS product info: open /sys/x: permission denied; "
            "MachineGuid fallback failed: reading MachineGuid: gone");
  // A readable but invalid value and a blank GUID give fixed descriptions in place of read errors.
  r = resolveHardwareID(value("0000000"), guid("  "));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no stable hardware id: SMBIOS UUID invalid; MachineGuid fallback failed: MachineGuid empty or invalid");
}

TEST(WindowsProductName, Table) {
  struct Case {
    WindowsVersion v;
    const char* name;
  };
  // Each row pairs major, minor, build and product type with the expected name. Builds without a
  // table entry fall back to "Windows <major>.<minor>", as 14393 and 6.1 show, while the 6.3 build
  // 9600 gives the same server name for product types 1 and 3.
  const Case cases[] = {
      {{10, 0, 22631, 1}, "Windows 11"},           {{10, 0, 22000, 1}, "Windows 11"},
      {{10, 0, 19045, 1}, "Windows 10"},           {{10, 0, 26100, 3}, "Windows Server 2022"},
      {{10, 0, 20348, 2}, "Windows Server 2022"},  {{10, 0, 17763, 3}, "Windows Server 2019"},
      {{10, 0, 14393, 3}, "Windows 10.0"},         {{6, 3, 9600, 1}, "Windows Server 2012 R2"},
      {{6, 3, 9600, 3}, "Windows Server 2012 R2"}, {{6, 1, 7601, 1}, "Windows 6.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsProductName(c.v), c.name) << c.v.major << "." << c.v.build;
}

TEST(OSRelease, PrettyName) {
  // Double-quoted values have backslash escapes undone, single-quoted ones are taken literally,
  // unquoted ones as they stand, and a missing PRETTY_NAME gives an empty string.
  EXPECT_EQ(osReleasePrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME='It\\s'\n"), "It\\s");
  EXPECT_EQ(osReleasePrettyName("PRETTY_NAME=\"Say \\\"hi\\\"\""), "Say \"hi\"");
  EXPECT_EQ(osReleasePrettyName("NAME=x\n"), "");
}

TEST(ReplaceWithRetry, Schedule) {
  const Error busy = Error::FromErrno(EBUSY, "rename", "a b");
  const Error other = Error::FromErrno(EXDEV, "rename", "a b");
  // Only EBUSY counts as retryable; the EXDEV error stands for any other failure, which must end
  // the retries at once.
  auto isBusy = [](const Error& e) { return e.sys_errno() == EBUSY; };

  struct Case {
    std::vector<std::optional<Error>> outcomes;  // per attempt; nullopt = success
    bool ok;
    std::vector<int> sleeps;
  };
  // Sleeps grow by 50 ms per failed attempt: at most six attempts with five sleeps of 50, 100,
  // 150, 200 and 250 ms, 750 ms in all, and none after the last attempt. A non-busy error stops
  // with no further sleep, even after busy ones.
  const Case cases[] = {
      {{std::nullopt}, true, {}},
      {{busy, busy, busy, std::nullopt}, true, {50, 100, 150}},
      {{busy, busy, busy, busy, busy, busy}, false, {50, 100, 150, 200, 250}},
      {{other}, false, {}},
      {{busy, other}, false, {50}},
  };
  for (const Case& c : cases) {
    size_t attempt = 0;
    std::vector<int> slept;
    Status st = replaceWithRetry(
        [&]() -> Status {
          // at() throws if replaceWithRetry makes more attempts than the case lists, so an extra
          // attempt fails the test.
          auto o = c.outcomes.at(attempt++);
          if (o) return Fail(*o);
          return Ok();
        },
        isBusy, [&](milliseconds d) { slept.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    // Every listed outcome must be used, which checks the attempt count as well as the result.
    EXPECT_EQ(attempt, c.outcomes.size());
    EXPECT_EQ(slept, c.sleeps);
  }
}

TEST(ServiceStateNames, Table) {
  const char* names[] = {"state(0)",        "Stopped",      "StartPending", "StopPending", "Running",
                         "ContinuePending", "PausePending", "Paused",       "state(8)"};
  // Values 1 through 7 have names; 0 and 8 show the out-of-range form state(n).
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(scmStateName(i), names[i]);
  EXPECT_EQ(scmStateName(ServiceState::Running), "Running");
}

class PlatformFS : public testsupport::TempRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeRoot("tq-platform"));
    // A fixed umask of 022 keeps created modes predictable; it is reset before the base TearDown
    // removes the root.
    umask_.emplace(022);
    services_ = std::make_shared<FakeServiceControl>();
    p_ = NewPlatform(root_ + "/data", services_);
  }
  void TearDown() override {
    umask_.reset();
    TempRootTest::TearDown();
  }
  // Path of a version's binary inside the versions directory, where RepointCurrent and
  // RecoverCurrentIfMissing look it up.
  std::string version(const std::string& v) { return p_->VersionsDir() + "/" + v + "/" + p_->VersionedBinaryName(); }
  // Sorted names in <root>/data/current, empty if it does not exist; used to prove no temporary
  // files are left behind.
  std::vector<std::string> currentEntries() {
    std::vector<std::string> out;
    if (!fs::exists(root_ + "/data/current")) return out;
    for (auto& e : fs::directory_iterator(root_ + "/data/current")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<testsupport::ScopedUmask> umask_;
  std::shared_ptr<FakeServiceControl> services_;
  std::shared_ptr<const Platform> p_;
};

TEST_F(PlatformFS, Paths) {
  EXPECT_EQ(p_->DataDir(), root_ + "/data");
  EXPECT_EQ(p_->LogDir(), root_ + "/data/logs");
  EXPECT_EQ(p_->BinaryPath(), root_ + "/data/current/tq-agent");
  EXPECT_EQ(p_->VersionsDir(), root_ + "/data/versions");
  EXPECT_EQ(p_->VersionedBinaryName(), "tq-agent");

  // ScopedAgentRoot moves the built-in locations under the temporary root, so an empty override
  // exercises the defaults without touching the host; logs then live outside the data directory.
  testsupport::ScopedAgentRoot agentRoot(root_);
  auto sys = NewPlatform({}, services_);
  EXPECT_EQ(sys->DataDir(), root_ + "/var/lib/tq-agent");
  EXPECT_EQ(sys->ConfigDir(), root_ + "/etc/tq-agent");
  EXPECT_EQ(sys->LogDir(), root_ + "/var/log/tq-agent");
  EXPECT_EQ(sys->BinaryPath(), root_ + "/var/lib/tq-agent/current/tq-agent");
}

TEST_F(PlatformFS, EnsureDirectories) {
  ASSERT_TRUE(p_->EnsureDirectories());
  EXPECT_EQ(mode(p_->DataDir()), 0750u);
  EXPECT_EQ(mode(p_->LogDir()), 0750u);
  ASSERT_TRUE(p_->EnsureDirectories());  // idempotent

  // Directories found with loose bits are set to the specified ones.
  ASSERT_EQ(::chmod(p_->DataDir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(p_->LogDir().c_str(), 0777), 0);
  ASSERT_TRUE(p_->EnsureDirectories());
  EXPECT_EQ(mode(p_->DataDir()), 0750u);
  EXPECT_EQ(mode(p_->LogDir()), 0750u);

  // A regular file where a parent directory should be makes MkdirAll fail; the message wraps the
  // mkdir error with the directory that was asked for.
  write(root_ + "/file", "x");
  auto bad = NewPlatform(root_ + "/file/data", services_);
  auto st = bad->EnsureDirectories();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "creating directory " + root_ + "/file/data: mkdir " + root_ + "/file: not a directory");
}

TEST_F(PlatformFS, HostFacts) {
  auto info = p_->OSInfo();
  // info always holds exactly four keys; distro may be empty when os-release is missing, so only
  // its presence is checked.
  EXPECT_EQ(info.size(), 4u);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["arch"], "amd64");
  EXPECT_FALSE(info["version"].empty());
  EXPECT_TRUE(info.contains("distro"));
  auto host = p_->Hostname();
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->empty());
  // Either the DMI UUID (root) or /etc/machine-id; containers may have neither.
  auto id = p_->HardwareID();
  // Either outcome passes, but a returned id must itself satisfy isValidHardwareID, and a failure
  // must carry the standard prefix.
  if (id)
    EXPECT_TRUE(isValidHardwareID(*id));
  else
    EXPECT_TRUE(id.error().message().starts_with("no stable hardware id: ")) << id.error().message();
}

TEST_F(PlatformFS, SetFilePermissions) {
  write(root_ + "/secret", "x");
  // Starting with every permission bit set shows that bits are removed, not just added.
  fs::permissions(root_ + "/secret", fs::perms::all);
  ASSERT_TRUE(p_->SetFilePermissions(root_ + "/secret"));
  EXPECT_EQ(mode(root_ + "/secret"), 0600u);
  // A missing file fails at the chmod step, before any chown.
  auto st = p_->SetFilePermissions(root_ + "/absent");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "setting permissions on " + root_ + "/absent: chmod " + root_ + "/absent: no such file or directory");
}

TEST_F(PlatformFS, RepointCurrent) {
  // Missing target: error, and nothing created under current/.
  auto st = p_->RepointCurrent("9.9.9");
  ASSERT_FALSE(st);
  // The message names the version's binary path and wraps the stat error that found it missing.
  EXPECT_EQ(st.error().message(), "repoint: target binary " + version("9.9.9") + " not found: stat " +
                                      version("9.9.9") + ": no such file or directory");
  EXPECT_FALSE(fs::exists(root_ + "/data/current"));

  // current/ is created; a stale temp file of our pid is overwritten.
  std::string big(300000, 'a');
  big[12345] = 'b';
  write(version("1.0.0"), big);
  write(version("1.1.0"), "new binary");
  ASSERT_TRUE(p_->RepointCurrent("1.0.0"));
  EXPECT_EQ(read(p_->BinaryPath()), big);
  EXPECT_EQ(mode(root_ + "/data/current"), 0750u);
  EXPECT_EQ(mode(p_->BinaryPath()), 0750u);
  write(p_->BinaryPath() + ".tmp-" + std::to_string(testsupport::OwnPid()), "leftover from a crash");
  // A temp file of another pid is removed as well, since only tq-agent remains in current/
  // afterwards.
  write(p_->BinaryPath() + ".tmp-4242", "leftover of another run");
  ASSERT_TRUE(p_->RepointCurrent("1.1.0"));
  EXPECT_EQ(read(p_->BinaryPath()), "new binary");
  EXPECT_EQ(currentEntries(), std::vector<std::string>{"tq-agent"});
  // current/tq-agent is a real file copy, not a symlink into versions/.
  EXPECT_FALSE(fs::is_symlink(p_->BinaryPath()));
}

TEST_F(PlatformFS, RepointFailureLeavesCurrentAndNoTemp) {
  write(version("1.0.0"), "one");
  // A directory in place of the binary makes the replacing rename fail.
  fs::create_directories(p_->BinaryPath() + "/keep");
  auto st = p_->RepointCurrent("1.0.0");
  ASSERT_FALSE(st);
  std::string tmp = p_->BinaryPath() + ".tmp-" + std::to_string(testsupport::OwnPid());
  EXPECT_TRUE(st.error().message().starts_with("repoint: atomic replace " + tmp + " -> " + p_->BinaryPath() + ": "))
      << st.error().message();
  // The directory standing in for the binary survives the failed replace, and only tq-agent is
  // listed, so the temp file was removed.
  EXPECT_TRUE(fs::is_directory(p_->BinaryPath() + "/keep"));
  EXPECT_EQ(currentEntries(), std::vector<std::string>{"tq-agent"});

  // An unreadable source fails the staging step, with the same guarantees.
  fs::remove_all(p_->BinaryPath());
  write(p_->BinaryPath(), "old");
  // A directory at the version's binary path exists, so the lookup passes, but it cannot be
  // copied, so staging fails before the replace step.
  fs::create_directories(p_->VersionsDir() + "/2.0.0/tq-agent");  // a directory: cannot be copied
  st = p_->RepointCurrent("2.0.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("repoint: staging new binary into " + tmp + ": copying "))
      << st.error().message();
  // A staging failure leaves the old binary as it was and cleans up its temp file.
  EXPECT_EQ(read(p_->BinaryPath()), "old");
  EXPECT_EQ(currentEntries(), std::vector<std::string>{"tq-agent"});
}

TEST_F(PlatformFS, RecoverCurrentIfMissing) {
  // Present: untouched, even without a fallback; temp files of runs killed
  // mid-copy are cleared.
  write(p_->BinaryPath(), "running");
  write(p_->BinaryPath() + ".tmp-4242", "half a binary");
  write(p_->BinaryPath() + ".recover-4243", "half a binary");
  auto r = p_->RecoverCurrentIfMissing("");
  ASSERT_TRUE(r);
  // false means the binary was present and nothing was copied into place.
  EXPECT_FALSE(*r);
  EXPECT_EQ(read(p_->BinaryPath()), "running");
  EXPECT_EQ(currentEntries(), std::vector<std::string>{"tq-agent"});

  fs::remove_all(root_ + "/data/current");
  // With the binary missing, an empty fallback is an error, not a no-op.
  r = p_->RecoverCurrentIfMissing("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recover: current " + p_->BinaryPath() + " missing and no fallback version known");

  r = p_->RecoverCurrentIfMissing("1.2.3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recover: fallback binary " + version("1.2.3") + " not found: stat " +
                                     version("1.2.3") + ": no such file or directory");
  // A missing fallback binary leaves current/ without a binary, not a partial one.
  EXPECT_FALSE(fs::exists(p_->BinaryPath()));

  write(version("1.2.3"), "fallback");
  r = p_->RecoverCurrentIfMissing("1.2.3");
  ASSERT_TRUE(r) << r.error().what();
  // true reports that the binary was restored from the fallback version.
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(p_->BinaryPath()), "fallback");
  EXPECT_EQ(currentEntries(), std::vector<std::string>{"tq-agent"});
}

}  // namespace
}  // namespace tq::platform
