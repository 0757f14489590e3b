#pragma once

#include "cmd/tq-agent/root.h"

namespace tq::cli {
// `verify-binary`: offline check of a release bundle.
Command VerifyBinaryCommand();
}  // namespace tq::cli
