// Changing the config of a host that rewrites it while it runs (Claude
// Desktop): quit the app around the change and reopen it, when allowed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "exits/error.h"

namespace zindle::cli {

struct AppClosedResult {
  bool done = false;           // the write ran and succeeded
  std::string note;            // what the user should know (may be empty)
  std::optional<Error> error;  // the write's failure
};

// Runs `write` at a moment when `host` is not running. A running app is
// quit first (after asking, unless `yes`; never without a console to ask
// on) and opened again afterwards whatever the write gave. The app
// operations are reached through their replaceable slots (hosts/running.h).
// `command` names the zindle command the advice tells the user to run
// again ("install" or "uninstall").
AppClosedResult withAppClosed(const std::string& host, bool yes, const std::function<void()>& write,
                              const std::string& command = "install");

// The advice for an app that stays open: quit it, then run the command.
std::string closeFirst(const std::string& host, const std::string& command = "install");

// The note for a terminal that runs inside the app, where quitting the app
// would end this process too.
std::string insideAppNote();

}  // namespace zindle::cli
