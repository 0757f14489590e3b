/*
 * Decides whether to take an offered release and, if it is taken, downloads it, checks it against
 * a signed descriptor and places it under the versions directory. Check runs the cheap gates
 * first: stored state, policy mode and window, then version order. It then tries reuseStaged,
 * which answers from a file recorded in the state store if that file still hashes right, and only
 * after that calls downloadVerifyStage. That method verifies the signature over the raw descriptor
 * before parsing it and cross-checks the descriptor against the offer. It then streams the body
 * into a .tmp file while hashing, with StallWatch cancelling the request context when bytes stop
 * arriving. Only a file whose size and SHA-256 both match is renamed into place, and every failure
 * after the .tmp is created removes it.
 */
#include "internal/updater/updater.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/json.h"
#include "internal/binsig/binsig.h"
#include "internal/crypto/crypto.h"
#include "internal/updater/staging_file.h"

namespace tq::updater {

namespace {

// Read size for both hashing a file on disk and streaming the download: 64 KiB per call.
constexpr size_t kBlock = 64 * 1024;

// Adapts a broker client to ReleaseSource by forwarding each DownloadRelease call unchanged;
// holding the shared_ptr keeps the client alive as long as the source.
class BrokerSource final : public ReleaseSource {
 public:
  explicit BrokerSource(std::shared_ptr<broker::Client> c) : c_(std::move(c)) {}
  Result<broker::ReleaseDownload> DownloadRelease(const Context& ctx, std::string_view releaseID) override {
    return c_->DownloadRelease(ctx, releaseID);
  }

 private:
  std::shared_ptr<broker::Client> c_;
};

// Fields taken from the signed descriptor; hasSigAlg tells an absent sig_alg apart from one
// present with any value, including empty.
struct DescriptorFields {
  std::string version, minVersion, product, sha256, sigAlg;
  bool hasSigAlg = false;
  int64_t size = 0;
};

// A JSON syntax error or a field of the wrong type (size given as the string "5000", a non-object
// descriptor) fails the parse. A missing sha256 is not a parse error here: it stays empty and is
// caught by the completeness check in downloadVerifyStage, as the "incomplete" test case shows.
Result<DescriptorFields> parseDescriptor(std::string_view raw) {
  auto j = ParseJSON(raw);
  if (!j) return Fail(j.error());
  DescriptorFields d;
  std::optional<std::string> sigAlg;
  JsonReader rd(*j, "updater.descriptorFields");
  rd.String("version", d.version)
      .String("min_version", d.minVersion)
      .String("product", d.product)
      .String("sha256", d.sha256)
      .Int("size", d.size)
      .OptString("sig_alg", sigAlg);
  if (!rd.ok()) return Fail(rd.status().error());
  if (sigAlg) {
    d.hasSigAlg = true;
    d.sigAlg = *sigAlg;
  }
  return d;
}

// Cancels the download when no byte arrived for `limit`.
class StallWatch {
 public:
  // The thread is started in the body, after every member is initialised, because loop() reads
  // them through this; the clock starts at construction, so the first byte must arrive within
  // limit.
  StallWatch(CancelFunc cancel, std::chrono::nanoseconds limit)
      : cancel_(std::move(cancel)), limit_(limit), last_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] { loop(); });
  }
  // done_ is set under the lock and the thread woken so a pending wait_until returns at once;
  // leaving the scope therefore does not wait out the remaining limit before join.
  ~StallWatch() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Each call moves the deadline to now + limit; loop notices only when it wakes at the old
  // deadline, recomputes and waits again.
  void progress() {
    std::lock_guard lk(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  bool stalled() const { return stalled_.load(); }

 private:
  // The deadline is recomputed from last_ on every wake, so notifies and spurious wakeups just
  // re-check. stalled_ is set before cancel_ runs, so a Read that fails because of the cancel
  // already sees stalled() true. The loop then returns, cancelling once. Example: limit 200 ms,
  // last byte at t=1.0 s, cancel near t=1.2 s.
  void loop() {
    std::unique_lock lk(mu_);
    while (!done_) {
      auto due = last_ + limit_;
      if (std::chrono::steady_clock::now() >= due) {
        stalled_ = true;
        cancel_();
        return;
      }
      cv_.wait_until(lk, due);
    }
  }

  CancelFunc cancel_;
  std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
  // Atomic because the download thread reads it without taking mu_.
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<ReleaseSource> BrokerReleaseSource(std::shared_ptr<broker::Client> client) {
  return std::make_shared<BrokerSource>(std::move(client));
}

// Integer division truncates. Example: 3145728 bytes at 32768 B/s adds 96 s, giving 156 s; 1 TiB
// would add 33554432 s, so the 15-minute max wins. A size of 0 or less, or a rate of 0, leaves
// base alone, still capped by max.
std::chrono::nanoseconds DownloadLimits::overall(int64_t size) const {
  auto scaled = base;
  if (size > 0 && minRateBytesPerSec > 0) scaled += std::chrono::seconds(size / minRateBytesPerSec);
  return std::min(scaled, max);
}

// Sizes are compared first so std::equal never reads past b; each byte goes through unsigned char
// because tolower on a negative char is undefined.
bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads to end of file in kBlock chunks, hashing and counting as it goes; a read error aborts with
// that error, and an empty file yields size 0 and the digest of no bytes.
Result<FileDigest> DigestFile(const std::string& path) {
  TQ_ASSIGN_OR_RETURN(auto f, SourceFile::Open(path));
  crypto::Sha256Hasher h;
  FileDigest d;
  std::string buf(kBlock, '\0');
  for (;;) {
    TQ_ASSIGN_OR_RETURN(size_t n, f.Read(buf.data(), buf.size()));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), n));
    d.size += static_cast<int64_t>(n);
  }
  d.sha256 = crypto::HexEncode(h.Final());
  return d;
}

