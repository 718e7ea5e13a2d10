/*
 * Runs a config write while the host app is closed and reports the outcome in one result. The
 * cases that leave the app alone are settled first; after that the order is quit, write, reopen.
 * An Error from any of these steps ends up in the result instead of leaving the function.
 */
#include "cli/closeapp.h"

#include <chrono>

#include "cli/helpers.h"
#include "hosts/changes.h"
#include "hosts/running.h"
#include "render/render.h"

namespace zindle::cli {

namespace {

constexpr auto kQuitWait = std::chrono::seconds(60);
constexpr const char* kInsideApp =
    "This terminal runs inside Claude Desktop, so quitting the app would stop zindle too. Run the "
    "command from Terminal or iTerm instead.";

}  // namespace

std::string closeFirst(const std::string& host, const std::string& command) {
  return "The app is open and rewrites its config from memory, which would drop the change. Quit "
         "it completely (⌘Q on macOS), then run `zindle mcp " +
         command + " --host " + host + "`.";
}

std::string insideAppNote() {
  return kInsideApp;
}

std::string failureText(const AppClosedResult& r) {
  const std::string message = r.error ? r.error->message() : "";
  return r.note.empty() ? message : message + " — " + r.note;
}

AppClosedResult withAppClosed(const std::string& host, bool yes, const std::function<void()>& write,
                              const std::string& command, const std::function<void()>& check) {
  AppClosedResult r;
  // Catches the write's Error so that the code after it still reopens the app and words the note.
  auto runWrite = [&] {
    try {
      write();
      return true;
    } catch (const Error& err) {
      r.error = err;
      return false;
    }
  };
  // A preview writes nothing, so the app may stay open.
  if (hosts::DryRunActive() || !hosts::isRunning(host)) {
    r.done = runWrite();
    return r;
  }
  // Must come before anything that quits the app, since that would end this process in the middle
  // of the change.
  if (hosts::insideApp(host)) {
    r.note = kInsideApp;
    return r;
  }
  if (check) {
    try {
      // A refusal returns here with the error set, no note, and the app still open.
      check();
    } catch (const Error& err) {
      r.error = err;
      return r;
    }
  }
  if (!yes) {
    // The terminal test comes first, so the question is not asked where nobody can answer. Either
    // way out leaves `done` false and gives advice, not an error.
    if (!stdinIsTerminal() ||
        !confirm("Claude Desktop is open and rewrites its config while it runs. Quit it, update "
                 "the config and open it again?")) {
      r.note = closeFirst(host, command);
      return r;
    }
  }
  render::Muted("Quitting Claude Desktop…");
  try {
    hosts::quitApp(host, kQuitWait);
  } catch (const Error& err) {
    // Here the advice alone is enough; another failure is quoted in front of it. Both go into the
    // note, and `error` stays empty.
    if (Has<hosts::CannotQuitOrStart>(err)) {
      r.note = closeFirst(host, command);
    } else {
      r.note = "could not quit Claude Desktop: " + err.message() + ". " + closeFirst(host, command);
    }
    return r;
  }
  const bool wrote = runWrite();
  bool reopened = true;
  try {
    hosts::openApp(host);
  } catch (const Error&) {
    // A failed reopening changes just the note: `done` still tells whether the write succeeded.
    reopened = false;
  }
  if (wrote) {
    r.note =
        reopened ? "Claude Desktop was restarted" : "open Claude Desktop again to load the change";
  } else {
    r.note = reopened
                 ? "Claude Desktop was quit for this change and has been restarted"
                 : "Claude Desktop was quit for this change and is still closed: open it again";
  }
  r.done = wrote;
  return r;
}

}  // namespace zindle::cli
