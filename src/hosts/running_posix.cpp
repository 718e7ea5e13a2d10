#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "hosts/running.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zindle::hosts {

namespace {

constexpr const char* kDesktop = "claude-desktop";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

}  // namespace

bool readProcess(const std::string& procRoot, int pid, ProcessInfo& out) {
  const std::string dir = platform::JoinPath(procRoot, std::to_string(pid));
  // "pid (comm) state ppid …"; the name may hold spaces and parentheses, so
  // the fields are counted after its last ')'.
  const std::string stat = readWhole(platform::JoinPath(dir, "stat"));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
  out = ProcessInfo{};
  out.pid = pid;
  out.ppid = ppid;
  // "Uid:\treal\teffective\tsaved\tfs"
  const std::string status = readWhole(platform::JoinPath(dir, "status"));
  const std::size_t uidAt = status.find("\nUid:");
  if (uidAt != std::string::npos) {
    long uid = -1;
    if (std::sscanf(status.c_str() + uidAt + 5, " %ld", &uid) == 1) out.uid = uid;
  }
  const std::string exeLink = platform::JoinPath(dir, "exe");
  char buf[4096];
  const ssize_t n = readlink(exeLink.c_str(), buf, sizeof buf - 1);
  if (n > 0) out.exe.assign(buf, static_cast<std::size_t>(n));
  const std::string cmdline = readWhole(platform::JoinPath(dir, "cmdline"));
  std::size_t start = 0;
  while (start < cmdline.size()) {
    std::size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    out.argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

std::vector<ProcessInfo> listProcesses(const std::string& procRoot) {
  std::vector<ProcessInfo> out;
  DIR* d = opendir(procRoot.c_str());
  if (d == nullptr) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, closedir);
  while (const dirent* e = readdir(d)) {
    if (!allDigits(e->d_name)) continue;
    ProcessInfo p;
    // A process that ended during the scan is simply not listed.
    if (readProcess(procRoot, std::atoi(e->d_name), p)) out.push_back(std::move(p));
  }
  return out;
}

namespace detail {

long currentUser() {
  return static_cast<long>(getuid());
}

bool systemIsRunning(const std::string& name) {
  if (name != kDesktop) return false;
  for (const auto& p : listProcesses()) {
    if (isOwnClaudeDesktop(p, currentUser())) return true;
  }
  return false;
}

// Asks every process of the app to end, as closing its window would, and
// waits for them to be gone. The app may ask the user to confirm first.
void systemQuitApp(const std::string& name, std::chrono::milliseconds wait) {
  if (name != kDesktop) return;
  for (const auto& p : listProcesses()) {
    if (!isOwnClaudeDesktop(p, currentUser())) continue;
    // Looked at again just before the signal, so a number that another
    // process took over meanwhile is not signalled.
    ProcessInfo again;
    if (!readProcess("/proc", p.pid, again) || again.exe != p.exe ||
        !isOwnClaudeDesktop(again, currentUser())) {
      continue;
    }
    if (kill(p.pid, SIGTERM) != 0 && errno != ESRCH) {
      throw Error("kill " + std::to_string(p.pid) + ": " + std::strerror(errno));
    }
  }
  const auto deadline = platform::Now() + wait;
  for (;;) {
    if (!isRunning(name)) return;
    if (platform::Now() >= deadline) {
      throw Error("it is still running; it may be waiting for you to confirm quitting");
    }
    sleepFor(std::chrono::milliseconds(500));
  }
}

void systemOpenApp(const std::string& name) {
  if (name == kDesktop) throw errCannotQuitOrStart();
}

bool systemInsideApp(const std::string& name) {
  if (name != kDesktop) return false;
  int pid = static_cast<int>(getppid());
  // Ancestors up to the first process; the count only guards against a
  // table that changes under the walk.
  for (int hops = 0; pid > 1 && hops < 256; ++hops) {
    ProcessInfo p;
    if (!readProcess("/proc", pid, p)) return false;
    if (isOwnClaudeDesktop(p, currentUser())) return true;
    pid = p.ppid;
  }
  return false;
}

}  // namespace detail

}  // namespace zindle::hosts
