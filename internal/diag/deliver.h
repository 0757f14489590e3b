// Packing a collected bundle into a .tar.gz work file and delivering it: a
// PUT to the broker's presigned URL, or the local store under the data
// directory when there is no URL or the upload fails.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/diag/archive.h"
#include "internal/diag/bundle.h"
#include "internal/http/http.h"
#include "internal/platform/platform.h"

namespace tq::diag {

struct PackedFile {
  std::string path;
  int64_t size = 0;
};

// manifest.json first, then the artifacts sorted by name (byte order).
[[nodiscard]] Status writeArchive(TarGzWriter& w, const Bundle& b);
// Packs into `<dir>/bundle-<random>.tar.gz.tmp` (dir 0700, file 0600); the
// work file is removed on failure.
[[nodiscard]] Result<PackedFile> PackToFile(const Bundle& b, const std::string& dir);

struct Delivery {
  std::string mode;  // s3 or local
  int64_t size = 0;
  std::string localPath;
};

// Every character but ASCII letters, digits, '-' and '_' becomes '_' (one per
// code point; a stray byte counts as one); empty becomes "bundle".
std::string sanitizeBundleID(std::string_view id);

struct UploadTarget {
  const http::Client* client = nullptr;  // absent: a default client
  const platform::Platform* platform = nullptr;
  log::Logger logger = log::Default();
};

// Uploads or stores the work file; afterwards it is gone or moved into the
// store, whatever the outcome.
[[nodiscard]] Result<Delivery> Upload(const Context& ctx, const UploadTarget& t, const std::string& bundleID,
                                      int64_t size, const std::string& url, const std::string& workFile);

// The PUT itself: "PUT returned HTTP <code>: <first 512 bytes>" on a non-2xx.
[[nodiscard]] Status putPresignedFile(const Context& ctx, const http::Client& client, const std::string& url,
                                      const std::string& path, int64_t size);

}  // namespace tq::diag
