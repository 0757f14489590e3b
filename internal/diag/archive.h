// The tar + gzip writer behind bundle packing: gzip at level 9 around a
// restricted pax tar (plain ustar headers, a pax header only for names that
// need one). Entries are regular files, mode 0600, owner and group 0 without
// names, time the Unix epoch, and the gzip header carries no time either, so
// the same entries always give the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace tq::diag {

using ByteSink = std::function<Status(std::string_view)>;

class TarGzWriter {
 public:
  virtual ~TarGzWriter() = default;
  // One entry of `size` bytes; `body` must hand exactly that many to its sink.
  // Errors read "writing tar header for <name>: ..." or "writing tar body for
  // <name>: ...".
  [[nodiscard]] virtual Status entry(std::string_view name, uint64_t size,
                                     const std::function<Status(const ByteSink&)>& body) = 0;
  // Ends the archive and the gzip stream ("closing tar writer: ...").
  [[nodiscard]] virtual Status close() = 0;
};

// The gzip layer (level 9, no name or time in its header): bytes written go
// compressed to the sink given at creation.
class GzipWriter {
 public:
  virtual ~GzipWriter() = default;
  [[nodiscard]] virtual Status write(std::string_view data) = 0;
  [[nodiscard]] virtual Status close() = 0;
};
[[nodiscard]] Result<std::unique_ptr<GzipWriter>> newGzipWriter(ByteSink out);

// The compressed stream goes to `out`. "creating gzip writer: ..." on failure.
[[nodiscard]] Result<std::unique_ptr<TarGzWriter>> newTarGzWriter(ByteSink out);

// One tar header (ustar, preceded by a pax record block when the name needs
// one) for a regular file of `size` bytes.
std::string tarHeader(std::string_view name, uint64_t size);

}  // namespace tq::diag
