#include "hosts/running.h"

#include <memory>
#include <thread>

#include "platform/buildinfo.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

// Names under which the desktop app's executable or launcher runs on Linux:
// the packaged launcher and its binary, AppImages named after it, and the
// app's own name.
bool desktopName(const std::string& base) {
  return util::StartsWith(base, "claude-desktop") || base == "Claude" ||
         (util::StartsWith(base, "Claude") && util::EndsWith(base, ".AppImage"));
}

// An Electron process of the packaged app runs from, or is handed, a path
// inside a folder named claude-desktop (/usr/lib/claude-desktop/app.asar).
bool insideDesktopFolder(const std::string& path) {
  return path.find("/claude-desktop/") != std::string::npos;
}

}  // namespace

bool isClaudeDesktop(const ProcessInfo& p) {
  if (!p.exe.empty() && (desktopName(platform::BaseName(p.exe)) || insideDesktopFolder(p.exe))) {
    return true;
  }
  if (p.argv.empty()) return false;
  if (desktopName(platform::BaseName(p.argv[0]))) return true;
  // The first two words are the program and, for Electron, the app it runs;
  // later words are arguments and prove nothing.
  for (std::size_t i = 0; i < p.argv.size() && i < 2; ++i) {
    if (insideDesktopFolder(p.argv[i])) return true;
  }
  return false;
}

Error errCannotQuitOrStart() {
  return Error(std::string("zindle cannot quit or start this app on ") + platform::kOS,
               std::make_shared<const CannotQuitOrStart>());
}

std::function<bool(const std::string&)> isRunning = detail::systemIsRunning;
std::function<void(const std::string&, std::chrono::milliseconds)> quitApp = detail::systemQuitApp;
std::function<void(const std::string&)> openApp = detail::systemOpenApp;
std::function<bool(const std::string&)> insideApp = detail::systemInsideApp;
std::function<void(std::chrono::milliseconds)> sleepFor = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};

void ResetAppControl() {
  isRunning = detail::systemIsRunning;
  quitApp = detail::systemQuitApp;
  openApp = detail::systemOpenApp;
  insideApp = detail::systemInsideApp;
}

}  // namespace zindle::hosts
