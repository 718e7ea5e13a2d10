// Running an external program with a time limit and taking its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zindle::hosts {

// Runs `program` (looked up in PATH, never through a shell) with `args`,
// standard input empty and standard error discarded, and returns what it
// wrote to standard output. Throws zindle::Error when it cannot be started
// ("start <program>: <reason>"), exits with a status other than 0
// ("<program> exited with status <n>"), is ended by a signal, or is still
// running after `timeout` ("<program> did not finish within <n> ms"; it is
// killed then).
std::string command(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args);

}  // namespace zindle::hosts
