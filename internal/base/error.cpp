/*
 * Builds errors as shared, immutable nodes holding text, an optional cause and an errno, and walks
 * cause chains to look up the errno and to test identity. FromErrno links system errors to the
 * three sentinels defined here. Wrap adds context in front while keeping the cause, so Is still
 * finds the sentinel under any number of wraps.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tq {

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0})) {}

Error Error::Wrapped(std::string text, Error cause) {
  Error e(std::move(text));
  // A Node is const once shared, so it is replaced by one with the same text plus the cause.
  auto n = std::make_shared<Node>(Node{e.node_->text, std::make_shared<const Error>(std::move(cause)), 0});
  e.node_ = std::move(n);
  return e;
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  // Go's texts for the common errno values are strerror's, lower-cased.
#ifdef __GLIBC__
  // The untranslated text, without strerror's catalogue lookup (which costs
  // more than the failed call it describes).
  const char* desc = strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : std::strerror(err);
#else
  std::string reason = std::strerror(err);
#endif
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  text += reason;
  std::shared_ptr<const Error> cause;
  // EACCES and EPERM both unwrap to ErrPermission; any other errno gets no cause.
  if (err == ENOENT)
    cause = std::make_shared<const Error>(ErrNotExist);
  else if (err == EEXIST)
    cause = std::make_shared<const Error>(ErrExist);
  else if (err == EACCES || err == EPERM)
    cause = std::make_shared<const Error>(ErrPermission);
  Error e(std::string{});
  e.node_ = std::make_shared<Node>(Node{std::move(text), std::move(cause), err});
  return e;
}

int Error::sys_errno() const {
  // Stops at the first nonzero errno, outermost node first.
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->node_->err != 0) return e->node_->err;
  return 0;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  return Error::Wrapped(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause())
    if (e->same(target)) return true;
  return false;
}

}  // namespace tq
