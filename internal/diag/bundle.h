// A collected diagnostics bundle: its artifacts (bytes kept in a spool until
// packing) and its table of contents, the BundleManifest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/timefmt.h"
#include "internal/diag/files.h"

namespace tq::diag {

struct ManifestFile {
  std::string name;
  int64_t bytes = 0;
};

struct SourceReport {
  std::string kind;  // eventlog, dir, files, generated
  std::string locator;
  int64_t files = 0;
  int64_t lines = 0;
  int64_t bytes = 0;
  std::string note;
};

struct ComponentReport {
  std::string component;
  std::vector<SourceReport> sources;
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<std::string> notes;
};

struct BundleManifest {
  std::string bundle_id;
  int schema_version = 1;
  SysTime collected_at{};
  std::string agent_version;
  std::string os;
  std::string hostname;
  int64_t since_hours = 0;
  bool include_dumps = false;
  std::optional<std::vector<std::string>> components;  // null when the broker sent none
  std::vector<ManifestFile> files;
  int64_t redactions = 0;
  std::vector<std::string> truncated;
  std::vector<std::string> errors;
  int64_t behavioural_manifest_version = 0;
  std::vector<ComponentReport> component_reports;
};

// manifest.json's document.
OrderedJson encodeBundleManifest(const BundleManifest& m);
// The summary carried in the command result.
OrderedJson bundleManifestSummary(const BundleManifest& m);

struct Artifact {
  std::string Name;
  uint64_t offset = 0;  // in the bundle's spool
  uint64_t size = 0;
};

struct Bundle {
  std::vector<Artifact> Artifacts;
  BundleManifest Manifest;
  int64_t Redactions = 0;
  std::shared_ptr<Spool> spool = newMemorySpool();
  uint64_t spoolEnd = 0;  // where the next artifact's bytes go

  // Appends a whole artifact.
  [[nodiscard]] Status add(std::string name, std::string_view data);
  // Hands an artifact's bytes to `sink` in pieces.
  [[nodiscard]] Status read(const Artifact& a, const std::function<Status(std::string_view)>& sink) const;
};

}  // namespace tq::diag
