// Errors are values: an Error carries the exact message text and an unwrap
// chain, so callers can branch on fixed sentinel errors the way wrapped errors
// are tested (Is), while the text shown to people is the whole chain's message.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tq {

class Error {
 public:
  // A new error with this exact text and no cause.
  explicit Error(std::string text);

  // A fixed error value that callers compare against with Is(). Each call
  // makes a distinct identity; keep the result in one place (an inline const).
  static Error Sentinel(std::string text) { return Error(std::move(text)); }

  // An error with the given full text that unwraps to `cause`
  // (Go: fmt.Errorf("...%w...", cause) with the text already rendered).
  static Error Wrapped(std::string text, Error cause);

  // An error from a system call: text "<op> <path>: <strerror>" (or
  // "<op>: <strerror>" without a path), unwrapping to the errno sentinel
  // (ErrNotExist, ErrExist, ErrPermission) where one applies.
  static Error FromErrno(int err, std::string_view op, std::string_view path = {});

  const std::string& message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }
  // The next error in the chain, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // errno of a system-call error anywhere in the chain, else 0.
  int sys_errno() const;

  // Same identity (not just the same text).
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int err = 0;
  };
  std::shared_ptr<const Node> node_;
};

// "<context>: <cause text>", unwrapping to cause (Go: fmt.Errorf("ctx: %w", err)).
Error Wrap(const Error& cause, std::string_view context);

// True when `err` or any error in its chain is `target` (by identity).
bool Is(const Error& err, const Error& target);

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;
using Unexpected = std::unexpected<Error>;

inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
inline Unexpected Fail(std::string text) { return Unexpected(Error(std::move(text))); }
inline Status Ok() { return {}; }

// Sentinels for common system conditions (errno ENOENT, EEXIST, EACCES/EPERM).
extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrPermission;

}  // namespace tq

// Propagate the error of a Result/Status expression.
#define TQ_TRY(expr)                                      \
  do {                                                    \
    auto&& tq_try_r_ = (expr);                            \
    if (!tq_try_r_) return ::tq::Fail(tq_try_r_.error()); \
  } while (0)

#define TQ_CONCAT_INNER_(a, b) a##b
#define TQ_CONCAT_(a, b) TQ_CONCAT_INNER_(a, b)
// TQ_ASSIGN_OR_RETURN(auto x, f()); propagates f's error.
#define TQ_ASSIGN_OR_RETURN(lhs, expr) TQ_ASSIGN_OR_RETURN_IMPL_(TQ_CONCAT_(tq_aor_, __LINE__), lhs, expr)
#define TQ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp) return ::tq::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
