/*
 * Builds one diagnostics bundle under a 90-second deadline. Collector::Collect walks the requested
 * components in a fixed order. For each it adds journal captures, log files from directories and
 * glob patterns, and generated text or JSON into a single Collection. That Collection owns the
 * bundle, a redactor that masks streamed text, the scope's byte budget and the set of file paths
 * already taken. Once a text artifact hits the budget, full_ is set, and later text and file
 * artifacts are only listed under truncated. Every source gets a SourceReport whose note explains
 * why nothing was stored. ScopeFromPayload turns the broker payload into the Scope.
 */
#include "internal/diag/collect.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/paths.h"
#include "internal/base/text.h"
#include "internal/base/version.h"
#include "internal/diag/files.h"
#include "internal/manifest/manifest.h"

namespace tq::diag {

// Used below to dump the behavioural manifest.
OrderedJson sortedJSON(const OrderedJson& v);

namespace {

// The deadline for the whole collection, applied once through WithTimeout in Collect.
constexpr auto kCollectBudget = std::chrono::seconds(90);

// These notes are copied as they are into reports. kNoLogs takes the component name through its {}
// placeholder.
const char* kNoLogs = "нет логов {} ни из одного источника";
const char* kNoCoreLogs = "нет логов tq-core (нет активной сессии)";
const char* kDirEmpty = "каталог пуст или нет файлов в окне";
const char* kOutsideWindow = "файлы есть, но вне окна since_hours";
const char* kNoMatch = "нет файлов по шаблону";
// Not the window note: these files were there and in the window.
const char* kDroppedByCap = "файлы не вошли: достигнут общий лимит бандла (bundle cap)";
const char* kAlreadyTaken = "файлы уже взяты предыдущим источником";

// One file's outcome in a source loop.
struct FileOutcome {
  // files is 0 or 1. roomLeft false tells the caller's loop to stop reading further files.
  int64_t files = 0;
  int64_t bytes = 0;
  bool roomLeft = true;
  bool droppedByCap = false;
  bool alreadyTaken = false;
};

// The state of one collection.
class Collection {
 public:
  // The budget comes from the scope. A file spool is used only when spoolDir is set and can be
  // created. Otherwise, or if the file spool cannot be opened, the default memory spool stays.
  Collection(const CollectorOptions& o, const Context& ctx, const Scope& scope)
      : o_(o), ctx_(ctx), budget_(scope.maxBytes()) {
    if (!o.spoolDir.empty() && MkdirAll(o.spoolDir, 0700)) {
      if (auto s = newFileSpool(o.spoolDir)) b_.spool = *s;
    }
  }

  Bundle& bundle() { return b_; }
  Redactor& masker() { return red_; }
  int64_t used() const { return used_; }

  // addArtifact over a stream: masks, stores within the bundle cap, and
  // stops at the first cut (later artifacts only record the cap).
  // Returns (bytes stored, room left) or the read error.
  Result<std::pair<int64_t, bool>> addText(const std::string& name,
                                           const std::function<Result<size_t>(char*, size_t)>& read) {
    // Once the bundle is full, each later text artifact is only listed under truncated and reports
    // 0 bytes with no room left.
    if (full_ || used_ >= budget_) {
      full_ = true;
      b_.Manifest.truncated.push_back(name + " (bundle cap)");
      return std::pair<int64_t, bool>{0, false};
    }
    const uint64_t start = b_.spoolEnd;
    const int64_t room = budget_ - used_;
    int64_t written = 0;
    int64_t lastLF = -1;
    bool cut = false;
    // Masked pieces are written straight into the spool at start + written. After the cut, the
    // rest of the stream still passes through the redactor, so the redaction count covers the
    // whole input.
    Status st = red_.RedactStream(read, [&](std::string_view piece) -> Status {
      if (cut) return Ok();  // masked for the count, not stored
      std::string_view keep = piece;
      if (written + static_cast<int64_t>(piece.size()) > room) {
        // Example: room 100, 90 bytes already written and a 30-byte piece gives keep = 10, and the
        // cut begins.
        keep = piece.substr(0, static_cast<size_t>(room - written));
        cut = true;
      }
      TQ_TRY(b_.spool->writeAt(start + static_cast<uint64_t>(written), keep));
      size_t lf = keep.rfind('\n');
      // Keeps the offset of the last line feed among the stored bytes, so a cut artifact can end
      // on a whole line.
      if (lf != std::string_view::npos) lastLF = written + static_cast<int64_t>(lf);
      written += static_cast<int64_t>(keep.size());
      return Ok();
    });
    if (!st) return Fail(st.error());
    int64_t size = written;
    if (cut) {
      // A cut artifact is shortened to end just after its last line feed. For example, 100 bytes
      // written with the last LF at 79 gives size 80. With no LF past offset 0, the partial line
      // is kept.
      if (lastLF > 0) size = lastLF + 1;
      b_.Manifest.truncated.push_back(name + " (bundle cap)");
      full_ = true;
    }
    b_.Artifacts.push_back(Artifact{name, start, static_cast<uint64_t>(size)});
    b_.Manifest.files.push_back(ManifestFile{name, size});
    // spoolEnd follows the kept size, so bytes trimmed after the last line are overwritten by the
    // next artifact.
    b_.spoolEnd = start + static_cast<uint64_t>(size);
    used_ += size;
    // Room is left only when there was no cut and the budget is not used up exactly.
    return std::pair<int64_t, bool>{size, !full_ && used_ < budget_};
  }

