// The Windows host layer against the real Win32 API (under Wine in CI).
#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/win32.h"
#include "internal/platform/platform.h"
#include "internal/platform/scm.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"
#include "tests/support/env.h"
#include "tests/support/hold_file.h"
#include "tests/support/temp_root.h"

namespace tq::platform {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(WindowsPlatform, DirectoriesBuiltInAndOverridden) {
  // With TQ_AGENT_ROOT unset, the empty override resolves to the built-in location.
  testsupport::UnsetEnv("TQ_AGENT_ROOT");
  auto builtIn = NewPlatform({}, NewNoServiceControl());
  // The built-in data directory ends in a backslash; join drops it before appending, so derived
  // paths have a single separator.
  EXPECT_EQ(builtIn->DataDir(), "C:\\ProgramData\\Veltano\\Agent\\");
  EXPECT_EQ(builtIn->ConfigDir(), builtIn->DataDir());
  EXPECT_EQ(builtIn->LogDir(), "C:\\ProgramData\\Veltano\\Agent\\logs");
  EXPECT_EQ(builtIn->BinaryPath(), "C:\\ProgramData\\Veltano\\Agent\\current\\tq-agent.exe");
  EXPECT_EQ(builtIn->VersionsDir(), "C:\\ProgramData\\Veltano\\Agent\\versions");

  // An override is returned exactly as given, trailing separator included.
  auto over = NewPlatform("D:\\data\\", NewNoServiceControl());
  EXPECT_EQ(over->DataDir(), "D:\\data\\");
  EXPECT_EQ(over->LogDir(), "D:\\data\\logs");
}

TEST(WindowsPlatform, HostFacts) {
  auto p = NewPlatform({}, NewNoServiceControl());
  auto info = p->OSInfo();
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info["os"], "windows");
  EXPECT_EQ(info["arch"], "amd64");
  // The version must be three dotted numbers and not 0.0.0, which would mean RtlGetVersion could
  // not be used.
  EXPECT_TRUE(std::regex_match(info["version"], std::regex(R"(\d+\.\d+\.\d+)"))) << info["version"];
  EXPECT_NE(info["version"], "0.0.0");
  EXPECT_FALSE(info["distro"].empty());

  auto host = p->Hostname();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());

  // Either source may answer here; whatever comes back must be usable.
  auto id = p->HardwareID();
  // An id is required here; whichever source answers, it must pass isValidHardwareID.
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(isValidHardwareID(*id)) << *id;
}

TEST(WindowsPlatform, EnsureDirectoriesAndTheVersionedLayout) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The trailing separator on the override checks that join still gives single separators in the
  // derived paths.
  auto p = NewPlatform((dir / "data").string() + "\\", NewNoServiceControl());
  ASSERT_TRUE(p->EnsureDirectories());
  EXPECT_TRUE(Stat(p->LogDir()).value().isDir);

  WriteText(p->VersionsDir() + "\\1.0.0\\tq-agent.exe", "one");
  WriteText(p->VersionsDir() + "\\1.0.1\\tq-agent.exe", "two");
  // The parent of the binary is created here, before the first RepointCurrent.
  std::filesystem::create_directories(std::filesystem::path(p->BinaryPath()).parent_path());
  ASSERT_TRUE(p->RepointCurrent("1.0.1"));
  EXPECT_EQ(ReadText(p->BinaryPath()), "two");
  ASSERT_TRUE(p->RepointCurrent("1.0.0"));
  EXPECT_EQ(ReadText(p->BinaryPath()), "one");
  // An unknown version fails and leaves the current binary as it was.
  EXPECT_FALSE(p->RepointCurrent("9.9.9"));
  EXPECT_EQ(ReadText(p->BinaryPath()), "one");

  ASSERT_TRUE(RemoveFile(p->BinaryPath()));
  EXPECT_TRUE(p->RecoverCurrentIfMissing("1.0.1").value());
  EXPECT_EQ(ReadText(p->BinaryPath()), "two");
  // The binary is present again, so the call returns false and leaves it alone, even with a
  // different fallback.
  EXPECT_FALSE(p->RecoverCurrentIfMissing("1.0.0").value());
}

TEST(WindowsPlatform, RepointWaitsOutABriefHoldAndGivesUpOnALongOne) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto p = NewPlatform((dir / "data").string(), NewNoServiceControl());
  WriteText(p->VersionsDir() + "\\1.0.0\\tq-agent.exe", "one");
  WriteText(p->VersionsDir() + "\\1.0.1\\tq-agent.exe", "two");
  ASSERT_TRUE(p->RepointCurrent("1.0.0"));

  // Released after 300 ms: a later attempt of the schedule succeeds.
  std::thread brief = testsupport::HoldOpen(p->BinaryPath(), std::chrono::milliseconds(300));
  // HoldOpen keeps the binary open on another thread for the given time, so the replace fails as
  // busy until it is released; 300 ms fits inside the retry schedule.
  Status st = p->RepointCurrent("1.0.1");
  brief.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(p->BinaryPath()), "two");

  // Held past the whole schedule (about 750 ms of sleeps): the old binary stays, no temp file is left.
  std::thread longer = testsupport::HoldOpen(p->BinaryPath(), std::chrono::milliseconds(2500));
  // A 2500 ms hold outlasts all retries, so the repoint fails at the replace step.
  st = p->RepointCurrent("1.0.0");
  longer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("repoint: atomic replace ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadText(p->BinaryPath()), "two");
  // Only the binary may remain in its directory, so the staged temp file was cleaned up after the
  // failure.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(p->BinaryPath()).parent_path()))
    EXPECT_EQ(e.path().filename().string(), "tq-agent.exe");
}

