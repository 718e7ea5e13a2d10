#include <algorithm>

#include "exits/error.h"
#include "hosts/command.h"
#include "platform/exec.h"
#include "platform/win32.h"

namespace zindle::hosts {

// Through platform::Child: CreateProcessW with the standard quoting, the
// program found by PATH and PATHEXT, and a job object, so a time limit
// ends the program with everything it started. Standard error is taken
// and dropped.
std::string command(std::chrono::milliseconds timeout, const std::string& program,
                    const std::vector<std::string>& args) {
  std::string path = program;
  if (program.find_first_of("/\\") == std::string::npos) {
    path = platform::LookPath(program);
    if (path.empty()) {
      throw Error("start " + program + ": " + platform::win32::ErrorText(ERROR_FILE_NOT_FOUND));
    }
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  const auto deadline = platform::Child::Clock::now() + timeout;
  std::optional<int> status;
  bool timedOut = false;
  {
    platform::Child child(path, argv);
    child.CloseInput();
    for (;;) {
      std::string line;
      const auto got = child.ReadLine(line, deadline);
      if (got == platform::Child::ReadStatus::kLine) {
        output += line;
        output += '\n';
        continue;
      }
      if (got == platform::Child::ReadStatus::kEnded) {
        output += line;
        break;
      }
      timedOut = true;
      break;
    }
    status = child.Wait(timedOut ? platform::Child::Clock::now() : deadline);
    if (!status && !timedOut) timedOut = true;
  }
  if (timedOut) {
    throw Error(program + " did not finish within " + std::to_string(timeout.count()) + " ms");
  }
  if (*status != 0) {
    throw Error(program + " exited with status " + std::to_string(*status));
  }
  return output;
}

}  // namespace zindle::hosts
