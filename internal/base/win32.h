// Helpers for the Windows files (*_windows.cpp): text conversion and the
// mapping of Win32 error codes onto our errors. Declared without windows.h so
// that the header itself stays portable.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tq::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The errno value of the common Win32 codes (not found, exists, access
// denied, sharing violation, ...), 0 for the rest.
int ErrnoFromCode(unsigned long code);

// "<op> <path>: <reason>". Codes with an errno equivalent read and unwrap as
// Error::FromErrno does (so Is(err, ErrNotExist) holds); the rest carry the
// system's message text, lower-cased first letter, no trailing period.
Error FromCode(unsigned long code, std::string_view op, std::string_view path = {});

// The system's message text for a Win32 code, as FromCode words it.
std::string MessageText(unsigned long code);

// True when running under Wine (ntdll exports wine_get_version), where
// access lists, the event log and WTS sessions are not enforced or absent.
bool RunningUnderWine();

}  // namespace tq::win32
