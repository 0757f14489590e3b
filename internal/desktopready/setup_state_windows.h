// The registry check behind osSetupState on Windows, over any root key and
// key prefix so tests can use a scratch key of their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tq::desktopready {

// `root` is an HKEY; `prefix` is put before each key path ("" for the real
// machine keys). Error notes name the keys as HKLM\<path>.
std::pair<bool, std::string> registrySetupState(void* root, std::string_view prefix);

}  // namespace tq::desktopready
