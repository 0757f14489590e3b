/*
 * Provides the GzipWriter factory on Linux through libarchive. It opens a raw-format archive with
 * one regular-file entry, so every write becomes entry data that passes through the gzip filter.
 * The filter runs at level 9 with its timestamp option turned off. newGzipWriter runs open()
 * before handing the writer out, so write() and close() always see a configured archive.
 * Compressed output reaches the ByteSink through a static callback. When the sink fails, the
 * callback keeps that error, and lastError reports it ahead of libarchive's own message.
 */
#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/diag/archive.h"

namespace tq::diag {

namespace {

// gzip through libarchive's raw format: one pass-through entry, the gzip
// filter at level 9 without a timestamp.
class LibarchiveGzip final : public GzipWriter {
 public:
  explicit LibarchiveGzip(ByteSink out) : out_(std::move(out)), a_(archive_write_new()) {}
  ~LibarchiveGzip() override {
    if (a_) archive_write_free(a_);
  }

  Status open() {
    if (!a_) return Fail("out of memory");
    // A bytes-per-block value of 0 turns off block padding, so output is not filled out to a block
    // size.
    if (archive_write_set_format_raw(a_) != ARCHIVE_OK || archive_write_add_filter_gzip(a_) != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "compression-level", "9") != ARCHIVE_OK ||
        archive_write_set_filter_option(a_, "gzip", "timestamp", nullptr) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(a_, 0) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &LibarchiveGzip::writeCB, nullptr, nullptr) != ARCHIVE_OK) {
      return Fail(lastError());
    }
    archive_entry* e = archive_entry_new();
    if (!e) return Fail("out of memory");
    archive_entry_set_filetype(e, AE_IFREG);
    // The raw format wants one entry header before any data can be written.
    archive_entry_copy_pathname(e, "bundle.tar");
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return Fail(lastError());
    return Ok();
  }

  Status write(std::string_view data) override {
    while (!data.empty()) {
      // archive_write_data may accept fewer bytes than offered, so the rest is submitted again. A
      // result of zero or less is an error and ends the loop.
      la_ssize_t w = archive_write_data(a_, data.data(), data.size());
      if (w <= 0) return Fail(lastError());
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Ok();
  }

  Status close() override {
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail(lastError());
    return Ok();
  }

 private:
  // self is the `this` pointer given to archive_write_open2. Returning -1 makes libarchive fail
  // the current write or close.
  static la_ssize_t writeCB(struct archive*, void* self, const void* buf, size_t n) {
    auto* w = static_cast<LibarchiveGzip*>(self);
    Status st = w->out_(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      w->sinkError_ = st.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  // A stored sink error comes first, so callers see why the sink failed rather than a generic
  // libarchive message.
  Error lastError() const {
    if (sinkError_) return *sinkError_;
    const char* s = a_ ? archive_error_string(a_) : nullptr;
    return Error(s ? s : "unknown archive error");
  }

  ByteSink out_;
  struct archive* a_;
  std::optional<Error> sinkError_;
};

}  // namespace

Result<std::unique_ptr<GzipWriter>> newGzipWriter(ByteSink out) {
  auto w = std::make_unique<LibarchiveGzip>(std::move(out));
  TQ_TRY(w->open());
  return std::unique_ptr<GzipWriter>(std::move(w));
}

}  // namespace tq::diag