  std::pair<int64_t, bool> addTextString(const std::string& name, std::string_view text) {
    size_t at = 0;
    // Serves the string in cap-sized pieces and returns 0 once `at` reaches the end, which ends
    // the stream.
    auto r = addText(name, [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, text.size() - at);
      std::copy_n(text.data() + at, n, buf);
      at += n;
      return n;
    });
    // On an error, 0 bytes are reported with room still left.
    return r ? *r : std::pair<int64_t, bool>{0, true};  // memory reads do not fail
  }

  // Generated JSON: whole or not at all, not masked here.
  int64_t addGenerated(const std::string& name, std::string_view data) {
    // All or nothing: data that does not fit is only listed under truncated. full_ is not set
    // here, so a smaller generated artifact later can still fit.
    if (full_ || used_ + static_cast<int64_t>(data.size()) > budget_) {
      b_.Manifest.truncated.push_back(name + " (bundle cap)");
      return 0;
    }
    // A spool write failure goes to errors, not truncated, and counts as 0 bytes.
    if (auto st = b_.add(name, data); !st) {
      b_.Manifest.errors.push_back(fmt::format("{}: {}", name, st.error().message()));
      return 0;
    }
    b_.Manifest.files.push_back(ManifestFile{name, static_cast<int64_t>(data.size())});
    used_ += static_cast<int64_t>(data.size());
    return static_cast<int64_t>(data.size());
  }

  FileOutcome collectFile(const std::string& path, const std::string& prefix, SysTime since) {
    FileOutcome out;
    const std::string name = prefix + "/" + baseName(path);
    auto st = statSource(path);
    if (!st) {
      // A file that no longer exists is skipped silently, while other stat failures are recorded.
      if (!Is(st.error(), ErrNotExist))
        b_.Manifest.errors.push_back(fmt::format("{}: stat: {}", name, st.error().message()));
      return out;
    }
    // Non-regular files and files older than `since` are skipped with no flag set. A zero `since`,
    // as used for the config globs, turns the age window off.
    if (!st->regular || (!IsZero(since) && st->modified < since)) return out;
    // Paths are marked as taken before the cap check, so a file dropped by the cap still counts as
    // taken for later sources.
    if (!taken_.insert(path).second) {
      out.alreadyTaken = true;
      return out;
    }
    if (full_) {
      b_.Manifest.truncated.push_back(name + " (bundle cap)");
      out.roomLeft = false;
      out.droppedByCap = true;
      return out;
    }
    // The tail starts one byte early so a tail that begins on a line start
    // keeps that line.
    const int64_t cap = o_.sourceCap;
    const bool cutTail = st->size > cap;
    // Example: size 1000 and cap 300 gives from = 699, and 301 bytes are read. If byte 699 is a
    // line feed, the line starting at 700 survives whole.
    const int64_t from = cutTail ? st->size - cap - 1 : 0;
    auto reader = openSource(path, from);
    if (!reader) {
      b_.Manifest.errors.push_back(fmt::format("{}: read: {}", name, reader.error().message()));
      return out;
    }
    if (cutTail) b_.Manifest.truncated.push_back(name + " (per-file cap)");
    // The limit is fixed from the stat result, so bytes appended after the stat are not read.
    TailReader tail(**reader, cutTail ? cap + 1 : st->size, cutTail);
    // The count taken here tells a file dropped by the bundle cap (a new truncated entry) apart
    // from an empty file.
    size_t before = b_.Manifest.truncated.size();
    auto added = addText(name, [&](char* buf, size_t cap) { return tail.read(buf, cap); });
    if (!added) {
      b_.Manifest.errors.push_back(fmt::format("{}: read: {}", name, added.error().message()));
      return out;
    }
    if (added->first > 0) {
      out.files = 1;
      out.bytes = added->first;
    } else if (b_.Manifest.truncated.size() > before) {
      out.droppedByCap = true;
    }
    out.roomLeft = added->second;
    return out;
  }

