/*
 * Switches on sso.enabled in the streaming service's config.json and answers small questions about
 * that file and about the server process. ensureSSOEnabledAt reads the file and hands the text to
 * setSSOEnabled, which parses it, bounds its nesting with depthOf and re-encodes it through
 * normalized only when a change is needed. The result is then written back with atomicWriteFile,
 * keeping the file's permission bits. Read and parse failures are wrapped with the path or step,
 * and nothing is written.
 */
#include "internal/compinstall/compinstall.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"

namespace tq::compinstall {

namespace {

// Mode for the rewritten file when the existing file's permissions cannot be read.
constexpr uint32_t kDefaultConfigPerm = 0644;
// Deeper documents are refused rather than recursed into; the service's own
// configuration is nowhere near this.
constexpr int kMaxDepth = 1000;

// Measures nesting with an explicit stack instead of recursion, so a very deep document cannot
// exhaust the call stack. Only objects and arrays count: {"a":[1]} gives 2. The walk stops as soon
// as the limit is passed, so values above kMaxDepth + 1 are not measured exactly.
int depthOf(const OrderedJson& root) {
  int deepest = 0;
  std::vector<std::pair<const OrderedJson*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    if (deepest > kMaxDepth) break;
    for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return deepest;
}

// The decoded form the rewrite encodes: objects with sorted members and
// every number a double.
OrderedJson normalized(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      std::map<std::string, const OrderedJson*> sorted;
      // std::map orders the keys by std::string comparison, which gives ascending byte order
      // whatever the input order.
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      OrderedJson out = OrderedJson::object();
      for (const auto& [k, m] : sorted) out[k] = normalized(*m);
      return out;
    }
    case OrderedJson::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& e : v) out.push_back(normalized(e));
      return out;
    }
    // Integers become doubles, so the dump prints them in the double's shortest form; 2 is still
    // written as 2.
    case OrderedJson::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case OrderedJson::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    default:
      return v;
  }
}

}  // namespace

std::string ConfigPath() { return TQServiceDir() + "/config.json"; }

// Empty text and a JSON null both start from an empty object; any other non-object root is refused
// as a type error.
Result<SSOEdit> setSSOEnabled(std::string_view content) {
  OrderedJson obj = OrderedJson::object();
  if (!content.empty()) {
    auto doc = ParseJSON(content);
    if (!doc) return Fail(Wrap(doc.error(), "parsing config.json"));
    // Checked before normalized runs, because that function recurses once per level.
    if (depthOf(*doc) > kMaxDepth) {
      return Fail(Wrap(Error(fmt::format("nesting deeper than {} levels", kMaxDepth)), "parsing config.json"));
    }
    if (doc->is_object()) {
      obj = std::move(*doc);
    } else if (!doc->is_null()) {
      return Fail(Wrap(JsonValueTypeError(*doc, "map[string]interface {}"), "parsing config.json"));
    }
  }
  OrderedJson sso = OrderedJson::object();
  // An sso that is missing or is not an object is replaced by an empty object, so a value such as
  // false is dropped.
  if (auto it = obj.find("sso"); it != obj.end() && it->is_object()) sso = *it;
  // Only the boolean true counts as enabled; "yes" or 1 lead to a rewrite. When it is already on,
  // the original text is returned byte for byte, so the file's layout is kept.
  if (auto en = sso.find("enabled"); en != sso.end() && en->is_boolean() && en->get<bool>()) {
    return SSOEdit{std::string(content), false};
  }
  sso["enabled"] = true;
  obj["sso"] = std::move(sso);
  // The whole document is re-encoded, so sorting and number form change even for members that were
  // not touched.
  return SSOEdit{DumpIndent(normalized(obj), "    "), true};
}

Status atomicWriteFile(const std::string& path, std::string_view data, uint32_t perm) {
  ReplaceOptions opts;
  opts.perm = perm;
  // ReplaceFile is told not to report errors from syncing the directory.
  opts.dirSyncErrors = false;
  // Prefixes each failure with the step that failed and the target path; the rename and any other
  // step share the last message.
  opts.wrap = [&path](FileStep step, const Error& err, const std::string&) {
    switch (step) {
      case FileStep::kOpen:
        return Wrap(err, fmt::format("creating temp for {}", path));
      case FileStep::kWrite:
        return Wrap(err, fmt::format("writing temp for {}", path));
      case FileStep::kSync:
        return Wrap(err, fmt::format("fsync temp for {}", path));
      case FileStep::kClose:
        return Wrap(err, fmt::format("closing temp for {}", path));
      case FileStep::kChmod:
        return Wrap(err, fmt::format("chmod temp for {}", path));
      default:
        return Wrap(err, fmt::format("atomic rename to {}", path));
    }
  };
  return ReplaceFile(path, data, opts);
}

Result<bool> ensureSSOEnabledAt(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) {
    // A missing file means the service is not installed: there is nothing to do and no error.
    if (Is(content.error(), ErrNotExist)) return false;
    return Fail(Wrap(content.error(), fmt::format("reading {}", path)));
  }
  auto edit = setSSOEnabled(*content);
  if (!edit) return Fail(Wrap(edit.error(), fmt::format("editing {}", path)));
  if (!edit->changed) return false;
  uint32_t perm = kDefaultConfigPerm;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Keeps the existing permission bits, including setuid, setgid and sticky (07777); if the status
  // call fails, the default 0644 is used.
  if (!ec) perm = static_cast<uint32_t>(st.permissions()) & 07777;
  TQ_TRY(atomicWriteFile(path, edit->content, perm));
  return true;
}

Result<bool> EnsureSSOEnabled() { return ensureSSOEnabledAt(ConfigPath()); }

Result<std::string> readConfigStringField(const std::string& path, const std::string& key) {
  auto content = ReadFile(path);
  if (!content) {
    // A missing file, a null document, an absent member and a non-string member all read as "".
    if (Is(content.error(), ErrNotExist)) return std::string();
    return Fail(Wrap(content.error(), fmt::format("reading {}", path)));
  }
  auto doc = ParseJSON(*content);
  if (!doc) return Fail(Wrap(doc.error(), fmt::format("parsing {}", path)));
  if (!doc->is_object()) {
    if (doc->is_null()) return std::string();
    return Fail(Wrap(JsonValueTypeError(*doc, "map[string]interface {}"), fmt::format("parsing {}", path)));
  }
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Result<bool> EnsureServerDir() { return false; }

Result<bool> StreamingServerRunning(const tqservice::LocalProbe* probe) {
  auto scan = tqservice::liveScan(probe);
  if (!scan) return Fail(Wrap(scan.error(), "process snapshot"));
  // An unreadable process counts as running, so in doubt the answer is true.
  return !scan->Sessions.empty() || scan->Unreadable > 0;
}

}  // namespace tq::compinstall
