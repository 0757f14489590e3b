#include <archive.h>
#include <archive_entry.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/diag/archive.h"

namespace tq::diag {
namespace {

// What libarchive's gzip filter writes at level 9 without a time: the bytes
// bundles had before our own gzip, and what any build must still write.
std::string libarchiveGzip(std::string_view data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "9");
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  archive_write_set_bytes_per_block(a, 0);
  auto cb = [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, cb, nullptr, nullptr), ARCHIVE_OK);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_copy_pathname(e, "bundle.tar");
  EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
  archive_entry_free(e);
  for (size_t off = 0; off < data.size(); off += 10'000) {
    std::string_view piece = data.substr(off, 10'000);
    EXPECT_EQ(archive_write_data(a, piece.data(), piece.size()), static_cast<la_ssize_t>(piece.size()));
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

std::string ourGzip(std::string_view data, size_t piece) {
  std::string out;
  auto w = newGzipWriter([&](std::string_view b) -> Status {
    out.append(b);
    return Ok();
  });
  EXPECT_TRUE(w);
  for (size_t off = 0; off < data.size(); off += piece) EXPECT_TRUE((*w)->write(data.substr(off, piece)));
  EXPECT_TRUE((*w)->close());
  return out;
}

TEST(Gzip, SameBytesAsLibarchiveWhateverTheWriteSizes) {
  std::mt19937 rng(7);
  std::string random(3 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < (5 << 20))
    text += "2026-12-16T01:02:03Z INFO heartbeat sent agent_id=a-" + std::to_string(rng() % 97) + "\n";
  struct Case {
    const char* name;
    std::string data;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"one byte", "x"}, Case{"random", random}, Case{"log text", text},
                        Case{"zeros", std::string(1 << 20, '\0')}}) {
    const std::string want = libarchiveGzip(c.data);
    for (size_t piece : {size_t{1} << 30, size_t{4096}, size_t{777}}) {
      if (piece < 4096 && c.data.size() > (1 << 20)) continue;  // byte-sized pieces of megabytes: slow, nothing new
      EXPECT_EQ(ourGzip(c.data, piece), want) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(Gzip, SinkFailureIsReportedAndWriteAfterCloseRefused) {
  int calls = 0;
  auto w = newGzipWriter([&](std::string_view) -> Status {
    if (++calls > 1) return Fail("disk full");
    return Ok();
  });
  ASSERT_TRUE(w);  // the header went through
  std::string big(1 << 20, 'a');
  Status st = (*w)->write(big);
  if (st) st = (*w)->close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");

  auto ok = newGzipWriter([](std::string_view) -> Status { return Ok(); });
  ASSERT_TRUE(ok);
  ASSERT_TRUE((*ok)->close());
  EXPECT_FALSE((*ok)->write("late"));
}

}  // namespace
}  // namespace tq::diag
