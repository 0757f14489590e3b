// An in-memory release source for the update check: a descriptor signed
// with the development release key and a body served in pieces, which can
// fail or hang part-way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/crypto/crypto.h"
#include "internal/updater/updater.h"
#include "tests/support/source_dir.h"
#include "tests/support/temp_root.h"

namespace tq::testsupport {

// A body stream over an in-memory string. Each Read serves at most 1000 bytes, then per End the
// stream finishes, fails or blocks.
class MemBody final : public http::BodyStream {
 public:
  enum class End { kClean, kError, kHang };
  MemBody(std::string data, size_t cutAt, End end, Context ctx)
      : data_(std::move(data)), cutAt_(cutAt), end_(end), ctx_(std::move(ctx)) {}
  Result<size_t> Read(char* buf, size_t cap) override {
    // kClean serves all of data_, and the others stop at cutAt capped at the size. 5000 bytes with
    // cutAt 2500 and kError read 1000, 1000 and 500 bytes, then fail.
    size_t limit = end_ == End::kClean ? data_.size() : std::min(cutAt_, data_.size());
    if (pos_ >= limit) {
      if (end_ == End::kError) return Fail("unexpected EOF");
      if (end_ == End::kHang) {
        // Blocks until the download's context ends, then returns that context's error.
        ctx_.Wait();
        return Fail(*ctx_.Err());
      }
      // A clean end reads as 0 bytes.
      return 0;
    }
    size_t n = std::min({cap, limit - pos_, size_t{1000}});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t cutAt_, pos_ = 0;
  End end_;
  Context ctx_;
};

struct FakeRelease {
  std::string binary = std::string(5000, 'x');
  OrderedJson descriptor;
  std::string alg = "ed25519";
  std::string sig;  // empty: signed with the development release key
  MemBody::End end = MemBody::End::kClean;
  size_t cutAt = 0;

  // A descriptor for `binary` at `version`.
  void describe(const std::string& version) {
    // Bakes binary's hash and size into the descriptor, so call it again after changing binary.
    descriptor = OrderedJson{{"version", version},
                             {"min_version", "0.0.0"},
                             {"product", "tq-agent"},
                             {"sha256", crypto::HexEncode(crypto::Sha256(binary))},
                             {"size", binary.size()}};
  }
};

class FakeReleaseSource final : public updater::ReleaseSource {
 public:
  FakeRelease r;
  std::atomic<int> downloads{0};
  // Each call counts itself and builds a fresh body from offset 0. An empty sig is filled by
  // signing the exact descriptor text sent.
  Result<broker::ReleaseDownload> DownloadRelease(const Context& ctx, std::string_view) override {
    ++downloads;
    broker::ReleaseDownload d;
    d.DescriptorRaw = r.descriptor.dump();
    d.Alg = r.alg;
    d.Sig = r.sig.empty() ? Sign(d.DescriptorRaw) : r.sig;
    d.Body = std::make_unique<MemBody>(r.binary, r.cutAt, r.end, ctx);
    return d;
  }
  // Reads the development seed from the source tree on every call.
  static std::string Sign(const std::string& msg) {
    auto seed = crypto::Base64Decode(TrimSpace(ReadText(SourceDir() + "/tests/fixtures/keys/dev-release-seed.b64")));
    auto key = crypto::Ed25519KeyFromSeed(*seed);
    return crypto::Base64Encode(*crypto::Ed25519Sign(*key, msg));
  }
};

}  // namespace tq::testsupport
