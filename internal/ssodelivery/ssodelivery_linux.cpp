#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/ssodelivery/ssodelivery.h"

namespace tq::ssodelivery {

Status secureSSOArtifact(const std::string& path) {
  // "<context>: <op> <path>: <reason>", as the os layer words it.
  auto fail = [&](std::string_view op) {
    return Fail(Wrap(Error::FromErrno(errno, op, path), fmt::format("applying sso permissions to {}", path)));
  };
  if (::geteuid() == 0 && ::chown(path.c_str(), 0, 0) != 0) return fail("chown");
  if (::chmod(path.c_str(), 0644) != 0) return fail("chmod");
  return Ok();
}

}  // namespace tq::ssodelivery
