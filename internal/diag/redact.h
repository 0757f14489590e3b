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
  // longest run that a secret could span (a PEM block, a line), not the input.
  [[nodiscard]] Status RedactStream(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                    const std::function<Status(std::string_view)>& write);
  int64_t count() const { return count_; }

  // Every rule over the whole text, no pre-check: the reference the fast
  // path must agree with.
  std::string RedactPlain(std::string_view text);

 private:
  std::string redactPiece(std::string_view text, bool precheck);
  int64_t count_ = 0;
};

// Where a piece of `text` (scanned from `from`) may be cut so that no rule's
// match spans the cut: the offset just after a line feed, or npos when no
// such place exists in [from, text.size()).
size_t safeCut(std::string_view text, size_t from);

}  // namespace tq::diag