  void globInto(ComponentReport& comp, const std::string& dir, const std::string& pattern, const std::string& prefix,
                SysTime since) {
    // A glob error is recorded both in the manifest errors and in the source note, and the source
    // then lists no files.
    SourceReport src{"files", patternLocator(dir, pattern)};
    auto paths = globPaths(globPattern(dir, pattern));
    if (!paths) {
      b_.Manifest.errors.push_back(fmt::format("{}: glob {}: {}", prefix, src.locator, paths.error().message()));
      src.note = "glob error: " + paths.error().message();
      comp.sources.push_back(std::move(src));
      return;
    }
    // An empty match list gets kNoMatch, and matches that are all too old get kOutsideWindow.
    loop(comp, src, *paths, prefix, since, kOutsideWindow, kNoMatch);
  }

  void dirInto(ComponentReport& comp, const std::string& dir, const std::string& prefix, SysTime since) {
    SourceReport src{"dir", dir};
    auto paths = listDir(dir);
    if (!paths) {
      b_.Manifest.errors.push_back(fmt::format("{}: glob: {}", prefix, paths.error().message()));
      src.note = "glob error: " + paths.error().message();
      comp.sources.push_back(std::move(src));
      return;
    }
    // A directory uses one note whether it is empty or all its files are outside the window.
    loop(comp, src, *paths, prefix, since, kDirEmpty, kDirEmpty);
  }

  void journalInto(ComponentReport& comp, const std::string& unit, const std::string& artifact, int64_t hours) {
    // The capture is limited to sourceCap. A failure becomes a component note and an eventlog
    // source carrying the error, not a manifest error.
    auto cap = captureJournal(ctx_, runner(), unit, hours, o_.sourceCap);
    if (!cap) {
      comp.notes.push_back(fmt::format("{} ({}): {}", unit, "eventlog", cap.error().message()));
      comp.sources.push_back(SourceReport{"eventlog", unit, 0, 0, 0, cap.error().message()});
      return;
    }
    auto [stored, room] = addTextString(artifact, cap->text);
    (void)room;
    // The per-source cut is listed separately from any bundle-cap entry that addText adds.
    if (cap->cut) b_.Manifest.truncated.push_back(artifact + " (per-source cap)");
    // The capture counts as one file whatever was stored, so a component with a successful journal
    // never gets the empty-logs note.
    comp.files += 1;
    comp.bytes += stored;
    comp.sources.push_back(SourceReport{"eventlog", unit, 0, cap->lines, stored, ""});
  }

  // The agent is stopping: no further file is read (the deadline alone
  // does not stop file reads).
  bool stopped() {
    // Only cancellation stops collection, not the deadline. The error is recorded once, however
    // many times this is asked.
    auto err = ctx_.Err();
    if (!err || !Is(*err, ErrCanceled)) return false;
    if (!canceledNoted_) b_.Manifest.errors.push_back("collection canceled: " + err->message());
    canceledNoted_ = true;
    return true;
  }

  const CommandRunner& runner() const { return runner_; }
  void setRunner(CommandRunner r) { runner_ = std::move(r); }

