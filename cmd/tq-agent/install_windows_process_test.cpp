// tq-agent.exe install / uninstall / purge against the service control
// manager and the machine's data directory (of this test's Wine prefix).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/paths.h"
#include "internal/base/proc.h"
#include "internal/base/win32.h"
#include "internal/platform/scm.h"
#include "internal/platform/service_control.h"

namespace tq::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult runAgent(const std::string& exe, const std::string& command) {
  auto r = RunProcess(Context::Background(), {exe, command}, RunOptions{.timeout = 120s});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return ProcessResult{};
  std::erase(r->output, '\r');
  return *r;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

bool eventSourceRegistered(const std::string& name) {
  HKEY key = nullptr;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + win32::Widen(name);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file, type = 0, types = 0, tsize = sizeof types;
  bool ok = RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size) ==
                ERROR_SUCCESS &&
            type == REG_EXPAND_SZ && std::wstring(file) == L"%SystemRoot%\\System32\\EventCreate.exe" &&
            RegQueryValueExW(key, L"TypesSupported", nullptr, nullptr, reinterpret_cast<BYTE*>(&types), &tsize) ==
                ERROR_SUCCESS &&
            types == 7;
  RegCloseKey(key);
  return ok;
}

constexpr wchar_t kSessionManager[] = L"System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

// The delete-at-reboot list: pairs of source and (empty) destination.
std::vector<std::wstring> pendingRenames() {
  std::vector<std::wstring> out;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return out;
  DWORD size = 0;
  if (RegQueryValueExW(key, kPendingRenames, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 0) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, kPendingRenames, nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &size) ==
        ERROR_SUCCESS) {
      buf.resize(size / sizeof(wchar_t));
      for (size_t at = 0; at < buf.size();) {
        size_t end = buf.find(L'\0', at);
        if (end == std::wstring::npos) end = buf.size();
        out.push_back(buf.substr(at, end - at));
        at = end + 1;
      }
    }
  }
  RegCloseKey(key);
  return out;
}

