// The producers of generated bundle content: journal extracts, the system and
// network summaries, the metrics snapshot and the applied policies.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/gostyle.h"
#include "internal/base/proc.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/diag/collect.h"
#include "internal/diag/files.h"

namespace tq::diag {

const Error ErrNoEntries = Error::Sentinel("no entries in window");

namespace {
constexpr auto kCommandBudget = std::chrono::seconds(5);

}  // namespace

CommandRunner processRunner(size_t maxOutput) {
  return [maxOutput](const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.max_output = maxOutput;
    o.env = {{"LC_ALL", "C"}};
    auto r = RunProcess(ctx, argv, o);
    if (!r) return CommandOutput{"", r.error()};
    return CommandOutput{std::move(r->output), r->ExitError()};
  };
}

std::string headLines(std::string_view data, size_t n) {
  if (n >= data.size()) return std::string(data);
  std::string_view head = data.substr(0, n);
  if (data[n] == '\n') return std::string(head) + "\n";  // the cut falls on a line end: keep that line
  size_t lf = head.rfind('\n');
  return std::string(lf == std::string_view::npos ? head : head.substr(0, lf + 1));
}

int64_t countLines(std::string_view data) {
  if (data.empty()) return 0;
  int64_t n = static_cast<int64_t>(std::count(data.begin(), data.end(), '\n'));
  return data.back() == '\n' ? n : n + 1;
}

std::string trimErrOutput(std::string_view output) {
  std::string_view s = TrimSpace(output);
  s = s.substr(0, s.find('\n'));
  if (s.size() > 200) return std::string(s.substr(0, 200)) + "…";
  return std::string(s);
}

Result<Capture> finishCapture(std::string output, int64_t cap) {
  std::string_view trimmed = output;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "-- No entries --") return Fail(ErrNoEntries);
  Capture c;
  if (cap > 0 && static_cast<int64_t>(output.size()) > cap) {
    // Newest first: keep the newest whole lines that fit.
    c.text = headLines(output, static_cast<size_t>(cap));
    c.cut = true;
  } else {
    c.text = std::move(output);
  }
  c.lines = countLines(c.text);
  return c;
}

std::string systemInfo(const platform::Platform* plat, SysTime now) {
  std::string s = "# system info\n";
  s += fmt::format("os: {}\narch: {}\n", HostOS(), HostArch());
  if (plat) {
    for (const auto& [k, v] : plat->OSInfo()) s += fmt::format("{}: {}\n", k, v);
    if (auto h = plat->Hostname()) s += "hostname: " + *h + "\n";
  }
  s += "collected_at: " + FormatRFC3339(now) + "\n";
  return s;
}

std::string networkInfo(const Context& ctx, const CommandRunner& run) {
  std::string s;
  for (const NetworkCommand& c : networkCommands()) {
    std::string line;
    for (const auto& w : c.words) line += (line.empty() ? "" : " ") + w;
    s += fmt::format("\n===== {} ({}) =====\n", c.label, line);
    auto [cctx, cancel] = WithTimeout(ctx, kCommandBudget);
    CommandOutput out = run(cctx, c.words[0], std::vector<std::string>(c.words.begin() + 1, c.words.end()));
    cancel();
    if (out.error) {
      s += "(error: " + c.words[0] + ": " + out.error->message() + ")\n";
      continue;
    }
    s += out.output;
    if (out.output.empty() || out.output.back() != '\n') s += "\n";
  }
  return s;
}

Result<std::string> metricsSnapshot(const std::function<Result<MetricsFigures>()>& metrics, SysTime now) {
  if (!metrics) return Fail("system metrics are not available");
  TQ_ASSIGN_OR_RETURN(MetricsFigures m, metrics());
  OrderedJson j = OrderedJson::object();  // members in sorted order
  j["collected_at"] = FormatRFC3339(now);
  j["cpu_percent"] = m.cpuPercent;
  j["disk_total_gb"] = m.diskTotalGB;
  j["disk_used_gb"] = m.diskUsedGB;
  j["memory_total_mb"] = m.memoryTotalMB;
  j["memory_used_mb"] = m.memoryUsedMB;
  return DumpIndent(j, "  ");
}

namespace {
// Members of every object in sorted key order.
OrderedJson sortedKeys(const OrderedJson& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    OrderedJson out = OrderedJson::object();
    for (const auto& k : keys) out[k] = sortedKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}
}  // namespace

std::string appliedPolicies(const std::function<std::optional<OrderedJson>()>& provider, Redactor& masker) {
  std::optional<OrderedJson> p;
  if (provider) p = provider();
  if (!p || p->is_null() || (p->is_object() && p->empty())) {
    p = OrderedJson{{"note", "no governance applied yet (safe defaults in effect)"}};
  }
  std::string text;
  try {
    text = DumpIndent(sortedKeys(*p), "  ");
  } catch (const std::exception&) {
    return "{}";
  }
  return masker.Redact(text);
}

OrderedJson sortedJSON(const OrderedJson& v);  // collect.cpp uses the same ordering
OrderedJson sortedJSON(const OrderedJson& v) { return sortedKeys(v); }

}  // namespace tq::diag
