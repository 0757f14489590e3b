/*
 * Binds a datagram socket in the temp directory, checks that both calls fail while $NOTIFY_SOCKET
 * is unset, and checks that once it is set the exact state arrives.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/servicehost/sd_notify.h"

namespace tq::servicehost {
namespace {

TEST(SdNotify, SendsDatagram) {
  // The pid in the name keeps parallel test runs on separate sockets.
  std::string path = std::filesystem::temp_directory_path() / ("notify-" + std::to_string(getpid()));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(sdNotifyAvailable());
  EXPECT_FALSE(sdNotify("READY=1"));
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(sdNotifyAvailable());
  EXPECT_TRUE(sdNotify("READY=1"));
  char buf[64] = {};
  // Seven bytes, the length of "READY=1" with no terminator; the zeroed buffer lets EXPECT_STREQ
  // compare it.
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 7);
  EXPECT_STREQ(buf, "READY=1");
  unsetenv("NOTIFY_SOCKET");
  close(fd);
  unlink(path.c_str());
}

}  // namespace
}  // namespace tq::servicehost
