// Enumerator texts from a table: one name per line, in the enum's order,
// instead of a switch per enum.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tq {

// names[i] is the text of the enumerator with value i; the enum counts from
// zero without gaps. Out-of-range values read as `fallback`.
template <typename E, size_t N>
constexpr std::string_view EnumName(const std::array<std::string_view, N>& names, E e, std::string_view fallback = "") {
  const auto i = static_cast<size_t>(e);
  return i < N ? names[i] : fallback;
}

}  // namespace tq
