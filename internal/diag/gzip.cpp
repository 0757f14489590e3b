// gzip with zlib, the same on every OS: a fixed header (no name, no time),
// raw deflate at level 9, CRC-32 and length at the end.
#include <zlib.h>

#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/diag/archive.h"

namespace tq::diag {

namespace {

class ZlibGzip final : public GzipWriter {
 public:
  explicit ZlibGzip(ByteSink out) : out_(std::move(out)) {}
  ~ZlibGzip() override {
    if (open_) deflateEnd(&z_);
  }
  ZlibGzip(const ZlibGzip&) = delete;
  ZlibGzip& operator=(const ZlibGzip&) = delete;

  Status open() {
    // Negative window bits: raw deflate, the gzip framing is ours.
    if (int rc = deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) return Fail(zError(rc));
    open_ = true;
    // Magic, deflate, no flags, time 0, "maximum compression", Unix.
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 2, 3};
    return out_(std::string_view(kHeader, sizeof kHeader));
  }

  Status write(std::string_view data) override {
    if (closed_) return Fail("write after close");
    while (!data.empty()) {
      // zlib counts in uInt; feed large buffers in slices it can take.
      const size_t n = std::min<size_t>(data.size(), std::numeric_limits<uInt>::max());
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), n);
      length_ += n;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(n);
      TQ_TRY(pump(Z_NO_FLUSH));
      data.remove_prefix(n);
    }
    return Ok();
  }

  Status close() override {
    if (closed_) return Ok();
    closed_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    TQ_TRY(pump(Z_FINISH));
    std::array<char, 8> trailer{};
    for (int i = 0; i < 4; ++i) {
      trailer[i] = static_cast<char>((crc_ >> (8 * i)) & 0xff);
      trailer[4 + i] = static_cast<char>((length_ >> (8 * i)) & 0xff);  // the length modulo 2^32
    }
    return out_(std::string_view(trailer.data(), trailer.size()));
  }

 private:
  // Runs deflate until it has taken all input (or, finishing, ended the
  // stream), handing each full output buffer to the sink.
  Status pump(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.data());
      z_.avail_out = static_cast<uInt>(buf_.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Fail(zError(rc));
      const size_t produced = buf_.size() - z_.avail_out;
      if (produced > 0) TQ_TRY(out_(std::string_view(buf_.data(), produced)));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return Ok();
    }
  }

  ByteSink out_;
  z_stream z_{};
  bool open_ = false;
  bool closed_ = false;
  uLong crc_ = crc32_z(0, nullptr, 0);
  uint64_t length_ = 0;
  std::array<char, 64 * 1024> buf_{};
};

}  // namespace

Result<std::unique_ptr<GzipWriter>> newGzipWriter(ByteSink out) {
  auto w = std::make_unique<ZlibGzip>(std::move(out));
  TQ_TRY(w->open());
  return std::unique_ptr<GzipWriter>(std::move(w));
}

}  // namespace tq::diag
