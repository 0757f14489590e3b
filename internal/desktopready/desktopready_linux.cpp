// Linux facts behind readiness: the boot time from /proc/stat and the
// cloud-init state standing in for the operating system's own setup.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/fs.h"
#include "internal/desktopready/desktopready.h"

namespace tq::desktopready {

namespace {

// true/false for present/absent; an error for anything else.
Result<bool> present(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Error::FromErrno(errno, "stat", path));
}

}  // namespace

std::string bootID() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] {
    auto text = ReadFile("/proc/stat");
    if (!text) return;
    auto pos = text->find("\nbtime ");
    if (pos == std::string::npos) return;
    pos += 7;
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(text->data() + pos, text->data() + text->size(), secs, 10);
    if (ec == std::errc() && secs > 0) id = std::to_string(secs);
  });
  return id;
}

std::pair<bool, std::string> cloudInitState(const std::string& root) {
  // Read in order; the first that cannot be read ends the check as
  // "unknown", which never blocks readiness.
  // Not installed, disabled (by hand or by the generator), or finished this
  // boot: complete. Started this boot (its run directory exists) and not
  // finished: in progress. Installed but not started this boot: it will not
  // run, so complete.
  auto installed = present(root + "/usr/bin/cloud-init");
  if (!installed) return {true, "os_state_unknown:" + installed.error().message()};
  if (!*installed) return {true, ""};
  for (const char* p : {"/etc/cloud/cloud-init.disabled", "/run/cloud-init/disabled", "/run/cloud-init/result.json"}) {
    auto r = present(root + p);
    if (!r) return {true, "os_state_unknown:" + r.error().message()};
    if (*r) return {true, ""};
  }
  auto started = present(root + "/run/cloud-init");
  if (!started) return {true, "os_state_unknown:" + started.error().message()};
  return {!*started, ""};
}

std::pair<bool, std::string> osSetupState() { return cloudInitState(""); }

}  // namespace tq::desktopready
