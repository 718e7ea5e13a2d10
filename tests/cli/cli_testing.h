// Runs the program in-process with captured streams, a replaced stdin and
// an isolated environment.
#pragma once

#include <string>
#include <vector>

#include "support/testenv.h"

namespace zindle::testing {

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `zindle <args>` in-process. `stdinText` feeds standard input, which
// counts as a console when `stdinConsole` is set.
RunResult RunZindle(const std::vector<std::string>& args, const std::string& stdinText = "",
                    bool stdinConsole = false);

}  // namespace zindle::testing
