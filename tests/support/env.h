// Environment changes and temporary directories tests make, without POSIX
// headers in the tests.
#pragma once

#include <string>

namespace tq::testsupport {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// Rereads TZ for the C library's local-time functions.
void ReloadTimeZone();
// Creates a fresh directory from `tmpl`, whose last six characters are
// "XXXXXX" and are replaced; false when it cannot be made.
bool MakeUniqueDir(std::string& tmpl);

}  // namespace tq::testsupport
