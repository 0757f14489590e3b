#include "internal/diag/service.h"

#include "internal/base/fs.h"
#include "internal/base/path_join.h"

#include <system_error>

#include <fmt/format.h>

namespace tq::diag {

namespace {

std::string payloadString(const std::optional<OrderedJson>& payload, const char* key) {
  if (!payload || !payload->is_object()) return "";
  auto it = payload->find(key);
  if (it == payload->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string joined(const std::optional<std::vector<std::string>>& v) {
  std::string s;
  if (!v) return s;
  for (const auto& e : *v) s += (s.empty() ? "" : ",") + e;
  return s;
}

}  // namespace

std::string diagBundleDir(const platform::Platform* plat) {
  return plat ? JoinPath(plat->DataDir(), "diagnostics") : tempDir() + "/tq-agent-diagnostics";
}

Service::Service(ServiceOptions opts) : opts_(std::move(opts)) {
  if (opts_.bundleDir.empty()) opts_.bundleDir = diagBundleDir(opts_.platform.get());
  // Work files left by an agent that died mid-collection belong to nobody
  // now; without this they would pile up in the diagnostics directory.
  std::string pattern;
  for (char c : opts_.bundleDir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  if (auto stale = globPaths(pattern + "/bundle-*.tar.gz.tmp")) {
    for (const auto& p : *stale) bestEffort(RemoveFile(p));
  }
}

Service::~Service() { wait(); }

bool Service::start(const Context& ctx, const broker::AgentCommand& cmd, const std::string& bundleID, Done done) {
  if (!opts_.collector) return false;
  std::lock_guard lock(mu_);
  // Join the tasks that have ended.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::thread([this, ctx, cmd, bundleID, done = std::move(done), finished] {
                            done(runCollectDiagnostics(ctx, bundleID, cmd));
                            finished->store(true);
                          }),
                          finished});
  } catch (const std::system_error& e) {
    opts_.logger.Error("diagnostics task could not start", "bundle_id", bundleID, "error", std::string(e.what()));
    return false;
  }
  return true;
}

void Service::wait() {
  std::vector<Task> running;
  {
    std::lock_guard lock(mu_);
    running.swap(tasks_);
  }
  for (auto& t : running) t.thread.join();
}

broker::CommandResult Service::runCollectDiagnostics(const Context& ctx, const std::string& bundleID,
                                                     const broker::AgentCommand& cmd) const {
  broker::CommandResult result;
  result.command_id = cmd.id;
  result.status = "success";
  const std::string url = payloadString(cmd.payload, "presigned_put_url");
  const Scope scope = ScopeFromPayload(cmd.payload);
  opts_.logger.Info("collecting diagnostics", "bundle_id", bundleID, "components", joined(scope.Components),
                    "since_hours", scope.SinceHours, "include_dumps", scope.IncludeDumps, "local_fallback",
                    url.empty());

  auto fail = [&](std::string_view stage, const Error& err) {
    opts_.logger.Error(fmt::format("diagnostics {} failed", stage), "bundle_id", bundleID, "error", err);
    result.status = "error";
    result.message = fmt::format("{}: {}", stage, err.message());
    OrderedJson r = OrderedJson::object();
    r["status"] = "error";
    r["bundle_id"] = bundleID;
    r["error"] = result.message;
    result.result = std::move(r);
    return result;
  };

  Bundle b = opts_.collector->Collect(ctx, bundleID, scope);
  auto packed = PackToFile(b, opts_.bundleDir);
  if (!packed) return fail("pack", packed.error());
  UploadTarget target{opts_.http ? &*opts_.http : nullptr, opts_.platform.get(), opts_.logger};
  auto delivered = Upload(ctx, target, bundleID, packed->size, url, packed->path);
  if (!delivered) return fail("upload", delivered.error());

  result.message = fmt::format("diagnostics bundle {} ready ({}, {} bytes, {} secrets masked)", bundleID,
                               delivered->mode, delivered->size, b.Redactions);
  OrderedJson r = OrderedJson::object();
  r["status"] = "success";
  r["bundle_id"] = bundleID;
  r["message"] = result.message;
  if (delivered->size > 0) r["size_bytes"] = delivered->size;
  r["storage_mode"] = delivered->mode;
  if (!delivered->localPath.empty()) r["local_path"] = delivered->localPath;
  if (b.Redactions > 0) r["redactions"] = b.Redactions;
  r["manifest"] = bundleManifestSummary(b.Manifest);
  result.result = std::move(r);
  opts_.logger.Info("diagnostics ready", "bundle_id", bundleID, "storage_mode", delivered->mode, "size_bytes",
                    delivered->size, "redactions", b.Redactions);
  return result;
}

}  // namespace tq::diag
