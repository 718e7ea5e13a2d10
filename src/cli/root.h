// The root command, its global options, the pre-run and `Execute`.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "config/env.h"

namespace zindle::cli {

inline constexpr const char* kVersion = ZINDLE_VERSION;

// The root command's option record, shared by every command.
struct Globals {
  std::string envFlag;
  bool noColor = false;
  std::string output;
  bool quiet = false;
  // Set by the pre-run.
  std::string env;
  config::Profile profile;
};

struct Root {
  std::unique_ptr<Command> cmd;
  std::unique_ptr<Globals> globals;
};

Root newRoot();

// Runs the program over the arguments (without the program name) and
// returns the exit status.
int Execute(const std::vector<std::string>& args);

}  // namespace zindle::cli
