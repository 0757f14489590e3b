// Windows tests: a file held open as a running or exiting program holds its
// image (read sharing only, no delete sharing), so that a rename over it
// fails with a sharing violation meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace tq::testsupport {

// Opens `path` now and closes it after `hold` on the returned thread.
std::thread HoldOpen(const std::string& path, std::chrono::milliseconds hold);

}  // namespace tq::testsupport
