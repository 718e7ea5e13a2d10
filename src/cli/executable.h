// The path of the running executable, as the commands that talk about this
// installation see it (`upgrade` detects the install channel from it;
// `doctor` compares it with what a host would start).
#pragma once

#include <functional>
#include <string>

namespace zindle::cli {

// Answers the running executable's path, or throws zindle::Error when the
// system cannot tell. Replaceable as a whole (tests); null restores the
// system's answer.
extern std::function<std::string()> executable;

// `executable` with symbolic links resolved (the unresolved path when
// resolving fails); empty when the path is unknown.
std::string executablePath();

}  // namespace zindle::cli
