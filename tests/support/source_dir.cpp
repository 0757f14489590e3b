#include "tests/support/source_dir.h"

#include <cstdlib>

namespace tq::testsupport {

// The path reaches this one file only: a define on every test would make each
// test's compile depend on where the tree is checked out.
std::string SourceDir() {
  const char* d = std::getenv("TQ_SOURCE_DIR");
  return d != nullptr && *d != '\0' ? std::string(d) : std::string(TQ_TEST_SOURCE_DIR);
}

}  // namespace tq::testsupport
