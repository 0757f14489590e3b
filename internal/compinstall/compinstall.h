// The agent's direct touches on the streaming service outside its HTTP API:
// SSO switched on in its config.json, and whether its streaming server runs.
// (Its restart goes through service control: agent::RestartTQService.)
// Nothing here logs or keeps state; callers decide about both.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/tqservice/local_probe.h"

namespace tq::compinstall {

// config.json in the streaming service's directory.
std::string ConfigPath();

// Makes sure config.json has sso.enabled = true; true only when the file was
// rewritten. A missing file is nothing to do; a file that is not a JSON
// object is left untouched and reported.
[[nodiscard]] Result<bool> EnsureSSOEnabled();
[[nodiscard]] Result<bool> ensureSSOEnabledAt(const std::string& path);

struct SSOEdit {
  std::string content;
  bool changed = false;
};
// The edit itself. A rewrite re-encodes the whole object the way the
// streaming service's own tooling does: members sorted by key at every
// level, four-blank indentation, no final line feed, numbers as doubles in
// shortest form, <>& and U+2028/U+2029 as \u escapes.
[[nodiscard]] Result<SSOEdit> setSSOEnabled(std::string_view content);

// A string member of the config file: "" when the file is missing or the
// member is absent or not a string.
[[nodiscard]] Result<std::string> readConfigStringField(const std::string& path, const std::string& key);

// Replaces path durably (temp "<name>.tmp-<random>" beside it, flushed,
// given `perm`, renamed over it, directory flushed).
[[nodiscard]] Status atomicWriteFile(const std::string& path, std::string_view data, uint32_t perm);

// Nothing to repair on this platform: always false.
[[nodiscard]] Result<bool> EnsureServerDir();

// Whether the streaming server named by config.json runs, by the probe's
// process walk. A candidate that cannot be inspected counts as running: a
// restart must not cut a stream we merely failed to see.
[[nodiscard]] Result<bool> StreamingServerRunning(const tqservice::LocalProbe* probe);

}  // namespace tq::compinstall