 private:
  // Reads at most `limit` bytes; when `dropFirstLine`, everything up to and
  // including the first line feed goes, unless that line feed is the last
  // byte (then only the extra leading byte goes).
  class TailReader {
   public:
    // Example with dropFirstLine: the chunk "ab\ncd" yields only "cd". Bytes seen before any line
    // feed are held, since they are kept (minus the first byte) if no line feed follows.
    TailReader(SourceReader& r, int64_t limit, bool dropFirstLine) : r_(r), left_(limit), skipping_(dropFirstLine) {}
    Result<size_t> read(char* buf, size_t cap) {
      for (;;) {
        // Held bytes are served before anything new is read.
        if (!held_.empty() && !skipping_) return drainHeld(buf, cap);
        if (left_ <= 0) {
          if (skipping_) {  // no line feed before the end: keep all but the extra byte
            skipping_ = false;
            held_.erase(0, 1);
            continue;
          }
          return size_t{0};
        }
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), left_));
        TQ_ASSIGN_OR_RETURN(size_t n, r_.read(buf, want));
        // A source shorter than the limit ends the read early, just as if the limit had been
        // reached.
        if (n == 0) {
          left_ = 0;
          continue;
        }
        left_ -= static_cast<int64_t>(n);
        // After skipping ends, chunks go straight through in the caller's buffer.
        if (!skipping_) return n;
        std::string_view got(buf, n);
        size_t lf = got.find('\n');
        if (lf == std::string_view::npos) {
          held_.append(got);
          continue;
        }
        // The only line feed closes the tail, so it ends the whole first line. Only the extra
        // leading byte goes.
        if (left_ <= 0 && lf == n - 1) {  // the first line feed is the very last byte
          held_.append(got);
          held_.erase(0, 1);
          skipping_ = false;
          continue;
        }
        // Everything held and everything up to the line feed is dropped. The rest is served
        // through held_ on the next pass.
        held_ = std::string(got.substr(lf + 1));
        skipping_ = false;
      }
    }

   private:
    // Hands out held_ from heldAt_ in cap-sized pieces and empties it once fully served.
    Result<size_t> drainHeld(char* buf, size_t cap) {
      size_t n = std::min(cap, held_.size() - heldAt_);
      std::copy_n(held_.data() + heldAt_, n, buf);
      heldAt_ += n;
      if (heldAt_ == held_.size()) {
        held_.clear();
        heldAt_ = 0;
      }
      return n;
    }
    SourceReader& r_;
    int64_t left_;
    bool skipping_;
    std::string held_;
    size_t heldAt_ = 0;
  };

  // Stops early on cancellation or when a file leaves no room. A note is set only when nothing was
  // stored, chosen in this order: dropped by the cap, then already taken, then an empty list
  // versus none in the window.
  void loop(ComponentReport& comp, SourceReport& src, const std::vector<std::string>& paths, const std::string& prefix,
            SysTime since, const char* noneInWindow, const char* noneAtAll) {
    bool dropped = false, taken = false;
    for (const auto& p : paths) {
      if (stopped()) break;
      FileOutcome f = collectFile(p, prefix, since);
      src.files += f.files;
      src.bytes += f.bytes;
      dropped = dropped || f.droppedByCap;
      taken = taken || f.alreadyTaken;
      if (!f.roomLeft) break;
    }
    if (src.files == 0) {
      if (dropped) {
        src.note = kDroppedByCap;
      } else if (taken) {
        src.note = kAlreadyTaken;
      } else {
        src.note = paths.empty() ? noneAtAll : noneInWindow;
      }
    }
    comp.files += src.files;
    comp.bytes += src.bytes;
    comp.sources.push_back(std::move(src));
  }

  const CollectorOptions& o_;
  Context ctx_;
  Bundle b_;
  Redactor red_;
  int64_t budget_;
  int64_t used_ = 0;
  bool full_ = false;
  bool canceledNoted_ = false;
  // Shared across every source of this collection, so a file matched by two patterns is stored
  // once.
  std::set<std::string> taken_;
  CommandRunner runner_;
};

// A generated source always counts one file, even when the cap stored 0 bytes.
ComponentReport generatedReport(const std::string& component, const std::string& name, int64_t stored) {
  ComponentReport c{component};
  c.files = 1;
  c.bytes = stored;
  c.sources.push_back(SourceReport{"generated", name, 1, 0, stored, ""});
  return c;
}

}  // namespace

bool Scope::wants(std::string_view component) const {
  // A missing or empty component list means every component is wanted.
  if (!Components || Components->empty()) return true;
  return std::find(Components->begin(), Components->end(), component) != Components->end();
}

