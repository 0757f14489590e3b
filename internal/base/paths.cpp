/*
 * Prefixes a fixed absolute path with TQ_AGENT_ROOT when that variable is set and non-empty.
 */
#include "internal/base/paths.h"

#include <cstdlib>

namespace tq {

std::string SystemPath(std::string_view absolutePath) {
  const char* root = std::getenv("TQ_AGENT_ROOT");
  if (root == nullptr || *root == '\0') return std::string(absolutePath);
  std::string out(root);
  // "/tmp/r/" + "/var/..." must not become "/tmp/r//var/...".
  while (!out.empty() && out.back() == '/') out.pop_back();
  // A relative input still gets one slash between them: root /tmp/r and var/x give /tmp/r/var/x.
  if (!absolutePath.empty() && absolutePath.front() != '/') out.push_back('/');
  out += absolutePath;
  return out;
}

}  // namespace tq
