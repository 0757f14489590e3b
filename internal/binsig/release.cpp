/*
 * Verifies a release bundle offline. It reads the descriptor and the signature, decodes the
 * descriptor strictly, and checks the signature over the descriptor's raw bytes through
 * VerifyAlgorithm. It then streams the binary through SHA-256 and compares the digest before the
 * size. When the JSON library rejects a descriptor, GoSyntaxCheck rescans the text to produce Go's
 * wording of the syntax error, quoting the offending byte with goQuoteChar. FormatReleaseVerified
 * renders the success report with the compiled-in key.
 */
#include "internal/binsig/release.h"

#include <cctype>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/binsig/binsig.h"
#include "internal/crypto/crypto.h"

namespace tq::binsig {

namespace {

// Go's quoteChar: the byte as a one-character Go literal ('x', '\n', 'ÿ').
std::string goQuoteChar(unsigned char c) {
  // Both quote characters return early: inside a Go character literal the single quote needs a
  // backslash and the double quote does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\a':
      body = "\\a";
      break;
    case '\b':
      body = "\\b";
      break;
    case '\f':
      body = "\\f";
      break;
    case '\n':
      body = "\\n";
      break;
    case '\r':
      body = "\\r";
      break;
    case '\t':
      body = "\\t";
      break;
    case '\v':
      body = "\\v";
      break;
    case '\\':
      body = "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        body = fmt::format("\\x{:02x}", c);
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else if (c < 0xA0 || c == 0xAD) {
        body = fmt::format("\\u{:04x}", c);  // C1 controls and the soft hyphen are not printable
      } else {
        // The byte read as the code point U+00XX, encoded in UTF-8.
        body = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
  }
  return "'" + body + "'";
}

// The syntax error Go's decoder reports for text ("invalid character 'x'
// looking for beginning of value", "unexpected end of JSON input"), or
// nullopt when the text is well-formed. Recursive: run it only on text whose
// nesting was already checked.
class GoSyntaxCheck {
 public:
  // Only a view is kept, so the text must outlive the checker. i_ is the single cursor that all
  // members advance.
  explicit GoSyntaxCheck(std::string_view t) : t_(t) {}

  // The text must be exactly one value with optional surrounding white space. Anything left over,
  // as in "{} {}", is reported at its first character.
  std::optional<std::string> run() {
    skipSpace();
    if (auto e = value()) return e;
    skipSpace();
    if (i_ < t_.size()) return bad("after top-level value");
    return std::nullopt;
  }

 private:
  static constexpr const char* kEnd = "unexpected end of JSON input";

  // Reads t_[i_], so every caller makes sure i_ is in range first. Running out of input is
  // reported as kEnd instead.
  std::string bad(std::string_view context) const {
    return "invalid character " + goQuoteChar(static_cast<unsigned char>(t_[i_])) + " " + std::string(context);
  }
  // Only the four JSON white-space bytes are skipped, so a vertical tab or form feed is an invalid
  // character.
  void skipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool digit() const { return i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; }

