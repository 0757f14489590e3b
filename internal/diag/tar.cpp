// The tar layer of a bundle, written by hand so every byte is fixed: ustar
// headers with mode 0600, owner 0/0 without names and the epoch as time; a
// pax record block only for names ustar cannot hold.
#include <cstring>

#include <fmt/format.h>

#include "internal/diag/archive.h"

namespace tq::diag {

namespace {

constexpr size_t kBlock = 512;

bool plainASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// ustar's name/prefix split: name ≤ 100 bytes, or a prefix ≤ 155 bytes and a
// name ≤ 100 bytes divided at a slash.
bool splitUstar(std::string_view full, std::string_view& prefix, std::string_view& name) {
  if (!plainASCII(full)) return false;
  if (full.size() <= 100) {
    prefix = {};
    name = full;
    return true;
  }
  for (size_t i = full.size() > 101 ? full.size() - 101 : 0; i < full.size() && i <= 155; ++i) {
    if (full[i] == '/' && i > 0 && full.size() - i - 1 <= 100 && full.size() - i - 1 > 0) {
      prefix = full.substr(0, i);
      name = full.substr(i + 1);
      return true;
    }
  }
  return false;
}

void putOctal(char* field, size_t width, uint64_t v) {
  std::string s = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, s.data(), width - 1);
  field[width - 1] = '\0';
}

std::string ustarBlock(std::string_view prefix, std::string_view name, uint64_t size, char type) {
  std::string h(kBlock, '\0');
  name.copy(&h[0], 100);  // an empty view may hold no pointer at all
  putOctal(&h[100], 8, 0600);
  putOctal(&h[108], 8, 0);
  putOctal(&h[116], 8, 0);
  putOctal(&h[124], 12, size);
  putOctal(&h[136], 12, 0);
  h[156] = type;
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  putOctal(&h[329], 8, 0);
  putOctal(&h[337], 8, 0);
  prefix.copy(&h[345], 155);
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string cs = fmt::format("{:06o}", sum);
  std::memcpy(&h[148], cs.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// "<len> key=value\n" where len counts the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

std::string asciiOnly(std::string_view s, size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() == max) break;
    out += (c == 0 || c >= 0x80) ? '_' : static_cast<char>(c);
  }
  return out;
}

std::string pad(uint64_t n) { return std::string((kBlock - n % kBlock) % kBlock, '\0'); }

}  // namespace

std::string tarHeader(std::string_view name, uint64_t size) {
  std::string_view prefix, shortName;
  bool fits = splitUstar(name, prefix, shortName);
  bool bigSize = size > 077777777777ULL;
  if (fits && !bigSize) return ustarBlock(prefix, shortName, size, '0');
  std::string records;
  if (!fits) records += paxRecord("path", name);
  if (bigSize) records += paxRecord("size", std::to_string(size));
  size_t slash = name.rfind('/');
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  std::string paxName = asciiOnly("PaxHeaders.0/" + base, 100);
  std::string out = ustarBlock({}, paxName, records.size(), 'x');
  out += records;
  out += pad(records.size());
  std::string_view p2, n2;
  std::string fallback = asciiOnly(name, 100);
  if (!splitUstar(fallback, p2, n2)) n2 = fallback;
  out += ustarBlock(p2, n2, bigSize ? 0 : size, '0');
  return out;
}

namespace {

class TarGz final : public TarGzWriter {
 public:
  explicit TarGz(std::unique_ptr<GzipWriter> gz) : gz_(std::move(gz)) {}

  Status entry(std::string_view name, uint64_t size, const std::function<Status(const ByteSink&)>& body) override {
    if (auto st = gz_->write(tarHeader(name, size)); !st)
      return Fail(Wrap(st.error(), fmt::format("writing tar header for {}", name)));
    uint64_t written = 0;
    Status st = body([&](std::string_view piece) -> Status {
      if (written + piece.size() > size) return Fail("more data than the entry's size");
      written += piece.size();
      return gz_->write(piece);
    });
    if (st && written != size) st = Fail(fmt::format("{} of {} bytes", written, size));
    if (st) st = gz_->write(pad(size));
    if (!st) return Fail(Wrap(st.error(), fmt::format("writing tar body for {}", name)));
    return Ok();
  }

  Status close() override {
    if (auto st = gz_->write(std::string(2 * kBlock, '\0')); !st) return Fail(Wrap(st.error(), "closing tar writer"));
    if (auto st = gz_->close(); !st) return Fail(Wrap(st.error(), "closing gzip writer"));
    return Ok();
  }

 private:
  std::unique_ptr<GzipWriter> gz_;
};

}  // namespace

Result<std::unique_ptr<TarGzWriter>> newTarGzWriter(ByteSink out) {
  auto gz = newGzipWriter(std::move(out));
  if (!gz) return Fail(Wrap(gz.error(), "creating gzip writer"));
  return std::unique_ptr<TarGzWriter>(std::make_unique<TarGz>(std::move(*gz)));
}

}  // namespace tq::diag
