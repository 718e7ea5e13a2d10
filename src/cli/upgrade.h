// Pieces of the `upgrade` command that tests reach directly.
#pragma once

#include <string>

namespace zindle::cli {

// How this installation was made, and the command that upgrades it.
struct installChannel {
  std::string name;     // "Homebrew", "npm", "npx", "uv", "uvx", "pipx", "pip", "manual", "unknown"
  std::string command;  // empty for "manual" and "unknown"
};

// The channel, from ZINDLE_LAUNCHER and the running executable's path
// (`executablePath`, links resolved).
installChannel detectChannel();

// The command's work for a build whose version is `current`: the two
// version lines, then the advice (or, with `check`, only whether a newer
// version exists).
void runUpgrade(const std::string& current, bool check);

}  // namespace zindle::cli
