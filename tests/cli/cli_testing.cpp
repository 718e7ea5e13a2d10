/*
 * Runs the program inside the test process and maps paths between the Linux and Windows layouts.
 * RunZindle swaps the shared output streams and stdin reader for local ones, executes, copies what
 * was captured and then resets the shared state. HostPlace picks a relative location, and Native
 * turns such a "/"-separated path into the system's own form.
 */
#include "cli/cli_testing.h"

#include <utility>

#include "cli/helpers.h"
#include "cli/root.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "render/render.h"

namespace zindle::testing {

RunResult RunZindle(const std::vector<std::string>& args, const std::string& stdinText,
                    bool stdinConsole) {
  platform::StringWriter out;
  platform::StringWriter err;
  platform::StringReader in(stdinText);
  render::Reset();
  render::SetStreams(&out, &err);
  cli::setStdinReader(&in);
  cli::stdinIsTerminal = [stdinConsole] { return stdinConsole; };
  RunResult r;
  r.status = cli::Execute(args);
  r.out = out.str();
  r.err = err.str();
  // The shared state still refers to this function's locals, so it is reset before they go out of
  // scope.
  cli::resetStdin();
  render::Reset();
  return r;
}

std::string Native(const std::string& base, const std::string& rel) {
  std::string path = base;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string::npos ? rel.size() : slash;
    // Empty segments are skipped: "a//b/" joins only a and b, and an empty rel returns base.
    if (end > start) path = platform::JoinPath(path, rel.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string HostPlace(const std::string& linuxRel) {
  if (!OnWindows()) return linuxRel;
  static const std::pair<const char*, const char*> moved[] = {
      {".config/Claude/", "AppData/Roaming/Claude/"},
      {".config/Code/", "AppData/Roaming/Code/"},
      {".config/Code - Insiders/", "AppData/Roaming/Code - Insiders/"},
      {".config/zed/", "AppData/Roaming/Zed/"},
      {".config/crush/", "AppData/Local/crush/"},
  };
  for (const auto& [from, to] : moved) {
    const std::string prefix = from;
    // Searching backwards from position 0 can match only at the start: ".config/zed/x" becomes
    // "AppData/Roaming/Zed/x".
    if (linuxRel.rfind(prefix, 0) == 0) return to + linuxRel.substr(prefix.size());
  }
  return linuxRel;
}

void HostPlacesEnv(ScopedEnv& env, const std::string& home) {
  if (!OnWindows()) return;
  env.Set("APPDATA", Native(home, "AppData/Roaming"));
  env.Set("LOCALAPPDATA", Native(home, "AppData/Local"));
}

// The suite runs on x86-64 only, natively (Linux) and in the Windows build.
std::string OsArch() {
  return OnWindows() ? "windows/amd64" : "linux/amd64";
}

}  // namespace zindle::testing
