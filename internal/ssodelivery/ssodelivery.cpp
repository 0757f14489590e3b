#include "internal/ssodelivery/ssodelivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/paths.h"

namespace tq::ssodelivery {

namespace fs = std::filesystem;

std::string VMIDFilePath() { return (fs::path(TQServiceDir()) / "vmid").string(); }
std::string JWKSFilePath() { return (fs::path(TQServiceDir()) / "sso" / "jwks.json").string(); }

namespace {
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// "<context>: <op> <path>: <reason>", as the os layer words it.
Error wrapErrno(std::string_view context, std::string_view op, std::string_view path) {
  return Wrap(Error::FromErrno(errno, op, path), context);
}
}  // namespace

Result<bool> WriteVMID(std::string_view vmid) {
  std::string id = trim(vmid);
  if (id.empty()) return false;
  std::string path = VMIDFilePath();
  if (auto cur = ReadFile(path); cur && trim(*cur) == id) return false;
  if (auto st = writeFileAtomic(path, id + "\n", 0644); !st) {
    return Fail(Error::Wrapped(fmt::format("writing vmid file {}: {}", path, st.error().message()), st.error()));
  }
  return true;
}

std::string primaryKid(std::string_view document) {
  auto j = nlohmann::json::parse(document, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("keys");
  if (it == j.end() || !it->is_array() || it->empty()) return "";
  const auto& first = (*it)[0];
  if (!first.is_object()) return "";
  auto k = first.find("kid");
  if (k == first.end() || !k->is_string()) return "";
  return k->get<std::string>();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  std::string dir = fs::path(path).parent_path().string();
  if (auto st = MkdirAll(dir, 0755); !st) {
    return Fail(Error::Wrapped(fmt::format("creating dir {}: {}", dir, st.error().message()), st.error()));
  }
  std::string tmpl = (fs::path(dir) / ".tmp-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Fail(wrapErrno(fmt::format("creating temp file in {}", dir), "open", tmpl));
  const std::string tmp = tmpl;
  bool renamed = false;
  struct Cleanup {
    const std::string& p;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{tmp, renamed};

  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = wrapErrno("writing temp file", "write", tmp);
      ::close(fd);
      return Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = wrapErrno("syncing temp file", "sync", tmp);
    ::close(fd);
    return Fail(err);
  }
  if (::close(fd) != 0) return Fail(wrapErrno("closing temp file", "close", tmp));
  if (::chmod(tmp.c_str(), perm) != 0) return Fail(wrapErrno("chmod temp file", "chmod", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Fail(wrapErrno(fmt::format("renaming {} -> {}", tmp, path), "rename", tmp));
  renamed = true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status secureSSOArtifact(const std::string& path) {
  if (::geteuid() == 0 && ::chown(path.c_str(), 0, 0) != 0) {
    return Fail(wrapErrno(fmt::format("applying sso permissions to {}", path), "chown", path));
  }
  if (::chmod(path.c_str(), 0644) != 0) {
    return Fail(wrapErrno(fmt::format("applying sso permissions to {}", path), "chmod", path));
  }
  return Ok();
}

Deliverer::Deliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
                     std::optional<log::Logger> logger)
    : fetcher_(std::move(fetcher)),
      refreshEvery_(refreshEvery < std::chrono::seconds(60) ? std::chrono::minutes(30) : refreshEvery),
      logger_(logger ? *logger : log::Default().With("component", "sso-delivery")) {}

std::unique_ptr<Deliverer> NewDeliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
                                        std::optional<log::Logger> logger) {
  return std::make_unique<Deliverer>(std::move(fetcher), refreshEvery, std::move(logger));
}

bool Deliverer::cacheFresh() const {
  if (!lastRefreshed_) return false;
  struct stat st;
  if (::stat(JWKSFilePath().c_str(), &st) != 0) return false;
  auto now = now_ ? now_() : Clock::now();
  return now - *lastRefreshed_ < refreshEvery_;
}

bool Deliverer::KidChanged(std::string_view kid) const { return !kid.empty() && kid != lastKid_; }

Status Deliverer::EnsureJWKS(const Context& ctx, bool force) {
  if (!fetcher_) return Ok();
  if (!force && cacheFresh()) return Ok();
  auto doc = fetcher_->FetchJWKS(ctx);
  if (!doc) {
    logger_.Warn("jwks refresh failed; keeping offline cache", "forced", force, "error", doc.error());
    return Fail(doc.error());
  }
  std::string kid = primaryKid(*doc);
  std::string path = JWKSFilePath();
  auto now = [this] { return now_ ? now_() : Clock::now(); };
  if (!force && !kid.empty() && kid == lastKid_ && Exists(path)) {
    lastRefreshed_ = now();
    return Ok();
  }
  if (auto st = writeFileAtomic(path, *doc, 0644); !st) {
    return Fail(Error::Wrapped(fmt::format("writing jwks cache {}: {}", path, st.error().message()), st.error()));
  }
  if (auto st = secureSSOArtifact(path); !st) {
    logger_.Warn("jwks acl hardening failed; relying on directory ACL", "path", path, "error", st.error());
  }
  lastKid_ = kid;
  lastRefreshed_ = now();
  logger_.Info("jwks cache updated", "path", path, "kid", kid, "bytes", doc->size());
  return Ok();
}

}  // namespace tq::ssodelivery
