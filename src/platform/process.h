// Starting other programs, never through a shell; what this process is
// short of when the system refuses it something.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zindle::platform {

// Starts `argv[0]` (looked up in PATH) with the given arguments, detached,
// without waiting for it. Throws zindle::Error when it cannot be started.
void StartDetached(const std::vector<std::string>& argv);

// The path of the running executable.
std::string ExecutablePath();

// When this process cannot open one more file descriptor (a file, a
// socket), the system's reason in lower case ("too many open files");
// nothing otherwise. Tells a failure of this machine from one of the
// network or of a missing file after a library gave only its own words.
std::optional<std::string> DescriptorShortage();

// For a system error number that means this machine ran short (file
// descriptors, memory, buffers), the system's reason in lower case;
// nothing for any other error.
std::optional<std::string> ShortageReason(long systemError);

// Raises this process's limit of open file descriptors to the most the
// system allows it (a server holding thousands of connections needs more
// than the usual soft limit of 1,024) and returns the limit in force.
long RaiseDescriptorLimit();

}  // namespace zindle::platform
