// Control of a host that runs while its config is changed. Only Claude
// Desktop matters: it keeps its config in memory and writes it back, so an
// edit made while it runs is lost. For every other name the app counts as
// not running, quitting and opening succeed at once, and this process is
// never inside it.
//
// The command layer reaches the four operations only through these
// replaceable slots, so tests put fakes in their place.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "exits/error.h"

namespace zindle::hosts {

// Whether the app is running.
extern std::function<bool(const std::string& name)> isRunning;
// Asks the app to quit and waits up to `wait` for it to be gone. Throws the
// failure to ask, or "it is still running; it may be waiting for you to
// confirm quitting" when the time is up.
extern std::function<void(const std::string& name, std::chrono::milliseconds wait)> quitApp;
// Starts the app again; throws `errCannotQuitOrStart()` where this build
// cannot.
extern std::function<void(const std::string& name)> openApp;
// Whether this process runs inside the app (descends from it), so quitting
// the app would end this process too.
extern std::function<bool(const std::string& name)> insideApp;
// Puts the system's operations back into the four slots.
void ResetAppControl();

// Detail of the error that says the app cannot be quit or started here.
class CannotQuitOrStart : public ErrorDetail {};
// "zindle cannot quit or start this app on <os>".
Error errCannotQuitOrStart();

// One process as the system lists it.
struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  long uid = -1;                  // the real user; -1 when not readable
  std::string exe;                // the executable's path; empty when not readable
  std::vector<std::string> argv;  // the command line
};

// Whether the process is the Claude Desktop app (its main process or one of
// its helpers), told by the executable the system says it runs, never by
// names or folders in its command line, which any program can carry: an
// executable named `claude-desktop` or `Claude`, the app's AppImage
// (`Claude…AppImage`), an executable inside the app's own installation
// folder (`/usr/lib/claude-desktop/`, `/opt/Claude/`, …), or an Electron
// executable whose app archive is exactly the installed app's
// (`/usr/lib/claude-desktop/app.asar`). Claude Code's command-line program,
// named `claude`, never is.
bool isClaudeDesktop(const ProcessInfo& p);

// Whether the process is the app and belongs to the user `uid`: the only
// processes this program ever looks at as the app, or signals.
bool isOwnClaudeDesktop(const ProcessInfo& p, long uid);

// The processes under `procRoot` (the /proc file system), and one of them.
std::vector<ProcessInfo> listProcesses(const std::string& procRoot = "/proc");
bool readProcess(const std::string& procRoot, int pid, ProcessInfo& out);

// The wait between looks while quitting; replaceable for tests.
extern std::function<void(std::chrono::milliseconds)> sleepFor;

// The system's operations behind the slots (running_posix.cpp).
namespace detail {
bool systemIsRunning(const std::string& name);
void systemQuitApp(const std::string& name, std::chrono::milliseconds wait);
void systemOpenApp(const std::string& name);
bool systemInsideApp(const std::string& name);
}  // namespace detail

}  // namespace zindle::hosts
