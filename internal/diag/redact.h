// Secret masking for everything that goes into a diagnostics bundle: a fixed,
// ordered table of linear-time patterns, applied to whole texts or streamed
// through in pieces that no secret can straddle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::diag {

inline constexpr std::string_view kHidden = "***HIDDEN***";

// Counts what it masked; one per bundle. Not safe for concurrent use.
class Redactor {
 public:
  // Masks `text` and adds the number of masked spans to count().
  std::string Redact(std::string_view text);
  // The same as Redact over a stream: `read` fills the buffer (0 at the end),
  // `write` receives the masked text in order. Memory stays bounded by the
  // longest run that a secret could span (a key block, a line), not the input.
  [[nodiscard]] Status RedactStream(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                    const std::function<Status(std::string_view)>& write);
  int64_t count() const { return count_; }

  // Every rule over the whole text, no pre-check: the reference the fast
  // path must agree with.
  std::string RedactPlain(std::string_view text);

 private:
  struct Pipeline;
  std::string applyRules(std::string_view text, size_t first, size_t last);
  std::string linePiece(std::string_view text);
  std::string keyPiece(std::string_view text);
  int64_t count_ = 0;
};

// Where `text` may be cut at or after `from` so that no match of rules 1-6
// spans the cut: just after a line feed whose white-space run follows none of
// the characters those rules allow before white space. npos when none.
size_t safeCut(std::string_view text, size_t from);
// The same for the key-block rule: just after a line feed outside any block
// begun and not yet ended.
size_t safeKeyCut(std::string_view text, size_t from);

}  // namespace tq::diag
