/*
 * Tests smbiosSystemUUID on tables built byte by byte. rawTable writes the 8-byte RawSMBIOSData
 * header, with its length field set to the size of the table that follows. structure writes one
 * structure with its length byte and a string set ending in a double NUL. systemInfoBody fills a
 * type 1 body with a UUID of bytes 01 to 10, so the expected text shows directly which bytes the
 * code swapped.
 */
#include "internal/platform/smbios.h"

#include <string>

#include <gtest/gtest.h>

namespace tq::platform {
namespace {

// A RawSMBIOSData header for version major.minor and the given table.
std::string rawTable(int major, int minor, const std::string& table) {
  // Calling method and DMI revision are written as zero; the parser reads only the version bytes
  // and the length.
  std::string raw = {0, static_cast<char>(major), static_cast<char>(minor), 0};
  uint32_t n = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return raw + table;
}

// One structure: formatted area (type, length, handle, body) then strings.
std::string structure(int type, const std::string& body, const std::string& strings = "") {
  // The length byte counts the four header bytes plus the body; the handle is zero.
  std::string s = {static_cast<char>(type), static_cast<char>(4 + body.size()), 0, 0};
  s += body;
  s += strings.empty() ? std::string(2, '\0') : strings + std::string(2, '\0');
  return s;
}

std::string systemInfoBody() {
  // 21 body bytes plus the 4-byte header make a formatted area of 0x19, the minimum the parser
  // accepts for a UUID.
  std::string body(0x19 - 4, '\0');
  for (int i = 0; i < 16; ++i) body[4 + i] = static_cast<char>(i + 1);  // UUID at offset 8
  return body;
}

TEST(SMBIOS, FindsTheSystemUUIDAfterOtherStructures) {
  // The type 0 structure has strings, so the parser must skip "Vendor\0Version\0\0" before it
  // reaches type 1.
  const std::string table = structure(0, std::string(0x14, 'b'), std::string("Vendor\0Version", 14)) +
                            structure(1, systemInfoBody()) + structure(127, "");
  EXPECT_EQ(smbiosSystemUUID(rawTable(2, 8, table)).value(), "04030201-0605-0807-090A-0B0C0D0E0F10");
  // Before 2.6 the fields are stored as they print.
  EXPECT_EQ(smbiosSystemUUID(rawTable(2, 4, table)).value(), "01020304-0506-0708-090A-0B0C0D0E0F10");
}

// Each case must fail: with no header; with no structures; with a structure cut off at 12 of its
// 25 formatted bytes; with only 3 bytes after the header, fewer than one structure header; with a
// type 1 structure of length 8; with a length byte of 2; with strings that never end in a double
// NUL; and with the end marker placed before the type 1 structure.
TEST(SMBIOS, HostileTablesFailCleanly) {
  const std::string good = structure(1, systemInfoBody());
  struct Case {
    const char* name;
    std::string raw;
  } cases[] = {
      {"empty", ""},
      {"header only", rawTable(3, 0, "")},
      {"cut inside the structure", rawTable(3, 0, good).substr(0, 8 + 12)},
      {"length beyond the data", rawTable(3, 0, good).substr(0, 8) + std::string(3, '\x01')},
      {"type 1 too short for a UUID", rawTable(3, 0, structure(1, std::string(4, '\0')))},
      {"structure length below its header", rawTable(3, 0, std::string("\x01\x02\x00\x00", 4) + good)},
      {"strings never end", rawTable(3, 0, std::string("\x00\x04\x00\x00", 4) + "abc")},
      {"end marker first", rawTable(3, 0, structure(127, "") + good)},
  };
  for (const auto& c : cases) EXPECT_FALSE(smbiosSystemUUID(c.raw)) << c.name;
}

}  // namespace
}  // namespace tq::platform
