// Constructors of the top-level commands. Each takes the shared option
// record; the pre-run has filled its environment fields before any run
// handler executes.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cli/root.h"

namespace zindle::cli {

std::unique_ptr<Command> newLoginCmd(Globals& g);
std::unique_ptr<Command> newLogoutCmd(Globals& g);
std::unique_ptr<Command> newBrowseCmd(Globals& g);

}  // namespace zindle::cli
