/*
 * Asks the replaceable hook for the running program's path and resolves its links; an unset hook
 * or a thrown Error gives an empty result.
 */
#include "cli/executable.h"

#include "exits/error.h"
#include "hosts/hosts.h"
#include "platform/exec.h"

namespace zindle::cli {

std::string executablePath() {
  std::string path;
  try {
    path = hosts::executablePath ? hosts::executablePath() : std::string();
  } catch (const Error&) {
    return "";
  }
  if (path.empty()) return "";
  return platform::RealPath(path).value_or(path);
}

}  // namespace zindle::cli
