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
// again ("install" or "uninstall"). `check` (may be empty) reads and checks
// the file without writing; it runs before the app is asked to quit, so a
// file that would be refused never costs the user the open app. A write
// that fails after the app was quit says so in the note.
AppClosedResult withAppClosed(const std::string& host, bool yes, const std::function<void()>& write,
                              const std::string& command = "install",
                              const std::function<void()>& check = nullptr);

// The error's message, then the note when there is one (a failed write
// after the app was quit tells that it is closed).
std::string failureText(const AppClosedResult& r);

// The advice for an app that stays open: quit it, then run the command.
std::string closeFirst(const std::string& host, const std::string& command = "install");

// The note for a terminal that runs inside the app, where quitting the app
// would end this process too.
std::string insideAppNote();

}  // namespace zindle::cli
