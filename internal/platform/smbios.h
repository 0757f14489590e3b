// Reading the computer-system product UUID out of a raw SMBIOS table (the
// firmware table Windows hands out as RawSMBIOSData).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::platform {

// The UUID of the first System Information structure (type 1) in `raw`,
// upper-case and dashed as Windows shows it; its first three fields are
// little-endian from SMBIOS 2.6 on. Fails on a table that is truncated or
// has no type 1 structure with a UUID: the input comes from firmware.
[[nodiscard]] Result<std::string> smbiosSystemUUID(std::string_view raw);

}  // namespace tq::platform
