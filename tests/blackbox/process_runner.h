// Starts the built program with each standard stream on a pipe or on a
// pseudo-terminal, and collects what it wrote.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zindle::testing {

enum class Attach { Pipe, Terminal };

struct ProcessSpec {
  std::vector<std::string> args;           // without the program name
  std::map<std::string, std::string> env;  // the whole environment
  std::string stdinText;                   // written to a stdin pipe, then closed
  Attach in = Attach::Pipe;
  Attach out = Attach::Pipe;
  Attach err = Attach::Pipe;
  int columns = 80;  // terminal width when attached to one
  // Called with the child's process id once it runs, before its output is
  // collected (a test sends it a signal from here). Keep the child's output
  // small when using it: nothing drains the pipes meanwhile.
  std::function<void(int pid)> whileRunning;
  // The longest the child may run. Past it the child is killed and reaped,
  // and the result says it timed out, so a hung child fails its test
  // instead of hanging the program.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct ProcessResult {
  int status = -1;        // the exit status; -1 when a signal ended the child
  int signal = 0;         // the signal that ended it, if one did
  std::string out;        // from the stdout pipe, or everything from the terminal
  std::string err;        // from the stderr pipe (empty when on the terminal)
  std::string terminal;   // everything written to the terminal
  bool timedOut = false;  // killed at ProcessSpec::limit; `err` ends saying so
};

ProcessResult RunProcess(const std::string& program, const ProcessSpec& spec);

}  // namespace zindle::testing
