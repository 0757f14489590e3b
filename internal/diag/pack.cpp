#include <algorithm>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/diag/deliver.h"

namespace tq::diag {

Status writeArchive(TarGzWriter& w, const Bundle& b) {
  std::string manifest = DumpIndent(encodeBundleManifest(b.Manifest), "  ", true);
  TQ_TRY(w.entry("manifest.json", manifest.size(), [&](const ByteSink& sink) { return sink(manifest); }));
  // By name; equal names (several server.conf) in the order they were added,
  // so the same bundle always packs the same way.
  std::vector<size_t> order(b.Artifacts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const std::string& nx = b.Artifacts[x].Name;
    const std::string& ny = b.Artifacts[y].Name;
    return nx != ny ? nx < ny : x < y;
  });
  for (size_t i : order) {
    const Artifact* a = &b.Artifacts[i];
    TQ_TRY(w.entry(a->Name, a->size, [&](const ByteSink& sink) { return b.read(*a, sink); }));
  }
  return w.close();
}

Result<PackedFile> PackToFile(const Bundle& b, const std::string& dir) {
  if (auto st = MkdirAll(dir, 0700); !st)
    return Fail(Wrap(st.error(), fmt::format("creating diagnostics dir {}", dir)));
  auto created = createWorkFile(dir, "bundle-", ".tar.gz.tmp");
  if (!created) return Fail(Wrap(created.error(), "creating temp bundle file"));
  std::unique_ptr<WorkFile> f = std::move(*created);
  auto fail = [&](Error e) -> Result<PackedFile> {
    bestEffort(f->close());
    bestEffort(RemoveFile(f->path()));
    return Fail(std::move(e));
  };
  auto writer = newTarGzWriter([&](std::string_view data) { return f->write(data); });
  if (!writer) return fail(writer.error());
  if (auto st = writeArchive(**writer, b); !st) return fail(st.error());
  if (auto st = f->sync(); !st) return fail(Wrap(st.error(), "syncing bundle file"));
  auto size = f->size();
  if (!size) return fail(Wrap(size.error(), "stating bundle file"));
  if (auto st = f->close(); !st) return fail(Wrap(st.error(), "closing bundle file"));
  bestEffort(setMode(f->path(), 0600));
  return PackedFile{f->path(), *size};
}

}  // namespace tq::diag
