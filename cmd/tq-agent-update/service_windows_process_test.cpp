// tq-agent-update.exe run by the service control manager (Wine's
// services.exe here): with nothing staged the guard's one run ends at once,
// and the service stops by itself with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/platform/scm.h"
#include "internal/platform/service_control.h"
#include "internal/platform/service_install.h"

namespace tq::guardcmd {
namespace {

using namespace std::chrono_literals;

TEST(GuardService, RunsAndStopsItselfUnderTheManager) {
  auto installer = platform::NewScmServiceInstaller();
  auto control = platform::NewScmServiceControl();
  const Context ctx = Context::Background();
  const std::string name =
      "tq-agent-update-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  platform::ServiceDefinition def{
      .name = name, .displayName = name, .description = "guard service test", .executable = TQ_GUARD_EXE};
  auto installed = installer->Install(ctx, def);
  ASSERT_TRUE(installed) << installed.error().message();
  Status started = control->Start(ctx, name);
  EXPECT_TRUE(started) << started.error().message();

  auto until = std::chrono::steady_clock::now() + 20s;
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < until) {
    stopped = control->Query(ctx, name).value_or(platform::ServiceStatus{}).is(platform::ServiceState::Stopped);
    if (!stopped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(stopped) << "the guard service did not stop by itself within 20 s";
  auto st = control->Query(ctx, name);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->win32ExitCode, 0u);
  EXPECT_TRUE(installer->Uninstall(ctx, name));
}

}  // namespace
}  // namespace tq::guardcmd
