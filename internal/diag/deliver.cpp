/*
 * Delivers a packed diagnostics work file either by streaming it in an HTTP PUT to a presigned URL
 * or by renaming it into a "diagnostics" directory under the platform's data directory. Upload
 * chooses the route: with a URL it tries putPresignedFile and falls back to moveLocal on any
 * failure, and with no URL it goes straight to moveLocal. On every return the work file has either
 * been moved into the store or had its removal attempted. sanitizeBundleID keeps the caller's
 * bundle ID from putting separators or other characters into the stored file name.
 */
#include "internal/diag/deliver.h"

#include <fmt/format.h>

#include "internal/base/fs.h"
#include "internal/base/path_join.h"

namespace tq::diag {

namespace {
// Deadline for the whole PUT, including streaming the request body.
constexpr auto kPutBudget = std::chrono::seconds(120);
// Only this many bytes of a non-2xx response body are copied into the error message.
constexpr size_t kErrorBodyLimit = 512;

Result<std::string> moveLocal(const platform::Platform* plat, const std::string& bundleID,
                              const std::string& workFile) {
  if (!plat) return Fail("no platform: cannot resolve local diagnostics dir");
  std::string dir = plat->DataDir() + "/diagnostics";
  if (auto st = MkdirAll(dir, 0700); !st)
    return Fail(Wrap(st.error(), fmt::format("creating local diagnostics dir {}", dir)));
  // Example: ID "a/b" becomes "<data dir>/diagnostics/a_b.tar.gz"; renameFile replaces a file that
  // already has that name.
  std::string path = JoinPath(dir, sanitizeBundleID(bundleID) + ".tar.gz");
  if (auto st = renameFile(workFile, path); !st)
    return Fail(Wrap(st.error(), fmt::format("moving local bundle to {}", path)));
  // Both permission steps are best effort: the bundle is already at its final path, so a failure
  // here still returns that path.
  bestEffort(setMode(path, 0600));
  bestEffort(plat->SetFilePermissions(path));
  return path;
}
}  // namespace

std::string sanitizeBundleID(std::string_view id) {
  if (id.empty()) return "bundle";
  std::string out;
  for (size_t i = 0; i < id.size();) {
    auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One '_' per code point: skip a well-formed sequence's continuation bytes.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    size_t j = 1;
    while (j < len && i + j < id.size() && (static_cast<unsigned char>(id[i + j]) & 0xC0) == 0x80) ++j;
    // Only a complete sequence is skipped whole. A truncated one advances a single byte, so
    // "a\xE2\x82" gives "a__" because each leftover byte gets its own '_'.
    i += (j == len) ? len : 1;
  }
  return out;
}

Status putPresignedFile(const Context& ctx, const http::Client& client, const std::string& url, const std::string& path,
                        int64_t size) {
  // Opened at offset 0 and read on demand by the body callback, so the bundle is streamed rather
  // than loaded into memory.
  auto src = openSource(path, 0);
  if (!src) return Fail(Wrap(src.error(), "opening bundle for upload"));
  auto [pctx, cancel] = WithTimeout(ctx, kPutBudget);
  http::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/gzip"});
  // The declared body length comes from the caller's size, not from the file.
  req.body_size = static_cast<size_t>(size);
  SourceReader& reader = **src;
  // Captures the reader by reference, so src, owned by this frame, must outlive every call the
  // client makes to this callback.
  req.body_reader = [&reader](char* buf, size_t cap) { return reader.read(buf, cap); };
  auto resp = client.Stream(pctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "sending PUT"));
  if (resp->status >= 200 && resp->status < 300) {
    // A success body is only closed, never read.
    resp->body->Close();
    return Ok();
  }
  // Reads until 512 bytes, end of body, or a read error, whichever comes first; a read error just
  // ends the excerpt.
  std::string body(kErrorBodyLimit, '\0');
  size_t got = 0;
  while (got < body.size()) {
    auto n = resp->body->Read(body.data() + got, body.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  body.resize(got);
  resp->body->Close();
  return Fail(fmt::format("PUT returned HTTP {}: {}", resp->status, body));
}

Result<Delivery> Upload(const Context& ctx, const UploadTarget& t, const std::string& bundleID, int64_t size,
                        const std::string& url, const std::string& workFile) {
  if (!url.empty()) {
    // Builds a default client only when the target has none. fallback owns it for this call, and
    // client points into it.
    std::optional<http::Client> fallback;
    const http::Client* client = t.client;
    if (!client) {
      auto transport = http::Transport::New({});
      if (transport) fallback.emplace(*transport, std::chrono::nanoseconds(0));
      client = fallback ? &*fallback : nullptr;
    }
    // A transport that cannot be built counts as an ordinary upload failure, so it also takes the
    // local fallback below.
    Status put = client ? putPresignedFile(ctx, *client, url, workFile, size) : Status(Fail("no HTTP client"));
    if (put) {
      bestEffort(RemoveFile(workFile));
      t.logger.Info("diagnostics uploaded", "bundle_id", bundleID, "size_bytes", size);
      return Delivery{"s3", size, ""};
    }
    t.logger.Warn("diagnostics upload to presigned URL failed; falling back to local storage", "bundle_id", bundleID,
                  "error", put.error());
    auto local = moveLocal(t.platform, bundleID, workFile);
    if (!local) {
      bestEffort(RemoveFile(workFile));
      // Reports both errors after the work file's removal has been attempted.
      return Fail(fmt::format("upload failed ({}) and local fallback failed ({})", put.error().message(),
                              local.error().message()));
    }
    t.logger.Info("diagnostics stored locally (upload fallback)", "bundle_id", bundleID, "path", *local, "size_bytes",
                  size);
    return Delivery{"local", size, *local};
  }
  // With no URL the bundle goes to local storage only.
  auto local = moveLocal(t.platform, bundleID, workFile);
  if (!local) {
    bestEffort(RemoveFile(workFile));
    return Fail(local.error());
  }
  t.logger.Info("diagnostics stored locally", "bundle_id", bundleID, "path", *local, "size_bytes", size);
  return Delivery{"local", size, *local};
}

}  // namespace tq::diag
