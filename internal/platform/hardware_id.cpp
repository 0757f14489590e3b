/*
 * Portable checks and choices that the OS implementations share for host identity and naming. A
 * hardware id is trimmed and lowercased, then rejected if it is a known placeholder or holds only
 * zeros and dashes. resolveHardwareID prefers the SMBIOS UUID and falls back to the machine GUID,
 * keeping both reasons in the error. The other helpers map Windows version numbers to a product
 * name and pull PRETTY_NAME out of an os-release document.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/platform/platform.h"

namespace tq::platform {
namespace {

// Compared against the trimmed, lowercased value, so every entry must be lowercase.
constexpr std::array<std::string_view, 9> kPlaceholders = {
    "n/a",
    "none",
    "unknown",
    "not present",
    "not available",
    "to be filled by o.e.m.",
    "00000000-0000-0000-0000-000000000000",
    "03000200-0400-0500-0006-000700080009",
    "ffffffff-ffff-ffff-ffff-ffffffffffff",
};

}  // namespace

bool isValidHardwareID(std::string_view s) {
  std::string_view t = TrimSpace(s);
  if (t.empty()) return false;
  std::string lower(t);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), lower) != kPlaceholders.end()) return false;
  // find_first_not_of treats "0-" as a set of two characters, so "0000-00" is rejected while
  // "0000-0a" passes.
  size_t first = t.find_first_not_of("0-");
  return first != std::string_view::npos;
}

Result<std::string> checkMachineGUID(std::string_view raw) {
  std::string_view t = TrimSpace(raw);
  // Returns the trimmed text in its original case.
  if (!isValidHardwareID(t)) return Fail("MachineGuid empty or invalid");
  return std::string(t);
}

Result<std::string> resolveHardwareID(const std::function<Result<std::string>()>& readSMBIOS,
                                      const std::function<Result<std::string>()>& readMachineGUID) {
  auto uuid = readSMBIOS();
  // The UUID is returned as read, untrimmed, even though its validity was judged on the trimmed
  // text.
  if (uuid && isValidHardwareID(*uuid)) return *uuid;
  std::string why = uuid ? std::string("SMBIOS UUID invalid")
                         : fmt::format("reading SMBIOS product info: {}", uuid.error().message());
  auto guid = readMachineGUID();
  if (guid) return *guid;
  // The MachineGuid error stays the wrapped cause, so Is() can still match it; the SMBIOS reason
  // appears only in the message.
  return Fail(Error::Wrapped(
      fmt::format("no stable hardware id: {}; MachineGuid fallback failed: {}", why, guid.error().message()),
      guid.error()));
}

std::string windowsProductName(const WindowsVersion& v) {
  constexpr uint8_t kWorkstation = 1;
  // Order matters: workstation builds from 22000 are caught as Windows 11 before the general
  // Windows 10 case. Non-workstation 10.x is then split by build, newest first, so build 20348 is
  // Server 2022 and 17763 is Server 2019.
  if (v.major == 10 && v.build >= 22000 && v.productType == kWorkstation) return "Windows 11";
  if (v.major == 10 && v.productType == kWorkstation) return "Windows 10";
  if (v.major == 10 && v.build >= 20348) return "Windows Server 2022";
  if (v.major == 10 && v.build >= 17763) return "Windows Server 2019";
  if (v.major == 6 && v.minor == 3) return "Windows Server 2012 R2";
  // Anything else, such as 6.1, comes out as "Windows 6.1"; a 10.x server before build 17763
  // becomes "Windows 10.0".
  return fmt::format("Windows {}.{}", v.major, v.minor);
}

std::string osReleasePrettyName(std::string_view doc) {
  size_t pos = 0;
  // The <= lets a final line without a newline be read; setting pos past the end then stops the
  // loop.
  while (pos <= doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? doc.size() + 1 : nl + 1;
    line = TrimSpace(line);
    // Lines are trimmed first, so leading blanks are allowed, and the first PRETTY_NAME line wins.
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      v = v.substr(1, v.size() - 2);
      // Single-quoted values are taken literally, with no escape processing.
      if (q == '\'') return std::string(v);
    }
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the next character kept, so a double-quoted value A \"B\"
      // yields A "B". A lone trailing backslash stays. Unquoted values are handled the same way.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  // With no PRETTY_NAME line, the result is an empty string.
  return {};
}

}  // namespace tq::platform