  // Dispatches on the first byte alone. Running out of input at this point means the text ended
  // where a value was due.
  std::optional<std::string> value() {
    if (i_ >= t_.size()) return kEnd;
    char c = t_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return bad("looking for beginning of value");
  }
  // Compares byte by byte and reports the first mismatch together with the expected byte. For
  // example, "tru}" fails at '}' expecting 'e'.
  std::optional<std::string> literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= t_.size()) return kEnd;
      if (t_[i_] != word[k]) {
        return bad(fmt::format("in literal {} (expecting {})", word, goQuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> string() {
    ++i_;
    while (i_ < t_.size()) {
      auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return bad("in string literal");
      if (c == '\\') {
        if (++i_ >= t_.size()) return kEnd;
        if (t_[i_] == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= t_.size()) return kEnd;
            if (!std::isxdigit(static_cast<unsigned char>(t_[i_]))) return bad("in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(t_[i_]) == std::string_view::npos) {
          return bad("in string escape code");
        }
      }
      ++i_;
    }
    return kEnd;
  }
  // After '-' a digit is required. A leading '0' consumes only itself, so in "01" the '1' is left
  // for the caller to reject. A fraction and an exponent each need at least one digit, and the
  // exponent may have a sign.
  std::optional<std::string> number() {
    if (t_[i_] == '-') {
      if (++i_ >= t_.size()) return kEnd;
      if (!digit()) return bad("in numeric literal");
    }
    if (t_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      if (++i_ >= t_.size()) return kEnd;
      if (!digit()) return bad("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      if (++i_ >= t_.size()) return kEnd;
      if (t_[i_] == '+' || t_[i_] == '-') {
        if (++i_ >= t_.size()) return kEnd;
      }
      if (!digit()) return bad("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return std::nullopt;
  }
  // The members or elements after the opening bracket, up to the closing one.
  std::optional<std::string> container(char close, bool keys) {
    ++i_;
    skipSpace();
    if (i_ >= t_.size()) return kEnd;
    if (t_[i_] == close) {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      if (keys) {
        if (i_ >= t_.size()) return kEnd;
        if (t_[i_] != '"') return bad("looking for beginning of object key string");
        if (auto e = string()) return e;
        skipSpace();
        if (i_ >= t_.size()) return kEnd;
        if (t_[i_] != ':') return bad("after object key");
        ++i_;
        skipSpace();
      }
      if (auto e = value()) return e;
      skipSpace();
      if (i_ >= t_.size()) return kEnd;
      if (t_[i_] == close) {
        ++i_;
        return std::nullopt;
      }
      if (t_[i_] != ',') return bad(keys ? "after object key:value pair" : "after array element");
      ++i_;
      skipSpace();
    }
  }
  std::optional<std::string> object() { return container('}', true); }
  std::optional<std::string> array() { return container(']', false); }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

// The library parser runs first. GoSyntaxCheck runs only after it has failed, so its recursion
// only sees text that passed the depth limit. If the rescan finds no error, the library's own
// message is returned.
Result<VerifyDescriptor> ParseVerifyDescriptor(std::string_view text) {
  auto parsed = ParseJSONLibraryText(text);
  if (!parsed) {
    // Syntax errors read as Go's decoder words them; the nesting limit keeps its own text.
    if (parsed.error().message().starts_with("exceeded max depth")) return Fail(parsed.error());
    return Fail(GoSyntaxCheck(text).run().value_or(parsed.error().message()));
  }
  OrderedJson doc = std::move(*parsed);
  VerifyDescriptor d;
  // A top-level null decodes to a descriptor with every field at its default.
  if (doc.is_null()) return d;
  if (!doc.is_object()) {
    return Fail(fmt::format("cannot decode {} into the descriptor object", JsonKindName(doc)));
  }
  // A missing or null member leaves the field empty. Any other non-string value fails with a
  // message naming its JSON kind and the member.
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
  // size must be a JSON integer that fits int64. An unsigned value above INT64_MAX, such as
  // 9223372036854775808, is refused, as are strings and fractions. The message includes the
  // offending value as JSON text.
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

// Each step returns on its first failure, in this order: read and check the descriptor, read and
// check the signature, parse, pick the algorithm, verify, then digest and size.
Result<ReleaseCheck> VerifyReleaseFiles(const std::string& descriptor_path, const std::string& sig_path,
                                        const std::string& binary_path) {
  auto raw = ReadFile(descriptor_path);
  if (!raw) return Fail(Wrap(raw.error(), fmt::format("reading descriptor {}", descriptor_path)));
  // The empty-descriptor check comes before the signature file is read, so it wins when both files
  // are bad.
  if (raw->empty()) return Fail(fmt::format("descriptor {} is empty", descriptor_path));

  auto sig_file = ReadFile(sig_path);
  if (!sig_file) return Fail(Wrap(sig_file.error(), fmt::format("reading signature {}", sig_path)));
  // Surrounding white space is trimmed, so a signature file ending in a newline still verifies.
  std::string sig(TrimSpace(*sig_file));
  if (sig.empty()) return Fail(fmt::format("signature {} is empty", sig_path));

  auto desc = ParseVerifyDescriptor(*raw);
  if (!desc) return Fail(Wrap(desc.error(), "invalid descriptor JSON"));

  ReleaseCheck check;
  check.descriptor = std::move(*desc);
  // The algorithm name is trimmed, and an empty name falls back to ed25519, which is also the name
  // reported on success.
  check.alg = std::string(TrimSpace(check.descriptor.sig_alg));
  if (check.alg.empty()) check.alg = std::string(kAlgEd25519);
  // The reserved algorithm is refused here, before signature checking and before the binary is
  // opened, with a message of its own rather than the wrapped sentinel.
  if (check.alg == kAlgGost) {
    return Fail(fmt::format("signature algorithm \"{}\" is reserved but not implemented yet", check.alg));
  }
  // The signature covers the file's bytes exactly as read, not a re-encoding.
  if (auto st = VerifyAlgorithm(check.alg, *raw, sig); !st) {
    return Fail(Wrap(st.error(), fmt::format("descriptor signature verification failed (alg={})", check.alg)));
  }

  // The descriptor's digest is trimmed and lowercased to match HexEncode's lower-case output, so "
  // ABC " compares as "abc".
  std::string expected = ToLower(TrimSpace(check.descriptor.sha256));
  if (expected.empty()) return Fail("descriptor is missing sha256");

  crypto::Sha256Hasher hasher;
  int64_t total = 0;
  // The binary is hashed in chunks as it is read and never held whole. The error callback wraps
  // open failures as "opening binary" and read failures as "hashing binary".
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
  // A size of 0 means the descriptor states no size, so the size check is skipped.
  if (check.descriptor.size != 0 && check.descriptor.size != total) {
    return Fail(fmt::format("size mismatch: descriptor={} binary={}", check.descriptor.size, total));
  }
  return check;
}

// The pubkey line shows the compiled-in key, since that is the key the signature was checked
// against.
std::string FormatReleaseVerified(const ReleaseCheck& c) {
  return fmt::format(
      "release verified OK\n  product:  {}\n  version:  {}\n  os/arch:  {}/{}\n  sig_alg:  {}\n  sha256:   {}\n"
      "  size:     {}\n  pubkey:   {}\n",
      c.descriptor.product, c.descriptor.version, c.descriptor.os, c.descriptor.arch, c.alg, c.sha256, c.size,
      PublicKeyBase64());
}

}  // namespace tq::binsig
