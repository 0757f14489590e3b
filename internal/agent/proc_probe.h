// ProcProbe: the local probe the agent installs. It walks the process table
// for the streaming server that the TQ Service's config.json names and looks
// for live user desktops. On Linux a desktop is an X display ":<n>" of a
// running Xorg; on Windows it is a Terminal Services session "wts:<n>".
//
// The pure pieces of both platforms (name rules, handle parsing, desktop
// lookups over a session list) are portable and live in proc_probe.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/file_stamp.h"
#include "internal/tqservice/local_probe.h"

namespace tq::agent {

// server_exe when config.json does not name one (per OS).
extern const std::string_view kDefaultServerExe;

// The streaming server's executable name as the walk compares it: the last
// path element of server_exe (either kind of slash), lower-cased. A config
// that is absent, not a JSON object, or lacks a non-empty string server_exe
// selects `fallback`.
std::string serverExeNameFrom(const std::optional<std::string>& configText,
                              std::string_view fallback = kDefaultServerExe);
// The same, reading the file afresh.
std::string serverExeName(const std::string& configPath);

// --- Windows Terminal Services sessions (portable logic) --------------------

inline constexpr uint32_t kWTSActive = 0;
inline constexpr uint32_t kWTSDisconnected = 4;

struct WtsSession {
  uint32_t ID = 0;
  uint32_t State = 0;
  std::string User;
};

// "wts:<n>" with surrounding white space ignored.
std::optional<uint32_t> parseWTSDisplayToken(std::string_view text);
// DOMAIN\account, account@domain and account all give "account".
std::string bareSAMName(std::string_view name);
// Not the services session, active or disconnected, and owned by somebody.
bool wtsOccupied(const WtsSession& s);
[[nodiscard]] Result<bool> wtsDesktopAlive(const std::vector<WtsSession>& sessions, std::string_view display);
[[nodiscard]] Result<std::string> wtsDesktopForUser(const std::vector<WtsSession>& sessions, std::string_view username);
tqservice::DesktopOwner wtsAnyDesktop(const std::vector<WtsSession>& sessions);

// --- Linux process table (pure parsers) -------------------------------------

// ":<n>" or ":<n>.<screen>", white space around ignored → n.
std::optional<uint32_t> parseXDisplay(std::string_view text);

// The fields of /proc/<pid>/stat the probe uses.
struct ProcStat {
  std::string comm;
  char state = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};
std::optional<ProcStat> parseProcStat(std::string_view text);

// The value of `key` in a NUL-separated environment block.
std::optional<std::string> environValue(std::string_view block, std::string_view key);

// The display an Xorg command line serves: the first argument after the
// program name that is ":<n>" (n as text, without screen), or none.
std::optional<uint32_t> xorgDisplayFromCmdline(std::string_view cmdline);

// The lowest uid of a regular user: UID_MIN of a login.defs text, 1000 when
// the text is absent or does not set it. Displays of lower uids (a display
// manager's greeter) are not session desktops.
uint32_t uidMinFrom(const std::optional<std::string>& loginDefs);

// --- The probe ----------------------------------------------------------------

// Every call re-reads the system, so calls from several threads may overlap;
// the only state is what the last LiveScan found, for Recheck.
class ProcProbe final : public tqservice::LocalScanProbe {
 public:
  // config.json in the TQ Service's directory.
  ProcProbe();
  // procRoot stands in for /proc (tests build a table of their own).
  explicit ProcProbe(std::string configPath, std::string procRoot = "/proc")
      : configPath_(std::move(configPath)), procRoot_(std::move(procRoot)) {}

  [[nodiscard]] Result<tqservice::DesktopOwner> AnySessionDesktop() const override;
  [[nodiscard]] Result<bool> JITAccountLeft(const std::string& username) const override;
  [[nodiscard]] Result<std::vector<tqservice::LocalSession>> LiveSessions() const override;
  bool Supported() const override { return true; }
  bool TrailingResidue() const override { return true; }
  [[nodiscard]] Result<std::string> XorgDisplayForUser(const std::string& username) const override;
  [[nodiscard]] Result<bool> XorgOnDisplay(const std::string& display) const override;
  [[nodiscard]] Result<tqservice::LocalScan> LiveScan() const override;
  // Each server of the last walk checked through its held /proc directory
  // alone: still running, same exe link, same session id, user and display.
  [[nodiscard]] std::optional<tqservice::LocalScan> Recheck() const override;

  const std::string& configPath() const { return configPath_; }
  // Walks of the process table by LiveScan so far.
  uint64_t walks() const { return walks_.load(std::memory_order_relaxed); }

 private:
  struct SeenServer {
    // The process's own /proc directory, held open: once the process is
    // gone every read through it fails, even when its pid is reused.
    std::shared_ptr<const UniqueFd> dir;
    std::string exe;  // the link's target as read
    tqservice::LocalSession session;
  };
  struct LastWalk {
    std::string name;  // server_exe it looked for
    int64_t unreadable = 0;
    std::vector<SeenServer> servers;
  };

  // server_exe from config.json, read again only when the file changed.
  std::string serverName() const;

  std::string configPath_;
  std::string procRoot_;
  mutable std::mutex nameMu_;
  mutable StampedValue<std::string> name_;
  mutable std::atomic<uint64_t> walks_{0};
  mutable std::mutex lastMu_;
  mutable std::optional<LastWalk> last_;
};

// The stop's escalation hook: ends the desktop named by `display`. On Linux
// SIGTERM to the display's Xorg, SIGKILL to what is left after `grace`; the
// ids signalled are returned even when a later step fails.
struct KillResult {
  std::vector<int64_t> pids;
  std::optional<Error> err;
};
KillResult killXorgOnDisplay(const std::string& display, std::chrono::nanoseconds grace);

}  // namespace tq::agent
