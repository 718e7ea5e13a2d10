// The path of the running executable, as the commands that talk about this
// installation see it (`upgrade` detects the install channel from it;
// `doctor` compares it with what a host would start).
#pragma once

#include <string>

namespace zindle::cli {

// The running executable's path as `hosts::executablePath` tells it (the
// one replaceable answer for it), with symbolic links resolved (the
// unresolved path when resolving fails); empty when the system cannot tell.
std::string executablePath();

}  // namespace zindle::cli