Updater::Updater(UpdaterOptions opts) : o_(std::move(opts)) {}

// Gates run in this order and each decline returns ErrNoApplicableUpdate, so callers can tell "not
// now" from a fault; only a state load failure or a download/verify failure is another error.
// Nothing is downloaded until every gate passes.
Result<StagedUpdate> Updater::Check(const Context& ctx, const std::optional<broker::AvailableUpdate>& offer,
                                    SysTime now, const UpdatePolicy& policy) {
  if (!offer) return Fail(ErrNoApplicableUpdate);
  auto st = o_.state.Load();
  if (!st) return Fail(Wrap(st.error(), "load pending update state"));
  // No new update until the previous outcome reached the broker.
  if (st->LastReport) return Fail(ErrNoApplicableUpdate);
  if (policy.Mode != "manual" && policy.Mode != "managed") {
    o_.logger.Debug("update gated: mode not enabled", "mode", policy.Mode);
    return Fail(ErrNoApplicableUpdate);
  }
  if (!policy.withinWindow(now)) {
    o_.logger.Debug("update gated: outside maintenance window", "mode", policy.Mode, "window_start_utc",
                    policy.WindowStartUTC, "window_dur_min", policy.WindowDurationMin);
    return Fail(ErrNoApplicableUpdate);
  }
  // Uses the offer's own version and min_version; downloadVerifyStage repeats this check on the
  // signed descriptor's values.
  auto up = IsUpgrade(o_.currentVersion, offer->version, offer->min_version);
  if (!up.allowed) {
    o_.logger.Info("update gated: not an upgrade", "current", o_.currentVersion, "target", offer->version,
                   "min_version", offer->min_version, "reason", up.reason);
    return Fail(ErrNoApplicableUpdate);
  }
  // A reused file skips the download and the "staged and verified" log line.
  if (auto reused = reuseStaged(*offer)) return *reused;
  TQ_ASSIGN_OR_RETURN(StagedUpdate staged, downloadVerifyStage(ctx, *offer));
  o_.logger.Info("update staged and verified", "version", staged.Version, "from", staged.FromVersion, "sha256",
                 staged.SHA256, "size", staged.Size, "path", staged.Path);
  return staged;
}

