#include <winsock2.h>

#include <cstring>

#include "exits/error.h"
#include "platform/exec.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace zindle::platform {

// Started without a console of its own and with no handle of this process,
// so the program outlives it and holds none of its pipes open.
void StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw Error("start: no program given");
  const std::string& prog = argv[0];
  std::string path = prog;
  if (prog.find_first_of("/\\") == std::string::npos) {
    path = LookPath(prog);
    if (path.empty()) {
      throw Error("start " + prog + ": " + win32::ErrorText(ERROR_FILE_NOT_FOUND));
    }
  }
  win32::Launch launch = win32::LaunchFor(path, argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(launch.application.c_str(), launch.commandLine.data(), nullptr, nullptr, FALSE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                     nullptr, nullptr, &si, &pi) == 0) {
    throw Error("start " + prog + ": " + win32::ErrorText(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) throw Error("GetModuleFileName: " + win32::ErrorText(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Windows has no per-process limit of open handles that a program reaches
// in practice; only a failed socket says this machine is short.
std::optional<std::string> DescriptorShortage() {
  return std::nullopt;
}

std::optional<std::string> ShortageReason(long systemError) {
  switch (systemError) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAENOBUFS:
    case WSAEMFILE:
      break;
    default:
      return std::nullopt;
  }
  std::string text = win32::ErrorText(static_cast<DWORD>(systemError));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace zindle::platform
