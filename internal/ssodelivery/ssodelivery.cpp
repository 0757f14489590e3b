/*
 * Keeps the two SSO artifacts under the service directory: the vmid file, rewritten only when its
 * trimmed content changes, and the key-set cache run by Deliverer. EnsureJWKS pulls the document
 * from the fetcher, takes the kid of its first key, writes the file through writeFileAtomic and
 * then tightens it with secureSSOArtifact. lastKid_ and lastRefreshed_ change only after a write
 * or an unchanged-kid fetch succeeds; cacheFresh and KidChanged read them to decide the next
 * fetch.
 */
#include "internal/ssodelivery/ssodelivery.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"

namespace tq::ssodelivery {

namespace fs = std::filesystem;

// Both paths are rebuilt on every call, so they follow whatever TQServiceDir returns at that
// moment.
std::string VMIDFilePath() { return (fs::path(TQServiceDir()) / "vmid").string(); }
std::string JWKSFilePath() { return (fs::path(TQServiceDir()) / "sso" / "jwks.json").string(); }

Result<bool> WriteVMID(std::string_view vmid) {
  std::string id(TrimSpace(vmid));
  if (id.empty()) return false;
  std::string path = VMIDFilePath();
  // Both sides are trimmed, so "vm-1" on disk and "vm-1\n" passed in count as equal and nothing is
  // written; a missing or unreadable file falls through to the write.
  if (auto cur = ReadFile(path); cur && TrimSpace(*cur) == id) return false;
  if (auto st = writeFileAtomic(path, id + "\n", 0644); !st) {
    return Fail(Error::Wrapped(fmt::format("writing vmid file {}: {}", path, st.error().message()), st.error()));
  }
  return true;
}

// Parsing without exceptions turns bad input into "" instead of a throw; only keys[0] counts, so
// {"keys":[{"kid":"a"},{"kid":"b"}]} gives "a".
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

Status writeFileAtomic(const std::string& path, std::string_view data, FileMode perm) {
  std::string dir = fs::path(path).parent_path().string();
  if (auto st = MkdirAll(dir, 0755); !st) {
    return Fail(Error::Wrapped(fmt::format("creating dir {}: {}", dir, st.error().message()), st.error()));
  }
  // The temp file sits in the target's own directory so the final rename stays within one
  // filesystem.
  ReplaceOptions opts{.perm = perm, .temp = (fs::path(dir) / ".tmp-*").string(), .dirSyncErrors = false};
  opts.wrap = [&](FileStep step, const Error& err, const std::string& tmp) {
    switch (step) {
      case FileStep::kOpen:
        return Wrap(err, fmt::format("creating temp file in {}", dir));
      case FileStep::kWrite:
        return Wrap(err, "writing temp file");
      case FileStep::kSync:
        return Wrap(err, "syncing temp file");
      case FileStep::kClose:
        return Wrap(err, "closing temp file");
      case FileStep::kChmod:
        return Wrap(err, "chmod temp file");
      case FileStep::kRename:
        // The rename error is rebuilt from its errno so the message names the temp file as well as
        // the target.
        return Wrap(Error::FromErrno(err.sys_errno(), "rename", tmp), fmt::format("renaming {} -> {}", tmp, path));
      default:
        return err;
    }
  };
  return ReplaceFile(path, data, opts);
}

// A period under 60 s falls back to 30 minutes: 59 s becomes 30 min, 60 s is kept.
Deliverer::Deliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
                     std::optional<log::Logger> logger)
    : fetcher_(std::move(fetcher)),
      refreshEvery_(refreshEvery < std::chrono::seconds(60) ? std::chrono::minutes(30) : refreshEvery),
      logger_(logger ? *logger : log::Default().With("component", "sso-delivery")) {}

std::unique_ptr<Deliverer> NewDeliverer(std::shared_ptr<JWKSFetcher> fetcher, std::chrono::nanoseconds refreshEvery,
                                        std::optional<log::Logger> logger) {
  return std::make_unique<Deliverer>(std::move(fetcher), refreshEvery, std::move(logger));
}

// With a 30 min period, a refresh at t is fresh at t+29m and stale at t+31m; a deleted file is
// stale at once.
bool Deliverer::cacheFresh() const {
  if (!lastRefreshed_) return false;
  if (!Exists(JWKSFilePath())) return false;
  auto now = now_ ? now_() : Clock::now();
  return now - *lastRefreshed_ < refreshEvery_;
}

// An empty kid is never a change; before the first write lastKid_ is empty, so any non-empty kid
// counts as one.
bool Deliverer::KidChanged(std::string_view kid) const { return !kid.empty() && kid != lastKid_; }

Status Deliverer::EnsureJWKS(const Context& ctx, bool force) {
  if (!fetcher_) return Ok();
  if (!force && cacheFresh()) return Ok();
  // A failed fetch leaves the file, lastKid_ and lastRefreshed_ untouched.
  auto doc = fetcher_->FetchJWKS(ctx);
  if (!doc) {
    logger_.Warn("jwks refresh failed; keeping offline cache", "forced", force, "error", doc.error());
    return Fail(doc.error());
  }
  std::string kid = primaryKid(*doc);
  std::string path = JWKSFilePath();
  auto now = [this] { return now_ ? now_() : Clock::now(); };
  // Unforced, same non-empty kid and file present: only the timestamp moves and the file is not
  // rewritten.
  if (!force && !kid.empty() && kid == lastKid_ && Exists(path)) {
    lastRefreshed_ = now();
    return Ok();
  }
  // Returning before lastKid_ is set keeps KidChanged true, so the next call tries again.
  if (auto st = writeFileAtomic(path, *doc, 0644); !st) {
    return Fail(Error::Wrapped(fmt::format("writing jwks cache {}: {}", path, st.error().message()), st.error()));
  }
  // Hardening failure is only logged; the cache counts as written.
  if (auto st = secureSSOArtifact(path); !st) {
    logger_.Warn("jwks acl hardening failed; relying on directory ACL", "path", path, "error", st.error());
  }
  lastKid_ = kid;
  lastRefreshed_ = now();
  logger_.Info("jwks cache updated", "path", path, "kid", kid, "bytes", doc->size());
  return Ok();
}

}  // namespace tq::ssodelivery
