// Offline verification of a release bundle (descriptor, signature, binary),
// the check behind `tq-agent verify-binary`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::binsig {

// The signed descriptor as the offline check reads it.
struct VerifyDescriptor {
  std::string version;
  std::string min_version;
  std::string product;
  std::string os;
  std::string arch;
  int64_t size = 0;  // 0: not checked
  std::string sha256;
  std::string sig_alg;  // empty means ed25519
  std::string channel;
  std::string released_at;
  std::string notes;
};

// Strict decode: a known member of the wrong JSON type fails, unknown members
// are ignored, missing ones stay empty.
[[nodiscard]] Result<VerifyDescriptor> ParseVerifyDescriptor(std::string_view json);

struct ReleaseCheck {
  VerifyDescriptor descriptor;
  std::string alg;
  std::string sha256;  // lower-case hex of the binary
  int64_t size = 0;    // bytes of the binary
};

// Fail-closed: the descriptor's signature (over the file's exact bytes) with
// the compiled-in release key, then the binary's SHA-256, then its size.
[[nodiscard]] Result<ReleaseCheck> VerifyReleaseFiles(const std::string& descriptor_path, const std::string& sig_path,
                                                      const std::string& binary_path);

// The success report printed by verify-binary.
std::string FormatReleaseVerified(const ReleaseCheck& check);

}  // namespace tq::binsig
