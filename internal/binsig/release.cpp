#include "internal/binsig/release.h"

#include <limits>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/binsig/binsig.h"
#include "internal/crypto/crypto.h"

namespace tq::binsig {

Result<VerifyDescriptor> ParseVerifyDescriptor(std::string_view text) {
  TQ_ASSIGN_OR_RETURN(OrderedJson doc, ParseJSONLibraryText(text));
  VerifyDescriptor d;
  if (doc.is_null()) return d;
  if (!doc.is_object()) {
    return Fail(fmt::format("cannot decode {} into the descriptor object", JsonKindName(doc)));
  }
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string())
      return Fail(fmt::format("cannot decode {} into member {} of type string", JsonKindName(*it), key));
    out = it->get<std::string>();
    return Ok();
  };
  TQ_TRY(str("version", d.version));
  TQ_TRY(str("min_version", d.min_version));
  TQ_TRY(str("product", d.product));
  TQ_TRY(str("os", d.os));
  TQ_TRY(str("arch", d.arch));
  TQ_TRY(str("sha256", d.sha256));
  TQ_TRY(str("sig_alg", d.sig_alg));
  TQ_TRY(str("channel", d.channel));
  TQ_TRY(str("released_at", d.released_at));
  TQ_TRY(str("notes", d.notes));
  if (auto it = doc.find("size"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      d.size = it->get<int64_t>();
    } else {
      return Fail(fmt::format("cannot decode {} {} into member size of type int64", JsonKindName(*it), it->dump()));
    }
  }
  return d;
}

Result<ReleaseCheck> VerifyReleaseFiles(const std::string& descriptor_path, const std::string& sig_path,
                                        const std::string& binary_path) {
  auto raw = ReadFile(descriptor_path);
  if (!raw) return Fail(Wrap(raw.error(), fmt::format("reading descriptor {}", descriptor_path)));
  if (raw->empty()) return Fail(fmt::format("descriptor {} is empty", descriptor_path));

  auto sig_file = ReadFile(sig_path);
  if (!sig_file) return Fail(Wrap(sig_file.error(), fmt::format("reading signature {}", sig_path)));
  std::string sig(TrimSpace(*sig_file));
  if (sig.empty()) return Fail(fmt::format("signature {} is empty", sig_path));

  auto desc = ParseVerifyDescriptor(*raw);
  if (!desc) return Fail(Wrap(desc.error(), "invalid descriptor JSON"));

  ReleaseCheck check;
  check.descriptor = std::move(*desc);
  check.alg = std::string(TrimSpace(check.descriptor.sig_alg));
  if (check.alg.empty()) check.alg = std::string(kAlgEd25519);
  if (check.alg == kAlgGost) {
    return Fail(fmt::format("signature algorithm \"{}\" is reserved but not implemented yet", check.alg));
  }
  // The signature covers the file's bytes exactly as read, not a re-encoding.
  if (auto st = VerifyAlgorithm(check.alg, *raw, sig); !st) {
    return Fail(Wrap(st.error(), fmt::format("descriptor signature verification failed (alg={})", check.alg)));
  }

  std::string expected = ToLower(TrimSpace(check.descriptor.sha256));
  if (expected.empty()) return Fail("descriptor is missing sha256");

  crypto::Sha256Hasher hasher;
  int64_t total = 0;
  TQ_TRY(ReadFileChunks(
      binary_path,
      [&](std::string_view chunk) {
        hasher.Update(chunk);
        total += static_cast<int64_t>(chunk.size());
      },
      [&](FileStep step, const Error& err) {
        return Wrap(err, fmt::format("{} binary {}", step == FileStep::kOpen ? "opening" : "hashing", binary_path));
      }));
  check.sha256 = crypto::HexEncode(hasher.Final());
  check.size = total;

  // Digest first, then size (the staging path checks them the other way round).
  if (check.sha256 != expected) {
    return Fail(fmt::format("sha256 mismatch: descriptor={} binary={}", expected, check.sha256));
  }
  if (check.descriptor.size != 0 && check.descriptor.size != total) {
    return Fail(fmt::format("size mismatch: descriptor={} binary={}", check.descriptor.size, total));
  }
  return check;
}

std::string FormatReleaseVerified(const ReleaseCheck& c) {
  return fmt::format(
      "release verified OK\n  product:  {}\n  version:  {}\n  os/arch:  {}/{}\n  sig_alg:  {}\n  sha256:   {}\n"
      "  size:     {}\n  pubkey:   {}\n",
      c.descriptor.product, c.descriptor.version, c.descriptor.os, c.descriptor.arch, c.alg, c.sha256, c.size,
      PublicKeyBase64());
}

}  // namespace tq::binsig
