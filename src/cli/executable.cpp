#include "cli/executable.h"

#include "exits/error.h"
#include "platform/exec.h"
#include "platform/process.h"

namespace zindle::cli {

std::function<std::string()> executable;

std::string executablePath() {
  std::string path;
  try {
    path = executable ? executable() : platform::ExecutablePath();
  } catch (const Error&) {
    return "";
  }
  if (path.empty()) return "";
  return platform::RealPath(path).value_or(path);
}

}  // namespace zindle::cli