// Takes this test's pairs out of the list again (a later boot of the prefix
// would otherwise act on them).
void dropPendingRenames(const std::vector<std::wstring>& ours) {
  std::vector<std::wstring> all = pendingRenames();
  std::wstring kept;
  for (size_t i = 0; i + 1 < all.size(); i += 2) {
    if (all[i].empty() || std::find(ours.begin(), ours.end(), all[i]) != ours.end()) continue;
    kept += all[i] + L'\0' + all[i + 1] + L'\0';
  }
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  if (kept.empty()) {
    RegDeleteValueW(key, kPendingRenames);
  } else {
    kept += L'\0';
    RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                   static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

TEST(AgentInstall, InstallTwiceThenUninstallFromCurrentThenPurgeLeavesNothing) {
  // Tests that use the machine's data directory take turns.
  auto lock = LockFile::Acquire(std::string(std::getenv("TEMP")) + "\\tq-agent-machine-dirs.lock",
                                {.attempts = 1800, .retryDelay = 100ms});
  ASSERT_TRUE(lock && lock->has_value());

  const Context ctx = Context::Background();
  auto control = platform::NewScmServiceControl();
  const std::filesystem::path data(DataDir());
  const std::filesystem::path current = data / "current", exe = current / "tq-agent.exe";
  if (control->Registered(ctx, "tq-agent").value_or(false)) runAgent(TQ_AGENT_EXE, "uninstall");
  const std::set<std::string> before = entries(data);
  std::filesystem::create_directories(data);
  // The guard must already be in place; any program will do, it is not started.
  std::filesystem::copy_file(TQ_AGENT_EXE, data / "tq-agent-update.exe",
                             std::filesystem::copy_options::overwrite_existing);

  auto first = runAgent(TQ_AGENT_EXE, "install");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  for (const char* line : {"versioned layout ready", "agent service registered", "guard service registered",
                           "agent service started", "service installed successfully"})
    EXPECT_THAT(first.output, HasSubstr(line));
  EXPECT_TRUE(eventually(
      [&] {
        return control->Query(ctx, "tq-agent").value_or(platform::ServiceStatus{}).is(platform::ServiceState::Running);
      },
      20s));
  EXPECT_EQ(control->ImagePath(ctx, "tq-agent").value_or(""),
            fmt::format("\"{}\" run", (data / "current" / "tq-agent.exe").string()));
  EXPECT_EQ(control->ImagePath(ctx, "tq-agent-update").value_or(""),
            fmt::format("\"{}\"", (data / "tq-agent-update.exe").string()));
  EXPECT_TRUE(eventSourceRegistered("tq-agent"));
  EXPECT_TRUE(eventSourceRegistered("tq-agent-update"));
  const std::string built = contents(TQ_AGENT_EXE);
  EXPECT_TRUE(contents(data / "versions" / TQ_VERSION / "tq-agent.exe") == built);
  EXPECT_TRUE(contents(exe) == built);

  // Again over the running agent: nothing to copy or replace, both
  // registrations kept, the agent left running.
  auto second = runAgent(TQ_AGENT_EXE, "install");
  EXPECT_EQ(second.exit_code, 0) << second.output;
  for (const char* line : {"base binary already staged bit-for-bit; skipping copy", "agent service already registered",
                           "guard service already registered", "agent service already running"})
    EXPECT_THAT(second.output, HasSubstr(line));
  EXPECT_TRUE(control->Query(ctx, "tq-agent").value_or(platform::ServiceStatus{}).is(platform::ServiceState::Running));

  // Uninstall run from current\ itself: its own binary cannot go while it runs.
  auto removed = runAgent(exe.string(), "uninstall");
  EXPECT_EQ(removed.exit_code, 0) << removed.output;
  for (const char* line :
       {"service stopped before delete", "agent service unregistered", "guard service unregistered",
        "self-delete: deferred deletion of orphaned binary scheduled", "service uninstalled successfully"})
    EXPECT_THAT(removed.output, HasSubstr(line));
  EXPECT_FALSE(control->Registered(ctx, "tq-agent").value_or(true));
  EXPECT_FALSE(control->Registered(ctx, "tq-agent-update").value_or(true));
  EXPECT_FALSE(eventSourceRegistered("tq-agent"));
  EXPECT_FALSE(eventSourceRegistered("tq-agent-update"));
  EXPECT_FALSE(std::filesystem::exists(data / "versions"));
  // Marked for deletion at the next boot (Wine keeps the list too), and
  // deleted a few seconds after the uninstall exited. Wine also carries the
  // list out whenever a wineserver starts on the prefix, which a test running
  // beside this one can cause: an entry already carried out is gone instead.
  const std::vector<std::wstring> ours{L"\\??\\" + exe.wstring(), L"\\??\\" + current.wstring()};
  const std::vector<std::wstring> pending = pendingRenames();
  for (const auto& path : ours) {
    bool listed = std::find(pending.begin(), pending.end(), path) != pending.end();
    bool gone = !std::filesystem::exists(path.substr(4));
    EXPECT_TRUE(listed || gone) << win32::Narrow(path);
  }
  dropPendingRenames(ours);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(current); }, 30s)) << "current\\ is still there";

  auto purged = runAgent(TQ_AGENT_EXE, "purge");
  EXPECT_EQ(purged.exit_code, 0) << purged.output;
  EXPECT_THAT(purged.output, HasSubstr("purge: identity/config/logs removed"));
  EXPECT_THAT(purged.output, Not(HasSubstr("level=WARN")));
  // Only what the test put there, and what was there before and is not the
  // agent's to remove, is left.
  std::set<std::string> expected = before;
  expected.insert("tq-agent-update.exe");
  for (const char* gone : {"current", "versions", "logs", "credentials.json", "update.json"}) expected.erase(gone);
  EXPECT_EQ(entries(data), expected);

  std::error_code ec;
  std::filesystem::remove(data / "tq-agent-update.exe", ec);
  if (before.empty()) std::filesystem::remove(data, ec);
}

}  // namespace
}  // namespace tq::cli
