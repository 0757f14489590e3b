// The OS half of LockFile (fs_linux.cpp / fs_windows.cpp); the retry loop is
// portable (fs.cpp).
#pragma once

#include <string>

namespace tq::detail {

// Creates the lock file exclusively with our process id written in it;
// 0 or an errno value (EEXIST when the lock is taken).
int CreateLockFile(const std::string& path);
// Removes the lock file at path if it is stale; false when it is live or
// could not be examined. `attempt` keeps names of set-aside files apart.
bool RemoveStaleLockFile(const std::string& path, int attempt);

}  // namespace tq::detail
