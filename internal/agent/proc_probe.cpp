/*
 * Portable helpers for the local probe. One extracts the streaming server's executable name from
 * config JSON, and ProcProbe caches it by file stamp. Others parse Windows "wts:<n>" handles and
 * match them against a session list. The rest parse Linux sources: X display names, /proc stat
 * lines, NUL-separated environment blocks, login.defs UID_MIN and Xorg command lines. Apart from
 * serverExeName's file read and serverName's cache guarded by nameMu_, each function depends only
 * on its arguments.
 */
#include "internal/agent/proc_probe.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/fs.h"
#include "internal/base/gostyle.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace tq::agent {

namespace {

// The whole text must be decimal digits in uint32 range. Signs, spaces or overflow give none.
std::optional<uint32_t> parseU32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Example: server_exe "C:\\Tools\\Server.EXE" gives "server.exe". Text that fails to parse becomes
// null JSON and selects the fallback.
std::string serverExeNameFrom(const std::optional<std::string>& configText, std::string_view fallback) {
  std::string exe(fallback);
  if (configText) {
    auto parsed = ParseJSON(*configText);  // the service's file: depth-limited like any outside input
    OrderedJson j = parsed ? std::move(*parsed) : OrderedJson();
    if (j.is_object()) {
      auto it = j.find("server_exe");
      if (it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) exe = it->get<std::string>();
    }
  }
  // Backslashes become slashes first, so Windows and POSIX paths split at the same place.
  std::replace(exe.begin(), exe.end(), '\\', '/');
  auto slash = exe.rfind('/');
  if (slash != std::string::npos) exe.erase(0, slash + 1);
  return ToLower(exe);
}

std::string serverExeName(const std::string& configPath) {
  auto text = ReadFile(configPath);
  return serverExeNameFrom(text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

// The file is read outside nameMu_, so concurrent cache misses may each read it, and the last
// Store wins.
std::string ProcProbe::serverName() const {
  auto stamp = StampOf(configPath_);
  {
    std::lock_guard lk(nameMu_);
    if (const auto* name = name_.Find(stamp)) return *name;
  }
  std::string name = serverExeName(configPath_);
  std::lock_guard lk(nameMu_);
  name_.Store(stamp, name);
  return name;
}

// --- Windows sessions ----------------------------------------------------------

std::optional<uint32_t> parseWTSDisplayToken(std::string_view text) {
  // "wts:3" gives 3. "wts: 3" and "WTS:3" give none because the prefix is case-sensitive and
  // parseU32 rejects inner spaces.
  text = TrimSpace(text);
  if (!text.starts_with("wts:")) return std::nullopt;
  return parseU32(text.substr(4));
}

std::string bareSAMName(std::string_view name) {
  name = TrimSpace(name);
  // The '@' suffix is cut before the domain prefix, so "CORP\\ann@corp" also gives "ann".
  if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (auto bs = name.rfind('\\'); bs != std::string_view::npos) name = name.substr(bs + 1);
  return std::string(TrimSpace(name));
}

bool wtsOccupied(const WtsSession& s) {
  // Session 0 never counts, nor does a session with a blank user.
  return s.ID != 0 && (s.State == kWTSActive || s.State == kWTSDisconnected) && !TrimSpace(s.User).empty();
}

Result<bool> wtsDesktopAlive(const std::vector<WtsSession>& sessions, std::string_view display) {
  auto id = parseWTSDisplayToken(display);
  if (!id) {
    return Fail(Error::Wrapped(fmt::format("{} is not a Windows session handle: {}", Quote(display),
                                           tqservice::ErrLocalProbeUnsupported.message()),
                               tqservice::ErrLocalProbeUnsupported));
  }
  for (const auto& s : sessions) {
    if (s.ID == *id) return wtsOccupied(s);
  }
  // An id absent from the list means no live desktop, not an error.
  return false;
}

// Compares bare account names case-insensitively and returns the first occupied match in list
// order. No match returns an empty string, not an error.
Result<std::string> wtsDesktopForUser(const std::vector<WtsSession>& sessions, std::string_view username) {
  std::string want = ToLower(bareSAMName(username));
  if (want.empty()) return Fail(Error("username is empty"));
  for (const auto& s : sessions) {
    if (s.ID == 0) continue;
    if (ToLower(bareSAMName(s.User)) == want && wtsOccupied(s)) return fmt::format("wts:{}", s.ID);
  }
  return std::string();
}

// Returns the first occupied session in list order, or an empty owner when there is none.
tqservice::DesktopOwner wtsAnyDesktop(const std::vector<WtsSession>& sessions) {
  for (const auto& s : sessions) {
    if (wtsOccupied(s)) return {fmt::format("wts:{}", s.ID), s.User};
  }
  return {};
}

// --- Linux parsers ---------------------------------------------------------------

std::optional<uint32_t> parseXDisplay(std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    // The screen part must be numeric but is discarded: ":1.0" gives 1, while ":1." gives none.
    if (!parseU32(text.substr(dot + 1))) return std::nullopt;
    text = text.substr(0, dot);
  }
  return parseU32(text);
}

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) S ppid ..." where comm may itself hold ") ".
  auto open = text.find('(');
  // rfind takes the last ')', so a comm containing ") " stays whole.
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Fields after comm, counted from 3 (state) in proc(5); starttime is 22.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view tok = rest.substr(pos, end - pos);
    ++field;
    if (field == 3) {
      st.state = tok.empty() ? 0 : tok.front();
    } else if (field == 22) {
      // Only a leading digit run is required, and trailing characters in the token are not
      // checked.
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), st.startTicks, 10);
      if (ec != std::errc()) return std::nullopt;
      return st;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string> environValue(std::string_view block, std::string_view key) {
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\0', pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view kv = block.substr(pos, end - pos);
    // Requiring '=' right after the key keeps "PATH" from matching "PATHX=…". "K=" gives an empty
    // value, and the first match wins.
    if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=') {
      return std::string(kv.substr(key.size() + 1));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

uint32_t uidMinFrom(const std::optional<std::string>& loginDefs) {
  uint32_t uidMin = 1000;
  if (!loginDefs) return uidMin;
  for (std::string_view rest = *loginDefs; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("UID_MIN")) continue;
    line.remove_prefix(7);
    // A comment such as "#UID_MIN 500" is skipped because the line must start with UID_MIN. A
    // value that does not parse leaves the previous one in place.
    if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;  // e.g. UID_MINIMUM
    if (auto v = parseU32(TrimSpace(line))) uidMin = *v;                          // the last setting wins
  }
  return uidMin;
}

std::optional<uint32_t> xorgDisplayFromCmdline(std::string_view cmdline) {
  // With no NUL at all there are no arguments, and the result is none.
  size_t pos = cmdline.find('\0');  // skip the program name
  while (pos != std::string_view::npos && pos < cmdline.size()) {
    size_t start = pos + 1;
    size_t end = cmdline.find('\0', start);
    std::string_view arg = cmdline.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Arguments like ":abc" fail parseXDisplay and the scan continues. For example,
    // "Xorg\0-nolisten\0tcp\0:1\0vt2" gives 1.
    if (arg.starts_with(':')) {
      if (auto n = parseXDisplay(arg)) return n;
    }
    pos = end;
  }
  return std::nullopt;
}

}  // namespace tq::agent
