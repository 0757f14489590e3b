// The source tree, for fixtures kept in it (tests/fixtures/keys, ...).
#pragma once

#include <string>

namespace tq::testsupport {

// $TQ_SOURCE_DIR when set, else the tree this build was configured from.
std::string SourceDir();

}  // namespace tq::testsupport
