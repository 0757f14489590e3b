// A general transport for a client test; a failure to make one fails the
// test. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/http/http.h"

namespace tq::http::testing {

inline std::shared_ptr<Transport> NewTransport(TransportOptions opts = {}) {
  auto t = Transport::New(opts);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : nullptr;
}

}  // namespace tq::http::testing
