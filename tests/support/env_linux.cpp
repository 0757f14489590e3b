/*
 * POSIX versions of the test environment helpers: setenv overwrites an existing variable, tzset
 * rereads TZ, and mkdtemp fills the XXXXXX suffix in place.
 */
#include <stdlib.h>
#include <time.h>

#include "tests/support/env.h"

namespace tq::testsupport {

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }
void ReloadTimeZone() { ::tzset(); }
bool MakeUniqueDir(std::string& tmpl) { return ::mkdtemp(tmpl.data()) != nullptr; }

}  // namespace tq::testsupport
