#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hosts/command.h"
#include "hosts/running.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/win32.h"

namespace zindle::hosts {

namespace {

constexpr const char* kDesktop = "claude-desktop";
constexpr auto kListLimit = std::chrono::seconds(3);
constexpr auto kQuitLimit = std::chrono::seconds(10);

std::string readWhole(const std::string& path) {
  std::ifstream in(platform::win32::FsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return s;
}

}  // namespace

// A process table laid out as Linux's /proc (the tests' fixtures); Windows
// itself has none, and its app control below asks tasklist instead.
bool readProcess(const std::string& procRoot, int pid, ProcessInfo& out) {
  const std::string dir = platform::JoinPath(procRoot, std::to_string(pid));
  const std::string stat = readWhole(platform::JoinPath(dir, "stat"));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
  out = ProcessInfo{};
  out.pid = pid;
  out.ppid = ppid;
  std::error_code ec;
  const auto exe =
      std::filesystem::read_symlink(platform::win32::FsPath(platform::JoinPath(dir, "exe")), ec);
  if (!ec) out.exe = platform::win32::Utf8(exe);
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
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::win32::FsPath(procRoot), ec)) {
    const std::string name = platform::win32::Utf8(entry.path().filename());
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    ProcessInfo p;
    if (readProcess(procRoot, std::stoi(name), p)) out.push_back(std::move(p));
  }
  return out;
}

namespace detail {

bool systemIsRunning(const std::string& name) {
  if (name != kDesktop) return false;
  try {
    const std::string out =
        command(std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit), "tasklist",
                {"/FI", "IMAGENAME eq Claude.exe", "/NH"});
    return lower(out).find("claude.exe") != std::string::npos;
  } catch (const Error&) {
    // tasklist missing or too slow: the app counts as not running.
    return false;
  }
}

void systemQuitApp(const std::string& name, std::chrono::milliseconds wait) {
  if (name != kDesktop) return;
  try {
    command(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitLimit), "taskkill",
            {"/IM", "Claude.exe"});
  } catch (const Error& err) {
    // Status 128: no Claude.exe to ask (it ended since it was seen), as
    // the POSIX form finds no process to signal; the wait below tells.
    if (err.message() != "taskkill exited with status 128") throw;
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

// Claude Desktop on Windows has no terminal of its own that could run this
// program.
bool systemInsideApp(const std::string& name) {
  (void)name;
  return false;
}

}  // namespace detail

}  // namespace zindle::hosts
