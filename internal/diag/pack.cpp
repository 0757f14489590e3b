#include <algorithm>

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/diag/deliver.h"

namespace tq::diag {

Status writeArchive(TarGzWriter& w, const Bundle& b) {
  std::string manifest = DumpIndent(encodeBundleManifest(b.Manifest), "  ", true);
  TQ_TRY(w.entry("manifest.json", manifest.size(), [&](const ByteSink& sink) { return sink(manifest); }));
  std::vector<const Artifact*> order;
  order.reserve(b.Artifacts.size());
  for (const auto& a : b.Artifacts) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(), [](const Artifact* x, const Artifact* y) { return x->Name < y->Name; });
  for (const Artifact* a : order) {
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
