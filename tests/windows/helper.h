// The test program started again as a helper child (main.cpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zindle::testing {

// This test program's own path.
std::string SelfPath();

// Whether the program runs under Wine rather than Windows.
bool RunningUnderWine();

// The environment that makes the started program a helper doing `what`:
// "echo-args" (one argument a line), "lines" (writes "a\nb\n" to standard
// output), "sleep" (sleeps for a minute), "window" (a stand-in app, below),
// "tasklist" (below), "atomic-write" (an export into its one argument that
// stops after its first bytes), "interrupt" or "console" (below).
std::vector<std::pair<std::string, std::string>> HelperEnv(const std::string& what);

// The "interrupt" helper, with `args` = EVENT FOLDER PROGRAM [ARGS...]:
// starts PROGRAM on a console of its own, waits (at most a minute) until
// FOLDER holds a temporary file ("*.tmp") with bytes in it, then sends the
// console's
// Ctrl-C (EVENT "c", to every process on the console) or Ctrl-Break
// ("break", to the program's own process group) and waits at most 20 s for
// the program to end. Prints one line: "status N" with the program's exit
// status (and exits 0), or what went wrong (and exits non-zero, the
// program ended). PROGRAM is started as this program's helper
// ZINDLE_TEST_CHILD_HELPER when that is set.
int RunInterruptSender(const std::vector<std::string>& args);
// The "window" helper: a stand-in Claude Desktop with a top-level window
// that ends the program (status 0) when it is asked to close, as taskkill
// without /F asks, and at the latest after a minute (status 1). With
// ZINDLE_TEST_TRACE naming a file, it appends "start PID" once its window
// exists, and "closed" or "timed out" when it ends.
int RunStandInApp();
// The "tasklist" helper: what `tasklist [/FI "IMAGENAME eq NAME"] [/NH]`
// prints on Windows, from the system's real process list
// (CreateToolhelp32Snapshot), for a system whose tasklist lists nothing
// (Wine 8's is a stub).
int RunStandInTasklist(const std::vector<std::string>& args);
// The "console" helper, with `args` = INPUT PROGRAM [ARGS...]: starts
// PROGRAM on a console of its own with the console as its standard input,
// on which INPUT ("\r" for Enter) has been typed, and waits at most 120 s
// for it. Prints "status N" with its exit status (and exits 0), or what
// went wrong (and exits non-zero). PROGRAM's ZINDLE_TEST_HELPER is
// ZINDLE_TEST_CHILD_HELPER, as for "interrupt".
int RunWithConsoleInput(const std::vector<std::string>& args);
// The "atomic-write" helper: what export -o does with its file, stopped
// after the first bytes for a minute; with `raiseClose`, the console's
// close event is raised in the process instead, as Windows raises it when
// the console window is closed (Wine ends the processes of a closed console
// window without it). Exits 3 when the event cannot be raised, 4 when its
// handler returned. With `noteInterrupts`, an InterruptRequest guard is
// alive too (as in import).
int RunAtomicWriter(const std::string& target, bool raiseClose, bool noteInterrupts);

}  // namespace zindle::testing