TEST(WindowsPlatform, FilePermissionsLeaveSystemAndAdministratorsOnly) {
  if (win32::RunningUnderWine()) GTEST_SKIP() << "Wine keeps no file access lists";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir / "credentials.json").string();
  WriteText(path, "{}");
  auto p = NewPlatform({}, NewNoServiceControl());
  ASSERT_TRUE(p->SetFilePermissions(path));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The access list is read back through the API and rendered as SDDL for comparison.
  ASSERT_EQ(GetNamedSecurityInfoW(win32::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  // The read-back form adds the AI flag next to the protected marker, but the two entries are
  // exactly the ones granted: full access for LocalSystem and Administrators.
  EXPECT_EQ(win32::Narrow(text), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)");
  LocalFree(text);
  // Both buffers were allocated by the API and are released with LocalFree.
  LocalFree(sd);

  auto missing = p->SetFilePermissions((dir / "nope").string());
  ASSERT_FALSE(missing);
  // A missing path fails with the standard prefix; the rest of the message comes from the system.
  EXPECT_EQ(missing.error().message().rfind("setting permissions on ", 0), 0u);
}

// Registration, queries and the error codes the callers reason about, through
// the real service manager (Wine's services.exe runs one too). The service's
// program does not exist: nothing here starts it.
TEST(ScmServiceControl, LifecycleAndErrorMapping) {
  // The pid in the name keeps runs of this test apart from each other.
  const std::string name = "tq-test-" + std::to_string(GetCurrentProcessId());
  auto installer = NewScmServiceInstaller();
  auto control = NewScmServiceControl();
  const Context ctx = Context::Background();
  (void)installer->Uninstall(ctx, name);  // left by an earlier run whose pid this one reuses

  auto absent = control->Query(ctx, name);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), ErrServiceNotInstalled)) << absent.error().message();  // 1060
  // Registered reports a missing service as false, not as an error.
  EXPECT_FALSE(control->Registered(ctx, name).value());

  ServiceDefinition def{.name = name,
                        .displayName = name + " service",
                        .description = "created by a test",
                        .executable = "C:\\Program Files\\tq test\\missing.exe",
                        .arguments = "run --flag",
                        .restartDelay = std::chrono::seconds(5)};
  auto installed = installer->Install(ctx, def);
  ASSERT_TRUE(installed) << installed.error().message();
  // A second install of the same name fails with the exists sentinel and leaves the first
  // registration in place.
  auto again = installer->Install(ctx, def);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrServiceExists)) << again.error().message();  // 1073

  EXPECT_TRUE(control->Registered(ctx, name).value());
  auto st = control->Query(ctx, name);
  ASSERT_TRUE(st) << st.error().message();
  // A newly installed service starts out stopped.
  EXPECT_TRUE(st->is(ServiceState::Stopped));
  // The image path quotes the executable because its path contains spaces, then appends the
  // arguments.
  EXPECT_EQ(control->ImagePath(ctx, name).value(), "\"C:\\Program Files\\tq test\\missing.exe\" run --flag");
  // Stopping a service that is not running is no error (1062).
  EXPECT_TRUE(control->Stop(ctx, name));
  EXPECT_FALSE(control->Start(ctx, name));  // its program is missing

  ASSERT_TRUE(installer->Uninstall(ctx, name));
  // A second Uninstall reports the not-installed sentinel, wrapped with the opening step.
  auto gone = installer->Uninstall(ctx, name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrServiceNotInstalled)) << gone.error().message();
  // The message is the operation context followed by the sentinel's own message.
  EXPECT_EQ(gone.error().message(), "opening service " + name + ": " + ErrServiceNotInstalled.message());
}

TEST(ScmServiceControl, ErrorCodesMapOntoTheSentinels) {
  struct Case {
    DWORD code;
    const Error* sentinel;
  } cases[] = {
      {ERROR_SERVICE_DOES_NOT_EXIST, &ErrServiceNotInstalled},     // 1060
      {ERROR_SERVICE_ALREADY_RUNNING, &ErrServiceAlreadyRunning},  // 1056
      {ERROR_SERVICE_EXISTS, &ErrServiceExists},                   // 1073
      {ERROR_ACCESS_DENIED, &ErrPermission},
  };
  for (const auto& c : cases) {
    // scmError maps each code to its sentinel and keeps the given context as the message prefix.
    Error e = scmError(c.code, "opening service tq-agent");
    EXPECT_TRUE(Is(e, *c.sentinel)) << c.code << ": " << e.message();
    EXPECT_EQ(e.message().rfind("opening service tq-agent: ", 0), 0u) << e.message();
  }
  // After the prefix comes the system's text for the code.
  EXPECT_EQ(scmError(ERROR_SERVICE_DOES_NOT_EXIST, "opening service x").message(),
            "opening service x: The specified service does not exist as an installed service.");
}

}  // namespace
}  // namespace tq::platform
