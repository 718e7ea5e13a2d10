// Finding programs on the search path and talking to one started with
// pipes. POSIX implementation in exec_posix.cpp; a Windows build supplies
// exec_win32.cpp with the same contracts (PATHEXT, CreateProcess with
// pipes, TerminateProcess).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zindle::platform {

// The file that starting the bare `name` would run, found the way a shell
// or an MCP host finds it: the folders of $PATH in order (an empty entry is
// the current folder), the first regular file there that this process may
// execute. Empty when there is none, or when `name` holds a "/".
std::string LookPath(std::string_view name);

// The absolute path with every symbolic link resolved; nothing when the
// path does not exist or cannot be resolved.
std::optional<std::string> RealPath(const std::string& path);

// Whether both paths name the same existing file (same device and inode).
bool SameFile(const std::string& a, const std::string& b);

// A program started with pipes to its standard input, output and error,
// never through a shell. The destructor kills a program that is still
// running (SIGKILL) and reaps it, so none outlives the object.
//
// Reading is line-based on standard output; whatever the program writes to
// standard error meanwhile is collected (the last 64 KiB are kept), so a
// chatty program never blocks on a full pipe. Writing to a program that
// has gone fails instead of ending this process with SIGPIPE.
class Child {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the executable at `path` with `argv` (argv[0] included) and this
  // process's environment, with `setEnv` set on top of it. Throws
  // zindle::Error "start <path>: <reason>" when it cannot be started.
  Child(const std::string& path, const std::vector<std::string>& argv,
        const std::vector<std::pair<std::string, std::string>>& setEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all bytes to the program's standard input; false when it failed
  // (the program closed its input or ended).
  bool Write(std::string_view data);
  // Closes the program's standard input (it sees the end of its input).
  void CloseInput();

  enum class ReadStatus {
    kLine,     // `line` holds the next line, without its line end
    kTimeout,  // no whole line arrived before the deadline
    kEnded,    // standard output ended; `line` holds any unfinished rest
  };
  ReadStatus ReadLine(std::string& line, Clock::time_point deadline);

  // What the program wrote to standard error so far (its last 64 KiB).
  const std::string& ErrorOutput() const { return stderr_; }

  // Waits for the program to end until the deadline, then kills it. Returns
  // its exit status, or nothing when it was ended by a signal (the kill
  // included).
  std::optional<int> Wait(Clock::time_point deadline);

 private:
  // Moves whatever is ready on the pipes into the buffers, waiting at most
  // until the deadline for something to arrive.
  void pump(Clock::time_point deadline);

  int pid_ = -1;
  // Windows: the job object holding the program and everything it starts,
  // so a kill ends the whole tree. Unused on POSIX.
  std::intptr_t job_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

}  // namespace zindle::platform
