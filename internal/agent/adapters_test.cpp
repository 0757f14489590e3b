#include "internal/agent/adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/enrollment/enrollment.h"
#include "internal/platform/service_control_fake.h"
#include "tests/support/temp_root.h"

namespace tq::agent {
namespace {

using platform::FakeServiceControl;
using platform::ServiceState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(RestartTQService, StopsWaitsForStoppedThenStarts) {
  FakeServiceControl svc;
  svc.Install("Veltano-service", ServiceState::Running);
  int queries = 0;
  // The manager takes two polls to report the stop as finished.
  svc.OnCall([&](const std::string& verb, const std::string& name) {
    if (verb == "query" && ++queries == 3) svc.SetState(name, ServiceState::Stopped);
  });
  ASSERT_TRUE(RestartTQService(Context::Background(), svc).has_value());
  EXPECT_THAT(svc.Calls(), ElementsAre("query Veltano-service", "stop Veltano-service", "query Veltano-service",
                                       "query Veltano-service", "start Veltano-service"));
}

TEST(RestartTQService, Outcomes) {
  {
    FakeServiceControl svc;  // stopped: a start only
    svc.Install("Veltano-service", ServiceState::Stopped);
    ASSERT_TRUE(RestartTQService(Context::Background(), svc).has_value());
    EXPECT_THAT(svc.Calls(), ElementsAre("query Veltano-service", "start Veltano-service"));
  }
  {
    FakeServiceControl svc;  // not installed
    auto st = RestartTQService(Context::Background(), svc);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), HasSubstr("opening service Veltano-service: "));
    EXPECT_TRUE(Is(st.error(), platform::ErrServiceNotInstalled));
  }
  {
    FakeServiceControl svc;  // a failing query does not prevent the start
    svc.Install("Veltano-service", ServiceState::Running);
    svc.FailWith("query", Error("access denied"));
    svc.FailWith("start", Error("unit masked"));
    auto st = RestartTQService(Context::Background(), svc);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "starting service Veltano-service: unit masked");
  }
  {
    FakeServiceControl svc;  // never stops: the deadline ends the wait
    svc.Install("Veltano-service", ServiceState::Running);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(700));
    auto st = RestartTQService(ctx, svc);
    cancel();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "waiting for Veltano-service to stop: context deadline exceeded");
  }
}

// The store keeps what it parsed while the file stays the same; each way the
// file can change must still be seen by the next load.
TEST(CredentialFileStore, FollowsEveryRewriteOfTheFile) {
  testsupport::TempDir dir;
  auto plat = platform::NewPlatform((dir / "data").string(), std::make_shared<FakeServiceControl>());
  auto store = NewCredentialFileStore(plat);
  const std::string path = enrollment::CredentialsPath(*plat);
  enrollment::Credentials c{.AgentID = "agent-1", .JWT = "a.b.c", .ServerURL = "https://broker"};
  ASSERT_TRUE(enrollment::SaveRegistrationLocked(*plat, c));
  ASSERT_TRUE(store->Load());
  EXPECT_EQ(store->Load()->AgentID, "agent-1");

  c.AgentID = "agent-2";  // replaced by rename
  ASSERT_TRUE(enrollment::SaveRegistrationLocked(*plat, c));
  EXPECT_EQ(store->Load()->AgentID, "agent-2");

  c.AgentID = "agent-3";  // rewritten in place, same size
  auto text = enrollment::EncodeCredentials(c);
  ASSERT_TRUE(text);
  testsupport::WriteText(path, *text);
  EXPECT_EQ(store->Load()->AgentID, "agent-3");

  testsupport::WriteText(path, "{");
  EXPECT_FALSE(store->Load());
  std::remove(path.c_str());
  EXPECT_FALSE(store->Load());
  testsupport::WriteText(path, *text);
  EXPECT_EQ(store->Load()->AgentID, "agent-3");
}

}  // namespace
}  // namespace tq::agent
