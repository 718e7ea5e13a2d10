// What each system gives the advisory lock (filelock.cpp): the side file's
// open, one attempt at the lock, and the close that releases it. One form
// per system, in filelock_posix.cpp and filelock_win32.cpp.
#pragma once

#include <string>

namespace zindle::platform::filelock {

// Opens (creating it, owner-only, when missing) the lock file and returns
// its handle; throws zindle::Error "lock <path>: <reason>".
int Open(const std::string& path);
// One attempt: true when the lock is now held, false when another open of
// the file holds it; throws zindle::Error on any other failure.
bool TryLock(int handle, const std::string& path);
// Closes the handle, which releases its lock.
void Close(int handle);

}  // namespace zindle::platform::filelock
