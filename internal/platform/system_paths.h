// Stand-in for the shared system-path helpers until they are available here.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace tq::platform::detail {

inline std::string systemPath(std::string_view absolutePath) {
  const char* root = std::getenv("TQ_AGENT_ROOT");
  if (root == nullptr || *root == '\0') return std::string(absolutePath);
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out += absolutePath;
  return out;
}

}  // namespace tq::platform::detail
