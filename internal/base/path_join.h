// Joining a directory and a name with the platform's separator, without
// doubling one the directory already ends in (the Windows data directory is
// spelt with its final backslash).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tq {

inline std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || (out.back() != '/' && out.back() != '\\'))
    out += static_cast<char>(std::filesystem::path::preferred_separator);
  out += name;
  return out;
}

}  // namespace tq
