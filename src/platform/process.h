// Starting other programs, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace zindle::platform {

// Starts `argv[0]` (looked up in PATH) with the given arguments, detached,
// without waiting for it. Throws zindle::Error when it cannot be started.
void StartDetached(const std::vector<std::string>& argv);

// The path of the running executable.
std::string ExecutablePath();

}  // namespace zindle::platform