// Every recorded field must match the offer and the file must still hash to the recorded digest
// and size; any mismatch or a state load failure gives nullopt, which means a fresh download.
// Rehashing catches a file with the same size but altered bytes.
std::optional<StagedUpdate> Updater::reuseStaged(const broker::AvailableUpdate& offer) {
  auto st = o_.state.Load();
  if (!st) return std::nullopt;
  if (st->StagedRequestID != offer.request_id || st->StagedReleaseID != offer.release_id ||
      st->StagedVersion != offer.version || st->StagedPath.empty() || st->StagedSHA256.empty() ||
      !sameDigest(st->StagedSHA256, offer.sha256) || st->StagedSize != offer.size)
    return std::nullopt;
  auto d = DigestFile(st->StagedPath);
  if (!d || d->size != st->StagedSize || !sameDigest(d->sha256, st->StagedSHA256)) return std::nullopt;
  // The returned digest is the one just computed from disk, and FromVersion is the running
  // version.
  return StagedUpdate{
      offer.request_id, st->StagedReleaseID, st->StagedVersion, st->StagedPath, o_.currentVersion, d->sha256, d->size};
}

Result<StagedUpdate> Updater::downloadVerifyStage(const Context& parent, const broker::AvailableUpdate& offer) {
  // The overall deadline scales with the offered size. ctx is a child of it, so the stall
  // watcher's cancel ends only this download.
  auto [overall, cancelOverall] = WithTimeout(parent, o_.limits.overall(offer.size));
  auto [ctx, cancel] = WithCancel(overall);
  ScopedCancel cancelScope(cancel);
  auto dl = o_.client->DownloadRelease(ctx, offer.release_id);
  if (!dl) return Fail(Wrap(dl.error(), fmt::format("downloading release {}", offer.release_id)));
  // Closes the body on every return path, including refusals before any byte is read.
  struct Closer {
    http::BodyStream* b;
    ~Closer() {
      if (b) b->Close();
    }
  } closeBody{dl->Body.get()};

  // The signature covers the raw descriptor bytes and is checked before parsing, so every field
  // used below comes from signed text.
  if (auto v = binsig::VerifyAlgorithm(dl->Alg, dl->DescriptorRaw, dl->Sig); !v) {
    return Fail(Wrap(v.error(), fmt::format("verifying release signature (alg={})", dl->Alg)));
  }
  auto desc = parseDescriptor(dl->DescriptorRaw);
  if (!desc) return Fail(Wrap(desc.error(), "parsing signed descriptor"));
  // A size of zero or less is refused here, which gives the streaming loop a positive bound.
  if (desc->sha256.empty() || desc->size <= 0 || desc->version.empty()) {
    return Fail("signed descriptor is incomplete (version/sha256/size)");
  }
  if (desc->version != offer.version) {
    return Fail(fmt::format("descriptor version {} does not match offered version {}", Quote(desc->version),
                            Quote(offer.version)));
  }
  // Checks the signed min_version, which can differ from the offer's; the "too old for the
  // descriptor's minimum" test relies on this.
  if (auto up = IsUpgrade(o_.currentVersion, desc->version, desc->minVersion); !up.allowed) {
    return Fail(fmt::format("signed release compatibility: {}", up.reason));
  }
  // Letter case is not part of a digest.
  if (!sameDigest(desc->sha256, offer.sha256) || desc->size != offer.size) {
    return Fail("signed artifact does not match offered hash/size");
  }
  // An absent sig_alg is accepted; a present one must equal the envelope's algorithm exactly.
  if (desc->hasSigAlg && desc->sigAlg != dl->Alg) {
    return Fail(
        fmt::format("descriptor sig_alg {} does not match envelope alg {}", Quote(desc->sigAlg), Quote(dl->Alg)));
  }
  // Example: versionsDir "/d/versions", version 1.1.0 and binary tq-agent give
  // /d/versions/1.1.0/tq-agent, written first as tq-agent.tmp.
  std::string dir = o_.versionsDir + "/" + desc->version;
  if (auto m = MkdirAll(dir, 0755); !m) return Fail(Wrap(m.error(), fmt::format("creating staging dir {}", dir)));
  std::string final = dir + "/" + o_.binaryName;
  std::string tmp = final + ".tmp";
  (void)RemoveFile(tmp);
  auto out = StagingFile::Create(tmp, 0755);
  if (!out) return Fail(Wrap(out.error(), fmt::format("creating staged binary {}", tmp)));
  // Used only while out is still open; after Close the steps below remove tmp directly.
  auto drop = [&](Error e) -> Result<StagedUpdate> {
    (void)out->Close();
    (void)RemoveFile(tmp);
    return Fail(std::move(e));
  };

  crypto::Sha256Hasher hasher;
  int64_t received = 0;
  {
    // Scoped to the read loop, so the watcher is joined before Sync and Close and a slow fsync
    // cannot be reported as a stall.
    StallWatch watch(cancel, o_.limits.stall);
    std::string buf(kBlock, '\0');
    for (;;) {
      auto n = dl->Body->Read(buf.data(), buf.size());
      if (!n) {
        Error e = n.error();
        // If the watcher fired, the read failed because of its cancel; the prefix names the stall,
        // as in "no data for 200ms".
        if (watch.stalled()) e = Error::Wrapped(fmt::format("no data for {}", FormatDuration(o_.limits.stall)), e);
        return drop(Wrap(e, "streaming staged binary"));
      }
      if (*n == 0) break;
      watch.progress();
      received += static_cast<int64_t>(*n);
      // More than announced: no need to take the rest.
      if (received > desc->size) {
        // Refused before the chunk is written. Example: a 5005-byte body read in one 64 KiB call
        // gives received 5005 > 5000.
        return drop(
            Error(fmt::format("staged binary size {} does not match descriptor size {}", received, desc->size)));
      }
      std::string_view chunk(buf.data(), *n);
      hasher.Update(chunk);
      // Hashing before the write means the digest covers exactly the bytes written.
      if (auto w = out->Write(chunk); !w) return drop(Wrap(w.error(), "streaming staged binary"));
    }
  }
  // Data reaches disk before the final name can point at it.
  if (auto s = out->Sync(); !s) return drop(Wrap(s.error(), "fsync staged binary"));
  if (auto c = out->Close(); !c) {
    (void)RemoveFile(tmp);
    return Fail(Wrap(c.error(), "closing staged binary"));
  }
  // A short body ends the loop normally, so it is caught here. Example: 4999 bytes against a
  // descriptor size of 5000.
  if (received != desc->size) {
    (void)RemoveFile(tmp);
    return Fail(fmt::format("staged binary size {} does not match descriptor size {}", received, desc->size));
  }
  std::string digest = crypto::HexEncode(hasher.Final());
  if (!sameDigest(digest, desc->sha256)) {
    (void)RemoveFile(tmp);
    return Fail(fmt::format("staged binary sha256 mismatch: got {}, descriptor {}", digest, desc->sha256));
  }
  // rename replaces an existing file at final, which the re-download after an altered file relies
  // on.
  if (std::rename(tmp.c_str(), final.c_str()) != 0) {
    Error e = Error::FromErrno(errno, "rename", tmp);
    (void)RemoveFile(tmp);
    return Fail(Wrap(e, fmt::format("placing staged binary {}", final)));
  }
  SyncDir(dir);
  // Reports the digest and byte count computed from the stream rather than the offer's values.
  return StagedUpdate{offer.request_id, offer.release_id, desc->version, final, o_.currentVersion, digest, received};
}

}  // namespace tq::updater
