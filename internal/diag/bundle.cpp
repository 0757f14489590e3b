/*
 * Encodes a BundleManifest as JSON in two shapes: the full manifest.json document and a shorter
 * summary for the command result. OrderedJson keeps insertion order, so the order of assignments
 * here is the key order of the output. Both shapes start with the same head fields. They differ in
 * the timestamp format, in where optional keys go and in how each component report orders its
 * keys. The Bundle methods append artifact bytes to the spool and stream them back out in bounded
 * chunks.
 */
#include "internal/diag/bundle.h"

#include <algorithm>

namespace tq::diag {

namespace {

// Zero counts and an empty note are left out, so a bare source has only kind and locator.
OrderedJson sourceJSON(const SourceReport& s) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = s.kind;
  j["locator"] = s.locator;
  if (s.files) j["files"] = s.files;
  if (s.lines) j["lines"] = s.lines;
  if (s.bytes) j["bytes"] = s.bytes;
  if (!s.note.empty()) j["note"] = s.note;
  return j;
}

// The summary puts the counts before the sources and the full manifest puts them after. Only the
// key order differs between the two.
OrderedJson componentJSON(const ComponentReport& c, bool summary) {
  OrderedJson j = OrderedJson::object();
  j["component"] = c.component;
  OrderedJson sources = OrderedJson::array();
  for (const auto& s : c.sources) sources.push_back(sourceJSON(s));
  if (summary) {
    j["files"] = c.files;
    j["bytes"] = c.bytes;
    j["sources"] = std::move(sources);
  } else {
    j["sources"] = std::move(sources);
    j["files"] = c.files;
    j["bytes"] = c.bytes;
  }
  if (!c.notes.empty()) j["notes"] = c.notes;
  return j;
}

OrderedJson filesJSON(const std::vector<ManifestFile>& files) {
  OrderedJson out = OrderedJson::array();
  for (const auto& f : files) out.push_back(OrderedJson{{"name", f.name}, {"bytes", f.bytes}});
  return out;
}

OrderedJson head(const BundleManifest& m, std::string collectedAt) {
  OrderedJson j = OrderedJson::object();
  j["bundle_id"] = m.bundle_id;
  j["schema_version"] = m.schema_version;
  j["collected_at"] = std::move(collectedAt);
  j["agent_version"] = m.agent_version;
  j["os"] = m.os;
  j["hostname"] = m.hostname;
  j["since_hours"] = m.since_hours;
  j["include_dumps"] = m.include_dumps;
  // Keeps the difference between no component list (null) and a list, even an empty one.
  j["components"] = m.components ? OrderedJson(*m.components) : OrderedJson(nullptr);
  j["files"] = filesJSON(m.files);
  j["redactions"] = m.redactions;
  return j;
}

}  // namespace

OrderedJson encodeBundleManifest(const BundleManifest& m) {
  // The full manifest uses the nanosecond form of the timestamp, while the summary uses
  // FormatRFC3339.
  OrderedJson j = head(m, FormatRFC3339Nano(m.collected_at));
  if (!m.truncated.empty()) j["truncated"] = m.truncated;
  if (!m.errors.empty()) j["errors"] = m.errors;
  // Written only when nonzero here. The summary always writes the version, even when it is 0.
  if (m.behavioural_manifest_version) j["behavioural_manifest_version"] = m.behavioural_manifest_version;
  if (!m.component_reports.empty()) {
    OrderedJson reports = OrderedJson::array();
    for (const auto& c : m.component_reports) reports.push_back(componentJSON(c, false));
    j["component_reports"] = std::move(reports);
  }
  return j;
}

OrderedJson bundleManifestSummary(const BundleManifest& m) {
  OrderedJson j = head(m, FormatRFC3339(m.collected_at));
  j["behavioural_manifest_version"] = m.behavioural_manifest_version;
  if (!m.component_reports.empty()) {
    OrderedJson reports = OrderedJson::array();
    for (const auto& c : m.component_reports) reports.push_back(componentJSON(c, true));
    j["component_reports"] = std::move(reports);
  }
  if (!m.truncated.empty()) j["truncated"] = m.truncated;
  if (!m.errors.empty()) j["errors"] = m.errors;
  return j;
}

Status Bundle::add(std::string name, std::string_view data) {
  // The bytes are written first. The artifact is recorded and spoolEnd advanced only on success,
  // so a failed write leaves neither behind.
  TQ_TRY(spool->writeAt(spoolEnd, data));
  Artifacts.push_back(Artifact{std::move(name), spoolEnd, data.size()});
  spoolEnd += data.size();
  return Ok();
}

Status Bundle::read(const Artifact& a, const std::function<Status(std::string_view)>& sink) const {
  // The buffer holds at most 64 KiB and is smaller for small artifacts. For example, 200,000 bytes
  // are handed on as 65536, 65536, 65536 and 3392.
  std::string buf(std::min<uint64_t>(a.size, uint64_t{64} * 1024), '\0');
  uint64_t done = 0;
  while (done < a.size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), a.size - done));
    TQ_ASSIGN_OR_RETURN(size_t n, spool->readAt(a.offset + done, buf.data(), want));
    // A zero-byte read before the size is reached is an error, which stops the loop from spinning
    // on a short spool.
    if (n == 0) return Fail("diagnostics spool ended early");
    TQ_TRY(sink(std::string_view(buf.data(), n)));
    done += n;
  }
  return Ok();
}

}  // namespace tq::diag