Scope ScopeFromPayload(const std::optional<OrderedJson>& payload) {
  Scope s;
  if (!payload || !payload->is_object()) return s;
  auto it = payload->find("scope");
  if (it == payload->end() || !it->is_object()) return s;
  const OrderedJson& sc = *it;
  // Non-string and empty entries are dropped. If all are dropped, the list is empty, so every
  // component is wanted, but the manifest shows an empty array rather than null.
  if (auto c = sc.find("components"); c != sc.end() && c->is_array()) {
    s.Components.emplace();
    for (const auto& e : *c) {
      if (e.is_string() && !e.get<std::string>().empty()) s.Components->push_back(e.get<std::string>());
    }
  }
  auto number = [&](const char* key) -> int64_t {
    auto v = sc.find(key);
    if (v == sc.end() || !v->is_number()) return 0;
    if (v->is_number_integer()) return v->get<int64_t>();
    double d = v->get<double>();
    // Other doubles are truncated toward zero, so 2.9 becomes 2.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;  // NaN or out of range
    return static_cast<int64_t>(d);
  };
  s.SinceHours = number("since_hours");
  s.MaxMB = number("max_mb");
  if (s.MaxMB > (int64_t{1} << 40)) s.MaxMB = int64_t{1} << 40;  // keeps the byte figure in range
  if (auto d = sc.find("include_dumps"); d != sc.end() && d->is_boolean()) s.IncludeDumps = d->get<bool>();
  return s;
}

Collector::Collector(CollectorOptions opts) : opts_(std::move(opts)) {}

