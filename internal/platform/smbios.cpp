/*
 * Finds the System Information structure in a RawSMBIOSData blob and formats its UUID as text. It
 * reads the 8-byte header for the version and the table length, then walks the structures one by
 * one: each has a formatted area of the stated length followed by a string set that ends in a
 * double NUL. Every offset is checked against the data before it is read, so a truncated or
 * malformed table ends in a failure and never in a read past the end.
 */
#include "internal/platform/smbios.h"

#include <cstdint>

#include <fmt/format.h>

namespace tq::platform {

Result<std::string> smbiosSystemUUID(std::string_view raw) {
  // RawSMBIOSData: calling method, major, minor, DMI revision, then the
  // 32-bit length of the structure table that follows.
  if (raw.size() < 8) return Fail("SMBIOS table truncated");
  auto byte = [&](size_t i) { return static_cast<uint8_t>(raw[i]); };
  const uint8_t major = byte(1), minor = byte(2);
  // The table length is little-endian: bytes 10 00 00 00 give 16.
  const uint32_t length = byte(4) | (byte(5) << 8) | (byte(6) << 16) | (static_cast<uint32_t>(byte(7)) << 24);
  std::string_view table = raw.substr(8);
  // A declared length shorter than the data trims the table; a longer one is simply bounded by the
  // bytes that are actually present.
  if (length < table.size()) table = table.substr(0, length);
  size_t pos = 0;
  while (pos + 4 <= table.size()) {
    const uint8_t type = static_cast<uint8_t>(table[pos]);
    const uint8_t len = static_cast<uint8_t>(table[pos + 1]);
    // A formatted length below 4 could never advance the walk, and one that runs past the table
    // cannot be read.
    if (len < 4 || pos + len > table.size()) break;
    // 0x19 bytes cover the UUID's 16 bytes at offsets 8 to 23.
    if (type == 1 && len >= 0x19) {
      const auto* u = reinterpret_cast<const uint8_t*>(table.data() + pos + 8);
      // Example: UUID bytes 01 02 … 10 print as 04030201-0605-0807-090A-0B0C0D0E0F10 from version
      // 2.6 on, and as 01020304-0506-0708-090A-0B0C0D0E0F10 before it.
      const bool littleEndian = major > 2 || (major == 2 && minor >= 6);
      if (littleEndian)
        return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-", u[3], u[2], u[1], u[0], u[5], u[4],
                           u[7], u[6]) +
               fmt::format("{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", u[8], u[9], u[10], u[11], u[12], u[13],
                           u[14], u[15]);
      return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-", u[0], u[1], u[2], u[3], u[4], u[5],
                         u[6], u[7]) +
             fmt::format("{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", u[8], u[9], u[10], u[11], u[12], u[13],
                         u[14], u[15]);
    }
    if (type == 127) break;  // end of table
    // The formatted area is followed by strings ending in a double NUL.
    size_t next = table.find(std::string_view("\0\0", 2), pos + len);
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return Fail("SMBIOS table has no system UUID");
}

}  // namespace tq::platform
