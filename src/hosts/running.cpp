#include "hosts/running.h"

#include <memory>
#include <thread>

#include "platform/buildinfo.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace zindle::hosts {

namespace {

// The names the app's own executable has on Linux: the packaged binary, the
// app's name, and AppImages named after it.
bool desktopName(const std::string& base) {
  return base == "claude-desktop" || base == "Claude" ||
         (util::StartsWith(base, "Claude") && util::EndsWith(base, ".AppImage"));
}

// The folders the app's packages install it into; only an administrator
// can put an executable there.
constexpr const char* kInstallFolders[] = {
    "/usr/lib/claude-desktop/",
    "/usr/lib64/claude-desktop/",
    "/usr/share/claude-desktop/",
    "/opt/claude-desktop/",
    "/opt/Claude/",
};

bool inInstallFolder(const std::string& path) {
  for (const char* folder : kInstallFolders) {
    if (util::StartsWith(path, folder)) return true;
  }
  return false;
}

// An Electron executable that the distribution shares between apps
// (/usr/lib/electron/electron, electron37, …).
bool electronName(const std::string& base) {
  return util::StartsWith(base, "electron");
}

}  // namespace

bool isClaudeDesktop(const ProcessInfo& p) {
  if (p.exe.empty()) return false;
  if (desktopName(platform::BaseName(p.exe)) || inInstallFolder(p.exe)) return true;
  // A shared Electron runs whichever app archive it is handed first; only
  // the installed app's archive makes it the app.
  return electronName(platform::BaseName(p.exe)) && p.argv.size() >= 2 &&
         inInstallFolder(p.argv[1]) && util::EndsWith(p.argv[1], "/app.asar");
}

bool isOwnClaudeDesktop(const ProcessInfo& p, long uid) {
  return p.uid >= 0 && p.uid == uid && isClaudeDesktop(p);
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