Bundle Collector::Collect(const Context& parent, const std::string& bundleID, const Scope& scope) const {
  auto [ctx, cancel] = WithTimeout(parent, kCollectBudget);
  // opts_.now, when set, replaces the system clock.
  const SysTime now = opts_.now ? opts_.now() : std::chrono::system_clock::now();
  const platform::Platform* plat = opts_.platform.get();
  Collection r(opts_, ctx, scope);
  r.setRunner(opts_.runner ? opts_.runner : processRunner(static_cast<size_t>(opts_.sourceCap) + 1));
  BundleManifest& m = r.bundle().Manifest;
  m.bundle_id = bundleID;
  m.collected_at = now;
  m.agent_version = opts_.agentVersion;
  m.os = std::string(HostOS());
  if (plat) {
    if (auto h = plat->Hostname()) m.hostname = *h;
  }
  m.since_hours = scope.sinceHours();
  m.include_dumps = scope.IncludeDumps;
  m.components = scope.Components;
  // File windows use this instant, while journal captures get the hour count directly.
  const SysTime since = now - std::chrono::hours(scope.sinceHours());

  auto noteIfEmpty = [](ComponentReport& c, std::string note) {
    if (c.files == 0) c.notes.push_back(std::move(note));
  };
  // Components run in this fixed order, which decides which ones hit the byte budget first.
  if (scope.wants("agent")) {
    ComponentReport c{"agent"};
    r.journalInto(c, opts_.agentUnit, "logs/agent/agent.eventlog.log", scope.sinceHours());
    if (plat) r.dirInto(c, plat->LogDir(), "logs/agent", since);
    noteIfEmpty(c, fmt::format(fmt::runtime(kNoLogs), "agent"));
    m.component_reports.push_back(std::move(c));
  }
  if (scope.wants("tq_service")) {
    ComponentReport c{"tq_service"};
    r.globInto(c, opts_.serviceDir, "service*.log*", "logs/tq-service", since);
    r.globInto(c, opts_.serviceDataDir, "service*.log*", "logs/tq-service", since);
    r.journalInto(c, opts_.serviceUnit, "logs/tq-service/tq-service.eventlog.log", scope.sinceHours());
    // Config files use ZeroTime, so they are taken whatever their age.
    r.globInto(c, opts_.serverDir, "*/*/config/server.conf", "config", ZeroTime());
    r.globInto(c, opts_.serviceDir, "global_policy.cfg", "config", ZeroTime());
    // "*_policy.cfg" also matches global_policy.cfg. taken_ stores it once, and this source then
    // reports it as already taken.
    r.globInto(c, opts_.serviceDir, "*_policy.cfg", "config", ZeroTime());
    noteIfEmpty(c, fmt::format(fmt::runtime(kNoLogs), "tq-service"));
    m.component_reports.push_back(std::move(c));
  }
  if (scope.wants("tq_core")) {
    ComponentReport c{"tq_core"};
    r.globInto(c, opts_.serverDir, "*/*/logs/tq_server*.log*", "logs/tq-core", since);
    r.globInto(c, opts_.serverDir, "*/*/logs/tq_periphery*.log*", "logs/tq-core", since);
    r.globInto(c, opts_.serverDir, "logs/tq_server*.log*", "logs/tq-core", since);
    r.globInto(c, opts_.serverDir, "logs/tq_periphery*.log*", "logs/tq-core", since);
    noteIfEmpty(c, kNoCoreLogs);
    m.component_reports.push_back(std::move(c));
  }
  // The system component needs a platform, so it is skipped without one.
  if (plat && scope.wants("system")) {
    auto [stored, room] = r.addTextString("system/os_info.txt", systemInfo(plat, now));
    (void)room;
    m.component_reports.push_back(generatedReport("system", "system/os_info.txt", stored));
  }
  if (scope.wants("network")) {
    auto [stored, room] = r.addTextString("network/network.txt", networkInfo(ctx, r.runner()));
    (void)room;
    m.component_reports.push_back(generatedReport("network", "network/network.txt", stored));
  }
  if (scope.wants("metrics")) {
    auto snap = metricsSnapshot(opts_.metrics, now);
    // A failed snapshot is recorded both as a manifest error and as a component note with no
    // sources.
    if (!snap) {
      m.errors.push_back("metrics: " + snap.error().message());
      ComponentReport c{"metrics"};
      c.notes.push_back("metrics unavailable: " + snap.error().message());
      m.component_reports.push_back(std::move(c));
    } else {
      int64_t stored = r.addGenerated("metrics/snapshot.json", *snap);
      m.component_reports.push_back(generatedReport("metrics", "metrics/snapshot.json", stored));
    }
  }
  if (scope.wants("policies")) {
    // addGenerated does not mask, so the redactor is handed to appliedPolicies instead.
    int64_t stored = r.addGenerated("policies/applied.json", appliedPolicies(opts_.policies, r.masker()));
    m.component_reports.push_back(generatedReport("policies", "policies/applied.json", stored));
  }
  if (scope.wants("manifest")) {
    ComponentReport c{"manifest"};
    auto bm = manifest::Current(&opts_.cfg, plat);
    m.behavioural_manifest_version = bm.ManifestVersion;
    if (auto map = bm.Map()) {
      std::string text;
      // A dump failure leaves the text empty, so no behavioural artifact is added, but the
      // manifest version is still recorded.
      try {
        text = DumpIndent(sortedJSON(*map), "  ");
      } catch (const std::exception&) {
        text.clear();
      }
      if (!text.empty()) {
        int64_t stored = r.addGenerated("manifest/behavioural.json", text);
        c.files += 1;
        c.bytes += stored;
        c.sources.push_back(SourceReport{"generated", "manifest/behavioural.json", 1, 0, stored, ""});
      }
    }
    // The signature is trimmed and given one trailing newline. With no signature, the artifact is
    // just "\n".
    std::string sig = std::string(TrimSpace(opts_.signature)) + "\n";
    int64_t stored = r.addGenerated("manifest/signature.txt", sig);
    c.files += 1;
    c.bytes += stored;
    c.sources.push_back(SourceReport{"generated", "manifest/signature.txt", 1, 0, stored, ""});
    m.component_reports.push_back(std::move(c));
  }
  if (scope.IncludeDumps) {
    m.errors.push_back("include_dumps requested but crash-dump collection is not implemented in this срез");
  }
  Bundle& b = r.bundle();
  // Read after every text artifact has passed through the redactor, so the count is final.
  b.Redactions = r.masker().count();
  m.redactions = b.Redactions;

  std::string empty;
  for (const auto& c : m.component_reports) {
    // Comma-joins the components that stored no files, for the log line only.
    if (c.files == 0) empty += (empty.empty() ? "" : ",") + c.component;
  }
  opts_.logger.Info("diagnostics collected", "bundle_id", bundleID, "files", static_cast<int64_t>(b.Artifacts.size()),
                    "bytes", r.used(), "redactions", b.Redactions, "truncated",
                    static_cast<int64_t>(m.truncated.size()), "errors", static_cast<int64_t>(m.errors.size()),
                    "empty_components", empty);
  // Moves the bundle out of the Collection, which is destroyed on return.
  return std::move(b);
}

}  // namespace tq::diag
