// A real service lifecycle through the service control manager (Wine's
// services.exe in CI): this test program registers itself as a service whose
// command line selects ServiceHostChild.Run, starts it, sees it running,
// stops it and sees it stopped with exit code 0.
#include <windows.h>
// (after windows.h)
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/win32.h"
#include "internal/platform/scm.h"
#include "internal/platform/scm_service.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"
#include "tests/support/temp_root.h"

namespace tq::platform {
namespace {

using namespace std::chrono_literals;

std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return win32::Narrow(std::wstring_view(buf, n));
}

// The marker directory given after --tq-marker-dir when started as the
// service (empty otherwise), whether --tq-hang-stop asks for a stop that
// never finishes and whether --tq-end-itself has the work end on its own.
std::string markerDir(bool& hangStop, bool& endItself) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string dir;
  hangStop = false;
  endItself = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--tq-marker-dir" && i + 1 < argc) dir = win32::Narrow(argv[i + 1]);
    if (a == L"--tq-hang-stop") hangStop = true;
    if (a == L"--tq-end-itself") endItself = true;
  }
  LocalFree(argv);
  return dir;
}

// The service side. From a console the dispatcher refuses (1063): skipped.
TEST(ServiceHostChild, Run) {
  bool hangStop = false, endItself = false;
  const std::string dir = markerDir(hangStop, endItself);
  if (dir.empty()) GTEST_SKIP() << "only runs as the service of ServiceHost.LifecycleThroughTheManager";
  std::atomic<bool> stop{false};
  std::thread work;
  auto [ended, end] = WithCancel(Context::Background());
  Status st = RunAsService("tq-host-test-" + dir.substr(dir.find_last_of("\\/") + 1),
                           ServiceRunner{.start =
                                             [&] {
                                               (void)WriteFileAtomic(dir + "\\started", "1", 0600);
                                               work = std::thread([&, end = end] {
                                                 auto until = std::chrono::steady_clock::now() + 300ms;
                                                 while (!stop) {
                                                   if (endItself && std::chrono::steady_clock::now() > until) end();
                                                   std::this_thread::sleep_for(10ms);
                                                 }
                                               });
                                             },
                                         .stop =
                                             [&] {
                                               if (hangStop) std::this_thread::sleep_for(10min);
                                               stop = true;
                                               work.join();
                                               return WriteFileAtomic(dir + "\\stopped", "1", 0600);
                                             },
                                         .ended = ended},
                           hangStop ? std::chrono::milliseconds(500) : std::chrono::milliseconds(20000));
  (void)WriteFileAtomic(dir + "\\result", st ? "ok" : st.error().message(), 0600);
  // The abandoned stop still holds the work: end here, as the host program would.
  if (hangStop) std::_Exit(0);
}

TEST(ServiceHost, NotUnderTheManagerSaysSo) {
  Status st = RunAsService("tq-not-a-service", ServiceRunner{.start = [] {}, .stop = [] { return Ok(); }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotAService)) << st.error().message();
}

void runLifecycle(bool hangStop);
void runSelfEnding();

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// A stop that overruns its limit is abandoned: the service still ends,
// stopped with exit code 0, without the work's own stop having finished.
TEST(ServiceHost, LifecycleThroughTheManager) {
  for (bool hangStop : {false, true}) {
    SCOPED_TRACE(hangStop ? "stop that hangs" : "clean stop");
    runLifecycle(hangStop);
  }
}

// Work that ends by itself stops the service without a request.
TEST(ServiceHost, WorkThatEndsStopsTheService) { runSelfEnding(); }

void runSelfEnding() {
  testsupport::TempDir dir("tqsvc");
  ASSERT_TRUE(dir.ok());
  const std::string markers = dir.path().string();
  const std::string name = "tq-host-test-" + dir.path().filename().string();
  auto installer = NewScmServiceInstaller();
  auto control = NewScmServiceControl();
  const Context ctx = Context::Background();
  ServiceDefinition def{
      .name = name,
      .displayName = name,
      .description = "service host test",
      .executable = selfPath(),
      .arguments = "--gtest_filter=ServiceHostChild.Run --tq-marker-dir \"" + markers + "\" --tq-end-itself"};
  auto installed = installer->Install(ctx, def);
  ASSERT_TRUE(installed) << installed.error().message();
  Status started = control->Start(ctx, name);
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(
      waitFor([&] { return control->Query(ctx, name).value_or(ServiceStatus{}).is(ServiceState::Stopped); }, 30s));
  EXPECT_TRUE(waitFor([&] { return Exists(markers + "\\result"); }, 10s));
  EXPECT_TRUE(Exists(markers + "\\stopped"));
  EXPECT_EQ(ReadFile(markers + "\\result").value_or(""), "ok");
  EXPECT_TRUE(installer->Uninstall(ctx, name));
}

void runLifecycle(bool hangStop) {
  testsupport::TempDir dir("tqsvc");
  ASSERT_TRUE(dir.ok());
  const std::string markers = dir.path().string();
  const std::string name = "tq-host-test-" + dir.path().filename().string();
  auto installer = NewScmServiceInstaller();
  auto control = NewScmServiceControl();
  const Context ctx = Context::Background();
  ServiceDefinition def{.name = name,
                        .displayName = name,
                        .description = "service host test",
                        .executable = selfPath(),
                        .arguments = "--gtest_filter=ServiceHostChild.Run --tq-marker-dir \"" + markers + "\"" +
                                     (hangStop ? " --tq-hang-stop" : "")};
  auto installed = installer->Install(ctx, def);
  ASSERT_TRUE(installed) << installed.error().message();

  Status started = control->Start(ctx, name);
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_TRUE(waitFor([&] { return Exists(markers + "\\started"); }, 30s));
  EXPECT_TRUE(
      waitFor([&] { return control->Query(ctx, name).value_or(ServiceStatus{}).is(ServiceState::Running); }, 30s));
  // A second start finds it running (1056).
  Status again = control->Start(ctx, name);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrServiceAlreadyRunning)) << again.error().message();

  EXPECT_TRUE(control->Stop(ctx, name));
  EXPECT_TRUE(
      waitFor([&] { return control->Query(ctx, name).value_or(ServiceStatus{}).is(ServiceState::Stopped); }, 30s));
  auto st = control->Query(ctx, name);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->win32ExitCode, 0u);
  EXPECT_TRUE(waitFor([&] { return Exists(markers + "\\result"); }, 10s));
  EXPECT_EQ(Exists(markers + "\\stopped"), !hangStop);
  EXPECT_EQ(ReadFile(markers + "\\result").value_or(""), "ok");

  EXPECT_TRUE(installer->Uninstall(ctx, name));
}

}  // namespace
}  // namespace tq::platform
