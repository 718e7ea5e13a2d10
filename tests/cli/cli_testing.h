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

// `base` joined with each "/"-separated segment of `rel` the way the
// program joins paths on this system (with "\" on Windows), so that paths
// the program prints compare equal.
std::string Native(const std::string& base, const std::string& rel);

// The system and processor the program was built for, as it names them in
// doctor's report and upgrade's download line ("linux/amd64").
std::string OsArch();

// A host's file or folder under the home folder, named by where it lies on
// Linux (".config/Claude/…"), moved to where the same host keeps it on this
// system: on Windows the hosts that keep their files under ~/.config on
// Linux but in the application data folders there (Claude Desktop, VS Code
// and its Insiders build, Zed under AppData/Roaming; Crush under
// AppData/Local). `HostPlacesEnv` points APPDATA and LOCALAPPDATA there.
std::string HostPlace(const std::string& linuxRel);
void HostPlacesEnv(ScopedEnv& env, const std::string& home);

// Why the cases that make symbolic links are skipped in the Windows build.
inline constexpr const char* kNoSymlinksOnWindows =
    "the MinGW C++ library makes no symbolic links (create_symlink: Function not implemented), "
    "and Windows makes them only for administrators or in developer mode";

}  // namespace zindle::testing
