/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into errors, and detects Wine.
 * Codes with an errno equivalent become errno-style errors, so checks such as ErrNotExist match.
 * Other codes carry the system's message text, trimmed and lower-cased at the start.
 */
#include "internal/base/win32.h"

#include <windows.h>

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

namespace tq::win32 {

// Calls the API twice: once to size the result, then once to fill it. Empty input returns early
// instead of asking the API for zero characters.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Any code not listed here maps to 0, which makes FromCode fall back to the system message text.
int ErrnoFromCode(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
      return EINVAL;
    default:
      return 0;
  }
}

// The system allocates the buffer, so it is released with LocalFree once it has been converted. US
// English text is requested.
std::string MessageText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // Trailing line breaks, spaces and periods are removed, and the first letter is lower-cased. For
  // example, "Foo bar.\r\n" becomes "foo bar".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  // When the system has no text for the code, the number is used instead.
  if (text.empty()) return fmt::format("Win32 error {}", code);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error FromCode(unsigned long code, std::string_view op, std::string_view path) {
  if (int err = ErrnoFromCode(code); err != 0) return Error::FromErrno(err, op, path);
  // The text reads "op path: message", or "op: message" when path is empty.
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  return Error(text + ": " + MessageText(code));
}

// Checks for an ntdll export that only Wine provides.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace tq::win32
