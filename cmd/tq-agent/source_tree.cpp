#include "cmd/tq-agent/manifest_sign.h"

namespace tq::cli {

// The checkout path reaches this one file only: every other object compiles
// the same wherever the tree is checked out (and stays a cache hit).
std::string_view BuildSourceDir() { return TQ_BUILD_SOURCE_DIR; }

}  // namespace tq::cli
