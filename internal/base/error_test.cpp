/*
 * Checks that Wrap and TQ_TRY keep both the joined message text and the sentinel's identity. Also
 * checks that FromErrno maps errno values to sentinels and keeps the errno through a Wrap.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tq {
namespace {

const Error ErrThing = Error::Sentinel("thing went wrong");

Status failing() { return Fail(Wrap(ErrThing, "doing it")); }
Result<int> passThrough() {
  TQ_TRY(failing());
  return 1;
}

TEST(Error, WrapChainsTextAndIdentity) {
  Error e = Wrap(Wrap(ErrThing, "inner"), "outer");
  EXPECT_EQ(e.message(), "outer: inner: thing went wrong");
  EXPECT_TRUE(Is(e, ErrThing));
  // A fresh Sentinel with identical text is a different error, so Is must fail.
  EXPECT_FALSE(Is(e, Error::Sentinel("thing went wrong")));  // same text, other identity
  auto r = passThrough();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "doing it: thing went wrong");
  EXPECT_TRUE(Is(r.error(), ErrThing));
}

TEST(Error, FromErrnoMapsSentinels) {
  Error e = Wrap(Error::FromErrno(ENOENT, "open", "/x/y"), "reading config file /x/y");
  EXPECT_EQ(e.message(), "reading config file /x/y: open /x/y: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  // sys_errno looks through the outer Wrap to the inner node.
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_TRUE(Is(Error::FromErrno(EACCES, "mkdir", "/r"), ErrPermission));
  EXPECT_FALSE(Is(Error::FromErrno(EIO, "write"), ErrNotExist));
}

}  // namespace
}  // namespace tq
